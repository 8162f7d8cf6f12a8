// The kitty graphics part of a render state: which image placements are visible in the viewport
// and where (in viewport cells, with the source rectangle and pixel geometry to draw), and, per
// render row, the image slices its Unicode placeholder cells ask for. The placements are read
// from the active screen's image storage; records of them survive ordinary updates, which only
// move them, and are rebuilt when the storage, the pixel size or the grid changed.
#pragma once

#include <brivant/vt.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "datastruct/ArrayList.h"
#include "kitty/graphics_storage.h"
#include "kitty/graphics_unicode.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "page/PageList.h"

namespace brivant::terminal {
class Terminal;
}

namespace brivant::terminal::render {

class RenderState;

// The C records are the internal ones: the renderer reads the lists in place.
using RenderPlacement = BrivantRenderPlacement;
using PlaceholderPlacement = BrivantRenderPlaceholder;

using ImageStorage = kitty::graphics_storage::ImageStorage<PageList>;

enum class AnchorKind : uint32_t { relative = 1, pin = 2 };

// Decodes the placeholder cells of one row into runs (a run: consecutive cells that continue
// one virtual placement's row) appended to the row's list.
struct PlaceholderDecoder {
  datastruct::ArrayList<PlaceholderPlacement>* list;
  bool* rows_changed;
  kitty::graphics_unicode::IncompletePlacement run{};
  uint16_t start = 0;
  uint16_t next = 0;  // the column that would continue the run
  bool active = false;

  // One placeholder cell at column x.
  [[nodiscard]] Result<void> cell(uint16_t x, const style::Style& style,
                                  std::span<const uint32_t> combining);
  // Ends the current run.
  [[nodiscard]] Result<void> flush();
};

struct Kitty {
  explicit Kitty(Allocator a) : records(a), visible(a), previous(a), mapping(a), row_views(a) {}

  // A placement of the storage that can be shown without placeholders. The anchor is named by
  // key and looked up on every update, so a record never holds on to storage memory.
  struct Record {
    kitty::graphics_storage::PlacementKey anchor{};
    bool pinned = false;
    RenderPlacement placement{};
    int32_t col_offset = 0;
    int32_t row_offset = 0;
  };
  struct MappedNode {
    PageList::Node* node;
    uint16_t y;
    size_t index;
  };

  datastruct::ArrayList<Record> records;
  datastruct::ArrayList<RenderPlacement> visible;
  datastruct::ArrayList<RenderPlacement> previous;
  datastruct::ArrayList<MappedNode> mapping;
  // The placeholder lists of the rows that hold page rows, as the C iterator reads them.
  datastruct::ArrayList<BrivantRenderPlaceholderRow> row_views;
  uint64_t generation = 0;
  size_t virtual_records = 0;
  uint64_t cached_storage_generation = 0;
  uint64_t cached_storage_changes = 0;
  uint32_t cached_width_px = 0;
  uint32_t cached_height_px = 0;
  uint16_t cached_rows = 0;
  uint16_t cached_cols = 0;
  // Set after a failed update: the records may be partly built, so the next update rebuilds
  // them whatever the caches say.
  bool force_next = false;

  void deinit();

  // Step 8 of an update: whether to recompute, and how.
  [[nodiscard]] static Result<void> update(RenderState& state, Terminal& t, bool full,
                                           bool any_rebuilt);
  [[nodiscard]] static Result<void> updateSlow(RenderState& state, Terminal& t, bool force);
  // The render placement of one storage placement, or false when it cannot be shown.
  static bool templateFor(RenderPlacement& out, const ImageStorage& storage, const Terminal& t,
                          uint32_t placement_id, uint32_t image_id,
                          const ImageStorage::Placement& p, AnchorKind kind);
  // Rebuilds the per-row list views after the rows or their lists changed.
  [[nodiscard]] static Result<void> refreshRowViews(RenderState& state);
};

}  // namespace brivant::terminal::render
