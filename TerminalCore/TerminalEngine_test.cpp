/*
 * Checks the values passed to and from a terminal engine, and what the engine base class does by
 * itself. The value tests build objects directly and look at how out-of-range or absent arguments
 * are settled at construction. The engine tests go through a stub whose overrides leave activity,
 * checkpoints and snapshots to the defaults; a second stub overrides activity alone, which shows
 * that the checkpoint is derived from it.
 */
#include "TerminalCore/TerminalEngine.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

namespace vesk {
namespace {

TEST(TerminalSize, ClampsToItsBounds) {
  // Each dimension is clamped by itself; together these two lines fix the ranges at 1 to 1000
  // columns and 1 to 500 rows.
  EXPECT_EQ(TerminalSize(0, -5), TerminalSize(1, 1));
  EXPECT_EQ(TerminalSize(5000, 900), TerminalSize(1000, 500));
  TerminalSize s(80, 24);
  EXPECT_EQ(s.columns, 80);
  EXPECT_EQ(s.rows, 24);
  EXPECT_NE(TerminalSize(80, 24), TerminalSize(24, 80));
}

TEST(TerminalError, DescriptionsAreFullSentences) {
  EXPECT_STREQ(TerminalError::engine("initialization").what(),
               "Terminal engine failed: initialization.");
  // The expected text comes from strerror, so the check follows the C library's own wording and
  // not a fixed string.
  EXPECT_STREQ(TerminalError::system("Resize PTY", EIO).what(),
               (std::string("Resize PTY: ") + strerror(EIO)).c_str());
  EXPECT_STREQ(TerminalError::inputOverflow().what(),
               "Input exceeds the 4 MiB pending input limit.");
  EXPECT_STREQ(TerminalError::closed().what(), "The terminal session has closed.");
  auto e = TerminalError::system("Write PTY", EPIPE);
  EXPECT_EQ(e.kind(), TerminalError::Kind::system);
  EXPECT_EQ(e.detail(), "Write PTY");
  EXPECT_EQ(e.code(), EPIPE);
  EXPECT_NE(e, TerminalError::system("Write PTY", EIO));
}

TEST(TerminalValues, RawValuesBeyondTheCasesYieldNothing) {
  // Each pair takes a raw value that maps to a case and the next integer, which gives nullopt. A
  // case appended to one of these enums has to move its pair.
  EXPECT_EQ(terminalUnderlineFromRaw(5), TerminalUnderline::dashed);
  EXPECT_EQ(terminalUnderlineFromRaw(6), std::nullopt);
  EXPECT_EQ(TerminalPointer::phaseFromRaw(2), TerminalPointer::Phase::drag);
  EXPECT_EQ(TerminalPointer::phaseFromRaw(3), std::nullopt);
  EXPECT_EQ(TerminalMouse::actionFromRaw(2), TerminalMouse::Action::motion);
  EXPECT_EQ(TerminalMouse::actionFromRaw(3), std::nullopt);
  EXPECT_EQ(TerminalMouse::buttonFromRaw(7), TerminalMouse::Button::wheelRight);
  EXPECT_EQ(TerminalMouse::buttonFromRaw(8), std::nullopt);
}

TEST(TerminalValues, ConstructorsFillAbsentFields) {
  // With the underlined flag but no style given, the style becomes single and the line takes the
  // text colour 0x112233.
  TerminalCell underlined(0, 0, "a", 1, 0x112233, 0, TerminalCell::underlined);
  EXPECT_EQ(underlined.underline, TerminalUnderline::single);
  EXPECT_EQ(underlined.underlineColor, 0x112233u);
  // An explicit underline colour is kept even when the cell has no underline.
  TerminalCell plain(0, 0, "a", 1, 0x112233, 0, 0, std::nullopt, 0xabcdef);
  EXPECT_EQ(plain.underline, TerminalUnderline::none);
  EXPECT_EQ(plain.underlineColor, 0xabcdefu);
  EXPECT_EQ(TerminalCell(0, 0, "a", 1, 1, 2, 4, TerminalUnderline::curly).underline,
            TerminalUnderline::curly);

  // Values that don't fit are pinned to the nearest end instead of wrapping: column -3 becomes 0,
  // row 70000 becomes 65535, and 2^40 becomes 4294967295, the largest 32-bit value.
  TerminalPointer p(TerminalPointer::Phase::press, -3, 70000, 1.5, 2.5, 10, 500, -1,
                    int64_t{1} << 40, 99, true);
  EXPECT_EQ(p.column, 0);
  EXPECT_EQ(p.row, 65535);
  EXPECT_EQ(p.columns, 0u);
  EXPECT_EQ(p.cellWidth, 4294967295u);
  EXPECT_EQ(p.screenHeight, 99u);

  // The same modifiers 0b11 give 1 when the key produced text and 0 when the text is empty; an
  // explicit last argument, here 2, overrides both.
  EXPECT_EQ(TerminalKey(0, 0b11, 'a', "A", false, false).consumedModifiers, 1);
  EXPECT_EQ(TerminalKey(0, 0b11, 'a', "", false, false).consumedModifiers, 0);
  EXPECT_EQ(TerminalKey(0, 0b11, 'a', "A", false, false, 2).consumedModifiers, 2);
}

TerminalCell cell(int column, int row, std::string text, int width = 1) {
  return TerminalCell(column, row, std::move(text), width, 0, 0, 0);
}

TEST(TerminalFrame, TextJoinsRowsAndTrimsTrailingSpaces) {
  // In row 0 the empty cell between the letters becomes a space and the one after "b" is trimmed.
  // Row 1 is all empty and leaves a blank line. In row 2 the wide character counts once, since its
  // zero-width second cell adds nothing, and the tab survives the trimming. The "x" at row 7 lies
  // outside the three rows and is dropped.
  TerminalFrame frame{
      TerminalSize(4, 3),
      {cell(0, 0, "a"), cell(1, 0, ""), cell(2, 0, "b"), cell(3, 0, ""), cell(0, 1, ""),
       cell(1, 1, ""), cell(2, 1, ""), cell(3, 1, ""), cell(0, 2, "\xe4\xb8\x96", 2),
       cell(1, 2, "\xe4\xb8\x96", 0), cell(2, 2, "\t"), cell(3, 2, ""), cell(0, 7, "x")},
      0,
      0,
      true,
      1,
      0,
      0,
      false};
  EXPECT_EQ(frame.text(), "a b\n\n\xe4\xb8\x96\t");
}

// An engine that implements only what it must, to see the defaults.
class MinimalEngine : public TerminalEngine {
 public:
  std::vector<uint8_t> feed(std::span<const uint8_t>) override { return {}; }
  std::vector<uint8_t> resize(TerminalSize, uint32_t, uint32_t) override { return {}; }
  TerminalFrame frame() override { return {TerminalSize(1, 1), {}, 0, 0, true, 0, 0, 0, false}; }
  std::vector<uint8_t> encode(const TerminalKey&) override { return {}; }
  bool mouseTrackingEnabled() override { return false; }
  std::vector<uint8_t> encodeMouse(const TerminalMouse&) override { return {}; }
  // Here {} is an empty optional, not an optional holding an empty vector.
  std::optional<std::vector<uint8_t>> paste(const std::string&, bool) override { return {}; }
  void scroll(int64_t, bool) override {}
  void pointer(const TerminalPointer&) override {}
  void selectAll() override {}
  bool hasSelection() override { return false; }
  void clearSelection() override {}
  std::optional<std::string> selectedText() override { return {}; }
  void setSearch(const std::string&) override {}
  TerminalSearchState stepSearch() override { return {}; }
  void moveSearch(bool) override {}
  void setColors(uint32_t, uint32_t) override {}
};

class PromptEngine : public MinimalEngine {
 public:
  TerminalActivity activity() override {
    TerminalActivity a;
    a.state = TerminalActivity::State::prompt;
    a.promptGeneration = 9;
    return a;
  }
};

TEST(TerminalEngine, DefaultsReportNoStateAndRefuseSnapshots) {
  MinimalEngine engine;
  EXPECT_EQ(engine.activity(), TerminalActivity());
  auto checkpoint = engine.promptCheckpoints();
  EXPECT_EQ(checkpoint.generation, 0u);
  EXPECT_FALSE(checkpoint.isPrompt);
  try {
    engine.snapshot();
    // Reached only if nothing was thrown; FAIL also returns from the test.
    FAIL();
  } catch (const TerminalError& e) {
    EXPECT_STREQ(e.what(), "Terminal engine failed: state snapshots unavailable.");
  }
  try {
    engine.restoreSnapshot({});
    FAIL();
  } catch (const TerminalError& e) {
    EXPECT_STREQ(e.what(), "Terminal engine failed: state restoration unavailable.");
  }
  PromptEngine prompt;
  checkpoint = prompt.promptCheckpoints();
  EXPECT_EQ(checkpoint.generation, 9u);
  EXPECT_TRUE(checkpoint.isPrompt);
}

}  // namespace
}  // namespace vesk
