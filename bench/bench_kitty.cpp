// Kitty graphics command throughput: a 1 MiB base64 payload parsed byte by byte, in bulk runs
// (the stream's path), and its base64 decoding alone (bytes per second of command text); then
// end to end through vt_write: a chunked 1 MiB transmit-and-display, direct and zlib (pixel
// bytes per second), placing 1,000 small images, and the heap cost of a stored image.
#include <benchmark/benchmark.h>
#include <brivant/vt.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "kitty/graphics_command.h"
#include "kitty/graphics_image_test_util.h"
#include "lib/FailingAllocator_test_util.h"
#include "simd/base64.h"

namespace {

using brivant::Allocator;
using brivant::terminal::kitty::graphics_command::Parser;

// Makes unpadded base64 text in whole groups of four characters, so a `decoded` that is not a
// multiple of 3 is rounded down: 1 << 20 gives 349525 groups, or 1398100 characters that decode to
// 1048575 bytes. Since 37 and 64 share no factor, each run of 64 characters uses the whole
// alphabet, starting A, l, K.
std::string payloadText(size_t decoded) {
  static const char* kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < decoded / 3 * 4; i++) s += kAlpha[(i * 37) % 64];
  return s;
}

// Built on the first call and then shared by both parser benchmarks, which fetch it before their
// timed loops.
const std::string& body() {
  static const std::string b = "a=T,f=32,s=512,v=512,i=7;" + payloadText(1 << 20);
  return b;
}

void BM_KittyCommandBytewise(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    Parser p(Allocator::c());
    for (char c : b) (void)p.feed(uint8_t(c));
    auto cmd = p.complete();
    benchmark::DoNotOptimize(cmd->payload().data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_KittyCommandBytewise);

void BM_KittyCommandBulkPayload(benchmark::State& state) {
  const std::string& b = body();
  // One past the semicolon, 25 here, so the separator itself still goes through `feed` and the
  // parser has reached the payload before any bulk append.
  const size_t semi = b.find(';') + 1;
  for (auto _ : state) {
    Parser p(Allocator::c());
    for (size_t i = 0; i < semi; i++) (void)p.feed(uint8_t(b[i]));
    for (size_t i = semi; i < b.size(); i += 4096) {
      // The final run is shorter: 1398100 characters make 341 full runs and one of 1364.
      const size_t n = std::min<size_t>(4096, b.size() - i);
      (void)p.appendPayload({reinterpret_cast<const uint8_t*>(b.data() + i), n});
    }
    auto cmd = p.complete();
    benchmark::DoNotOptimize(cmd->payload().data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_KittyCommandBulkPayload);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = payloadText(1 << 20);
  // As long as the text, which is more than enough because base64 decodes to three quarters of its
  // length.
  std::string out(text.size(), '\0');
  for (auto _ : state) {
    auto n =
        brivant::simd::base64::decode({reinterpret_cast<uint8_t*>(out.data()), out.size()}, text);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Base64Decode);

}  // namespace

// ---- Kitty graphics end to end through brivant_terminal_vt_write.

namespace {

using brivant::terminal::kitty::testing::base64;

// The caller owns the result and must free it. The limit of 1 << 28 bytes (256 MiB) leaves ample
// room for the images these benchmarks store.
BrivantTerminal* kittyTerminal(const BrivantCAllocator* alloc = nullptr) {
  BrivantTerminal* t = nullptr;
  brivant_terminal_new(alloc, &t, 200, 60);
  brivant_terminal_resize(t, 200, 60, 10, 20);
  const uint64_t limit = 1 << 28;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_IMAGE_LIMIT, &limit);
  return t;
}

void write(BrivantTerminal* t, const std::string& s) {
  brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// a=T of a 512 x 512 RGBA image (1 MiB) in chunks of 4096 base64 characters.
std::string chunkedTransmit(bool zlib) {
  std::vector<uint8_t> pixels(512 * 512 * 4);
  for (size_t i = 0; i < pixels.size(); i++) pixels[i] = uint8_t((i * 31) ^ (i >> 9));
  if (zlib) {
    // `compressBound` gives the worst-case size for the buffer; `compress2` then overwrites `len`
    // with the real size, and the resize cuts off the unused tail.
    uLongf len = compressBound(uLong(pixels.size()));
    std::vector<uint8_t> z(len);
    compress2(z.data(), &len, pixels.data(), uLong(pixels.size()), 6);
    z.resize(len);
    pixels = z;
  }
  const std::string b64 = base64(pixels);
  std::string out;
  for (size_t off = 0; off < b64.size(); off += 4096) {
    const bool last = off + 4096 >= b64.size();
    // Only the first chunk carries the image's keys, ending in a comma so that the `m` key can
    // follow. Later chunks hold `m` alone: 1 while more follow, 0 on the last. Uncompressed,
    // 1398104 characters make 342 chunks.
    std::string keys =
        off == 0 ? std::string("a=T,i=7,f=32,s=512,v=512,q=2,") + (zlib ? "o=z," : "") : "";
    keys += last ? "m=0" : "m=1";
    out += "\x1b_G" + keys + ";" + b64.substr(off, 4096) + "\x1b\\";
  }
  // The capital A deletes the image data along with the placements, and the cursor goes home, so
  // replaying the stream neither piles up images nor starts from a different position.
  return out + "\x1b_Ga=d,d=A\x1b\\\x1b[H";
}

void BM_KittyTransmitDisplayChunked(benchmark::State& state) {
  const bool zlib = state.range(0) != 0;
  const std::string stream = chunkedTransmit(zlib);
  BrivantTerminal* t = kittyTerminal();
  for (auto _ : state) write(t, stream);
  brivant_terminal_free(t);
  // Counts the uncompressed size in both cases, so the direct and zlib rates can be compared.
  state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));  // pixel bytes
  state.SetLabel(zlib ? "zlib" : "direct");
}
BENCHMARK(BM_KittyTransmitDisplayChunked)->Arg(0)->Arg(1);

void BM_KittyPlaceThousandImages(benchmark::State& state) {
  BrivantTerminal* t = kittyTerminal();
  // Stores the 2 x 2 images (16 bytes each) before timing starts; `a=t` transmits without
  // displaying.
  for (int i = 1; i <= 1000; i++) {
    write(t, "\x1b_Ga=t,q=2,f=32,s=2,v=2,i=" + std::to_string(i) + ";" +
                 base64(std::string(16, 'x')) + "\x1b\\");
  }
  std::string place;
  for (int i = 1; i <= 1000; i++) {
    // Keeps the cursor inside the 60 rows and 200 columns: image 1 goes to row 2, column 2, and
    // image 200 to row 21, column 1.
    place += "\x1b[" + std::to_string(i % 60 + 1) + ";" + std::to_string(i % 200 + 1) +
             "H\x1b_Ga=p,q=2,i=" + std::to_string(i) + "\x1b\\";
  }
  // The lowercase a removes the placements but keeps the image data, which the next iteration
  // needs to place the same ids again.
  place += "\x1b_Ga=d,d=a\x1b\\";
  for (auto _ : state) write(t, place);
  brivant_terminal_free(t);
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_KittyPlaceThousandImages);

// Heap bytes a stored image costs beyond an empty terminal, against its pixel bytes.
void BM_KittyMemoryPerImage(benchmark::State& state) {
  const int side = int(state.range(0));
  const size_t pixel_bytes = size_t(side) * side * 4;
  const std::string pixels = base64(std::string(pixel_bytes, 'x'));
  double per_image = 0;
  for (auto _ : state) {
    brivant::lib::FailingAllocator counting;
    BrivantTerminal* t = kittyTerminal(counting.cAllocator());
    // Taken once the terminal exists, so that its own memory is subtracted below.
    const size_t base = counting.liveBytes();
    // Distinct ids keep all 100 images stored together; a repeated id would replace the earlier
    // image.
    for (int i = 1; i <= 100; i++) {
      write(t, "\x1b_Ga=t,q=2,f=32,s=" + std::to_string(side) + ",v=" + std::to_string(side) +
                   ",i=" + std::to_string(i) + ";" + pixels + "\x1b\\");
    }
    // Must be read before the terminal is freed, while the images are still live. Each iteration
    // overwrites the value, so the last one is reported.
    per_image = double(counting.liveBytes() - base) / 100;
    brivant_terminal_free(t);
  }
  state.counters["bytes_per_image"] = per_image;
  state.counters["pixel_bytes"] = double(pixel_bytes);
}
BENCHMARK(BM_KittyMemoryPerImage)->Arg(1)->Arg(16)->Arg(64);

}  // namespace
