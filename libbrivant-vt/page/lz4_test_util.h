// The LZ4 compressor written plainly, for the tests and the fuzz target to compare the real
// one against.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace brivant::terminal::compress::lz4 {

// The compressor written plainly: one position at a time, byte compares only. The compressor
// must produce exactly these blocks, so any speed work on it is checked against this twin.
inline std::optional<std::vector<uint8_t>> plainCompress(std::span<const uint8_t> in, size_t cap) {
  const size_t n = in.size();
  // Each entry packs two positions modulo 65536, the newer in the low half. A half of 0xFFFF means
  // no position, so an all-ones table starts empty.
  std::vector<uint32_t> table(4096, 0xFFFFFFFF);
  auto at32 = [&](size_t p) {
    return uint32_t{in[p]} | uint32_t{in[p + 1]} << 8 | uint32_t{in[p + 2]} << 16 |
           uint32_t{in[p + 3]} << 24;
  };
  auto hashAt = [&](size_t p) { return (at32(p) * 2654435761u) >> 20; };
  auto insertAt = [&](size_t p) {
    // The low half of such a position would read as the empty mark, so it is left out.
    if ((p & 0xFFFF) == 0xFFFF) return;
    uint32_t& e = table[hashAt(p)];
    e = (e << 16) | static_cast<uint32_t>(p & 0xFFFF);
  };
  std::vector<uint8_t> out;
  auto length = [&](size_t v) {
    for (; v >= 255; v -= 255) out.push_back(255);
    out.push_back(static_cast<uint8_t>(v));
  };
  size_t anchor = 0, pos = 0, skip = 0;
  // The length test comes first because n - 12 would wrap for shorter input, which then goes out
  // as literals alone.
  while (n >= 12 && pos <= n - 12) {
    const uint32_t e = table[hashAt(pos)];
    insertAt(pos);
    const uint32_t here = pos & 0xFFFF;
    const uint32_t c1 = e & 0xFFFF, c2 = e >> 16;
    const bool u1 = c1 != 0xFFFF && c1 != here;
    const bool u2 = c2 != 0xFFFF && c2 != here;
    // Distances are modulo 65536: at pos 65540 (here is 4) a stored 65530 gives 10, so s1 is
    // 65530. An entry from further back can name a wrong place, which the byte compare then
    // rejects.
    const size_t s1 = pos - ((here - c1) & 0xFFFF);
    const size_t s2 = pos - ((here - c2) & 0xFFFF);
    std::optional<size_t> m;
    if (u1 && at32(s1) == at32(pos)) {
      m = s1;
    } else if (u2 && at32(s2) == at32(pos) && (!u1 || in[s2 + 4] == in[pos + 4])) {
      m = s2;
    }
    if (!m) {
      if (skip == 0) {
        pos++;
        if (pos - anchor == 1024) skip = 1;
      } else {
        // The step grows by one for every 64 counts: skip enters at 1, and when it reaches 64 the
        // step becomes 2.
        skip++;
        pos += (skip >> 6) + 1;
      }
      continue;
    }
    const size_t d = pos - *m;
    size_t ms = *m;
    while (pos > anchor && ms > 0 && in[pos - 1] == in[ms - 1]) pos--, ms--;
    size_t end = pos + 4;
    while (end < n - 5 && in[end] == in[end - d]) end++;
    const size_t ml = end - pos, lit = pos - anchor;
    // The whole cost is known before a byte is written. With 15 literals it counts 17 for them:
    // the token, one zero length byte and the literals.
    const size_t needed =
        lit + (lit >= 15 ? (lit - 15) / 255 + 2 : 1) + 2 + (ml >= 19 ? (ml - 19) / 255 + 1 : 0);
    if (needed > cap - out.size()) return std::nullopt;
    out.push_back(
        static_cast<uint8_t>(std::min<size_t>(lit, 15) << 4 | std::min<size_t>(ml - 4, 15)));
    if (lit >= 15) length(lit - 15);
    out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(anchor),
               in.begin() + static_cast<ptrdiff_t>(pos));
    out.push_back(static_cast<uint8_t>(d));
    out.push_back(static_cast<uint8_t>(d >> 8));
    if (ml >= 19) length(ml - 19);
    if (end >= 2 && end + 2 <= n) insertAt(end - 2);
    anchor = pos = end;
    skip = 0;
  }
  const size_t lit = n - anchor;
  if (lit + (lit >= 15 ? (lit - 15) / 255 + 2 : 1) > cap - out.size()) return std::nullopt;
  // The last sequence is a token and literals with no distance. Empty input gives a single zero
  // byte.
  out.push_back(static_cast<uint8_t>(std::min<size_t>(lit, 15) << 4));
  if (lit >= 15) length(lit - 15);
  out.insert(out.end(), in.begin() + static_cast<ptrdiff_t>(anchor), in.end());
  return out;
}

}  // namespace brivant::terminal::compress::lz4
