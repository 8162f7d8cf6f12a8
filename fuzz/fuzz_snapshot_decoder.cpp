// The snapshot decoder on outside bytes. The first input byte picks the form:
//   0: the rest is a snapshot as it came over the socket or from disk;
//   1: the rest drives a terminal whose snapshot is decoded: it must decode to the same
//      terminal (same fingerprint, the prompt-seen flags as the decoder derives them) unless
//      the terminal holds more history than its limits allow, and its own snapshot must decode
//      and re-encode to itself;
//   2: the rest drives a terminal, then edits its snapshot's record payloads (byte changes,
//      cuts and repeats) and fixes each record's CRC, so the damage reaches the decoders
//      behind the checksum.
// Whatever the bytes, decoding must neither crash nor leak nor hang, and a decoded terminal
// must be consistent and usable.
#include <brivant/vt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "c/snapshot_test_util.h"
#include "c/terminal.h"
#include "simd/crc32c.h"
#include "snapshot/page.h"

namespace {

namespace ct = brivant::terminal::c::terminal;
namespace test = brivant::terminal::snapshot::test;
using test::encode;

void check(BrivantTerminal* t) {
  auto& term = *ct::fromC(t)->terminal;
  for (auto* s : term.screens.screens) {
    if (s != nullptr && s->page_list.verify() != nullptr) std::abort();
  }
  static const char kMore[] = "\x1b[2Jafter\x1b[5;5H\xe4\xb8\xad\r\n\x1b[?1049h!\x1b[?1049l";
  brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(kMore), sizeof kMore - 1);
  for (auto* s : term.screens.screens) {
    if (s != nullptr && s->page_list.verify() != nullptr) std::abort();
  }
}

BrivantTerminal* decode(const std::vector<uint8_t>& bytes, bool compress) {
  BrivantTerminal* t = nullptr;
  const BrivantResultCode rc =
      test::decode(bytes, &t, {.keep_continuation = true, .compress = compress});
  if ((rc == BRIVANT_SUCCESS) != (t != nullptr)) std::abort();
  return t;
}

// Growing a page's capacity does not prune, so a page list can hold more than its limits until
// its next new page recycles the oldest one. Restoring such a snapshot applies the limits: the
// oldest history is dropped, and the restored terminal differs.
bool overLimits(BrivantTerminal* t) {
  for (auto* s : ct::fromC(t)->terminal->screens.screens) {
    if (s == nullptr) continue;
    const auto& list = s->page_list;
    if (list.page_bytes > list.limits.effectiveBytes()) return true;
    if (list.total_rows > list.rows && list.total_rows - list.rows > list.limits.effectiveRows())
      return true;
  }
  return false;
}

// A snapshot does not carry a screen's prompt-seen flag: the decoder sets it when the cursor's
// content is a prompt or any row or cell of the screen is marked as one. A live screen can
// differ either way (a prompt mark seen and its rows cleared since; prompt cells printed on the
// alternate screen by a cursor copied from the primary one), so the source is compared with
// its flag as the decoder derives it. Pages of a driven terminal are never compressed.
void derivePromptSeen(BrivantTerminal* t) {
  for (auto* s : ct::fromC(t)->terminal->screens.screens) {
    if (s == nullptr) continue;
    bool seen = s->cursor.semantic_content == brivant::terminal::page::SemanticContent::prompt;
    for (const auto* n = s->page_list.first; n != nullptr && !seen; n = n->next) {
      seen = brivant::terminal::snapshot::page::hasSemanticPrompt(n->page);
    }
    s->prompt_settings.seen = seen;
  }
}

BrivantTerminal* driven(const uint8_t* data, size_t size) {
  BrivantTerminal* t = nullptr;
  if (brivant_terminal_new(nullptr, &t, 20, 6) != BRIVANT_SUCCESS) std::abort();
  const uint64_t scrollback = 1 << 20, continuation = 1 << 16;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &scrollback);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT, &continuation);
  brivant_terminal_vt_write(t, data, size);
  return t;
}

// Record payload edits driven by `edits`, each record's CRC recomputed.
std::vector<uint8_t> mutate(const std::vector<uint8_t>& in, const uint8_t* edits, size_t n) {
  std::vector<uint8_t> out(in.begin(), in.begin() + 10);
  size_t i = 10, e = 0;
  while (i + 10 <= in.size()) {
    uint32_t len;
    std::memcpy(&len, &in[i + 2], 4);
    std::vector<uint8_t> header(in.begin() + i, in.begin() + i + 6);
    std::vector<uint8_t> payload(in.begin() + i + 10, in.begin() + i + 10 + len);
    i += 10 + len;
    if (e + 3 <= n && !payload.empty()) {
      const uint8_t op = edits[e], a = edits[e + 1], b = edits[e + 2];
      e += 3;
      const size_t at = (size_t{a} * 256 + b) % payload.size();
      switch (op % 4) {
        case 0:
          payload[at] = b;
          break;
        case 1:
          payload[at] ^= static_cast<uint8_t>(1u << (a % 8));
          break;
        case 2:
          payload.resize(at);
          break;
        default:
          payload.insert(payload.begin() + static_cast<ptrdiff_t>(at), a % 16, b);
      }
    }
    const auto plen = static_cast<uint32_t>(payload.size());
    std::memcpy(&header[2], &plen, 4);
    uint32_t reg = 0xFFFFFFFF;
    brivant::crc32c::Crc32c::update(&reg, header);
    brivant::crc32c::Crc32c::update(&reg, payload);
    const uint32_t crc = reg ^ 0xFFFFFFFF;
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&crc),
               reinterpret_cast<const uint8_t*>(&crc) + 4);
    out.insert(out.end(), payload.begin(), payload.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const bool compress = data[0] & 0x80;
  data++;
  size--;
  std::vector<uint8_t> bytes;
  std::string want;
  if (mode == 0) {
    bytes.assign(data, data + size);
  } else {
    // The first half drives the terminal, the rest edits its snapshot.
    const size_t drive = mode == 1 ? size : size / 2;
    BrivantTerminal* src = driven(data, drive);
    bytes = encode(src);
    if (mode == 1 && !overLimits(src)) {
      derivePromptSeen(src);
      want = test::fingerprint(src);
    }
    brivant_terminal_free(src);
    if (bytes.empty()) return 0;  // an unfinished sequence beyond the limit
    if (mode == 2) bytes = mutate(bytes, data + drive, size - drive);
  }
  BrivantTerminal* t = decode(bytes, compress);
  if (mode == 1) {
    if (t == nullptr) std::abort();
    if (!want.empty() && test::fingerprint(t) != want) std::abort();
    // Ids inside pages are renumbered densely on the first restore; after that the snapshot
    // is a fixed point.
    const auto again = encode(t);
    BrivantTerminal* u = decode(again, compress);
    if (u == nullptr || encode(u) != again) std::abort();
    brivant_terminal_free(u);
  }
  if (t != nullptr) {
    check(t);
    brivant_terminal_free(t);
  }
  return 0;
}
