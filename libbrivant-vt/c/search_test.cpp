// The search handle's C contract: result codes, option and data kinds, query restarts, match
// lists and detaching when the terminal goes first.
#include <brivant/vt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c/search_test_util.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"

namespace {

using brivant::terminal::search::testing::allMatches;
using brivant::terminal::search::testing::runToCompletion;
using brivant::terminal::search::testing::setQuery;
using brivant::terminal::search::testing::write;

// Gives each test a 40 by 5 terminal with 1 MiB of scrollback and one search attached to it, with
// no query set. A test that frees one of the two handles itself must set that member to null,
// because TearDown frees both again.
struct SearchC : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(brivant_terminal_new(nullptr, &t, 40, 5), BRIVANT_SUCCESS);
    const uint64_t limit = 1 << 20;
    ASSERT_EQ(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &limit),
              BRIVANT_SUCCESS);
    ASSERT_EQ(brivant_search_new(nullptr, &s, t), BRIVANT_SUCCESS);
  }
  void TearDown() override {
    // The search goes first, while its terminal still exists. Either pointer may be null here,
    // after a test that freed its handle early.
    brivant_search_free(s);
    brivant_terminal_free(t);
  }

  uint32_t status() {
    // The preset is not a status the tests expect, and EXPECT_EQ does not stop the test, so a get
    // that writes nothing shows up in the caller's comparison too.
    uint32_t st = 99;
    EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_STATUS, &st), BRIVANT_SUCCESS);
    return st;
  }
  uint64_t total() {
    uint64_t n = 99;
    EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_TOTAL, &n), BRIVANT_SUCCESS);
    return n;
  }

  BrivantTerminal* t = nullptr;
  BrivantSearch* s = nullptr;
};

TEST_F(SearchC, NewHandleHasNothing) {
  // Without a query there is nothing left to search, so the status is complete and does not ask
  // for a feed.
  EXPECT_EQ(status(), BRIVANT_SEARCH_COMPLETE);
  EXPECT_EQ(total(), 0u);
  uint64_t i;
  EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_SELECTED_INDEX, &i), BRIVANT_NO_VALUE);
  EXPECT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr), BRIVANT_NO_VALUE);
  BrivantString q;
  EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_QUERY, &q), BRIVANT_NO_VALUE);
  // The count starts at 7 so that the zero below proves the call wrote it. A null buffer with no
  // capacity is enough when there is nothing to return.
  BrivantSearchMatchList list{nullptr, 0, 7};
  EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_VIEWPORT_MATCHES, &list), BRIVANT_SUCCESS);
  EXPECT_EQ(list.count, 0u);
  // Feeding and ticking without a query succeed, so a caller can keep its loop running while no
  // search is active.
  EXPECT_EQ(brivant_search_feed(s), BRIVANT_SUCCESS);
  EXPECT_EQ(brivant_search_tick(s, nullptr), BRIVANT_SUCCESS);
}

TEST_F(SearchC, BadArguments) {
  // A non-null start value shows that a failed creation clears the out pointer; with null the
  // check below would prove nothing.
  BrivantSearch* out = reinterpret_cast<BrivantSearch*>(1);
  EXPECT_EQ(brivant_search_new(nullptr, nullptr, t), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_search_new(nullptr, &out, nullptr), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(brivant_search_set(nullptr, BRIVANT_SEARCH_OPT_QUERY, nullptr), BRIVANT_INVALID_VALUE);
  // Null bytes with a length of 3 are an error, unlike a null option value, which clears the
  // query.
  const BrivantString null_bytes{nullptr, 3};
  EXPECT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_QUERY, &null_bytes), BRIVANT_INVALID_VALUE);
  // The select options take no value, so even a valid pointer is refused.
  int dummy = 0;
  EXPECT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, &dummy), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_PREV, &dummy), BRIVANT_INVALID_VALUE);
  // Modes 0 and 1 are accepted elsewhere in the tests; 2 is the first value past them.
  const uint32_t two = 2;
  EXPECT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SCROLL_MODE, &two), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_STATUS, nullptr), BRIVANT_INVALID_VALUE);
  uint32_t v;
  EXPECT_EQ(brivant_search_get(nullptr, BRIVANT_SEARCH_DATA_STATUS, &v), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_search_feed(nullptr), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_search_tick(nullptr, nullptr), BRIVANT_INVALID_VALUE);
  brivant_search_free(nullptr);
}

TEST_F(SearchC, UnknownKindsWarnOnce) {
  brivant::lib::LogCapture log;
  uint32_t v;
  // Neither 8 nor 9 is a known kind. Each bad call must log exactly one line that carries the raw
  // number, so two calls give two lines, in call order.
  EXPECT_EQ(brivant_search_get(s, 8, &v), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_search_set(s, 9, nullptr), BRIVANT_INVALID_VALUE);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].scope, "search_c");
  EXPECT_EQ(log.lines()[0].message, "search_get invalid data value=8");
  EXPECT_EQ(log.lines()[0].level, 1u);
  EXPECT_EQ(log.lines()[1].message, "search_set invalid option value=9");
}

TEST_F(SearchC, ScrollModeSurvivesQueries) {
  const uint32_t one = 1;
  ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SCROLL_MODE, &one), BRIVANT_SUCCESS);
  ASSERT_EQ(setQuery(s, "abc"), BRIVANT_SUCCESS);
  // A null value clears the query: the status returns to complete and there is no query to read,
  // but the scroll mode set before stays.
  ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_QUERY, nullptr), BRIVANT_SUCCESS);
  uint32_t mode = 9;
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_SCROLL_MODE, &mode), BRIVANT_SUCCESS);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(status(), BRIVANT_SEARCH_COMPLETE);
  BrivantString q;
  EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_QUERY, &q), BRIVANT_NO_VALUE);
  // For the scroll mode, null means back to the default, 0.
  ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SCROLL_MODE, nullptr), BRIVANT_SUCCESS);
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_SCROLL_MODE, &mode), BRIVANT_SUCCESS);
  EXPECT_EQ(mode, 0u);
}

TEST_F(SearchC, SameQueryInOtherCaseKeepsProgressLongerOneRestarts) {
  // One match in each row, numbered from the bottom: "abc three" is index 0, "ABC two" index 1 and
  // "abc one" index 2.
  write(t, "abc one\r\nxx ABC two\r\nabc three\r\n");
  ASSERT_EQ(setQuery(s, "abc"), BRIVANT_SUCCESS);
  // A new query has looked at no text yet: it reports no matches and needs a feed before ticks can
  // make progress.
  EXPECT_EQ(status(), BRIVANT_SEARCH_FEED_REQUIRED);
  EXPECT_EQ(total(), 0u);
  ASSERT_TRUE(runToCompletion(s));
  EXPECT_EQ(total(), 3u);
  // With nothing selected, the first step selects index 0, and the second moves up to index 1.
  ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr), BRIVANT_SUCCESS);
  ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr), BRIVANT_SUCCESS);

  // This differs from the current query only in ASCII case, so nothing restarts: the three matches
  // are there without a feed, index 1 stays selected, and the query reads back in its first
  // spelling.
  ASSERT_EQ(setQuery(s, "AbC"), BRIVANT_SUCCESS);
  EXPECT_EQ(total(), 3u);
  uint64_t i = 9;
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_SELECTED_INDEX, &i), BRIVANT_SUCCESS);
  EXPECT_EQ(i, 1u);
  BrivantString q;
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_QUERY, &q), BRIVANT_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(q.ptr), q.len), "abc");

  // A longer query drops the old results, although its matches could only lie among them. It then
  // finds "ABC two" and "abc three" but not "abc one", hence 2.
  ASSERT_EQ(setQuery(s, "abc t"), BRIVANT_SUCCESS);
  EXPECT_EQ(total(), 0u);
  EXPECT_EQ(status(), BRIVANT_SEARCH_FEED_REQUIRED);
  ASSERT_TRUE(runToCompletion(s));
  EXPECT_EQ(total(), 2u);
}

TEST_F(SearchC, MatchListsReportTheirCount) {
  write(t, "abc one\r\nabc two\r\nabc three\r\n");
  ASSERT_EQ(setQuery(s, "abc"), BRIVANT_SUCCESS);
  ASSERT_TRUE(runToCompletion(s));
  // A list with no capacity asks for the size: the call fails with out of space but still writes
  // the count, 3, which the caller uses to size its buffer.
  BrivantSearchMatchList list{nullptr, 0, 0};
  EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_ALL_MATCHES, &list), BRIVANT_OUT_OF_SPACE);
  EXPECT_EQ(list.count, 3u);
  // Claiming room for three matches without a buffer is a bad argument, not a question about the
  // size.
  list.capacity = 3;
  EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_ALL_MATCHES, &list), BRIVANT_INVALID_VALUE);
  std::vector<BrivantSelectionRange> buf(3);
  list.matches = buf.data();
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_ALL_MATCHES, &list), BRIVANT_SUCCESS);
  EXPECT_EQ(list.count, 3u);
  // Index 0 is the lowest match: "abc three" on row 2.
  EXPECT_EQ(buf[0].size, sizeof(BrivantSelectionRange));
  EXPECT_EQ(buf[0].start.size, sizeof(BrivantGridRef));
  EXPECT_EQ(buf[0].start.y, 2u);
  EXPECT_EQ(buf[0].start.x, 0u);
  // The end cell is inclusive: "abc" covers columns 0 to 2.
  EXPECT_EQ(buf[0].end.x, 2u);
  EXPECT_FALSE(buf[0].rectangle);
  EXPECT_EQ(buf[2].start.y, 0u);
  // The selected match is the one the terminal can show as its selection.
  ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr), BRIVANT_SUCCESS);
  BrivantSelectionRange sel;
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_SELECTED_MATCH, &sel), BRIVANT_SUCCESS);
  EXPECT_EQ(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SELECTION, &sel), BRIVANT_SUCCESS);

  ASSERT_EQ(setQuery(s, "zzz"), BRIVANT_SUCCESS);
  ASSERT_TRUE(runToCompletion(s));
  // With no matches the same null list succeeds instead of running out of space, and the stale 5
  // is overwritten with 0.
  BrivantSearchMatchList none{nullptr, 0, 5};
  EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_ALL_MATCHES, &none), BRIVANT_SUCCESS);
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr), BRIVANT_NO_VALUE);
}

// The viewport, scrolled back onto the page that holds the active area, shows rows the program
// then rewrites while the same output starts a new page: the viewport's matches follow the rows.
TEST(SearchViewport, MatchesFollowRowsRewrittenBeforeTheyWentIntoHistory) {
  BrivantTerminal* t = nullptr;
  ASSERT_EQ(brivant_terminal_new(nullptr, &t, 300, 5), BRIVANT_SUCCESS);
  BrivantSearch* s = nullptr;
  ASSERT_EQ(brivant_search_new(nullptr, &s, t), BRIVANT_SUCCESS);
  std::string lines;
  for (int i = 0; i < 154; i++) lines += "line " + std::to_string(i) + "\r\n";
  write(t, lines + "\x1b[1;10Hzq\x1b[2;10Hzq\x1b[3;10Hzq\x1b[4;10Hzq\x1b[5;1H");
  ASSERT_EQ(setQuery(s, "zq"), BRIVANT_SUCCESS);
  ASSERT_TRUE(runToCompletion(s));
  BrivantScrollViewport up{};
  up.tag = BRIVANT_SCROLL_VIEWPORT_DELTA;
  up.value.delta = -3;
  brivant_terminal_scroll_viewport(t, up);
  ASSERT_EQ(brivant_search_feed(s), BRIVANT_SUCCESS);
  ASSERT_TRUE(runToCompletion(s));
  std::vector<BrivantSelectionRange> buf(16);
  BrivantSearchMatchList list{buf.data(), buf.size(), 0};
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_VIEWPORT_MATCHES, &list), BRIVANT_SUCCESS);
  ASSERT_GT(list.count, 0u);

  // Erases the screen, writes two rows without "zq", then scrolls five times from the bottom row.
  // All the rewritten rows are thus in the history before the search is fed again.
  write(t, "\x1b[H\x1b[2Jnew text\r\nmore text\r\n\x1b[5;1H\r\n\r\n\r\n\r\n\r\n");
  ASSERT_EQ(brivant_search_feed(s), BRIVANT_SUCCESS);
  ASSERT_TRUE(runToCompletion(s));
  list = {buf.data(), buf.size(), 0};
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_VIEWPORT_MATCHES, &list), BRIVANT_SUCCESS);
  // The matches listed before belong to text that is gone. Neither the viewport list nor the total
  // may keep them.
  EXPECT_EQ(list.count, 0u);
  uint64_t total = 99;
  ASSERT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_TOTAL, &total), BRIVANT_SUCCESS);
  EXPECT_EQ(total, 0u);
  brivant_search_free(s);
  brivant_terminal_free(t);
}

TEST_F(SearchC, TerminalFreedFirstDetachesTheSearch) {
  write(t, "abc\r\n");
  ASSERT_EQ(setQuery(s, "abc"), BRIVANT_SUCCESS);
  ASSERT_TRUE(runToCompletion(s));
  ASSERT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr), BRIVANT_SUCCESS);
  // A second search, without a query, checks that freeing the terminal detaches every search on it
  // and not just one.
  BrivantSearch* second = nullptr;
  ASSERT_EQ(brivant_search_new(nullptr, &second, t), BRIVANT_SUCCESS);
  brivant_terminal_free(t);
  // Keeps TearDown from freeing the terminal twice. The detached search is still freed there.
  t = nullptr;
  // From here on each call on the detached handle, reads included, answers invalid value; freeing
  // it remains allowed.
  EXPECT_EQ(setQuery(s, "abd"), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_search_feed(s), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_search_tick(s, nullptr), BRIVANT_INVALID_VALUE);
  uint64_t n;
  EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_TOTAL, &n), BRIVANT_INVALID_VALUE);
  brivant_search_free(second);
}

TEST_F(SearchC, FreeingASearchLeavesTheTerminalsOtherSearchesAttached) {
  BrivantSearch* second = nullptr;
  ASSERT_EQ(brivant_search_new(nullptr, &second, t), BRIVANT_SUCCESS);
  // Removes the older of the two searches. The other must still work afterwards and still be
  // detached when the terminal is freed before it.
  brivant_search_free(s);
  s = nullptr;
  write(t, "abc\r\n");
  ASSERT_EQ(setQuery(second, "abc"), BRIVANT_SUCCESS);
  ASSERT_TRUE(runToCompletion(second));
  EXPECT_EQ(allMatches(second).size(), 1u);
  brivant_terminal_free(t);
  t = nullptr;
  brivant_search_free(second);
}

}  // namespace

// One allocation of a feed fails, on a terminal that has used the alternate screen (whose search
// is made and complete): until a feed has found every match the search never says it is
// complete, and the next feeds find them all.
TEST(SearchOutOfMemory, AFailedFeedAsksForAnotherUntilEveryMatchIsFound) {
  // Entering and leaving the alternate screen gives the terminal a second screen. The 60 lines
  // then overflow the 24 rows, so 37 matches lie in the history and 23 in the active area.
  std::string out = "\x1b[?1049hpager\x1b[?1049l";
  for (int i = 0; i < 60; i++) out += "line " + std::to_string(i) + " needle\r\n";
  struct Run {
    BrivantTerminal* t = nullptr;
    BrivantSearch* s = nullptr;
    // Only the search allocates from here; the terminal uses the default allocator, so an injected
    // failure hits the search alone. The destructor frees the search before this member goes away.
    brivant::lib::FailingAllocator alloc;
    explicit Run(const std::string& out) {
      EXPECT_EQ(brivant_terminal_new(nullptr, &t, 80, 24), BRIVANT_SUCCESS);
      write(t, out);
      EXPECT_EQ(brivant_search_new(alloc.cAllocator(), &s, t), BRIVANT_SUCCESS);
      EXPECT_EQ(setQuery(s, "needle"), BRIVANT_SUCCESS);
    }
    ~Run() {
      brivant_search_free(s);
      brivant_terminal_free(t);
    }
    // Ticks while running; the status then.
    uint32_t settle() {
      BrivantSearchStatus st = BRIVANT_SEARCH_RUNNING;
      // The limit keeps a search that never leaves the running state from hanging the test.
      for (int i = 0; i < 1000 && st == BRIVANT_SEARCH_RUNNING; i++) brivant_search_tick(s, &st);
      return st;
    }
    uint64_t total() {
      uint64_t n = 0;
      EXPECT_EQ(brivant_search_get(s, BRIVANT_SEARCH_DATA_TOTAL, &n), BRIVANT_SUCCESS);
      return n;
    }
  };
  size_t feed_allocations = 0;
  {
    // A run without failures measures how many allocations one feed makes, which sets how many
    // failing runs follow.
    Run plain(out);
    const size_t before = plain.alloc.allocations();
    ASSERT_EQ(brivant_search_feed(plain.s), BRIVANT_SUCCESS);
    feed_allocations = plain.alloc.allocations() - before;
    plain.settle();
    ASSERT_EQ(plain.total(), 60u);
  }
  // With a count of zero the loop below would pass without testing anything.
  ASSERT_GT(feed_allocations, 0u);
  for (size_t n = 0; n < feed_allocations; n++) {
    SCOPED_TRACE(n);
    Run run(out);
    // Armed after the constructor, so the search and its query already exist and it is the feed
    // that meets the failure.
    run.alloc.failAt(n);
    brivant_search_feed(run.s);
    run.alloc.neverFail();
    // No further feed happens before this status is read. Complete is acceptable only if all 60
    // matches are already there; otherwise the search has to ask for more.
    const uint32_t st = run.settle();
    if (st == BRIVANT_SEARCH_COMPLETE) {
      EXPECT_EQ(run.total(), 60u);
    }
    EXPECT_TRUE(runToCompletion(run.s));
    EXPECT_EQ(run.total(), 60u);
  }
  // Selecting makes the screen's search first: without memory for it, that is the answer.
  Run starved(out);
  starved.alloc.failAt(0, true);
  EXPECT_EQ(brivant_search_set(starved.s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr),
            BRIVANT_OUT_OF_MEMORY);
  starved.alloc.neverFail();
  // The same call succeeds once memory is back, still without a feed: the failure left the handle
  // usable, and selecting finds a match by itself.
  EXPECT_EQ(brivant_search_set(starved.s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr),
            BRIVANT_SUCCESS);
}
