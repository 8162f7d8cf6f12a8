// The LZ4 block decoder against liblz4: arbitrary bytes decoded as a block (never out of
// bounds, the same answer as liblz4 wherever liblz4's stricter end-of-block conventions and its
// acceptance of zero offsets do not apply), and the same bytes compressed by liblz4 and decoded
// back exactly. The compressor on the same bytes: its block is the plain twin's, decodes back
// with both decoders, is the same with exactly its own length of room, gives up with one byte
// less, and nothing is written past the block or the room.
#include <lz4.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "page/lz4.h"
#include "page/lz4_test_util.h"

namespace lz4 = brivant::terminal::compress::lz4;

namespace {

bool hasZeroOffset(const uint8_t* b, size_t n) {
  size_t i = 0;
  auto ext = [&](size_t& len) {
    while (i < n) {
      const uint8_t x = b[i++];
      len += x;
      if (x != 255) return true;
    }
    return false;
  };
  while (i < n) {
    const uint8_t token = b[i++];
    size_t lit = token >> 4;
    if (lit == 15 && !ext(lit)) return false;
    if (n - i < lit) return false;
    i += lit;
    if (n - i < 2) return false;
    if (b[i] == 0 && b[i + 1] == 0) return true;
    i += 2;
    size_t m = 0;
    if ((token & 15) == 15 && !ext(m)) return false;
  }
  return false;
}

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the output length; the rest is the block.
  const size_t out_len = (static_cast<size_t>(data[0]) << 8 | data[1]) * 4;
  const uint8_t* block = data + 2;
  const size_t block_len = size - 2;

  // Exact-size heap buffers so that the sanitizer sees any stray access.
  std::vector<uint8_t> ours(out_len);
  auto r = lz4::decompress({block, block_len}, ours);

  std::vector<char> theirs(out_len);
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(block), theirs.data(),
                                    static_cast<int>(block_len), static_cast<int>(out_len));
  if (n >= 0 && !hasZeroOffset(block, block_len)) {
    std::vector<uint8_t> again(static_cast<size_t>(n));
    auto r2 = lz4::decompress({block, block_len}, again);
    check(r2.has_value() && *r2 == static_cast<size_t>(n));
    check(n == 0 || std::memcmp(again.data(), theirs.data(), static_cast<size_t>(n)) == 0);
    if (static_cast<size_t>(n) == out_len) check(r.has_value());
  }
  if (r.has_value()) {
    check(*r == out_len);
    if (out_len > 0 && n == static_cast<int>(out_len)) {
      check(std::memcmp(ours.data(), theirs.data(), out_len) == 0);
    }
  }

  // Round trip through liblz4's compressor.
  std::vector<char> compressed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(size))));
  const int c = LZ4_compress_default(reinterpret_cast<const char*>(data), compressed.data(),
                                     static_cast<int>(size), static_cast<int>(compressed.size()));
  check(c > 0);
  std::vector<uint8_t> back(size);
  auto rt = lz4::decompress(
      {reinterpret_cast<const uint8_t*>(compressed.data()), static_cast<size_t>(c)}, back);
  check(rt.has_value() && std::memcmp(back.data(), data, size) == 0);

  // Our compressor, into exact-size heap buffers.
  std::vector<uint8_t> roomy(size + size / 255 + 16, 0xA5);
  const auto b = lz4::compress({data, size}, roomy);
  check(b.has_value());
  for (size_t i = *b; i < roomy.size(); i++) check(roomy[i] == 0xA5);
  const auto twin = lz4::plainCompress({data, size}, roomy.size());
  check(twin.has_value() && twin->size() == *b &&
        (*b == 0 || std::memcmp(twin->data(), roomy.data(), *b) == 0));
  std::vector<uint8_t> exact(*b);
  const auto be = lz4::compress({data, size}, exact);
  check(be.has_value() && *be == *b && std::memcmp(exact.data(), roomy.data(), *b) == 0);
  if (*b > 0) {
    std::vector<uint8_t> short_by_one(*b - 1);
    check(!lz4::compress({data, size}, short_by_one).has_value());
  }
  std::vector<uint8_t> plain(size);
  auto rp = lz4::decompress({exact.data(), exact.size()}, plain);
  check(rp.has_value() && (size == 0 || std::memcmp(plain.data(), data, size) == 0));
  std::vector<char> theirs_back(size);
  const int tb =
      LZ4_decompress_safe(reinterpret_cast<const char*>(exact.data()), theirs_back.data(),
                          static_cast<int>(exact.size()), static_cast<int>(size));
  check(tb == static_cast<int>(size) &&
        (size == 0 || std::memcmp(theirs_back.data(), data, size) == 0));
  return 0;
}
