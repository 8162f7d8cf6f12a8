/*
 * Works out which kitty images a frame shows and where. update compares the storage and terminal
 * geometry with cached values and picks a forced rebuild, a cheaper rematch or no pass. updateSlow
 * turns stored placements into records, resolves placeholder runs against virtual placements, then
 * matches records to the filled rows to fill the visible list. Runs come from PlaceholderDecoder,
 * which merges neighbouring cells. Runs have to be resolved before records are matched, because
 * records anchored to a virtual placement take their position from the runs that found it. The
 * generation counter moves when a pass may have changed what is drawn.
 */
#include "render/Kitty.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "render/RenderState.h"
#include "screen/Screen.h"
#include "screen/Terminal.h"

namespace brivant::terminal::render {

namespace {

using kitty::graphics_storage::PlacementKey;
using Placement = ImageStorage::Placement;

// The limit itself belongs to the middle layer: -1073741825 gives 0, -1073741824 and -1 give 1,
// and 0 or more gives 2.
uint32_t layerOf(int32_t z) {
  if (z < -1073741824) return 0;
  return z < 0 ? 1 : 2;
}

// Whether an image's displayed pixels (its current frame's) are still to come.
bool pixelsPending(const kitty::graphics_image::Image& image) {
  // Pending base data holds the image back even when a later frame is the current one.
  if (image.data.pending) return true;
  const auto* anim = image.animation;
  // current_frame counts from 1, with 0 meaning the base image, so 1 reads frames[0]. A number
  // past the end falls through to the base data, already known to be present.
  if (anim != nullptr && anim->current_frame != 0 &&
      anim->current_frame - 1 < anim->frames.size()) {
    return anim->frames[anim->current_frame - 1].data.pending;
  }
  return false;
}

// The terminal's cell size in pixels (0 when its pixel size is unknown or too small).
std::pair<uint32_t, uint32_t> cellSize(const Terminal& t) {
  // Whole-number division: 805 px over 80 columns gives 10, and 79 px over 80 columns gives 0,
  // which callers must check before dividing.
  return {t.cols == 0 ? 0 : t.width_px / t.cols, t.rows == 0 ? 0 : t.height_px / t.rows};
}

// A byte comparison covers every field, including any added later, but would also compare padding
// if the struct had some.
bool samePlacement(const RenderPlacement& a, const RenderPlacement& b) {
  return std::memcmp(&a, &b, sizeof(RenderPlacement)) == 0;
}

// The virtual placement a placeholder run names: by its placement id, or else the image's
// virtual placement with a program-given id first and the smallest id among equals.
std::optional<std::pair<PlacementKey, const Placement*>> findVirtual(ImageStorage& st,
                                                                     uint32_t image_id,
                                                                     uint32_t placement_id) {
  // A nonzero id that matches nothing ends the search; it does not fall back to another placement
  // of the image.
  if (placement_id != 0) {
    const PlacementKey key = PlacementKey::external(image_id, placement_id);
    if (const Placement* p = st.placements.get(key)) return std::pair{key, p};
    return std::nullopt;
  }
  std::optional<std::pair<PlacementKey, const Placement*>> best;
  for (auto& e : st.placements) {
    if (e.key.image_id != image_id || e.value.location != Placement::Location::virtual_) continue;
    if (!best) {
      best = std::pair{e.key, &e.value};
      continue;
    }
    const PlacementKey& b = best->first;
    // The result does not depend on iteration order. Meeting an internal 1, then program-given 7,
    // then program-given 3 ends with 3: 7 wins by being program-given, 3 by its smaller number.
    const bool better = e.key.programGiven() != b.programGiven() ? e.key.programGiven()
                                                                 : e.key.number() < b.number();
    if (better) best = std::pair{e.key, &e.value};
  }
  return best;
}

// Fits the image into the virtual placement's grid and works out the slice one run shows.
void resolvePlaceholder(PlaceholderPlacement& ph, ImageStorage& st, const Terminal& t) {
  const auto found = findVirtual(st, ph.image_id, ph.placement_id);
  if (!found) return;
  const auto& [key, vp] = *found;
  // The match is recorded before the image is checked, since updateSlow positions relative
  // placements by these fields even when the virtual placement's own pixels cannot be drawn.
  ph.found_image_id = key.image_id;
  ph.found_placement = key.placement_id;
  ph.found = true;
  const kitty::graphics_image::Image* image = st.images.get(key.image_id);
  if (image == nullptr || st.images.size() == 0) return;
  const auto [cw, ch] = cellSize(t);
  // Every early return from here on leaves state at 1, set by updateSlow: looked at, but with
  // nothing to draw.
  if (cw == 0 || ch == 0 || pixelsPending(*image)) return;

  const double iw = image->width;
  const double ih = image->height;
  uint64_t rows = vp->rows;
  uint64_t cols = vp->columns;
  // Rounds up so that a partly filled cell counts: 25 px at 10 px per cell gives 34 / 10 = 3 rows.
  // The 64-bit sum cannot wrap.
  if (rows == 0) rows = (uint64_t(image->height) + ch - 1) / ch;
  if (cols == 0) cols = (uint64_t(image->width) + cw - 1) / cw;
  if (rows > 65535 || cols > 65535) {
    kLog.warn("error resolving virtual placement err=", "PlacementGridOutOfBounds");
    return;
  }
  if (rows == 0 || cols == 0) return;
  const double grid_w = double(cols) * cw;
  const double grid_h = double(rows) * ch;
  double scale, vpad = 0, hpad = 0;
  // Compares aspect ratios by cross-multiplying, which avoids dividing by a zero height. A 100x50
  // image in a 100x200 px grid gives 5000 < 20000, so width limits it: scale 1, with 75 px of
  // padding above and below.
  if (ih * grid_w < iw * grid_h) {
    scale = grid_w / std::max(iw, 1.0);
    vpad = (grid_h - scale * ih) / 2;
  } else {
    scale = grid_h / std::max(ih, 1.0);
    hpad = (grid_w - scale * iw) / 2;
  }
  if (scale <= 0) return;

  // One axis: the span of a run in the padded image, cut to the image itself.
  struct Slice {
    double dest_offset, dest_len, src, src_len;
  };
  // Source values are in image pixels and dest values in screen pixels, so the padding is divided
  // by scale first. With a 50 px image, 75 px padding, scale 1 and ten 20 px rows, row 3 starts at
  // 60: 15 px of padding remain, so it shows 5 source pixels, 15 px down the cell. Row 0 gets a
  // source length of 20 - 75 = -55, which the caller rejects as all padding.
  const auto slice = [scale](double image_len, double pad_px, double first, double count,
                             double total, double cell_len) {
    const double pad = pad_px / scale;
    const double padded = image_len + 2 * pad;
    const double start = first / total * padded;
    const double span = count / total * padded;
    Slice s{0, cell_len, 0, span};
    if (start < pad) {
      const double rem = pad - start;
      s.dest_offset = scale * rem;
      s.src = 0;
      s.src_len = span - rem;
      // The run starts in the leading padding and reaches past the image's far edge, so it shows
      // the whole axis.
      if (s.src_len >= image_len) {
        s.src_len = image_len;
        s.dest_len = scale * image_len;
      } else {
        s.dest_len = cell_len - scale * rem;
      }
    } else {
      s.src = start - pad;
      // Cuts the trailing padding. In the same example row 6 starts at source 45 and keeps 5
      // pixels; row 7 starts at 65 and goes negative.
      if (s.src + s.src_len > image_len) {
        s.src_len = image_len - s.src;
        s.dest_len = scale * s.src_len;
      }
    }
    return s;
  };
  // A run covers one row but ph.width columns, hence the count of 1 here and the scaled cell
  // length below.
  const Slice v = slice(ih, vpad, ph.placement_row, 1, double(rows), ch);
  const Slice h =
      slice(iw, hpad, ph.placement_column, ph.width, double(cols), double(cw) * ph.width);
  if (h.src_len <= 0 || v.src_len <= 0) return;
  // Clamped at zero first, because converting a negative double to an unsigned integer is
  // undefined.
  const auto round = [](double d) { return uint32_t(std::max(0.0, std::round(d))); };
  const uint32_t dest_w = round(h.dest_len);
  const uint32_t dest_h = round(v.dest_len);
  if (dest_w == 0 || dest_h == 0) return;
  // Geometry is written only after every check has passed, so a run never holds half a result.
  ph.dest_x = round(h.dest_offset);
  ph.dest_y = round(v.dest_offset);
  ph.dest_width = dest_w;
  ph.dest_height = dest_h;
  ph.source_x = round(h.src);
  ph.source_y = round(v.src);
  ph.source_width = round(h.src_len);
  ph.source_height = round(v.src_len);
  ph.image_generation = image->generation;
  ph.state = 2;
}

}  // namespace

// A cell extends the run only if it directly follows the last one and append accepts it; otherwise
// the run is flushed and a new one starts here. The last run stays pending until the caller
// flushes.
Result<void> PlaceholderDecoder::cell(uint16_t x, const style::Style& style,
                                      std::span<const uint32_t> combining) {
  const auto next_cell = kitty::graphics_unicode::IncompletePlacement::init(
      style.fg_color, style.underline_color, combining);
  if (active && x == next && run.append(next_cell)) {
    next++;
    return {};
  }
  BRIVANT_TRY(flush());
  run = next_cell;
  start = x;
  next = static_cast<uint16_t>(x + 1);
  active = true;
  return {};
}

Result<void> PlaceholderDecoder::flush() {
  if (!active) return {};
  // Cleared before the append, so a run whose append fails is dropped, not added again by a later
  // flush.
  active = false;
  PlaceholderPlacement p{};
  p.image_id = run.imageId();
  p.placement_id = run.placement_id;
  // A run that carries no row or column counts as starting at 0.
  p.placement_row = run.row.value_or(0);
  p.placement_column = run.col.value_or(0);
  p.start_column = start;
  p.width = static_cast<uint16_t>(run.width);
  BRIVANT_TRY(list->append(p));
  *rows_changed = true;
  return {};
}

void Kitty::deinit() {
  records.deinit();
  visible.deinit();
  previous.deinit();
  mapping.deinit();
  row_views.deinit();
}

// Fills in everything that does not depend on scrolling; updateSlow adds the viewport position
// later. On false, out is untouched.
bool Kitty::templateFor(RenderPlacement& out, const ImageStorage& storage, const Terminal& t,
                        uint32_t placement_id, uint32_t image_id, const Placement& p,
                        AnchorKind kind) {
  const kitty::graphics_image::Image* image = storage.images.get(image_id);
  if (image == nullptr || pixelsPending(*image)) return false;
  const auto m = kitty::graphics_storage::metricsOf(t);
  const auto grid = p.gridSize(*image, m);
  const auto px = p.pixelSize(image->width, image->height, m);
  if (grid.cols == 0 || grid.rows == 0 || px.width == 0 || px.height == 0) return false;
  const auto [cw, ch] = cellSize(t);
  const auto src = p.source(image->width, image->height);
  out = RenderPlacement{};
  out.image_generation = image->generation;
  out.anchor_kind = static_cast<uint32_t>(kind);
  out.placement_id = placement_id;
  out.image_id = image_id;
  out.layer = layerOf(p.z);
  out.z = p.z;
  out.grid_columns = grid.cols;
  out.grid_rows = grid.rows;
  // Keeps the offset inside the first cell: 25 with 10 px cells becomes 9. The zero test comes
  // first because cw - 1 would wrap.
  out.offset_x = cw == 0 ? 0 : std::min(p.x_offset, cw - 1);
  out.offset_y = ch == 0 ? 0 : std::min(p.y_offset, ch - 1);
  out.pixel_width = px.width;
  out.pixel_height = px.height;
  out.source_x = src.x;
  out.source_y = src.y;
  out.source_width = src.width;
  out.source_height = src.height;
  return true;
}

Result<void> Kitty::update(RenderState& state, Terminal& t, bool full, bool any_rebuilt) {
  Kitty& k = state.kitty;
  const ImageStorage& st = t.screen().image_storage;
  const bool force = k.force_next || st.generation != k.cached_storage_generation ||
                     t.width_px != k.cached_width_px || t.height_px != k.cached_height_px ||
                     (full && (k.cached_rows != state.row_count || k.cached_cols != state.cols));
  bool ran = true;
  if (force) {
    BRIVANT_TRY(updateSlow(state, t, true));
    k.force_next = false;
  } else if (state.placeholder_rows_changed ||
             (!k.records.empty() && (full || st.dirty != k.cached_storage_changes ||
                                     (any_rebuilt && k.virtual_records > 0)))) {
    // Keeps the records and only rematches them. Rebuilt rows alone matter just to records that
    // follow placeholder cells, as those cells may have moved or gone.
    BRIVANT_TRY(updateSlow(state, t, false));
  } else {
    ran = false;
  }
  // The views hold raw pointers into each row's placeholder list, so they are retaken whenever
  // those lists may have changed.
  if (ran || full || any_rebuilt) BRIVANT_TRY(refreshRowViews(state));
  return {};
}

Result<void> Kitty::refreshRowViews(RenderState& state) {
  Kitty& k = state.kitty;
  const std::span<Row> rows = state.filledRows();
  // Reserved before clearing, so a failure returns with the old views in place and the appends
  // below need no check.
  BRIVANT_TRY(k.row_views.ensureTotalCapacity(rows.size()));
  k.row_views.clear();
  for (Row& r : rows) {
    k.row_views.appendAssumeCapacity(
        BrivantRenderPlaceholderRow{r.placeholders.data(), r.placeholders.size()});
  }
  return {};
}

Result<void> Kitty::updateSlow(RenderState& state, Terminal& t, bool force) {
  Kitty& k = state.kitty;
  ImageStorage& st = t.screen().image_storage;
  const std::span<Row> rows = state.filledRows();

  // 1: the records, rebuilt only when forced.
  if (force) {
    k.cached_storage_generation = st.generation;
    k.cached_width_px = t.width_px;
    k.cached_height_px = t.height_px;
    k.cached_rows = state.row_count;
    k.cached_cols = state.cols;
    k.records.clear();
    k.virtual_records = 0;
    for (auto& e : st.placements) {
      const Placement& p = e.value;
      Record rec;
      if (p.location == Placement::Location::pin) {
        if (!templateFor(rec.placement, st, t, e.key.replyId(), e.key.image_id, p,
                         AnchorKind::pin)) {
          continue;
        }
        // Stores the key, not a pointer, because the placement is looked up again on each pass.
        rec.anchor = e.key;
        rec.pinned = true;
      } else if (p.location == Placement::Location::relative) {
        // A relative placement takes its position from the root of its chain plus the summed
        // offsets; the root may be pinned or virtual. An unresolvable chain drops the placement.
        const auto chain = st.resolveChain(p);
        if (!chain) continue;
        if (!templateFor(rec.placement, st, t, e.key.replyId(), e.key.image_id, p,
                         AnchorKind::relative)) {
          continue;
        }
        rec.anchor = chain->key;
        rec.pinned = chain->anchor->location == Placement::Location::pin;
        rec.col_offset = chain->horizontal_offset;
        rec.row_offset = chain->vertical_offset;
      } else {
        continue;  // shown only through placeholder cells
      }
      BRIVANT_TRY(k.records.append(rec));
      if (!rec.pinned) k.virtual_records++;
    }
  }

  // 2: placeholder runs.
  const bool flag_at_start = state.placeholder_rows_changed;
  bool looked = false;
  if (force || flag_at_start) {
    state.placeholder_rows_changed = false;
    for (Row& r : rows) {
      for (PlaceholderPlacement& ph : r.placeholders.items()) {
        if (!force && ph.state != 0) continue;
        looked = true;
        // Looked at, with no resolved data.
        constexpr size_t kResolved = offsetof(PlaceholderPlacement, found);
        // Depends on field order: everything from found onwards is wiped, so fields the decoder
        // fills must be declared before it.
        std::memset(reinterpret_cast<uint8_t*>(&ph) + kResolved, 0, sizeof ph - kResolved);
        ph.state = 1;
        resolvePlaceholder(ph, st, t);
      }
    }
  }

  // 3: the visible list.
  std::swap(k.visible, k.previous);
  k.visible.clear();
  if (!k.records.empty() && !rows.empty()) {
    k.mapping.clear();
    // One entry per page node: its first filled row and that row's render index. If rows 0 to 2
    // are A's 47 to 49 and row 3 is B's 0, the entries are {A, 47, 0} and {B, 0, 3}.
    BRIVANT_TRY(k.mapping.append(MappedNode{rows[0].node, rows[0].y, 0}));
    for (size_t i = 1; i < rows.size(); i++) {
      if (rows[i].node != rows[i - 1].node) {
        BRIVANT_TRY(k.mapping.append(MappedNode{rows[i].node, rows[i].y, i}));
      }
    }
    const int64_t filled = int64_t(rows.size());
    for (const Record& rec : k.records) {
      int64_t row;
      int64_t col;
      const uint32_t grid_rows = rec.placement.grid_rows;
      if (rec.pinned) {
        const Placement* p = st.placements.get(rec.anchor);
        // The pin may have gone since the records were built.
        if (p == nullptr || p->location != Placement::Location::pin || p->pin == nullptr ||
            p->pin->garbage) {
          continue;
        }
        const PageList::Pin pin = *p->pin;
        std::optional<int64_t> found;
        for (const MappedNode& m : k.mapping) {
          if (m.node == pin.node) {
            // May fall outside the filled rows: with the entries above, B's row 5 gives 3 + 5 - 0
            // = 8 and A's row 40 gives -7. The overlap test below decides.
            found = int64_t(m.index) + pin.y - m.y;
            break;
          }
        }
        if (!found) {
          // Above the viewport while its rows (and a downward offset) can still reach it.
          const int64_t reach = int64_t(grid_rows) + std::max<int64_t>(rec.row_offset, 0);
          int64_t top = -int64_t(k.mapping[0].y);  // render row of the first node's row 0
          for (PageList::Node* n = k.mapping[0].node->prev; n != nullptr && !found; n = n->prev) {
            // The previous node's last row is at top - 1; if that is too far up, so is everything
            // older.
            if (-top + 1 > reach) break;
            top -= n->page.size.rows;
            if (n == pin.node) found = top + pin.y;
          }
        }
        // Only an upward offset can bring a placement anchored below the last row into view.
        if (!found && rec.row_offset < 0) {
          const MappedNode& last = k.mapping.back();
          int64_t start = int64_t(last.index) + (last.node->page.size.rows - last.y);
          for (PageList::Node* n = last.node->next; n != nullptr && !found; n = n->next) {
            if (start - filled > -int64_t(rec.row_offset)) break;
            if (n == pin.node) found = start + pin.y;
            start += n->page.size.rows;
          }
        }
        if (!found) continue;
        row = *found;
        col = pin.x;
      } else {
        std::optional<int64_t> best_row;
        std::optional<int64_t> best_col;
        for (size_t i = 0; i < rows.size(); i++) {
          for (const PlaceholderPlacement& ph : rows[i].placeholders.items()) {
            if (!ph.found || ph.found_image_id != rec.anchor.image_id ||
                ph.found_placement != rec.anchor.placement_id) {
              continue;
            }
            // Row and column minima are taken separately, giving the corner of the box around all
            // matching runs: runs at row 4, column 10 and row 5, column 3 give row 4, column 3.
            if (!best_row || int64_t(i) < *best_row) best_row = int64_t(i);
            if (!best_col || int64_t(ph.start_column) < *best_col) best_col = ph.start_column;
          }
        }
        if (!best_row) continue;
        row = *best_row;
        col = *best_col;
      }
      row += rec.row_offset;
      col += rec.col_offset;
      const bool overlaps = row < filled && row + int64_t(grid_rows) > 0 &&
                            col < int64_t(state.cols) &&
                            col + int64_t(rec.placement.grid_columns) > 0;
      if (!overlaps) continue;
      RenderPlacement out = rec.placement;
      const auto clamp32 = [](int64_t v) {
        return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
      };
      out.viewport_column = clamp32(col);
      // Render rows start extra_above rows before the viewport, so with one extra row, render row
      // 0 becomes -1.
      out.viewport_row = clamp32(row - state.extra_above);
      BRIVANT_TRY(k.visible.append(out));
    }
  }

  // 4
  k.cached_storage_changes = st.dirty;
  // Resolved runs live outside the visible list, so looking at any, or a change of placeholder
  // rows, counts as a change even when both lists match.
  const bool unchanged = !looked && !flag_at_start &&
                         std::equal(k.visible.begin(), k.visible.end(), k.previous.begin(),
                                    k.previous.end(), samePlacement);
  if (!unchanged) k.generation++;
  return {};
}

}  // namespace brivant::terminal::render
