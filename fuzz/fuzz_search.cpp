// Random terminal content and needles: the search, run in steps between pieces of output,
// selections, pruning and resizes, must report only sound matches along the way and end with
// exactly the matches of a naive search over the screen's plain text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "c/search_test_util.h"

namespace {

using brivant::terminal::search::testing::allMatches;
using brivant::terminal::search::testing::Match;
using brivant::terminal::search::testing::naiveMatches;
using brivant::terminal::search::testing::runToCompletion;
using brivant::terminal::search::testing::setQuery;
using brivant::terminal::search::testing::terminalOf;
using brivant::terminal::search::testing::write;

// What content bytes stand for: letters of both cases, spaces, line ends, a wide character, a
// grapheme, a non-ASCII letter and a cursor move up (overwriting earlier rows).
const char* const kPieces[] = {
    "a",         "b",        "A",      "B",    "ab", " ",  "\r\n", "\xE6\xBC\xA2",
    "e\xCC\x81", "\xC3\xA9", "\x1b[A", "aaaa", "c",  "\n", "\r",   "ba"};

// Any strict order over matches will do: node addresses, then rows and columns.
bool before(const Match& a, const Match& b) {
  const auto key = [](const Match& m) {
    return std::tuple(reinterpret_cast<uintptr_t>(m.start_node), m.start_y, m.start_x,
                      reinterpret_cast<uintptr_t>(m.end_node), m.end_y, m.end_x);
  };
  return key(a) < key(b);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "search differs from the naive search: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const uint16_t kCols[] = {5, 33, 300, 1000};
  const uint16_t cols = kCols[data[0] & 3];
  const uint16_t rows = static_cast<uint16_t>(2 + (data[0] >> 2) % 8);
  const bool prune = (data[0] & 0x80) != 0;
  const size_t needle_len = 1 + data[1] % 6;
  data += 2;
  size -= 2;
  if (size < needle_len) return 0;
  std::string needle;
  for (size_t i = 0; i < needle_len; i++) {
    // Needles of letters and non-ASCII bytes: line breaks and blanks between pages are
    // rendered differently by a whole-screen formatter.
    const char* const kNeedle[] = {"a", "b", "A", "B", "\xC3\xA9", "e\xCC\x81", "\xE6\xBC\xA2",
                                   "c"};
    needle += kNeedle[data[i] & 7];
  }
  data += needle_len;
  size -= needle_len;

  BrivantTerminal* t = nullptr;
  if (brivant_terminal_new(nullptr, &t, cols, rows) != BRIVANT_SUCCESS) return 0;
  const uint64_t bytes = 16 << 20;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &bytes);
  if (prune) {
    const uint64_t limit = 1000;
    brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &limit);
  }
  BrivantSearch* s = nullptr;
  if (brivant_search_new(nullptr, &s, t) != BRIVANT_SUCCESS) {
    brivant_terminal_free(t);
    return 0;
  }
  check(setQuery(s, needle) == BRIVANT_SUCCESS, "set query");
  std::string out;
  // The naive search formats the whole screen: a few checks per input keep a run of them on a
  // screen of thousands of wide rows from taking seconds.
  int checks_left = 8;
  for (size_t i = 0; i < size; i++) {
    const uint8_t b = data[i];
    if (b < 0xF0) {
      // Runs: the high bits repeat the piece, so that a little input fills pages.
      const size_t n = size_t{1} << ((b >> 4) % 8);
      for (size_t k = 0; k < n; k++) out += kPieces[b & 15];
      continue;
    }
    write(t, out);
    out.clear();
    switch (b & 7) {
      case 0:
      case 1:
        brivant_search_feed(s);
        break;
      case 2:
        brivant_search_tick(s, nullptr);
        break;
      case 3:
        brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_NEXT, nullptr);
        break;
      case 4:
        brivant_search_set(s, BRIVANT_SEARCH_OPT_SELECT_PREV, nullptr);
        break;
      case 5:
        brivant_terminal_resize(t, static_cast<uint16_t>(cols + (b & 8 ? 7 : 0)), rows, 8, 16);
        break;
      case 6: {
        BrivantSearchMatchList list{nullptr, 0, 0};
        brivant_search_get(s, BRIVANT_SEARCH_DATA_VIEWPORT_MATCHES, &list);
        break;
      }
      case 7: {
        // After a feed, every match reported is in the text, once.
        brivant_search_feed(s);
        if (checks_left == 0) break;
        checks_left--;
        brivant::terminal::Screen& screen = terminalOf(t).screen();
        // Sorted, so that a screen with thousands of matches is checked in n log n.
        std::vector<Match> want = naiveMatches(screen, needle);
        std::vector<Match> got = allMatches(s);
        std::sort(want.begin(), want.end(), before);
        std::sort(got.begin(), got.end(), before);
        for (size_t k = 0; k < got.size(); k++) {
          check(std::binary_search(want.begin(), want.end(), got[k], before),
                "a reported match is not in the text");
          check(k == 0 || !(got[k - 1] == got[k]), "a match reported twice");
        }
        break;
      }
    }
  }
  write(t, out);
  check(runToCompletion(s), "run to completion");
  brivant::terminal::Screen& screen = terminalOf(t).screen();
  check(allMatches(s) == naiveMatches(screen, needle), "final matches");
  check(screen.page_list.verify() == nullptr, "page list");
  brivant_search_free(s);
  brivant_terminal_free(t);
  return 0;
}
