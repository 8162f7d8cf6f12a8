// The render state through its C functions, against terminals fed real byte streams: after every
// step the state is compared with the terminal's own cells and with a state built from scratch.
#include "c/render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "c/style.h"
#include "c/terminal.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "lib/utf8.h"
#include "render/RenderState_test_util.h"

namespace brivant::terminal::c::render {
namespace {

using page::Cell;
using page::ContentTag;

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) lib::utf8::append(out, static_cast<uint32_t>(c));
  return out;
}

// Owns one terminal made through the C functions and frees it at the end of the scope. Pass it by
// reference: a copy would hold the same handle and free it a second time.
struct Term {
  BrivantTerminal* t = nullptr;
  explicit Term(uint16_t cols = 20, uint16_t rows = 6, const BrivantCAllocator* alloc = nullptr) {
    EXPECT_EQ(brivant_terminal_new(alloc, &t, cols, rows), BRIVANT_SUCCESS);
    // One MiB of history, so that lines pushed off the top can be scrolled back to. A test that
    // wants history pruned lowers the limit itself.
    const uint64_t scrollback = 1 << 20;
    EXPECT_EQ(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &scrollback), 0);
  }
  ~Term() { brivant_terminal_free(t); }
  void write(std::string_view s) {
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // Goes behind the C handle to the C++ terminal, so that the checks read its pages, modes and
  // colours directly and not through the functions under test.
  Terminal& term() { return *terminal::fromC(t)->terminal; }
  // Asked for anew on each call and not stored, because a sequence such as \x1b[?1049h switches
  // between the primary and the alternate screen.
  Screen& screen() { return term().screen(); }
};

// One render state with one row cursor and one cell cursor, shared by all the helpers below. A
// helper that restarts a cursor therefore ends any walk in progress on it.
struct State {
  BrivantRenderState* s = nullptr;
  BrivantRenderRowIterator* rows = nullptr;
  BrivantRenderRowCells* cells = nullptr;
  explicit State(const BrivantCAllocator* alloc = nullptr) {
    // Only the state gets the caller's allocator; the cursors take the default one. A
    // FailingAllocator passed in thus counts and fails allocations of the state alone.
    EXPECT_EQ(brivant_render_state_new(alloc, &s), BRIVANT_SUCCESS);
    EXPECT_EQ(brivant_render_state_row_iterator_new(nullptr, &rows), BRIVANT_SUCCESS);
    EXPECT_EQ(brivant_render_state_row_cells_new(nullptr, &cells), BRIVANT_SUCCESS);
  }
  ~State() {
    // The cursors are views into the state, so they go first and the state they look at goes last.
    brivant_render_state_row_cells_free(cells);
    brivant_render_state_row_iterator_free(rows);
    brivant_render_state_free(s);
  }
  BrivantResultCode update(Term& t) { return brivant_render_state_update(s, t.t); }
  template <class T>
  T get(uint32_t kind) {
    // The C function writes through an untyped pointer, so T has to be the exact type that the
    // kind writes. The value starts zeroed, so that a refused call yields zeros and a reported
    // failure, not leftover stack bytes.
    T v{};
    EXPECT_EQ(brivant_render_state_get(s, kind, &v), BRIVANT_SUCCESS) << "kind " << kind;
    return v;
  }
  uint32_t dirty() { return get<uint32_t>(BRIVANT_RENDER_STATE_DATA_DIRTY); }
  // Sets up the row iterator; each call of nextRow advances it.
  void startRows() {
    // Passes the address of the handle: the existing iterator is filled in, and it then stands
    // before the first row. nextRow has to succeed once before row() can read anything.
    ASSERT_EQ(brivant_render_state_get(s, BRIVANT_RENDER_STATE_DATA_ROW_ITERATOR, &rows), 0);
  }
  bool nextRow() { return brivant_render_state_row_iterator_next(rows); }
  template <class T>
  T row(uint32_t kind) {
    T v{};
    EXPECT_EQ(brivant_render_state_row_get(rows, kind, &v), BRIVANT_SUCCESS) << "row kind " << kind;
    return v;
  }
  // The row cursor has to stand on a row here. The cell cursor is set before column 0 of that row,
  // so nextCell comes before the first cell().
  void startCells() {
    ASSERT_EQ(brivant_render_state_row_get(rows, BRIVANT_RENDER_ROW_DATA_CELLS, &cells), 0);
  }
  bool nextCell() { return brivant_render_state_row_cells_next(cells); }
  template <class T>
  T cell(uint32_t kind) {
    T v{};
    EXPECT_EQ(brivant_render_state_row_cells_get(cells, kind, &v), BRIVANT_SUCCESS)
        << "cell kind " << kind;
    return v;
  }
  // The rows whose dirty flag is set.
  std::set<int> dirtyRows() {
    // Row numbers count from 0 at the top of the viewport. The walk leaves the shared row cursor
    // at its end, so a caller that wants rows afterwards calls startRows again.
    std::set<int> out;
    startRows();
    for (int y = 0; nextRow(); y++) {
      if (row<bool>(BRIVANT_RENDER_ROW_DATA_DIRTY)) out.insert(y);
    }
    return out;
  }
};

bool sameRgb(const BrivantRgb& a, color::RGB b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

std::vector<uint32_t> cellCodepoints(State& st) {
  // Two calls: the first gives the count, the second fills a buffer of exactly that length. A cell
  // without text gives 0, and the second call is skipped since an empty vector may have no buffer
  // to pass.
  const uint32_t n = st.cell<uint32_t>(BRIVANT_RENDER_CELL_DATA_CODEPOINT_COUNT);
  std::vector<uint32_t> cps(n);
  if (n > 0) {
    EXPECT_EQ(brivant_render_state_row_cells_get(st.cells, BRIVANT_RENDER_CELL_DATA_CODEPOINTS,
                                                 cps.data()),
              0);
  }
  return cps;
}

// Everything the state says about the viewport, compared with the terminal itself.
void expectMatchesTerminal(State& st, Term& tm) {
  Terminal& t = tm.term();
  Screen& s = tm.screen();
  PageList& list = s.page_list;
  // The sizes are compared first because the loops below index the terminal's rows and cells by
  // them. A failed ASSERT leaves only this function; callers that must stop as well test
  // HasFatalFailure.
  ASSERT_EQ(st.get<uint16_t>(BRIVANT_RENDER_STATE_DATA_COLS), s.cols());
  ASSERT_EQ(st.get<uint16_t>(BRIVANT_RENDER_STATE_DATA_ROWS), s.rows());

  // Selection corners as screen rows and columns, for an independent test per cell.
  std::optional<std::pair<Point, Point>> sel;
  if (s.selection) {
    // The two corners are ordered, top left before bottom right, which the comparisons per cell
    // further down depend on.
    sel = std::pair{*list.pointFromPin(PointTag::screen, s.selection->topLeft(s)),
                    *list.pointFromPin(PointTag::screen, s.selection->bottomRight(s))};
  }
  const PageList::Pin top = list.getTopLeft(PointTag::viewport);
  // Turns a viewport row into a screen row, the unit of the corners above. With the viewport's top
  // at screen row 5, viewport row 2 is tested against the selection as row 7.
  const uint32_t top_y = list.pointFromPin(PointTag::screen, top)->coord.y;

  st.startRows();
  for (uint16_t y = 0; y < s.rows(); y++) {
    SCOPED_TRACE("viewport row " + std::to_string(y));
    ASSERT_TRUE(st.nextRow());
    // The viewport can span several pages, so each row is found by walking down from the top pin.
    // p.y is the row within its own page and starts again at 0 in the next one.
    const PageList::Pin p = *top.down(y);
    page::Page& page = p.node->restore();
    const page::Row* prow = page.getRow(p.y);
    EXPECT_EQ(st.row<int32_t>(BRIVANT_RENDER_ROW_DATA_VIEWPORT_ROW), y);
    const auto origin = st.row<BrivantRenderRowOrigin>(BRIVANT_RENDER_ROW_DATA_ORIGIN);
    EXPECT_EQ(origin.stamp, p.node->serial);
    // The reported page row counts from one: row 0 of a page is reported as 1.
    EXPECT_EQ(origin.page_row, p.y + 1u);
    // Selects bits 32 to 39 of the row word. The other bits are left out of the comparison.
    const uint64_t flags = uint64_t{0xFF} << 32;
    EXPECT_EQ(st.row<uint64_t>(BRIVANT_RENDER_ROW_DATA_RAW) & flags, prow->bits & flags);
    const auto raw = st.row<BrivantRenderRawCells>(BRIVANT_RENDER_ROW_DATA_RAW_CELLS);
    ASSERT_EQ(raw.count, s.cols());
    const std::span<const Cell> cells = page.getCells(prow);
    st.startCells();
    for (uint16_t x = 0; x < s.cols(); x++) {
      SCOPED_TRACE("column " + std::to_string(x));
      ASSERT_TRUE(st.nextCell());
      const Cell c = cells[x];
      // The same cell is read by two routes, the row's array of raw cells and the cell cursor, and
      // both have to give the bits stored in the page.
      ASSERT_EQ(raw.cells[x], c.bits);
      ASSERT_EQ(st.cell<uint64_t>(BRIVANT_RENDER_CELL_DATA_RAW), c.bits);
      // The expected order is the base code point followed by the rest of the grapheme. A cell
      // without text expects an empty list.
      std::vector<uint32_t> want;
      if (c.hasText()) {
        want.push_back(c.codepoint());
        // The lookup goes by the cell's address inside the page, so it needs &cells[x]; the local
        // copy c has another address.
        if (auto g = page.lookupGrapheme(&cells[x])) want.insert(want.end(), g->begin(), g->end());
      }
      EXPECT_EQ(cellCodepoints(st), want);
      BrivantStyle got, expect;
      // The value is dropped: this only checks that the call succeeds, through the EXPECT inside
      // cell().
      st.cell<bool>(BRIVANT_RENDER_CELL_DATA_HAS_STYLE);
      ASSERT_EQ(brivant_render_state_row_cells_get(st.cells, BRIVANT_RENDER_CELL_DATA_STYLE, &got),
                0);
      // Style id 0 means the default style and is not looked up in the page's table.
      const ::brivant::terminal::style::Style cs = c.style_id() == 0
                                                       ? ::brivant::terminal::style::Style{}
                                                       : page.styles.get(page.base(), c.style_id());
      style::write(cs, &expect);
      // Compares whole records, padding included, so it passes only if every byte is filled the
      // same way on both sides.
      EXPECT_EQ(std::memcmp(&got, &expect, sizeof got), 0) << "style of the cell";
      BrivantRgb bg;
      const BrivantResultCode bg_rc =
          brivant_render_state_row_cells_get(st.cells, BRIVANT_RENDER_CELL_DATA_BACKGROUND, &bg);
      // A background-only cell carries its colour in its own bits, either as a palette index,
      // resolved through the current palette, or as RGB. For other cells the colour comes from the
      // style, and only its presence is compared: the call succeeds exactly when the style sets a
      // background.
      if (c.content_tag() == ContentTag::background_palette) {
        EXPECT_TRUE(bg_rc == 0 && sameRgb(bg, t.colors.palette.current[c.color_palette()]));
      } else if (c.content_tag() == ContentTag::background_rgb) {
        EXPECT_TRUE(bg_rc == 0 && sameRgb(bg, c.color_rgb()));
      } else {
        EXPECT_EQ(bg_rc == 0, cs.bg_color.tag != ::brivant::terminal::style::Color::Tag::none);
      }
      bool selected = false;
      if (sel) {
        const uint32_t sy = top_y + y;
        const auto [tl, br] = *sel;
        // With corners at column 3, row 1 and column 5, row 3, a rectangle takes columns 3 to 5 of
        // each of the three rows. A plain selection takes row 1 from column 3 on, the whole of row
        // 2, and row 3 up to and including column 5.
        if (s.selection->rectangle) {
          selected = sy >= tl.coord.y && sy <= br.coord.y && x >= tl.coord.x && x <= br.coord.x;
        } else {
          selected = (sy > tl.coord.y || (sy == tl.coord.y && x >= tl.coord.x)) &&
                     (sy < br.coord.y || (sy == br.coord.y && x <= br.coord.x));
        }
      }
      EXPECT_EQ(st.cell<bool>(BRIVANT_RENDER_CELL_DATA_SELECTED), selected);
    }
    // One more advance has to fail, which shows that the row has exactly cols() cells and not
    // merely at least that many.
    EXPECT_FALSE(st.nextCell());
  }
  EXPECT_FALSE(st.nextRow());

  // Cursor.
  const auto vp = list.pointFromPin(PointTag::viewport, *s.cursor.page_pin);
  // The cursor can be out of view in two ways: its pin has no viewport point at all, or it has one
  // at row rows() or beyond.
  const bool in_view = vp.has_value() && vp->coord.y < s.rows();
  ASSERT_EQ(st.get<bool>(BRIVANT_RENDER_STATE_DATA_CURSOR_IN_VIEWPORT), in_view);
  BrivantRenderCursor cur{};
  // The size is read by the call to decide what it may write, so it is set beforehand.
  cur.size = sizeof cur;
  // A marker that no cursor column here reaches. If it survives the call, the position was left
  // alone, as it must be when the cursor is out of view.
  cur.viewport_x = 0xAAAA;
  ASSERT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_CURSOR, &cur), 0);
  EXPECT_EQ(cur.has_viewport_position, in_view);
  if (in_view) {
    EXPECT_EQ(cur.viewport_x, s.cursor.x);
    EXPECT_EQ(cur.viewport_y, vp->coord.y);
  } else {
    EXPECT_EQ(cur.viewport_x, 0xAAAA) << "written without a viewport position";
  }
  EXPECT_EQ(cur.visible, t.modes.get(modes::Mode::cursor_visible));
  EXPECT_EQ(cur.visual_style, static_cast<uint32_t>(s.cursor.visual_style));

  // Colours.
  BrivantRenderColors col{};
  col.size = sizeof col;
  ASSERT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_COLORS, &col), 0);
  for (size_t i = 0; i < 256; i++) {
    ASSERT_TRUE(sameRgb(col.palette[i], t.colors.palette.current[i])) << "palette " << i;
  }
  const auto bg = t.colors.background.get();
  const auto fg = t.colors.foreground.get();
  // Compared only when the terminal has both colours configured; without them the state keeps the
  // colours it had. Reverse video swaps the two, so the configured foreground is reported as the
  // background.
  if (bg && fg) {
    const bool rev = t.modes.get(modes::Mode::reverse_colors);
    EXPECT_TRUE(sameRgb(col.background, rev ? *fg : *bg));
    EXPECT_TRUE(sameRgb(col.foreground, rev ? *bg : *fg));
  }
}

// Every row, cell and style of two states (one updated step by step, one built once) equal.
void expectSameStates(State& a, State& b) {
  a.startRows();
  b.startRows();
  while (true) {
    const bool more = a.nextRow();
    // Both cursors have to end together. A different count stops here, before anything is read
    // from a cursor that has no element left.
    ASSERT_EQ(more, b.nextRow());
    if (!more) break;
    a.startCells();
    b.startCells();
    while (true) {
      const bool cell = a.nextCell();
      ASSERT_EQ(cell, b.nextCell());
      if (!cell) break;
      BrivantStyle sa, sb;
      ASSERT_EQ(brivant_render_state_row_cells_get(a.cells, BRIVANT_RENDER_CELL_DATA_STYLE, &sa),
                0);
      ASSERT_EQ(brivant_render_state_row_cells_get(b.cells, BRIVANT_RENDER_CELL_DATA_STYLE, &sb),
                0);
      // Like the comparison with the terminal, this covers padding bytes too.
      EXPECT_EQ(std::memcmp(&sa, &sb, sizeof sa), 0);
      EXPECT_EQ(cellCodepoints(a), cellCodepoints(b));
      EXPECT_EQ(a.cell<bool>(BRIVANT_RENDER_CELL_DATA_SELECTED),
                b.cell<bool>(BRIVANT_RENDER_CELL_DATA_SELECTED));
    }
  }
}

// Reads every row and cell (a renderer may draw a partly updated state); only memory safety is
// checked, by the sanitizers.
void readEverything(State& st) {
  st.startRows();
  while (st.nextRow()) {
    st.startCells();
    while (st.nextCell()) {
      // The results here and below are ignored on purpose: after a failed update any answer will
      // do, as long as reading it touches only valid memory.
      cellCodepoints(st);
      BrivantStyle style;
      brivant_render_state_row_cells_get(st.cells, BRIVANT_RENDER_CELL_DATA_STYLE, &style);
      uint8_t text[64];
      // The record tells the call how many bytes it may write. Text longer than the buffer is
      // reported by the return code and the length.
      BrivantRenderUtf8 u{text, sizeof text, 0};
      brivant_render_state_row_cells_get(st.cells, BRIVANT_RENDER_CELL_DATA_UTF8, &u);
    }
  }
}

// Brings the state up to date, checks it against the terminal and against a fresh state, then
// cleans it so that the next step's dirty marks stand alone.
void checkStep(State& st, Term& tm) {
  // This has to come before the fresh state's update below: an update clears the terminal's dirty
  // marks, and st would then miss the changes of this step.
  ASSERT_EQ(st.update(tm), BRIVANT_SUCCESS);
  expectMatchesTerminal(st, tm);
  State fresh;
  ASSERT_EQ(fresh.update(tm), BRIVANT_SUCCESS);
  expectSameStates(st, fresh);
  ASSERT_EQ(brivant_render_state_clean(st.s), BRIVANT_SUCCESS);
}

struct Step {
  const char* name;
  std::function<void(Term&)> run;
};

Step bytes(const char* name, std::string b) {
  // The text is captured by value, because the step runs long after the argument is gone.
  return {name, [b](Term& t) { t.write(b); }};
}

void scrollViewport(Term& t, uint32_t tag, int64_t delta) {
  BrivantScrollViewport sv{};
  // A negative delta moves up into history and a positive one back down. For the top and bottom
  // tags the callers pass 0.
  sv.tag = tag;
  sv.value.delta = delta;
  brivant_terminal_scroll_viewport(t.t, sv);
}

// Both ends are viewport cells and both are included: columns 3 to 7 of one row select five cells.
void selectCells(Term& t, uint16_t x0, uint32_t y0, uint16_t x1, uint32_t y1, bool rect) {
  BrivantSelectionRange r{};
  r.size = sizeof r;
  // Turns a viewport cell into a grid reference, the form in which a selection takes its ends.
  // Both references are used straight away, with no terminal output between taking and setting
  // them.
  const auto ref = [&](uint16_t x, uint32_t y) {
    BrivantGridRef g{};
    BrivantPoint p{};
    p.tag = BRIVANT_POINT_VIEWPORT;
    p.value.coord = {x, y};
    EXPECT_EQ(brivant_terminal_grid_ref(t.t, &g, p), 0);
    return g;
  };
  r.start = ref(x0, y0);
  r.end = ref(x1, y1);
  r.rectangle = rect;
  ASSERT_EQ(brivant_terminal_set(t.t, BRIVANT_TERMINAL_OPT_SELECTION, &r), 0);
}

// One terminal through a session of real output; the checker runs after every step.
TEST(RenderStateStream, MatchesTheTerminalAfterEveryStep) {
  // The steps build on each other and their order matters. Reverse video, for instance, stays on
  // through both alternate screen steps and is switched off by the return to the primary screen,
  // and the viewport steps need the history made by the long output before them.
  const std::vector<Step> steps = {
      bytes("plain text", "hello world\r\nsecond line"),
      bytes("SGR colours", "\r\n\x1b[1;31mred\x1b[0m \x1b[38;2;1;2;3;48;5;4mrgb\x1b[0m plain"),
      bytes("background erase", "\x1b[44m\x1b[K\x1b[0m"),
      bytes("wide and combining", "\r\n" + utf8(U"a\u4e2d\u6587e\u0301 \U0001F600x") + "\x1b[3;1H"),
      bytes("scroll region", "\x1b[2;4r\x1b[4;1H\nIN REGION\n\x1b[r"),
      bytes("erase display below", "\x1b[3;5H\x1b[J"),
      bytes("insert and delete lines", "\x1b[2;1H\x1b[L\x1b[M\x1b[2M"),
      bytes("many lines into history",
            std::string(40, 'x') + "\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7"),
      {"viewport into history",
       [](Term& t) { scrollViewport(t, BRIVANT_SCROLL_VIEWPORT_DELTA, -3); }},
      bytes("output while scrolled back", "more\r\n"),
      {"viewport to top", [](Term& t) { scrollViewport(t, BRIVANT_SCROLL_VIEWPORT_TOP, 0); }},
      {"viewport back", [](Term& t) { scrollViewport(t, BRIVANT_SCROLL_VIEWPORT_BOTTOM, 0); }},
      bytes("palette change", "\x1b]4;1;rgb:12/34/56\x07"),
      {"default colours",
       [](Term& t) {
         const BrivantRgb fg{200, 201, 202}, bg{10, 11, 12};
         brivant_terminal_set(t.t, BRIVANT_TERMINAL_OPT_FOREGROUND, &fg);
         brivant_terminal_set(t.t, BRIVANT_TERMINAL_OPT_BACKGROUND, &bg);
       }},
      bytes("reverse video", "\x1b[?5h"),
      bytes("alternate screen", "\x1b[?1049h\x1b[2;2Halt \x1b[7mscreen\x1b[0m"),
      bytes("alternate screen output", "\x1b[5;1H" + utf8(U"\u00e9\u0301\u0302")),
      bytes("primary screen again", "\x1b[?1049l\x1b[?5l"),
      {"selection", [](Term& t) { selectCells(t, 3, 1, 5, 3, false); }},
      bytes("output under the selection", "\x1b[6;1Hzz"),
      {"rectangle selection", [](Term& t) { selectCells(t, 1, 0, 4, 2, true); }},
      {"selection cleared",
       [](Term& t) { brivant_terminal_set(t.t, BRIVANT_TERMINAL_OPT_SELECTION, nullptr); }},
      bytes("cursor hidden", "\x1b[?25l\x1b[3 q"),
      {"resize narrower",
       [](Term& t) { ASSERT_EQ(brivant_terminal_resize(t.t, 12, 8, 8, 16), 0); }},
      {"resize wider", [](Term& t) { ASSERT_EQ(brivant_terminal_resize(t.t, 30, 5, 8, 16), 0); }},
      bytes("full reset",
            "\x1b"
            "cafter reset"),
  };
  Term tm;
  State st;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.run(tm);
    checkStep(st, tm);
    // A fatal failure inside checkStep returns only from there. Stopping here keeps the first
    // differing step from being buried under failures of the later ones.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// What an update reports as changed after one action on a clean state.
struct DirtyCase {
  const char* name;
  std::function<void(Term&)> action;
  // The table below writes the level as a number: 0 for clean, 1 for partial, 2 for full.
  uint32_t level;
  std::set<int> rows;  // checked when the level is partial
};

// GoogleTest finds this by argument type and prints the case's name where it would otherwise dump
// the bytes of the struct.
void PrintTo(const DirtyCase& c, std::ostream* os) { *os << c.name; }

class RenderDirtiness : public ::testing::TestWithParam<DirtyCase> {};

TEST_P(RenderDirtiness, MarksWhatChanged) {
  const DirtyCase& c = GetParam();
  Term tm(20, 10);
  // Leaves text on rows 0 and 3 and the cursor at home. The cursor's starting row is why row 0
  // turns up in every partial case below.
  tm.write("top\r\n\r\n\r\nline three\x1b[1;1H");
  State st;
  ASSERT_EQ(st.update(tm), 0);
  // The first update of a new state is full and marks all ten rows. Both the level and the row
  // flags have to be cleared before the action, or they would hide what the action itself marks.
  EXPECT_EQ(st.dirty(), BRIVANT_RENDER_DIRTY_FULL);
  EXPECT_EQ(st.dirtyRows().size(), 10u);
  ASSERT_EQ(brivant_render_state_clean(st.s), 0);
  EXPECT_TRUE(st.dirtyRows().empty());
  c.action(tm);
  ASSERT_EQ(st.update(tm), 0);
  EXPECT_EQ(st.dirty(), c.level);
  if (c.level == BRIVANT_RENDER_DIRTY_PARTIAL) {
    EXPECT_EQ(st.dirtyRows(), c.rows);
  }
  // The level and the row flags have to agree: full means that each row is marked, clean means
  // that none is.
  if (c.level == BRIVANT_RENDER_DIRTY_FULL) {
    EXPECT_EQ(st.dirtyRows().size(), 10u);
  }
  if (c.level == BRIVANT_RENDER_DIRTY_CLEAN) {
    EXPECT_TRUE(st.dirtyRows().empty());
  }
  expectMatchesTerminal(st, tm);
  // A second update with nothing in between changes nothing.
  ASSERT_EQ(brivant_render_state_clean(st.s), 0);
  ASSERT_EQ(st.update(tm), 0);
  EXPECT_EQ(st.dirty(), BRIVANT_RENDER_DIRTY_CLEAN);
  EXPECT_TRUE(st.dirtyRows().empty());
}

std::function<void(Term&)> writes(std::string b) {
  // Keeps its own copy of the bytes, since the table outlives the argument.
  return [b](Term& t) { t.write(b); };
}

// The row sets count from 0 while the escape sequences count from 1, and the row the cursor leaves
// counts as well as the one it reaches. Moving with \x1b[6;3H from home therefore gives {0, 5}.
// The erase case goes to row 4, clears it and returns home, which gives {0, 3}.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderDirtiness,
    ::testing::Values(
        DirtyCase{"nothing", [](Term&) {}, 0, {}},
        DirtyCase{"print_one_character", writes("x"), 1, {0}},
        DirtyCase{"cursor_moves_down", writes("\x1b[6;3H"), 1, {0, 5}},
        DirtyCase{"erase_line_elsewhere", writes("\x1b[4;1H\x1b[2K\x1b[1;1H"), 1, {0, 3}},
        DirtyCase{"styled_text", writes("\x1b[3;1H\x1b[1;32mok\x1b[0m\x1b[1;1H"), 1, {0, 2}},
        // Rows rotated inside a page mark the whole page.
        DirtyCase{"scroll_region_up",
                  writes("\x1b[3;6r\x1b[6;1H\n\x1b[r\x1b[1;1H"),
                  1,
                  {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        DirtyCase{"screen_scrolls", writes("\x1b[10;1H\n"), 2, {}},
        DirtyCase{"viewport_moves",
                  [](Term& t) {
                    // Three line feeds on the bottom row push three rows into history. Without
                    // them the viewport would have nowhere to go when it is moved up by one.
                    t.write("\x1b[10;1H\n\n\n");
                    // A second state takes the terminal's marks away, so the full level seen by
                    // the first state cannot come from them. It has to come from the viewport
                    // standing elsewhere than at the last update: its top was screen row 0 and is
                    // now row 2, three down and one back.
                    BrivantRenderState* s2;
                    brivant_render_state_new(nullptr, &s2);
                    brivant_render_state_update(s2, t.t);  // clears the marks of the scroll
                    brivant_render_state_free(s2);
                    scrollViewport(t, BRIVANT_SCROLL_VIEWPORT_DELTA, -1);
                  },
                  2,
                  {}},
        DirtyCase{"palette_entry", writes("\x1b]4;3;rgb:ff/00/00\x1b\\"), 2, {}},
        DirtyCase{"default_colour",
                  [](Term& t) {
                    const BrivantRgb c{1, 2, 3};
                    brivant_terminal_set(t.t, BRIVANT_TERMINAL_OPT_FOREGROUND, &c);
                  },
                  2,
                  {}},
        DirtyCase{"alternate_screen", writes("\x1b[?1049h"), 2, {}},
        DirtyCase{"selection_set", [](Term& t) { selectCells(t, 0, 0, 3, 3, false); }, 2, {}},
        DirtyCase{"resize", [](Term& t) { brivant_terminal_resize(t.t, 21, 10, 8, 16); }, 2, {}}),
    [](const ::testing::TestParamInfo<DirtyCase>& i) { return std::string(i.param.name); });

// Changes the terminal makes to cells or flags of rows other than the one written: each changed
// row is copied again.
struct LateChange {
  const char* name;
  // Written before the first update and then cleaned away, so the expected rows are due to the
  // action alone.
  std::string setup;
  std::string action;
  // The exact set of rows: a mark too many fails the case just as a missing one does.
  std::set<int> rows;
};
void PrintTo(const LateChange& c, std::ostream* os) { *os << c.name; }
class RenderLateChanges : public ::testing::TestWithParam<LateChange> {};

TEST_P(RenderLateChanges, MarkEveryChangedRow) {
  const LateChange& c = GetParam();
  // The cases are built for 14 columns: 18 letters wrap after 14, and 13 letters leave a single
  // free cell, too narrow for a wide character.
  Term tm(14, 6);
  tm.write(c.setup);
  State st;
  ASSERT_EQ(st.update(tm), 0);
  brivant_render_state_clean(st.s);
  tm.write(c.action);
  ASSERT_EQ(st.update(tm), 0);
  EXPECT_EQ(st.dirtyRows(), c.rows);
  expectMatchesTerminal(st, tm);
}

// In the unwrap case 18 letters starting on row 2 fill its 14 cells and continue on row 3, and
// deleting a character at the cursor on row 2 ends the wrap between them. In the spacer case 13
// letters fill row 1 up to its last cell, so the wide character goes to row 2 and leaves a spacer
// head in column 13; overwriting the character changes row 1 too, which gives {1, 2}.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderLateChanges,
    ::testing::Values(
        // Breaking a soft wrap changes the flags of both rows.
        LateChange{"unwrap", "\x1b[3;1H" + std::string(18, 'w') + "\x1b[3;4H", "\x1b[P", {2, 3}},
        // Writing over a wide character that wrapped turns the spacer head it left at the end
        // of the row above back into a plain cell.
        LateChange{"spacer_head_repair",
                   "\x1b[2;1H" + std::string(13, 'a') + utf8(U"\u4e2d"),
                   "\x1b[3;1Hb",
                   {1, 2}},
        // A combining mark that arrives after its base character, in a later write.
        LateChange{"late_combining_mark", "\x1b[3;1He", utf8(U"\u0301"), {2}},
        // Prompt marks change only the row's flags, when no text follows them yet.
        LateChange{"prompt_mark", "\x1b[3;1H", "\x1b]133;A\x07", {2}},
        LateChange{"prompt_mark_cleared", "\x1b[3;1H\x1b]133;A\x07", "\x1b]133;C\x07", {2}}),
    [](const ::testing::TestParamInfo<LateChange>& i) { return std::string(i.param.name); });

// Hands a freed block to the next allocation of its size and alignment, as a heap may: a
// terminal made right after another was freed gets the same addresses.
class RecyclingAllocator {
 public:
  RecyclingAllocator() = default;
  // Copying is ruled out because record_ holds this object's address; a copy's record would still
  // lead to the original.
  RecyclingAllocator(const RecyclingAllocator&) = delete;
  RecyclingAllocator& operator=(const RecyclingAllocator&) = delete;
  // Frees the blocks that were handed back. Everything allocated from here has to be released
  // first, so the tests declare the allocator before the terminals that use it.
  ~RecyclingAllocator() {
    for (auto& [key, blocks] : free_)
      for (void* p : blocks) std::free(p);
  }
  // The record lives inside this object and is valid only as long as the object is.
  const BrivantCAllocator* cAllocator() { return &record_; }

 private:
  using Key = std::pair<size_t, uint8_t>;
  static RecyclingAllocator& self(void* ctx) { return *static_cast<RecyclingAllocator*>(ctx); }
  // The alignment arrives as a power of two: 4 means 16 bytes. The block is filed under the length
  // asked for, but aligned_alloc wants a multiple of the alignment, so a new block is rounded up:
  // 20 bytes at alignment 16 become (20 + 15) & ~15 = 32.
  static void* doAlloc(void* ctx, size_t len, uint8_t a, size_t) {
    auto& blocks = self(ctx).free_[Key{len, a}];
    if (blocks.empty())
      return std::aligned_alloc(size_t{1} << a,
                                (len + (size_t{1} << a) - 1) & ~((size_t{1} << a) - 1));
    // The block freed last is handed out first, with its old contents still in it.
    void* p = blocks.back();
    blocks.pop_back();
    return p;
  }
  // Neither this nor doRemap ever changes a block's length. The length passed to doFree is then
  // the one the block was allocated with, and the block is filed under the right key.
  static bool doResize(void*, void*, size_t len, uint8_t, size_t new_len, size_t) {
    return new_len == len;
  }
  static void* doRemap(void*, void*, size_t, uint8_t, size_t, size_t) { return nullptr; }
  static void doFree(void* ctx, void* p, size_t len, uint8_t a, size_t) {
    // Nothing goes back to the system heap before the destructor runs, so the address stays
    // reserved for the next request of the same size and alignment.
    self(ctx).free_[Key{len, a}].push_back(p);
  }
  static constexpr BrivantCAllocatorVTable kVTable{doAlloc, doResize, doRemap, doFree};

  std::map<Key, std::vector<void*>> free_;
  BrivantCAllocator record_{this, &kVTable};
};

// A render state updated from a terminal, then from a new one made where the first was freed:
// the update is full and shows only the new terminal's rows.
TEST(RenderState, ANewTerminalWhereAFreedOneWasIsAFullUpdate) {
  // Declared before both terminals, so that it is destroyed after them.
  RecyclingAllocator heap;
  State st;
  {
    // The inner scope frees this terminal before the second is made. Both are 10 by 3, so the
    // second asks for blocks of the same sizes and receives the same addresses.
    Term first(10, 3, heap.cAllocator());
    first.write("AAAA\r\nBBBB\r\nCCCC");
    ASSERT_EQ(st.update(first), 0);
    // With the state clean, a full level further down can only come from the change of terminal.
    brivant_render_state_clean(st.s);
  }
  Term second(10, 3, heap.cAllocator());
  // Writes on row 2 only. Rows 0 and 1 of the new terminal are blank, so any AAAA or BBBB kept
  // from the first one shows up in the comparison.
  second.write("\x1b[3;1Hx");
  ASSERT_EQ(st.update(second), 0);
  EXPECT_EQ(st.dirty(), BRIVANT_RENDER_DIRTY_FULL);
  expectMatchesTerminal(st, second);
}

// The scrollback limit prunes the viewport's first page and a new page takes its place at the
// same address: the rows below show other page rows now, and the update shows them.
TEST(RenderState, APrunedTopPageReplacedAtItsAddressIsRebuilt) {
  RecyclingAllocator heap;
  Term tm(250, 24, heap.cAllocator());
  State st;
  std::string lines;
  // Enough lines of 250 columns to need more than one page, as the assertion below confirms: the
  // test needs a page to lose and another to keep.
  for (int i = 0; i < 194; i++) lines += "L" + std::to_string(i) + "\r\n";
  tm.write(lines);
  ASSERT_NE(tm.screen().page_list.first, tm.screen().page_list.last);
  tm.write("\x1b[?1049h");
  ASSERT_EQ(st.update(tm), 0);
  tm.write("\x1b[?1049l");
  ASSERT_EQ(st.update(tm), 0);
  // Puts the viewport's first row on the oldest page, the one that the lower limit is going to
  // remove.
  scrollViewport(tm, BRIVANT_SCROLL_VIEWPORT_TOP, 0);
  ASSERT_EQ(st.update(tm), 0);
  // Cleaned before the limit changes, so the next update starts from an up-to-date state and has
  // to notice the replaced page by itself.
  brivant_render_state_clean(st.s);
  const uint64_t none = 0;
  // A limit of zero bytes, set while the viewport still stands in the history.
  ASSERT_EQ(brivant_terminal_set(tm.t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &none), 0);
  ASSERT_EQ(st.update(tm), 0);
  expectMatchesTerminal(st, tm);
}

TEST(RenderState, SwitchingScreensBackIsFullAgain) {
  Term tm;
  State st;
  ASSERT_EQ(st.update(tm), 0);
  // Both directions are tried: coming back to a screen that the state has already shown is still a
  // full update.
  for (const char* seq : {"\x1b[?1049h", "\x1b[?1049l"}) {
    brivant_render_state_clean(st.s);
    tm.write(seq);
    ASSERT_EQ(st.update(tm), 0);
    EXPECT_EQ(st.dirty(), BRIVANT_RENDER_DIRTY_FULL) << seq;
  }
}

// Every allocation an update makes, failed in turn: the update reports -1, and the next one
// (allowed to allocate) is a full update that matches the terminal.
TEST(RenderStateAlloc, EveryFailedAllocationIsFollowedByAFullUpdate) {
  Term tm(16, 6);
  // Mixes bold, graphemes, a wide character, background erase and a palette colour, so that one
  // update has several different buffers to allocate.
  tm.write("\x1b[1mbold\x1b[0m " + utf8(U"e\u0301\u0302 \u4e2d") + "\r\n\x1b[41m  \x1b[0m\x1b[K" +
           "\r\n" + utf8(U"\u00e9\u0301") + "x\x1b[4m\x1b[38;5;9mu\x1b[0m");
  size_t allocations = 0;
  {
    lib::FailingAllocator fa;
    State st(fa.cAllocator());
    // Taken after the state was created, so that only the update's own allocations are counted.
    const size_t before = fa.allocations();
    ASSERT_EQ(st.update(tm), 0);
    allocations = fa.allocations() - before;
  }
  ASSERT_GT(allocations, 3u);
  for (size_t i = 0; i < allocations; i++) {
    SCOPED_TRACE("failing allocation " + std::to_string(i));
    // A new allocator and a new state each time, so that every round starts with no buffers and
    // makes the same allocations in the same order. The allocator stands outside the inner block
    // because the state has to be destroyed before it.
    lib::FailingAllocator fa;
    {
      State st(fa.cAllocator());
      // Counts from this call on, past the allocation of the state itself: 0 fails the first
      // allocation of the update.
      fa.failAt(i);
      EXPECT_EQ(st.update(tm), BRIVANT_OUT_OF_MEMORY);
      // Comes before the retry, while the state is still partly updated.
      readEverything(st);
      fa.neverFail();
      ASSERT_EQ(st.update(tm), BRIVANT_SUCCESS);
      EXPECT_EQ(st.dirty(), BRIVANT_RENDER_DIRTY_FULL);
      expectMatchesTerminal(st, tm);
    }
    // Checked once the state is gone: the buffers of the failed update and of the retry have all
    // been given back. The terminal uses another allocator and does not count here.
    EXPECT_EQ(fa.liveBlocks(), 0u);
  }
}

// A failure part-way through a partial update: the rows not yet copied and the row that failed
// must still be copied by the next update.
TEST(RenderStateAlloc, FailureInAPartialUpdateLosesNoRow) {
  Term tm(16, 6);
  lib::FailingAllocator fa;
  State st(fa.cAllocator());
  // Done on the blank terminal, so the state has its rows but no room yet for graphemes or styles
  // when the text arrives.
  ASSERT_EQ(st.update(tm), 0);
  brivant_render_state_clean(st.s);
  // Rows 0 and 1 need nothing new; row 2 needs room for its grapheme copies and style runs;
  // rows 3 and 4 come after it.
  tm.write("a\r\nb\r\n" + utf8(U"e\u0301\u0302\u0303") + "\x1b[1mB\x1b[0m\r\nc\r\nd");
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE("failing allocation " + std::to_string(i));
    fa.failAt(i);
    // Here the result may be either. Once the buffers have grown, an update can need fewer than i
    // + 1 allocations and succeed, so a full level is demanded only after a reported failure.
    const BrivantResultCode rc = st.update(tm);
    readEverything(st);
    fa.neverFail();
    ASSERT_EQ(st.update(tm), 0);
    if (rc == BRIVANT_OUT_OF_MEMORY) {
      EXPECT_EQ(st.dirty(), BRIVANT_RENDER_DIRTY_FULL);
    }
    expectMatchesTerminal(st, tm);
    brivant_render_state_clean(st.s);
    // Prepares the next round: six combining marks on one base letter need more room than the
    // three written at first, which gives the allocator something to fail.
    tm.write("\x1b[3;1H" + utf8(U"o\u0308\u0309\u030a\u030b\u030c\u030d"));
  }
  // Guards the test itself: if no allocation had failed, the loop would have shown nothing.
  EXPECT_GT(fa.failures(), 0u);
}

TEST(RenderState, SteadyUpdatesAllocateNothing) {
  Term tm(80, 24);
  lib::FailingAllocator fa;
  State st(fa.cAllocator());
  tm.write("\x1b[1;31mstyled\x1b[0m " + utf8(U"e\u0301") + "\r\n");
  ASSERT_EQ(st.update(tm), 0);
  size_t before = 0;
  for (int i = 0; i < 50; i++) {
    if (i == 1) before = fa.allocations();  // the first round sizes row 5's buffers
    // The text changes every round but keeps its shape, one bold coloured run and one cell with a
    // combining mark. The buffers from round 0 therefore stay large enough, even when the number
    // grows from 9 to 10.
    tm.write("\x1b[5;1H\x1b[1;3" + std::to_string(i % 8) + "mrow " + std::to_string(i) +
             utf8(U" a\u0301") + "\x1b[0m");
    ASSERT_EQ(st.update(tm), 0);
    // The second update has nothing new to copy and must not allocate either.
    ASSERT_EQ(st.update(tm), 0);
  }
  EXPECT_EQ(fa.allocations(), before);
}

// Reads a state that has never been updated: the fields have fixed defaults and there are no rows
// to walk.
TEST(RenderState, NewStateDefaults) {
  State st;
  EXPECT_EQ(st.get<uint16_t>(BRIVANT_RENDER_STATE_DATA_COLS), 0);
  EXPECT_EQ(st.dirty(), 0u);
  const auto bg = st.get<BrivantRgb>(BRIVANT_RENDER_STATE_DATA_BACKGROUND);
  const auto fg = st.get<BrivantRgb>(BRIVANT_RENDER_STATE_DATA_FOREGROUND);
  EXPECT_TRUE(sameRgb(bg, {0, 0, 0}) && sameRgb(fg, {255, 255, 255}));
  EXPECT_EQ(st.get<uint32_t>(BRIVANT_RENDER_STATE_DATA_CURSOR_VISUAL_STYLE), 1u);
  EXPECT_TRUE(st.get<bool>(BRIVANT_RENDER_STATE_DATA_CURSOR_VISIBLE));
  BrivantRgb c;
  // There is no cursor colour to report, so the call fails instead of handing out a made-up one.
  EXPECT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_CURSOR_COLOR, &c), -2);
  BrivantRgbPalette pal;
  ASSERT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_PALETTE, &pal), 0);
  EXPECT_TRUE(sameRgb(pal.colors[1], color::builtinPalette()[1]));
  st.startRows();
  EXPECT_FALSE(st.nextRow());
}

TEST(RenderState, InvalidArgumentsAndKinds) {
  Term tm;
  State st;
  lib::LogCapture log;
  uint32_t v;
  // Null handles, a null output pointer and kind 0 are refused without a log line. Only a kind
  // outside the known range is logged, as kind 24 shows further down.
  EXPECT_EQ(brivant_render_state_update(nullptr, tm.t), -2);
  EXPECT_EQ(brivant_render_state_update(st.s, nullptr), -2);
  EXPECT_EQ(brivant_render_state_get(nullptr, 1, &v), -2);
  EXPECT_EQ(brivant_render_state_get(st.s, 1, nullptr), -2);
  EXPECT_EQ(brivant_render_state_get(st.s, 0, &v), -2);
  EXPECT_EQ(brivant_render_state_clean(nullptr), -2);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(brivant_render_state_get(st.s, 24, &v), -2);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].scope, "render_state_c");
  EXPECT_EQ(log.lines()[0].message, "render_state_get invalid data value=24");
  // The address passed is valid but the handle stored there is null, and that is refused as well.
  BrivantRenderRowIterator* null_it = nullptr;
  EXPECT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_ROW_ITERATOR, &null_it), -2);
  EXPECT_FALSE(brivant_render_state_row_iterator_next(nullptr));
  EXPECT_FALSE(brivant_render_state_row_cells_next(nullptr));

  ASSERT_EQ(st.update(tm), 0);
  st.startRows();
  EXPECT_EQ(brivant_render_state_row_get(st.rows, BRIVANT_RENDER_ROW_DATA_DIRTY, &v), -2)
      << "before the first advance";
  ASSERT_TRUE(st.nextRow());
  EXPECT_EQ(brivant_render_state_row_get(st.rows, 8, &v), -2);
  EXPECT_EQ(log.lines().back().message, "render_state_row_get invalid data value=8");
  BrivantRenderRowSelection sel{};
  // The caller states how large its record is. With 8 bytes there is no room for start and end, so
  // the call returns -2. With 16 the record is accepted, and -4 then says that the row has no
  // selection.
  sel.size = 8;
  EXPECT_EQ(brivant_render_state_row_get(st.rows, BRIVANT_RENDER_ROW_DATA_SELECTION, &sel), -2);
  sel.size = 16;
  EXPECT_EQ(brivant_render_state_row_get(st.rows, BRIVANT_RENDER_ROW_DATA_SELECTION, &sel), -4);
  st.startCells();
  // v has four bytes and this kind writes eight, so the call has to be refused before it writes.
  // It is, because the cell cursor has not been advanced yet.
  EXPECT_EQ(brivant_render_state_row_cells_get(st.cells, BRIVANT_RENDER_CELL_DATA_RAW, &v), -2);
  ASSERT_TRUE(st.nextCell());
  EXPECT_EQ(brivant_render_state_row_cells_get(st.cells, 10, &v), -2);
  EXPECT_EQ(log.lines().back().message, "render_state_row_cells_get invalid data value=10");
  EXPECT_EQ(brivant_render_state_row_cells_get(st.cells, BRIVANT_RENDER_CELL_DATA_RAW, nullptr),
            -2);
  EXPECT_EQ(brivant_cell_get(0, 12, &v), -2);
}

TEST(RenderState, RowIteratorWalksEveryViewportRowOnce) {
  Term tm(80, 24);
  State st;
  ASSERT_EQ(st.update(tm), 0);
  st.startRows();
  int n = 0;
  while (st.nextRow()) n++;
  EXPECT_EQ(n, 24);
  // An advance past the end leaves the cursor where it is: with 24 rows the index stays at 23 and
  // the next call fails again.
  EXPECT_FALSE(st.nextRow());
  st.startRows();  // the same cursor can be set up again
  ASSERT_TRUE(st.nextRow());
  EXPECT_EQ(st.row<BrivantRenderRowOrigin>(BRIVANT_RENDER_ROW_DATA_ORIGIN).page_row, 1u);
}

struct CursorCase {
  const char* name;
  std::string bytes;
  int scroll;  // viewport delta after the bytes
  // When false, x, y and wide_tail are not looked at, since the state has no position to report.
  bool in_view;
  uint16_t x, y;
  bool wide_tail;
};
void PrintTo(const CursorCase& c, std::ostream* os) { *os << c.name; }
class RenderCursorCases : public ::testing::TestWithParam<CursorCase> {};

TEST_P(RenderCursorCases, Position) {
  const CursorCase& c = GetParam();
  Term tm(10, 4);
  tm.write(c.bytes);
  // The viewport is moved before the first update, so the state sees only the final position.
  if (c.scroll != 0) scrollViewport(tm, BRIVANT_SCROLL_VIEWPORT_DELTA, c.scroll);
  State st;
  ASSERT_EQ(st.update(tm), 0);
  ASSERT_EQ(st.get<bool>(BRIVANT_RENDER_STATE_DATA_CURSOR_IN_VIEWPORT), c.in_view);
  uint16_t v;
  if (!c.in_view) {
    // Out of view, the position and the wide tail flag are refused rather than reported as zero.
    EXPECT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_CURSOR_VIEWPORT_X, &v), -2);
    EXPECT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_CURSOR_VIEWPORT_Y, &v), -2);
    bool b;
    EXPECT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_CURSOR_WIDE_TAIL, &b), -2);
    return;
  }
  EXPECT_EQ(st.get<uint16_t>(BRIVANT_RENDER_STATE_DATA_CURSOR_VIEWPORT_X), c.x);
  EXPECT_EQ(st.get<uint16_t>(BRIVANT_RENDER_STATE_DATA_CURSOR_VIEWPORT_Y), c.y);
  EXPECT_EQ(st.get<bool>(BRIVANT_RENDER_STATE_DATA_CURSOR_WIDE_TAIL), c.wide_tail);
}

// For the wide tail, the letter is in column 0 and the wide character in columns 1 and 2; two back
// from column 3 and one forward lands on column 2, its second half. Seven lines on four rows leave
// three in history, so with the viewport at the top the cursor is on row 6, out of view. Five
// lines leave one in history: moving up by one takes the cursor from row 1 to row 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderCursorCases,
    ::testing::Values(
        CursorCase{"home", "", 0, true, 0, 0, false},
        CursorCase{"after_text", "ab\r\ncd", 0, true, 2, 1, false},
        CursorCase{"on_wide_tail", "a" + utf8(U"\u4e2d") + "\x1b[2D\x1b[C", 0, true, 2, 0, true},
        CursorCase{"scrolled_out", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7", -4, false, 0, 0, false},
        CursorCase{"scrolled_partly", "1\r\n2\r\n3\r\n4\r\n5\x1b[2;2H", -1, true, 1, 2, false}),
    [](const ::testing::TestParamInfo<CursorCase>& i) { return std::string(i.param.name); });

TEST(RenderState, CursorStyleAndVisibility) {
  Term tm;
  State st;
  // Style 5 is a bar, reported as 0, and style 3 further down is an underline, reported as 2. The
  // style is reported even while the cursor is hidden.
  tm.write("\x1b[5 q\x1b[?25l\x1b[?12h");
  ASSERT_EQ(st.update(tm), 0);
  EXPECT_EQ(st.get<uint32_t>(BRIVANT_RENDER_STATE_DATA_CURSOR_VISUAL_STYLE), 0u);
  EXPECT_FALSE(st.get<bool>(BRIVANT_RENDER_STATE_DATA_CURSOR_VISIBLE));
  EXPECT_TRUE(st.get<bool>(BRIVANT_RENDER_STATE_DATA_CURSOR_BLINKING));
  tm.write("\x1b[3 q\x1b[?25h");
  ASSERT_EQ(st.update(tm), 0);
  EXPECT_EQ(st.get<uint32_t>(BRIVANT_RENDER_STATE_DATA_CURSOR_VISUAL_STYLE), 2u);
  EXPECT_TRUE(st.get<bool>(BRIVANT_RENDER_STATE_DATA_CURSOR_VISIBLE));
}

TEST(RenderState, ColoursWithReverseVideoAndRecordSizes) {
  Term tm;
  State st;
  ASSERT_EQ(st.update(tm), 0);
  // Nothing configured: the previous (initial) colours stay.
  EXPECT_TRUE(sameRgb(st.get<BrivantRgb>(BRIVANT_RENDER_STATE_DATA_BACKGROUND), {0, 0, 0}));
  const BrivantRgb fg{200, 201, 202}, bg{10, 11, 12}, cur{7, 8, 9};
  brivant_terminal_set(tm.t, BRIVANT_TERMINAL_OPT_FOREGROUND, &fg);
  brivant_terminal_set(tm.t, BRIVANT_TERMINAL_OPT_BACKGROUND, &bg);
  tm.write("\x1b[?5h");
  ASSERT_EQ(st.update(tm), 0);
  EXPECT_TRUE(sameRgb(st.get<BrivantRgb>(BRIVANT_RENDER_STATE_DATA_BACKGROUND), {200, 201, 202}));
  EXPECT_TRUE(sameRgb(st.get<BrivantRgb>(BRIVANT_RENDER_STATE_DATA_FOREGROUND), {10, 11, 12}));
  // Without a configured cursor colour the flag is false; after the next update the colour itself
  // can be read.
  EXPECT_FALSE(st.get<bool>(BRIVANT_RENDER_STATE_DATA_CURSOR_COLOR_SET));
  brivant_terminal_set(tm.t, BRIVANT_TERMINAL_OPT_CURSOR_COLOR, &cur);
  ASSERT_EQ(st.update(tm), 0);
  EXPECT_TRUE(sameRgb(st.get<BrivantRgb>(BRIVANT_RENDER_STATE_DATA_CURSOR_COLOR), {7, 8, 9}));

  // The caller's size decides how much of the record is written, field by field. After the 8 bytes
  // of the size itself, the three colours end at bytes 11, 14 and 17, the flag follows, and the
  // palette starts at byte 18. Palette entry 0 ends at 21, so 20 bytes hold no entry and 21 hold
  // one. All 256 end at 786, which padding rounds up to 792.
  struct SizeCase {
    uint64_t size;
    bool cursor, flag;
    size_t entries;
  };
  for (const SizeCase c :
       {SizeCase{8, false, false, 0}, SizeCase{17, true, false, 0}, SizeCase{20, true, true, 0},
        SizeCase{21, true, true, 1}, SizeCase{792, true, true, 256}}) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    BrivantRenderColors rec;
    // Fills the record with a marker, so that every field the call leaves alone can be told from
    // one it wrote.
    std::memset(&rec, 0xEF, sizeof rec);
    rec.size = c.size;
    ASSERT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_COLORS, &rec), 0);
    EXPECT_EQ(rec.background.r, c.size >= 11 ? 200 : 0xEF);
    EXPECT_EQ(rec.cursor.r, c.cursor ? 7 : 0xEF);
    uint8_t flag;
    // Copied out as a plain byte, because an untouched field holds 0xEF, which is not a value a
    // bool may be read as.
    std::memcpy(&flag, &rec.cursor_set, 1);
    EXPECT_EQ(flag, c.flag ? 1 : 0xEF);
    size_t written = 0;
    while (written < 256 && rec.palette[written].r != 0xEF) written++;
    EXPECT_EQ(written, c.entries);
  }
  BrivantRenderColors small{};
  // Too small even for the size field itself, so the record is refused as a whole.
  small.size = 7;
  EXPECT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_COLORS, &small), -2);
  BrivantRenderCursor csmall{};
  csmall.size = 7;
  EXPECT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_CURSOR, &csmall), -2);
}

TEST(RenderCells, StylesRunsGraphemesAndText) {
  Term tm(20, 3);
  State st;
  // The five bold cells are columns 0 to 4, the plain ones 5 and 6. The erase then fills columns 7
  // to 19 with cells that hold only a background colour.
  tm.write("\x1b[1mbold!\x1b[0mxx\x1b[48;5;4m\x1b[K");
  ASSERT_EQ(st.update(tm), 0);
  st.startRows();
  ASSERT_TRUE(st.nextRow());
  st.startCells();
  for (int x = 0; x < 20; x++) {
    ASSERT_TRUE(st.nextCell());
    const BrivantStyle s = st.cell<BrivantStyle>(BRIVANT_RENDER_CELL_DATA_STYLE);
    EXPECT_EQ(s.size, 72u);
    EXPECT_EQ(s.bold, x < 5);
    BrivantRgb rgb;
    const BrivantResultCode bg =
        brivant_render_state_row_cells_get(st.cells, BRIVANT_RENDER_CELL_DATA_BACKGROUND, &rgb);
    if (x >= 7) {
      ASSERT_EQ(bg, 0);
      EXPECT_TRUE(sameRgb(rgb, color::builtinPalette()[4]));
      EXPECT_EQ(s.bg.tag, 0u) << "a background-only cell has the default style";
    } else {
      EXPECT_EQ(bg, -2);
    }
    // No text in this row sets a foreground, so each cell answers that it has none; the default
    // colour is not put in its place.
    EXPECT_EQ(
        brivant_render_state_row_cells_get(st.cells, BRIVANT_RENDER_CELL_DATA_FOREGROUND, &rgb),
        -2);
  }
  // The bold run rewritten as three runs: italic in the middle.
  brivant_render_state_clean(st.s);
  // Column 3 in the sequence is index 2 here. Replacing one letter splits the bold run in three,
  // and the neighbours on both sides have to keep their style.
  tm.write("\x1b[1;3H\x1b[1;3mL\x1b[0m");
  ASSERT_EQ(st.update(tm), 0);
  st.startRows();
  ASSERT_TRUE(st.nextRow());
  st.startCells();
  for (int x = 0; x < 4; x++) {
    ASSERT_TRUE(st.nextCell());
    EXPECT_EQ(st.cell<BrivantStyle>(BRIVANT_RENDER_CELL_DATA_STYLE).italic, x == 2);
  }

  // Text of graphemes, wide and ASCII cells.
  tm.write("\x1b[2;1H" + utf8(U"e\u0301\U0001F600A"));
  ASSERT_EQ(st.update(tm), 0);
  st.startRows();
  st.nextRow();
  ASSERT_TRUE(st.nextRow());
  st.startCells();
  struct Want {
    uint32_t count;
    uint64_t len;
  };
  for (const Want w : {Want{2, 3}, Want{1, 4}, Want{0, 0}, Want{1, 1}}) {
    ASSERT_TRUE(st.nextCell());
    EXPECT_EQ(st.cell<uint32_t>(BRIVANT_RENDER_CELL_DATA_CODEPOINT_COUNT), w.count);
    // A null buffer of capacity 0 asks for the length only. The call returns -3 when there is text
    // that does not fit and 0 when there is none, and in both cases it replaces the 99.
    BrivantRenderUtf8 u{nullptr, 0, 99};
    const BrivantResultCode rc =
        brivant_render_state_row_cells_get(st.cells, BRIVANT_RENDER_CELL_DATA_UTF8, &u);
    EXPECT_EQ(rc, w.len == 0 ? 0 : -3);
    EXPECT_EQ(u.len, w.len);
    uint8_t buf[8];
    u = {buf, sizeof buf, 0};
    ASSERT_EQ(brivant_render_state_row_cells_get(st.cells, BRIVANT_RENDER_CELL_DATA_UTF8, &u), 0);
    EXPECT_EQ(u.len, w.len);
  }
}

TEST(RenderCells, SelectionRangesAndWideCharacters) {
  Term tm(20, 4);
  tm.write("abcdefghij\r\n" + utf8(U"\u4e2d\u6587\u4e2d") + "xyz");
  State st;
  selectCells(tm, 3, 0, 7, 0, false);
  ASSERT_EQ(st.update(tm), 0);
  st.startRows();
  ASSERT_TRUE(st.nextRow());
  // The size, 16, is filled in before the call, which otherwise refuses the record.
  auto sel = BrivantRenderRowSelection{16, 0, 0};
  ASSERT_EQ(brivant_render_state_row_get(st.rows, BRIVANT_RENDER_ROW_DATA_SELECTION, &sel), 0);
  EXPECT_EQ(sel.start, 3);
  EXPECT_EQ(sel.end, 7);
  st.startCells();
  for (int x = 0; x < 10; x++) {
    ASSERT_TRUE(st.nextCell());
    EXPECT_EQ(st.cell<bool>(BRIVANT_RENDER_CELL_DATA_SELECTED), x >= 3 && x <= 7) << x;
  }
  // Starting on the second half of a wide character selects it whole.
  selectCells(tm, 3, 1, 4, 1, false);
  ASSERT_EQ(st.update(tm), 0);
  EXPECT_EQ(st.dirty(), BRIVANT_RENDER_DIRTY_FULL);
  st.startRows();
  ASSERT_TRUE(st.nextRow());
  EXPECT_EQ(brivant_render_state_row_get(st.rows, BRIVANT_RENDER_ROW_DATA_SELECTION, &sel), -4);
  ASSERT_TRUE(st.nextRow());
  ASSERT_EQ(brivant_render_state_row_get(st.rows, BRIVANT_RENDER_ROW_DATA_SELECTION, &sel), 0);
  EXPECT_EQ(sel.start, 2);
  EXPECT_EQ(sel.end, 4);
  brivant_terminal_set(tm.t, BRIVANT_TERMINAL_OPT_SELECTION, nullptr);
  // After the selection is cleared, an update has to drop the range kept for each row.
  ASSERT_EQ(st.update(tm), 0);
  st.startRows();
  while (st.nextRow()) {
    EXPECT_EQ(brivant_render_state_row_get(st.rows, BRIVANT_RENDER_ROW_DATA_SELECTION, &sel), -4);
  }
}

// The decoder works on the 64-bit value alone: no terminal or page is involved, and a style id is
// only read out, not looked up.
TEST(RenderCells, CellGetDecodesRawCells) {
  Cell bg;
  bg.set_content_tag(ContentTag::background_palette);
  bg.set_color_palette(42);
  // Starts at 1 so that the 0 expected for a cell without text shows that it was really written.
  uint32_t cp = 1;
  ASSERT_EQ(brivant_cell_get(bg.bits, BRIVANT_CELL_DATA_CODEPOINT, &cp), 0);
  EXPECT_EQ(cp, 0u);
  uint8_t idx = 0;
  ASSERT_EQ(brivant_cell_get(bg.bits, BRIVANT_CELL_DATA_PALETTE_INDEX, &idx), 0);
  EXPECT_EQ(idx, 42);
  Cell c = Cell::init(0x4e2d);
  c.set_wide(page::Wide::wide);
  c.set_style_id(7);
  c.set_hyperlink(true);
  uint32_t wide = 0;
  uint16_t id = 0;
  bool link = false, text = false;
  ASSERT_EQ(brivant_cell_get(c.bits, BRIVANT_CELL_DATA_CODEPOINT, &cp), 0);
  ASSERT_EQ(brivant_cell_get(c.bits, BRIVANT_CELL_DATA_WIDE, &wide), 0);
  ASSERT_EQ(brivant_cell_get(c.bits, BRIVANT_CELL_DATA_STYLE_ID, &id), 0);
  ASSERT_EQ(brivant_cell_get(c.bits, BRIVANT_CELL_DATA_HAS_HYPERLINK, &link), 0);
  ASSERT_EQ(brivant_cell_get(c.bits, BRIVANT_CELL_DATA_HAS_TEXT, &text), 0);
  EXPECT_EQ(cp, 0x4e2du);
  EXPECT_EQ(wide, 1u);
  EXPECT_EQ(id, 7);
  EXPECT_TRUE(link && text);
  BrivantRgb rgb;
  Cell rc;
  rc.set_content_tag(ContentTag::background_rgb);
  rc.set_color_rgb({1, 2, 3});
  ASSERT_EQ(brivant_cell_get(rc.bits, BRIVANT_CELL_DATA_RGB, &rgb), 0);
  EXPECT_TRUE(sameRgb(rgb, {1, 2, 3}));
}

}  // namespace
}  // namespace brivant::terminal::c::render

namespace brivant::terminal::c::render {
namespace {

TEST(RenderKittyC, IteratorRecordKeepsTheCallersWords) {
  Term tm(10, 3);
  State st;
  ASSERT_EQ(st.update(tm), 0);
  EXPECT_EQ(st.get<uint64_t>(BRIVANT_RENDER_STATE_DATA_KITTY_GENERATION), 0u);
  BrivantRenderKittyIterator rec;
  // Fills the record with a pattern. The two user words must keep it, while the counts, the offset
  // and the iteration words must be overwritten.
  std::memset(&rec, 0x5A, sizeof rec);
  // As with the row iterator, the call takes the address of a pointer; here the record it fills is
  // the caller's own.
  BrivantRenderKittyIterator* p = &rec;
  ASSERT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_KITTY_PLACEMENTS, &p), 0);
  EXPECT_EQ(rec.user[0], 0x5A5A5A5A5A5A5A5Au);
  EXPECT_EQ(rec.user[1], 0x5A5A5A5A5A5A5A5Au);
  EXPECT_EQ(rec.row_count, 3u);
  // There is one entry for each viewport row even without any image, and each of them is empty.
  for (uint64_t i = 0; i < rec.row_count; i++) EXPECT_EQ(rec.rows[i].count, 0u);
  EXPECT_EQ(rec.placement_count, 0u);
  EXPECT_EQ(rec.viewport_row_offset, 0);
  for (uint64_t w : rec.iteration) EXPECT_EQ(w, 0u);
  BrivantRenderKittyIterator* none = nullptr;
  EXPECT_EQ(brivant_render_state_get(st.s, BRIVANT_RENDER_STATE_DATA_KITTY_PLACEMENTS, &none), -2);
}

}  // namespace
}  // namespace brivant::terminal::c::render

// Random sessions: the state updated step by step must match the terminal and a state built
// from scratch after every frame.
namespace brivant::terminal::c::render {
namespace {

// The form for a single computed code point, as the random steps need it.
std::string utf8cp(uint32_t cp) {
  std::string out;
  lib::utf8::append(out, cp);
  return out;
}

// One random piece of terminal output or one embedder action.
void randomStep(std::mt19937& rng, BrivantTerminal* t) {
  // Draws from 0 to n - 1. A seeded mt19937 gives a fixed sequence, so a session that failed can
  // be replayed from its seed.
  const auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  std::string out;
  switch (pick(16)) {
    case 14: {
      static const char* const kMore[] = {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\",
                                          "\x1b[4h",
                                          "\x1b[4l",
                                          "\t",
                                          "\x1bM",
                                          "\x1b[2T",
                                          "\x1b[2S",
                                          "\x1b[3X",
                                          "\x1b#8",
                                          "\x1b[?7l",
                                          "\x1b[?7h",
                                          "\b\b",
                                          "\x1b[?69h\x1b[3;9s",
                                          "\x1b[?69l",
                                          "\x1b[2b",
                                          "\x1b[1;2'}"};
      out = kMore[pick(sizeof kMore / sizeof kMore[0])];
      break;
    }
    case 15:
      // The literal is split because a hex escape takes in all the hex digits that follow, and the
      // c would become part of the number. A full reset wipes the session, so it is kept to one in
      // twenty of these steps.
      out = pick(20) == 0 ? "\x1b"
                            "c"
                          : "\x1b[" + std::to_string(pick(4)) + " q";
      break;
    case 0:
    case 1:
      // Up to 29 letters, more than twice the starting width of 14, so that soft wraps are common;
      // none at all is possible too.
      for (int i = pick(30); i > 0; i--) out += static_cast<char>('a' + pick(26));
      break;
    case 2:
      out = utf8cp(0x4e00 + pick(100)) + utf8cp(0x1F600 + pick(20));
      break;
    case 3:
      // One base letter with two combining marks, so a single cell holds three code points.
      out = "e" + utf8cp(0x301 + pick(10)) + utf8cp(0x302);
      break;
    case 4:
      out = "\x1b[" + std::to_string(pick(9)) + ";3" + std::to_string(pick(8)) + ";4" +
            std::to_string(pick(8)) + "m";
      break;
    case 5:
      // Covers the starting size of 14 by 8. After a resize the target can lie outside the grid,
      // which is wanted as well.
      out = "\x1b[" + std::to_string(1 + pick(8)) + ";" + std::to_string(1 + pick(14)) + "H";
      break;
    case 6:
      out = std::string("\x1b[") + "0123"[pick(4)] + "JK"[pick(2)];
      break;
    case 7:
      out = std::string("\x1b[") + std::to_string(1 + pick(3)) + "LMP@"[pick(4)];
      break;
    case 8:
      out = pick(2) ? "\x1b[2;5r\x1b[5;1H\n\n\x1b[r" : "\r\n\r\n";
      break;
    case 9:
      out = pick(2) ? "\x1b[?1049h" : "\x1b[?1049l";
      break;
    case 10:
      // The first component is a decimal number from 10 to 89, whose two digits are always valid
      // hex digits too.
      out = "\x1b]4;" + std::to_string(pick(16)) + ";rgb:" + std::to_string(10 + pick(80)) +
            "/20/30\x07";
      break;
    case 11: {
      BrivantScrollViewport sv{};
      sv.tag = pick(2) ? BRIVANT_SCROLL_VIEWPORT_DELTA : BRIVANT_SCROLL_VIEWPORT_BOTTOM;
      // From -4 to 2, so that the viewport drifts more often up into history than back down.
      sv.value.delta = pick(7) - 4;
      brivant_terminal_scroll_viewport(t, sv);
      return;
    }
    case 12: {
      if (pick(3) == 0) {
        brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SELECTION, nullptr);
        return;
      }
      BrivantSelectionRange r{};
      r.size = sizeof r;
      for (BrivantGridRef* g : {&r.start, &r.end}) {
        BrivantPoint p{};
        p.tag = BRIVANT_POINT_VIEWPORT;
        p.value.coord = {static_cast<uint16_t>(pick(12)), static_cast<uint32_t>(pick(8))};
        // A resize can leave fewer columns or rows than the range drawn from. The reference then
        // fails and the step does nothing.
        if (brivant_terminal_grid_ref(t, g, p) != 0) return;
      }
      r.rectangle = pick(4) == 0;
      brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SELECTION, &r);
      return;
    }
    case 13:
      if (pick(4) == 0) {
        // From 8 to 17 columns and from 4 to 9 rows, so the grid both shrinks and grows around its
        // starting size and lines are wrapped anew.
        brivant_terminal_resize(t, static_cast<uint16_t>(8 + pick(10)),
                                static_cast<uint16_t>(4 + pick(6)), 8, 16);
        return;
      }
      out = "\x1b[?5" + std::string(pick(2) ? "h" : "l");
      break;
  }
  // Reached only by the cases that put text in out; the embedder actions above have already
  // returned.
  brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

TEST(RenderStateRandom, IncrementalUpdatesMatchTheTerminalAndAFreshState) {
  for (uint32_t seed = 1; seed <= 40; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Term tm(14, 8);
    BrivantTerminal* t = tm.t;
    Terminal& term = tm.term();
    ::brivant::terminal::render::RenderState st(Allocator::c());
    for (int step = 0; step < 400; step++) {
      randomStep(rng, t);
      // About a third of the steps get no frame, so that one update has to take in the marks of
      // several steps at once.
      if (rng() % 3 == 0) continue;  // several steps between frames too
      ASSERT_TRUE(st.update(term).has_value());
      const char* diff = ::brivant::terminal::render::testing::checkAgainstTerminal(st, term);
      ASSERT_EQ(diff, nullptr) << diff << " at step " << step;
      ::brivant::terminal::render::RenderState fresh(Allocator::c());
      // Runs after st has been updated and checked, since it clears the terminal's marks, which st
      // needs first.
      ASSERT_TRUE(fresh.update(term).has_value());
      diff = ::brivant::terminal::render::testing::checkSameRows(st, fresh);
      ASSERT_EQ(diff, nullptr) << diff << " at step " << step;
      // Cleaned only about half the time, so updates also run on a state that still carries the
      // marks of earlier frames.
      if (rng() % 2 == 0) st.clean();
    }
  }
}

}  // namespace
}  // namespace brivant::terminal::c::render
