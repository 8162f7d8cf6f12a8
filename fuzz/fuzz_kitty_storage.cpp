// Drives one screen's kitty image storage on a real page list with operations decoded from the
// input (images, placements of every kind, deletions, limits, clearing, scrolling, erasure) and
// checks the storage's invariants after each: byte totals, placement counts, every placement's
// image present, every pin placement's pin tracked, chains resolving to anchors.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kitty/graphics_storage.h"
#include "page/PageList.h"

using namespace brivant;
using namespace brivant::terminal;
using namespace brivant::terminal::kitty;
using Storage = graphics_storage::ImageStorage<PageList>;

namespace {

// Reads past the end give 0 instead of failing, so an operation cut short by the end of the input
// still runs, with zeros for its remaining fields.
struct Reader {
  std::span<const uint8_t> in;
  size_t i = 0;
  bool more() const { return i < in.size(); }
  uint32_t byte() { return i < in.size() ? in[i++] : 0; }
  uint32_t u16() { return byte() | byte() << 8; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

// Recomputes each total from the raw tables and compares it with the storage's own counters. It
// must run between whole operations, when limits and pins have settled.
void checkInvariants(Storage& s, PageList& pages) {
  uint64_t bytes = 0;
  for (auto& e : s.images) bytes += e.value.byteSize();
  check(bytes == s.total_bytes);
  check(s.total_bytes <= s.total_limit);
  size_t pins = 0;
  for (auto& e : s.placements) {
    const graphics_image::Image* img = s.images.get(e.key.image_id);
    check(img != nullptr);
    uint32_t count = 0;
    for (auto& f : s.placements) count += f.key.image_id == e.key.image_id;
    check(img->placementCount() == count);
    if (e.value.location == Storage::Placement::Location::pin) pins++;
    if (e.value.location == Storage::Placement::Location::relative) {
      // A chain that does not resolve is accepted; only one that does must end at a placement that
      // is not itself relative.
      if (auto r = s.resolveChain(e.value)) {
        check(r->anchor->location != Storage::Placement::Location::relative);
      }
    }
  }
  // With three pin placements among any number of others, exactly four pins must be tracked: one
  // missing is a dropped anchor, one extra a leak.
  check(pages.countTrackedPins() == pins + 1);  // and the viewport pin
  check(pages.verify() == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto made = PageList::init(20, 6, std::nullopt, std::nullopt);
  if (!made) return 0;
  PageList pages = std::move(*made);
  const Allocator alloc = Allocator::c();
  const graphics_storage::Metrics m{20, 6, 200, 120};
  Storage s;
  // Payloads reach 2047 bytes, so three large ones (6141) cannot fit together and the limit comes
  // into play early.
  s.setLimit(alloc, pages, 4096);
  Reader r{std::span(data, size)};
  while (r.more()) {
    switch (r.byte() % 9) {
      case 0: {
        graphics_image::Image img;
        // Ids stop at 15 here while displays and deletions ask for up to 16, so lookups of absent
        // images occur too.
        img.id = r.byte() % 16;
        img.number = r.byte() % 4;
        img.width = r.byte() % 40;
        img.height = r.byte() % 40;
        img.flags = r.byte() & graphics_image::Image::kEvictFirst;
        const uint32_t len = r.u16() % 2048;
        img.data.bytes = *alloc.alloc<uint8_t>(len);
        // A refused image still belongs to this code, which frees its bytes; an accepted one is
        // the storage's to free.
        if (!s.addImage(alloc, pages, img)) img.deinit(alloc);
        break;
      }
      case 1: {
        graphics_command::DisplayControl d;
        d.image_id = r.byte() % 17;
        d.image_number = r.byte() % 5;
        d.placement_id = r.byte() % 6;
        d.parent_id = r.byte() % 17;
        d.parent_placement_id = r.byte() % 6;
        d.columns = r.byte() % 8;
        d.rows = r.byte() % 8;
        d.x_offset = r.byte();
        d.z = int32_t(r.byte() % 3) - 1;
        d.virtual_ = (r.byte() & 3) == 0;
        d.horizontal_offset = int32_t(r.byte()) - 128;
        // The parent is cleared only after its bytes were read, so both outcomes consume the same
        // amount of input.
        if ((r.byte() & 1) == 0) d.parent_id = 0;
        auto cursor = pages.pin(Point{PointTag::active, {uint16_t(r.byte() % 20), r.byte() % 6}});
        s.display(alloc, pages, m, d, *cursor, nullptr);
        break;
      }
      case 2: {
        graphics_command::DeleteControl d;
        d.kind = graphics_command::DeleteControl::Kind(r.byte() % 11);
        d.delete_images = r.byte() & 1;
        d.image_id = r.byte() % 17;
        d.image_number = r.byte() % 5;
        d.placement_id = r.byte() % 6;
        // Reaches 23 and 9, beyond the 20 by 6 grid, to cover positions outside the screen.
        d.x = r.byte() % 24;
        d.y = r.byte() % 10;
        d.z = int32_t(r.byte() % 3) - 1;
        s.delete_(alloc, pages, m, uint16_t(r.byte() % 20), r.byte() % 6, d);
        break;
      }
      case 3:
        // The new limit may be below what is stored, even 0; the check after the switch requires
        // the total to fit it at once.
        s.setLimit(alloc, pages, r.u16());
        break;
      case 4:
        s.clearScreen(alloc, pages, m);
        break;
      case 5:
        // The storage goes first, while the history rows still exist.
        s.eraseHistory(pages);
        pages.eraseHistory();
        break;
      case 6:
        for (uint32_t n = r.byte() % 16; n > 0; n--) {
          if (!pages.grow()) break;
        }
        break;
      case 7:
        // A row limit of zero forces pruning; the maximum is then lifted again so later growth is
        // not held to it. Reaping follows, before pins are counted.
        pages.limits.max_rows = 0;
        pages.limits.min_rows = 0;
        pages.limits.enforce(pages, PageList::Limits::Mode::rows);
        pages.limits.max_rows = UINT64_MAX;
        s.reapGarbagePlacements(alloc, pages);
        break;
      case 8: {
        // Top is 0 to 2, bottom 3 to 5, left 0 to 3 and right 16 to 19, so the region is never
        // inverted and stays on the grid.
        struct {
          uint16_t top, bottom, left, right;
        } region{uint16_t(r.byte() % 3), uint16_t(3 + r.byte() % 3), uint16_t(r.byte() % 4),
                 uint16_t(16 + r.byte() % 4)};
        auto sm = s.scrollMarginsBegin(alloc, pages, m, region, int64_t(r.byte() % 9) - 4,
                                       r.byte() & 1);
        sm.end(pages);
        break;
      }
    }
    checkInvariants(s, pages);
  }
  // Needs the page list still alive, since the placements' pins are tracked there.
  s.deinit(alloc, pages);
  return 0;
}
