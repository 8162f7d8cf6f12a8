// Terminal state: creation options, full reset, screen switching, semantic prompts, selections
// and the selection gesture, capacity growth and split under the cursor.
#include <gtest/gtest.h>

#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "screen/SelectionGesture.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal {
namespace {

using modes::Mode;
using testing::TestTerminal;
using Mark = SemanticPromptCommand::Mark;

TEST(TerminalInit, OptionsAndDefaults) {
  TestTerminal zero(80, 24);
  // One dimension is zero in each call and the other keeps its default, so both checks are reached
  // separately.
  EXPECT_EQ(Terminal::create(lib::TinyIo::io(), Allocator::c(), TerminalOptions{.cols = 0}).error(),
            Error::InvalidValue);
  EXPECT_EQ(Terminal::create(lib::TinyIo::io(), Allocator::c(), TerminalOptions{.rows = 0}).error(),
            Error::InvalidValue);

  TerminalOptions o;
  o.default_modes = 0;
  o.cursor_blink = std::nullopt;
  o.checksum_extensions = 0xFF;
  TestTerminal t(80, 24, o);
  // The saved modes are the builtin defaults although default_modes is 0, and an absent
  // cursor_blink leaves blinking on.
  EXPECT_EQ(t->modes.saved, modes::kBuiltinDefaults);
  EXPECT_TRUE(t->modes.get(Mode::cursor_blinking));
  // 31 << 5 is 0x3e0, which together with 0x1c00 makes 0x1fe0; 31 is also what is left of 0xFF in
  // five bits. The comparison is exact, so any additional flag set at creation fails here.
  EXPECT_EQ(t->status_flags, (31u << 5) | 0x1c00);
  EXPECT_EQ(t->mouse_shape, mouse::Shape::text);
  o.default_modes = modes::kBuiltinDefaults | (uint64_t{1} << 12);
  // An explicit false must end with blinking off, even though default_modes now carries all the
  // builtin bits and bit 12.
  o.cursor_blink = false;
  TestTerminal f(80, 24, o);
  EXPECT_FALSE(f->modes.get(Mode::cursor_blinking));
  EXPECT_EQ(f->tabstops.get(8), true);
}

TEST(TerminalInit, EveryAllocationFailureIsReportedAndLeavesNothing) {
  // Each round makes a new allocator and fails allocation n of the creation. The loop ends at the
  // first n for which creation succeeds, which is one past its last allocation, so no count has to
  // be kept up to date here.
  for (size_t n = 0;; n++) {
    lib::FailingAllocator fa;
    fa.failAt(n);
    auto t = Terminal::create(lib::TinyIo::io(), fa.allocator(),
                              TerminalOptions{.cols = 600, .rows = 10});
    if (t) {
      // The terminal must be destroyed before live blocks are counted; on the failure path below,
      // create has to have released its partial work by itself.
      Terminal::destroy(*t);
      EXPECT_EQ(fa.liveBlocks(), 0u);
      break;
    }
    EXPECT_EQ(t.error(), Error::OutOfMemory);
    EXPECT_EQ(fa.liveBlocks(), 0u) << "allocation " << n;
  }
}

TEST(TerminalReset, FullReset) {
  TestTerminal t(10, 4);
  t.print("hello\nworld");
  t->modes.set(Mode::insert, true);
  t->colors.palette.set(3, color::RGB{1, 2, 3});
  t->colors.foreground.override = color::RGB{9, 9, 9};
  // The length 3 takes in the terminating zero of the literal "/x".
  ASSERT_TRUE(
      t->pwd.appendSlice(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("/x"), 3)));
  t->tabstops.clearAll();
  ASSERT_TRUE(t->switchScreenMode(2, true));
  // Read before the reset, which removes the alternate screen. The generation must then go up by
  // one, because a selection gesture stores it to tell whether the screen its anchor belongs to is
  // still the same one.
  const uint64_t alt_gen = t->screens.generation(ScreenKey::alternate);
  t->fullReset();
  EXPECT_EQ(t->screens.active_key, ScreenKey::primary);
  EXPECT_EQ(t->screens.get(ScreenKey::alternate), nullptr);
  EXPECT_EQ(t->screens.generation(ScreenKey::alternate), alt_gen + 1);
  EXPECT_EQ(testing::activeText(*t), "");
  EXPECT_FALSE(t->modes.get(Mode::insert));
  EXPECT_EQ(t->colors.palette.current[3], color::builtinPalette()[3]);
  // A reset puts the palette back to the builtin colours but keeps the foreground override, unlike
  // the modes and tab stops.
  EXPECT_EQ(t->colors.foreground.override, (color::RGB{9, 9, 9}));
  EXPECT_TRUE(t->pwd.empty());
  // The directory is emptied without giving up its buffer, so a later one can reuse it.
  EXPECT_GT(t->pwd.capacity(), 0u);
  EXPECT_TRUE(t->tabstops.get(8));
  EXPECT_TRUE(t->status_flags & Terminal::kStatusRedraw);
  EXPECT_EQ(t.screen().cursor.x, 0);
  testing::check(*t);
  // The slot was emptied by the reset, so this switch has to create the alternate screen again.
  ASSERT_TRUE(t->switchScreenMode(2, true));
  EXPECT_NE(t->screens.get(ScreenKey::alternate), nullptr);
}

// The first argument of switchScreenMode picks the private mode: 0 is 47, 1 is 1047 and 2 is 1049.
// They differ in when the alternate screen is erased and whether the cursor is saved and restored.
TEST(TerminalSwitch, AlternateScreens) {
  TestTerminal t(10, 4);
  t.print("primary");
  t.screen().cursorAbsolute(3, 2);
  ASSERT_TRUE(t->switchScreenMode(2, true));
  EXPECT_EQ(t->screens.active_key, ScreenKey::alternate);
  // The cursor position is carried over to the alternate screen rather than starting at the
  // top-left.
  EXPECT_EQ(t.screen().cursor.x, 3);
  EXPECT_EQ(t.screen().cursor.y, 2);
  t.print("alt");
  ASSERT_TRUE(t->switchScreenMode(2, true));  // again: erased
  EXPECT_EQ(testing::activeText(*t), "");
  t.print("alt");
  ASSERT_TRUE(t->switchScreenMode(2, false));
  EXPECT_EQ(t->screens.active_key, ScreenKey::primary);
  EXPECT_EQ(testing::activeText(*t), "primary");
  // Printing "alt" moved the alternate cursor, yet leaving through 1049 brings back column 3,
  // saved on entry.
  EXPECT_EQ(t.screen().cursor.x, 3);

  ASSERT_TRUE(t->switchScreenMode(1, true));
  t.print("zz");
  ASSERT_TRUE(t->switchScreenMode(1, false));  // 1047 erases the alternate screen on leaving
  // Entering through 47 does not erase, as the last check here shows, so an empty screen now
  // proves that leaving through 1047 erased it.
  ASSERT_TRUE(t->switchScreenMode(0, true));
  EXPECT_EQ(testing::activeText(*t), "");
  t.print("kept");
  ASSERT_TRUE(t->switchScreenMode(0, false));
  ASSERT_TRUE(t->switchScreenMode(0, true));  // 47 does not
  EXPECT_NE(testing::activeText(*t), "");
  testing::check(*t);
}

TEST(TerminalSwitch, FailedAlternateCreationChangesNothing) {
  lib::FailingAllocator fa;
  TestTerminal t(fa.allocator(), 10, 4);
  ASSERT_NE(t.term, nullptr);
  // Allocation fails from the first call until neverFail, so the alternate screen cannot be built.
  fa.failAt(0, true);
  EXPECT_EQ(t->switchScreenMode(2, true).error(), Error::OutOfMemory);
  fa.neverFail();
  EXPECT_EQ(t->screens.active_key, ScreenKey::primary);
  // No half-built screen may stay in the slot, since a later switch would take it for a finished
  // one.
  EXPECT_EQ(t->screens.get(ScreenKey::alternate), nullptr);
  testing::check(*t);
}

TEST(TerminalPrompt, SemanticPromptMarks) {
  TestTerminal t(10, 3);
  ASSERT_TRUE(t->semanticPrompt({Mark::fresh_line_new_prompt, ""}));
  EXPECT_EQ(t.screen().cursor.y, 0);  // column 0: no line feed
  EXPECT_EQ(testing::rowAt(*t, 0).semantic_prompt(), page::RowPromptKind::prompt);
  t.print("$ ");
  ASSERT_TRUE(t->semanticPrompt({Mark::end_prompt_start_input, ""}));
  EXPECT_EQ(t.screen().cursor.semantic_content, page::SemanticContent::input);
  t.print("ls");
  ASSERT_TRUE(t->semanticPrompt({Mark::end_input_start_output, ""}));
  EXPECT_EQ(testing::rowAt(*t, 0).semantic_prompt(), page::RowPromptKind::prompt);  // column 4
  // The cursor stands at column 4 after "$ ls", so a fresh line is needed and the prompt goes to
  // row 1. The option k=c marks that row as a continuation instead of a new prompt.
  ASSERT_TRUE(t->semanticPrompt({Mark::fresh_line_new_prompt, "k=c"}));
  EXPECT_EQ(t.screen().cursor.y, 1);
  EXPECT_EQ(t.screen().cursor.x, 0);
  EXPECT_EQ(testing::rowAt(*t, 1).semantic_prompt(), page::RowPromptKind::prompt_continuation);
  ASSERT_TRUE(t->semanticPrompt({Mark::end_input_start_output, ""}));
  // Output starting at column 0 owns the whole row, so the prompt mark is taken off. At column 4
  // above, the row still shows its prompt and keeps the mark.
  EXPECT_EQ(testing::rowAt(*t, 1).semantic_prompt(), page::RowPromptKind::none);
  EXPECT_TRUE(t.screen().prompt_settings.seen);
}

// One row of the table: the option text sent with the prompt mark, then the expected shellRedraw
// value and click settings.
struct RedrawCase {
  std::string options;
  uint8_t shell_redraw;
  Screen::PromptSettings::Click click;
  uint32_t click_value;
};

class TerminalPromptOptions : public ::testing::TestWithParam<RedrawCase> {};

TEST_P(TerminalPromptOptions, Apply) {
  // A new terminal for each row, so options the text leaves out are seen at their defaults.
  TestTerminal t(10, 3);
  ASSERT_TRUE(t->semanticPrompt({Mark::fresh_line_new_prompt, GetParam().options}));
  EXPECT_EQ(t->shellRedraw(), GetParam().shell_redraw);
  EXPECT_EQ(t.screen().prompt_settings.click, GetParam().click);
  EXPECT_EQ(t.screen().prompt_settings.click_value, GetParam().click_value);
}

using Click = Screen::PromptSettings::Click;
// The first redraw entry decides even when its value is unknown: "redraw=x;redraw=0" gives the
// default 0, while "redraw=0" alone gives 1. A valid click_events outranks cl, but click_events=9
// is not accepted and cl=w applies with value 3. An unknown word such as "junk" is skipped.
INSTANTIATE_TEST_SUITE_P(Table, TerminalPromptOptions,
                         ::testing::Values(RedrawCase{"redraw=0", 1, Click::none, 0},
                                           RedrawCase{"redraw=1", 0, Click::none, 0},
                                           RedrawCase{"redraw=last", 2, Click::none, 0},
                                           RedrawCase{"redraw=2", 0, Click::none, 0},
                                           RedrawCase{"redraw=x;redraw=0", 0, Click::none, 0},
                                           RedrawCase{"click_events=1;cl=m", 0, Click::click_events,
                                                      0},
                                           RedrawCase{"click_events=9;cl=w", 0, Click::cl, 3},
                                           RedrawCase{"junk;cl=line", 0, Click::cl, 0}));

// Takes zero-based coordinates in the active area. The result is dereferenced unchecked, so the
// position must exist on the terminal.
Selection::Pin pinAt(Terminal& t, uint16_t x, uint16_t y) {
  return *t.screen().page_list.pin(Point{PointTag::active, {x, y}});
}

// The inverse of pinAt: y is counted from the top of the active area, not of the page, so results
// stay comparable when rows lie in different pages. The pin must lie in the active area.
std::pair<uint16_t, uint16_t> xy(Terminal& t, const Selection::Pin& p) {
  auto pt = t.screen().page_list.pointFromPin(PointTag::active, p);
  return {p.x, static_cast<uint16_t>(pt->coord.y)};
}

TEST(ScreenSelect, Words) {
  TestTerminal t(20, 3);
  t.print("foo(bar)  baz qux");
  const std::span<const uint32_t> b(selection_codepoints::default_word_boundaries);
  // Columns 4 to 6 hold "bar"; the search runs both ways from column 5 and stops at the
  // parentheses, which are boundary characters.
  auto w = t.screen().selectWord(pinAt(*t, 5, 0), b);
  ASSERT_TRUE(w);
  EXPECT_EQ(xy(*t, w->start()), (std::pair<uint16_t, uint16_t>{4, 0}));
  EXPECT_EQ(xy(*t, w->end()), (std::pair<uint16_t, uint16_t>{6, 0}));
  // Starting on a boundary character selects the run of boundary characters around it. The "(" at
  // column 3 has letters on both sides, so it is selected alone.
  auto p = t.screen().selectWord(pinAt(*t, 3, 0), b);
  EXPECT_EQ(xy(*t, p->start()).first, 3);
  EXPECT_EQ(xy(*t, p->end()).first, 3);
  auto sp = t.screen().selectWord(pinAt(*t, 8, 0), b);
  EXPECT_EQ(xy(*t, sp->start()).first, 7);  // ")" is a boundary too
  EXPECT_EQ(xy(*t, sp->end()).first, 9);
  // The text ends at column 16, so column 19 has nothing written in it and gives no selection,
  // unlike a printed space.
  EXPECT_FALSE(t.screen().selectWord(pinAt(*t, 19, 0), b));

  // At 5 columns the text wraps as "ab ab" and "cdefg". The second word runs across the soft wrap,
  // from column 3 of row 0 to column 4 of row 1.
  TestTerminal wrap(5, 3);
  wrap.print("ab abcdefg");
  auto ww = wrap.screen().selectWord(pinAt(*wrap, 4, 0), b);
  EXPECT_EQ(xy(*wrap, ww->start()), (std::pair<uint16_t, uint16_t>{3, 0}));
  EXPECT_EQ(xy(*wrap, ww->end()), (std::pair<uint16_t, uint16_t>{4, 1}));
}

TEST(ScreenSelect, LinesAndOutput) {
  TestTerminal t(5, 5);
  // At 5 columns this fills "  abc" and "defgh" and wraps the trailing space onto row 2. The three
  // rows are one logical line, and trimming leaves column 2 of row 0 to column 4 of row 1.
  t.print("  abcdefgh \n\n");
  auto l = t.screen().selectLine(
      pinAt(*t, 1, 1), std::span<const uint32_t>(selection_codepoints::default_line_whitespace),
      false);
  ASSERT_TRUE(l);
  EXPECT_EQ(xy(*t, l->start()), (std::pair<uint16_t, uint16_t>{2, 0}));
  EXPECT_EQ(xy(*t, l->end()), (std::pair<uint16_t, uint16_t>{4, 1}));
  // Row 3 is blank, so trimming leaves nothing to select.
  EXPECT_FALSE(t.screen().selectLine(
      pinAt(*t, 0, 3), std::span<const uint32_t>(selection_codepoints::default_line_whitespace),
      false));

  TestTerminal o(8, 6);
  ASSERT_TRUE(o->semanticPrompt({Mark::fresh_line_new_prompt, ""}));
  o.print("$ ");
  ASSERT_TRUE(o->semanticPrompt({Mark::end_prompt_start_input, ""}));
  o.print("ls");
  ASSERT_TRUE(o->semanticPrompt({Mark::end_input_start_output, ""}));
  // The command stays on row 0, its output takes rows 1 and 2, row 3 is blank and the next prompt
  // lands on row 4. The selection must leave out both the blank row and the prompts.
  o.print("\nout1\nout2\n\n");
  ASSERT_TRUE(o->semanticPrompt({Mark::fresh_line_new_prompt, ""}));
  o.print("$ ");
  auto sel = o.screen().selectOutput(pinAt(*o, 1, 2));
  ASSERT_TRUE(sel);
  EXPECT_EQ(xy(*o, sel->start()), (std::pair<uint16_t, uint16_t>{0, 1}));
  EXPECT_EQ(xy(*o, sel->end()), (std::pair<uint16_t, uint16_t>{3, 2}));
  // Row 0 starts with prompt text, which belongs to no output.
  EXPECT_FALSE(o.screen().selectOutput(pinAt(*o, 0, 0)));
}

TEST(SelectionOrder, RectangleCorners) {
  TestTerminal t(30, 8);
  // The start pin is the bottom-right corner and the end pin the top-left one, so the order is
  // plain reverse and the corners are the pins themselves.
  const Selection s = Selection::init(pinAt(*t, 10, 5), pinAt(*t, 3, 2), true);
  EXPECT_EQ(s.order(t.screen()), SelectionOrder::reverse);
  EXPECT_EQ(xy(*t, s.topLeft(t.screen())), (std::pair<uint16_t, uint16_t>{3, 2}));
  EXPECT_EQ(xy(*t, s.bottomRight(t.screen())), (std::pair<uint16_t, uint16_t>{10, 5}));
  // Here the start is bottom-left and the end top-right, so neither pin is the top-left corner. It
  // is put together from the smaller column and the smaller row: (10, 2).
  const Selection m = Selection::init(pinAt(*t, 10, 5), pinAt(*t, 20, 2), true);
  EXPECT_EQ(m.order(t.screen()), SelectionOrder::mirrored_reverse);
  EXPECT_EQ(xy(*t, m.topLeft(t.screen())), (std::pair<uint16_t, uint16_t>{10, 2}));
  EXPECT_EQ(xy(*t, m.bottomRight(t.screen())), (std::pair<uint16_t, uint16_t>{20, 5}));
  EXPECT_TRUE(Selection::eql(s, Selection::init(pinAt(*t, 10, 5), pinAt(*t, 3, 2), true)));
  // Equal end points are not enough; the rectangle flag has to match as well.
  EXPECT_FALSE(Selection::eql(s, Selection::init(pinAt(*t, 10, 5), pinAt(*t, 3, 2), false)));
}

// A gesture as the press handler leaves it.
SelectionGesture pressAt(Terminal& t, uint16_t x, uint16_t y, double px,
                         SelectionGestureMode mode) {
  SelectionGesture g;
  // The page list tracks this pin, so it follows its row through scrolling and reset. The caller
  // has to untrack it on the same page list when done.
  g.anchor = *t.screen().page_list.trackPin(pinAt(t, x, y));
  // The key and generation record which screen the anchor belongs to. drag compares them with the
  // terminal's current state and refuses an anchor from another screen.
  g.anchor_screen = static_cast<uint32_t>(t.screens.active_key);
  g.anchor_generation = t.screens.generation(t.screens.active_key);
  g.anchor_x = px;
  g.click_count = 1;
  g.mode = mode;
  return g;
}

SelectionGesture::DragEvent dragTo(Terminal& t, uint16_t x, uint16_t y, double px) {
  SelectionGesture::DragEvent e;
  e.pin = pinAt(t, x, y);
  e.x = px;
  // Halfway down a 100-pixel screen, away from the edges that start autoscroll. Cells are 10
  // pixels wide, so pixel 92 is column 9, 2 pixels in.
  e.y = 50;
  e.word_boundaries = selection_codepoints::default_word_boundaries;
  e.columns = t.cols;
  e.cell_width = 10;
  e.screen_height = 100;
  return e;
}

TEST(SelectionGestureDrag, CellThreshold) {
  TestTerminal t(20, 4);
  EXPECT_EQ(SelectionGesture::threshold(10), 6u);
  EXPECT_EQ(SelectionGesture::threshold(5), 3u);
  // The threshold for a 10-pixel cell is 6. The press is 3 pixels into column 2; dragging to 27 (7
  // pixels in) crosses it and selects the cell, while 25 (5 pixels in) does not.
  SelectionGesture g = pressAt(*t, 2, 0, 23, SelectionGestureMode::cell);
  EXPECT_TRUE(g.drag(*t, dragTo(*t, 2, 0, 27)));
  EXPECT_FALSE(g.drag(*t, dragTo(*t, 2, 0, 25)));

  // The press is 8 pixels into column 5, past the threshold. Dragging right therefore starts at
  // column 6, and the pointer, 2 pixels into column 9, has not yet taken that cell, so the end is
  // 8.
  SelectionGesture f = pressAt(*t, 5, 0, 58, SelectionGestureMode::cell);
  auto right = f.drag(*t, dragTo(*t, 9, 0, 92));
  ASSERT_TRUE(right);
  EXPECT_EQ(right->start().x, 6);
  EXPECT_EQ(right->end().x, 8);
  // Dragging left, the anchor cell counts because the press was past its threshold. The pointer is
  // 8 pixels into column 2, still right of the threshold there, so the selection ends at column 3.
  auto left = f.drag(*t, dragTo(*t, 2, 0, 28));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->start().x, 5);
  EXPECT_EQ(left->end().x, 3);
  (void)f.drag(*t, [&] {
    auto e = dragTo(*t, 2, 0, 28);
    // Moving the pointer to the top edge sets autoscroll to 1, whatever the selection turns out to
    // be.
    e.y = 0.5;
    return e;
  }());
  EXPECT_EQ(f.autoscroll, 1u);
  // The position is clamped to the grid before the offset inside a cell is taken. Below zero gives
  // offset 0; far to the right gives the last of the 200 pixels, 199, which is 9 pixels into its
  // cell.
  EXPECT_EQ(SelectionGesture::cellOffset(-5, 0, 20, 10), 0u);
  EXPECT_EQ(SelectionGesture::cellOffset(1e12, 0, 20, 10), 9u);
  t.screen().page_list.untrackPin(g.anchor);
  t.screen().page_list.untrackPin(f.anchor);
}

TEST(SelectionGestureDrag, WordMode) {
  TestTerminal t(30, 2);
  t.print("alpha beta gamma");
  // Both ends grow to whole words: column 2 lies in "alpha" (0 to 4) and column 13 in "gamma" (11
  // to 15), so the selection is 0 to 15.
  SelectionGesture g = pressAt(*t, 2, 0, 25, SelectionGestureMode::word);
  auto fwd = g.drag(*t, dragTo(*t, 13, 0, 135));
  ASSERT_TRUE(fwd);
  EXPECT_EQ(fwd->start().x, 0);
  EXPECT_EQ(fwd->end().x, 15);
  SelectionGesture h = pressAt(*t, 13, 0, 135, SelectionGestureMode::word);
  // Dragging back from "gamma" to "beta" still returns the leftmost column as the start, 6 to 15.
  // In cell mode the start stays at the anchor instead.
  auto back = h.drag(*t, dragTo(*t, 7, 0, 75));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->start().x, 6);
  EXPECT_EQ(back->end().x, 15);
  t.screen().page_list.untrackPin(g.anchor);
  t.screen().page_list.untrackPin(h.anchor);
}

// A full reset moves the anchor to the top-left and marks it garbage: no selection from there.
TEST(SelectionGestureDrag, AnchorInvalidAfterResetOrScreenChange) {
  TestTerminal t(20, 4);
  t.print("hello world");
  SelectionGesture g = pressAt(*t, 5, 0, 55, SelectionGestureMode::cell);
  ASSERT_TRUE(g.drag(*t, dragTo(*t, 9, 0, 95)));
  t->fullReset();
  // The same text is printed again, so the refused drag below comes from the anchor and not from
  // empty cells.
  t.print("hello world");
  EXPECT_FALSE(g.drag(*t, dragTo(*t, 9, 0, 95)));

  SelectionGesture a = pressAt(*t, 1, 0, 15, SelectionGestureMode::cell);
  ASSERT_TRUE(t->switchScreenMode(2, true));
  // The anchor was set on the primary screen and the alternate one is now active, so the drag is
  // refused. The anchor itself is untouched and works again after switching back.
  EXPECT_FALSE(a.drag(*t, dragTo(*t, 9, 0, 95)));
  ASSERT_TRUE(t->switchScreenMode(2, false));
  EXPECT_TRUE(a.drag(*t, dragTo(*t, 9, 0, 95)));
  // Both anchors are tracked by the primary screen's list, so they can be untracked here only
  // because the primary screen is active again.
  t.screen().page_list.untrackPin(a.anchor);
  t.screen().page_list.untrackPin(g.anchor);
}

TEST(ScreenCapacity, StyleGrowthAndSplitKeepTheCursorConsistent) {
  TestTerminal t(40, 10);
  // More distinct styles than one standard page holds (103): the page grows, then splits.
  for (int i = 0; i < 400; i++) {
    // The low byte of i goes to red and the high byte to green, so all 400 colours differ. They
    // fill the 40 by 10 screen exactly, and no style is freed by its cell scrolling away.
    t.screen().cursor.style.fg_color =
        style::Color::rgb({static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 7});
    // Growing or splitting the page happens in here or in print. Either way the cursor must end
    // with a style id from the page it now stands on.
    ASSERT_TRUE(t.screen().manualStyleUpdate());
    ASSERT_NE(t.screen().cursor.style_id, 0);
    t.print("x");
    if (i % 37 == 0) testing::check(*t);
  }
  testing::check(*t);
}

TEST(ScreenCapacity, SplitAtTheCursorRow) {
  TestTerminal t(10, 20);
  for (int i = 0; i < 20; i++) {
    t.print(std::to_string(i));
    // No line feed after the last number, so nothing scrolls and row n shows n.
    if (i < 19) t.print("\n");
  }
  t.screen().cursorAbsolute(0, 10);
  ASSERT_TRUE(t.screen().splitForCapacity(*t.screen().cursor.page_pin));
  // Two different nodes prove that the page was really split.
  EXPECT_NE(t.screen().page_list.first, t.screen().page_list.last);
  EXPECT_EQ(testing::activeRow(*t, 10), "10");
  EXPECT_EQ(testing::activeRow(*t, 19), "19");
  // Writing through the cursor shows that its row and cell follow row 10 to its page: "Z" replaces
  // the first character of "10".
  t.print("Z");
  EXPECT_EQ(testing::activeRow(*t, 10), "Z0");
  testing::check(*t);

  // At the last row of a page whose top half is smaller, the pin's own row is split off.
  TestTerminal l(10, 5);
  l.screen().cursorAbsolute(0, 4);
  ASSERT_TRUE(l.screen().splitForCapacity(*l.screen().cursor.page_pin));
  testing::check(*l);

  // A page with a single row has no place to split, so the call reports OutOfSpace.
  TestTerminal one(10, 1);
  EXPECT_EQ(one.screen().splitForCapacity(*one.screen().cursor.page_pin).error(),
            Error::OutOfSpace);
}

TEST(ScreenCapacity, FailingAllocatorOnGrowth) {
  for (size_t n = 0; n < 40; n++) {
    lib::FailingAllocator fa;
    TestTerminal t(fa.allocator(), 20, 5);
    ASSERT_NE(t.term, nullptr);
    // From allocation n onwards all of them fail, so each round runs out of memory at a different
    // point of the growth.
    fa.failAt(n, true);
    bool failed = false;
    // A failure stops the loop after the current round, so the remaining steps of that round also
    // run without memory. Whatever failed, the terminal must still pass the checker afterwards.
    for (int i = 0; i < 200 && !failed; i++) {
      t.screen().cursor.style.fg_color = style::Color::palette(static_cast<uint8_t>(i));
      t.screen().cursor.style.flags.set_bold(i % 2);
      if (!t.screen().manualStyleUpdate()) failed = true;
      if (!t->print('a' + i % 26)) failed = true;
      if (i % 7 == 0 && !t->index()) failed = true;
      if (i % 11 == 0) {
        const std::string uri = "https://example.com/" + std::to_string(i);
        if (!t.screen().startHyperlink(
                std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()),
                std::nullopt)) {
          failed = true;
        }
      }
      if (i % 13 == 0) t->eraseLine(2, false);
    }
    fa.neverFail();
    testing::check(*t);
  }
}

TEST(ScreenCapacity, HyperlinksGrowTheirPage) {
  TestTerminal t(40, 10);
  // 30 links of 5 cells make 150 cells on a 400-cell screen. None scrolls away, so the page must
  // hold all 30 links at the same time.
  for (int i = 0; i < 30; i++) {
    const std::string uri = "https://example.com/" + std::to_string(i);
    ASSERT_TRUE(t.screen().startHyperlink(
        std::span(reinterpret_cast<const uint8_t*>(uri.data()), uri.size()), std::nullopt));
    t.print("link ");
  }
  t.screen().endHyperlink();
  testing::check(*t);
}

TEST(ScreenMemory, UsageOfResidentPages) {
  TestTerminal t(80, 24);
  const ScreenMemoryUsage u = t.screen().memoryUsage();
  EXPECT_EQ(u.page_count, 1u);
  // A new 80 by 24 screen fits in one page of standard size, with nothing compressed.
  EXPECT_EQ(u.resident_bytes, page::std_size);
  EXPECT_EQ(u.compressed_page_count, 0u);
  EXPECT_EQ(u.compressed_bytes, 0u);
  EXPECT_GE(u.reserved_bytes, page::std_size);
}

TEST(ScreenPromptRedraw, ClearsFromThePromptStart) {
  TestTerminal t(10, 5);
  t.print("out\n");
  ASSERT_TRUE(t->semanticPrompt({Mark::fresh_line_new_prompt, ""}));
  t.print("$ long prompt");
  // The argument uses the shellRedraw values: 1, which redraw=0 gives, clears nothing; 2, from
  // redraw=last, clears just the cursor's row; 0 clears from the prompt's first row. The 13
  // characters wrap at column 10, so the prompt covers rows 1 and 2.
  t.screen().clearPromptForRedraw(1);
  EXPECT_EQ(testing::activeRow(*t, 1), "$ long pro");
  t.screen().clearPromptForRedraw(2);
  EXPECT_EQ(testing::activeRow(*t, 1), "$ long pro");
  EXPECT_EQ(testing::activeRow(*t, 2), "");
  t.print("x");
  t.screen().clearPromptForRedraw(0);
  // The output above the prompt must survive the full clearing.
  EXPECT_EQ(testing::activeText(*t), "out");

  lib::LogCapture logs;
  TestTerminal n(10, 3);
  // Setting the field directly leaves the rows without a prompt mark, so the search for the
  // prompt's start finds none. That has to end in one log line and nothing cleared.
  n.screen().cursor.semantic_content = page::SemanticContent::input;
  n.screen().clearPromptForRedraw(0);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0], "cursor on prompt line but promptIterator found no prompt");
}

}  // namespace
}  // namespace brivant::terminal

namespace brivant::terminal {
namespace {

// The span borrows the characters, so the string must outlive its use.
std::span<const uint8_t> bytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A page whose strings are full still takes another reference to a link it holds: the one
// attempt that re-adds the cursor's link to a replaced page must not drop it for want of room
// for a second copy of its strings.
TEST(ScreenHyperlink, AHeldLinkIsReusedWhenThePageStringsAreFull) {
  struct Case {
    const char* name;
    std::optional<std::string_view> id;
  };
  for (const Case& c : {Case{"explicit", "id"}, Case{"implicit", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    testing::TestTerminal t(10, 3);
    Screen& s = t.screen();
    std::optional<std::span<const uint8_t>> id;
    if (c.id) id = bytes(*c.id);
    ASSERT_TRUE(s.startHyperlink(bytes("https://x"), id));
    // These two cells keep the link in the page while the cursor gives up its own reference.
    t.print("ab");
    const hyperlink::Id held = s.cursor.hyperlink_id;
    const hyperlink::Hyperlink link = *s.cursor.hyperlink;
    // The copy gets its own URI and id bytes, because startHyperlinkOnce first ends the cursor's
    // link, and spans into that link would then point at released memory.
    hyperlink::Hyperlink copy = link;
    std::vector<uint8_t> uri(link.uri.begin(), link.uri.end());
    std::vector<uint8_t> explicit_id(link.explicit_id.begin(), link.explicit_id.end());
    copy.uri = uri;
    copy.explicit_id = explicit_id;

    page::Page& page = s.cursorPage();
    // Takes 32-byte chunks until the page has no more to give, and keeps them so they can be
    // returned at the end.
    std::vector<std::span<uint8_t>> filler;
    while (auto chunk = page.string_alloc.alloc<uint8_t>(page.base(), 32)) filler.push_back(*chunk);
    ASSERT_FALSE(filler.empty());
    const uint16_t refs = page.hyperlink_set.refCount(page.base(), held);

    ASSERT_TRUE(s.startHyperlinkOnce(copy));
    EXPECT_EQ(s.cursor.hyperlink_id, held);
    EXPECT_EQ(page.hyperlink_set.refCount(page.base(), held), refs);  // one given up, one taken
    // A link the page does not hold still needs room for its strings.
    std::vector<uint8_t> other_uri = {'h', 't', 't', 'p', 's', ':', '/', '/', 'y'};
    hyperlink::Hyperlink other;
    other.uri = other_uri;
    EXPECT_EQ(s.startHyperlinkOnce(other).error(), Error::StringsOutOfMemory);
    // The old link was already given up when the new one failed, so the cursor is left without
    // any.
    EXPECT_EQ(s.cursor.hyperlink, nullptr);

    for (auto chunk : filler) page.string_alloc.free(page.base(), chunk);
    testing::check(*t);
  }
}

TEST(ScreenHyperlink, ImplicitIdsAndReuse) {
  lib::FailingAllocator fa;
  testing::TestTerminal t(fa.allocator(), 10, 3);
  Screen& s = t.screen();
  ASSERT_TRUE(s.startHyperlink(bytes("a"), std::nullopt));
  EXPECT_EQ(s.cursor.hyperlink->implicit_id, 0u);
  ASSERT_TRUE(s.startHyperlink(bytes("b"), std::nullopt));
  EXPECT_EQ(s.cursor.hyperlink->implicit_id, 1u);
  // Just the next allocation fails, so the start after it can show that number 2 is handed out
  // without a gap.
  fa.failAt(0);
  EXPECT_EQ(s.startHyperlink(bytes("c"), std::nullopt).error(), Error::OutOfMemory);
  EXPECT_EQ(s.cursor.next_link_id, 2u);  // the failed start gave its number back
  ASSERT_TRUE(s.startHyperlink(bytes("d"), std::nullopt));
  EXPECT_EQ(s.cursor.hyperlink->implicit_id, 2u);

  ASSERT_TRUE(s.startHyperlink(bytes("https://x"), bytes("id")));
  const hyperlink::Id first = s.cursor.hyperlink_id;
  t.print("ab");
  // The same URI and explicit id give the id already in the page, because the cells of "ab" still
  // hold it.
  ASSERT_TRUE(s.startHyperlink(bytes("https://x"), bytes("id")));
  EXPECT_EQ(s.cursor.hyperlink_id, first);
  t.print("cd");
  s.endHyperlink();
  s.endHyperlink();  // safe without a link
  testing::check(*t);
}

TEST(TerminalSwitch, Leaving1049OnThePrimaryRestoresTheCursor) {
  testing::TestTerminal t(10, 4);
  t.screen().cursorAbsolute(4, 2);
  t->saveCursor();
  t.screen().cursorAbsolute(0, 0);
  // The alternate screen is not active, so there is nothing to leave, yet the saved cursor is
  // still restored.
  ASSERT_TRUE(t->switchScreenMode(2, false));
  EXPECT_EQ(t.screen().cursor.x, 4);
  EXPECT_EQ(t.screen().cursor.y, 2);
}

TEST(TerminalErase, AlternateScreenCompleteEraseNeverPushes) {
  testing::TestTerminal t(6, 3);
  ASSERT_TRUE(t->switchScreenMode(2, true));
  ASSERT_TRUE(t->semanticPrompt({Mark::fresh_line_new_prompt, ""}));
  t.print("$ x");
  t->eraseDisplay(2, false);
  t.print("$ y");
  t->eraseDisplay(22, false);
  // The alternate screen keeps no history, so the count stays at the 3 visible rows. An erase that
  // pushed the screen up instead of clearing it would raise it.
  EXPECT_EQ(t.screen().page_list.total_rows, t->rows);
  EXPECT_EQ(testing::activeText(*t), "");
}

TEST(TerminalScroll, NoScrollbackRotationMovesTrackedPinsWithTheirRows) {
  testing::TestTerminal t(4, 3);
  ASSERT_TRUE(t->switchScreenMode(2, true));
  t.print("a\nb\nc");
  Screen& s = t.screen();
  PageList::Pin* on_b = *s.page_list.trackPin(*s.page_list.pin(Point{PointTag::active, {0, 1}}));
  // The cursor is on the bottom row, so this scrolls. Without history the top row is reused at the
  // bottom and the total stays 3, while the pin on "b" must move from row 1 to row 0 with its
  // text.
  ASSERT_TRUE(t->index());
  EXPECT_EQ(s.page_list.total_rows, 3u);
  EXPECT_EQ(s.page_list.pointFromPin(PointTag::active, *on_b)->coord.y, 0u);
  EXPECT_EQ(testing::activeText(*t), "b\nc");
  s.page_list.untrackPin(on_b);
  testing::check(*t);
}

}  // namespace
}  // namespace brivant::terminal

namespace brivant::terminal {
namespace {

TEST(ScreenSelect, LineStopsAtSemanticBoundaries) {
  testing::TestTerminal t(20, 3);
  ASSERT_TRUE(t->semanticPrompt({Mark::fresh_line_new_prompt, ""}));
  t.print("$ ");
  ASSERT_TRUE(t->semanticPrompt({Mark::end_prompt_start_input, ""}));
  t.print("echo hi");
  const auto pin = [&](uint16_t x) {
    return *t.screen().page_list.pin(Point{PointTag::active, {x, 0}});
  };
  const std::span<const uint32_t> ws(selection_codepoints::default_line_whitespace);
  // The last argument makes the selection stop where the semantic content changes, so the prompt
  // and the typed command on one row are separate lines.
  auto prompt = t.screen().selectLine(pin(0), ws, true);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->start().x, 0);
  EXPECT_EQ(prompt->end().x, 0);  // "$", trailing blank trimmed
  auto input = t.screen().selectLine(pin(4), ws, true);
  ASSERT_TRUE(input);
  // The command covers columns 2 to 8; the space inside "echo hi" is kept, as trimming applies to
  // the ends.
  EXPECT_EQ(input->start().x, 2);
  EXPECT_EQ(input->end().x, 8);
}

TEST(TerminalCursor, RestoreClampsToASmallerScreen) {
  testing::TestTerminal t(10, 6);
  t.screen().cursorAbsolute(9, 5);
  t->saveCursor();
  // The saved position (9, 5) lies outside the new 6 by 4 screen, so restoring it must stay within
  // column 5 and row 3.
  ASSERT_TRUE(t->resize(Allocator::c(), ResizeSize{std::nullopt, 6, 4}));
  t->restoreCursor();
  EXPECT_LE(t.screen().cursor.x, 5);
  EXPECT_LE(t.screen().cursor.y, 3);
  testing::check(*t);
}

}  // namespace
}  // namespace brivant::terminal

namespace brivant::terminal {
namespace {

// A full reset that cannot build fresh pages keeps the old ones, blank and without history.
TEST(TerminalReset, WithoutMemoryForFreshPages) {
  lib::FailingAllocator fa;
  testing::TestTerminal t(fa.allocator(), 10, 3);
  ASSERT_NE(t.term, nullptr);
  // 3000 lines on a 3-row screen build up history, which the reset has to drop without getting new
  // pages.
  for (int i = 0; i < 3000; i++) t.print("line\n");
  // The bold style gives the cursor a style reference that the reset must release as well, leaving
  // id 0.
  t.screen().cursor.style.flags.set_bold(true);
  ASSERT_TRUE(t.screen().manualStyleUpdate());
  fa.failAt(0, true);
  t->fullReset();
  fa.neverFail();
  EXPECT_EQ(testing::activeText(*t), "");
  EXPECT_EQ(t.screen().cursor.x, 0);
  EXPECT_EQ(t.screen().cursor.y, 0);
  EXPECT_EQ(t.screen().cursor.style_id, 0);
  testing::check(*t);
  // The kept pages must still take text after the reset.
  t.print("ok");
  EXPECT_EQ(testing::activeText(*t), "ok");
}

}  // namespace
}  // namespace brivant::terminal

namespace brivant::terminal {
namespace {

std::span<const uint8_t> uriBytes(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// A cursor copy that cannot intern its style in the screen switched to is logged with its
// error; the switch still happens.
TEST(TerminalSwitch, FailedCursorCopyIsLogged) {
  lib::FailingAllocator fa;
  // 200 by 2 is 400 cells, as many as the loop can print, so no style is released by scrolling.
  testing::TestTerminal t(fa.allocator(), 200, 2);
  ASSERT_NE(t.term, nullptr);
  Screen& primary = t.screen();
  // Fill the primary page's style set while it cannot grow: each printed cell keeps its style.
  fa.failAt(0, true);
  for (uint32_t i = 0; i < 400; i++) {
    primary.cursor.style.fg_color = style::Color::rgb({uint8_t(i), uint8_t(i >> 8), 1});
    // Stops once the style set is full and the page cannot grow.
    if (!primary.manualStyleUpdate()) break;
    t.print("x");
  }
  fa.neverFail();
  ASSERT_TRUE(t->switchScreenMode(0, true));
  // The loop's colours all have blue 1, so this style is new to the primary screen and has to be
  // added to its full set on the way back.
  t.screen().cursor.style.fg_color = style::Color::rgb({7, 7, 7});
  ASSERT_TRUE(t.screen().manualStyleUpdate());
  // Memory must run out again here, or the primary page could grow and the copy would succeed.
  fa.failAt(0, true);
  lib::LogCapture logs;
  ASSERT_TRUE(t->switchScreenMode(0, false));
  fa.neverFail();
  EXPECT_EQ(t->screens.active_key, ScreenKey::primary);
  ASSERT_FALSE(logs.messages().empty());
  EXPECT_EQ(logs.messages().back(), "cursor copy failed entering alt screen err=error.OutOfMemory");
  testing::check(*t);
}

// A full reset that keeps its pages for lack of memory, with a link open: the cursor holds no
// reference to the link afterwards.
TEST(TerminalReset, WithoutMemoryForFreshPagesEndsTheHyperlink) {
  lib::FailingAllocator fa;
  testing::TestTerminal t(fa.allocator(), 10, 3);
  ASSERT_NE(t.term, nullptr);
  for (int i = 0; i < 3000; i++) t.print("line\n");
  ASSERT_TRUE(t.screen().startHyperlink(uriBytes("https://x"), std::nullopt));
  // Now a cell and the cursor both hold the link, and the reset has to release both references.
  t.print("l");
  fa.failAt(0, true);
  t->fullReset();
  fa.neverFail();
  EXPECT_EQ(t.screen().cursor.hyperlink, nullptr);
  EXPECT_EQ(t.screen().cursor.hyperlink_id, 0);
  testing::check(*t);
}

}  // namespace
}  // namespace brivant::terminal
