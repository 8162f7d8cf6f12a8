/*
 * Drives the terminal engine through its C interface and checks what comes back: activity records,
 * metadata text, snapshots, return codes and selection state. Tests push escape sequences in with
 * feed, whose result is whatever the engine sent back through the callback, and then read the
 * state with activity or metadata. Most tests hold the engine in a wrapper that frees it at scope
 * end; an engine restored from a snapshot is a bare handle and is freed by hand.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "vesk/native.h"

namespace {

// Owns the handle. Copying is deleted because two copies would free the same engine twice.
struct Engine {
  explicit Engine(uint16_t columns = 20, uint16_t rows = 4)
      : handle(vesk_engine_new(columns, rows)) {}
  ~Engine() { vesk_engine_free(handle); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  EngineHandle* handle;
};

// `user` must point to a std::string. Output is added at the end, so a result delivered over
// several calls arrives whole.
void append(void* user, const uint8_t* bytes, size_t count) {
  static_cast<std::string*>(user)->append(reinterpret_cast<const char*>(bytes), count);
}

std::string feed(EngineHandle* e, std::string_view s) {
  std::string out;
  vesk_engine_feed(e, reinterpret_cast<const uint8_t*>(s.data()), s.size(), &append, &out);
  return out;
}

// The text of `kind`, or "(none)" when the callback was not called.
std::string metadata(EngineHandle* e, uint32_t kind) {
  // The preset tells a callback that delivered zero bytes, which leaves "", from one that never
  // ran.
  std::string out = "(none)";
  vesk_engine_metadata(
      e, kind,
      [](void* user, const uint8_t* bytes, size_t count) {
        auto& s = *static_cast<std::string*>(user);
        s.assign(reinterpret_cast<const char*>(bytes), count);
      },
      &out);
  return out;
}

EngineActivityRecord activity(EngineHandle* e) {
  EngineActivityRecord r{};
  vesk_engine_activity(e, &r);
  return r;
}

TEST(Engine, RefusesAZeroSize) {
  EXPECT_EQ(vesk_engine_new(0, 5), nullptr);
  EXPECT_EQ(vesk_engine_new(5, 0), nullptr);
  vesk_engine_free(nullptr);
}

// `exitCode` is compared only when `hasExitCode` is true; in the other rows its 0 is a filler.
struct MarkCase {
  const char* name;
  const char* marks;  // fed to a new engine
  uint8_t state;
  uint64_t promptGeneration;
  uint64_t revision;
  bool hasExitCode;
  int32_t exitCode;
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class EngineMarks : public testing::TestWithParam<MarkCase> {};

TEST_P(EngineMarks, FoldIntoTheActivityRecord) {
  const MarkCase& c = GetParam();
  Engine e;
  feed(e.handle, c.marks);
  const EngineActivityRecord r = activity(e.handle);
  EXPECT_EQ(r.state, c.state);
  EXPECT_EQ(r.promptGeneration, c.promptGeneration);
  EXPECT_EQ(r.revision, c.revision);
  EXPECT_EQ(r.hasExitCode, c.hasExitCode);
  if (c.hasExitCode) {
    EXPECT_EQ(r.exitCode, c.exitCode);
  }
}

// `x` must be a string literal, since the sequence is built by joining adjacent literals.
// MARK("A") MARK("B") becomes one string holding two marks.
#define MARK(x) "\033]133;" x "\007"
// Every mark that takes effect adds one to the revision, and an ignored one leaves the whole
// record alone. In "finished", A gives state 1, generation 1, revision 1; C gives state 3,
// revision 2; D;7 gives state 4, revision 3, exit code 7. A reset counts as a revision too and
// drops the exit code, but keeps the prompt generation, so the next prompt becomes number 2.
INSTANTIATE_TEST_SUITE_P(
    Osc133, EngineMarks,
    testing::Values(
        MarkCase{"none", "", 0, 0, 0, false, 0}, MarkCase{"prompt", MARK("A"), 1, 1, 1, false, 0},
        MarkCase{"input_after_prompt", MARK("A") MARK("B"), 2, 1, 2, false, 0},
        MarkCase{"input_alone", MARK("B"), 2, 1, 1, false, 0},
        MarkCase{"continuation_prompt_ignored", MARK("A") MARK("A;k=c"), 1, 1, 1, false, 0},
        MarkCase{"right_prompt_ignored", MARK("A;k=r"), 0, 0, 0, false, 0},
        MarkCase{"command", MARK("A") MARK("B") MARK("C"), 3, 1, 3, false, 0},
        MarkCase{"finished", MARK("A") MARK("C") MARK("D;7"), 4, 1, 3, true, 7},
        MarkCase{"finished_without_code", MARK("C") MARK("D"), 4, 0, 2, false, 0},
        MarkCase{"next_prompt", MARK("A") MARK("C") MARK("D;0") MARK("A"), 1, 2, 4, true, 0},
        MarkCase{"command_clears_exit_code", MARK("D;3") MARK("C"), 3, 0, 2, false, 0},
        MarkCase{"reset", MARK("A") MARK("C") MARK("D;1") "\033c", 0, 1, 4, false, 0},
        MarkCase{"prompt_after_reset", MARK("A") "\033c" MARK("A"), 1, 2, 3, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Engine, CommandTextFollowsMarksAndResets) {
  Engine e;
  EXPECT_EQ(metadata(e.handle, 2), "");  // reported even when empty
  EXPECT_EQ(metadata(e.handle, 0), "(none)");
  EXPECT_EQ(metadata(e.handle, 1), "(none)");
  // The command arrives percent-encoded and is reported decoded: %20 becomes a space.
  feed(e.handle, MARK("C;cmdline_url=ls%20-l"));
  EXPECT_EQ(metadata(e.handle, 2), "ls -l");
  feed(e.handle, "\033]2;title\007\033]7;file://h/d\007");
  EXPECT_EQ(metadata(e.handle, 0), "title");
  EXPECT_EQ(metadata(e.handle, 1), "file://h/d");
  // A kind outside 0 to 2 is not refused here; 9 gives the same text as kind 1.
  EXPECT_EQ(metadata(e.handle, 9), "file://h/d");
  feed(e.handle, "\033c");
  EXPECT_EQ(metadata(e.handle, 2), "");
}

TEST(Engine, RestoredActivityKeepsTheFirst4096CommandBytes) {
  Engine e;
  const std::string command(5000, 'x');
  // Filled by position: the checks below rely on state coming first, revision fourth and prompt
  // generation fifth.
  EngineActivityRecord r{3, true, 5, 10, 4};
  vesk_engine_restore_activity(e.handle, r, reinterpret_cast<const uint8_t*>(command.data()),
                               command.size());
  EXPECT_EQ(metadata(e.handle, 2), command.substr(0, 4096));
  const EngineActivityRecord got = activity(e.handle);
  EXPECT_EQ(got.state, 3);
  EXPECT_EQ(got.revision, 10u);
  EXPECT_EQ(got.promptGeneration, 4u);
  // A null pointer with length 0 is valid input and replaces the earlier command with an empty
  // one.
  vesk_engine_restore_activity(e.handle, r, nullptr, 0);
  EXPECT_EQ(metadata(e.handle, 2), "");
}

TEST(Engine, RestoreRefusesEmptyAndOversizedInput) {
  EXPECT_EQ(vesk_engine_restore_snapshot(nullptr, 0), nullptr);
  // Gives the next call a valid pointer, so that only the length of 0 is wrong.
  const uint8_t byte = 0;
  EXPECT_EQ(vesk_engine_restore_snapshot(&byte, 0), nullptr);
  EXPECT_EQ(vesk_engine_restore_snapshot(&byte, 1), nullptr);
  // 64u << 20 is 67,108,864, so this buffer is one byte longer than 64 MiB.
  const std::vector<uint8_t> big((64u << 20) + 1);
  EXPECT_EQ(vesk_engine_restore_snapshot(big.data(), big.size()), nullptr);
}

TEST(Engine, RestoredEngineHasTheTerminalButAFreshActivity) {
  Engine e(10, 2);
  // The mark prints nothing and "$ " fills two cells, so the cursor stands in row 1, column 3. The
  // position reply of the restored engine must show the same place.
  feed(e.handle, MARK("A") "$ ");
  std::string snapshot;
  ASSERT_EQ(vesk_engine_snapshot(e.handle, &append, &snapshot), 0);
  ASSERT_GT(snapshot.size(), 8u);
  EXPECT_EQ(snapshot.substr(0, 8), "BRIVTSNP");
  EngineHandle* restored = vesk_engine_restore_snapshot(
      reinterpret_cast<const uint8_t*>(snapshot.data()), snapshot.size());
  ASSERT_NE(restored, nullptr);
  // The source engine had already counted one mark; the count does not travel with the snapshot.
  EXPECT_EQ(activity(restored).revision, 0u);
  // Callbacks are installed: replies and marks reach the new engine.
  EXPECT_EQ(feed(restored, "\033[6n"), "\033[1;3R");
  feed(restored, MARK("A"));
  EXPECT_EQ(activity(restored).state, 1);
  vesk_engine_free(restored);
}

TEST(Engine, OutOfRangeParameters) {
  Engine e;
  // Shared by all the mouse calls, so the last check proves that none of them wrote output.
  std::string out;
  // Each of the first four mouse calls has one argument out of range: 1001, 501, 3 and 12 in turn.
  // The fifth is accepted and still writes nothing.
  EXPECT_EQ(vesk_engine_mouse(e.handle, 0, 1, 0, 1, 1, 1001, 4, 10, 20, false, &append, &out), -2);
  EXPECT_EQ(vesk_engine_mouse(e.handle, 0, 1, 0, 1, 1, 20, 501, 10, 20, false, &append, &out), -2);
  EXPECT_EQ(vesk_engine_mouse(e.handle, 3, 1, 0, 1, 1, 20, 4, 10, 20, false, &append, &out), -2);
  EXPECT_EQ(vesk_engine_mouse(e.handle, 0, 12, 0, 1, 1, 20, 4, 10, 20, false, &append, &out), -2);
  EXPECT_EQ(vesk_engine_mouse(e.handle, 2, 0, 0, 1, 1, 20, 4, 10, 20, false, &append, &out), 0);
  EXPECT_EQ(vesk_engine_pointer(e.handle, 3, 0, 0, 0, 0, 0, 0, 20, 10, 80, false), -2);
  EXPECT_EQ(vesk_engine_pointer(e.handle, 0, 0, 0, 0, 0, 0, 0, 20, 10, 0, false), -2);
  EXPECT_EQ(vesk_engine_pointer(e.handle, 0, 0, 9, 0, 0, 0, 0, 20, 10, 80, false), -2);
  const std::string needle(4097, 'a');
  EXPECT_EQ(vesk_engine_search_set(e.handle, reinterpret_cast<const uint8_t*>(needle.data()),
                                   needle.size()),
            -2);
  EXPECT_TRUE(out.empty());
}

TEST(Engine, AReleaseThatSelectsNothingKeepsTheSelection) {
  Engine e;
  feed(e.handle, "some text");
  ASSERT_EQ(vesk_engine_select_all(e.handle), 0);
  // Without a selection at this point, the later checks could not tell keeping it from never
  // having had one.
  ASSERT_EQ(vesk_engine_has_selection(e.handle), 1);
  EXPECT_EQ(vesk_engine_pointer(e.handle, 1, 2, 2, 25, 45, 0, 0, 20, 10, 80, false), 0);
  EXPECT_EQ(vesk_engine_has_selection(e.handle), 1);
  // Unlike the call above, this one passes 0 as its second argument, and it clears the selection.
  EXPECT_EQ(vesk_engine_pointer(e.handle, 0, 2, 2, 25, 45, 100, 500, 20, 10, 80, false), 0);
  EXPECT_EQ(vesk_engine_has_selection(e.handle), 0);
}

}  // namespace
