/*
 * Checks which byte strings pass as canonical tails, how raw tails are rewritten, and what `Tail`
 * keeps from write to write. The first two are tables run through parameterized suites, and a
 * rewritten tail must also pass `validate`, which ties them together. The `Tail` tests state by
 * hand how each write ended, as no parser runs behind them.
 */
#include "parser/stream_continuation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivant::terminal::stream_continuation {
namespace {

// The span borrows from `s`. A temporary string lives until the end of the full expression, long
// enough for `track`, which copies the bytes it keeps.
std::span<const uint8_t> b(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// No `error` means the bytes must be accepted. `name` becomes part of the test's name, so it has
// to be unique and made of letters, digits and underscores.
struct ValidateCase {
  const char* name;
  std::string bytes;
  std::optional<Error> error;
};
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class Validate : public testing::TestWithParam<ValidateCase> {};

TEST_P(Validate, ChecksCanonicalForm) {
  const auto r = validate(b(GetParam().bytes));
  if (GetParam().error) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(errorName(r.error()), errorName(*GetParam().error));
  } else {
    // The message is built only on failure, so `error()` is not called on a success.
    EXPECT_TRUE(r.has_value()) << errorName(r.error());
  }
}

// Some literals are split because a hex escape takes in all the hex digits that follow: unsplit,
// \x9b and the 2 would read as one escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    testing::Values(ValidateCase{"empty", "", std::nullopt},
                    ValidateCase{"finished_csi", "\x1b[1m", Error::NoPendingState},
                    ValidateCase{"text_before_esc", "A\x1b[", Error::NonCanonicalContinuation},
                    ValidateCase{"c1_boundary",
                                 "\x1b[1\x9b"
                                 "2",
                                 Error::NonCanonicalContinuation},
                    ValidateCase{"executes_bel", "\x1b[1\x07", Error::ReplayWouldCommit},
                    // The introducer of the state the parser is in already starts nothing.
                    ValidateCase{"c1_same_state",
                                 "\x1b_G\x9f"
                                 "a",
                                 std::nullopt},
                    ValidateCase{"dcs", "\x1bPq", std::nullopt},
                    ValidateCase{"osc", "\x1b]52;c;", std::nullopt},
                    ValidateCase{"utf8_lead", "\xc3", std::nullopt},
                    ValidateCase{"utf8_two_of_three", "\xe2\x82", std::nullopt},
                    ValidateCase{"utf8_after_text", "a\xc3", Error::NonCanonicalContinuation}),
    [](const auto& info) { return std::string(info.param.name); });

struct CanonicalCase {
  const char* name;
  std::string pending;
  std::string canonical;
};
void PrintTo(const CanonicalCase& c, std::ostream* os) { *os << c.name; }

class Canonical : public testing::TestWithParam<CanonicalCase> {};

TEST_P(Canonical, WritesTheReplayableTail) {
  datastruct::ArrayList<uint8_t> out(Allocator::c());
  ASSERT_TRUE(writeCanonical(b(GetParam().pending), out));
  EXPECT_EQ(std::string(out.items().begin(), out.items().end()), GetParam().canonical);
  EXPECT_TRUE(validate(out.items()).has_value());
  out.deinit();
}

// In c1_restart the 0x9B at index 3 abandons the first CSI, so only a new ESC [ and the 2 remain.
// In c1_same_state_kept the 0x98 does not move the parser out of the string and is copied as it
// is.
INSTANTIATE_TEST_SUITE_P(Cases, Canonical,
                         testing::Values(CanonicalCase{"plain", "\x1b[3", "\x1b[3"},
                                         CanonicalCase{"c1_restart",
                                                       "\x1b[1\x9b"
                                                       "2",
                                                       "\x1b[2"},
                                         CanonicalCase{"executed_control_dropped", "\x1b[1\x07;2",
                                                       "\x1b[1;2"},
                                         CanonicalCase{"c1_same_state_kept",
                                                       "\x1b_G\x98"
                                                       "a",
                                                       "\x1b_G\x98"
                                                       "a"},
                                         CanonicalCase{"utf8", "\xe2\x82", "\xe2\x82"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Releases the tail when a test ends. After `setLimit(0, false)` this is a second `deinit`, so
// that call has to be repeatable.
struct Tracked {
  Tail tail{Allocator::c()};
  ~Tracked() { tail.deinit(); }
  std::string pending() const {
    return std::string(tail.pending.items().begin(), tail.pending.items().end());
  }
};

TEST(Tail, ReplacesAppendsAndClears) {
  Tracked t;
  t.tail.setLimit(64, false);
  t.tail.track(b("\x1b[3"), false, false);
  EXPECT_EQ(t.pending(), "\x1b[3");
  t.tail.track(b("1m"), true, false);
  EXPECT_EQ(t.pending(), "");
  t.tail.track(b("\x1b]0;"), false, false);
  t.tail.track(b("abc"), false, false);
  EXPECT_EQ(t.pending(), "\x1b]0;abc");
  // The lead byte is at index 4 of this write, so the tail starts there: the OSC bytes are
  // replaced and the text is left out.
  t.tail.track(b("text\xe2\x82"), true, true);
  EXPECT_EQ(t.pending(), "\xe2\x82");
}

TEST(Tail, OverflowIsClearedByTheNextBoundary) {
  Tracked t;
  t.tail.setLimit(4, false);
  // Nine bytes against a limit of 4: nothing is kept, not even the first four.
  t.tail.track(b("\x1b]0;title"), false, false);
  EXPECT_TRUE(t.tail.overflowed);
  t.tail.track(b("\x07"), true, false);
  EXPECT_FALSE(t.tail.overflowed);
}

TEST(Tail, SwitchingOnMidSequenceOverflowsAtOnce) {
  Tracked t;
  // The limit plays no part here: the flag comes from `mid_sequence` alone, before any write.
  t.tail.setLimit(64, true);
  EXPECT_TRUE(t.tail.overflowed);
  t.tail.setLimit(0, false);
  EXPECT_FALSE(t.tail.enabled());
}

}  // namespace
}  // namespace brivant::terminal::stream_continuation
