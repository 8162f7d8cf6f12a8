/*
 * Turns the image storage of one screen into snapshot records and back. On the encoding side, init
 * sorts pointers to images, placements and payloads into the order they go out in, and the encode
 * methods then walk those lists, two cursors remembering how far the history runs have been
 * written. The plan borrows from the screen, so the storage and page list must stay unchanged from
 * init until the last record is written. On the decoding side, decodeState rebuilds images without
 * pixels, then placements, then the upload in progress; decodeHistoryPlacements and decodePayload
 * fill in the rest later. Content that fails a check is read to its end and left out, while
 * truncated input and failed allocations are returned as errors.
 */
#include "snapshot/kitty.h"

#include <algorithm>
#include <cstring>

#include "lib/panic.h"

namespace brivant::terminal::snapshot::kitty {

namespace {

namespace gi = ::brivant::terminal::kitty::graphics_image;
namespace gc = ::brivant::terminal::kitty::graphics_command;
namespace gs = ::brivant::terminal::kitty::graphics_storage;
namespace ga = ::brivant::terminal::kitty::graphics_animation;
using ::brivant::terminal::PageList;
using ::brivant::terminal::Screen;
using record::Reader;
using record::SnapshotRecordTag;
using record::Writer;

// Bytes of a placement on the wire besides its location fields: key, location byte, the nine
// trailing values.
constexpr size_t kPlacementLeast = 9 + 1 + 36;
// The fixed part of an image entry: four 32-bit values, format and flags, a 64-bit length and the
// animation byte, 27 bytes in total. decodeState multiplies it by the image count to reject
// impossible counts early.
constexpr size_t kImageLeast = 4 * 4 + 2 + 8 + 1;

// Keys not given by the program sort first, then lower numbers. The image id is left out here, so
// callers compare it beforehand.
bool keyLess(const PlacementKey& a, const PlacementKey& b) {
  if (a.programGiven() != b.programGiven()) return !a.programGiven();
  return a.number() < b.number();
}

// Pages of a screen numbered from the oldest.
struct PageIndex {
  explicit PageIndex(Allocator a) : entries(a) {}
  ~PageIndex() { entries.deinit(); }

  struct Entry {
    const Node* node;
    uint32_t index;
  };
  // Sorted by node address after init, not by page order; the page's place in the list survives in
  // Entry::index.
  datastruct::ArrayList<Entry> entries;

  Result<void> init(const PageList& list) {
    uint32_t i = 0;
    for (const Node* n = list.first; n != nullptr; n = n->next) {
      BRIVANT_TRY(entries.append(Entry{n, i++}));
    }
    // Indices were handed out in list order above, so sorting by address afterwards loses nothing
    // and lets find use a binary search instead of walking the list for each placement.
    std::sort(entries.items().begin(), entries.items().end(),
              [](const Entry& a, const Entry& b) { return a.node < b.node; });
    return {};
  }
  std::optional<uint32_t> find(const Node* n) const {
    const auto items = entries.items();
    auto it = std::lower_bound(items.begin(), items.end(), n,
                               [](const Entry& e, const Node* v) { return e.node < v; });
    // lower_bound returns the first address not below n, which may belong to another page, so
    // equality has to be checked. A node outside the list gives nullopt.
    if (it == items.end() || it->node != n) return std::nullopt;
    return it->index;
  }
};

// Nine bytes: image id, kind byte, number. readKey must take them in the same order.
Result<void> writeKey(Writer& w, const PlacementKey& k) {
  BRIVANT_TRY(w.u32(k.image_id));
  BRIVANT_TRY(w.u8(k.programGiven() ? 1 : 0));
  return w.u32(k.number());
}

Result<void> writePlacement(Writer& w, const PlannedPlacement& pp, bool ready,
                            uint32_t first_active) {
  const Placement& p = *pp.placement;
  BRIVANT_TRY(writeKey(w, pp.key));
  BRIVANT_TRY(w.u8(static_cast<uint8_t>(p.location)));
  switch (p.location) {
    case Placement::Location::pin:
      // Pages are counted from the first active page, because the decoder counts from the first
      // page it has restored. With first_active 10, page index 12 is written as 2. The subtraction
      // can't go below zero, since init sends pins on earlier pages to the history list. History
      // entries carry no page, as their record follows the page it belongs to.
      if (ready) BRIVANT_TRY(w.u16(static_cast<uint16_t>(pp.page_index - first_active)));
      BRIVANT_TRY(w.u16(p.pin->y));
      BRIVANT_TRY(w.u16(p.pin->x));
      break;
    case Placement::Location::virtual_:
      break;
    case Placement::Location::relative:
      // A relative placement names its parent's key instead of a position, so the parent has to be
      // restored before it.
      BRIVANT_TRY(writeKey(w, p.parent));
      BRIVANT_TRY(w.i32(p.horizontal_offset));
      BRIVANT_TRY(w.i32(p.vertical_offset));
      break;
  }
  // These eight values and z form the 36 trailing bytes counted in kPlacementLeast; readPlacement
  // takes them in this order.
  for (uint32_t v : {p.x_offset, p.y_offset, p.source_x, p.source_y, p.source_width,
                     p.source_height, p.columns, p.rows}) {
    BRIVANT_TRY(w.u32(v));
  }
  return w.i32(p.z);
}

}  // namespace

// --- Plan --------------------------------------------------------------------------------

void ScreenPlan::deinit() {
  images.deinit();
  ready.deinit();
  history.deinit();
  payloads.deinit();
}

Result<void> ScreenPlan::init() {
  const ImageStorage& st = screen->image_storage;
  // A transmission alone is enough to need a record, even with no image stored.
  if (st.images.size() == 0 && st.loading == nullptr) return {};
  present = true;
  auto& storage = const_cast<ImageStorage&>(st);
  for (auto& e : storage.images) BRIVANT_TRY(images.append(&e.value));
  // Images are written in this order and the decoder adds them in the order it reads them, so
  // older images are again stored before newer ones. The id breaks ties and keeps the output
  // independent of the map's iteration order.
  std::sort(images.items().begin(), images.items().end(), [](const Image* a, const Image* b) {
    if (a->stored_generation != b->stored_generation)
      return a->stored_generation < b->stored_generation;
    return a->id < b->id;
  });

  const PageList& list = screen->page_list;
  PageIndex index(alloc);
  BRIVANT_TRY(index.init(list));
  // The page holding the top of the active area counts as active as a whole, including rows of it
  // that lie above that top.
  first_active_index = index.find(list.activeTop().node).value_or(0);

  for (auto& e : storage.placements) {
    const Placement& p = e.value;
    PlannedPlacement pp{e.key, &p, nullptr, 0, 0, 0};
    const Placement* anchor = &p;
    if (p.location == Placement::Location::relative) {
      // A chain that doesn't resolve to an anchor is left out, and the depth walk below runs only
      // after it has resolved.
      const auto resolved = storage.resolveChain(p);
      if (!resolved) continue;
      anchor = resolved->anchor;
      PlacementKey k = p.parent;
      pp.depth = 1;
      // Counts the relative placements on the way to the anchor. If B hangs on the pinned A and C
      // on B, then A keeps depth 0, B gets 1, and C starts at 1 and gets 2 because its parent B is
      // itself relative.
      for (const Placement* q = storage.placements.get(k);
           q != nullptr && q->location == Placement::Location::relative;
           q = storage.placements.get(q->parent)) {
        pp.depth++;
      }
    }
    if (anchor->location == Placement::Location::pin) {
      // A pin whose text is gone or whose page isn't in this list has no place to be restored to.
      // The test is on the anchor, so relative placements hanging on such a pin are left out too.
      if (anchor->pin == nullptr || anchor->pin->garbage) continue;
      const auto idx = index.find(anchor->pin->node);
      if (!idx) continue;
      pp.anchor = anchor->pin->node;
      pp.page_index = *idx;
      pp.row = anchor->pin->y;
    }
    // A relative placement shares its parent's anchor, so both land in the same list. Placements
    // that resolve to a virtual one have no anchor node and go to the ready list.
    if (pp.anchor != nullptr && pp.page_index < first_active_index) {
      BRIVANT_TRY(history.append(pp));
    } else {
      BRIVANT_TRY(ready.append(pp));
    }
  }
  // Depth comes first so that a parent is written before its children; restore drops a relative
  // placement whose parent isn't there yet. The remaining keys only make the order repeatable.
  std::sort(ready.items().begin(), ready.items().end(),
            [](const PlannedPlacement& a, const PlannedPlacement& b) {
              if (a.depth != b.depth) return a.depth < b.depth;
              if (a.key.image_id != b.key.image_id) return a.key.image_id < b.key.image_id;
              return keyLess(a.key, b.key);
            });
  // Newest page first, which is the order encodeHistoryPage expects its calls in. Within one page,
  // parents again come before children.
  std::sort(history.items().begin(), history.items().end(),
            [](const PlannedPlacement& a, const PlannedPlacement& b) {
              if (a.page_index != b.page_index) return a.page_index > b.page_index;
              if (a.depth != b.depth) return a.depth < b.depth;
              if (a.key.image_id != b.key.image_id) return a.key.image_id < b.key.image_id;
              return keyLess(a.key, b.key);
            });

  // Where each image's payloads go: the nearest of its placements.
  const PageList::Pin vp = list.getTopLeft(PointTag::viewport);
  const uint32_t vp_index = index.find(vp.node).value_or(first_active_index);
  auto visible = [&](const PlannedPlacement& pp) {
    // Without an anchor there is no row to compare with the viewport, so the placement counts as
    // visible.
    if (pp.anchor == nullptr) return true;
    // Compares the anchor's row only, not the height of the image. When the viewport is scrolled
    // back, a history placement can count as visible too.
    return pp.page_index > vp_index || (pp.page_index == vp_index && pp.row >= vp.y);
  };
  const auto imgs = images.items();
  for (uint32_t i = 0; i < imgs.size(); i++) {
    const Image* img = imgs[i];
    // An image with no placement keeps this value and is deferred.
    uint8_t where = 2;
    const Node* anchor = nullptr;
    uint32_t page_index = 0;
    for (const auto* run : {&ready, &history}) {
      for (const PlannedPlacement& pp : run->items()) {
        if (pp.key.image_id != img->id) continue;
        uint8_t w = visible(pp) ? 0 : (run == &history ? 1 : 2);
        // A lower class wins; between two history placements the newer page wins, since it is
        // written earlier. With placements on history pages 3 and 7 and none visible, the payload
        // is tied to page 7 and follows that page's record.
        if (w < where || (w == where && w == 1 && pp.page_index > page_index)) {
          where = w;
          // Anchor and page matter only for the history class. Clearing them for the others keeps
          // page_index from affecting the sort of the visible and deferred runs.
          anchor = w == 1 ? pp.anchor : nullptr;
          page_index = w == 1 ? pp.page_index : 0;
        }
      }
    }
    const uint32_t current = img->animation != nullptr ? img->animation->current_frame : 0;
    // Pixels still pending have no bytes to send, so no payload is planned for them. This can
    // happen when the screen was itself restored and is still waiting for its payloads.
    if (!img->data.pending) {
      BRIVANT_TRY(
          payloads.append(PlannedPayload{img, anchor, 1, page_index, i, where, current == 0}));
    }
    if (img->animation != nullptr) {
      const auto frames = img->animation->frames.items();
      for (uint32_t f = 0; f < frames.size(); f++) {
        if (frames[f].data.pending) continue;
        // Numbering differs by one between the two uses: frames[0] is slot 2 but current_frame 1,
        // because current_frame 0 and slot 1 both stand for the root image.
        BRIVANT_TRY(payloads.append(
            PlannedPayload{img, anchor, f + 2, page_index, i, where, current == f + 1}));
      }
    }
  }
  // Groups the payloads into visible, history and deferred runs. Within a run, or within one page
  // of the history run, the frame now showing of each image goes before the other frames, so
  // pictures can appear before whole animations have arrived.
  std::sort(payloads.items().begin(), payloads.items().end(),
            [](const PlannedPayload& a, const PlannedPayload& b) {
              if (a.where != b.where) return a.where < b.where;
              if (a.page_index != b.page_index) return a.page_index > b.page_index;
              if (a.current != b.current) return a.current;
              if (a.image_position != b.image_position) return a.image_position < b.image_position;
              return a.slot < b.slot;
            });
  // Moves the cursor past the visible run to the first history payload. Visible payloads are
  // written by encodeRun, which doesn't use the cursor for them.
  while (payload_cursor < payloads.size() && payloads.items()[payload_cursor].where == 0) {
    payload_cursor++;
  }
  return {};
}

// Writes fields in the exact order decodeState, readImage, readPlacement and readTransmission
// consume them, so a change here needs the same change there. The key goes first and is read by
// the decoder's caller.
Result<void> ScreenPlan::encodeState(Writer& w) const {
  const ImageStorage& st = screen->image_storage;
  w.start(SnapshotRecordTag::kitty_state);
  BRIVANT_TRY(w.u16(key));
  BRIVANT_TRY(w.u32(st.next_image_id));
  BRIVANT_TRY(w.u32(st.next_internal_placement_id));
  BRIVANT_TRY(w.u32(static_cast<uint32_t>(images.size())));
  BRIVANT_TRY(w.u32(static_cast<uint32_t>(ready.size())));
  BRIVANT_TRY(w.u8(st.loading != nullptr ? 1 : 0));
  for (const Image* img : images.items()) {
    BRIVANT_TRY(w.u32(img->id));
    BRIVANT_TRY(w.u32(img->number));
    BRIVANT_TRY(w.u32(img->width));
    BRIVANT_TRY(w.u32(img->height));
    BRIVANT_TRY(w.u8(static_cast<uint8_t>(img->format)));
    BRIVANT_TRY(w.u8(static_cast<uint8_t>(img->flags & 3)));
    // Only the length is written; the decoder keeps it and later compares it with the length in
    // the payload record.
    BRIVANT_TRY(w.u64(img->data.byteSize()));
    const ga::Animation* a = img->animation;
    BRIVANT_TRY(w.u8(a != nullptr ? 1 : 0));
    // An image without animation ends after the zero byte, which is why kImageLeast counts nothing
    // beyond it.
    if (a == nullptr) continue;
    BRIVANT_TRY(w.u8(static_cast<uint8_t>(a->state)));
    BRIVANT_TRY(w.u32(a->max_loops));
    BRIVANT_TRY(w.u32(a->loops_played));
    BRIVANT_TRY(w.u32(a->current_frame));
    BRIVANT_TRY(w.u32(a->root_gap));
    BRIVANT_TRY(w.u32(static_cast<uint32_t>(a->frames.size())));
    for (const auto& f : a->frames.items()) {
      BRIVANT_TRY(w.u32(f.gap));
      BRIVANT_TRY(w.u64(f.data.byteSize()));
    }
  }
  for (const PlannedPlacement& pp : ready.items()) {
    BRIVANT_TRY(writePlacement(w, pp, true, first_active_index));
  }
  if (const gi::LoadingImage* l = st.loading) {
    const Image& img = l->image;
    for (uint32_t v : {img.id, img.number, img.width, img.height}) BRIVANT_TRY(w.u32(v));
    BRIVANT_TRY(w.u8(static_cast<uint8_t>(img.format)));
    BRIVANT_TRY(w.u8(static_cast<uint8_t>(img.compression)));
    BRIVANT_TRY(w.u8(static_cast<uint8_t>(img.flags & 3)));
    BRIVANT_TRY(w.u8(l->quiet));
    for (uint32_t v : {l->response.image_id, l->response.image_number, l->response.placement_id,
                       l->response.frame}) {
      BRIVANT_TRY(w.u32(v));
    }
    BRIVANT_TRY(w.u8(l->display ? 1 : 0));
    if (l->display) {
      const gc::DisplayControl& d = *l->display;
      for (uint32_t v : {d.image_id, d.image_number, d.placement_id, d.x, d.y, d.width, d.height,
                         d.x_offset, d.y_offset, d.columns, d.rows}) {
        BRIVANT_TRY(w.u32(v));
      }
      BRIVANT_TRY(w.u8(d.keep_cursor ? 1 : 0));
      BRIVANT_TRY(w.u8(d.virtual_ ? 1 : 0));
      BRIVANT_TRY(w.u32(d.parent_id));
      BRIVANT_TRY(w.u32(d.parent_placement_id));
      BRIVANT_TRY(w.i32(d.horizontal_offset));
      BRIVANT_TRY(w.i32(d.vertical_offset));
      BRIVANT_TRY(w.i32(d.z));
    }
    BRIVANT_TRY(w.u8(l->frame_load ? 1 : 0));
    if (l->frame_load) {
      const gc::FrameControl& f = l->frame;
      const gc::Transmission& t = f.transmission;
      BRIVANT_TRY(w.u8(static_cast<uint8_t>(t.format)));
      BRIVANT_TRY(w.u8(static_cast<uint8_t>(t.medium)));
      for (uint32_t v :
           {t.width, t.height, t.size, t.offset, t.image_id, t.image_number, t.placement_id}) {
        BRIVANT_TRY(w.u32(v));
      }
      BRIVANT_TRY(w.u8(static_cast<uint8_t>(t.compression)));
      BRIVANT_TRY(w.u8(t.more_chunks ? 1 : 0));
      // Takes four bytes, unlike the neighbouring one-byte flags; the reader takes a 32-bit value
      // here and keeps its lowest bit.
      BRIVANT_TRY(w.u32(t.evict_first ? 1 : 0));
      for (uint32_t v : {f.x, f.y, f.base_frame, f.edit_frame}) BRIVANT_TRY(w.u32(v));
      BRIVANT_TRY(w.i32(f.gap));
      BRIVANT_TRY(w.u8(f.replace ? 1 : 0));
      BRIVANT_TRY(w.u32(f.background));
    }
    // The length field has 32 bits, so a larger buffer is refused rather than written with a
    // cut-off length.
    if (l->data.size() > 0xFFFFFFFF) return fail(Error::PayloadTooLarge);
    BRIVANT_TRY(w.u32(static_cast<uint32_t>(l->data.size())));
    BRIVANT_TRY(w.bytes(l->data.items()));
  }
  return w.finish();
}

Result<void> ScreenPlan::payload(Writer& w, const PlannedPayload& p) const {
  const auto data = p.image->frameData(p.slot);
  // init plans only slots whose pixels are present, so a missing slot means the storage changed
  // after the plan was built.
  BRIVANT_ASSERT(data.has_value());
  w.start(SnapshotRecordTag::kitty_payload);
  BRIVANT_TRY(w.u16(key));
  BRIVANT_TRY(w.u32(p.image->id));
  BRIVANT_TRY(w.u32(p.slot));
  BRIVANT_TRY(w.u64(data->size()));
  BRIVANT_TRY(w.bytes(*data));
  return w.finish();
}

// Must be called from the newest history page to the oldest, because the cursors only move
// forward. With placements on pages 7, 7 and 3, the call for page 7 writes two, the one for page 6
// writes nothing and the one for page 3 writes the last. Calling for page 3 first would match
// nothing, and its placement would be missed.
Result<void> ScreenPlan::encodeHistoryPage(Writer& w, const Node* node) {
  const auto hist = history.items();
  size_t end = history_cursor;
  while (end < hist.size() && hist[end].anchor == node) end++;
  if (end > history_cursor) {
    w.start(SnapshotRecordTag::kitty_placements);
    BRIVANT_TRY(w.u16(key));
    BRIVANT_TRY(w.u32(static_cast<uint32_t>(end - history_cursor)));
    for (size_t i = history_cursor; i < end; i++) {
      BRIVANT_TRY(writePlacement(w, hist[i], false, first_active_index));
    }
    BRIVANT_TRY(w.finish());
    history_cursor = end;
  }
  const auto pay = payloads.items();
  // The where test stops the cursor at the deferred run, whose payloads have a null anchor.
  while (payload_cursor < pay.size() && pay[payload_cursor].where == 1 &&
         pay[payload_cursor].anchor == node) {
    BRIVANT_TRY(payload(w, pay[payload_cursor++]));
  }
  return {};
}

// The history run continues from the cursor and so writes no payload twice. Runs 0 and 2 scan the
// whole list without remembering anything, so calling one of them again writes its payloads again.
Result<void> ScreenPlan::encodeRun(Writer& w, uint8_t where) {
  const auto pay = payloads.items();
  if (where == 1) {
    // History payloads whose page was not written (none in a consistent plan).
    while (payload_cursor < pay.size() && pay[payload_cursor].where == 1) {
      BRIVANT_TRY(payload(w, pay[payload_cursor++]));
    }
    return {};
  }
  for (const PlannedPayload& p : pay) {
    if (p.where == where) BRIVANT_TRY(payload(w, p));
  }
  return {};
}

// --- Decoding ----------------------------------------------------------------------------

namespace {

struct DecodedPlacement {
  // A bad entry is marked rather than returned as an error, so its remaining bytes are still read
  // and the next entry starts at the right place.
  bool valid = true;
  PlacementKey key;
  uint8_t location = 0;
  // Kept apart from value, since a tracked pin can be made only once the page is known and the
  // bounds are checked in restore.
  uint16_t page = 0, row = 0, col = 0;
  Placement value;
};

Result<std::optional<PlacementKey>> readKey(Reader& r) {
  const uint32_t image = BRIVANT_TRY(r.u32());
  const uint8_t kind = BRIVANT_TRY(r.u8());
  const uint32_t id = BRIVANT_TRY(r.u32());
  // The nine bytes have been consumed by now, so an unknown kind or a program-given number of 0
  // spoils this key but not the reader's position.
  if (kind > 1 || (kind == 1 && id == 0)) return std::optional<PlacementKey>();
  return std::optional<PlacementKey>(kind == 1 ? PlacementKey::external(image, id)
                                               : PlacementKey::internal(image, id));
}

Result<DecodedPlacement> readPlacement(Reader& r, bool ready) {
  DecodedPlacement d;
  const auto key = BRIVANT_TRY(readKey(r));
  d.valid = key.has_value();
  if (key) d.key = *key;
  d.location = BRIVANT_TRY(r.u8());
  Placement& p = d.value;
  switch (d.location) {
    case 0:
      if (ready) d.page = BRIVANT_TRY(r.u16());
      d.row = BRIVANT_TRY(r.u16());
      d.col = BRIVANT_TRY(r.u16());
      p.location = Placement::Location::pin;
      break;
    case 1:
      p.location = Placement::Location::virtual_;
      // A virtual placement has no page, so it is accepted in the state record but not in the
      // record of a history page.
      if (!ready) d.valid = false;
      break;
    case 2: {
      const auto parent = BRIVANT_TRY(readKey(r));
      p.horizontal_offset = BRIVANT_TRY(r.i32());
      p.vertical_offset = BRIVANT_TRY(r.i32());
      p.location = Placement::Location::relative;
      if (parent) {
        p.parent = *parent;
      } else {
        d.valid = false;
      }
      break;
    }
    default:
      // No location fields can be read for an unknown location, and the nine trailing values are
      // still consumed below.
      d.valid = false;
  }
  p.x_offset = BRIVANT_TRY(r.u32());
  p.y_offset = BRIVANT_TRY(r.u32());
  p.source_x = BRIVANT_TRY(r.u32());
  p.source_y = BRIVANT_TRY(r.u32());
  p.source_width = BRIVANT_TRY(r.u32());
  p.source_height = BRIVANT_TRY(r.u32());
  p.columns = BRIVANT_TRY(r.u32());
  p.rows = BRIVANT_TRY(r.u32());
  p.z = BRIVANT_TRY(r.i32());
  return d;
}

// Restores a decoded placement; checks that fail skip it silently.
Result<void> restore(const DecodedPlacement& d, Allocator alloc, Screen& s, Node* page,
                     std::optional<uint64_t> ready_generation) {
  if (!d.valid) return {};
  ImageStorage& st = s.image_storage;
  Image* img = st.images.get(d.key.image_id);
  if (img == nullptr) return {};
  // Set for history placements, which can arrive after the program has begun to use the restored
  // screen. An image stored since then may reuse an old id and must not receive the old image's
  // placements.
  if (ready_generation && img->stored_generation > *ready_generation) return {};
  // What is already there wins: a repeated key in a record keeps its first placement, and a
  // placement made since the restore isn't overwritten.
  if (st.placements.contains(d.key)) return {};
  if (img->placementCountFull()) return {};
  Placement p = d.value;
  if (p.location == Placement::Location::pin) {
    // The page in the record may not exist or may be smaller than the position claims, so the pin
    // is checked before it is tracked.
    if (page == nullptr || d.row >= page->page.size.rows || d.col >= page->page.size.cols) {
      return {};
    }
    p.pin = BRIVANT_TRY(s.page_list.trackPin(PageList::Pin{page, d.row, d.col, false}));
  } else if (p.location == Placement::Location::relative) {
    // Relies on the encoder writing by depth. If the parent was skipped, its children are skipped
    // here in turn.
    if (!st.placements.contains(p.parent)) return {};
  }
  if (auto r = st.placements.put(alloc, d.key, p); !r) {
    // The page list already tracks the pin, and without an entry in the map nothing would release
    // it.
    if (p.pin != nullptr) s.page_list.untrackPin(p.pin);
    return fail(r.error());
  }
  // Counted only after the entry is in the map, so the image's count matches the placements that
  // exist.
  img->addPlacementRef();
  st.touch();
  return {};
}

// Checked before the byte is cast to the enum. The value 2 is refused for a stored image, though
// readTransmission accepts it for an upload in progress.
bool validFormat(uint8_t f) { return f == 0 || f == 1 || f == 3 || f == 4; }

Result<void> readImage(Reader& r, Allocator alloc, Screen& s) {
  ImageStorage& st = s.image_storage;
  Image img;
  img.id = BRIVANT_TRY(r.u32());
  img.number = BRIVANT_TRY(r.u32());
  img.width = BRIVANT_TRY(r.u32());
  img.height = BRIVANT_TRY(r.u32());
  const uint8_t format = BRIVANT_TRY(r.u8());
  const uint8_t flags = BRIVANT_TRY(r.u8());
  const uint64_t len = BRIVANT_TRY(r.u64());
  const uint8_t animated = BRIVANT_TRY(r.u8());
  bool ok = img.id != 0 && validFormat(format) && img.width != 0 && img.height != 0;
  uint64_t expected = 0;
  if (ok) {
    img.format = static_cast<gc::Format>(format);
    const uint64_t px = uint64_t{img.width} * img.height;
    // A byte count that overflows matches no length.
    ok = !__builtin_mul_overflow(px, gi::bytesPerPixel(img.format), &expected) && len == expected;
  }
  img.flags = flags & 3;
  // Notes the expected length without allocating pixels; decodePayload supplies them.
  img.data = gi::PixelData::pendingOf(len);
  uint32_t state = 0, loops = 0, played = 0, current = 0, root_gap = 0, frames = 0;
  ga::Animation* anim = nullptr;
  uint64_t frame_bytes = 0;
  // Releases the animation while it is still owned here. It does nothing once the pointer has been
  // cleared, so it can be called on each way out.
  auto dropAnim = [&] {
    if (anim != nullptr) {
      anim->deinit(alloc);
      alloc.destroy(anim);
      anim = nullptr;
    }
  };
  if (animated == 1) {
    const uint8_t st8 = BRIVANT_TRY(r.u8());
    state = st8 <= 2 ? st8 : 0;
    loops = BRIVANT_TRY(r.u32());
    played = BRIVANT_TRY(r.u32());
    current = BRIVANT_TRY(r.u32());
    root_gap = BRIVANT_TRY(r.u32());
    frames = BRIVANT_TRY(r.u32());
    // A frame entry takes 12 bytes, a gap and a length. Checking the count against what is left
    // stops a huge count before the loop starts.
    if (uint64_t{frames} * 12 > r.remaining()) return fail(Error::EndOfStream);
    if (ok) {
      anim = BRIVANT_TRY(alloc.create<ga::Animation>(alloc));
      anim->state = static_cast<ga::Animation::State>(state);
      anim->max_loops = loops;
      anim->loops_played = played;
      anim->root_gap = root_gap;
    }
    const uint64_t frame_len = uint64_t{img.width} * img.height * 4;
    for (uint32_t i = 0; i < frames; i++) {
      // Errors are handled by hand instead of with BRIVANT_TRY, because returning directly would
      // leak the animation.
      auto gap = r.u32();
      auto flen = gap ? r.u64() : Result<uint64_t>(fail(gap.error()));
      if (!flen) {
        dropAnim();
        return fail(flen.error());
      }
      // A rejected image still has its frame entries read, so that the next image starts at the
      // right byte. Past this line anim is set, because ok becoming false and anim being dropped
      // go together.
      if (!ok) continue;
      if (*flen == 0 || *flen != frame_len) {
        ok = false;
        dropAnim();
        continue;
      }
      if (auto a = anim->frames.append(ga::Animation::Frame{gi::PixelData::pendingOf(*flen), *gap});
          !a) {
        dropAnim();
        return fail(a.error());
      }
      frame_bytes += *flen;
    }
    // Equal to the frame count is valid, as 0 means the root: with 3 frames, 3 is the last frame
    // and 4 falls back to 0.
    if (anim != nullptr) anim->current_frame = current <= anim->frames.size() ? current : 0;
  }
  // Leaves out an image that is malformed or that, with its frames, exceeds the limit of the whole
  // storage. Its placements are then dropped by restore, which doesn't find the image.
  if (!ok || len + frame_bytes > st.total_limit) {
    dropAnim();
    return {};
  }
  // Worked out before addImage, which may change total_bytes, so that a failure can be told apart
  // below.
  const bool fits = st.total_bytes + len <= st.total_limit;
  if (auto a = st.addImage(alloc, s.page_list, img); !a) {
    dropAnim();
    // An image that fits without eviction failed for want of memory; one that needed room
    // the storage could not make is left out.
    if (fits) return fail(a.error());
    return {};
  }
  if (anim != nullptr) {
    // Frame bytes are reserved separately from the root's. If there is no room for them, the image
    // stays as a still picture and the animation is released.
    if (frame_bytes == 0 ||
        st.reserveAnimationBytes(alloc, s.page_list, img.id, frame_bytes).has_value()) {
      st.images.get(img.id)->animation = anim;
      // The stored image owns the animation now, and clearing the pointer turns the dropAnim below
      // into a no-op.
      anim = nullptr;
    }
    dropAnim();
  }
  return {};
}

Result<void> readTransmission(Reader& r, Allocator alloc, Screen& s) {
  ImageStorage& st = s.image_storage;
  uint32_t v[4];
  for (auto& x : v) x = BRIVANT_TRY(r.u32());
  const uint8_t format = BRIVANT_TRY(r.u8());
  const uint8_t compression = BRIVANT_TRY(r.u8());
  const uint8_t flags = BRIVANT_TRY(r.u8());
  const uint8_t quiet = BRIVANT_TRY(r.u8());
  uint32_t reply[4];
  for (auto& x : reply) x = BRIVANT_TRY(r.u32());
  // Bad values are only noted here. The rest of the record is still read before the upload is
  // dropped.
  bool ok = format <= 4 && compression <= 1 && quiet <= 2;
  std::optional<gc::DisplayControl> display;
  if (BRIVANT_TRY(r.u8()) != 0) {
    gc::DisplayControl d;
    for (uint32_t* f : {&d.image_id, &d.image_number, &d.placement_id, &d.x, &d.y, &d.width,
                        &d.height, &d.x_offset, &d.y_offset, &d.columns, &d.rows}) {
      *f = BRIVANT_TRY(r.u32());
    }
    d.keep_cursor = BRIVANT_TRY(r.u8()) == 1;
    d.virtual_ = BRIVANT_TRY(r.u8()) == 1;
    d.parent_id = BRIVANT_TRY(r.u32());
    d.parent_placement_id = BRIVANT_TRY(r.u32());
    d.horizontal_offset = BRIVANT_TRY(r.i32());
    d.vertical_offset = BRIVANT_TRY(r.i32());
    d.z = BRIVANT_TRY(r.i32());
    display = d;
  }
  bool frame_load = false;
  gc::FrameControl fc;
  if (BRIVANT_TRY(r.u8()) != 0) {
    frame_load = true;
    gc::Transmission& t = fc.transmission;
    const uint8_t tf = BRIVANT_TRY(r.u8());
    const uint8_t medium = BRIVANT_TRY(r.u8());
    for (uint32_t* f :
         {&t.width, &t.height, &t.size, &t.offset, &t.image_id, &t.image_number, &t.placement_id}) {
      *f = BRIVANT_TRY(r.u32());
    }
    const uint8_t tc = BRIVANT_TRY(r.u8());
    t.more_chunks = BRIVANT_TRY(r.u8()) == 1;
    t.evict_first = BRIVANT_TRY(r.u32()) & 1;
    for (uint32_t* f : {&fc.x, &fc.y, &fc.base_frame, &fc.edit_frame}) *f = BRIVANT_TRY(r.u32());
    fc.gap = BRIVANT_TRY(r.i32());
    fc.replace = BRIVANT_TRY(r.u8()) == 1;
    fc.background = BRIVANT_TRY(r.u32());
    // Only direct data is carried over: a file, temporary file or shared-memory object named in
    // a snapshot must never be opened by the terminal that restores it.
    ok = ok && tf <= 4 && tc <= 1 && medium == 0;
    // Keeps the cast within the accepted range even when tf is bad; ok is false in that case and
    // the upload is discarded anyway.
    t.format = static_cast<gc::Format>(tf <= 4 ? tf : 1);
    t.compression = static_cast<gc::Transmission::Compression>(tc & 1);
  }
  const uint32_t received = BRIVANT_TRY(r.u32());
  if (received > r.remaining()) return fail(Error::EndOfStream);
  const auto bytes = BRIVANT_TRY(r.take(received));
  // Tested after the bytes are taken, so dropping the upload leaves the reader at the end of the
  // record.
  if (!ok || st.total_limit == 0 || received > gi::kMaxSize) return {};
  gi::LoadingImage* l = BRIVANT_TRY(alloc.create<gi::LoadingImage>(alloc));
  l->image.id = v[0];
  l->image.number = v[1];
  l->image.width = v[2];
  l->image.height = v[3];
  l->image.format = static_cast<gc::Format>(format);
  l->image.compression = static_cast<gc::Transmission::Compression>(compression);
  l->image.flags = flags & 3;
  l->quiet = quiet;
  l->response.image_id = reply[0];
  l->response.image_number = reply[1];
  l->response.placement_id = reply[2];
  l->response.frame = reply[3];
  l->display = display;
  l->frame_load = frame_load;
  l->frame = fc;
  // A failure here releases the new upload and leaves the storage's current one in place, as it is
  // replaced only further down.
  if (auto a = l->addData(bytes); !a) {
    l->deinit(alloc);
    alloc.destroy(l);
    return fail(a.error());
  }
  if (st.loading != nullptr) {
    st.loading->deinit(alloc);
    alloc.destroy(st.loading);
  }
  st.loading = l;
  // The images were restored before this point, so the target can be looked up by id.
  bindFrameLoad(st);
  return {};
}

}  // namespace

void bindFrameLoad(ImageStorage& st) {
  gi::LoadingImage* l = st.loading;
  // Only frame uploads remember a target generation. If the image isn't in the storage, the upload
  // keeps the value it had.
  if (l == nullptr || !l->frame_load) return;
  if (const Image* img = st.images.get(l->response.image_id))
    l->target_generation = img->generation;
}

Result<void> decodeState(Reader& r, Allocator alloc, Screen& s) {
  const uint32_t next_image = BRIVANT_TRY(r.u32());
  const uint32_t next_placement = BRIVANT_TRY(r.u32());
  const uint32_t n = BRIVANT_TRY(r.u32());
  const uint32_t m = BRIVANT_TRY(r.u32());
  const uint8_t transmission = BRIVANT_TRY(r.u8());
  // Rejects counts the record can't hold before looping. Two images and one placement need at
  // least 2 * 27 + 46 = 100 bytes. The 64-bit arithmetic keeps large counts from wrapping.
  if (uint64_t{n} * kImageLeast + uint64_t{m} * kPlacementLeast > r.remaining()) {
    return fail(Error::EndOfStream);
  }
  // Images come first because placements and a frame upload refer to them by id. An error partway
  // returns without undoing what was already added.
  for (uint32_t i = 0; i < n; i++) BRIVANT_TRY(readImage(r, alloc, s));
  for (uint32_t i = 0; i < m; i++) {
    const DecodedPlacement d = BRIVANT_TRY(readPlacement(r, true));
    Node* page = s.page_list.first;
    // Stops with null when the number goes past the last page, and restore then skips a pinned
    // placement. Other kinds carry page 0 and don't use it.
    for (uint32_t k = 0; page != nullptr && k < d.page; k++) page = page->next;
    BRIVANT_TRY(restore(d, alloc, s, page, std::nullopt));
  }
  if (transmission != 0) BRIVANT_TRY(readTransmission(r, alloc, s));
  // Assigned last, so the counters end at the recorded values whatever the steps above did to
  // them.
  s.image_storage.next_image_id = next_image;
  s.image_storage.next_internal_placement_id = next_placement;
  return {};
}

Result<void> decodeHistoryPlacements(Reader& r, Allocator alloc, Screen* s, Node* node,
                                     uint64_t ready_generation) {
  const uint32_t count = BRIVANT_TRY(r.u32());
  if (uint64_t{count} * kPlacementLeast > r.remaining()) return fail(Error::EndOfStream);
  for (uint32_t i = 0; i < count; i++) {
    const DecodedPlacement d = BRIVANT_TRY(readPlacement(r, false));
    // Without a screen the entries are still decoded, which moves the reader past them and reports
    // truncated input.
    if (s != nullptr) BRIVANT_TRY(restore(d, alloc, *s, node, ready_generation));
  }
  return {};
}

Result<uint64_t> decodePayload(Reader& r, Allocator alloc, Screen* s, uint64_t ready_generation) {
  const uint32_t id = BRIVANT_TRY(r.u32());
  const uint32_t slot = BRIVANT_TRY(r.u32());
  const uint64_t len = BRIVANT_TRY(r.u64());
  if (len > r.remaining()) return fail(Error::EndOfStream);
  Image* img = s != nullptr ? s->image_storage.images.get(id) : nullptr;
  // An image stored after the ready point may have taken over the id and must not receive the old
  // pixels. Slot 0 is used by neither root nor frame.
  bool wanted = img != nullptr && img->stored_generation <= ready_generation && slot != 0;
  if (wanted) {
    if (slot == 1) {
      // Matching the pending length means a payload can fill a slot once at most, and only with
      // the size announced in the state record.
      wanted = img->data.pending && img->data.pending_len == len;
    } else {
      // Slot 2 is frames[0]. Slot 1 is handled above and 0 refused earlier, so the subtraction
      // can't wrap.
      wanted = img->animation != nullptr && slot - 2 < img->animation->frames.size() &&
               img->animation->frames.items()[slot - 2].data.pending &&
               img->animation->frames.items()[slot - 2].data.pending_len == len;
    }
  }
  const auto bytes = BRIVANT_TRY(r.take(static_cast<size_t>(len)));
  // The record's checksum holds before any of its bytes reach the image.
  BRIVANT_TRY(r.finish());
  // An unwanted payload isn't an error; the record has been consumed and 0 reports that no bytes
  // were taken.
  if (!wanted || len == 0) return uint64_t{0};
  auto copy = BRIVANT_TRY(alloc.alloc<uint8_t>(static_cast<size_t>(len)));
  std::memcpy(copy.data(), bytes.data(), copy.size());
  // Identifies the image by id and stored generation, so completion is aimed at this very image
  // and not just at its id.
  const ImageStorage::PendingImage pending{id, img->stored_generation};
  const bool taken = slot == 1 ? pending.complete(s->image_storage, copy)
                               : pending.completeFrame(s->image_storage, slot, copy);
  if (!taken) {
    // A refused completion leaves the copy with this function, which has to free it; an accepted
    // one passes it to the storage.
    alloc.free(copy);
    return uint64_t{0};
  }
  // The payload gave the image a new generation.
  bindFrameLoad(s->image_storage);
  return len;
}

}  // namespace brivant::terminal::snapshot::kitty
