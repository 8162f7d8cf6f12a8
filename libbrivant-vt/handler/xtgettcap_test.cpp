/*
 * Checks the capability table and the notation decoder through their public functions. Expected
 * replies are assembled here from plain names and values, then compared byte for byte with what
 * lookup returns.
 */
#include "handler/xtgettcap.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace brivant::terminal::xtgettcap {
namespace {

// A separate encoder, so the expected text does not depend on the one that builds the table.
std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

// The group counts add up to 273, so the total also shows that no key has a length outside these
// six groups.
TEST(Xtgettcap, KeysAreGroupedByLength) {
  const std::pair<size_t, size_t> groups[] = {{4, 41},  {6, 51}, {8, 120},
                                              {10, 56}, {12, 2}, {14, 3}};
  size_t total = 0;
  for (auto [digits, count] : groups) {
    EXPECT_EQ(keysOfLength(digits), count) << digits;
    total += count;
  }
  EXPECT_EQ(total, kCapabilityCount);
}

// The value is what the reply carries before hexadecimal encoding: real control bytes for decoded
// strings, but literal "\\E" text for capabilities sent as written.
struct Reply {
  const char* name;
  std::string value;  // empty with boolean = true
  bool boolean = false;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Reply.
void PrintTo(const Reply& c, std::ostream* os) { *os << c.name; }

class TellingEntries : public ::testing::TestWithParam<Reply> {};

TEST_P(TellingEntries, AnswerExactly) {
  const Reply& r = GetParam();
  const std::string want =
      "\x1bP1+r" + hex(r.name) + (r.boolean ? "" : "=" + hex(r.value)) + "\x1b\\";
  EXPECT_EQ(lookup(hex(r.name)), want);
}

// The capability name becomes the test name, so it must be unique here and use only characters
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Table, TellingEntries,
    ::testing::Values(
        Reply{"Co", "256"}, Reply{"colors", "256"}, Reply{"RGB", "8"}, Reply{"Tc", "", true},
        Reply{"cols", "80"}, Reply{"lines", "24"}, Reply{"pairs", "32767"}, Reply{"it", "8"},
        Reply{"kbs", "\x7f"}, Reply{"bel", "\x07"}, Reply{"Smulx", "\\E[4:%p1%dm"},
        Reply{"Setulc", "\\E[58:2::%p1%{65536}%/%d:%p1%{256}%/%{255}%&%d:%p1%{255}%&%d%;m"},
        Reply{"setrgbf", "\\E[38:2:%p1%d:%p2%d:%p3%dm"},
        Reply{"setrgbb", "\\E[48:2:%p1%d:%p2%d:%p3%dm"},
        Reply{"Sync", "\\E[?2026%?%p1%{1}%-%tl%eh%;"}, Reply{"Ms", "\\E]52;%p1%s;%p2%s\\007"},
        Reply{"Ss", "\\E[%p1%d q"}, Reply{"Se", "\x1b[0 q"},
        Reply{"XM", "\\E[?1006;1000%?%p1%{1}%=%th%el%;"}, Reply{"op", "\x1b[39;49m"},
        Reply{"smcup", "\x1b[?1049h"}, Reply{"rmcup", "\x1b[?1049l"}, Reply{"TN", "xterm-brivant"},
        Reply{"am", "", true}, Reply{"fullkbd", "", true}, Reply{"cup", "\\E[%i%p1%d;%p2%dH"},
        Reply{"clear", "\x1b[H\x1b[2J"}, Reply{"fe", "\x1b[?1004h"}, Reply{"Enmg", "\x1b[?69h"},
        Reply{"ich1", "\x1b[@"}),
    [](const auto& info) { return std::string(info.param.name); });

// In order: a well-formed key that is absent, an empty one, one below four digits, one above
// fourteen, and the lower-case spelling of Co, which is found as "436F".
TEST(Xtgettcap, UnknownKeysFindNothing) {
  EXPECT_EQ(lookup("5A5A"), "");
  EXPECT_EQ(lookup(""), "");
  EXPECT_EQ(lookup("43"), "");
  EXPECT_EQ(lookup(std::string(16, '4')), "");
  EXPECT_EQ(lookup("436f"), "") << "lookup takes the upper-case form";
}

// The cases cover control characters, octal with the NUL substitution, escaped punctuation,
// whitespace escapes, and a padding marker that passes through unchanged.
TEST(Xtgettcap, NotationDecoding) {
  const std::pair<const char*, std::string> cases[] = {
      {"\\E[H", "\x1b[H"},         {"^G^?^[", "\x07\x7f\x1b"},
      {"\\007\\0", "\x07\x80"},    {"a\\,b\\:c\\\\d\\^", "a,b:c\\d^"},
      {"\\s\\n\\r\\t", " \n\r\t"}, {"$<100/>", "$<100/>"},
  };
  for (auto [in, want] : cases) {
    uint8_t buf[32];
    auto n = decodeNotation(in, buf);
    // ASSERT leaves the test on failure, before *n is read.
    ASSERT_TRUE(n) << in;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), want) << in;
  }
  // Three characters need three bytes, so the third one fails.
  uint8_t tiny[2];
  EXPECT_EQ(decodeNotation("abc", tiny).error(), Error::OutOfSpace);
}

}  // namespace
}  // namespace brivant::terminal::xtgettcap
