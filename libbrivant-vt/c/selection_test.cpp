/*
 * Checks how a selection becomes plain text, VT sequences or HTML, and when the terminal's own
 * selection is dropped as its rows disappear. The first tests call the formatter directly with
 * hand-built records, while the later ones use the exported handle. In both, the caller passes a
 * selection or null for the terminal's current one, receives a buffer and length, and frees the
 * buffer with the allocator it supplied. The tracking tests set a selection, write more output and
 * copy again, so the result depends on what those writes did to the rows.
 */
#include "c/selection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "lib/FailingAllocator_test_util.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal::c::selection {
namespace {

using testing::TestTerminal;

// The C selection record at its fixed offsets (64 bytes).
struct RangeRecord {
  // Written byte by byte, so the layout is tested apart from any struct: the size at 0, the start
  // reference at 8, the end reference at 32 and the rectangle flag at 56. Each reference holds its
  // size, node, column and row at 0, 8, 16 and 18 from its own start.
  uint8_t bytes[64] = {};
  RangeRecord(PageList::Pin s, PageList::Pin e, bool rect) {
    const uint64_t size = 64, ref = 24;
    std::memcpy(bytes, &size, 8);
    std::memcpy(bytes + 8, &ref, 8);
    std::memcpy(bytes + 16, &s.node, 8);
    std::memcpy(bytes + 24, &s.x, 2);
    std::memcpy(bytes + 26, &s.y, 2);
    std::memcpy(bytes + 32, &ref, 8);
    std::memcpy(bytes + 40, &e.node, 8);
    std::memcpy(bytes + 48, &e.x, 2);
    std::memcpy(bytes + 50, &e.y, 2);
    bytes[56] = rect;
  }
};

// Kind 0 is plain text, 1 VT and 2 HTML. A null sel means the screen's current selection. Only the
// pointer is stored, so the record has to outlive the call.
SelectionFormatOptions opts(uint32_t kind, bool join, bool trim, const void* sel,
                            uint64_t size = 24) {
  return SelectionFormatOptions{size, kind, join, trim, {}, sel};
}

// The lookup result is dereferenced at once, so x and y must name an existing cell.
PageList::Pin pin(TestTerminal& t, uint16_t x, uint32_t y) {
  return *t.screen().page_list.pin(Point{PointTag::screen, {x, y}});
}

// null_out keeps a null buffer apart from an empty text, which would otherwise look the same in
// text.
struct Result {
  BrivantResultCode rc;
  std::string text;
  bool null_out;
};

Result run(TestTerminal& t, const SelectionFormatOptions& o,
           const BrivantCAllocator* alloc = nullptr) {
  // Starts from values no call would return, so a failure has to write null and 0 itself to pass
  // the check below.
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t len = 99;
  const BrivantResultCode rc = formatSelectionAlloc(t.term, alloc, &out, &len, o);
  Result r{rc, out ? std::string(reinterpret_cast<char*>(out), len) : "", out == nullptr};
  if (rc != BRIVANT_SUCCESS) {
    EXPECT_TRUE(out == nullptr && len == 0);
  }
  // Frees with the allocator that made the buffer, after the text has been copied out. It also
  // runs after a failure, with null and 0.
  brivant_free(alloc, out, len);
  return r;
}

TEST(SelectionFormat, RejectedRequests) {
  TestTerminal t(10, 3);
  t.print("text");
  RangeRecord good(pin(t, 0, 0), pin(t, 3, 0), false);
  // The default pin has no node, which makes the end of the range invalid.
  RangeRecord no_end(pin(t, 0, 0), PageList::Pin{}, false);
  // 16 is less than the 24 bytes the options record needs.
  EXPECT_EQ(run(t, opts(0, false, false, good.bytes, 16)).rc, BRIVANT_INVALID_VALUE);
  EXPECT_EQ(run(t, opts(3, false, false, good.bytes)).rc, BRIVANT_INVALID_VALUE);
  EXPECT_EQ(run(t, opts(0, false, false, no_end.bytes)).rc, BRIVANT_INVALID_VALUE);
  EXPECT_EQ(run(t, opts(0, false, false, nullptr)).rc, BRIVANT_NO_VALUE);
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(formatSelectionAlloc(nullptr, nullptr, &out, &len, opts(0, false, false, nullptr)),
            BRIVANT_INVALID_VALUE);
}

TEST(SelectionFormat, EmptyAndCurrentSelections) {
  TestTerminal t(10, 3);
  // Rows 1 and 2 hold nothing. That is a success with a null buffer, not "no value", which is kept
  // for having no selection.
  RangeRecord blank(pin(t, 0, 1), pin(t, 9, 2), false);
  const Result empty = run(t, opts(0, false, false, blank.bytes));
  EXPECT_EQ(empty.rc, BRIVANT_SUCCESS);
  EXPECT_TRUE(empty.null_out);

  t.print("abc\ndef");
  // Runs from the "b" of the first row to the "e" of the second, so the first row gives "bc" and
  // the second "de".
  t.screen().selection = Selection::init(pin(t, 1, 0), pin(t, 1, 1), false);
  EXPECT_EQ(run(t, opts(0, false, false, nullptr)).text, "bc\nde");
  t.screen().selection.reset();
}

TEST(SelectionFormat, EngineCopyJoinsWrappedRowsAndTrims) {
  TestTerminal t(6, 4);
  // At 6 columns this fills four rows: "wrappe", "d text", two spaces, and "next" with its spaces.
  // Joining makes the first three one line before trimming; unjoined, the third is trimmed to an
  // empty line.
  t.print("wrapped text  \nnext  ");
  RangeRecord all(pin(t, 0, 0), pin(t, 5, 3), false);
  EXPECT_EQ(run(t, opts(0, true, true, all.bytes)).text, "wrapped text\nnext");
  EXPECT_EQ(run(t, opts(0, false, true, all.bytes)).text, "wrappe\nd text\n\nnext");
}

TEST(SelectionFormat, VtAndHtmlCarryThePaletteAndPen) {
  TestTerminal t(10, 2);
  t.print("hi");
  // Bold is set after "hi" was printed, so the text is plain and only the pen is bold.
  t.screen().cursor.style.flags.set_bold(true);
  ASSERT_TRUE(t.screen().manualStyleUpdate());
  RangeRecord sel(pin(t, 0, 0), pin(t, 1, 0), false);
  const std::string vt = run(t, opts(1, false, false, sel.bytes)).text;
  EXPECT_EQ(vt.rfind("\033]4;0;rgb:", 0), 0u);
  EXPECT_NE(vt.find("\033]4;255;rgb:eeeeee"), 0u);
  // The end of the last palette sequence, the text, a style reset and then the pen's bold.
  const std::string tail = "\033\\hi\033[0m\033[1m";
  EXPECT_EQ(vt.substr(vt.size() - tail.size()), tail);
  const std::string html = run(t, opts(2, false, false, sel.bytes)).text;
  EXPECT_EQ(html.rfind("<style>:root{--vt-palette-0: #", 0), 0u);
  const std::string body =
      "}</style><div style=\"font-family: monospace; white-space: pre;\">hi</div>";
  EXPECT_EQ(html.substr(html.size() - body.size()), body);
}

TEST(SelectionFormat, CallersAllocatorForBufferAndFree) {
  TestTerminal t(10, 2);
  t.print("hello");
  RangeRecord sel(pin(t, 0, 0), pin(t, 4, 0), false);
  lib::FailingAllocator fa;
  const Result ok = run(t, opts(0, false, false, sel.bytes), fa.cAllocator());
  EXPECT_EQ(ok.text, "hello");
  EXPECT_GT(fa.allocations(), 0u);
  EXPECT_EQ(fa.liveBlocks(), 0u);
  // Every allocation failing in turn gives -1 and leaves nothing behind.
  for (size_t i = 0;; i++) {
    // Fails allocation 0, then 1, and so on. Once i passes the number of allocations a run makes,
    // the run succeeds and the loop ends.
    fa.failAt(i);
    const Result r = run(t, opts(1, false, false, sel.bytes), fa.cAllocator());
    fa.neverFail();
    EXPECT_EQ(fa.liveBlocks(), 0u);
    if (r.rc == BRIVANT_SUCCESS) break;
    EXPECT_EQ(r.rc, BRIVANT_OUT_OF_MEMORY);
  }
}

}  // namespace
}  // namespace brivant::terminal::c::selection

namespace brivant::terminal::c::selection {
namespace {

// Through the exported interface, as the engine copies a selection.
TEST(SelectionFormatC, EngineCopyThroughTheHandle) {
  BrivantTerminal* t = nullptr;
  ASSERT_EQ(brivant_terminal_new(nullptr, &t, 8, 4), BRIVANT_SUCCESS);
  // At 8 columns the first line takes three rows, "joined a", "cross ro" and "ws", so with
  // "second" the text exactly fills the 4 rows.
  const std::string text = "joined across rows  \r\nsecond   ";
  brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  BrivantSelectionRange all{};
  // The caller states the size of each record; the options are refused further down when theirs is
  // too small.
  all.size = sizeof all;
  ASSERT_EQ(brivant_terminal_select_all(t, &all), BRIVANT_SUCCESS);

  BrivantSelectionFormatOptions o{};
  o.size = sizeof o;
  o.kind = BRIVANT_FORMAT_PLAIN;
  o.join_wrapped = true;
  o.trim_trailing = true;
  o.selection = &all;
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(brivant_terminal_selection_format_alloc(t, nullptr, &out, &len, o), BRIVANT_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "joined across rows\nsecond");
  brivant_free(nullptr, out, len);

  // No selection given and none active.
  o.selection = nullptr;
  out = reinterpret_cast<uint8_t*>(1);
  len = 5;
  EXPECT_EQ(brivant_terminal_selection_format_alloc(t, nullptr, &out, &len, o), BRIVANT_NO_VALUE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);
  // The terminal's own selection.
  ASSERT_EQ(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SELECTION, &all), BRIVANT_SUCCESS);
  // Without joining, each wrapped row becomes a line of its own, while trailing spaces are still
  // trimmed.
  o.join_wrapped = false;
  ASSERT_EQ(brivant_terminal_selection_format_alloc(t, nullptr, &out, &len, o), BRIVANT_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "joined a\ncross ro\nws\nsecond");
  brivant_free(nullptr, out, len);

  o.size = 16;
  EXPECT_EQ(brivant_terminal_selection_format_alloc(t, nullptr, &out, &len, o),
            BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_selection_format_alloc(nullptr, nullptr, &out, &len, o),
            BRIVANT_INVALID_VALUE);
  brivant_terminal_free(t);
}

// The terminal's own selection, made through the handle as a window makes one, and what copying
// it gives afterwards (nothing when the terminal no longer reports one).
struct Selected {
  Selected(uint16_t cols, uint16_t rows) {
    EXPECT_EQ(brivant_terminal_new(nullptr, &t, cols, rows), BRIVANT_SUCCESS);
  }
  ~Selected() { brivant_terminal_free(t); }
  void write(const std::string& s) {
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  BrivantGridRef ref(uint32_t tag, uint16_t x, uint32_t y) {
    BrivantPoint p{};
    p.tag = tag;
    p.value.coord.x = x;
    p.value.coord.y = y;
    BrivantGridRef g{};
    g.size = sizeof g;
    EXPECT_EQ(brivant_terminal_grid_ref(t, &g, p), BRIVANT_SUCCESS);
    return g;
  }
  // Both corners are looked up under the same tag, and the coordinates are inclusive: columns 0 to
  // 9 cover the ten letters of "secret-one". It returns void because ASSERT needs that.
  void select(uint32_t tag, uint16_t x0, uint32_t y0, uint16_t x1, uint32_t y1) {
    BrivantSelectionRange r{};
    r.size = sizeof r;
    r.start = ref(tag, x0, y0);
    r.end = ref(tag, x1, y1);
    ASSERT_EQ(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SELECTION, &r), BRIVANT_SUCCESS);
  }
  // Formats with no selection given, so the terminal's own is used, and with kind left at 0 for
  // plain text. Any failure gives an empty optional.
  std::optional<std::string> copied() {
    BrivantSelectionRange r{};
    r.size = sizeof r;
    const bool reported = brivant_terminal_get(t, BRIVANT_TERMINAL_DATA_SELECTION, &r) == 0;
    BrivantSelectionFormatOptions o{};
    o.size = sizeof o;
    o.join_wrapped = true;
    o.trim_trailing = true;
    uint8_t* out = nullptr;
    size_t len = 0;
    const BrivantResultCode rc = brivant_terminal_selection_format_alloc(t, nullptr, &out, &len, o);
    // Reading the selection and copying it must agree: "no value" from the copy exactly when none
    // is reported.
    EXPECT_EQ(reported, rc != BRIVANT_NO_VALUE);
    if (rc != BRIVANT_SUCCESS) return std::nullopt;
    std::string text(reinterpret_cast<char*>(out), len);
    brivant_free(nullptr, out, len);
    return text;
  }
  BrivantTerminal* t = nullptr;
};

// A selection whose rows are gone is dropped, not moved onto the text that took their place.
TEST(SelectionTracking, ASelectionThatLostItsRowsIsDropped) {
  {
    // Pruned out of the scrollback.
    Selected s(20, 4);
    const uint64_t bytes = 1;  // the smallest history the limit allows
    ASSERT_EQ(brivant_terminal_set(s.t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &bytes),
              BRIVANT_SUCCESS);
    s.write("secret-one\r\nsecret-two\r\n");
    s.select(BRIVANT_POINT_SCREEN, 0, 0, 9, 1);
    ASSERT_EQ(s.copied(), "secret-one\nsecret-two");
    // Far more rows than the smallest history keeps, so both selected rows are gone by the end.
    for (int i = 0; i < 20000; i++) s.write("line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(s.copied(), std::nullopt);
  }
  {
    // What `clear` sends, with the selection reaching from the scrollback into the screen.
    Selected s(20, 4);
    // Six lines and the cursor's row make 7, so rows 0 to 2 are history and 3 to 6 the screen. The
    // selected rows 1 to 4 lie on both sides.
    for (int i = 0; i < 6; i++) s.write("old " + std::to_string(i) + "\r\n");
    s.select(BRIVANT_POINT_SCREEN, 0, 1, 4, 4);
    ASSERT_EQ(s.copied(), "old 1\nold 2\nold 3\nold 4");
    // Homes the cursor, erases the screen and then the history. The new text lands where selected
    // rows were and must not be copied in their place.
    s.write("\x1b[H\x1b[2J\x1b[3Jtop secret\r\nmore\r\n");
    EXPECT_EQ(s.copied(), std::nullopt);
  }
  for (const char* screen : {"\x1b[?1049h", "\x1b[2;4r"}) {
    // A row scrolled off a screen without scrollback, or off the top of a region.
    Selected s(10, 4);
    s.write(std::string(screen) + "\x1b[Hrow-0\r\nrow-1\r\nrow-2\r\nrow-3");
    // The third character tells the two cases apart. The alternate screen loses row 0 first; the
    // region of rows 2 to 4, counted from 1, loses the row with index 1.
    const uint32_t top = screen[2] == '?' ? 0 : 1;
    s.select(BRIVANT_POINT_ACTIVE, 0, top, 4, top);
    ASSERT_EQ(s.copied(), top == 0 ? "row-0" : "row-1");
    // The cursor is on the bottom row, so this line feed scrolls once and pushes out the selected
    // row.
    s.write("\r\nrow-4");
    EXPECT_EQ(s.copied(), std::nullopt) << screen;
  }
}

// Rows below a region that scrolls into the scrollback stay on the screen, and so does a
// selection on them; on one page and with the active area across two.
TEST(SelectionTracking, ASelectionBelowAScrollingRegionStaysOnItsText) {
  for (int history : {0, 1000}) {
    Selected s(10, 4);
    for (int i = 0; i < history; i++) s.write("h\r\n");
    // Puts STATUS on row 4 and limits scrolling to rows 1 to 3, so the selected row lies just
    // below the region.
    s.write("\x1b[Ha\r\nb\r\nc\x1b[4;1HSTATUS\x1b[1;3r");
    s.select(BRIVANT_POINT_ACTIVE, 0, 3, 5, 3);
    ASSERT_EQ(s.copied(), "STATUS");
    // A line feed on the region's last row scrolls the region by one.
    s.write("\x1b[3;1H\n");
    EXPECT_EQ(s.copied(), "STATUS") << history;
    // Bare line feeds keep the column: "out1" takes columns 0 to 3, "out2" 4 to 7, and "out3"
    // starts at 8 and wraps at 10, so the region scrolls three more times.
    s.write("out1\nout2\nout3");
    EXPECT_EQ(s.copied(), "STATUS") << history;
  }
}

}  // namespace
}  // namespace brivant::terminal::c::selection
