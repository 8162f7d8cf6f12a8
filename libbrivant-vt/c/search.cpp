// brivant_search_*: the search handle over a terminal handle. A handle holds its own copy of
// the query and, while a query is active, the terminal search doing the work. The terminal
// handle keeps the handles attached to it and detaches them when it is freed first.
#include <cstddef>
#include <cstring>

#include "c/result.h"
#include "c/terminal.h"
#include "lib/log.h"
#include "screen/Terminal.h"
#include "search/TerminalSearch.h"

namespace brivant::terminal::c::search {

namespace {

using ::brivant::terminal::search::terminal::TerminalSearch;
using highlight::Flattened;
namespace sliding_window = ::brivant::terminal::search::sliding_window;
using TerminalHandle = c::terminal::TerminalHandle;

constexpr log::Logger kLog = log::scoped("search_c");

// `active`, `search` and `query` change together: `setQuery` fills all three only once every
// allocation has succeeded, and `stop` clears all three. Code that has checked `active` can
// therefore use `search` without a null check.
struct SearchHandle {
  explicit SearchHandle(Allocator a) : alloc(a) {}

  Allocator alloc;
  // Borrowed, not owned. Becomes null when the terminal goes first, after which the handle can do
  // little more than be freed or have its scroll mode read and set.
  TerminalHandle* terminal = nullptr;
  TerminalSearch* search = nullptr;
  bool active = false;
  // Either 0 or 1, as `brivant_search_set` rejects larger values. It is handed to the search at
  // each selection, so a change takes effect at the next one.
  uint8_t scroll_mode = 0;
  // Owned by the handle and allocated from `alloc`; empty while no query is active.
  std::span<uint8_t> query;  // the active query's bytes
};

SearchHandle* fromC(BrivantSearch* s) { return reinterpret_cast<SearchHandle*>(s); }

// Callback registered through `attachSearch`, with the object type erased. It drops only the
// pointer; the search and the query bytes stay allocated until `brivant_search_free`, because
// `setQuery` refuses to work without a terminal.
void detach(void* object) { static_cast<SearchHandle*>(object)->terminal = nullptr; }

::brivant::terminal::Terminal* terminalOf(const SearchHandle* h) {
  return h == nullptr || h->terminal == nullptr ? nullptr : h->terminal->terminal;
}

// Destroys the search before freeing the bytes it was created from. The terminal passed along is
// null once the handle has been detached, which tells `destroy` that there is no terminal to work
// with.
void stop(SearchHandle& h) {
  TerminalSearch::destroy(h.search, terminalOf(&h));
  h.search = nullptr;
  h.active = false;
  h.alloc.free(h.query);
  h.query = {};
}

// Compares byte by byte after ASCII folding, so "Foo" and "foo" are equal, while bytes differing
// in any other way are not.
bool sameFolded(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (sliding_window::foldAscii(a[i]) != sliding_window::foldAscii(b[i])) return false;
  }
  return true;
}

// Needs at least one chunk, since it reads the first and the last. A chunk's `end` is exclusive
// but the C range is inclusive: if the last chunk covers rows 3 up to `end` 6, the range ends on
// row 5.
BrivantSelectionRange toRange(const Flattened& m) {
  BrivantSelectionRange r{};
  r.size = sizeof(BrivantSelectionRange);
  const Flattened::Chunk& first = m.chunks.front();
  const Flattened::Chunk& last = m.chunks.back();
  r.start = BrivantGridRef{sizeof(BrivantGridRef), first.node, m.top_x, first.start};
  r.end = BrivantGridRef{sizeof(BrivantGridRef), last.node, m.bot_x,
                         static_cast<uint16_t>(last.end - 1)};
  r.rectangle = false;
  return r;
}

// Reduces up to two screen searches to one answer. A scan in progress on either outranks one that
// waits for a feed, so a caller ticks while there is work and feeds only when ticking can't
// advance.
uint32_t status(const SearchHandle& h) {
  if (!h.active) return BRIVANT_SEARCH_COMPLETE;
  // Without any screen search there is nothing to tick yet; a feed has to come first.
  if (!h.search->anyScreenSearch()) return BRIVANT_SEARCH_FEED_REQUIRED;
  using ::brivant::terminal::search::screen::ScreenSearch;
  using State = ScreenSearch::State;
  bool running = false;
  bool waiting = false;
  for (size_t k = 0; k < 2; k++) {
    const ScreenSearch* s = h.search->screenSearch(k);
    if (s == nullptr) continue;
    running |= s->state() == State::active_scan || s->state() == State::history_scan;
    waiting |= s->state() == State::waiting;
  }
  if (running) return BRIVANT_SEARCH_RUNNING;
  return waiting || h.search->retryPending() ? BRIVANT_SEARCH_FEED_REQUIRED
                                             : BRIVANT_SEARCH_COMPLETE;
}

BrivantResultCode setQuery(SearchHandle& h, const void* value) {
  ::brivant::terminal::Terminal* t = terminalOf(&h);
  if (t == nullptr) return BRIVANT_INVALID_VALUE;
  const auto* view = static_cast<const BrivantString*>(value);
  // A null value and an empty string both clear the query.
  if (view == nullptr || view->len == 0) {
    stop(h);
    return BRIVANT_SUCCESS;
  }
  if (view->ptr == nullptr) return BRIVANT_INVALID_VALUE;
  const std::span<const uint8_t> bytes(view->ptr, view->len);
  // A query differing only in ASCII case keeps the running search with its progress. The stored
  // bytes stay as first given: after "Foo", setting "foo" still reads back "Foo".
  if (h.active && sameFolded(h.query, bytes)) return BRIVANT_SUCCESS;
  auto copy = h.alloc.alloc<uint8_t>(bytes.size());
  if (!copy) return BRIVANT_OUT_OF_MEMORY;
  std::memcpy(copy->data(), bytes.data(), bytes.size());
  auto made = TerminalSearch::create(h.alloc, *copy);
  if (!made) {
    h.alloc.free(*copy);
    return BRIVANT_OUT_OF_MEMORY;
  }
  // The old search goes only after the new one exists, so running out of memory above leaves the
  // previous query working. Copying first also lets the caller pass the very view that reading the
  // query returned, as `stop` frees those bytes.
  stop(h);
  h.query = *copy;
  h.search = *made;
  h.active = true;
  return BRIVANT_SUCCESS;
}

BrivantResultCode select(SearchHandle& h, bool previous) {
  ::brivant::terminal::Terminal* t = terminalOf(&h);
  if (t == nullptr) return BRIVANT_INVALID_VALUE;
  if (!h.active) return BRIVANT_NO_VALUE;
  const auto r = h.search->select(*t, previous, h.scroll_mode);
  if (!r) return BRIVANT_OUT_OF_MEMORY;
  // A selection that finds nothing to select reports no value, the same code as having no query.
  return r->selected ? BRIVANT_SUCCESS : BRIVANT_NO_VALUE;
}

// Writes all matches or none. With capacity 4 and 6 matches, `count` becomes 6 and nothing is
// written, so the caller can size its array and call again. Capacity 0 with a null array thus
// works as a size query.
BrivantResultCode writeList(BrivantSearchMatchList& out, size_t n, auto&& matchAt) {
  if (out.capacity < n) {
    out.count = n;
    return BRIVANT_OUT_OF_SPACE;
  }
  if (n == 0) {
    out.count = 0;
    return BRIVANT_SUCCESS;
  }
  if (out.matches == nullptr) return BRIVANT_INVALID_VALUE;
  for (size_t i = 0; i < n; i++) out.matches[i] = toRange(matchAt(i));
  out.count = n;
  return BRIVANT_SUCCESS;
}

}  // namespace

}  // namespace brivant::terminal::c::search

// The C structs cross the library boundary, so their layout is pinned here: pointer at 0, capacity
// at 8, count at 16, which holds for 64-bit targets.
static_assert(sizeof(BrivantSearchMatchList) == 24 &&
              offsetof(BrivantSearchMatchList, capacity) == 8 &&
              offsetof(BrivantSearchMatchList, count) == 16);
static_assert(sizeof(BrivantString) == 16 && offsetof(BrivantString, len) == 8);
static_assert(sizeof(BrivantSearchStatus) == 4);

namespace cs = brivant::terminal::c::search;

extern "C" {

BRIVANT_API BrivantResultCode brivant_search_new(const BrivantCAllocator* allocator,
                                                 BrivantSearch** out, BrivantTerminal* terminal) {
  if (out == nullptr) return BRIVANT_INVALID_VALUE;
  *out = nullptr;
  if (terminal == nullptr) return BRIVANT_INVALID_VALUE;
  const brivant::Allocator alloc = brivant::lib::allocator::fromC(allocator);
  auto h = alloc.create<cs::SearchHandle>(alloc);
  if (!h) return BRIVANT_OUT_OF_MEMORY;
  brivant::terminal::c::terminal::TerminalHandle& th =
      *brivant::terminal::c::terminal::fromC(terminal);
  // The terminal records the handle and the callback, so the handle must be destroyed here if
  // attaching fails, and `*out` stays null.
  if (auto r = brivant::terminal::c::terminal::attachSearch(th, {*h, &cs::detach}); !r) {
    alloc.destroy(*h);
    return BRIVANT_OUT_OF_MEMORY;
  }
  (*h)->terminal = &th;
  *out = reinterpret_cast<BrivantSearch*>(*h);
  return BRIVANT_SUCCESS;
}

BRIVANT_API void brivant_search_free(BrivantSearch* search) {
  cs::SearchHandle* h = cs::fromC(search);
  if (h == nullptr) return;
  // Unregister first, so that the terminal can't later call `detach` on freed memory.
  if (h->terminal != nullptr) brivant::terminal::c::terminal::detachSearch(*h->terminal, h);
  // Tracked positions go back to the page lists only while the terminal exists.
  cs::stop(*h);
  // Copied out because `destroy` ends the handle that holds the allocator.
  const brivant::Allocator alloc = h->alloc;
  alloc.destroy(h);
}

BRIVANT_API BrivantResultCode brivant_search_set(BrivantSearch* search, uint32_t option,
                                                 const void* value) {
  cs::SearchHandle* h = cs::fromC(search);
  switch (option) {
    case BRIVANT_SEARCH_OPT_QUERY:
      if (h == nullptr) return BRIVANT_INVALID_VALUE;
      return cs::setQuery(*h, value);
    case BRIVANT_SEARCH_OPT_SELECT_NEXT:
    case BRIVANT_SEARCH_OPT_SELECT_PREV:
      // Selecting takes no argument, so a non-null value is rejected rather than ignored.
      if (value != nullptr || h == nullptr) return BRIVANT_INVALID_VALUE;
      return cs::select(*h, option == BRIVANT_SEARCH_OPT_SELECT_PREV);
    case BRIVANT_SEARCH_OPT_SCROLL_MODE: {
      if (h == nullptr) return BRIVANT_INVALID_VALUE;
      if (value == nullptr) {
        h->scroll_mode = 0;
        return BRIVANT_SUCCESS;
      }
      uint32_t mode;
      // Copying the bytes puts no alignment demand on the caller's pointer.
      std::memcpy(&mode, value, sizeof mode);
      if (mode >= 2) return BRIVANT_INVALID_VALUE;
      h->scroll_mode = static_cast<uint8_t>(mode);
      return BRIVANT_SUCCESS;
    }
    default:
      cs::kLog.warn("search_set invalid option value=", option);
      return BRIVANT_INVALID_VALUE;
  }
}

BRIVANT_API BrivantResultCode brivant_search_get(BrivantSearch* search, uint32_t kind, void* out) {
  if (kind > BRIVANT_SEARCH_DATA_SCROLL_MODE) {
    cs::kLog.warn("search_get invalid data value=", kind);
    return BRIVANT_INVALID_VALUE;
  }
  cs::SearchHandle* h = cs::fromC(search);
  if (out == nullptr || h == nullptr) return BRIVANT_INVALID_VALUE;
  // Answered before the terminal check, so it can still be read after the terminal is gone.
  if (kind == BRIVANT_SEARCH_DATA_SCROLL_MODE) {
    *static_cast<uint32_t*>(out) = h->scroll_mode;
    return BRIVANT_SUCCESS;
  }
  // A detached search's matches would name pages that no longer exist.
  if (h->terminal == nullptr) return BRIVANT_INVALID_VALUE;
  using brivant::terminal::search::screen::ScreenSearch;
  ScreenSearch* cur = h->active ? h->search->current() : nullptr;
  switch (kind) {
    case BRIVANT_SEARCH_DATA_STATUS:
      *static_cast<uint32_t*>(out) = cs::status(*h);
      return BRIVANT_SUCCESS;
    case BRIVANT_SEARCH_DATA_QUERY:
      // The view returned points into the handle's own bytes and holds only until the query is
      // replaced or cleared, or the handle is freed.
      if (!h->active) return BRIVANT_NO_VALUE;
      *static_cast<BrivantString*>(out) = BrivantString{h->query.data(), h->query.size()};
      return BRIVANT_SUCCESS;
    case BRIVANT_SEARCH_DATA_TOTAL:
      *static_cast<uint64_t*>(out) = cur == nullptr ? 0 : cur->total();
      return BRIVANT_SUCCESS;
    case BRIVANT_SEARCH_DATA_SELECTED_INDEX:
    case BRIVANT_SEARCH_DATA_SELECTED_MATCH: {
      // Index and match share this check, so `selectedIndex` is dereferenced only when a selected
      // match exists.
      const auto m = cur == nullptr ? std::nullopt : cur->selectedMatch();
      if (!m) return BRIVANT_NO_VALUE;
      if (kind == BRIVANT_SEARCH_DATA_SELECTED_INDEX) {
        *static_cast<uint64_t*>(out) = *cur->selectedIndex();
      } else {
        *static_cast<BrivantSelectionRange*>(out) = cs::toRange(*m);
      }
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_SEARCH_DATA_ALL_MATCHES: {
      auto& list = *static_cast<BrivantSearchMatchList*>(out);
      // Without a current screen search the count is 0, and `writeList` then never calls the
      // lambda that dereferences `cur`.
      const size_t n = cur == nullptr ? 0 : cur->total();
      return cs::writeList(
          list, n, [&](size_t i) -> const auto& { return cur->match(i); });
    }
    case BRIVANT_SEARCH_DATA_VIEWPORT_MATCHES: {
      auto& list = *static_cast<BrivantSearchMatchList*>(out);
      if (!h->active) {
        list.count = 0;
        return BRIVANT_SUCCESS;
      }
      // Viewport matches are recomputed on demand, so this read can run out of memory; `count` is
      // then set to 0 so that no old number is taken for a result.
      if (h->search->viewportStale()) {
        if (auto r = h->search->recomputeViewportMatches(); !r) {
          list.count = 0;
          return BRIVANT_OUT_OF_MEMORY;
        }
      }
      const auto matches = h->search->viewportMatches();
      return cs::writeList(
          list, matches.size(), [&](size_t i) -> const auto& { return matches[i]; });
    }
    default:
      return BRIVANT_INVALID_VALUE;
  }
}

BRIVANT_API BrivantResultCode brivant_search_feed(BrivantSearch* search) {
  cs::SearchHandle* h = cs::fromC(search);
  brivant::terminal::Terminal* t = cs::terminalOf(h);
  if (t == nullptr) return BRIVANT_INVALID_VALUE;
  // With no active query a feed does nothing and still succeeds.
  if (h->active) h->search->feed(*t, true);
  return BRIVANT_SUCCESS;
}

BRIVANT_API BrivantResultCode brivant_search_tick(BrivantSearch* search, BrivantSearchStatus* out) {
  cs::SearchHandle* h = cs::fromC(search);
  brivant::terminal::Terminal* t = cs::terminalOf(h);
  if (t == nullptr) return BRIVANT_INVALID_VALUE;
  if (h->active) h->search->tick();
  // Taken after the tick, so it tells whether to tick again, feed or stop. `out` may be null.
  if (out != nullptr) *out = static_cast<BrivantSearchStatus>(cs::status(*h));
  return BRIVANT_SUCCESS;
}

}  // extern "C"
