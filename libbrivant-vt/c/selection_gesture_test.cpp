/*
 * Drives mouse selection on a terminal through the exported C calls and checks which cells come
 * back, which requests are refused and where the anchor pin is tracked. A test fills a terminal,
 * builds an event from options, applies it to a gesture and turns the returned range into screen
 * coordinates, often comparing it with what the screen selects for the same cell. The gesture
 * carries its anchor, click count and autoscroll direction from one event to the next, so the
 * order and times of events matter. The terminal has to outlive the gesture, which needs it to
 * untrack the anchor.
 */
#include <brivant/vt.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "c/terminal_test_util.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "screen/Selection.h"

namespace {

using brivant::lib::FailingAllocator;
using brivant::lib::LogCapture;
using brivant::terminal::PageList;
using brivant::terminal::Selection;
using brivant::terminal::c::terminal::CTerminal;
namespace codepoints = brivant::terminal::selection_codepoints;

constexpr double kCell = 10;  // cell width in pixels
// Eight rows of 20 pixels, the row height press() also uses to turn a row into a y position.
constexpr uint32_t kHeight = 160;

// A prompt-marked command with two lines of output, a soft-wrapped line, and wide characters,
// on a 20 by 8 terminal:
//   0 "$ echo hi"            prompt, input
//   1 "hello world foo"      output
//   2 "second line"          output
//   3 "$ "                   prompt
//   4 "abcdefghij klmnopqrs" wraps into row 5
//   5 "tuv end"
//   6 "日本語 wide"
void fill(CTerminal& t) {
  // OSC 133 marks the parts of a command: A starts the prompt, B the input, C the output, and D
  // ends it with the exit status. The rows between C and D are what selecting output finds. The
  // literals are split after \x07 because a following hex digit, such as the "e" of "echo", would
  // be read as part of the escape.
  t.write(
      "\x1b]133;A\x07$ \x1b]133;B\x07"
      "echo hi\r\n\x1b]133;C\x07"
      "hello world foo\r\nsecond line\r\n\x1b]133;D;0\x07"
      "\x1b]133;A\x07$ \x1b]133;B\x07\r\n"
      "abcdefghij klmnopqrstuv end\r\n"
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e wide");
}

// Rows count from the top of the active area, not from the scrollback: with 23 rows of history, y
// 2 is screen row 25.
BrivantGridRef ref(CTerminal& t, uint16_t x, uint32_t y) {
  BrivantGridRef g{};
  BrivantPoint p{};
  p.tag = BRIVANT_POINT_ACTIVE;
  p.value.coord = BrivantPointCoordinate{x, y};
  EXPECT_EQ(brivant_terminal_grid_ref(t.t, &g, p), BRIVANT_SUCCESS);
  return g;
}

// The same cell as a pin of the page list. A pin takes its row before its column, the reverse of a
// point, so g.y comes first.
PageList::Pin pin(CTerminal& t, uint16_t x, uint32_t y) {
  const BrivantGridRef g = ref(t, x, y);
  return PageList::Pin{static_cast<PageList::Node*>(g.node), g.y, g.x};
}

// A range as (x, y) corners in screen coordinates, for readable failures.
struct Span {
  // The corners keep the order the selection reports, so the first can lie below the second, as in
  // (2,25)-(4,23) for an upward drag. The defaulted comparison includes the rectangle flag.
  uint16_t x0, y0, x1, y1;
  bool rectangle = false;
  friend bool operator==(const Span&, const Span&) = default;
};
std::ostream& operator<<(std::ostream& os, const Span& s) {
  return os << "(" << s.x0 << "," << s.y0 << ")-(" << s.x1 << "," << s.y1 << ")"
            << (s.rectangle ? " rect" : "");
}

// Rows count from the oldest row kept (the active area's rows when there is no scrollback).
uint16_t screenRow(CTerminal& t, void* node, uint16_t y) {
  auto& list = t.terminal().screen().page_list;
  // A pin's row counts within its own node, so rows of different nodes compare only after this
  // conversion. The column plays no part and is passed as 0.
  const auto p = list.pointFromPin(brivant::terminal::PointTag::screen,
                                   PageList::Pin{static_cast<PageList::Node*>(node), y, 0});
  EXPECT_TRUE(p.has_value());
  // The check above has already failed the test here; 0xFFFF keeps the span from matching a real
  // row by chance.
  return p ? static_cast<uint16_t>(p->coord.y) : 0xFFFF;
}

Span span(CTerminal& t, const BrivantSelectionRange& r) {
  // apply() clears the range before the call, so these sizes show that the call filled in the
  // record and both nested references.
  EXPECT_EQ(r.size, 64u);
  EXPECT_EQ(r.start.size, 24u);
  EXPECT_EQ(r.end.size, 24u);
  return Span{r.start.x, screenRow(t, r.start.node, r.start.y), r.end.x,
              screenRow(t, r.end.node, r.end.y), r.rectangle};
}

// The same conversion for a selection made by the screen itself, so both kinds compare as spans. A
// missing selection fails the test and gives a zero span instead of reading an empty optional.
Span span(CTerminal& t, const std::optional<Selection>& s) {
  EXPECT_TRUE(s.has_value());
  if (!s) return {};
  return Span{s->start().x, screenRow(t, s->start().node, s->start().y), s->end().x,
              screenRow(t, s->end().node, s->end().y), s->rectangle};
}

// Owns one event handle for its scope. The constructor checks with EXPECT because the ASSERT
// macros return from the function and cannot be used in a constructor.
struct Event {
  Event(uint32_t type, const BrivantCAllocator* a = nullptr) {
    EXPECT_EQ(brivant_selection_gesture_event_new(a, &e, type), BRIVANT_SUCCESS);
  }
  ~Event() { brivant_selection_gesture_event_free(e); }
  // The C call gets only an untyped pointer, so T must be exactly the type the option reads. That
  // is why the repeat interval is written uint64_t{500}: a plain 500 would hand over an int.
  template <class T>
  BrivantResultCode set(uint32_t option, const T& v) {
    return brivant_selection_gesture_event_set(e, option, &v);
  }
  BrivantSelectionGestureEvent* e = nullptr;
};

// Holds one gesture and the range its last event gave. Each helper builds a fresh event, so no
// option lingers from one step to the next and only the state inside g carries over.
struct Gesture {
  explicit Gesture(CTerminal& term) : t(term) {
    EXPECT_EQ(brivant_selection_gesture_new(nullptr, &g), BRIVANT_SUCCESS);
  }
  // Tests declare the terminal before the gesture, so destruction in reverse order runs this while
  // the terminal still exists.
  ~Gesture() { brivant_selection_gesture_free(g, t.t); }

  BrivantResultCode apply(Event& ev) {
    // Cleared first, so that after an event that selects nothing got() cannot pass off the
    // previous range as the new one.
    range = BrivantSelectionRange{};
    return brivant_selection_gesture_event(g, t.t, ev.e, &range);
  }
  // A negative px asks for the default spot, 2 pixels into the cell: press(7, 1, ...) lands at
  // (72, 25). That is in the left part of the cell, so a forward drag includes the pressed cell
  // and a backward one leaves it out.
  BrivantResultCode press(uint16_t x, uint32_t y, uint64_t time, double px = -1, double py = 5,
                          std::optional<BrivantSelectionGestureClickModes> modes = {}) {
    Event ev(BRIVANT_SELECTION_GESTURE_PRESS);
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_CELL, ref(t, x, y)), BRIVANT_SUCCESS);
    const BrivantSelectionGesturePosition pos{px < 0 ? x * kCell + 2 : px, y * 20 + py};
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_POSITION, pos), BRIVANT_SUCCESS);
    // Repeated presses may be up to one cell width apart, 10 pixels.
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_CLICK_DISTANCE, kCell), BRIVANT_SUCCESS);
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_TIME, time), BRIVANT_SUCCESS);
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_REPEAT_INTERVAL, uint64_t{500}),
              BRIVANT_SUCCESS);
    // Without this option a first press selects nothing, a second a word and a third or later one
    // a line.
    if (modes) {
      EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_CLICK_MODES, *modes), BRIVANT_SUCCESS);
    }
    return apply(ev);
  }
  // px and py are pixels from the terminal's corner, not offsets into the cell, and the caller
  // keeps them in step with x and y: the right part of cell (6, 1) is 68, 25.
  BrivantResultCode drag(uint16_t x, uint32_t y, double px, double py, bool rect = false) {
    Event ev(BRIVANT_SELECTION_GESTURE_DRAG);
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_CELL, ref(t, x, y)), BRIVANT_SUCCESS);
    EXPECT_EQ(
        ev.set(BRIVANT_SELECTION_GESTURE_OPT_POSITION, BrivantSelectionGesturePosition{px, py}),
        BRIVANT_SUCCESS);
    // Matches the terminals used here: 20 columns, cells 10 pixels wide and a height of 160
    // pixels.
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_GEOMETRY,
                     BrivantSelectionGestureGeometry{20, 10, 0, kHeight}),
              BRIVANT_SUCCESS);
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_RECTANGLE, rect), BRIVANT_SUCCESS);
    return apply(ev);
  }
  BrivantResultCode release(uint16_t x, uint32_t y) {
    Event ev(BRIVANT_SELECTION_GESTURE_RELEASE);
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_CELL, ref(t, x, y)), BRIVANT_SUCCESS);
    return apply(ev);
  }
  // Performs one scroll step. The x position is 8 pixels into the column, past the 60 percent
  // mark, so an upward selection stops one cell to the right of it: column 3 gives pixel 38 and an
  // end at column 4.
  BrivantResultCode autoscroll(uint16_t column, uint32_t row, double py) {
    Event ev(BRIVANT_SELECTION_GESTURE_AUTOSCROLL);
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_POSITION,
                     BrivantSelectionGesturePosition{column * kCell + 8, py}),
              BRIVANT_SUCCESS);
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_GEOMETRY,
                     BrivantSelectionGestureGeometry{20, 10, 0, kHeight}),
              BRIVANT_SUCCESS);
    // The cell travels as one 64-bit value with the column in the low half and the row in the high
    // half: column 3, row 2 is 0x200000003.
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_VIEWPORT_CELL,
                     uint64_t{column} | (uint64_t{row} << 32)),
              BRIVANT_SUCCESS);
    return apply(ev);
  }
  // Takes no cell, as the word is looked up at the anchor left by the last press.
  BrivantResultCode selectWord() {
    Event ev(BRIVANT_SELECTION_GESTURE_SELECT_WORD);
    return apply(ev);
  }
  Span got() { return span(t, range); }

  CTerminal& t;
  BrivantSelectionGesture* g = nullptr;
  BrivantSelectionRange range{};
};

// This helper and the two below ask the screen directly, giving the expected result without going
// through a gesture. The default boundaries are also what an event uses when none are set.
std::optional<Selection> word(CTerminal& t, uint16_t x, uint32_t y) {
  return t.terminal().screen().selectWord(pin(t, x, y), codepoints::default_word_boundaries);
}
std::optional<Selection> line(CTerminal& t, uint16_t x, uint32_t y) {
  return t.terminal().screen().selectLine(
      pin(t, x, y), std::span<const uint32_t>(codepoints::default_line_whitespace), true);
}
std::optional<Selection> output(CTerminal& t, uint16_t x, uint32_t y) {
  return t.terminal().screen().selectOutput(pin(t, x, y));
}

TEST(SelectionGestureC, ClickCountingMatchesTheScreensSelections) {
  CTerminal t(20, 8);
  fill(t);
  // Each cell: a word, a line; on plain text, wrapped text and a wide character.
  const std::pair<uint16_t, uint16_t> cells[] = {{7, 1}, {13, 4}, {1, 5}, {3, 6}, {2, 6}};
  for (const auto& [x, y] : cells) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    // A new gesture for each cell, because the times start again at 1000 and the click count must
    // start from nothing.
    Gesture g(t);
    // The gaps that follow are 300, 400 and 400, each within the interval of 500, although the
    // last press comes 1100 after the first.
    EXPECT_EQ(g.press(x, y, 1000), BRIVANT_NO_VALUE);
    ASSERT_EQ(g.press(x, y, 1300), BRIVANT_SUCCESS);
    EXPECT_EQ(g.got(), span(t, word(t, x, y)));
    ASSERT_EQ(g.press(x, y, 1700), BRIVANT_SUCCESS);
    EXPECT_EQ(g.got(), span(t, line(t, x, y)));
    // The count stops at the third step, so a fourth press selects the line again.
    ASSERT_EQ(g.press(x, y, 2100), BRIVANT_SUCCESS);
    EXPECT_EQ(g.got(), span(t, line(t, x, y)));
  }
  // The word across the soft wrap spans both rows.
  EXPECT_EQ(span(t, word(t, 13, 4)), (Span{11, 4, 2, 5}));
  // Row 5 continues row 4, so the line starts at the "a" of row 4 and ends at the "d" of "end",
  // column 6.
  EXPECT_EQ(span(t, line(t, 1, 5)), (Span{0, 4, 6, 5}));
}

TEST(SelectionGestureC, RepeatNeedsTimeDistanceAndOrder) {
  CTerminal t(20, 8);
  fill(t);
  Gesture g(t);
  // Lands at pixel 72. The next press, at 83, is 11 pixels away, one more than the click distance
  // allows.
  EXPECT_EQ(g.press(7, 1, 1000), BRIVANT_NO_VALUE);
  // Too far from the first press: a new single click.
  EXPECT_EQ(g.press(7, 1, 1100, 7 * kCell + 2 + 11), BRIVANT_NO_VALUE);
  EXPECT_EQ(g.press(7, 1, 1200, 7 * kCell + 2 + 11), BRIVANT_SUCCESS);  // within distance again
  // Earlier than the previous press: new gesture.
  EXPECT_EQ(g.press(7, 1, 900), BRIVANT_NO_VALUE);
  // Too late: new gesture.
  EXPECT_EQ(g.press(7, 1, 1401), BRIVANT_NO_VALUE);
  // 1901 is exactly 500 after 1401 and still counts as a repeat, while 1401 was 501 after 900 and
  // did not.
  EXPECT_EQ(g.press(7, 1, 1901), BRIVANT_SUCCESS);
  // The repeat counts from the last press.
  EXPECT_EQ(g.press(7, 1, 2401), BRIVANT_SUCCESS);
  // This was the third click of the series, so a line is expected although 1000 has passed since
  // the first.
  EXPECT_EQ(g.got(), span(t, line(t, 7, 1)));
}

TEST(SelectionGestureC, ClickModesSelectOutput) {
  CTerminal t(20, 8);
  fill(t);
  Gesture g(t);
  // The first entry of the modes applies to a single click, so with 3, which selects command
  // output, one press is enough.
  ASSERT_EQ(g.press(3, 2, 1000, -1, 5, BrivantSelectionGestureClickModes{{3, 3, 3}}),
            BRIVANT_SUCCESS);
  EXPECT_EQ(g.got(), span(t, output(t, 3, 2)));
  // The output covers rows 1 and 2 and leaves out the prompts on rows 0 and 3.
  EXPECT_EQ(g.got().y0, 1);
  EXPECT_EQ(g.got().y1, 2);
}

TEST(SelectionGestureC, DragByCellWordAndRectangle) {
  CTerminal t(20, 8);
  fill(t);
  {
    Gesture g(t);
    // Pixel 21 is in the left part of column 2, so the pressed cell belongs to a drag to the
    // right.
    EXPECT_EQ(g.press(2, 1, 1000, 2 * kCell + 1), BRIVANT_NO_VALUE);
    // Column 6 starts at pixel 60 and its 60 percent mark is at 66; 68 is past it, so the cell is
    // included.
    ASSERT_EQ(g.drag(6, 1, 6 * kCell + 8, 25), BRIVANT_SUCCESS);
    EXPECT_EQ(g.got(), (Span{2, 1, 6, 1}));
    // Not past 60 percent of the pointer's cell: that cell stays out.
    ASSERT_EQ(g.drag(6, 1, 6 * kCell + 5, 25), BRIVANT_SUCCESS);
    EXPECT_EQ(g.got(), (Span{2, 1, 5, 1}));
    ASSERT_EQ(g.drag(4, 2, 4 * kCell + 8, 45, true), BRIVANT_SUCCESS);
    EXPECT_EQ(g.got(), (Span{2, 1, 4, 2, true}));
    EXPECT_EQ(g.release(4, 2), BRIVANT_NO_VALUE);
  }
  {
    Gesture g(t);
    EXPECT_EQ(g.press(1, 1, 1000), BRIVANT_NO_VALUE);
    // The second click makes the drags that follow extend by whole words at both ends.
    ASSERT_EQ(g.press(1, 1, 1200), BRIVANT_SUCCESS);
    ASSERT_EQ(g.drag(8, 2, 8 * kCell + 1, 45), BRIVANT_SUCCESS);
    // From the start of "hello" to the end of "line".
    EXPECT_EQ(g.got(), (Span{0, 1, 10, 2}));
    // Above the anchor the range still holds all of "hello", up to column 4. A word drag reports
    // the upper corner first, unlike an upward cell drag, which starts at its anchor.
    ASSERT_EQ(g.drag(1, 0, 1 * kCell + 1, 5), BRIVANT_SUCCESS);
    EXPECT_EQ(g.got(), (Span{0, 0, 4, 1}));
  }
}

TEST(SelectionGestureC, ReleaseNeverSelects) {
  CTerminal t(20, 8);
  fill(t);
  Gesture g(t);
  EXPECT_EQ(g.release(1, 1), BRIVANT_NO_VALUE);  // no gesture
  EXPECT_EQ(g.press(1, 1, 1000), BRIVANT_NO_VALUE);
  EXPECT_EQ(g.release(1, 1), BRIVANT_NO_VALUE);
  // A release keeps the click count: the next quick press is a double click.
  EXPECT_EQ(g.press(1, 1, 1100), BRIVANT_SUCCESS);
  EXPECT_EQ(g.got(), span(t, word(t, 1, 1)));
}

TEST(SelectionGestureC, AutoscrollStepScrollsAndExtends) {
  CTerminal t(20, 8);
  // Enough history to keep every row. The 30 lines and the cursor's row make 31, so the 8 active
  // rows are screen rows 23 to 30.
  const uint64_t bytes = 10'000'000;
  ASSERT_EQ(brivant_terminal_set(t.t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &bytes),
            BRIVANT_SUCCESS);
  for (int i = 0; i < 30; i++) t.write("line " + std::to_string(i) + "\r\n");
  BrivantScrollbar before{};
  ASSERT_EQ(brivant_terminal_get(t.t, BRIVANT_TERMINAL_DATA_SCROLLBAR, &before), BRIVANT_SUCCESS);
  Gesture g(t);
  EXPECT_EQ(g.autoscroll(0, 0, 0), BRIVANT_NO_VALUE);  // no gesture yet
  EXPECT_EQ(g.press(3, 2, 1000), BRIVANT_NO_VALUE);
  ASSERT_EQ(g.drag(3, 0, 3 * kCell + 8, 0), BRIVANT_SUCCESS);  // y 0: autoscroll up
  // Both end cells fall out: the press at pixel 32 is left of its cell's mark, so the start is
  // column 2, and the pointer at 38 is right of its mark, so the end is column 4.
  EXPECT_EQ(g.got(), (Span{2, 25, 4, 23}));
  ASSERT_EQ(g.autoscroll(3, 0, 0), BRIVANT_SUCCESS);
  BrivantScrollbar after{};
  ASSERT_EQ(brivant_terminal_get(t.t, BRIVANT_TERMINAL_DATA_SCROLLBAR, &after), BRIVANT_SUCCESS);
  // One step moves the viewport by one row, and scrolling up lowers the offset.
  EXPECT_EQ(after.offset + 1, before.offset);
  // Backwards from the anchor (screen row 25, pressed left of its cell's middle) to the
  // viewport's top row, now screen row 22.
  EXPECT_EQ(g.got(), (Span{2, 25, 4, 22}));
  // A drag back inside clears the direction; the next step does nothing.
  ASSERT_EQ(g.drag(5, 3, 5 * kCell + 8, 70), BRIVANT_SUCCESS);
  EXPECT_EQ(g.autoscroll(3, 0, 70), BRIVANT_NO_VALUE);
  BrivantScrollbar still{};
  ASSERT_EQ(brivant_terminal_get(t.t, BRIVANT_TERMINAL_DATA_SCROLLBAR, &still), BRIVANT_SUCCESS);
  EXPECT_EQ(still.offset, after.offset);
}

TEST(SelectionGestureC, SelectWordAtAnchorEndsTheGesture) {
  CTerminal t(20, 8);
  fill(t);
  Gesture g(t);
  EXPECT_EQ(g.selectWord(), BRIVANT_NO_VALUE);
  EXPECT_EQ(g.press(8, 1, 1000), BRIVANT_NO_VALUE);
  // Selecting the word also ends the gesture, so the drag below has no anchor to extend from and
  // the press after it is not a repeat.
  ASSERT_EQ(g.selectWord(), BRIVANT_SUCCESS);
  EXPECT_EQ(g.got(), span(t, word(t, 8, 1)));
  EXPECT_EQ(g.drag(10, 1, 105, 25), BRIVANT_NO_VALUE);
  EXPECT_EQ(g.press(8, 1, 1100), BRIVANT_NO_VALUE) << "a fresh single click";
}

TEST(SelectionGestureC, RequiredOptions) {
  CTerminal t(20, 8);
  fill(t);
  Gesture g(t);
  // Required options are checked before the gesture's state: no press has been made, yet the
  // answer is an invalid value and not "no value".
  for (uint32_t type : {BRIVANT_SELECTION_GESTURE_PRESS, BRIVANT_SELECTION_GESTURE_DRAG,
                        BRIVANT_SELECTION_GESTURE_AUTOSCROLL}) {
    Event ev(type);
    EXPECT_EQ(g.apply(ev), BRIVANT_INVALID_VALUE) << type;
  }
  Event drag(BRIVANT_SELECTION_GESTURE_DRAG);
  ASSERT_EQ(drag.set(BRIVANT_SELECTION_GESTURE_OPT_CELL, ref(t, 1, 1)), BRIVANT_SUCCESS);
  EXPECT_EQ(g.apply(drag), BRIVANT_INVALID_VALUE) << "no geometry";
  Event scroll(BRIVANT_SELECTION_GESTURE_AUTOSCROLL);
  ASSERT_EQ(scroll.set(BRIVANT_SELECTION_GESTURE_OPT_GEOMETRY,
                       BrivantSelectionGestureGeometry{20, 10, 0, 100}),
            BRIVANT_SUCCESS);
  EXPECT_EQ(g.apply(scroll), BRIVANT_INVALID_VALUE) << "no viewport cell";
  Event press(BRIVANT_SELECTION_GESTURE_PRESS);
  EXPECT_EQ(brivant_selection_gesture_event(nullptr, t.t, press.e, nullptr), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_selection_gesture_event(g.g, nullptr, press.e, nullptr), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_selection_gesture_event(g.g, t.t, nullptr, nullptr), BRIVANT_INVALID_VALUE);
  // With out NULL a selection is reported without being written.
  ASSERT_EQ(press.set(BRIVANT_SELECTION_GESTURE_OPT_CELL, ref(t, 1, 1)), BRIVANT_SUCCESS);
  // Mode 1 selects a word, so even the first press has a range to report.
  BrivantSelectionGestureClickModes words{{1, 1, 1}};
  ASSERT_EQ(press.set(BRIVANT_SELECTION_GESTURE_OPT_CLICK_MODES, words), BRIVANT_SUCCESS);
  EXPECT_EQ(brivant_selection_gesture_event(g.g, t.t, press.e, nullptr), BRIVANT_SUCCESS);
}

// Which options each event type takes: 1 accepted, 0 refused with -2.
TEST(SelectionGestureEventC, OptionsByType) {
  CTerminal t(20, 8);
  const BrivantGridRef cell = ref(t, 0, 0);
  const BrivantSelectionGesturePosition pos{1, 2};
  const double distance = 3;
  const uint64_t u64 = 4;
  // A null list is accepted with length 0; RefusedValues shows that it is refused with any length
  // such as 3.
  const BrivantSelectionGestureWordBoundaries bounds{nullptr, 0};
  const BrivantSelectionGestureClickModes modes{{0, 1, 2}};
  const bool rect = true;
  const BrivantSelectionGestureGeometry geometry{80, 9, 0, 100};
  // Indexed by option number, so options 3, 4 and 9 share one 64-bit value. Read as a viewport
  // cell, 4 is column 4 of row 0.
  const void* values[] = {&cell,   &pos,   &distance, &u64,      &u64,
                          &bounds, &modes, &rect,     &geometry, &u64};
  // The position in a string is the option number: cell, position, click distance, time, repeat
  // interval, word boundaries, click modes, rectangle, geometry, viewport cell. A release, for
  // example, takes the cell alone.
  const char* accepted[] = {
      "1111111000",  // press
      "1000000000",  // release
      "1100010110",  // drag
      "0100010111",  // autoscroll
      "0000010000",  // select word
  };
  for (uint32_t type = 0; type <= 4; type++) {
    Event ev(type);
    for (uint32_t option = 0; option <= 9; option++) {
      const BrivantResultCode want =
          accepted[type][option] == '1' ? BRIVANT_SUCCESS : BRIVANT_INVALID_VALUE;
      EXPECT_EQ(brivant_selection_gesture_event_set(ev.e, option, values[option]), want)
          << "type " << type << " option " << option;
    }
  }
}

TEST(SelectionGestureEventC, RefusedValues) {
  LogCapture log;
  CTerminal t(20, 8);
  Event press(BRIVANT_SELECTION_GESTURE_PRESS);
  // The size of 24 is right, so the null node is what gets this refused.
  EXPECT_EQ(press.set(BRIVANT_SELECTION_GESTURE_OPT_CELL, BrivantGridRef{24, nullptr, 0, 0}),
            BRIVANT_INVALID_VALUE);
  // One bad entry refuses the whole set: 0 and 1 are valid modes, 4 is not.
  EXPECT_EQ(press.set(BRIVANT_SELECTION_GESTURE_OPT_CLICK_MODES,
                      BrivantSelectionGestureClickModes{{0, 4, 1}}),
            BRIVANT_INVALID_VALUE);
  // 0x200000 lies above the last Unicode code point, 0x10FFFF, and the valid 'a' before it does
  // not save the list.
  const uint32_t big[] = {'a', 0x200000};
  EXPECT_EQ(press.set(BRIVANT_SELECTION_GESTURE_OPT_WORD_BOUNDARIES,
                      BrivantSelectionGestureWordBoundaries{big, 2}),
            BRIVANT_INVALID_VALUE);
  EXPECT_EQ(press.set(BRIVANT_SELECTION_GESTURE_OPT_WORD_BOUNDARIES,
                      BrivantSelectionGestureWordBoundaries{nullptr, 3}),
            BRIVANT_INVALID_VALUE);
  Event drag(BRIVANT_SELECTION_GESTURE_DRAG);
  // These three calls put a zero in one place at a time: the height, the columns, then the cell
  // width.
  EXPECT_EQ(drag.set(BRIVANT_SELECTION_GESTURE_OPT_GEOMETRY,
                     BrivantSelectionGestureGeometry{80, 9, 0, 0}),
            BRIVANT_INVALID_VALUE);
  EXPECT_EQ(drag.set(BRIVANT_SELECTION_GESTURE_OPT_GEOMETRY,
                     BrivantSelectionGestureGeometry{0, 9, 0, 10}),
            BRIVANT_INVALID_VALUE);
  EXPECT_EQ(drag.set(BRIVANT_SELECTION_GESTURE_OPT_GEOMETRY,
                     BrivantSelectionGestureGeometry{80, 0, 0, 10}),
            BRIVANT_INVALID_VALUE);
  // A bad value for a known option is refused silently; an unknown option number, as below, is
  // logged.
  EXPECT_TRUE(log.lines().empty());
  const uint32_t v = 0;
  EXPECT_EQ(brivant_selection_gesture_event_set(press.e, 10, &v), BRIVANT_INVALID_VALUE);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, 1u);
  EXPECT_EQ(log.lines()[0].scope, "selection_gesture_c");
  EXPECT_EQ(log.lines()[0].message, "selection_gesture_event_set invalid option value=10");
  EXPECT_EQ(brivant_selection_gesture_event_set(nullptr, 0, &v), BRIVANT_INVALID_VALUE);

  // Starts as a non-null pointer, so the null seen afterwards must have been written by the
  // failing call.
  BrivantSelectionGestureEvent* e = reinterpret_cast<BrivantSelectionGestureEvent*>(1);
  EXPECT_EQ(brivant_selection_gesture_event_new(nullptr, &e, 5), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(brivant_selection_gesture_event_new(nullptr, nullptr, 0), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_selection_gesture_new(nullptr, nullptr), BRIVANT_INVALID_VALUE);
  // Freeing or resetting a null handle does nothing, which lets cleanup run after a failed
  // creation.
  brivant_selection_gesture_event_free(nullptr);
  brivant_selection_gesture_free(nullptr, t.t);
  brivant_selection_gesture_reset(nullptr, t.t);
}

TEST(SelectionGestureEventC, CustomWordBoundaries) {
  CTerminal t(20, 8);
  fill(t);
  Gesture g(t);
  // One press is enough despite the name, because all three modes select a word; time and distance
  // can then stay unset.
  auto doubleClick = [&](const BrivantSelectionGestureWordBoundaries* b) {
    Event ev(BRIVANT_SELECTION_GESTURE_PRESS);
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_CELL, ref(t, 8, 1)), BRIVANT_SUCCESS);
    EXPECT_EQ(
        brivant_selection_gesture_event_set(ev.e, BRIVANT_SELECTION_GESTURE_OPT_WORD_BOUNDARIES, b),
        BRIVANT_SUCCESS);
    EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_CLICK_MODES,
                     BrivantSelectionGestureClickModes{{1, 1, 1}}),
              BRIVANT_SUCCESS);
    EXPECT_EQ(g.apply(ev), BRIVANT_SUCCESS);
    return g.got();
  };
  EXPECT_EQ(doubleClick(nullptr), span(t, word(t, 8, 1)));
  // In "hello world foo" the letter "o" stands at columns 7 and 13 around the pressed column 8,
  // which leaves 8 to 12. The space no longer ends a word, as the list replaces the defaults.
  const uint32_t o[] = {'o'};
  const BrivantSelectionGestureWordBoundaries only_o{o, 1};
  EXPECT_EQ(doubleClick(&only_o), (Span{8, 1, 12, 1}));  // "rld f" of "hello world foo"
  // A length of 0 means no boundaries at all, which differs from the null option above that brings
  // back the defaults.
  const BrivantSelectionGestureWordBoundaries none{o, 0};
  EXPECT_EQ(doubleClick(&none),
            span(t, t.terminal().screen().selectWord(pin(t, 8, 1), std::span<const uint32_t>())));
}

TEST(SelectionGestureEventC, BoundaryCopyFailureLeavesTheDefault) {
  FailingAllocator fa;
  Event ev(BRIVANT_SELECTION_GESTURE_PRESS, fa.cAllocator());
  const uint32_t cps[] = {'a', 'b'};
  ASSERT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_WORD_BOUNDARIES,
                   BrivantSelectionGestureWordBoundaries{cps, 2}),
            BRIVANT_SUCCESS);
  // One block is the event itself, the other its copy of the list.
  EXPECT_EQ(fa.liveBlocks(), 2u);
  // Counts from this call, so the very next allocation fails.
  fa.failAt(0);
  EXPECT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_WORD_BOUNDARIES,
                   BrivantSelectionGestureWordBoundaries{cps, 1}),
            BRIVANT_OUT_OF_MEMORY);
  EXPECT_EQ(fa.liveBlocks(), 1u) << "the earlier copy is released, the default in place";
  fa.neverFail();
  ASSERT_EQ(ev.set(BRIVANT_SELECTION_GESTURE_OPT_WORD_BOUNDARIES,
                   BrivantSelectionGestureWordBoundaries{cps, 2}),
            BRIVANT_SUCCESS);
  // A null value drops the copy and returns to the defaults, leaving only the event's own block.
  EXPECT_EQ(brivant_selection_gesture_event_set(ev.e, BRIVANT_SELECTION_GESTURE_OPT_WORD_BOUNDARIES,
                                                nullptr),
            BRIVANT_SUCCESS);
  EXPECT_EQ(fa.liveBlocks(), 1u);
  FailingAllocator gfa;
  gfa.failAt(0);
  BrivantSelectionGesture* g = reinterpret_cast<BrivantSelectionGesture*>(1);
  EXPECT_EQ(brivant_selection_gesture_new(gfa.cAllocator(), &g), BRIVANT_OUT_OF_MEMORY);
  EXPECT_EQ(g, nullptr);
}

// The anchor pin: tracked in the screen of the press, untracked there whenever that screen
// still exists, never touched once it is gone.
TEST(SelectionGestureAnchor, UntrackedWhereItWasTracked) {
  CTerminal t(20, 8);
  fill(t);
  auto& primary = *t.terminal().screens.get(brivant::terminal::ScreenKey::primary);
  // The screen may track pins of its own, so the counts below are compared with this one and not
  // with zero.
  const size_t base = primary.page_list.countTrackedPins();
  {
    Gesture g(t);
    EXPECT_EQ(g.press(1, 1, 1000), BRIVANT_NO_VALUE);
    EXPECT_EQ(primary.page_list.countTrackedPins(), base + 1);
    brivant_selection_gesture_reset(g.g, t.t);
    EXPECT_EQ(primary.page_list.countTrackedPins(), base);
    EXPECT_EQ(g.press(1, 1, 1100), BRIVANT_NO_VALUE) << "reset forgets the click count";
    EXPECT_EQ(g.press(1, 1, 1200), BRIVANT_SUCCESS);
    // The double click replaced the anchor of the press before it, so there is still one extra pin
    // and not two.
    EXPECT_EQ(primary.page_list.countTrackedPins(), base + 1);
  }
  EXPECT_EQ(primary.page_list.countTrackedPins(), base);

  // Free while another screen is active.
  {
    Gesture g(t);
    EXPECT_EQ(g.press(1, 1, 1000), BRIVANT_NO_VALUE);
    // Mode 1049 switches to the alternate screen; the primary keeps its tracked pin while it is
    // inactive.
    t.write("\x1b[?1049h");
    EXPECT_EQ(primary.page_list.countTrackedPins(), base + 1);
  }
  EXPECT_EQ(primary.page_list.countTrackedPins(), base);
  t.write("\x1b[?1049l");

  // A new press on the alternate screen after a switch untracks the primary's anchor.
  {
    Gesture g(t);
    EXPECT_EQ(g.press(1, 1, 1000), BRIVANT_NO_VALUE);
    // Homes the cursor and writes one letter, so that selectWord() below finds a word at (0, 0).
    t.write("\x1b[?1049h\x1b[Hx");
    auto& alt = *t.terminal().screens.get(brivant::terminal::ScreenKey::alternate);
    const size_t alt_base = alt.page_list.countTrackedPins();
    EXPECT_EQ(g.press(0, 0, 1100), BRIVANT_NO_VALUE) << "a new gesture, not a double click";
    EXPECT_EQ(primary.page_list.countTrackedPins(), base);
    EXPECT_EQ(alt.page_list.countTrackedPins(), alt_base + 1);
    ASSERT_EQ(g.selectWord(), BRIVANT_SUCCESS);
    // The pin is released as soon as the word is selected, without waiting for a reset or free.
    EXPECT_EQ(alt.page_list.countTrackedPins(), alt_base);
    EXPECT_EQ(g.press(0, 0, 1200), BRIVANT_NO_VALUE);
    // The alternate screen goes away with its pins; the gesture must leave them alone.
    t.write(
        "\x1b"
        "c");
    EXPECT_EQ(t.terminal().screens.get(brivant::terminal::ScreenKey::alternate), nullptr);
    EXPECT_EQ(g.drag(1, 1, 15, 25), BRIVANT_NO_VALUE);
    EXPECT_EQ(g.autoscroll(1, 1, 0), BRIVANT_NO_VALUE);
    brivant_selection_gesture_reset(g.g, t.t);
    // The gesture stays usable after losing its screen, and this press anchors in the primary.
    EXPECT_EQ(g.press(1, 1, 1300), BRIVANT_NO_VALUE);
  }
  EXPECT_EQ(t.terminal().screen().page_list.countTrackedPins(), base);

  // Switched away, then the screen replaced: a later alternate screen is another instance.
  {
    Gesture g(t);
    t.write("\x1b[?1049h");
    EXPECT_EQ(g.press(1, 1, 1000), BRIVANT_NO_VALUE);
    // Leaves the alternate screen, resets the terminal and enters a new alternate screen. The
    // literal is split before "c" because \x1bc would be read as one hex escape.
    t.write(
        "\x1b[?1049l\x1b"
        "c\x1b[?1049h");
    auto& alt = *t.terminal().screens.get(brivant::terminal::ScreenKey::alternate);
    const size_t alt_base = alt.page_list.countTrackedPins();
    // Same cell and only 100 later, yet a single click: the anchor belonged to the earlier
    // alternate screen, and the screen's key alone does not make it the same one.
    EXPECT_EQ(g.press(1, 1, 1100), BRIVANT_NO_VALUE);
    EXPECT_EQ(alt.page_list.countTrackedPins(), alt_base + 1);
  }
}

TEST(SelectionGestureAnchor, SurvivesAFullResetOfItsScreen) {
  CTerminal t(20, 8);
  fill(t);
  auto& primary = *t.terminal().screens.get(brivant::terminal::ScreenKey::primary);
  const size_t base = primary.page_list.countTrackedPins();
  Gesture g(t);
  EXPECT_EQ(g.press(3, 3, 1000), BRIVANT_NO_VALUE);
  t.write(
      "\x1b"
      "c");
  // Puts the same text back, so the drag below is not turned down merely for lack of text.
  fill(t);
  EXPECT_EQ(g.drag(1, 1, 15, 25), BRIVANT_NO_VALUE) << "the reset anchor no longer counts";
  brivant_selection_gesture_reset(g.g, t.t);
  // The pin stayed tracked through the terminal's reset, and resetting the gesture is what
  // releases it.
  EXPECT_EQ(primary.page_list.countTrackedPins(), base);
}

// Nor does it count for anything else: no word is selected at it, the next press is a new
// single click, and an autoscroll armed before the reset neither scrolls nor extends.
TEST(SelectionGestureAnchor, AResetAnchorCountsForNothing) {
  CTerminal t(20, 8);
  const uint64_t bytes = 10'000'000;
  ASSERT_EQ(brivant_terminal_set(t.t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &bytes),
            BRIVANT_SUCCESS);
  const auto refill = [&] {
    for (int i = 0; i < 30; i++) t.write("line " + std::to_string(i) + "\r\n");
  };
  // Refills after the reset, so there is text to select and history to scroll, and a "no value"
  // below comes from the anchor alone.
  const auto reset = [&] {
    t.write(
        "\x1b"
        "c");
    refill();
  };
  refill();
  {
    Gesture g(t);
    EXPECT_EQ(g.press(2, 1, 1000), BRIVANT_NO_VALUE);
    reset();
    EXPECT_EQ(g.selectWord(), BRIVANT_NO_VALUE);
  }
  {
    Gesture g(t);
    EXPECT_EQ(g.press(2, 1, 1000), BRIVANT_NO_VALUE);
    reset();
    // Same cell, 100 after the first press: without the reset between them this would be a double
    // click.
    EXPECT_EQ(g.press(2, 1, 1100), BRIVANT_NO_VALUE) << "a single click, not a double";
    EXPECT_EQ(g.drag(4, 1, 4 * kCell + 8, 25), BRIVANT_SUCCESS) << "from the new anchor";
  }
  {
    Gesture g(t);
    EXPECT_EQ(g.press(3, 2, 1000), BRIVANT_NO_VALUE);
    ASSERT_EQ(g.drag(3, 0, 3 * kCell + 8, 0), BRIVANT_SUCCESS);  // y 0: autoscroll up
    reset();
    BrivantScrollbar before{};
    ASSERT_EQ(brivant_terminal_get(t.t, BRIVANT_TERMINAL_DATA_SCROLLBAR, &before), BRIVANT_SUCCESS);
    // The drag above had set the upward direction, and the refilled history leaves room to scroll,
    // so the unchanged offset shows that the reset disarmed it.
    EXPECT_EQ(g.autoscroll(3, 0, 0), BRIVANT_NO_VALUE);
    BrivantScrollbar after{};
    ASSERT_EQ(brivant_terminal_get(t.t, BRIVANT_TERMINAL_DATA_SCROLLBAR, &after), BRIVANT_SUCCESS);
    EXPECT_EQ(after.offset, before.offset);
  }
}

}  // namespace
