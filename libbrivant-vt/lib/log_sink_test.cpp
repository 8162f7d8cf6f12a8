/*
 * Logs through scoped loggers with and without a sink and compares what LogCapture recorded with
 * the text, scope and level given. Each sink call becomes one entry in lines(), so the tests can
 * count calls as well as read them. The emitter dies inside emit(), so a line has been delivered
 * before the next statement looks at it.
 */
#include "lib/log_sink.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/LogCapture_test_util.h"
#include "lib/log.h"

namespace brivant::terminal::c::sys {
namespace {

// Counts how often its debug form is formatted.
struct Probe {
  // A pointer, because the logger takes its parts by const reference and the count must outlive
  // the temporary Probe.
  int* formatted;
};
void logWrite(LogEmitter& e, const Probe& p) {
  ++*p.formatted;
  e.write("probe");
}

TEST(LogSink, NothingIsFormattedWithoutASink) {
  int formatted = 0;
  log::scoped("test").warn("value=", Probe{&formatted});
  EXPECT_EQ(formatted, 0);

  lib::LogCapture capture;
  log::scoped("test").warn("value=", Probe{&formatted});
  EXPECT_EQ(formatted, 1);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "value=probe");
  EXPECT_EQ(capture.lines()[0].scope, "test");
  EXPECT_EQ(capture.lines()[0].level, 1u);
}

TEST(LogSink, PiecesFormatInOrder) {
  lib::LogCapture capture;
  log::scoped("page_list")
      .err("n=", 42, " hex=0x", log::Hex{0xBEEF}, " neg=", -7, " err=", Error::OutOfMemory,
           " err=", log::ErrorDot{Error::InvalidValue});
  // The empty piece leaves the emitter's length at 0, so its destructor finds nothing to flush.
  log::scoped("page_list").info("");
  ASSERT_EQ(capture.lines().size(), 1u) << "an empty message makes no call";
  EXPECT_EQ(capture.lines()[0].message,
            "n=42 hex=0xbeef neg=-7 err=OutOfMemory err=error.InvalidValue");
  EXPECT_EQ(capture.lines()[0].level, 0u);
}

struct SplitCase {
  size_t prefix;
  size_t piece;
  std::vector<size_t> calls;
};

class LogSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LogSplit, LongMessagesArriveInBufferSizedCalls) {
  const auto& c = GetParam();
  lib::LogCapture capture;
  log::scoped("s").warn(std::string(c.prefix, 'p'), std::string(c.piece, 'x'));
  std::vector<size_t> sizes;
  std::string joined;
  for (const auto& l : capture.lines()) {
    sizes.push_back(l.message.size());
    joined += l.message;
    EXPECT_EQ(l.scope, "s");
    EXPECT_EQ(l.level, 1u);
  }
  EXPECT_EQ(sizes, c.calls);
  EXPECT_EQ(joined, std::string(c.prefix, 'p') + std::string(c.piece, 'x'));
}

// A piece that does not fit flushes what came before it, even if some room is left: 30 then 5000
// gives 30, 2048, 2048 and 904, not a first call of 2048. 1000 + 1048 fills the buffer exactly and
// stays one call.
INSTANTIATE_TEST_SUITE_P(Cases, LogSplit,
                         ::testing::Values(SplitCase{0, 5000, {2048, 2048, 904}},
                                           SplitCase{30, 5000, {30, 2048, 2048, 904}},
                                           SplitCase{2000, 100, {2000, 100}},
                                           SplitCase{1000, 1048, {2048}},
                                           SplitCase{0, 2048, {2048}}, SplitCase{0, 0, {}}));

}  // namespace
}  // namespace brivant::terminal::c::sys
