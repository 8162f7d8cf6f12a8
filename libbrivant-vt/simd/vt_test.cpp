#include "simd/vt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "lib/Utf8Decoder.h"

namespace brivant::simd::vt {
namespace {

using Bytes = std::vector<uint8_t>;
using Codepoints = std::vector<uint32_t>;

struct Decoded {
  size_t consumed;
  Codepoints cps;
  bool operator==(const Decoded&) const = default;
};

using DecodeFn = DecodeResult (*)(std::span<const uint8_t>, uint32_t*);

// Decodes from a copy of `in` that ends where its allocation ends, so that the sanitizer sees any
// read past the input.
Decoded run(DecodeFn fn, const Bytes& in) {
  Codepoints out(in.size() + 1);
  const std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size()]);
  std::copy(in.begin(), in.end(), exact.get());
  DecodeResult r = fn(std::span<const uint8_t>(exact.get(), in.size()), out.data());
  out.resize(r.written);
  return {r.consumed, out};
}

std::vector<std::pair<const char*, DecodeFn>> implementations() {
  std::vector<std::pair<const char*, DecodeFn>> v = {
      {"scalar", scalar::utf8DecodeUntilControlSeq},
      {"sse2", detail::decodeSse2},
      {"dispatch", utf8DecodeUntilControlSeq}};
  if (detail::hasAvx2()) v.push_back({"avx2", detail::decodeAvx2});
  return v;
}

// The byte-at-a-time decoder over the same bytes: the reference every fast form must match.
Codepoints reference(const Bytes& in, size_t count) {
  terminal::stream::Utf8Decoder d;
  Codepoints out;
  for (size_t i = 0; i < count; i++) {
    auto s = d.feed(in[i]);
    if (s.count >= 1) out.push_back(s.first);
    if (s.count == 2) out.push_back(s.second);
  }
  return out;
}

struct Case {
  const char* name;
  Bytes in;
  size_t consumed;
  Codepoints cps;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Utf8Cases : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8Cases, EveryImplementationAgrees) {
  const Case& c = GetParam();
  for (auto [name, fn] : implementations()) {
    Decoded d = run(fn, c.in);
    EXPECT_EQ(d.consumed, c.consumed) << name;
    EXPECT_EQ(d.cps, c.cps) << name;
  }
}

constexpr uint32_t R = kReplacement;

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Cases,
    ::testing::Values(
        Case{"ascii_with_controls", {'a', '\n', 'b', 0x7F}, 4, {'a', '\n', 'b', 0x7F}},
        Case{"stops_before_esc", {'a', 0x1B, 'b'}, 1, {'a'}},
        Case{"two_byte", {0xC3, 0xA9}, 2, {0xE9}},
        Case{"four_byte", {0xF0, 0x9F, 0x98, 0x80}, 4, {0x1F600}},
        Case{"overlong_c0", {0xC0, 0xAF}, 2, {R, R}},
        Case{"e0_bad_second", {0xE0, 0x80}, 2, {R, R}},
        Case{"surrogate", {0xED, 0xA0, 0x80}, 3, {R, R, R}},
        Case{"above_max", {0xF4, 0x90, 0x80, 0x80}, 4, {R, R, R, R}},
        Case{"bad_third_keeps_valid_prefix", {0xE2, 0x82, 0x41}, 3, {R, 'A'}},
        Case{"cut_by_esc", {0xE2, 0x82, 0x1B, '['}, 2, {R}},
        Case{"cut_by_end_left_for_caller", {'x', 0xE2, 0x82}, 1, {'x'}},
        Case{"lone_continuation", {0x80, 'a'}, 2, {R, 'a'}},
        Case{"c1_encoded", {0xC2, 0x85}, 2, {0x85}},
        Case{"f5_invalid", {0xF5, 0xFF}, 2, {R, R}}),
    [](const auto& info) { return std::string(info.param.name); });

// Random byte soup biased towards UTF-8 structure, with ESC now and then.
Bytes randomInput(std::mt19937& rng, size_t len) {
  static const uint8_t pool[] = {'a', ' ', '\n', 0x1B, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4,
                                 0xF5, 0xFF};
  Bytes b(len);
  for (auto& x : b) {
    const unsigned r = rng() % 100;
    if (r < 45) {
      x = static_cast<uint8_t>('A' + rng() % 26);
    } else if (r < 50 && len > 64) {
      x = 0x1B;
    } else {
      x = pool[rng() % std::size(pool)];
    }
  }
  return b;
}

TEST(Utf8Differential, FastFormsMatchScalarAndTheByteDecoder) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 3000; iter++) {
    Bytes in = randomInput(rng, 1 + rng() % (iter % 10 == 0 ? 4096 : 200));
    const Decoded want = run(scalar::utf8DecodeUntilControlSeq, in);
    for (auto [name, fn] : implementations()) {
      ASSERT_EQ(run(fn, in), want) << name << " iteration " << iter;
    }
    // The fast result, plus the byte decoder over what it left, equals the byte decoder alone.
    const size_t esc = scalar::indexOfEsc(in);
    Codepoints combined = want.cps;
    if (esc == in.size()) {
      terminal::stream::Utf8Decoder d;
      for (size_t i = want.consumed; i < in.size(); i++) {
        auto s = d.feed(in[i]);
        if (s.count >= 1) combined.push_back(s.first);
        if (s.count == 2) combined.push_back(s.second);
      }
      ASSERT_EQ(combined, reference(in, in.size())) << "iteration " << iter;
    } else {
      // Up to the ESC the byte decoder agrees once the ESC has flushed any broken sequence.
      ASSERT_EQ(want.consumed, esc);
      combined.push_back(0x1B);
      ASSERT_EQ(combined, reference(in, esc + 1)) << "iteration " << iter;
    }
  }
}

// Encodes any value up to 0x1FFFFF in the UTF-8 pattern of its size, surrogates included, so
// that the tests can also build the forms the decoders must reject.
void appendEncoded(Bytes& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<uint8_t>(c));
  } else if (c < 0x800) {
    out.insert(out.end(), {static_cast<uint8_t>(0xC0 | (c >> 6)),
                           static_cast<uint8_t>(0x80 | (c & 0x3F))});
  } else if (c < 0x10000) {
    out.insert(out.end(), {static_cast<uint8_t>(0xE0 | (c >> 12)),
                           static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<uint8_t>(0x80 | (c & 0x3F))});
  } else {
    out.insert(out.end(), {static_cast<uint8_t>(0xF0 | (c >> 18)),
                           static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F)),
                           static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F)),
                           static_cast<uint8_t>(0x80 | (c & 0x3F))});
  }
}

// Mostly well-formed text of every sequence length, long enough for the vector forms' windows,
// with values at the edges of each length's range and a few broken spots: overlong forms,
// surrogates, values above U+10FFFF, stray and missing continuation bytes, bytes that never
// occur. Every form must agree with the plain one and with the byte decoder.
TEST(Utf8Differential, MultiByteTextWithBrokenSpots) {
  static constexpr uint32_t kValues[] = {'a',     0x0A,    0x7F,     0x80,    0x7FF,  0x800,
                                         0x4E2D,  0xD55C,  0xD7FF,   0xE000,  0xFFFD, 0xFFFF,
                                         0x10000, 0x1F600, 0x1F680,  0x10FFFF};
  static constexpr uint32_t kRejected[] = {0xD800, 0xDFFF, 0x110000, 0x1FFFFF};
  std::mt19937 rng(11);
  for (int iter = 0; iter < 4000; iter++) {
    Bytes in;
    const size_t target = 1 + rng() % (iter % 8 == 0 ? 4000 : 300);
    while (in.size() < target) {
      const unsigned r = rng() % 200;
      if (r == 0) {
        appendEncoded(in, kRejected[rng() % std::size(kRejected)]);
      } else if (r == 1) {
        in.insert(in.end(), {0xC1, 0xBF});  // overlong U+007F
      } else if (r == 2) {
        in.insert(in.end(), {0xE0, 0x9F, 0xBF});  // overlong U+07FF
      } else if (r == 3) {
        in.insert(in.end(), {0xF0, 0x8F, 0xBF, 0xBF});  // overlong U+FFFF
      } else if (r == 4) {
        in.push_back(0x80 | static_cast<uint8_t>(rng() % 0x40));  // stray continuation
      } else if (r == 5 && !in.empty()) {
        in.pop_back();  // cuts the sequence just written
      } else if (r == 6) {
        in.push_back(static_cast<uint8_t>(0xF5 + rng() % 11));
      } else if (r == 7 && iter % 4 == 0) {
        in.push_back(0x1B);
      } else {
        appendEncoded(in, kValues[rng() % std::size(kValues)]);
      }
    }
    if (in.size() > kMaxInput) in.resize(kMaxInput);
    const Decoded want = run(scalar::utf8DecodeUntilControlSeq, in);
    for (auto [name, fn] : implementations()) {
      ASSERT_EQ(run(fn, in), want) << name << " iteration " << iter;
    }
    const size_t esc = scalar::indexOfEsc(in);
    ASSERT_EQ(want.consumed <= esc, true);
    Codepoints combined = want.cps;
    terminal::stream::Utf8Decoder d;
    for (size_t i = want.consumed; i < esc; i++) {
      auto s = d.feed(in[i]);
      if (s.count >= 1) combined.push_back(s.first);
      if (s.count == 2) combined.push_back(s.second);
    }
    if (esc < in.size()) {
      combined.push_back(0x1B);
      ASSERT_EQ(combined, reference(in, esc + 1)) << "iteration " << iter;
    } else {
      ASSERT_EQ(combined, reference(in, in.size())) << "iteration " << iter;
    }
  }
}

TEST(Utf8Differential, WideInputsAllAscii) {
  Bytes in(4096);
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(0x20 + i % 90);
  in[4000] = 0x1B;
  for (auto [name, fn] : implementations()) {
    Decoded d = run(fn, in);
    ASSERT_EQ(d.consumed, 4000u) << name;
    ASSERT_EQ(d.cps.size(), 4000u) << name;
    EXPECT_EQ(d.cps[3999], in[3999]) << name;
  }
}

// The short-run form takes exactly the inputs whose decoding is a run of 1-15 bytes of
// 0x20-0x7E ended by an ESC or by the end of the input, and gives the decoder's code points.
TEST(Utf8Differential, ShortAsciiRunMatchesTheDecoder) {
  static const uint8_t kOthers[] = {0x00, 0x1B, 0x1B, 0x1F, 0x7F, 0x80, 0xC3, 0xA9, 0xFF, '\n'};
  std::mt19937 rng(9);
  for (int iter = 0; iter < 20000; iter++) {
    Bytes in(rng() % 40);
    for (auto& x : in) {
      x = rng() % 6 ? static_cast<uint8_t>(0x20 + rng() % 0x60) : kOthers[rng() % std::size(kOthers)];
    }
    const Decoded want = run(scalar::utf8DecodeUntilControlSeq, in);
    Codepoints out(kShortRunMax + in.size(), 0xDEAD);
    const size_t got = shortAsciiRun(in, out.data());
    bool short_ascii = want.consumed > 0 && want.consumed < kShortRunMax &&
                       (want.consumed == in.size() || in[want.consumed] == 0x1B);
    for (uint32_t c : want.cps) short_ascii = short_ascii && c >= 0x20 && c <= 0x7E;
    if (!short_ascii) {
      ASSERT_EQ(got, 0u) << "iteration " << iter;
      continue;
    }
    ASSERT_EQ(got, want.consumed) << "iteration " << iter;
    out.resize(got);
    ASSERT_EQ(out, want.cps) << "iteration " << iter;
  }
}

TEST(ByteScans, MatchScalar) {
  std::mt19937 rng(3);
  for (int iter = 0; iter < 2000; iter++) {
    Bytes in(rng() % 300);
    for (auto& x : in) x = static_cast<uint8_t>(0x20 + rng() % 0xE0);
    if (!in.empty() && rng() % 2) in[rng() % in.size()] = static_cast<uint8_t>(rng() % 0x20);
    if (!in.empty() && rng() % 2) in[rng() % in.size()] = 0x1B;
    const size_t want_ctl = scalar::indexOfControl(in);
    EXPECT_EQ(detail::indexOfControlSse2(in), want_ctl);
    if (detail::hasAvx2()) {
      EXPECT_EQ(detail::indexOfControlAvx2(in), want_ctl);
    }
    EXPECT_EQ(indexOfControl(in), want_ctl);
    EXPECT_EQ(indexOfEsc(in), scalar::indexOfEsc(in));
  }
}

// The code points that end a printable run, and some that do not: besides characters, values
// whose low byte alone would be a stop (the 32-wide steps narrow each value to a byte) and
// values with the top bit set.
constexpr uint32_t kStops[] = {0x00, 0x0A, 0x0D, 0x1B, 0x1F, 0x7F, 0x80, 0x85, 0x9F};
constexpr uint32_t kGoes[] = {'a',     0x20,     0x7E,       0xA0,       0xFF,      0x100,
                              0x17F,   0x1007F,  0x10080,    0xFF9F,     0x4E2D,    0xFFFD,
                              0x1F600, 0x10FFFF, 0x80000000, 0xFFFFFFFF, 0x8000007F};

// The run scans against their plain forms, with the stopping value at every position of blocks
// of every length, and the boundary values on either side of each range.
TEST(RunScans, MatchScalar) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 3000; iter++) {
    Codepoints cps(rng() % 140);
    for (auto& c : cps) c = kGoes[rng() % std::size(kGoes)];
    if (!cps.empty() && rng() % 4 != 0) cps[rng() % cps.size()] = kStops[rng() % std::size(kStops)];
    const size_t want = scalar::printableRunLength(cps);
    EXPECT_EQ(detail::printableRunLengthSse2(cps), want);
    if (detail::hasAvx2()) {
      EXPECT_EQ(detail::printableRunLengthAvx2(cps), want);
    }
    EXPECT_EQ(printableRunLength(cps), want);

    Bytes in(rng() % 80);
    for (auto& x : in) x = static_cast<uint8_t>(rng() % 0x80);
    for (auto& x : in) {
      if (x == 0x18 || x == 0x1A || x == 0x1B) x = 'a';
    }
    static constexpr uint8_t kEnds[] = {0x18, 0x1A, 0x1B, 0x80, 0x9C, 0xFF};
    if (!in.empty() && rng() % 4 != 0) in[rng() % in.size()] = kEnds[rng() % std::size(kEnds)];
    const size_t want_apc = scalar::apcRunLength(in);
    EXPECT_EQ(detail::apcRunLengthSse2(in), want_apc);
    if (detail::hasAvx2()) {
      EXPECT_EQ(detail::apcRunLengthAvx2(in), want_apc);
    }
    EXPECT_EQ(apcRunLength(in), want_apc);
  }
  // The plain forms themselves, on the edges of each range.
  for (uint32_t c = 0; c < 0x200; c++) {
    const Codepoints one{c};
    const bool control = c <= 0x1F || c == 0x7F || (c >= 0x80 && c <= 0x9F);
    EXPECT_EQ(scalar::printableRunLength(one), control ? 0u : 1u) << c;
  }
  for (unsigned b = 0; b < 0x100; b++) {
    const Bytes one{static_cast<uint8_t>(b)};
    const bool ends = b >= 0x80 || b == 0x18 || b == 0x1A || b == 0x1B;
    EXPECT_EQ(scalar::apcRunLength(one), ends ? 0u : 1u) << b;
  }
}

// The control marks of every form against the plain one, whole words written and the bits past
// the end clear; and each run read off them (nextControl from every position) against the
// printable-run scan. Lengths cross the 32- and 64-code-point steps.
TEST(RunScans, ControlBitsMatchThePrintableRun) {
  using BitsFn = void (*)(std::span<const uint32_t>, uint64_t*);
  std::vector<std::pair<const char*, BitsFn>> forms = {{"sse2", detail::controlBitsSse2},
                                                       {"dispatch", controlBits}};
  if (detail::hasAvx2()) forms.push_back({"avx2", detail::controlBitsAvx2});
  std::mt19937 rng(23);
  for (int iter = 0; iter < 2000; iter++) {
    Codepoints cps(rng() % 300);
    for (auto& c : cps) c = kGoes[rng() % std::size(kGoes)];
    for (size_t k = rng() % 6; k > 0 && !cps.empty(); k--) {
      cps[rng() % cps.size()] = kStops[rng() % std::size(kStops)];
    }
    const size_t words = (cps.size() + 63) / 64;
    std::vector<uint64_t> want(words + 1, 0xA5A5A5A5A5A5A5A5);
    scalar::controlBits(cps, want.data());
    EXPECT_EQ(want[words], 0xA5A5A5A5A5A5A5A5) << "scalar wrote past its words";
    for (size_t i = 0; i < cps.size(); i++) {
      const uint32_t c = cps[i];
      const bool control = c <= 0x1F || c == 0x7F || (c >= 0x80 && c <= 0x9F);
      ASSERT_EQ((want[i / 64] >> (i % 64)) & 1, control ? 1u : 0u) << i;
    }
    if (cps.size() % 64 != 0) {
      EXPECT_EQ(want[words - 1] >> (cps.size() % 64), 0u);
    }
    for (auto [name, fn] : forms) {
      std::vector<uint64_t> got(words + 1, 0xA5A5A5A5A5A5A5A5);
      fn(cps, got.data());
      ASSERT_EQ(got, want) << name << " length " << cps.size();
    }
    for (size_t from = 0; from <= cps.size(); from++) {
      const size_t run = scalar::printableRunLength(std::span<const uint32_t>(cps).subspan(from));
      ASSERT_EQ(nextControl(want.data(), from, cps.size()), from + run) << from;
    }
  }
}

// DEL ends a printable run wherever it stands: in every lane of the 32- and 8-code-point steps
// and in the scalar tail, for runs of every length up to a few steps, in every form.
TEST(RunScans, DelEndsPrintableRunAtEveryPosition) {
  using ScanFn = size_t (*)(std::span<const uint32_t>);
  std::vector<std::pair<const char*, ScanFn>> forms = {{"scalar", scalar::printableRunLength},
                                                       {"sse2", detail::printableRunLengthSse2},
                                                       {"dispatch", printableRunLength}};
  if (detail::hasAvx2()) forms.push_back({"avx2", detail::printableRunLengthAvx2});
  for (size_t len = 1; len <= 100; len++) {
    for (size_t at = 0; at < len; at++) {
      Codepoints cps(len);
      for (size_t i = 0; i < len; i++) cps[i] = i % 3 == 0 ? 0xE9 : 'a' + i % 26;
      cps[at] = 0x7F;
      for (auto [name, fn] : forms) EXPECT_EQ(fn(cps), at) << name << " " << len << " " << at;
    }
  }
}

// The short-run form never takes DEL: a run holding one, at any of the 16 positions it
// examines, is left to the decoder (which the stream then splits at the DEL).
TEST(Utf8Differential, ShortAsciiRunLeavesDelToTheDecoder) {
  for (size_t len = 1; len <= 20; len++) {
    for (size_t at = 0; at < std::min<size_t>(len, kShortRunMax); at++) {
      Bytes in(len, 'x');
      in[at] = 0x7F;
      for (const bool esc : {false, true}) {
        if (esc) in.push_back(0x1B);
        Codepoints out(kShortRunMax + in.size());
        EXPECT_EQ(shortAsciiRun(in, out.data()), 0u) << len << " " << at << " " << esc;
      }
    }
  }
}

}  // namespace
}  // namespace brivant::simd::vt

namespace brivant::simd::vt {
namespace {

// Text of three-byte sequences, where the vector form decodes eight at a time, broken at any
// position by an overlong form, a surrogate, a wrong or missing continuation byte, another
// length or an ESC: every form agrees with the plain one.
TEST(Utf8Differential, ThreeByteRunsWithBrokenSpots) {
  static const Bytes kBreaks[] = {
      {0xE0, 0x9F, 0xBF}, {0xE0, 0x80, 0x80},
      {0xED, 0xA0, 0x80}, {0xED, 0xBF, 0xBF},
      {0xE4, 0x41, 0x80}, {0xE4, 0xB8},
      {0xE4, 0xB8, 0xC0}, {0xF0, 0x9F, 0x98, 0x80},
      {0xC3, 0xA9},       {'a'},
      {0x0D, 0x0A},       {0x1B},
      {0xEF, 0xBF, 0xBF}, {0xE0, 0xA0, 0x80},
      {0xEE, 0x80, 0x80}, {0xED, 0x9F, 0xBF},
  };
  std::mt19937 rng(17);
  for (int iter = 0; iter < 3000; iter++) {
    Bytes in;
    const size_t target = 1 + rng() % (iter % 8 == 0 ? 4000 : 200);
    while (in.size() < target) {
      if (rng() % 30 == 0) {
        const Bytes& b = kBreaks[rng() % std::size(kBreaks)];
        in.insert(in.end(), b.begin(), b.end());
      } else {
        appendEncoded(in, 0x800 + rng() % (0x10000 - 0x800));
      }
    }
    if (in.size() > kMaxInput) in.resize(kMaxInput);
    const Decoded want = run(scalar::utf8DecodeUntilControlSeq, in);
    for (auto [name, fn] : implementations()) {
      ASSERT_EQ(run(fn, in), want) << name << " iteration " << iter;
    }
  }
}

}  // namespace
}  // namespace brivant::simd::vt
