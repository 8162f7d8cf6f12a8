// The search of one query over one terminal: a screen search per screen the terminal has
// (primary and alternate), following which one is active, and the viewport search whose
// matches the embedder reads for highlighting. Driven by feed, tick and select; nothing runs
// in the background.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "datastruct/ArrayList.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/log.h"
#include "search/ScreenSearch.h"
#include "search/ViewportSearch.h"
#include "search/highlight.h"

namespace brivant::terminal {
class Terminal;
enum class ScreenKey : uint32_t;
}  // namespace brivant::terminal

namespace brivant::terminal::search::terminal {

inline constexpr log::Logger kLog = log::scoped("search_terminal");

class TerminalSearch {
 public:
  struct Selected {
    bool selected = false;
  };

  // A search for `query` (copied); no screen searches until the first feed.
  [[nodiscard]] static Result<TerminalSearch*> create(Allocator alloc,
                                                      std::span<const uint8_t> query);
  // Releases everything; tracked pins are given back only for screens that still exist
  // unchanged in `terminal`.
  static void destroy(TerminalSearch* s, ::brivant::terminal::Terminal* terminal);

  void feed(::brivant::terminal::Terminal& terminal, bool reload);
  void tick();
  // scroll_mode 0: a selected match that is not visible is scrolled into view.
  [[nodiscard]] Result<Selected> select(::brivant::terminal::Terminal& terminal, bool previous,
                                        uint32_t scroll_mode);
  [[nodiscard]] Result<void> recomputeViewportMatches();

  // The screen search of the current screen, if made.
  screen::ScreenSearch* current() const { return screens_[current_]; }
  screen::ScreenSearch* screenSearch(size_t key) const { return screens_[key]; }
  bool anyScreenSearch() const { return screens_[0] != nullptr || screens_[1] != nullptr; }
  std::span<const highlight::Flattened> viewportMatches() const {
    return viewport_matches_.items();
  }
  bool viewportStale() const { return stale_; }
  // A screen search the last feed could not make, or an active area it could not reload (its
  // matches are partial until a reload succeeds): another feed is needed, whatever the screen
  // searches' states say.
  bool retryPending() const { return create_failed_ || reload_owed_; }

  TerminalSearch(const TerminalSearch&) = delete;
  TerminalSearch& operator=(const TerminalSearch&) = delete;
  // Use create(); public for the allocator's in-place construction.
  explicit TerminalSearch(Allocator alloc)
      : alloc_(alloc), viewport_(alloc), viewport_matches_(alloc) {}

 private:
  void updateViewport(::brivant::terminal::Terminal& terminal);
  [[nodiscard]] Result<void> rebuildViewport(::brivant::terminal::Terminal& terminal);
  void releaseViewportMatches();
  void resetViewport();

  Allocator alloc_;
  viewport::ViewportSearch viewport_;
  std::array<screen::ScreenSearch*, 2> screens_ = {nullptr, nullptr};
  std::array<::brivant::terminal::Screen*, 2> screen_objects_ = {nullptr, nullptr};
  std::array<uint64_t, 2> generations_ = {0, 0};
  datastruct::ArrayList<highlight::Flattened> viewport_matches_;
  size_t current_ = 0;
  bool stale_ = true;
  bool create_failed_ = false;
  bool reload_owed_ = false;
};

}  // namespace brivant::terminal::search::terminal
