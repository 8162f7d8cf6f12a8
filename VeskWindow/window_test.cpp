/*
 * Checks how typed bytes are split into shell input and a detach request. One scanner takes all
 * the reads of a case in turn, so a prefix held at the end of a read is carried into the next. The
 * joined input and the final detach flag are compared with what the case expects.
 */
#include "VeskWindow/window.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::window {
namespace {

struct ScanCase {
  const char* name;
  std::vector<std::string> reads;  // typed bytes, one read each
  std::string input;               // what reaches the shell
  bool detach;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class Detach : public testing::TestWithParam<ScanCase> {};

TEST_P(Detach, SplitsInputFromTheDetachKeys) {
  DetachScanner scanner;
  std::string input;
  bool detach = false;
  for (const auto& read : GetParam().reads) {
    // A detach may come only from a case's last read; a further read after it would be an error in
    // the case itself.
    ASSERT_FALSE(detach) << "bytes after a detach";
    const auto r = scanner.scan({reinterpret_cast<const uint8_t*>(read.data()), read.size()});
    input.append(r.input.begin(), r.input.end());
    detach = r.detach;
  }
  EXPECT_EQ(input, GetParam().input);
  EXPECT_EQ(detach, GetParam().detach);
}

// The literals are broken after "\x1d" where a 'd' follows, because 'd' is a hex digit and would
// be taken into the escape. "\x1dx" needs no break.
INSTANTIATE_TEST_SUITE_P(
    Keys, Detach,
    testing::Values(ScanCase{"PlainInput", {"ls\r"}, "ls\r", false},
                    ScanCase{"DetachKeys",
                             {"ab\x1d"
                              "d"},
                             "ab",
                             true},
                    ScanCase{"DetachKeysSplitOverReads", {"a\x1d", "d"}, "a", true},
                    ScanCase{"BytesAfterTheDetachAreDropped",
                             {"\x1d"
                              "dxyz"},
                             "",
                             true},
                    ScanCase{"PrefixTwiceSendsItOnce",
                             {"\x1d\x1d"
                              "d"},
                             "\x1d"
                             "d",
                             false},
                    ScanCase{"PrefixThenAnotherKeySendsBoth", {"\x1dx"}, "\x1dx", false},
                    ScanCase{"PrefixWaitsForTheNextRead", {"\x1d"}, "", false},
                    ScanCase{"PlainD", {"dd"}, "dd", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::window
