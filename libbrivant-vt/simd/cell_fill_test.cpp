#include "simd/cell_fill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "simd/vt.h"
#include "unicode/props.h"

namespace brivant::simd::cell_fill {
namespace {

using NarrowFn = size_t (*)(const uint32_t*, uint64_t*, size_t, const Fill&);
using WideFn = size_t (*)(const uint32_t*, uint64_t*, size_t, const Fill&, uint64_t);

struct Impl {
  const char* name;
  NarrowFn narrow;
  WideFn wide;
};
void PrintTo(const Impl& i, std::ostream* os) { *os << i.name; }

std::vector<Impl> vectorImpls() {
  std::vector<Impl> v = {{"dispatch", cell_fill::narrow, cell_fill::wide}};
  if (vt::detail::hasAvx2()) v.push_back({"avx2", detail::narrowAvx2, detail::wideAvx2});
  // The narrow fill has a form of its own; the wide fill is the AVX2 one there.
  if (vt::detail::hasAvx512() && vt::detail::hasAvx2())
    v.push_back({"avx512", detail::narrowAvx512, detail::wideAvx2});
  return v;
}

class CellFill : public ::testing::TestWithParam<Impl> {};

constexpr Fill kFill{uint64_t{5} << 26, (uint64_t{3} << 0) | (uint64_t{0xFFFF} << 26),
                     uint64_t{5} << 26};
constexpr uint64_t kTail = (uint64_t{5} << 26) | (uint64_t{2} << 42);

// Random runs where a code point out of 16-255 or an old cell off the pattern stops the write at
// any position, including inside and just past the vector steps: every form writes the same
// cells, returns the same count, and touches nothing past it.
TEST_P(CellFill, NarrowMatchesScalar) {
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; round++) {
    const size_t n = rng() % 40;
    std::vector<uint32_t> cps(n + 1);
    std::vector<uint64_t> cells(n + 1);
    // Old cells mostly off the pattern (short runs) in half the rounds, mostly on it in the
    // other half, so that the eight-wide steps, the last one included, also run whole.
    const bool long_runs = round % 2 == 1;
    for (size_t i = 0; i <= n; i++) {
      cps[i] = 16 + rng() % 240;
      const bool plain = long_runs ? rng() % 64 != 0 : rng() % 3 == 0;
      cells[i] = (plain ? kFill.pattern : 0) | (uint64_t{rng() % 0x1FFFFF} << 2);
    }
    // Edges of the range, and a stop somewhere.
    if (n > 0 && rng() % 2) cps[rng() % n] = rng() % 2 ? 255 : 16;
    if (n > 0 && rng() % 3 == 0) {
      static constexpr uint32_t kStops[] = {0, 15, 256, 0x4E2D, 0xFFFFFFFF, 0x80000010};
      cps[rng() % n] = kStops[rng() % std::size(kStops)];
    }
    if (n > 0 && rng() % 3 == 0) cells[rng() % n] |= uint64_t{1} << (rng() % 2 ? 0 : 30);
    std::vector<uint64_t> want = cells, got = cells;
    const size_t k_want = scalar::narrow(cps.data(), want.data(), n, kFill);
    const size_t k_got = GetParam().narrow(cps.data(), got.data(), n, kFill);
    ASSERT_EQ(k_got, k_want) << "round " << round;
    ASSERT_EQ(got, want) << "round " << round;
    for (size_t i = 0; i < k_want; i++) ASSERT_EQ(want[i], kFill.value | uint64_t{cps[i]} << 2);
    if (k_want < n) {
      ASSERT_TRUE(cps[k_want] < 16 || cps[k_want] > 255 ||
                  (cells[k_want] & kFill.mask) != kFill.pattern);
    }
  }
}

// Runs that end just before, at and after a 4 KiB page boundary of the code points or of the
// cells, where a vector form's last step may not reach past the run into the next page.
TEST_P(CellFill, NarrowMatchesScalarAtPageEnds) {
  constexpr size_t kPage = 4096;
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  const std::unique_ptr<uint32_t, Free> cp_buf(
      static_cast<uint32_t*>(std::aligned_alloc(kPage, 2 * kPage)));
  const std::unique_ptr<uint64_t, Free> cell_buf(
      static_cast<uint64_t*>(std::aligned_alloc(kPage, 2 * kPage)));
  std::mt19937 rng(13);
  for (size_t n = 1; n <= 40; n++) {
    for (size_t end = 0; end < 40; end++) {
      // The run ends `end` code points or cells before the boundary, or as far after it.
      const bool after = end % 2 == 1;
      const size_t cp_end = kPage / 4 + (after ? end / 2 : 0) - (after ? 0 : end / 2);
      const size_t cell_end = kPage / 8 + (after ? 0 : end / 2) - (after ? end / 2 : 0);
      if (cp_end < n || cell_end < n) continue;
      uint32_t* cps = cp_buf.get() + cp_end - n;
      std::vector<uint64_t> old(n);
      for (size_t i = 0; i < n; i++) {
        cps[i] = 16 + rng() % 240;
        old[i] = rng() % 24 == 0 ? 1 : kFill.pattern;
      }
      if (rng() % 4 == 0) cps[rng() % n] = 0x4E2D;
      uint64_t* cells = cell_buf.get() + cell_end - n;
      std::vector<uint64_t> want = old;
      const size_t k_want = scalar::narrow(cps, want.data(), n, kFill);
      std::copy(old.begin(), old.end(), cells);
      const size_t k_got = GetParam().narrow(cps, cells, n, kFill);
      ASSERT_EQ(k_got, k_want) << "n " << n << " end " << end;
      ASSERT_EQ(std::vector<uint64_t>(cells, cells + n), want) << "n " << n << " end " << end;
    }
  }
}

TEST_P(CellFill, WideMatchesScalar) {
  std::mt19937 rng(12);
  for (int round = 0; round < 4000; round++) {
    const size_t n = rng() % 24;
    std::vector<uint32_t> cps(n + 1);
    std::vector<uint64_t> cells(2 * n + 2);
    for (uint32_t& c : cps) c = rng() % 2 ? 0x4E00 + rng() % 500 : 0xFFFFFFFF - rng() % 4;
    for (uint64_t& c : cells) c = rng() % 16 == 0 ? uint64_t{1} << 42 : kFill.pattern;
    std::vector<uint64_t> want = cells, got = cells;
    const size_t k_want = scalar::wide(cps.data(), want.data(), n, kFill, kTail);
    const size_t k_got = GetParam().wide(cps.data(), got.data(), n, kFill, kTail);
    ASSERT_EQ(k_got, k_want) << "round " << round;
    ASSERT_EQ(got, want) << "round " << round;
    for (size_t i = 0; i < k_want; i++) {
      ASSERT_EQ(want[2 * i], kFill.value | uint64_t{cps[i] & 0x1FFFFF} << 2);
      ASSERT_EQ(want[2 * i + 1], kTail);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, CellFill, ::testing::ValuesIn(vectorImpls()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivant::simd::cell_fill

namespace brivant::simd::cell_fill {
namespace {

// What the print path takes for granted of an ideograph run: each is two columns wide and of
// the plain boundary class.
TEST(IdeographRun, EveryIdeographIsPlainWide) {
  for (uint32_t cp = kIdeographFirst; cp <= kIdeographLast; cp++) {
    const unicode::props::Properties p = unicode::props::get(cp);
    ASSERT_EQ(p.width(), 2) << std::hex << cp;
    ASSERT_EQ(p.boundaryClass(), unicode::props::BoundaryClass::other) << std::hex << cp;
  }
}

}  // namespace
}  // namespace brivant::simd::cell_fill

namespace brivant::simd::cell_fill {
namespace {

// Random runs over a random bitmap (every ideograph set, as the kernel requires) that stop at any
// position, inside and past the eight-wide steps: every form gives the scalar form's length, and
// the scalar form stops at the first code point at or above the limit or without its bit.
constexpr uint32_t kLimit = 0x20000;

// A random bitmap below kLimit with every ideograph set, and 64 or more code points on it and
// off it.
struct RandomBitmap {
  std::vector<uint64_t> bits = std::vector<uint64_t>(kLimit / 64);
  std::vector<uint32_t> on, off;
  bool set(uint32_t cp) const { return cp < kLimit && ((bits[cp >> 6] >> (cp & 63)) & 1); }
};
RandomBitmap randomBitmap(std::mt19937& rng) {
  RandomBitmap b;
  for (uint64_t& w : b.bits) w = (uint64_t{rng()} << 32 | rng()) | (uint64_t{rng()} << 32 | rng());
  for (uint32_t cp = kIdeographFirst; cp <= kIdeographLast; cp++)
    b.bits[cp >> 6] |= 1ull << (cp & 63);
  while (b.on.size() < 64 || b.off.size() < 64) {
    const uint32_t cp = rng() % kLimit;
    (b.set(cp) ? b.on : b.off).push_back(cp);
  }
  return b;
}

TEST(BitmapRun, FormsMatchScalar) {
  std::mt19937 rng(17);
  const RandomBitmap b = randomBitmap(rng);
  static constexpr uint32_t kBeyond[] = {
      kLimit,     kLimit + 0x4E00,     0x10EEEE,          0xFFFFFFFF,
      0x80004E00, kIdeographFirst - 1, kIdeographLast + 1};
  using Fn = size_t (*)(const uint32_t*, size_t, const uint64_t*, uint32_t);
  std::vector<std::pair<const char*, Fn>> forms = {{"dispatch", cell_fill::bitmapRun}};
  if (vt::detail::hasAvx2()) forms.push_back({"avx2", detail::bitmapRunAvx2});
  for (int round = 0; round < 4000; round++) {
    std::vector<uint32_t> cps(rng() % 60);
    for (uint32_t& c : cps) {
      c = rng() % 3 == 0 ? kIdeographFirst + rng() % (kIdeographLast - kIdeographFirst + 1)
                         : b.on[rng() % b.on.size()];
    }
    if (!cps.empty() && rng() % 4 != 0) {
      const uint32_t stop =
          rng() % 2 ? b.off[rng() % b.off.size()] : kBeyond[rng() % std::size(kBeyond)];
      cps[rng() % cps.size()] = stop;
    }
    size_t want = 0;
    while (want < cps.size() && b.set(cps[want])) want++;
    ASSERT_EQ(scalar::bitmapRun(cps.data(), cps.size(), b.bits.data(), kLimit), want);
    for (const auto& [name, fn] : forms) {
      ASSERT_EQ(fn(cps.data(), cps.size(), b.bits.data(), kLimit), want)
          << name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace brivant::simd::cell_fill

namespace brivant::simd::cell_fill {
namespace {

// The fused scan and write of a wide run over random runs and random old cells: code points of
// the bitmap (ideographs among them), off it, beyond the limit, and old cells off the pattern
// stop it at any position, inside and past the four-wide steps and in the overlapping last step.
// Every form writes the scalar form's cells and returns its count, and the scalar form is
// bitmapRun's run and wide's pairs taken together.
TEST(WideRun, FormsMatchScalar) {
  std::mt19937 rng(23);
  const RandomBitmap b = randomBitmap(rng);
  static constexpr uint32_t kBeyond[] = {kLimit,     kLimit + 0x4E00,     0x10EEEE,
                                         0xFFFFFFFF, 0x80004E00,          0x1F600 | 0x80000000,
                                         0xe9,       kIdeographFirst - 1, kIdeographLast + 1};
  using Fn = size_t (*)(const uint32_t*, uint64_t*, size_t, const Fill&, uint64_t, const uint64_t*,
                        uint32_t);
  std::vector<std::pair<const char*, Fn>> forms = {{"dispatch", cell_fill::wideRun}};
  if (vt::detail::hasAvx2()) forms.push_back({"avx2", detail::wideRunAvx2});
  for (int round = 0; round < 6000; round++) {
    const size_t n = rng() % 30;
    std::vector<uint32_t> cps(n + 1);
    for (uint32_t& c : cps) {
      c = rng() % 2 == 0 ? kIdeographFirst + rng() % (kIdeographLast - kIdeographFirst + 1)
                         : b.on[rng() % b.on.size()];
    }
    std::vector<uint64_t> cells(2 * n + 2);
    for (uint64_t& c : cells) c = kFill.pattern | (uint64_t{rng() % 0x1FFFFF} << 2);
    // A stop in the code points or in the old cells (either of a pair) in most rounds.
    if (n > 0 && rng() % 4 != 0) {
      cps[rng() % n] =
          rng() % 2 ? b.off[rng() % b.off.size()] : kBeyond[rng() % std::size(kBeyond)];
    }
    if (n > 0 && rng() % 3 == 0) cells[rng() % (2 * n)] |= uint64_t{1} << (rng() % 2 ? 0 : 42);
    std::vector<uint64_t> want = cells;
    const size_t k_want =
        scalar::wideRun(cps.data(), want.data(), n, kFill, kTail, b.bits.data(), kLimit);
    size_t k_def = bitmapRun(cps.data(), n, b.bits.data(), kLimit);
    std::vector<uint64_t> def = cells;
    k_def = scalar::wide(cps.data(), def.data(), k_def, kFill, kTail);
    ASSERT_EQ(k_want, k_def) << "round " << round;
    ASSERT_EQ(want, def) << "round " << round;
    for (const auto& [name, fn] : forms) {
      std::vector<uint64_t> got = cells;
      ASSERT_EQ(fn(cps.data(), got.data(), n, kFill, kTail, b.bits.data(), kLimit), k_want)
          << name << " round " << round;
      ASSERT_EQ(got, want) << name << " round " << round;
    }
  }
}

}  // namespace
}  // namespace brivant::simd::cell_fill
