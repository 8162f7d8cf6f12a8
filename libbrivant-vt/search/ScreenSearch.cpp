/*
 * Searches a screen for a byte string in two parts: the pages from the active area's top page
 * down, and the history above it. Active results are kept in screen order and history results
 * nearest first; a selection index runs through both from the bottom upward. Creating a search
 * scans the active part at once. After that historyDrain collects matches from the reverse window
 * and historyFeed gives it pages further up, with state_ telling which is due. Reloading rescans
 * the active part, moves matches that left it into history, and corrects the selection, whose ends
 * are tracked pins.
 */
#include "search/ScreenSearch.h"

#include <algorithm>
#include <utility>

#include "screen/Screen.h"

namespace brivant::terminal::search::screen {

using highlight::Flattened;
using sliding_window::Direction;
using sliding_window::SlidingWindow;
using Node = PageList::Node;
using Pin = PageList::Pin;

namespace {

Pin bottomRight(Node* n) {
  const page::Page& p = n->page;
  // An empty page gives row or column 0, since 0 - 1 would become 65535 in the cast.
  return Pin{n, static_cast<uint16_t>(p.size.rows == 0 ? 0 : p.size.rows - 1),
             static_cast<uint16_t>(p.size.cols == 0 ? 0 : p.size.cols - 1), false};
}

// Results with a serial below this lie on pruned pages. An empty list gives UINT64_MAX, which
// makes practically all results count as pruned.
uint64_t lowestSerial(const PageList& list) {
  uint64_t lowest = UINT64_MAX;
  for (const Node* n = list.first; n != nullptr; n = n->next) lowest = std::min(lowest, n->serial);
  return lowest;
}

// The node pointer is compared but not dereferenced, because its page may be gone. The serial is
// read from the list's own node and tells a page from a later one at the same address.
bool nodeLive(const PageList& list, const Node* node, uint64_t serial) {
  for (const Node* n = list.first; n != nullptr; n = n->next) {
    if (n == node) return n->serial == serial;
  }
  return false;
}

// nodeLive for the chunks of results checked nearest first: each result's first chunk lies at
// or above the one before, so it is looked for upward from `from` (which moves to it), and the
// chunks after it on the pages that follow; only a chunk found neither way takes the whole list.
// So checking every result walks the list about once, not once per chunk.
class LiveScan {
 public:
  explicit LiveScan(const PageList& list) : list_(list), from_(list.last) {}

  bool live(std::span<const Flattened::Chunk> chunks) {
    const Node* prev = nullptr;
    for (const Flattened::Chunk& c : chunks) {
      // The step goes on from a node found in the list, not through the stored chunk pointer,
      // which may dangle.
      const Node* n = prev == nullptr ? upward(c.node) : prev->next;
      if (n != c.node) n = nodeLive(list_, c.node, c.serial) ? c.node : nullptr;
      // An equal address is not enough: the serial shows whether it is still the page that was
      // searched.
      if (n == nullptr || n->serial != c.serial) return false;
      prev = n;
    }
    return true;
  }

 private:
  const Node* upward(const Node* node) {
    for (const Node* n = from_; n != nullptr; n = n->prev) {
      // The start moves only on a hit, so a result on a vanished page does not spoil the scan for
      // those after it.
      if (n == node) return from_ = n;
    }
    return nullptr;
  }

  const PageList& list_;
  const Node* from_;
};

// The caller owns the window and destroys it with the same allocator; a failed init leaves nothing
// behind.
Result<SlidingWindow*> makeWindow(Allocator alloc, Direction d, std::span<const uint8_t> query) {
  SlidingWindow* w = BRIVANT_TRY(alloc.create<SlidingWindow>(alloc, d));
  if (auto r = w->init(query); !r) {
    alloc.destroy(w);
    return fail(r.error());
  }
  return w;
}

// Frees the results from the given position to the end and keeps those before it. The list does
// not free its elements' storage itself, hence the separate deinit.
void freeResults(Allocator alloc, datastruct::ArrayList<Flattened>& list, size_t from) {
  for (size_t i = from; i < list.size(); i++) list[i].deinit(alloc);
  list.shrinkRetainingCapacity(from);
}

}  // namespace

ScreenSearch::ScreenSearch(Allocator alloc, Screen& screen)
    : alloc_(alloc), screen_(&screen), history_results_(alloc), active_results_(alloc) {}

Result<ScreenSearch*> ScreenSearch::create(Allocator alloc, Screen& screen,
                                           std::span<const uint8_t> query) {
  ScreenSearch* s = BRIVANT_TRY(alloc.create<ScreenSearch>(alloc, screen));
  if (auto r = s->init(query); !r) {
    // Works on a half-built search because release checks which parts exist.
    destroy(s, true);
    return fail(r.error());
  }
  return s;
}

// With untrack false the pins are left as they are and release does not go to the page list.
void ScreenSearch::destroy(ScreenSearch* s, bool untrack) {
  if (s == nullptr) return;
  s->release(untrack);
  // Copied out first, since the member disappears with the object it is used to destroy.
  const Allocator alloc = s->alloc_;
  alloc.destroy(s);
}

Result<void> ScreenSearch::init(std::span<const uint8_t> query) {
  // The search keeps its own copy, which also lets a reset build a new search from the old one's
  // query.
  query_ = BRIVANT_TRY(alloc_.alloc<uint8_t>(query.size()));
  std::copy(query.begin(), query.end(), query_.begin());
  // These must be recorded before reloadActive: it compares them with the list, and a mismatch
  // would create another search, which would run init again without end.
  rows_ = list().rows;
  cols_ = list().cols;
  resizes_ = list().resizes;
  active_window_ = BRIVANT_TRY(makeWindow(alloc_, Direction::forward, query_));
  state_ = State::active_scan;
  return reloadActive();
}

PageList& ScreenSearch::list() const { return screen_->page_list; }

bool ScreenSearch::keepsHistory() const { return !screen_->scrollback_disabled; }

void ScreenSearch::release(bool untrack) {
  releaseHistory(untrack);
  if (selection_ && untrack) {
    list().untrackPin(selection_->first);
    list().untrackPin(selection_->last);
  }
  selection_.reset();
  if (active_window_ != nullptr) alloc_.destroy(active_window_);
  active_window_ = nullptr;
  freeResults(alloc_, history_results_, 0);
  freeResults(alloc_, active_results_, 0);
  history_results_.deinit();
  active_results_.deinit();
  alloc_.free(query_);
  query_ = {};
}

// Also frees the history results, so a caller that goes on using the search must first drop a
// selection that points into them.
void ScreenSearch::releaseHistory(bool untrack) {
  if (!history_) return;
  if (untrack) {
    if (history_->start_pin != nullptr) list().untrackPin(history_->start_pin);
    if (history_->search.feed_pin != nullptr) list().untrackPin(history_->search.feed_pin);
  }
  if (history_->search.window != nullptr) alloc_.destroy(history_->search.window);
  history_.reset();
  freeResults(alloc_, history_results_, 0);
}

void ScreenSearch::dropSelection() {
  if (!selection_) return;
  list().untrackPin(selection_->first);
  list().untrackPin(selection_->last);
  selection_.reset();
}

// The allocator and screen are not exchanged, so both objects must have been created with the same
// ones.
void ScreenSearch::swapWith(ScreenSearch& o) {
  std::swap(query_, o.query_);
  std::swap(active_window_, o.active_window_);
  std::swap(history_, o.history_);
  std::swap(selection_, o.selection_);
  std::swap(history_results_, o.history_results_);
  std::swap(active_results_, o.active_results_);
  std::swap(rows_, o.rows_);
  std::swap(cols_, o.cols_);
  std::swap(resizes_, o.resizes_);
  std::swap(state_, o.state_);
}

// Walks the list for each chunk, which suits checking one result; pruneHistory uses LiveScan for
// many.
bool ScreenSearch::resultValid(const Flattened& f) const {
  const uint64_t lowest = lowestSerial(list());
  for (const Flattened::Chunk& c : f.chunks) {
    if (c.serial < lowest || !nodeLive(list(), c.node, c.serial)) return false;
  }
  return true;
}

// With 3 active and 2 history results, index 0 is active_results_[2], index 2 is
// active_results_[0] and index 3 is history_results_[0]. The index must be below the combined
// size.
const Flattened& ScreenSearch::match(size_t index) const {
  const size_t a = active_results_.size();
  if (index < a) return active_results_[a - 1 - index];
  return history_results_[index - a];
}

std::optional<Flattened> ScreenSearch::selectedMatch() const {
  if (!selection_ || selection_->index >= total()) return std::nullopt;
  return match(selection_->index);
}

Result<bool> ScreenSearch::resetIfDimensionsChanged() {
  // Also after resizes that came back to the recorded size: their reflows rebuilt the pages
  // the history results lie on.
  if (list().rows == rows_ && list().cols == cols_ && list().resizes == resizes_) return false;
  // The new search is complete before anything is exchanged, so a failure keeps the old state.
  // After the swap, fresh holds the old windows, results and pins and frees them. The selection is
  // lost, as the new search has none.
  ScreenSearch* fresh = BRIVANT_TRY(create(alloc_, *screen_, query_));
  swapWith(*fresh);
  destroy(fresh, true);
  return true;
}

Result<void> ScreenSearch::fillActiveWindow() {
  active_window_->clear();
  const Pin top = list().activeTop();
  if (!keepsHistory()) {
    // Without history, a match may begin on soft-wrapped pages above the active area and end
    // inside it: those pages come first, in screen order.
    const size_t q = query_.size();
    // A match that ends inside the active area can have at most q - 1 bytes above it; the test for
    // 0 keeps the subtraction from wrapping.
    BRIVANT_TRY(active_window_->appendWrappedAbove(top.node, q == 0 ? 0 : q - 1, true));
  }
  // Whole pages are added, so rows of the top page above the active area are searched as well.
  for (Node* n = top.node; n != nullptr; n = n->next) BRIVANT_TRY(active_window_->append(n));
  return {};
}

Result<void> ScreenSearch::updateHistory() {
  if (!keepsHistory()) return {};
  const Pin top = list().activeTop();
  if (history_ && history_->start_pin->garbage) {
    // Everything from the history's start was pruned: start over, forgetting its results.
    if (selection_ && selection_->index >= active_results_.size()) dropSelection();
    releaseHistory(true);
  }
  if (!history_) {
    History h;
    // Marks the lowest page history has accounted for. When the active area's top page later
    // differs, extendHistory starts from here.
    h.start_pin = BRIVANT_TRY(list().trackPin(bottomRight(top.node)));
    auto w = makeWindow(alloc_, Direction::reverse, query_);
    if (!w) {
      list().untrackPin(h.start_pin);
      return fail(w.error());
    }
    h.search = pagelist::PageListSearch{&list(), *w, nullptr};
    h.origin = top.node;
    h.origin_serial = top.node->serial;
    auto fail_with = [&](Error e) -> Result<void> {
      list().untrackPin(h.start_pin);
      alloc_.destroy(h.search.window);
      return fail(e);
    };
    // The top page goes into the reverse window too, so that a match beginning above and ending on
    // it is found. historyDrain leaves out those that begin on it.
    if (auto r = h.search.window->append(top.node); !r) return fail_with(r.error());
    auto fp = list().trackPin(Pin{top.node, 0, 0, false});
    if (!fp) return fail_with(fp.error());
    h.search.feed_pin = *fp;
    // Set only once both pins and the window exist; until then fail_with has to release them.
    history_ = h;
    return {};
  }
  if (history_->start_pin->node == top.node) return {};
  // Reaching the new top page from the old start shows that the active area moved down through
  // pages still in the list.
  for (const Node* n = history_->start_pin->node; n != nullptr; n = n->next) {
    if (n == top.node) return extendHistory();
  }
  // The top page lies above the history's start (the pages were rebuilt): start over.
  if (selection_ && selection_->index >= active_results_.size()) dropSelection();
  releaseHistory(true);
  // Goes one level deep, because history_ is now empty and the call takes the creating branch.
  return updateHistory();
}

Result<void> ScreenSearch::extendHistory() {
  // The active area moved down: the pages it left, from the history's start to the new top
  // page, hold matches that become history (those that begin above the top page).
  const Pin top = list().activeTop();
  SlidingWindow* tmp = BRIVANT_TRY(makeWindow(alloc_, Direction::forward, query_));
  datastruct::ArrayList<Flattened> copies(alloc_);
  auto done = [&](Result<void> r) {
    alloc_.destroy(tmp);
    if (!r) freeResults(alloc_, copies, 0);
    return r;
  };
  // Includes the old start page, whose matches were active until now and so are not yet in
  // history.
  for (Node* n = history_->start_pin->node; n != nullptr; n = n->next) {
    if (auto r = tmp->append(n); !r) return done(fail(r.error()));
    if (n == top.node) break;
  }
  while (const auto m = tmp->next()) {
    // A match that begins on the new top page is found by the active scan and would be listed
    // twice.
    if (m->chunks.front().node == top.node) continue;
    auto c = m->clone(alloc_);
    if (!c) return done(fail(c.error()));
    if (auto r = copies.append(*c); !r) {
      Flattened f = *c;
      f.deinit(alloc_);
      return done(r);
    }
  }
  const size_t n = copies.size();
  if (auto r = history_results_.ensureUnusedCapacity(n); !r) return done(r);
  const size_t h = history_results_.size();
  if (auto r = history_results_.resize(h + n); !r) return done(r);
  // Makes room for the new matches in front; the ranges overlap, so the move must run from the
  // back.
  std::move_backward(history_results_.begin(), history_results_.begin() + h,
                     history_results_.begin() + h + n);
  // The copies are in screen order and history is nearest first. Copies A, B, C before old results
  // X, Y give C, B, A, X, Y.
  for (size_t i = 0; i < n; i++) history_results_[i] = copies[n - 1 - i];
  // The matches now belong to history_results_, so the temporary list lets go of them without
  // deinit.
  copies.clear();
  *history_->start_pin = bottomRight(top.node);
  // The older results moved n places up. active_results_ still holds the previous scan here, which
  // the index is based on.
  if (selection_ && selection_->index >= active_results_.size()) selection_->index += n;
  return done({});
}

Result<void> ScreenSearch::tickActive() {
  while (const auto m = active_window_->next()) {
    Flattened f = BRIVANT_TRY(m->clone(alloc_));
    if (auto r = active_results_.append(f); !r) {
      // The clone has no owner until append succeeds.
      f.deinit(alloc_);
      return r;
    }
  }
  // A rescan during later states leaves the state alone, so the progress of the history search is
  // kept.
  if (state_ == State::active_scan) state_ = State::history_scan;
  return {};
}

Result<void> ScreenSearch::rescanActive() {
  BRIVANT_TRY(fillActiveWindow());
  BRIVANT_TRY(updateHistory());
  // Comes after updateHistory, which uses the old active count to tell whether the selection lies
  // in history. A failure in the first two steps also leaves the old results in place.
  freeResults(alloc_, active_results_, 0);
  BRIVANT_TRY(tickActive());
  if (keepsHistory()) return {};
  // Without history, matches wholly above the active area are not reported.
  const Pin top = list().activeTop();
  auto after_top_left = [&](const Flattened& f) {
    // The last chunk decides, since a match that begins above but ends inside the active area is
    // kept.
    const Flattened::Chunk& c = f.chunks.back();
    bool at_or_below = false;
    for (const Node* n = top.node; n != nullptr; n = n->next) {
      if (n == c.node) {
        at_or_below = true;
        break;
      }
    }
    if (!at_or_below) return false;
    if (c.node != top.node) return true;
    // A chunk's end is exclusive, so its last row is one less.
    const uint16_t y = static_cast<uint16_t>(c.end - 1);
    return y > top.y || (y == top.y && f.bot_x > 0);
  };
  // Results are in screen order, so those to drop form a prefix and the count stops at the first
  // one to keep.
  size_t drop = 0;
  while (drop < active_results_.size() && !after_top_left(active_results_[drop])) drop++;
  for (size_t i = 0; i < drop; i++) active_results_[i].deinit(alloc_);
  for (size_t i = 0; i < drop; i++) active_results_.orderedRemove(0);
  return {};
}

// Called after the selection was dropped, so next takes index 0, nearest the bottom, and previous
// takes the last index, furthest up. A failure is logged and does not change the result of the
// reload.
void ScreenSearch::reselect(bool previous) {
  pruneHistory();
  const auto r = previous ? selectPrev() : selectNext();
  if (!r) kLog.info("reload failed to reset search selection err=", r.error());
}

Result<void> ScreenSearch::reloadActive() {
  // A reset has already scanned everything through create, so nothing is left to do.
  if (BRIVANT_TRY(resetIfDimensionsChanged())) return {};
  enum class Kind : uint8_t { none, active, history };
  Kind kind = Kind::none;
  bool reselect_prev = false;
  // The selection index is relative to this count, so it must be read before the rescan changes
  // it.
  const size_t old_a = active_results_.size();
  if (selection_) {
    const size_t i = selection_->index;
    if (i < old_a) {
      kind = Kind::active;
    } else if (i < total() && resultValid(history_results_[i - old_a])) {
      kind = Kind::history;
    } else {
      dropSelection();
    }
    // An end of the selected match was pruned; after the rescan the furthest match still known is
    // selected in its place.
    if (kind != Kind::none && (selection_->first->garbage || selection_->last->garbage)) {
      dropSelection();
      kind = Kind::none;
      reselect_prev = true;
    }
  }
  // History results on pages pruned since the last feed must not be handed out again.
  pruneHistory();
  if (auto r = rescanActive(); !r) {
    // The rescan may have stopped with the active results partly rebuilt, so an index into them no
    // longer means the same match.
    if (kind == Kind::active && selection_) {
      dropSelection();
      reselect(false);
    }
    if (reselect_prev) reselect(true);
    return r;
  }
  const size_t new_a = active_results_.size();
  if (selection_ && kind == Kind::active) {
    const Pin f = *selection_->first;
    const Pin l = *selection_->last;
    std::optional<size_t> found;
    for (size_t p = 0; p < new_a; p++) {
      const Flattened& m = active_results_[p];
      // The tracked pins give the selected match's present position, by which it is recognised
      // among the new results.
      if (m.startPin().samePosition(f) && m.endPin().samePosition(l)) {
        found = p;
        break;
      }
    }
    if (found) {
      // Turns a position from the top into an index from the bottom: position 1 of 5 becomes 3.
      selection_->index = new_a - 1 - *found;
    } else {
      dropSelection();
      reselect(false);
    }
  } else if (selection_ && kind == Kind::history) {
    // Keeps the place within history when the active count changes: index 4 with 3 active results
    // is history result 1, and with 5 it becomes index 6.
    selection_->index = selection_->index - old_a + new_a;
  }
  if (reselect_prev) reselect(true);
  return {};
}

Result<void> ScreenSearch::historyDrain() {
  if (!history_) {
    state_ = State::complete;
    return {};
  }
  while (const auto m = history_->search.window->next()) {
    const Flattened::Chunk& c = m->chunks.front();
    // Such a match was active when the history began; extendHistory adds it once the active area
    // leaves that page. The origin therefore stays the same when start_pin moves.
    if (c.node == history_->origin && c.serial == history_->origin_serial) continue;
    Flattened f = BRIVANT_TRY(m->clone(alloc_));
    if (auto r = history_results_.append(f); !r) {
      f.deinit(alloc_);
      return r;
    }
  }
  state_ = State::waiting;
  return {};
}

Result<void> ScreenSearch::historyFeed() {
  BRIVANT_TRY(resetIfDimensionsChanged());
  if (!history_) {
    state_ = State::complete;
    return {};
  }
  // Taken after the reset above, which may have replaced history_ and its pins.
  Pin* fp = history_->search.feed_pin;
  // The page reached last was pruned, and with it the pages above, so nothing is left to feed.
  if (fp->garbage) {
    state_ = State::complete;
    pruneHistory();
    return {};
  }
  size_t added = 0;
  bool any = false;
  // Goes upward until the new pages add at least as many bytes as the query has. For a query of 10
  // bytes, pages adding 4, 4 and 6 are all taken. The feed pin moves after each page, so a later
  // failure does not add one twice.
  for (Node* n = fp->node->prev; n != nullptr; n = n->prev) {
    const auto r = BRIVANT_TRY(history_->search.window->append(n));
    *fp = bottomRight(n);
    any = true;
    added += r.bytes;
    if (added >= query_.size()) break;
  }
  if (any) {
    state_ = State::history_scan;
  } else {
    state_ = State::complete;
    pruneHistory();
  }
  return {};
}

// Expects the selection index to match the current active_results_, because it compares it with
// positions counted from their size.
void ScreenSearch::pruneHistory() {
  if (history_results_.empty()) return;
  const size_t a = active_results_.size();
  const uint64_t lowest = lowestSerial(list());
  LiveScan scan(list());
  for (size_t i = 0; i < history_results_.size();) {
    Flattened& f = history_results_[i];
    if (f.chunks.front().serial < lowest) {
      // The rest lies further up: pruned with it.
      if (selection_ && selection_->index >= a + i) dropSelection();
      freeResults(alloc_, history_results_, i);
      break;
    }
    // Results must be passed in list order, as the scan moves upward and does not return.
    bool valid = scan.live(f.chunks);
    for (const Flattened::Chunk& c : f.chunks) {
      if (c.serial < lowest) valid = false;
    }
    if (valid) {
      i++;
      continue;
    }
    f.deinit(alloc_);
    // The next result slides into position i, so i is not advanced.
    history_results_.orderedRemove(i);
    if (selection_) {
      if (selection_->index == a + i) {
        dropSelection();
      } else if (selection_->index > a + i) {
        selection_->index--;
      }
    }
  }
}

// Reloads first, so that the step starts from an index that fits the screen as it is now.
Result<ScreenSearch::Selected> ScreenSearch::select(bool previous) {
  BRIVANT_TRY(resetIfDimensionsChanged());
  BRIVANT_TRY(reloadActive());
  pruneHistory();
  return previous ? selectPrev() : selectNext();
}

Result<ScreenSearch::Selected> ScreenSearch::selectIndex(size_t index) {
  const Flattened& m = match(index);
  // Both new pins are tracked before the old selection is dropped, so a failure leaves the old one
  // in place.
  Pin* first = BRIVANT_TRY(list().trackPin(m.startPin()));
  auto last = list().trackPin(m.endPin());
  if (!last) {
    list().untrackPin(first);
    return fail(last.error());
  }
  dropSelection();
  selection_ = Selection{index, first, *last};
  return Selected{true};
}

Result<ScreenSearch::Selected> ScreenSearch::selectNext() {
  const size_t n = total();
  if (n == 0) return Selected{false};
  // Next means further up: with 5 matches, no selection gives 0, index 2 gives 3 and index 4 wraps
  // to 0.
  const size_t i = selection_ ? (selection_->index + 1 >= n ? 0 : selection_->index + 1) : 0;
  return selectIndex(i);
}

Result<ScreenSearch::Selected> ScreenSearch::selectPrev() {
  const size_t n = total();
  if (n == 0) return Selected{false};
  // The last index serves when nothing is selected, when index 0 wraps round and when the index is
  // out of range; otherwise the step is one down.
  size_t i = n - 1;
  if (selection_ && selection_->index > 0 && selection_->index < n) i = selection_->index - 1;
  return selectIndex(i);
}

}  // namespace brivant::terminal::search::screen
