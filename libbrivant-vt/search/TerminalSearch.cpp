/*
 * Keeps up to two screen searches and one viewport window in step with a terminal whose screens
 * may be replaced between calls. A feed drops searches whose screen changed, makes missing ones,
 * reloads the active area when asked and then compares the viewport's pages with the last
 * fingerprint. Ticks advance the scans, while a selection feeds first, so that it works on live
 * screens. A rebuilt window sets stale_, which lets recomputeViewportMatches drain it into owned
 * copies. Clearing the fingerprint is how failures force a rebuild at a later feed.
 */
#include "search/TerminalSearch.h"

#include "screen/Terminal.h"

namespace brivant::terminal::search::terminal {

using ::brivant::terminal::Screen;
using ::brivant::terminal::ScreenKey;
using ::brivant::terminal::Terminal;
using highlight::Flattened;
using screen::ScreenSearch;
using Node = PageList::Node;

namespace {

constexpr const char* kKeyNames[2] = {"primary", "alternate"};

ScreenKey keyOf(size_t k) { return static_cast<ScreenKey>(k); }

}  // namespace

Result<TerminalSearch*> TerminalSearch::create(Allocator alloc, std::span<const uint8_t> query) {
  TerminalSearch* s = BRIVANT_TRY(alloc.create<TerminalSearch>(alloc));
  if (auto r = s->viewport_.window.init(query); !r) {
    // The caller gets only the error, so the half-made object has to be given back here.
    alloc.destroy(s);
    return fail(r.error());
  }
  return s;
}

void TerminalSearch::destroy(TerminalSearch* s, Terminal* terminal) {
  if (s == nullptr) return;
  for (size_t k = 0; k < 2; k++) {
    if (s->screens_[k] == nullptr) continue;
    // The pointer alone does not prove it is the same screen, since a new one can be allocated at
    // the old address; the generation must match too. A null terminal counts as changed.
    const bool unchanged = terminal != nullptr && terminal->screens.get(keyOf(k)) != nullptr &&
                           terminal->screens.get(keyOf(k)) == s->screen_objects_[k] &&
                           terminal->screens.generation(keyOf(k)) == s->generations_[k];
    ScreenSearch::destroy(s->screens_[k], unchanged);
  }
  s->releaseViewportMatches();
  // Copied out first, because the allocator is a member of the object about to be destroyed.
  const Allocator alloc = s->alloc_;
  alloc.destroy(s);
}

void TerminalSearch::feed(Terminal& terminal, bool reload) {
  current_ = static_cast<size_t>(terminal.screens.active_key);
  // A reload that failed is made by the next feed, asked for or not.
  reload = reload || reload_owed_;
  create_failed_ = false;
  for (size_t k = 0; k < 2; k++) {
    if (screens_[k] == nullptr) continue;
    Screen* now = terminal.screens.get(keyOf(k));
    if (now != nullptr && now == screen_objects_[k] &&
        terminal.screens.generation(keyOf(k)) == generations_[k]) {
      continue;
    }
    // The screen was replaced or is gone: its page list may no longer exist.
    ScreenSearch::destroy(screens_[k], false);
    // An empty slot lets the loop below make a search for the replacement screen within this same
    // feed.
    screens_[k] = nullptr;
    screen_objects_[k] = nullptr;
  }
  for (size_t k = 0; k < 2; k++) {
    Screen* s = terminal.screens.get(keyOf(k));
    if (s == nullptr || screens_[k] != nullptr) continue;
    auto made = ScreenSearch::create(alloc_, *s, viewport_.window.query());
    if (!made) {
      kLog.warn("error initializing screen search for key=", kKeyNames[k], " err=", made.error());
      // The slot stays null, so the next feed tries again; select reports this as OutOfMemory if
      // the current screen has no search.
      create_failed_ = true;
      continue;
    }
    screens_[k] = *made;
    screen_objects_[k] = s;
    generations_[k] = terminal.screens.generation(keyOf(k));
  }
  if (reload) {
    // Set even if the reload below fails, and before updateViewport, which consumes it in this
    // feed.
    viewport_.active_changed = true;
    reload_owed_ = false;
    if (ScreenSearch* cur = screens_[current_]; cur != nullptr) {
      if (auto r = cur->reloadActive(); !r) {
        kLog.warn("error reloading active area for screen key=", kKeyNames[current_],
                  " err=", r.error());
        reload_owed_ = true;
      }
    }
  }
  updateViewport(terminal);
  for (size_t k = 0; k < 2; k++) {
    ScreenSearch* s = screens_[k];
    if (s == nullptr) continue;
    // Searches still in active_scan or history_scan are left to tick; only those in the other two
    // states are offered more history.
    if (s->state() != ScreenSearch::State::waiting && s->state() != ScreenSearch::State::complete) {
      continue;
    }
    if (auto r = s->historyFeed(); !r) {
      kLog.warn("error feeding screen search key=", kKeyNames[k], " err=", r.error());
    }
  }
}

void TerminalSearch::updateViewport(Terminal& terminal) {
  Screen& screen = terminal.screen();
  PageList& list = screen.page_list;
  auto& fp = viewport_.fingerprint;
  if (fp.capacity() < list.rows) {
    // Room for half as many pages again plus 8, so small resizes need no new allocation: 24 rows
    // reserve 24 + 12 + 8 = 44 entries. On failure active_changed is still set, so the comparison
    // is made later.
    if (auto r = fp.ensureTotalCapacityPrecise(size_t{list.rows} + list.rows / 2 + 8); !r) {
      kLog.warn("error updating viewport search err=", r.error());
      return;
    }
  }
  const size_t old_len = fp.size();
  bool changed = false;
  size_t n = 0;
  PageList::PageIterator it =
      list.pageIterator(PageList::Direction::down, Point{PointTag::viewport, {0, 0}}, std::nullopt);
  while (const auto chunk = it.next()) {
    const viewport::ViewportSearch::Fingerprint entry{chunk->node, chunk->node->serial};
    if (n >= fp.capacity()) {
      // More pages than rows cannot be shown; grow rather than fail.
      if (auto r = fp.ensureTotalCapacity(n + 1); !r) {
        kLog.warn("error updating viewport search err=", r.error());
        fp.clear();
        return;
      }
    }
    if (n < old_len) {
      // No early exit at the first difference: every entry must be overwritten for the fingerprint
      // to describe the present viewport.
      if (!(fp[n] == entry)) changed = true;
      fp[n] = entry;
    } else {
      changed = true;
      fp.appendAssumeCapacity(entry);
    }
    n++;
  }
  // Catches a viewport that now spans fewer pages while those left are the same.
  if (n != old_len) changed = true;
  fp.shrinkRetainingCapacity(n);

  if (!changed && !viewport_.active_changed) return;
  viewport_.active_changed = false;
  // With the same pages shown, a reload matters only if the viewport touches the active area. That
  // is tested against the area's first page and the list's last as they are now, and against the
  // pages recorded at the previous comparison.
  bool rebuild = changed;
  if (!changed) {
    const Node* top = list.activeTop().node;
    for (const auto& e : fp) {
      rebuild = rebuild || e.node == top || e.node == list.last;
      for (const auto& a : viewport_.active) rebuild = rebuild || e == a;
    }
  }
  // The active area's pages now, for the next comparison; without room for them, the next feed
  // compares against nothing and rebuilds.
  viewport_.active.clear();
  for (Node* n = list.activeTop().node; n != nullptr; n = n->next) {
    if (auto r = viewport_.active.append({n, n->serial}); !r) {
      fp.clear();
      break;
    }
  }
  if (!rebuild) return;
  if (auto r = rebuildViewport(terminal); !r) {
    kLog.warn("error updating viewport search err=", r.error());
    // A half-built window: the next feed compares against nothing and rebuilds it.
    fp.clear();
  }
}

Result<void> TerminalSearch::rebuildViewport(Terminal& terminal) {
  (void)terminal;
  auto& w = viewport_.window;
  auto& fp = viewport_.fingerprint;
  w.clear();
  if (fp.empty()) return {};
  const size_t q = w.query().size();
  // A match crossing a page edge has at most q - 1 bytes on the far side, so a 5-byte query needs
  // 4 bytes of context above and below the viewport.
  const size_t tail = q == 0 ? 0 : q - 1;
  BRIVANT_TRY(w.appendWrappedAbove(fp[0].node, tail, false));
  bool wrapped = false;
  for (const auto& e : fp) wrapped = BRIVANT_TRY(w.append(e.node)).wrapped;
  size_t after = 0;
  // Pages below are added only while the last one appended reports that it wraps, and until their
  // bytes reach the tail length.
  for (Node* n = fp.back().node->next; wrapped && n != nullptr && after < tail; n = n->next) {
    const auto r = BRIVANT_TRY(w.append(n));
    after += r.bytes;
    wrapped = r.wrapped;
  }
  // Reached only with a complete window; an error returns earlier and leaves the flag as it was.
  stale_ = true;
  return {};
}

// Advances each screen's search by one call, the inactive screen's included. A failure is logged
// and does not keep the other screen from its turn.
void TerminalSearch::tick() {
  for (size_t k = 0; k < 2; k++) {
    ScreenSearch* s = screens_[k];
    if (s == nullptr) continue;
    Result<void> r;
    switch (s->state()) {
      case ScreenSearch::State::active_scan:
        r = s->tickActive();
        break;
      case ScreenSearch::State::history_scan:
        r = s->historyDrain();
        break;
      case ScreenSearch::State::waiting:
      case ScreenSearch::State::complete:
        break;
    }
    if (!r) kLog.warn("error ticking screen search key=", kKeyNames[k], " err=", r.error());
  }
}

Result<TerminalSearch::Selected> TerminalSearch::select(Terminal& terminal, bool previous,
                                                        uint32_t scroll_mode) {
  // Brings searches and current_ up to date before use, as the active screen may have changed
  // since the last feed.
  feed(terminal, false);
  ScreenSearch* s = screens_[current_];
  if (s == nullptr) {
    if (create_failed_) return fail(Error::OutOfMemory);
    return Selected{false};
  }
  BRIVANT_TRY(s->select(previous));
  const auto m = s->selectedMatch();
  if (!m) return Selected{false};
  // Mode 1 leaves the viewport alone; any other value goes on to the visibility check.
  if (scroll_mode == 1) return Selected{true};
  Screen* screen = terminal.screens.get(keyOf(current_));
  if (screen == nullptr || screen != &s->screen()) return Selected{true};
  PageList& list = screen->page_list;
  PageList::PageIterator it =
      list.pageIterator(PageList::Direction::down, Point{PointTag::viewport, {0, 0}}, std::nullopt);
  while (const auto chunk = it.next()) {
    for (const Flattened::Chunk& c : m->chunks) {
      // Row ranges are half-open, so one shared row is enough and touching ends are not: match
      // rows 10 to 12 miss a viewport chunk ending at 10, but meet one ending at 11.
      if (c.node == chunk->node && c.start < chunk->end && chunk->start < c.end) {
        return Selected{true};
      }
    }
  }
  screen->image_storage.dirty++;
  list.scroll(PageList::ScrollRequest::toPin(m->startPin()));
  return Selected{true};
}

void TerminalSearch::releaseViewportMatches() {
  for (Flattened& f : viewport_matches_) f.deinit(alloc_);
  viewport_matches_.deinit();
}

void TerminalSearch::resetViewport() {
  viewport_.window.clear();
  viewport_.fingerprint.clear();
}

Result<void> TerminalSearch::recomputeViewportMatches() {
  if (!stale_) return {};
  // Cleared before draining, because next() uses the window up and a second pass would not find
  // the same matches.
  stale_ = false;
  for (Flattened& f : viewport_matches_) f.deinit(alloc_);
  viewport_matches_.clear();
  Result<void> r;
  while (const auto m = viewport_.window.next()) {
    auto c = m->clone(alloc_);
    if (!c) {
      r = fail(c.error());
      break;
    }
    if (auto a = viewport_matches_.append(*c); !a) {
      // The list did not take this copy, so releaseViewportMatches would miss it; it is freed
      // here.
      Flattened f = *c;
      f.deinit(alloc_);
      r = a;
      break;
    }
  }
  // A partial set is not kept. Dropping the fingerprint as well makes the next feed rebuild the
  // window, which marks the matches stale again.
  if (!r) {
    releaseViewportMatches();
    resetViewport();
  }
  return r;
}

}  // namespace brivant::terminal::search::terminal
