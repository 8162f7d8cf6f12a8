/*
 * Implements a terminal screen on top of a list of pages: cursor movement, pen and link,
 * scrolling, erasing and extra codepoints. The cursor's tracked pin is its real place; the row and
 * cell pointers beside it are derived and go stale when the pin moves or a page is replaced.
 * Styles and links are counted per page, so the cursor hands its references over when it changes
 * page. A full page is grown, or split for styles, after which pointers are looked up again and
 * the step is retried. Scrolling rotates row headers within pages, copies rows across page borders
 * and shifts tracked pins to match.
 */
#include "screen/Screen.h"

#include <algorithm>
#include <cstring>

#include "lib/log.h"
#include "lib/panic.h"

namespace brivant::terminal {
namespace {

constexpr auto kLog = log::scoped("screen");

using page::Cell;
using page::ContentTag;
using page::Page;
using page::Row;
using page::Wide;
using Pin = PageList::Pin;
using Node = PageList::Node;

// Hyperlink records the cursor owns on the screen's heap.
Result<hyperlink::Hyperlink*> dupeHyperlink(Allocator alloc, hyperlink::IdKind kind,
                                            uint32_t implicit_id,
                                            std::span<const uint8_t> explicit_id,
                                            std::span<const uint8_t> uri) {
  hyperlink::Hyperlink* h = BRIVANT_TRY(alloc.create<hyperlink::Hyperlink>());
  h->id_kind = kind;
  h->implicit_id = implicit_id;
  auto u = alloc.alloc<uint8_t>(uri.size());
  if (!u) {
    alloc.destroy(h);
    return fail(Error::OutOfMemory);
  }
  if (!uri.empty()) std::memcpy(u->data(), uri.data(), uri.size());
  // The uri goes into the record before the id is allocated, so that deinit can give it back if
  // that second allocation fails.
  h->uri = *u;
  if (kind == hyperlink::IdKind::explicit_) {
    auto id = alloc.alloc<uint8_t>(explicit_id.size());
    if (!id) {
      h->deinit(alloc);
      alloc.destroy(h);
      return fail(Error::OutOfMemory);
    }
    if (!explicit_id.empty()) std::memcpy(id->data(), explicit_id.data(), explicit_id.size());
    h->explicit_id = *id;
  }
  return h;
}

void destroyHyperlink(Allocator alloc, hyperlink::Hyperlink* h) {
  if (h == nullptr) return;
  h->deinit(alloc);
  alloc.destroy(h);
}

// Whether any cell of the row still holds extra codepoints / a hyperlink / a style.
bool rowHasGrapheme(std::span<const Cell> cells) {
  return std::any_of(cells.begin(), cells.end(), [](Cell c) { return c.hasGrapheme(); });
}
bool rowHasHyperlink(std::span<const Cell> cells) {
  return std::any_of(cells.begin(), cells.end(), [](Cell c) { return c.hyperlink(); });
}
bool rowHasStyle(std::span<const Cell> cells) {
  return std::any_of(cells.begin(), cells.end(), [](Cell c) { return c.hasStyling(); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and destruction

Result<Screen*> Screen::create(lib::Io io, Allocator alloc, const ScreenOptions& opts) {
  PageList list =
      BRIVANT_TRY(PageList::init(alloc, os::TaggedPageAllocator::allocator(), opts.cols, opts.rows,
                                 opts.max_scrollback_bytes, opts.max_scrollback_rows));
  auto made = alloc.create<Screen>(io, alloc, static_cast<PageList&&>(list));
  // Until a Screen has taken the list over, it is released through the local variable; after that,
  // through s->page_list, as the next failure path does.
  if (!made) {
    list.deinit();
    return fail(Error::OutOfMemory);
  }
  Screen* s = *made;
  // The pin is registered with the page list, which moves it along when rows or pages move. The
  // row and cell pointers can be derived once it is in place.
  auto pin = s->page_list.trackPin(Pin{.node = s->page_list.first, .y = 0, .x = 0});
  if (!pin) {
    s->page_list.deinit();
    alloc.destroy(s);
    return fail(pin.error());
  }
  s->cursor.page_pin = *pin;
  s->cursorDeriveRowCell();
  s->image_storage.setLimit(alloc, *s, opts.image_limit);
  s->image_storage.medium = opts.image_loading;
  // A missing byte limit leaves scrollback on; an explicit limit of 0 turns it off and makes
  // cursorScrollAbove reuse rows instead of growing the list.
  s->scrollback_disabled = opts.max_scrollback_bytes && *opts.max_scrollback_bytes == 0;
  return s;
}

void Screen::destroy(Screen* s) {
  if (s == nullptr) return;
  // The image storage is handed the screen, so it is released while the page list still stands.
  // The allocator is copied out below because the screen that holds it is about to go.
  s->image_storage.deinit(s->alloc, *s);
  s->freeCursorHyperlink();
  s->page_list.deinit();
  const Allocator alloc = s->alloc;
  alloc.destroy(s);
}

void Screen::freeCursorHyperlink() {
  destroyHyperlink(alloc, cursor.hyperlink);
  cursor.hyperlink = nullptr;
}

void Screen::reset() {
  // The cursor gives its link up first: a reset that keeps its pages (below) keeps their sets.
  endHyperlink();
  if (!page_list.reset()) {
    // No memory for fresh pages: keep the pages, drop the history and blank the active area.
    image_storage.eraseHistory(*this);
    page_list.eraseHistory();
    cursorReload();
    // The pages survive on this path, so the old style reference has to be given back through
    // manualStyleUpdate. The pen must be plain before clearRows, because clearCells fills with the
    // pen's background.
    cursor.style = style::Style{};
    (void)manualStyleUpdate();
    clearRows(Point{PointTag::active, {0, 0}}, std::nullopt, false);
    cursorAbsolute(0, 0);
  }
  // The pin object outlives the reset, but its row may have been dropped and the flag set with it.
  // The flag is cleared and the pointers are derived again for the pages now in place.
  cursor.page_pin->garbage = false;
  cursorDeriveRowCell();
  freeCursorHyperlink();
  // Assigning a fresh Cursor would lose the tracked pin, so its pointer is carried across the
  // assignment and the row and cell are derived once more.
  const Pin* pin = cursor.page_pin;
  cursor = Cursor{};
  cursor.page_pin = const_cast<Pin*>(pin);
  cursorDeriveRowCell();

  // The limit and loading medium are settings and survive the reset; the images do not. The change
  // counter goes on from its old value, for example from 7 to 8, because starting again at its
  // default could look like no change.
  const uint64_t limit = image_storage.total_limit;
  const auto medium = image_storage.medium;
  const uint64_t counter = image_storage.dirty;
  image_storage.deinit(alloc, *this);
  image_storage = ImageStorage{};
  image_storage.setLimit(alloc, *this, limit);
  image_storage.medium = medium;
  image_storage.dirty = counter + 1;

  saved_cursor.reset();
  charset = charsets::CharsetState{};
  for (size_t i = 0; i < 4; i++) charset.charsets[i] = charsets::Charset::ascii;
  protection_mode = ProtectionMode::off;
  prompt_settings = PromptSettings{};
  keyboard_flags = KeyboardFlags{};
  clearSelection();
}

// The pins of a tracked selection are registered with the page list and must be untracked before
// the selection is dropped. The render mark is set just when there was a selection to remove.
void Screen::clearSelection() {
  if (!selection) return;
  if (selection->tracked()) selection->untrack(page_list);
  selection.reset();
  render_dirty |= 1;
}

// Second half of a two-step removal: scrolling marks pins as garbage while it is moving rows, and
// the selection is dropped here once either end carries the mark.
void Screen::dropStaleSelection() {
  if (selection && selection->tracked() &&
      (selection->trackedStart()->garbage || selection->trackedEnd()->garbage)) {
    clearSelection();
  }
}

// Has to run before the rows are rotated, while node and y still name the row about to be lost. It
// only marks the pins, so the selection stays in place until dropStaleSelection.
void Screen::selectionRowDiscarded(const Node* node, uint16_t y) {
  if (!selection || !selection->tracked()) return;
  for (Pin* p : {selection->trackedStart(), selection->trackedEnd()}) {
    if (p->node == node && p->y == y) p->garbage = true;
  }
}

// Call this after the cursor's pin has moved to its new row, since that row is where the shift
// starts. With the cursor now on row 3, a pin on row 3 goes to row 4, and one on a page's last row
// goes to row 0 of the next page. A pin with no row below it stays where it is.
void Screen::pinsBelowMoveDown() {
  // Every pin from the cursor's row to the end of the list, in list order: the cursor's node
  // from its row, then every node after it. The new last row holds no pin yet.
  const Node* cursor_node = cursor.page_pin->node;
  const uint16_t cursor_y = cursor.page_pin->y;
  for (Pin* p : page_list.tracked_pins) {
    if (p == cursor.page_pin || p == page_list.viewport_pin) continue;
    bool below = p->node == cursor_node && p->y >= cursor_y;
    for (const Node* n = cursor_node->next; !below && n != nullptr; n = n->next) {
      below = p->node == n;
    }
    if (!below) continue;
    if (const auto down = p->down(1)) {
      p->node = down->node;
      p->y = down->y;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Cursor

void Screen::cursorDeriveRowCell() {
  Page& page = pageOf(cursor.page_pin->node);
  const auto rc = page.getRowAndCell(cursor.page_pin->x, cursor.page_pin->y);
  cursor.page_row = rc.row;
  cursor.page_cell = rc.cell;
}

// Moves the cursor to another row, taking its style and link references along when the page
// changes. On entry cursor.page_row must still be valid, since the row being left is marked dirty
// through it. It does not touch cursor.x and cursor.y; those are the caller's task.
void Screen::cursorChangePin(Pin p) {
  Pin* pin = cursor.page_pin;
  if (pin->samePosition(p)) {
    cursorDeriveRowCell();
    return;
  }
  cursor.page_row->set_dirty(true);
  {
    Page& np = pageOf(p.node);
    np.getRow(p.y)->set_dirty(true);
  }
  if (p.node == pin->node) {
    *pin = p;
    cursorDeriveRowCell();
    return;
  }

  // Ids have meaning only inside one page's sets. They are released on the old page while the pin
  // still points there, and zeroed so that interning on the new page does not take them for ids of
  // its own.
  std::optional<style::Style> kept_style;
  Page& old_page = pageOf(pin->node);
  if (cursor.style_id != style::default_id) {
    kept_style = cursor.style;
    old_page.styles.release(old_page.base(), cursor.style_id);
    cursor.style = style::Style{};
    cursor.style_id = style::default_id;
  }
  if (cursor.hyperlink != nullptr && cursor.hyperlink_id != 0) {
    old_page.hyperlink_set.release(old_page.base(), cursor.hyperlink_id);
    cursor.hyperlink_id = 0;
  }
  *pin = p;
  cursorDeriveRowCell();

  if (kept_style) {
    cursor.style = *kept_style;
    // Interning may grow or split the new page. If it fails, the cursor goes on with the plain
    // style rather than an id it holds no reference for.
    if (auto r = manualStyleUpdate(); !r) {
      kLog.err("failed to update style on cursor change err=", log::ErrorDot{r.error()});
      cursor.style = style::Style{};
      cursor.style_id = style::default_id;
    }
  }
  if (cursor.hyperlink != nullptr) {
    // The record is detached first because endHyperlink, reached through startHyperlink, asserts
    // that an id of 0 comes with no record. It is destroyed only after the call, which reads its
    // strings. An implicit link takes a new number here, while cursorPageReplaced keeps the old
    // one.
    hyperlink::Hyperlink* link = cursor.hyperlink;
    cursor.hyperlink = nullptr;
    std::optional<std::span<const uint8_t>> id;
    if (link->id_kind == hyperlink::IdKind::explicit_) id = link->explicit_id;
    if (auto r = startHyperlink(link->uri, id); !r) {
      kLog.err("failed to update hyperlink on cursor change err=", log::ErrorDot{r.error()});
    }
    destroyHyperlink(alloc, link);
  }
  cursorDeriveRowCell();
}

// Walks from the current row, so cursor.y and the pin must agree on entry: going from row 5 to row
// 2 steps the pin up by 3. The target must lie inside the screen, as the result of the step is
// used unchecked.
void Screen::cursorAbsoluteWalk(uint16_t x, uint16_t y) {
  Pin p = *cursor.page_pin;
  if (y < cursor.y) {
    p = *p.up(cursor.y - y);
  } else if (y > cursor.y) {
    p = *p.down(y - cursor.y);
  }
  p.x = x;
  cursor.x = x;
  cursor.y = y;
  cursorChangePin(p);
}

void Screen::cursorDown(uint16_t n) {
  BRIVANT_ASSERT(cursor.y + n < rows());
  cursor.y = static_cast<uint16_t>(cursor.y + n);
  Pin p = *cursor.page_pin->down(n);
  cursorChangePin(p);
}

// The row and page stay the same, so the references remain valid and just the cell pointer needs
// updating; no row is marked dirty.
void Screen::cursorHorizontalAbsolute(uint16_t x) {
  BRIVANT_ASSERT(x < cols());
  cursor.page_pin->x = x;
  Page& page = pageOf(cursor.page_pin->node);
  cursor.page_cell = &page.getCells(cursor.page_row)[x];
  cursor.x = x;
}

page::Cell* Screen::cursorCellEndOfPrev() {
  BRIVANT_ASSERT(cursor.y > 0);
  Pin p = *cursor.page_pin->up(1);
  Page& page = pageOf(p.node);
  return &page.getCells(page.getRow(p.y))[page.size.cols - 1];
}

// Takes over the other cursor's pen and modes but not its link. Pointers and ids of the other
// cursor belong to other pages, so this cursor keeps its own pin, row, cell and style id, and the
// kept id lets manualStyleUpdate release the old style.
Result<void> Screen::cursorCopy(const Cursor& other) {
  BRIVANT_ASSERT(other.x < cols() && other.y < rows());
  endHyperlink();
  const Cursor old = cursor;
  cursor = other;
  cursor.page_pin = old.page_pin;
  cursor.page_row = old.page_row;
  cursor.page_cell = old.page_cell;
  // The old position stays until the pin is moved at the end, because the move is counted from it.
  // With the pin on row 4 and cursor.y already set to 1, a walk to row 1 would leave the pin
  // behind.
  cursor.x = old.x;
  cursor.y = old.y;
  cursor.style_id = old.style_id;
  cursor.hyperlink = nullptr;
  cursor.hyperlink_id = 0;
  if (auto r = manualStyleUpdate(); !r) {
    // The update released the old id before it failed: put the old cursor back and intern its
    // style again rather than claim a reference it no longer holds.
    cursor = old;
    cursor.hyperlink = nullptr;
    cursor.hyperlink_id = 0;
    cursor.style_id = style::default_id;
    cursorDeriveRowCell();
    // If even the old style cannot be interned again, the cursor falls back to the plain style.
    // The first error is returned in either case, and the link ended above is not restored.
    if (!manualStyleUpdate()) {
      cursor.style = style::Style{};
      cursor.style_id = style::default_id;
    }
    return r;
  }
  cursorAbsolute(other.x, other.y);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Pen: style and hyperlink

Result<void> Screen::manualStyleUpdate() {
  return styleUpdate<false>([this] { return cursor.style.hash(); });
}

// Makes room for the pen's style in the cursor's page and interns it there. A full set asks for
// more style capacity; a set that needs a rehash has the page rebuilt with no dimension raised. A
// page that can grow no further is split instead, which leaves fewer rows, and so fewer styles, in
// each part.
Result<void> Screen::styleUpdateGrow(Error err) {
  std::optional<PageList::IncreaseCapacity> dim;
  if (err == Error::OutOfMemory) {
    dim = PageList::IncreaseCapacity::styles;
  } else if (err != Error::NeedsRehash) {
    return fail(err);
  }
  auto grown = page_list.increaseCapacity(cursor.page_pin->node, dim);
  if (grown) {
    // The page list moves tracked pins to the replacement, so the cursor's pin is already right
    // and just its pointers and references are left to rebuild.
    BRIVANT_ASSERT(cursor.page_pin->node == *grown);
    cursorPageReplaced();
  } else if (grown.error() == Error::OutOfSpace) {
    BRIVANT_TRY(splitForCapacity(*cursor.page_pin));
  } else {
    return fail(grown.error());
  }
  // The page is fetched again because growth replaced it, or a split may have put the cursor on
  // the new page.
  Page& page = cursorPage();
  auto id = page.styles.add(page.base(), cursor.style, page.styleContext());
  if (id) {
    cursor.style_id = *id;
    return {};
  }
  if (id.error() == Error::NeedsRehash) {
    kLog.err("style rehash resulted in needs rehash");
    return {};
  }
  kLog.err("style addition failed after capacity increase");
  return fail(Error::OutOfMemory);
}

// Tries to intern the link and after each lack of room grows the matching part of the page and
// tries again, until it fits or growth fails. The strings are only borrowed for the call; the
// const_casts serve the record type, and startHyperlinkOnce makes its own copies.
Result<void> Screen::startHyperlink(std::span<const uint8_t> uri,
                                    std::optional<std::span<const uint8_t>> id) {
  hyperlink::Hyperlink value;
  value.uri = std::span<uint8_t>(const_cast<uint8_t*>(uri.data()), uri.size());
  if (id) {
    value.id_kind = hyperlink::IdKind::explicit_;
    value.explicit_id = std::span<uint8_t>(const_cast<uint8_t*>(id->data()), id->size());
  } else {
    value.id_kind = hyperlink::IdKind::implicit;
    value.implicit_id = cursor.next_link_id++;
  }
  // An implicit link that could not be started gives its number back: with next_link_id at 7 the
  // link takes 7, the counter goes to 8, and a failure returns it to 7.
  const auto give_back = [&] {
    if (!id) cursor.next_link_id--;
  };
  while (true) {
    auto r = startHyperlinkOnce(value);
    if (r) return {};
    std::optional<PageList::IncreaseCapacity> dim;
    switch (r.error()) {
      case Error::StringsOutOfMemory:
        dim = PageList::IncreaseCapacity::string_bytes;
        break;
      case Error::SetOutOfMemory:
        dim = PageList::IncreaseCapacity::hyperlink_bytes;
        break;
      case Error::SetNeedsRehash:
        break;
      default:
        give_back();
        return fail(Error::OutOfMemory);
    }
    // The failed attempt has already ended the cursor's previous link, so replacing the page here
    // has no link to carry over. A rehash error arrives with no dimension set.
    if (auto g = increaseCapacity(cursor.page_pin->node, dim); !g) {
      give_back();
      return fail(g.error());
    }
  }
}

Result<void> Screen::startHyperlinkOnce(const hyperlink::Hyperlink& link) {
  // The heap copy comes before endHyperlink, so running out of memory here leaves the cursor's
  // current link untouched.
  hyperlink::Hyperlink* record =
      BRIVANT_TRY(dupeHyperlink(alloc, link.id_kind, link.implicit_id, link.explicit_id, link.uri));
  endHyperlink();

  Page& page = cursorPage();
  uint8_t* base = page.base();
  const auto fail_with = [&](Error e) -> Result<void> {
    destroyHyperlink(alloc, record);
    return fail(e);
  };
  // The set frees the strings of an entry it already holds, but they must fit first. A page
  // whose strings are full can still hold this link: then it takes another reference to it, so
  // that a page replaced under a linked cursor keeps the link.
  const auto reuse_held = [&]() -> Result<void> {
    const auto same = [&](size::Offset<uint8_t>::Slice stored, std::span<const uint8_t> want) {
      const std::span<const uint8_t> have = stored.slice(static_cast<const uint8_t*>(base));
      return std::equal(have.begin(), have.end(), want.begin(), want.end());
    };
    // Ids start at 1, as 0 stands for no link, and entries without references are passed over.
    // Implicit links match on number and uri, explicit ones on id string and uri.
    for (hyperlink::Id id = 1; id < page.hyperlink_set.next_id; id++) {
      if (page.hyperlink_set.refCount(base, id) == 0) continue;
      const hyperlink::PageEntry& e = page.hyperlink_set.get(base, id);
      if (e.id_kind != record->id_kind || !same(e.uri, record->uri)) continue;
      if (e.id_kind == hyperlink::IdKind::implicit ? e.id.implicit != record->implicit_id
                                                   : !same(e.id.explicit_, record->explicit_id)) {
        continue;
      }
      page.hyperlink_set.use(base, id);
      cursor.hyperlink = record;
      cursor.hyperlink_id = id;
      return {};
    }
    return fail_with(Error::StringsOutOfMemory);
  };
  auto uri_bytes = page.string_alloc.alloc<uint8_t>(base, record->uri.size());
  // Failure to store the uri is not yet fatal, because an equal entry already in the page needs no
  // new strings.
  if (!uri_bytes) return reuse_held();
  if (!record->uri.empty()) std::memcpy(uri_bytes->data(), record->uri.data(), record->uri.size());
  const size::Offset<uint8_t>::Slice uri_slice{uri_bytes->size(),
                                               size::getOffset(base, uri_bytes->data())};
  hyperlink::PageEntry entry;
  if (record->id_kind == hyperlink::IdKind::explicit_) {
    auto id_bytes = page.string_alloc.alloc<uint8_t>(base, record->explicit_id.size());
    if (!id_bytes) {
      // No entry owns the uri bytes yet, so they are freed by hand before falling back to an
      // existing entry.
      page.string_alloc.free(base, *uri_bytes);
      return reuse_held();
    }
    if (!record->explicit_id.empty()) {
      std::memcpy(id_bytes->data(), record->explicit_id.data(), record->explicit_id.size());
    }
    // Entries hold offsets from the page's base instead of pointers, so they stay valid when the
    // page's memory is copied elsewhere.
    entry = hyperlink::PageEntry::makeExplicit(
        {id_bytes->size(), size::getOffset(base, id_bytes->data())}, uri_slice);
  } else {
    entry = hyperlink::PageEntry::makeImplicit(record->implicit_id, uri_slice);
  }
  auto id = page.hyperlink_set.add(base, entry, page.hyperlinkContext());
  if (!id) {
    // The entry did not get into the set, so its strings still belong to this call and go back to
    // the page. The error is renamed so that startHyperlink can tell a full set from full string
    // storage.
    entry.free(page);
    return fail_with(id.error() == Error::NeedsRehash ? Error::SetNeedsRehash
                                                      : Error::SetOutOfMemory);
  }
  cursor.hyperlink = record;
  cursor.hyperlink_id = *id;
  return {};
}

// Gives up the cursor's own reference only; linked cells hold references of their own and keep
// their link. It must run while the pin is still on the page that holds the id.
void Screen::endHyperlink() {
  if (cursor.hyperlink_id == 0) {
    BRIVANT_ASSERT(cursor.hyperlink == nullptr);
    return;
  }
  Page& page = cursorPage();
  page.hyperlink_set.release(page.base(), cursor.hyperlink_id);
  freeCursorHyperlink();
  cursor.hyperlink_id = 0;
}

// Links the cell under the cursor to the cursor's link. The page maps a cell's offset to a link
// id, and each linked cell counts as one reference. Page, key and map are looked up anew on every
// pass, since growing the map replaces the page.
Result<void> Screen::cursorSetHyperlink() {
  BRIVANT_ASSERT(cursor.hyperlink_id != 0);
  while (true) {
    Page& page = cursorPage();
    uint8_t* base = page.base();
    const uint32_t key = page.cellOffset(cursor.page_cell).offset;
    auto map = page.hyperlink_map.map(base);
    auto gop = map.getOrPut(key);
    if (gop) {
      if (gop->found_existing) {
        const hyperlink::Id old = *gop->value_ptr;
        // Releasing before using again is fine even for the same id, because the cursor's own
        // reference keeps the count above 0: with this cell, another cell and the cursor it goes
        // from 3 to 2 and back to 3.
        page.hyperlink_set.release(base, old);
        if (old == cursor.hyperlink_id) {
          BRIVANT_ASSERT(cursor.page_row->hyperlink());
          cursor.page_cell->set_hyperlink(true);
        } else {
          *gop->value_ptr = cursor.hyperlink_id;
          cursor.page_cell->set_hyperlink(true);
          cursor.page_row->set_hyperlink(true);
        }
      } else {
        *gop->value_ptr = cursor.hyperlink_id;
        cursor.page_cell->set_hyperlink(true);
        // The row flag must be set along with the cell's: clearCells looks for links only in
        // flagged rows and would otherwise leave the map entry and its reference behind.
        cursor.page_row->set_hyperlink(true);
      }
      page.hyperlink_set.use(base, cursor.hyperlink_id);
      return {};
    }
    // The map is full. Make sure the strings fit the grown page, then grow the map.
    while (true) {
      Page& p = cursorPage();
      auto trial = p.string_alloc.alloc<uint8_t>(p.base(),
                                                 std::max<size_t>(1, cursor.hyperlink->uri.size()));
      if (trial) {
        p.string_alloc.free(p.base(), *trial);
        break;
      }
      BRIVANT_TRY(
          increaseCapacity(cursor.page_pin->node, PageList::IncreaseCapacity::string_bytes));
    }
    BRIVANT_TRY(
        increaseCapacity(cursor.page_pin->node, PageList::IncreaseCapacity::hyperlink_bytes));
    // Growth may have failed to carry the cursor's link over and dropped it. There is then nothing
    // to put on the cell, and that counts as success.
    if (cursor.hyperlink_id == 0) return {};
  }
}

// ---------------------------------------------------------------------------------------------
// Capacity growth and split

Result<Node*> Screen::increaseCapacity(Node* node, std::optional<PageList::IncreaseCapacity> dim) {
  // Compared before the call, because the pin moves to the replacement during it. Callers must use
  // the returned node and drop page, row and cell pointers taken from the old one.
  const bool cursor_node = node == cursor.page_pin->node;
  Node* replaced = BRIVANT_TRY(page_list.increaseCapacity(node, dim));
  if (cursor_node) {
    BRIVANT_ASSERT(cursor.page_pin->node == replaced);
    cursorPageReplaced();
  }
  return replaced;
}

// Gives the cursor its own references in the replacement page. The old ids are overwritten without
// a release, as the page that counted them is gone. There is no growing and retrying here, since
// this runs in the middle of a growth; a style or link that does not fit is dropped with a
// warning.
void Screen::cursorPageReplaced() {
  cursorDeriveRowCell();
  if (cursor.style_id != style::default_id) {
    Page& page = cursorPage();
    auto id = page.styles.add(page.base(), cursor.style, page.styleContext());
    if (id) {
      cursor.style_id = *id;
    } else {
      kLog.warn("(Screen.cursorPageReplaced) Failed to add cursor style back to page, err=",
                log::ErrorDot{id.error()});
      cursor.style = style::Style{};
      cursor.style_id = style::default_id;
    }
  }
  if (cursor.hyperlink != nullptr) {
    cursor.hyperlink_id = 0;
    hyperlink::Hyperlink* link = cursor.hyperlink;
    // The record is detached so that endHyperlink finds the cursor unlinked, and lives until the
    // copy is made. Calling startHyperlinkOnce directly keeps an implicit link's number, so cells
    // written before and after the replacement share one link.
    cursor.hyperlink = nullptr;
    if (auto r = startHyperlinkOnce(*link); !r) {
      kLog.warn("(Screen.cursorPageReplaced) Failed to add cursor hyperlink back to page, err=",
                log::ErrorDot{r.error()});
    }
    destroyHyperlink(alloc, link);
  }
  cursorReload();
}

void Screen::cursorReload() {
  // Structural changes may have marked the pin garbage (its row went); wherever it stands now
  // is where the cursor is.
  cursor.page_pin->garbage = false;
  const auto point = page_list.pointFromPin(PointTag::active, *cursor.page_pin);
  if (point && point->coord.y < rows()) {
    cursor.x = cursor.page_pin->x;
    cursor.y = static_cast<uint16_t>(point->coord.y);
    cursorDeriveRowCell();
    return;
  }
  // The pin slid into the scrollback: the cursor goes to the active area's top-left.
  cursorDeriveRowCell();
  // The row pointer was derived just before this, because cursorChangePin marks the row it leaves
  // as dirty through that pointer.
  Pin top = page_list.getTopLeft(PointTag::active);
  cursor.x = 0;
  cursor.y = 0;
  cursorChangePin(top);
  cursor.x = cursor.page_pin->x;
  cursorDeriveRowCell();
}

Result<Node*> Screen::clonePartialRowGrowCapacity(Node* node, uint16_t row, const page::Page& src,
                                                  const page::Row& src_row, uint16_t x_start,
                                                  uint16_t x_end) {
  // Each failed copy grows what ran out and starts over on the replacement page, so the caller
  // must go on with the returned node. The source has to be in another page: growth replaces the
  // destination, and src is held by reference throughout.
  while (true) {
    Page& dst = pageOf(node);
    auto r = dst.clonePartialRowFrom(src, dst.getRow(row), &src_row, x_start, x_end);
    if (r) return node;
    std::optional<PageList::IncreaseCapacity> dim;
    switch (r.error()) {
      case Error::StyleSetOutOfMemory:
        dim = PageList::IncreaseCapacity::styles;
        break;
      case Error::StyleSetNeedsRehash:
      // A rehash needs no extra capacity; with no dimension set the page is rebuilt and its sets
      // with it.
      case Error::HyperlinkSetNeedsRehash:
        break;
      case Error::HyperlinkSetOutOfMemory:
      case Error::HyperlinkMapOutOfMemory:
        dim = PageList::IncreaseCapacity::hyperlink_bytes;
        break;
      case Error::StringAllocOutOfMemory:
        dim = PageList::IncreaseCapacity::string_bytes;
        break;
      case Error::GraphemeMapOutOfMemory:
      case Error::GraphemeAllocOutOfMemory:
        dim = PageList::IncreaseCapacity::grapheme_bytes;
        break;
      default:
        panic("unexpected row copy error");
    }
    auto grown = increaseCapacity(node, dim);
    if (!grown) {
      // The row comes without what the page cannot take rather than not at all.
      Page& page = pageOf(node);
      page.clonePartialRowFromDropping(src, page.getRow(row), &src_row, x_start, x_end);
      return node;
    }
    node = *grown;
  }
}

// Overwrites the last row of the previous page, so callers rotate the row that is to vanish into
// that slot first. Growth replaces just the previous page, and node itself stays valid.
void Screen::copyFirstRowUp(Node* node) {
  const Page& np = pageOf(node);
  const auto last = static_cast<uint16_t>(pageOf(node->prev).size.rows - 1);
  if (page_list.cloneRowGrowCapacity(node->prev, last, np, np.getRow(0))) return;
  // The page above may have been replaced by a growth before the one that failed.
  Page& dp = pageOf(node->prev);
  dp.clonePartialRowFromDropping(np, dp.getRow(last), np.getRow(0), 0, dp.size.cols);
}

// Moves the rows from a split point on into a new page placed after the old one. Copying is done
// before the old page is touched, so a failed copy leaves the list as it was.
Result<void> Screen::splitForCapacity(Pin pin) {
  const Pin cursor_before = *cursor.page_pin;
  Node* s_node = pin.node;
  uint16_t s = pin.y;
  {
    Page& page = pageOf(pin.node);
    const size_t top = Page::layout(page.exactRowCapacity(0, pin.y + 1)).total_size;
    const size_t bottom = Page::layout(page.exactRowCapacity(pin.y, page.size.rows)).total_size;
    // The pin's row is counted in both halves because it can go to either, and it joins the
    // smaller one. For row 10 of 50, rows 0 to 10 usually need less than rows 10 to 49, so the
    // split is at 11. The second test keeps the new page from being empty.
    if (top < bottom && pin.y + 1 < page.size.rows) s = static_cast<uint16_t>(pin.y + 1);
  }
  Page& src = pageOf(s_node);
  if (src.size.rows < 2) return fail(Error::OutOfSpace);
  if (s == 0) return {};

  Node* fresh = BRIVANT_TRY(page_list.createPage(src.capacity));
  Page& dst = pageOf(fresh);
  dst.size.rows = static_cast<uint16_t>(src.size.rows - s);
  for (uint16_t y = s; y < src.size.rows; y++) {
    auto r = dst.clonePartialRowFrom(src, dst.getRow(y - s), src.getRow(y), 0, src.size.cols);
    if (!r) {
      log::scoped("page_list").err("error cloning rows for split err=", log::ErrorDot{r.error()});
      page_list.destroyNode(fresh);
      return fail(Error::OutOfSpace);
    }
  }
  restamp(page_list, s_node);
  page_list.bumpGeneration();
  // A split at row 11 turns a pin on row 12 into row 1 of the new page. The cursor's pin is
  // tracked too and moves with the rest.
  for (Pin* p : page_list.tracked_pins) {
    if (p->node == s_node && p->y >= s) {
      p->node = fresh;
      p->y = static_cast<uint16_t>(p->y - s);
    }
  }
  // The moved rows are cleared before the page is shortened; otherwise the styles, links and
  // graphemes they hold would stay counted in the old page.
  for (uint16_t y = s; y < src.size.rows; y++) PageList::clearRow(src, src.getRow(y));
  src.size.rows = s;
  page_list.insertAfter(s_node, fresh);

  if (cursor.page_pin->node == cursor_before.node) {
    cursorDeriveRowCell();
    return {};
  }
  // The pin has moved but the cursor's style and link references are still in the old page. It is
  // set back for a moment so that cursorChangePin can release them there and take new ones.
  const Pin moved = *cursor.page_pin;
  *cursor.page_pin = cursor_before;
  cursor.page_row = src.getRow(cursor_before.y);  // still a valid header, now cleared
  cursorChangePin(moved);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Scrolling

namespace {

// Moves row header a to position b (a < b); the rows between move up by one.
void rotateRowsUp(Page& page, uint16_t a, uint16_t b) {
  if (a >= b) return;
  Row* rows = page.getRow(0);
  const Row tmp = rows[a];
  std::memmove(static_cast<void*>(rows + a), rows + a + 1, sizeof(Row) * (b - a));
  rows[b] = tmp;
}

// Moves row header b to position a (a < b); the rows between move down by one.
void rotateRowsDown(Page& page, uint16_t a, uint16_t b) {
  if (a >= b) return;
  Row* rows = page.getRow(0);
  const Row tmp = rows[b];
  std::memmove(static_cast<void*>(rows + a + 1), rows + a, sizeof(Row) * (b - a));
  rows[a] = tmp;
}

// The cell offset is kept because after rotations it no longer follows from the row's position.
// Clear the cells first: the flags wiped here tell clearCells which managed data to release.
void resetRowHeader(Row& row) {
  const auto offset = row.cells();
  row = Row{};
  row.set_cells(offset);
  row.set_dirty(true);
}

}  // namespace

// The background is stored in the cell itself, so blank cells hold no style reference and can be
// written without counting.
page::Cell Screen::blankCell() const {
  Cell c;
  if (!styleHasBackground()) return c;
  const style::Color& bg = cursor.style.bg_color;
  if (bg.tag == style::Color::Tag::palette) {
    c.set_content_tag(ContentTag::background_palette);
    c.set_color_palette(bg.paletteIndex());
  } else {
    c.set_content_tag(ContentTag::background_rgb);
    c.set_color_rgb(bg.rgbValue());
  }
  return c;
}

// Writes over the cells without releasing anything, so the row must already be free of styles,
// links and graphemes.
void Screen::backgroundFillCursorRow() {
  if (!styleHasBackground()) return;
  Page& page = cursorPage();
  const Cell blank = blankCell();
  for (Cell& c : page.getCells(cursor.page_row)) c = blank;
}

// Scrolls the rows down to the cursor's up by one and leaves the cursor's screen row blank; rows
// below keep their place. With scrollback the list grows and the top row becomes history; without
// it the top row is discarded. In a 24-row screen the bottom case is cursor.y 23.
Result<void> Screen::cursorScrollAbove() {
  cursorMarkDirty();
  const uint16_t R = rows();
  if (cursor.y == R - 1) {
    image_storage.dirty++;
    if (scrollback_disabled && R == 1) {
      selectionRowDiscarded(cursor.page_pin->node, cursor.page_pin->y);
      Page& page = cursorPage();
      clearCells(page, *cursor.page_row, page.getCells(cursor.page_row).data(), page.size.cols);
      resetRowHeader(*cursor.page_row);
    } else if (scrollback_disabled) {
      // The loops below shift tracked pins along with their rows, and the cursor's is one of them.
      // The cursor has to keep its place while the text moves, so its pin is saved here and put
      // back afterwards.
      const Pin before = *cursor.page_pin;
      Pin top = page_list.getTopLeft(PointTag::active);
      Node* t_node = top.node;
      selectionRowDiscarded(t_node, top.y);
      page_list.bumpGeneration();
      restamp(page_list, t_node);
      {
        Page& tp = pageOf(t_node);
        // The discarded row goes to the page's last slot, where it is overwritten by the next
        // page's first row or, on the last page, cleared. In a 50-row page with top.y 40, rows 41
        // to 49 become 40 to 48, and a pin on row 45 moves to 44.
        rotateRowsUp(tp, top.y, static_cast<uint16_t>(tp.size.rows - 1));
        for (Pin* p : page_list.tracked_pins) {
          if (p->node == t_node && p->y > top.y) p->y--;
        }
        page_list.fixupViewport(1);
        tp.dirty = true;
      }
      for (Node* n = t_node->next; n != nullptr; n = n->next) {
        Page& np = pageOf(n);
        // The first row is copied up before it is rotated to the end of its own page, where it
        // becomes the slot for the next page's row.
        copyFirstRowUp(n);
        restamp(page_list, n);
        rotateRowsUp(np, 0, static_cast<uint16_t>(np.size.rows - 1));
        np.dirty = true;
        // Fetched after the copy, which may have replaced the previous page. Pins on row 0 follow
        // their row there, and the rest move up by one.
        Page& pp2 = pageOf(n->prev);
        for (Pin* p : page_list.tracked_pins) {
          if (p->node != n) continue;
          if (p->y == 0) {
            p->node = n->prev;
            p->y = static_cast<uint16_t>(pp2.size.rows - 1);
          } else {
            p->y--;
          }
        }
      }
      Page& lp = pageOf(page_list.last);
      // The last slot now holds the discarded row or a leftover copy of a row that moved up a
      // page.
      PageList::clearRow(lp, lp.getRow(lp.size.rows - 1));
      *cursor.page_pin = before;
      cursorDeriveRowCell();
    } else {
      Node* old_node = cursor.page_pin->node;
      BRIVANT_TRY(page_list.grow());
      // Growing can itself move the cursor's pin to another page. The old ids are of no use then,
      // so the cursor's references are taken anew as after a page replacement.
      if (cursor.page_pin->node != old_node) {
        cursor.page_pin->x = cursor.x;
        cursor.page_pin->garbage = false;
        cursorPageReplaced();
        cursorMarkDirty();
        if (styleHasBackground()) {
          Page& page = cursorPage();
          clearCells(page, *cursor.page_row, page.getCells(cursor.page_row).data(), page.size.cols);
        }
      } else {
        // The new row is usually the next one of the cursor's page.
        const Pin* pin = cursor.page_pin;
        // cursor.y does not change: the list is one row longer, so the same screen row is now one
        // row further down.
        if (!cursorToRowOfPage(pin->y + 1, pin->x)) {
          const auto down = pin->down(1);
          BRIVANT_ASSERT(down.has_value());
          cursorChangePin(*down);
        }
        cursorMarkDirty();
        if (styleHasBackground()) {
          Page& page = cursorPage();
          clearCells(page, *cursor.page_row, page.getCells(cursor.page_row).data(), page.size.cols);
        }
      }
    }
  } else if (scrollback_disabled) {
    // A screen without scrollback never gains history: scroll the rows above the cursor
    // inside the active area instead of growing the list.
    return cursorScrollRegionUp(cursor.y);
  } else {
    Node* new_node = BRIVANT_TRY(page_list.grow());
    if (new_node != nullptr) {
      BRIVANT_TRY(cursorScrollAboveRotate(new_node));
    } else if (cursor.page_pin->node == page_list.last) {
      Node* node = cursor.page_pin->node;
      Page& page = pageOf(node);
      // The added row is at the page's end and belongs at the cursor. If the page now has 11 rows
      // and the pin goes from row 6 to 7, header 10 moves to 7 and rows 7 to 9 become 8 to 10.
      // Pins are moved before the rotation, counted from the new cursor row.
      cursor.page_pin->y++;
      pinsBelowMoveDown();
      restamp(page_list, node);
      rotateRowsDown(page, cursor.page_pin->y, static_cast<uint16_t>(page.size.rows - 1));
      page.dirty = true;
      cursorDeriveRowCell();
    } else {
      BRIVANT_TRY(cursorScrollAboveRotate(nullptr));
    }
  }
  // Only a styled pen can have a background (styleHasBackground).
  if (cursor.style_id != style::default_id) backgroundFillCursorRow();
  return {};
}

// Brings the blank row from the end of the list to the cursor when pages lie between them. With
// pages a b c and d e _ and the cursor moved to the second row, the second page becomes c d e and
// the first a _ b.
Result<void> Screen::cursorScrollAboveRotate(Node* new_node) {
  const auto down = cursor.page_pin->down(1);
  BRIVANT_ASSERT(down.has_value());
  cursorChangePin(*down);
  pinsBelowMoveDown();
  Node* cursor_node = cursor.page_pin->node;
  // Runs from the last page backwards, so that each previous page still has its own last row at
  // the end when it is copied. The rotation frees row 0, and the copy fills it.
  for (Node* n = page_list.last; n != cursor_node;) {
    if (n != new_node) restamp(page_list, n);
    Page& np = pageOf(n);
    rotateRowsDown(np, 0, static_cast<uint16_t>(np.size.rows - 1));
    Page& pp = pageOf(n->prev);
    n = BRIVANT_TRY(
        clonePartialRowGrowCapacity(n, 0, pp, *pp.getRow(pp.size.rows - 1), 0, pp.size.cols));
    pageOf(n).dirty = true;
    n = n->prev;
  }
  cursor_node = cursor.page_pin->node;
  Page& page = pageOf(cursor_node);
  restamp(page_list, cursor_node);
  // The page's last row has already been copied to the next page, if there is one, so its slot can
  // be moved to the cursor and cleared.
  rotateRowsDown(page, cursor.page_pin->y, static_cast<uint16_t>(page.size.rows - 1));
  Row* row = page.getRow(cursor.page_pin->y);
  clearCells(page, *row, page.getCells(row).data(), page.size.cols);
  resetRowHeader(*row);
  page.dirty = true;
  cursorDeriveRowCell();
  return {};
}

// Scrolls the region made of the cursor's row and the n rows above it: its top row is discarded
// and the cursor's row ends up blank. The cursor itself does not move.
Result<void> Screen::cursorScrollRegionUp(uint64_t n) {
  BRIVANT_ASSERT(n <= cursor.y);
  if (n == 0) {
    // A one-row region: scrolling it up leaves the row blank.
    Page& page = cursorPage();
    clearCells(page, *cursor.page_row, page.getCells(cursor.page_row).data(), page.size.cols);
    resetRowHeader(*cursor.page_row);
    backgroundFillCursorRow();
    return {};
  }
  Pin* cpin = cursor.page_pin;
  // Keeps the viewport's cached offset in step with its pin, which the pin loop is about to move
  // up. It must be called before that loop, as it tests the old position. A pin on row 0 is not
  // moved to another row there, so its offset stays.
  const auto viewportOffsetDown = [&](Node* node, uint16_t lo, uint16_t hi) {
    if (page_list.viewport != PageList::Viewport::pin || !page_list.viewport_offset) return;
    const Pin& vp = *page_list.viewport_pin;
    if (vp.node == node && vp.y >= lo && vp.y <= hi && vp.y != 0) (*page_list.viewport_offset)--;
  };
  // The region lies within the cursor's page. With the pin on row 9 and n = 5, row 4 is cleared
  // and moved to row 9, and rows 5 to 9 become 4 to 8.
  if (n <= cpin->y) {
    Node* node = cpin->node;
    Page& page = pageOf(node);
    const auto top = static_cast<uint16_t>(cpin->y - n);
    selectionRowDiscarded(node, top);
    Row* top_row = page.getRow(top);
    // A row without managed memory has nothing to release, so zeroing its cells is enough unless a
    // background has to be written.
    if (!top_row->managedMemory() && !styleHasBackground()) {
      std::span<Cell> cells = page.getCells(top_row);
      std::memset(static_cast<void*>(cells.data()), 0, cells.size_bytes());
    } else {
      clearCells(page, *top_row, page.getCells(top_row).data(), page.size.cols);
    }
    resetRowHeader(*top_row);
    restamp(page_list, node);
    rotateRowsUp(page, top, cpin->y);
    page.dirty = true;
    viewportOffsetDown(node, top, cpin->y);
    for (Pin* p : page_list.tracked_pins) {
      if (p == cpin || p->node != node || p->y < top || p->y > cpin->y) continue;
      if (p->y == 0) {
        p->x = 0;
      } else {
        p->y--;
      }
    }
    cursorDeriveRowCell();
    return {};
  }

  // The region begins on an earlier page. The pin is saved because the loops below move the
  // cursor's pin too, and the top row is found by its index in the active area.
  const Pin before = *cpin;
  const uint64_t top_row_index = cursor.y - n;
  Pin top = *page_list.getTopLeft(PointTag::active).down(top_row_index);
  Node* t_node = top.node;
  selectionRowDiscarded(t_node, top.y);
  page_list.bumpGeneration();
  restamp(page_list, t_node);
  {
    Page& tp = pageOf(t_node);
    PageList::clearRow(tp, tp.getRow(top.y));
    rotateRowsUp(tp, top.y, static_cast<uint16_t>(tp.size.rows - 1));
    tp.dirty = true;
    viewportOffsetDown(t_node, top.y, static_cast<uint16_t>(tp.size.rows - 1));
    for (Pin* p : page_list.tracked_pins) {
      if (p->node != t_node || p->y < top.y) continue;
      if (p->y == 0) {
        p->x = 0;
      } else {
        p->y--;
      }
    }
  }
  // Rows still to scroll after the first page's part.
  uint64_t remaining = n + 1 - (pageOf(t_node).size.rows - top.y);
  for (Node* node = t_node->next; node != nullptr && remaining > 0; node = node->next) {
    Page& np = pageOf(node);
    copyFirstRowUp(node);
    restamp(page_list, node);
    Page& pp2 = pageOf(node->prev);
    // The last part of the region (the cursor's node); at the boundary the cursor row is the
    // node's last row and must still be cleared.
    if (remaining <= np.size.rows) {
      // With 6 rows remaining the region ends on row 5, the cursor's row. Row 0 has already been
      // copied up, so it is cleared and moved there as the blank row.
      const auto last = static_cast<uint16_t>(remaining - 1);
      PageList::clearRow(np, np.getRow(0));
      rotateRowsUp(np, 0, last);
      np.dirty = true;
      if (page_list.viewport == PageList::Viewport::pin && page_list.viewport_offset &&
          page_list.viewport_pin->node == node && page_list.viewport_pin->y <= last) {
        (*page_list.viewport_offset)--;
      }
      for (Pin* p : page_list.tracked_pins) {
        if (p->node != node || p->y > last) continue;
        if (p->y == 0) {
          p->node = node->prev;
          p->y = static_cast<uint16_t>(pp2.size.rows - 1);
        } else {
          p->y--;
        }
      }
      break;
    }
    // The whole page is inside the region. Its old first row needs no clearing, because the next
    // page's first row is copied over it.
    rotateRowsUp(np, 0, static_cast<uint16_t>(np.size.rows - 1));
    np.dirty = true;
    if (page_list.viewport == PageList::Viewport::pin && page_list.viewport_offset &&
        page_list.viewport_pin->node == node) {
      (*page_list.viewport_offset)--;
    }
    for (Pin* p : page_list.tracked_pins) {
      if (p->node != node) continue;
      if (p->y == 0) {
        p->node = node->prev;
        p->y = static_cast<uint16_t>(pp2.size.rows - 1);
      } else {
        p->y--;
      }
    }
    remaining -= np.size.rows;
  }
  *cpin = before;
  cursorDeriveRowCell();
  // clearRow knows nothing of the pen, so the background is added here; the one-page path gets it
  // through clearCells.
  backgroundFillCursorRow();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Erasing primitives

void Screen::clearCells(page::Page& page, page::Row& row, page::Cell* first, size_t count) {
  if (count == 0) return;
  std::span<Cell> all = page.getCells(&row);
  std::span<Cell> run(first, count);
  const bool whole = first == all.data() && count == all.size();
  if (row.grapheme()) {
    for (Cell& c : run) {
      if (c.hasGrapheme()) page.clearGrapheme(&c);
    }
    // The other cells are searched only after a partial clear; a flag goes once no cell in the row
    // needs it.
    if (whole || !rowHasGrapheme(all)) row.set_grapheme(false);
  }
  if (row.hyperlink()) {
    for (Cell& c : run) {
      if (c.hyperlink()) page.clearHyperlink(&c);
    }
    if (whole || !rowHasHyperlink(all)) row.set_hyperlink(false);
  }
  if (row.styled()) {
    for (Cell& c : run) {
      if (c.hasStyling()) page.styles.release(page.base(), c.style_id());
      c.set_style_id(style::default_id);
    }
    if (whole || !rowHasStyle(all)) row.set_styled(false);
  }
  // No cell is checked for placeholders, so a partial clear leaves this flag as it is.
  if (whole) row.set_kitty_virtual_placeholder(false);
  const Cell blank = blankCell();
  for (Cell& c : run) c = blank;
}

void Screen::clearRows(Point top_left, std::optional<Point> bottom_right, bool protected_erase) {
  auto it = page_list.pageIterator(PageList::Direction::down, top_left, bottom_right);
  while (auto chunk = it.next()) {
    Page& page = pageOf(chunk->node);
    for (size_t y = chunk->start; y < chunk->end; y++) {
      Row& row = *page.getRow(y);
      std::span<Cell> cells = page.getCells(&row);
      // Rows erased in full lose their wrap and other header flags as well. This comes after
      // clearCells, which depends on those flags.
      if (!protected_erase) {
        clearCells(page, row, cells.data(), cells.size());
        resetRowHeader(row);
        continue;
      }
      // Clears the stretches between protected cells one at a time: with cells 4 and 5 of 10
      // protected, 0 to 3 and 6 to 9 are cleared. The header is kept because the row still has
      // content.
      size_t x = 0;
      while (x < cells.size()) {
        if (cells[x].protected_()) {
          x++;
          continue;
        }
        size_t end = x;
        while (end < cells.size() && !cells[end].protected_()) end++;
        clearCells(page, row, &cells[x], end - x);
        x = end;
      }
      row.set_dirty(true);
    }
  }
}

// Prepares an edit that starts or ends between columns x - 1 and x of the cursor's row, so that no
// half of a wide character is left over. x may equal the column count, meaning the right edge.
void Screen::splitCellBoundary(uint16_t x) {
  Page& page = cursorPage();
  std::span<Cell> cells = page.getCells(cursor.page_row);
  if (x == page.size.cols) {
    if (cursor.page_row->wrap() && cells.back().wide() == Wide::spacer_head) {
      clearCells(page, *cursor.page_row, &cells.back(), 1);
    }
    return;
  }
  // A wide character that did not fit on the row above left a spacer in that row's last cell. A
  // boundary at 0 or 1 parts it from that spacer or cuts the character in two, so the spacer is
  // blanked.
  if (x <= 1 && cursor.page_row->wrap_continuation() && cells[0].wide() == Wide::wide &&
      cursor.y > 0) {
    Cell* prev_last = cursorCellEndOfPrev();
    if (prev_last->wide() == Wide::spacer_head) {
      const Pin up = *cursor.page_pin->up(1);
      Page& pp = pageOf(up.node);
      Row& prow = *pp.getRow(up.y);
      clearCells(pp, prow, prev_last, 1);
      prow.set_dirty(true);
    }
    if (x == 0) return;
  }
  // A wide cell at x - 1 has its other half at x, so for x = 5 cells 4 and 5 go together.
  if (x >= 1 && x < page.size.cols && cells[x - 1].wide() == Wide::wide) {
    clearCells(page, *cursor.page_row, &cells[x - 1], 2);
  }
}

// A soft wrap is recorded on both rows, as wrap here and as wrap_continuation on the next one, so
// both are cleared. A spacer in the last cell makes sense only on a wrapped row and goes too.
void Screen::cursorResetWrap() {
  cursor.pending_wrap = false;
  if (!cursor.page_row->wrap()) return;
  cursor.page_row->set_wrap(false);
  cursor.page_row->set_dirty(true);
  if (auto next = cursor.page_pin->down(1)) {
    page::Row* next_row = pageOf(next->node).getRow(next->y);
    next_row->set_wrap_continuation(false);
    next_row->set_dirty(true);
  }
  Page& page = cursorPage();
  std::span<Cell> cells = page.getCells(cursor.page_row);
  if (cells.back().wide() == Wide::spacer_head) {
    clearCells(page, *cursor.page_row, &cells.back(), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Graphemes

Result<void> Screen::appendGrapheme(page::Cell* cell, uint32_t cp) {
  // The column is noted because growing replaces the page and leaves the cell pointer dangling.
  // The cell must be in the cursor's row, and the append is retried once.
  const size_t col = static_cast<size_t>(cell - cursorPage().getCells(cursor.page_row).data());
  if (cursorPage().appendGrapheme(cursor.page_row, cell, cp)) return {};
  BRIVANT_TRY(increaseCapacity(cursor.page_pin->node, PageList::IncreaseCapacity::grapheme_bytes));
  Page& page = cursorPage();
  cell = &page.getCells(cursor.page_row)[col];
  if (page.appendGrapheme(cursor.page_row, cell, cp)) return {};
  kLog.err("grapheme append failed after capacity increase");
  return fail(Error::OutOfMemory);
}

// Stores all extra codepoints of a cell in a single allocation. The cell must hold a plain
// codepoint, since a cell that already has a map entry would break putNoClobber.
Result<void> Screen::setGraphemes(page::Cell* cell, std::span<const uint32_t> cps) {
  BRIVANT_ASSERT(cell->content_tag() == ContentTag::codepoint && cell->hasText());
  if (cps.empty()) return {};
  const size_t col = static_cast<size_t>(cell - cursorPage().getCells(cursor.page_row).data());
  const auto attempt = [&](Cell* c) -> Result<void> {
    Page& page = cursorPage();
    uint8_t* base = page.base();
    auto run = page.grapheme_alloc.alloc<uint32_t>(base, cps.size());
    if (!run) return fail(Error::GraphemeAllocOutOfMemory);
    std::memcpy(run->data(), cps.data(), cps.size_bytes());
    auto map = page.grapheme_map.map(base);
    const size::Offset<uint32_t>::Slice slice{run->size(), size::getOffset(base, run->data())};
    // The tag and the row flag are set only once both the codepoints and the map entry are in
    // place, so a failed attempt leaves the cell unchanged and can be repeated.
    if (!map.putNoClobber(page.cellOffset(c).offset, slice)) {
      page.grapheme_alloc.free(base, *run);
      return fail(Error::GraphemeMapOutOfMemory);
    }
    c->set_content_tag(ContentTag::codepoint_with_grapheme);
    cursor.page_row->set_grapheme(true);
    return {};
  };
  if (attempt(cell)) return {};
  BRIVANT_TRY(increaseCapacity(cursor.page_pin->node, PageList::IncreaseCapacity::grapheme_bytes));
  cell = &cursorPage().getCells(cursor.page_row)[col];
  if (auto r = attempt(cell); !r) {
    kLog.err("grapheme set failed after capacity increase err=", log::ErrorDot{r.error()});
    return fail(Error::OutOfMemory);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Prompt redraw and memory

void Screen::clearPromptForRedraw(uint8_t shell_redraw) {
  // Nothing is cleared for a value of 1 or while the cursor is in output. A value of 2 clears the
  // cursor's row; other values clear from the prompt's first row to the end of the list.
  if (shell_redraw == 1 || cursor.semantic_content == SemanticContent::output) return;
  if (shell_redraw == 2) {
    Page& page = cursorPage();
    clearCells(page, *cursor.page_row, page.getCells(cursor.page_row).data(), page.size.cols);
    return;
  }
  // Searches upwards from the cursor for the prompt. The loop after it goes down past the cursor
  // to the last row and blanks cells but keeps the row headers.
  PageList::PromptIterator it{*cursor.page_pin, std::nullopt, PageList::Direction::up};
  const auto start = it.next();
  if (!start) {
    kLog.warn("cursor on prompt line but promptIterator found no prompt");
    return;
  }
  Pin p = *start;
  while (true) {
    Page& page = pageOf(p.node);
    Row& row = *page.getRow(p.y);
    clearCells(page, row, page.getCells(&row).data(), page.size.cols);
    auto next = p.down(1);
    if (!next) break;
    p = *next;
  }
}

ScreenMemoryUsage Screen::memoryUsage() const {
  ScreenMemoryUsage u;
  for (const Node* n = page_list.first; n != nullptr; n = n->next) {
    // An oversized page counts its own memory, other pages a full standard buffer, even if they
    // use just part of it.
    const uint64_t reserved = n->oversized ? n->page.memory.size() : page::std_size;
    u.page_count++;
    if (n->isCompressed()) {
      u.compressed_page_count++;
      // Compression frees the memory in use but not the unused rest of the buffer: with 100
      // reserved, 80 in use and 10 compressed, 30 stay resident.
      u.resident_bytes += reserved - n->page.memory.size() + n->compressed.len;
      u.compressed_bytes += n->compressed.len;
    } else {
      u.resident_bytes += reserved;
    }
  }
  u.reserved_bytes = page_list.freeStdBuffers() * page::std_size + page_list.page_bytes;
  u.image_bytes = image_storage.total_bytes;
  return u;
}

}  // namespace brivant::terminal
