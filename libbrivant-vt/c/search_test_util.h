// Test helpers for search: the naive twin (every occurrence of a needle in the formatter's plain
// text of a whole screen, ASCII case folded, mapped back to cells through the pin map, in
// selection-index order) and a driver that runs a C search handle to completion. Header only,
// free of GoogleTest so that the fuzz target can use it.
#pragma once

#include <brivant/vt.h>

#include <string>
#include <string_view>
#include <vector>

#include "c/terminal.h"
#include "format/formatter.h"
#include "screen/Screen.h"
#include "screen/Terminal.h"

namespace brivant::terminal::search::testing {

struct Match {
  PageList::Node* start_node = nullptr;
  uint16_t start_x = 0, start_y = 0;
  PageList::Node* end_node = nullptr;
  uint16_t end_x = 0, end_y = 0;
  friend bool operator==(const Match&, const Match&) = default;
};

inline std::string describe(const Match& m) {
  return "(" + std::to_string(m.start_x) + "," + std::to_string(m.start_y) + ")-(" +
         std::to_string(m.end_x) + "," + std::to_string(m.end_y) + ")" +
         (m.start_node == m.end_node ? "" : " across pages");
}

inline Match fromRange(const BrivantSelectionRange& r) {
  return Match{static_cast<PageList::Node*>(r.start.node), r.start.x, r.start.y,
               static_cast<PageList::Node*>(r.end.node),   r.end.x,   r.end.y};
}

inline uint8_t foldAscii(uint8_t b) { return (b >= 'A' && b <= 'Z') ? (b | 0x20) : b; }

// Every occurrence (overlapping ones too) of `needle` in the screen's plain text, the one that
// begins lowest on the screen first.
inline std::vector<Match> naiveMatches(Screen& screen, std::string_view needle) {
  formatter::PinMap::Map map(Allocator::c());
  formatter::BufferWriter w(Allocator::c());
  formatter::FormatOptions o;
  o.kind = formatter::FormatKind::plain;
  o.joinWrapped = true;
  o.trimTrailing = true;
  formatter::ScreenFormatter f{
      screen, o, formatter::Content::whole(), formatter::MapRef{Allocator::c(), &map},
      0,      0, formatter::ScreenExtras{}};
  std::vector<Match> out;
  if (!f.format(w) || needle.empty()) return out;
  const std::string_view text = w.written();
  for (size_t i = 0; i + needle.size() <= text.size(); i++) {
    size_t k = 0;
    while (k < needle.size() && foldAscii(static_cast<uint8_t>(text[i + k])) ==
                                    foldAscii(static_cast<uint8_t>(needle[k]))) {
      k++;
    }
    if (k != needle.size()) continue;
    const auto a = map.get(i);
    const auto b = map.get(i + needle.size() - 1);
    if (!a || !b) continue;
    out.push_back(Match{a->node, a->x, a->y, b->node, b->x, b->y});
  }
  std::vector<Match> reversed(out.rbegin(), out.rend());
  return reversed;
}

inline Terminal& terminalOf(BrivantTerminal* t) { return *c::terminal::fromC(t)->terminal; }

inline void write(BrivantTerminal* t, std::string_view bytes) {
  brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

inline BrivantResultCode setQuery(BrivantSearch* s, std::string_view q) {
  const BrivantString v{reinterpret_cast<const uint8_t*>(q.data()), q.size()};
  return brivant_search_set(s, BRIVANT_SEARCH_OPT_QUERY, &v);
}

// Feeds and ticks until the search is complete (at most `max_steps` calls).
inline bool runToCompletion(BrivantSearch* s, size_t max_steps = 1000000) {
  if (brivant_search_feed(s) != BRIVANT_SUCCESS) return false;
  for (size_t i = 0; i < max_steps; i++) {
    BrivantSearchStatus st;
    if (brivant_search_tick(s, &st) != BRIVANT_SUCCESS) return false;
    if (st == BRIVANT_SEARCH_COMPLETE) return true;
    if (st == BRIVANT_SEARCH_FEED_REQUIRED && brivant_search_feed(s) != BRIVANT_SUCCESS) {
      return false;
    }
  }
  return false;
}

// The search's matches in selection-index order.
inline std::vector<Match> allMatches(BrivantSearch* s) {
  BrivantSearchMatchList list{nullptr, 0, 0};
  std::vector<Match> out;
  if (brivant_search_get(s, BRIVANT_SEARCH_DATA_ALL_MATCHES, &list) == BRIVANT_SUCCESS) {
    return out;
  }
  std::vector<BrivantSelectionRange> ranges(list.count);
  list.matches = ranges.data();
  list.capacity = ranges.size();
  if (brivant_search_get(s, BRIVANT_SEARCH_DATA_ALL_MATCHES, &list) != BRIVANT_SUCCESS) return out;
  for (const auto& r : ranges) out.push_back(fromRange(r));
  return out;
}

}  // namespace brivant::terminal::search::testing
