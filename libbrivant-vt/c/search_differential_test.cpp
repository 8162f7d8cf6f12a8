// The search through its C interface against its naive twin: a table of needles over terminals
// filled by real byte streams, incremental steps while output arrives, the scrollback is pruned
// and the terminal resized, selection and viewport behaviour, screens, and every allocation
// failing in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "c/search_test_util.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/TinyIo.h"
#include "search/TerminalSearch.h"

namespace brivant::terminal::search {
namespace {

using testing::allMatches;
using testing::Match;
using testing::naiveMatches;
using testing::runToCompletion;
using testing::setQuery;
using testing::terminalOf;
using testing::write;

constexpr uint16_t kCols = 100;
constexpr uint16_t kRows = 24;

std::string lines(size_t from, size_t n) {
  std::string s;
  for (size_t i = from; i < from + n; i++) s += "line " + std::to_string(i) + " lorem ipsum\r\n";
  return s;
}

// Three rows of text in which every substring of a few bytes occurs once.
std::string longLine() {
  std::string s;
  for (size_t i = 0; s.size() < 3 * kCols; i++) s += "n" + std::to_string(1000 + i);
  return s.substr(0, 3 * kCols);
}

// The special rows of the history: one match in a row, one across a soft wrap, wide characters
// and graphemes beside matches, a hard line end, letter case, non-ASCII letters.
std::string historyMarkers() {
  std::string s;
  s += "please FINDME now\r\n";
  s += std::string(kCols - 4, '-') + "WRAPword and more\r\n";
  s += "\xE6\xBC\xA2\xE5\xAD\x97key\xE6\xBC\xA2\xE5\xAD\x97 wide\r\n";  // 漢字key漢字
  s += "e\xCC\x81key grapheme\r\n";                                     // e + U+0301
  s += "\xF0\x9F\x91\x8Dkey\xF0\x9F\x91\x8D\r\n";                       // 👍key👍
  s += "the line ends hard\r\nend starts the next\r\n";
  s += "CaseMix \xC3\x89"
       "clair\r\n";  // Éclair
  s += longLine() + "\r\n";
  return s;
}

std::string activeMarkers() {
  std::string s;
  s += "activeword one\r\n";
  s += std::string(kCols - 3, '.') + "activeword across the wrap\r\n";
  s += "two activeword\r\n";
  return s;
}

enum class Layout { seam_above_active, seam_in_active, no_scrollback };

const char* layoutName(Layout l) {
  switch (l) {
    case Layout::seam_above_active:
      return "seam_above_active";
    case Layout::seam_in_active:
      return "seam_in_active";
    case Layout::no_scrollback:
      return "no_scrollback";
  }
  return "?";
}

// A terminal handle over a terminal made with `opts`, freed at the end.
struct Term {
  explicit Term(std::optional<uint64_t> scrollback_bytes, Allocator alloc = Allocator::c(),
                uint16_t cols = kCols) {
    TerminalOptions o;
    o.cols = cols;
    o.rows = kRows;
    o.max_scrollback_bytes = scrollback_bytes;
    auto t = Terminal::create(lib::TinyIo::io(), alloc, o);
    EXPECT_TRUE(t.has_value());
    auto h = c::terminal::wrap(alloc, *t, 0);
    EXPECT_TRUE(h.has_value());
    handle = c::terminal::toC(*h);
  }
  ~Term() { brivant_terminal_free(handle); }
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  Terminal& term() { return terminalOf(handle); }
  Screen& screen() { return term().screen(); }
  BrivantTerminal* handle = nullptr;
};

// Rows of a page at kCols columns: where the page seams fall.
size_t rowsPerPage() { return PageList::stdRowsFor(kCols); }

// Fills the terminal: markers in the history, a long line whose soft wrap is the seam between
// the first and second page (with "SEAM" ending the first page), active-area markers at the
// bottom.
void fill(Term& t, Layout layout) {
  const size_t r = rowsPerPage();
  write(t.handle, historyMarkers());
  const PageList& list = t.screen().page_list;
  const size_t row = list.total_rows - list.rows + t.screen().cursor.y;
  std::string s = lines(0, r - 1 - row);
  s += std::string(kCols - 6, 'x') + "SEAMtext continues\r\n";
  if (layout == Layout::seam_in_active) {
    s += lines(1000, 5);
  } else {
    s += lines(1000, 60);
  }
  s += activeMarkers();
  s += lines(2000, 3);
  write(t.handle, s);
}

struct NeedleCase {
  const char* name;
  std::string needle;
  std::optional<size_t> count;  // in the seam_above_active layout
  bool across_pages = false;
};

void PrintTo(const NeedleCase& c, std::ostream* os) { *os << c.name; }

const NeedleCase kNeedles[] = {
    {"in_one_row", "findme", 1},
    {"across_soft_wrap", "wrapword", 1},
    {"across_page_seam", "seamtext", 1, true},
    {"on_wrapped_last_row_of_page", "xxseam", 1},
    {"overlapping", "xxx", std::nullopt},
    {"every_line", "lorem", std::nullopt},
    {"space_inside_row", "lorem ipsum", std::nullopt},
    {"beside_wide_and_graphemes", "key", 3},
    {"wide_exact", "\xE6\xBC\xA2\xE5\xAD\x97", 2},
    {"grapheme_with_match", "e\xCC\x81key", 1},
    {"emoji", "\xF0\x9F\x91\x8D", 2},
    {"not_across_hard_line_end", "hardend", 0},
    {"before_hard_line_end", "hard", 1},
    {"ascii_case_folded", "CASEMIX", 1},
    {"non_ascii_not_folded",
     "\xC3\xA9"
     "clair",
     0},
    {"non_ascii_exact",
     "\xC3\x89"
     "clair",
     1},
    {"active_area", "activeword", 3},
    {"absent", "zzqqzz", 0},
    {"single_byte", "Q", std::nullopt},
    {"longer_than_a_row", longLine().substr(40, 2 * kCols + 10), 1},
};

// Naive matches that a screen without history reports: those ending after the active area's
// top-left cell.
std::vector<Match> visibleWithoutHistory(Screen& s, const std::vector<Match>& all) {
  std::vector<Match> out;
  const PageList& list = s.page_list;
  const auto top = list.pointFromPin(PointTag::screen, list.activeTop());
  for (const Match& m : all) {
    const auto end =
        list.pointFromPin(PointTag::screen, PageList::Pin{m.end_node, m.end_y, m.end_x});
    if (end->coord.y > top->coord.y || (end->coord.y == top->coord.y && end->coord.x > 0)) {
      out.push_back(m);
    }
  }
  return out;
}

class NeedleTable : public ::testing::TestWithParam<std::tuple<Layout, NeedleCase>> {};

TEST_P(NeedleTable, MatchesTheNaiveSearchOfThePlainText) {
  const auto& [layout, c] = GetParam();
  Term t(layout == Layout::no_scrollback ? std::optional<uint64_t>(0)
                                         : std::optional<uint64_t>(uint64_t{64} << 20));
  fill(t, layout);
  const size_t pins_before = t.screen().page_list.countTrackedPins();
  BrivantSearch* s = nullptr;
  ASSERT_EQ(brivant_search_new(nullptr, &s, t.handle), BRIVANT_SUCCESS);
  ASSERT_EQ(setQuery(s, c.needle), BRIVANT_SUCCESS);
  ASSERT_TRUE(runToCompletion(s));

  std::vector<Match> want = naiveMatches(t.screen(), c.needle);
  if (layout == Layout::no_scrollback) want = visibleWithoutHistory(t.screen(), want);
  const std::vector<Match> got = allMatches(s);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i], want[i]) << "index " << i << ": got " << testing::describe(got[i]) << " want "
                               << testing::describe(want[i]);
  }
  uint64_t total = 0;
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_TOTAL, &total), BRIVANT_SUCCESS);
  EXPECT_EQ(total, got.size());
  if (layout == Layout::seam_above_active) {
    if (c.count) {
      EXPECT_EQ(got.size(), *c.count);
    }
    if (c.across_pages) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_NE(got[0].start_node, got[0].end_node);
    }
  }

  // Selecting walks the index order and leaves the page list sound.
  if (!got.empty()) {
    ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr), BRIVANT_SUCCESS);
    BrivantSelectionRange sel;
    ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_SELECTED_MATCH, &sel), BRIVANT_SUCCESS);
    EXPECT_EQ(testing::fromRange(sel), got[0]);
  }
  EXPECT_EQ(t.screen().page_list.verify(), nullptr);
  brivant_search_free(s);
  EXPECT_EQ(t.screen().page_list.countTrackedPins(), pins_before);
}

INSTANTIATE_TEST_SUITE_P(Search, NeedleTable,
                         ::testing::Combine(::testing::Values(Layout::seam_above_active,
                                                              Layout::seam_in_active,
                                                              Layout::no_scrollback),
                                            ::testing::ValuesIn(kNeedles)),
                         [](const auto& info) {
                           return std::string(layoutName(std::get<0>(info.param))) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The content of the seam layouts really puts the page seam where the cases expect it.
TEST(SearchLayout, SeamLiesWhereTheCasesExpect) {
  for (Layout l : {Layout::seam_above_active, Layout::seam_in_active}) {
    Term t(uint64_t{64} << 20);
    fill(t, l);
    const PageList& list = t.screen().page_list;
    ASSERT_NE(list.first, list.last);
    EXPECT_TRUE(list.first->page.getRow(list.first->page.size.rows - 1)->wrap());
    const PageList::Node* top = list.activeTop().node;
    if (l == Layout::seam_above_active) {
      EXPECT_EQ(top, list.first->next);
    } else {
      EXPECT_EQ(top, list.first);
    }
  }
}

// Every match reported is one of the naive search's, each once.
void expectSoundSubset(BrivantSearch* s, Screen& screen, std::string_view needle) {
  const std::vector<Match> want = naiveMatches(screen, needle);
  const std::vector<Match> got = allMatches(s);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_NE(std::find(want.begin(), want.end(), got[i]), want.end())
        << "stale match " << testing::describe(got[i]);
    for (size_t j = 0; j < i; j++) EXPECT_NE(got[i], got[j]) << "reported twice";
  }
}

void expectExact(BrivantSearch* s, Screen& screen, std::string_view needle) {
  ASSERT_TRUE(runToCompletion(s));
  const std::vector<Match> want = naiveMatches(screen, needle);
  const std::vector<Match> got = allMatches(s);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i]) << "index " << i;
  EXPECT_EQ(screen.page_list.verify(), nullptr);
}

std::optional<Match> selected(BrivantSearch* s) {
  BrivantSelectionRange r;
  if (brivant_search_get(s, BRIVANT_SEARCH_DATA_SELECTED_MATCH, &r) != BRIVANT_SUCCESS) {
    return std::nullopt;
  }
  return testing::fromRange(r);
}

uint64_t selectedIndex(BrivantSearch* s) {
  uint64_t i = UINT64_MAX;
  EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_SELECTED_INDEX, &i), BRIVANT_SUCCESS);
  return i;
}

struct Step {
  const char* name;
  uint64_t row_limit;  // 0: unlimited
  bool resize;
};

class Incremental : public ::testing::TestWithParam<Step> {};

// Output, pruning and resizing between feed and tick steps: every step reports only sound
// matches, a selected match keeps naming a match, and the finished search equals the naive one.
TEST_P(Incremental, StaysCorrectWhileTheTerminalChanges) {
  const Step& step = GetParam();
  Term t(uint64_t{64} << 20);
  if (step.row_limit != 0) {
    ASSERT_EQ(brivant_terminal_set(t.handle, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &step.row_limit),
              BRIVANT_SUCCESS);
  }
  write(t.handle, historyMarkers());
  BrivantSearch* s = nullptr;
  ASSERT_EQ(brivant_search_new(nullptr, &s, t.handle), BRIVANT_SUCCESS);
  const std::string needle = "LOREM";
  ASSERT_EQ(setQuery(s, needle), BRIVANT_SUCCESS);
  size_t next_line = 0;
  for (size_t round = 0; round < 40; round++) {
    const size_t n = 7 + (round * 37) % 90;
    write(t.handle, lines(next_line, n));
    next_line += n;
    if (round % 5 == 2) write(t.handle, std::string(kCols - 2, '=') + "lorem split\r\n");
    if (step.resize && round % 13 == 6) {
      const uint16_t cols = round % 2 == 0 ? 70 : 130;
      ASSERT_EQ(brivant_terminal_resize(t.handle, cols, kRows, 8, 16), BRIVANT_SUCCESS);
    }
    ASSERT_EQ(brivant_search_feed(s), BRIVANT_SUCCESS);
    for (size_t k = 0; k < round % 3; k++)
      ASSERT_EQ(brivant_search_tick(s, nullptr), BRIVANT_SUCCESS);
    if (round % 4 == 3) {
      ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_PREV, nullptr), BRIVANT_SUCCESS);
    }
    expectSoundSubset(s, t.screen(), needle);
    if (const auto m = selected(s)) {
      const auto want = naiveMatches(t.screen(), needle);
      EXPECT_NE(std::find(want.begin(), want.end(), *m), want.end());
    }
    ASSERT_EQ(t.screen().page_list.verify(), nullptr);
  }
  expectExact(s, t.screen(), needle);
  brivant_search_free(s);
}

INSTANTIATE_TEST_SUITE_P(Search, Incremental,
                         ::testing::Values(Step{"output", 0, false}, Step{"pruning", 700, false},
                                           Step{"resizing", 0, true},
                                           Step{"pruning_and_resizing", 900, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A terminal filled in the seam-above-active layout with a search for `query` on it; the search
// is freed at the end (tests that free it earlier set `s` to NULL).
struct FilledSearch {
  explicit FilledSearch(std::string_view query) : t(uint64_t{64} << 20) {
    fill(t, Layout::seam_above_active);
    EXPECT_EQ(brivant_search_new(nullptr, &s, t.handle), BRIVANT_SUCCESS);
    EXPECT_EQ(setQuery(s, query), BRIVANT_SUCCESS);
  }
  ~FilledSearch() { brivant_search_free(s); }
  FilledSearch(const FilledSearch&) = delete;
  FilledSearch& operator=(const FilledSearch&) = delete;

  Term t;
  BrivantSearch* s = nullptr;
};

TEST(SearchSelection, IndexOrderWrapsAndFollowsNewOutput) {
  FilledSearch f("activeword");
  Term& t = f.t;
  BrivantSearch* s = f.s;
  ASSERT_TRUE(runToCompletion(s));
  const std::vector<Match> all = allMatches(s);
  ASSERT_EQ(all.size(), 3u);
  // Without a selection, previous selects the topmost match.
  ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_PREV, nullptr), BRIVANT_SUCCESS);
  EXPECT_EQ(selectedIndex(s), 2u);
  ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr), BRIVANT_SUCCESS);
  EXPECT_EQ(selectedIndex(s), 0u);
  ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_PREV, nullptr), BRIVANT_SUCCESS);
  EXPECT_EQ(selectedIndex(s), 2u);
  const Match chosen = *selected(s);

  // Enough output to push every active match into the history: the selection names the same
  // text, now further up the index order.
  write(t.handle, lines(5000, 40) + "activeword new\r\n");
  ASSERT_TRUE(runToCompletion(s));
  EXPECT_EQ(*selected(s), chosen);
  EXPECT_EQ(selectedIndex(s), 3u);
  expectExact(s, t.screen(), "activeword");
}

TEST(SearchSelection, ScrollModeDecidesWhetherTheViewportFollows) {
  for (uint32_t mode : {0u, 1u}) {
    Term t(uint64_t{64} << 20);
    fill(t, Layout::seam_above_active);
    BrivantSearch* s = nullptr;
    ASSERT_EQ(brivant_search_new(nullptr, &s, t.handle), BRIVANT_SUCCESS);
    ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SCROLL_MODE, &mode), BRIVANT_SUCCESS);
    ASSERT_EQ(setQuery(s, "findme"), BRIVANT_SUCCESS);
    ASSERT_TRUE(runToCompletion(s));
    Screen& screen = t.screen();
    const uint64_t changes = screen.image_storage.dirty;
    ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr), BRIVANT_SUCCESS);
    const Match m = *selected(s);
    const auto shown = screen.page_list.pointFromPin(PointTag::viewport,
                                                     PageList::Pin{m.start_node, m.start_y, 0});
    if (mode == 0) {
      EXPECT_TRUE(shown.has_value());
      EXPECT_EQ(screen.image_storage.dirty, changes + 1);
      // Already visible: selecting it again does not move the viewport.
      ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr), BRIVANT_SUCCESS);
      EXPECT_EQ(screen.image_storage.dirty, changes + 1);
    } else {
      EXPECT_FALSE(shown.has_value());
      EXPECT_EQ(screen.image_storage.dirty, changes);
    }
    brivant_search_free(s);
  }
}

TEST(SearchScreens, EachScreenKeepsItsOwnSearch) {
  Term t(uint64_t{64} << 20);
  write(t.handle, lines(0, 50));
  BrivantSearch* s = nullptr;
  ASSERT_EQ(brivant_search_new(nullptr, &s, t.handle), BRIVANT_SUCCESS);
  ASSERT_EQ(setQuery(s, "lorem"), BRIVANT_SUCCESS);
  expectExact(s, t.screen(), "lorem");
  EXPECT_EQ(allMatches(s).size(), 50u);

  write(t.handle, "\x1b[?1049h" + lines(0, 3) + "lorem lorem\r\n" + lines(0, 30));
  ASSERT_FALSE(t.term().isPrimary());
  expectExact(s, t.screen(), "lorem");

  write(t.handle, "\x1b[?1049l");
  ASSERT_TRUE(t.term().isPrimary());
  expectExact(s, t.screen(), "lorem");
  EXPECT_EQ(allMatches(s).size(), 50u);
  brivant_search_free(s);
}

TEST(SearchViewport, MatchesOfTheViewportTopToBottomAndCached) {
  FilledSearch f("lorem");
  Term& t = f.t;
  BrivantSearch* s = f.s;
  ASSERT_EQ(brivant_search_feed(s), BRIVANT_SUCCESS);
  BrivantSearchMatchList probe{nullptr, 0, 0};
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_VIEWPORT_MATCHES, &probe),
            BRIVANT_OUT_OF_SPACE);
  std::vector<BrivantSelectionRange> buf(probe.count);
  BrivantSearchMatchList list{buf.data(), buf.size(), 0};
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_VIEWPORT_MATCHES, &list), BRIVANT_SUCCESS);
  // The window holds the viewport's page and the soft-wrapped page above it, whole: their
  // matches, top to bottom.
  const PageList& pl = t.screen().page_list;
  ASSERT_EQ(pl.activeTop().node, pl.last);
  std::vector<Match> want;
  for (const Match& m : naiveMatches(t.screen(), "lorem")) {
    if (m.start_node == pl.last || m.start_node == pl.last->prev) want.insert(want.begin(), m);
  }
  ASSERT_EQ(list.count, want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(testing::fromRange(buf[i]), want[i]);
  // A second request without a feed returns the cached list.
  BrivantSearchMatchList again{buf.data(), buf.size(), 0};
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_VIEWPORT_MATCHES, &again), BRIVANT_SUCCESS);
  EXPECT_EQ(again.count, list.count);
}

struct OomCase {
  const char* name;
  bool two_pages;  // the seam layout, with history on two pages
};

class SearchOutOfMemory : public ::testing::TestWithParam<OomCase> {};

// Every allocation of a search session fails in turn, on one page and on two: each call reports -1
// or carries on, nothing reported is wrong or doubled, nothing leaks (ASan), the page list stays
// sound, and once memory is back the search carries on and a fresh query finds exactly the naive
// matches.
TEST_P(SearchOutOfMemory, AllocationsFailInTurn) {
  const OomCase& oc = GetParam();
  lib::FailingAllocator fa;
  Term t(uint64_t{64} << 20, fa.allocator(), oc.two_pages ? kCols : 30);
  if (oc.two_pages) {
    fill(t, Layout::seam_above_active);
  } else {
    write(t.handle, "activeword\r\n" + lines(0, 30) + activeMarkers() + "x\r\n");
  }
  const std::string needle = "activeword";
  const std::vector<Match> want = naiveMatches(t.screen(), needle);
  const size_t pins_before = t.screen().page_list.countTrackedPins();
  for (size_t n = 0;; n++) {
    const size_t failures_before = fa.failures();
    fa.failAt(n);
    BrivantSearch* s = nullptr;
    const BrivantResultCode made = brivant_search_new(fa.cAllocator(), &s, t.handle);
    if (made != BRIVANT_SUCCESS) {
      EXPECT_EQ(made, BRIVANT_OUT_OF_MEMORY);
      EXPECT_EQ(s, nullptr);
      continue;
    }
    const BrivantResultCode q = setQuery(s, needle);
    EXPECT_TRUE(q == BRIVANT_SUCCESS || q == BRIVANT_OUT_OF_MEMORY) << q;
    // Three feeds and ticks search both pages of this terminal.
    for (size_t k = 0; k < 4; k++) {
      ASSERT_EQ(brivant_search_feed(s), BRIVANT_SUCCESS);
      ASSERT_EQ(brivant_search_tick(s, nullptr), BRIVANT_SUCCESS);
    }
    const BrivantResultCode sel = brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr);
    EXPECT_TRUE(sel == BRIVANT_SUCCESS || sel == BRIVANT_OUT_OF_MEMORY || sel == BRIVANT_NO_VALUE)
        << sel;
    BrivantSearchMatchList vp{nullptr, 0, 0};
    const BrivantResultCode v = brivant_search_get(s, BRIVANT_SEARCH_DATA_VIEWPORT_MATCHES, &vp);
    EXPECT_TRUE(v == BRIVANT_SUCCESS || v == BRIVANT_OUT_OF_SPACE || v == BRIVANT_OUT_OF_MEMORY);
    const bool failed = fa.failures() > failures_before;
    fa.neverFail();
    const std::vector<Match> got = allMatches(s);
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_NE(std::find(want.begin(), want.end(), got[i]), want.end()) << "n=" << n;
      for (size_t j = 0; j < i; j++) EXPECT_NE(got[i], got[j]) << "n=" << n;
    }
    ASSERT_EQ(t.screen().page_list.verify(), nullptr) << "n=" << n;
    // With memory back, the search carries on soundly, and a restart is exact (checked on
    // every eighth run: each is a full search).
    ASSERT_TRUE(runToCompletion(s));
    if (n % 8 == 0 || !failed) {
      ASSERT_EQ(setQuery(s, "x"), BRIVANT_SUCCESS);
      ASSERT_EQ(setQuery(s, needle), BRIVANT_SUCCESS);
      ASSERT_TRUE(runToCompletion(s));
      EXPECT_EQ(allMatches(s), want) << "n=" << n;
    }
    brivant_search_free(s);
    EXPECT_EQ(t.screen().page_list.countTrackedPins(), pins_before);
    if (!failed) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Search, SearchOutOfMemory,
                         ::testing::Values(OomCase{"one_page", false}, OomCase{"two_pages", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Blank cells that end a soft-wrapped row at a page seam stay between the texts of the two
// pages: no match joins the words around them.
TEST(SearchSeam, BlanksBeforeAPageSeamSeparateWords) {
  Term t(uint64_t{64} << 20);
  const size_t r = rowsPerPage();
  write(t.handle, lines(0, r - 1));
  write(t.handle, std::string(kCols - 8, 'x') + "gap     closed\r\n" + lines(0, 40));
  const PageList& list = t.screen().page_list;
  ASSERT_TRUE(list.first->page.getRow(list.first->page.size.rows - 1)->wrap());
  for (const char* needle : {"gapclosed", "gap closed", "gap     closed"}) {
    BrivantSearch* s = nullptr;
    ASSERT_EQ(brivant_search_new(nullptr, &s, t.handle), BRIVANT_SUCCESS);
    ASSERT_EQ(setQuery(s, needle), BRIVANT_SUCCESS);
    ASSERT_TRUE(runToCompletion(s));
    EXPECT_EQ(allMatches(s), naiveMatches(t.screen(), needle)) << needle;
    brivant_search_free(s);
  }
}

// Resizes that leave and come back to the size the search last saw still rebuild the pages: the
// history results found on the old ones must be found again.
TEST(SearchResize, ReflowsBetweenFeedsKeepTheHistoryMatches) {
  BrivantTerminal* t = nullptr;
  ASSERT_EQ(brivant_terminal_new(nullptr, &t, 300, 2), BRIVANT_SUCCESS);
  const uint64_t rows = 1000;
  ASSERT_EQ(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &rows), BRIVANT_SUCCESS);
  BrivantSearch* s = nullptr;
  ASSERT_EQ(brivant_search_new(nullptr, &s, t), BRIVANT_SUCCESS);
  ASSERT_EQ(setQuery(s, "a"), BRIVANT_SUCCESS);
  write(t, "a");
  brivant_terminal_resize(t, 307, 2, 8, 16);
  brivant_search_feed(s);
  write(t, std::string(256, '\n'));
  brivant_search_feed(s);
  brivant_terminal_resize(t, 300, 2, 8, 16);
  brivant_terminal_resize(t, 307, 2, 8, 16);
  ASSERT_TRUE(runToCompletion(s));
  EXPECT_EQ(allMatches(s), naiveMatches(terminalOf(t).screen(), "a"));
  brivant_search_free(s);
  brivant_terminal_free(t);
}

}  // namespace
}  // namespace brivant::terminal::search
