// The search of one query over one screen: its active area, rescanned whole on each reload, and
// its scrollback, scanned once from the bottom upward in steps paced by the terminal search.
// Matches are kept in two lists that together define the selection index: index 0 is the
// lowest active match, indices grow upward through the active area and then the history.
// The scrollback's page-list search (PageListSearch) lives here, its only user.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "datastruct/ArrayList.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/log.h"
#include "page/PageList.h"
#include "search/SlidingWindow.h"
#include "search/highlight.h"

namespace brivant::terminal {
class Screen;
}

namespace brivant::terminal::search::pagelist {

// The scrollback part of a screen search: a reverse window and a tracked pin on the page most
// recently added to it.
struct PageListSearch {
  PageList* list = nullptr;
  sliding_window::SlidingWindow* window = nullptr;
  PageList::Pin* feed_pin = nullptr;
};

}  // namespace brivant::terminal::search::pagelist

namespace brivant::terminal::search::screen {

inline constexpr log::Logger kLog = log::scoped("search_screen");

class ScreenSearch {
 public:
  enum class State : uint8_t { active_scan = 0, history_scan = 1, waiting = 2, complete = 3 };

  struct Selected {
    bool selected = false;
  };

  // A search of `screen` for `query`, with its active area scanned once. On failure nothing
  // stays allocated or tracked.
  [[nodiscard]] static Result<ScreenSearch*> create(Allocator alloc, Screen& screen,
                                                    std::span<const uint8_t> query);
  // Releases the search; tracked pins go back to the page list only with `untrack` (the screen
  // still exists).
  static void destroy(ScreenSearch* s, bool untrack);

  [[nodiscard]] Result<void> reloadActive();
  // Rebuilds the whole search when the screen's size changed; true when it did.
  [[nodiscard]] Result<bool> resetIfDimensionsChanged();
  // Takes every match of the active window into the active results; state 0 becomes 1.
  [[nodiscard]] Result<void> tickActive();
  // Tick in state 1: takes the history window's matches.
  [[nodiscard]] Result<void> historyDrain();
  // Feed in states 2 and 3: gives the history window about a query's length of older text.
  [[nodiscard]] Result<void> historyFeed();
  void pruneHistory();

  [[nodiscard]] Result<Selected> select(bool previous);
  [[nodiscard]] Result<Selected> selectNext();
  [[nodiscard]] Result<Selected> selectPrev();
  std::optional<highlight::Flattened> selectedMatch() const;
  std::optional<size_t> selectedIndex() const {
    return selection_ ? std::optional<size_t>(selection_->index) : std::nullopt;
  }

  State state() const { return state_; }
  Screen& screen() const { return *screen_; }
  size_t activeCount() const { return active_results_.size(); }
  size_t historyCount() const { return history_results_.size(); }
  size_t total() const { return activeCount() + historyCount(); }
  // The match with this selection index.
  const highlight::Flattened& match(size_t index) const;

  ScreenSearch(const ScreenSearch&) = delete;
  ScreenSearch& operator=(const ScreenSearch&) = delete;

  // Use create(); public for the allocator's in-place construction.
  ScreenSearch(Allocator alloc, Screen& screen);

 private:
  struct History {
    pagelist::PageListSearch search;
    PageList::Pin* start_pin = nullptr;
    // The page the reverse window began with (the top page when the history was made): its
    // matches are active results or are taken over when the active area moves down.
    PageList::Node* origin = nullptr;
    uint64_t origin_serial = 0;
  };
  struct Selection {
    size_t index = 0;
    PageList::Pin* first = nullptr;
    PageList::Pin* last = nullptr;
  };

  [[nodiscard]] Result<void> init(std::span<const uint8_t> query);
  void release(bool untrack);
  void releaseHistory(bool untrack);
  void dropSelection();
  void swapWith(ScreenSearch& o);
  PageList& list() const;
  bool keepsHistory() const;
  // Every chunk of the match names a page still in the list under the same serial.
  bool resultValid(const highlight::Flattened& f) const;
  [[nodiscard]] Result<void> rescanActive();
  [[nodiscard]] Result<void> fillActiveWindow();
  [[nodiscard]] Result<void> updateHistory();
  [[nodiscard]] Result<void> extendHistory();
  [[nodiscard]] Result<Selected> selectIndex(size_t index);
  void reselect(bool previous);

  Allocator alloc_;
  Screen* screen_;
  std::span<uint8_t> query_;
  sliding_window::SlidingWindow* active_window_ = nullptr;
  std::optional<History> history_;
  std::optional<Selection> selection_;
  datastruct::ArrayList<highlight::Flattened> history_results_;  // newest first
  datastruct::ArrayList<highlight::Flattened> active_results_;   // top to bottom
  uint16_t rows_ = 0;
  uint16_t cols_ = 0;
  uint64_t resizes_ = 0;  // the page list's resizes when the dimensions were recorded
  State state_ = State::active_scan;
};

}  // namespace brivant::terminal::search::screen
