// The kitty images and placements of one screen. `ImageStorage` keeps images under a byte
// limit (evicting to make room), assigns identifiers, anchors placements at tracked page-list
// pins, virtually, or relative to a parent placement, and offers the removals that the
// screen's operations (erase, scroll, reset) and the delete command need. A process-wide
// generation counter marks every visible change so renderers know when to redraw.
//
// The storage is written against the page list it lives beside (`PL`, the screen's
// terminal::PageList): it uses its pins (`PL::Pin` with node, y, x, garbage), trackPin,
// untrackPin, pointFromPin, getTopLeft, Pin::downOverflow and the cols, rows and total_rows
// fields. Tests drive it with a small model page list.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "datastruct/ArrayList.h"
#include "datastruct/HashMap.h"
#include "kitty/graphics_command.h"
#include "kitty/graphics_image.h"
#include "kitty/graphics_pixel.h"
#include "lib/allocator.h"
#include "lib/log.h"
#include "lib/panic.h"
#include "page/point.h"

namespace brivant::terminal::kitty::graphics_storage {

// Shared by every terminal of the process: generations are unique and increasing.
inline std::atomic<uint64_t> generation_counter{0};

// A new generation: the counter advanced by one, its new value.
inline uint64_t nextGeneration() { return generation_counter.fetch_add(1) + 1; }

inline constexpr uint32_t kFirstImplicitImageId = 2147483647;
// Relative links allowed from a placement up to its anchor.
inline constexpr uint32_t kMaxChainLinks = 8;

// What placement geometry reads of the terminal: its grid and its size in pixels.
struct Metrics {
  uint32_t cols = 0;
  uint32_t rows = 0;
  uint32_t width_px = 0;
  uint32_t height_px = 0;

  // Cell size; 0 when the pixel size is smaller than the grid (offsets then go unclamped).
  uint32_t cellWidth() const { return cols == 0 || width_px < cols ? 0 : width_px / cols; }
  uint32_t cellHeight() const { return rows == 0 || height_px < rows ? 0 : height_px / rows; }
};

// Image id and placement id; the placement id is 33 bits: the number shifted left by one,
// with the low bit set for an id the program gave (`p`) and clear for one the terminal gave.
struct PlacementKey {
  uint32_t image_id = 0;
  uint64_t placement_id = 0;

  static PlacementKey external(uint32_t image, uint32_t p) {
    return {image, (uint64_t(p) << 1) | 1};
  }
  static PlacementKey internal(uint32_t image, uint32_t n) { return {image, uint64_t(n) << 1}; }

  bool programGiven() const { return placement_id & 1; }
  uint32_t number() const { return uint32_t(placement_id >> 1); }
  // The id a reply carries: the program's, or 0 for an internal one.
  uint32_t replyId() const { return programGiven() ? number() : 0; }

  friend bool operator==(const PlacementKey&, const PlacementKey&) = default;
};

struct PlacementKeyHash {
  uint64_t operator()(const PlacementKey& k) const {
    return datastruct::mixHash(datastruct::mixHash(k.placement_id) ^ k.image_id);
  }
};

// Adds two signed offsets, saturating at the 32-bit ends.
constexpr int32_t saturatingAdd(int32_t a, int32_t b) {
  const int64_t s = int64_t(a) + int64_t(b);
  return int32_t(std::clamp<int64_t>(s, INT32_MIN, INT32_MAX));
}

constexpr uint32_t saturate32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : uint32_t(v); }

struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct GridSize {
  uint32_t cols = 0;
  uint32_t rows = 0;
  friend bool operator==(const GridSize&, const GridSize&) = default;
};

// Where the cursor goes after a pin placement is displayed (unless the program keeps it).
struct CursorAdvance {
  uint32_t column = 0;  // the column to set afterwards
  uint64_t lines = 0;   // index operations to run first
};

// cursor_x, cursor_y: the cursor in the active area; bottom: the scroll region's bottom margin;
// in_region: whether the cursor row lies in the scroll region.
inline CursorAdvance cursorAdvance(uint32_t cursor_x, uint32_t cursor_y, uint32_t screen_cols,
                                   uint32_t screen_rows, uint32_t bottom, bool in_region,
                                   GridSize grid) {
  const uint64_t target = uint64_t(cursor_x) + grid.cols;
  const bool inside = target < screen_cols;
  const uint64_t rows = std::max<uint32_t>(grid.rows, 1);
  uint64_t lines = inside ? rows - 1 : rows;
  uint64_t cap = screen_rows;
  if (in_region && bottom >= cursor_y) cap += bottom - cursor_y;
  lines = std::min(lines, cap);
  return CursorAdvance{inside ? uint32_t(target) : 0, lines};
}

// The metrics of a terminal (anything with cols, rows, width_px and height_px).
template <class T>
Metrics metricsOf(const T& t) {
  return Metrics{t.cols, t.rows, t.width_px, t.height_px};
}

template <class PL>
class ImageStorage {
 public:
  using Pin = typename PL::Pin;
  using Image = graphics_image::Image;
  using LoadingImage = graphics_image::LoadingImage;

  struct Placement {
    enum class Location : uint8_t { pin = 0, virtual_ = 1, relative = 2 };

    Location location = Location::virtual_;
    Pin* pin = nullptr;             // pin: tracked in the screen's page list, owned
    PlacementKey parent{};          // relative
    int32_t horizontal_offset = 0;  // relative: cells right of the parent
    int32_t vertical_offset = 0;    // relative: cells below the parent
    uint32_t x_offset = 0;          // pixels inside the first cell
    uint32_t y_offset = 0;
    uint32_t source_x = 0;  // source rectangle in image pixels; 0 size = to the edge
    uint32_t source_y = 0;
    uint32_t source_width = 0;
    uint32_t source_height = 0;
    uint32_t columns = 0;  // 0: the pixel size decides
    uint32_t rows = 0;
    int32_t z = 0;

    // The source rectangle clamped to the image: (x, y, width, height).
    struct Source {
      uint32_t x, y, width, height;
    };
    Source source(uint32_t image_w, uint32_t image_h) const {
      const uint32_t x = std::min(source_x, image_w);
      const uint32_t y = std::min(source_y, image_h);
      const uint32_t w = std::min(source_width == 0 ? image_w : source_width, image_w - x);
      const uint32_t h = std::min(source_height == 0 ? image_h : source_height, image_h - y);
      return {x, y, w, h};
    }

    uint32_t clampedXOffset(const Metrics& m) const {
      const uint32_t cw = m.cellWidth();
      return cw == 0 ? x_offset : std::min(x_offset, cw - 1);
    }
    uint32_t clampedYOffset(const Metrics& m) const {
      const uint32_t ch = m.cellHeight();
      return ch == 0 ? y_offset : std::min(y_offset, ch - 1);
    }

    PixelSize pixelSize(uint32_t image_w, uint32_t image_h, const Metrics& m) const {
      const Source s = source(image_w, image_h);
      if (columns == 0 && rows == 0) return {s.width, s.height};
      auto span = [](uint32_t cells, uint32_t cell, uint32_t offset) {
        const uint64_t total = uint64_t(cells) * cell;
        return saturate32(total > offset ? total - offset : 0);
      };
      PixelSize out;
      if (columns != 0) out.width = span(columns, m.cellWidth(), clampedXOffset(m));
      if (rows != 0) out.height = span(rows, m.cellHeight(), clampedYOffset(m));
      if (rows == 0) {
        out.height =
            s.width == 0 ? 0 : saturate32((uint64_t(s.height) * out.width + s.width / 2) / s.width);
      } else if (columns == 0) {
        out.width = s.height == 0
                        ? 0
                        : saturate32((uint64_t(s.width) * out.height + s.height / 2) / s.height);
      }
      return out;
    }

    GridSize gridSize(const Image& image, const Metrics& m) const {
      if (columns != 0 && rows != 0) return {columns, rows};
      const PixelSize px = pixelSize(image.width, image.height, m);
      const uint32_t cw = m.cellWidth();
      const uint32_t ch = m.cellHeight();
      auto cells = [](uint64_t pixels, uint32_t cell) -> uint32_t {
        return cell == 0 ? 0 : saturate32((pixels + cell - 1) / cell);
      };
      return {cells(uint64_t(px.width) + clampedXOffset(m), cw),
              cells(uint64_t(px.height) + clampedYOffset(m), ch)};
    }

    // Removes the top n of the placement's `grid_rows` rows (n < grid_rows). False, changing
    // nothing, when nothing of the image would remain.
    bool clipTop(uint32_t image_w, uint32_t image_h, const Metrics& m, uint32_t n,
                 uint32_t grid_rows) {
      const Source s = source(image_w, image_h);
      const uint64_t cut = rows != 0
                               ? (grid_rows == 0 ? s.height : uint64_t(n) * s.height / grid_rows)
                               : uint64_t(n) * m.cellHeight();
      if (cut >= s.height) return false;
      source_x = s.x;
      source_width = s.width;
      source_y = s.y + uint32_t(cut);
      source_height = s.height - uint32_t(cut);
      if (rows != 0) rows = n < rows ? rows - n : 0;
      return true;
    }

    // Removes the bottom n of the placement's `grid_rows` rows (n < grid_rows). False, changing
    // nothing, when nothing would remain.
    bool clipBottom(uint32_t image_w, uint32_t image_h, const Metrics& m, uint32_t n,
                    uint32_t grid_rows) {
      const Source s = source(image_w, image_h);
      if (rows != 0) {
        const uint64_t cut = grid_rows == 0 ? s.height : uint64_t(n) * s.height / grid_rows;
        if (cut >= s.height) return false;
        source_x = s.x;
        source_y = s.y;
        source_width = s.width;
        source_height = s.height - uint32_t(cut);
        rows = n < rows ? rows - n : 0;
        return true;
      }
      const int64_t remaining =
          (int64_t(grid_rows) - int64_t(n)) * int64_t(m.cellHeight()) - int64_t(clampedYOffset(m));
      if (remaining <= 0) return false;
      source_x = s.x;
      source_y = s.y;
      source_width = s.width;
      source_height = uint32_t(std::min<int64_t>(s.height, remaining));
      return true;
    }

    // Top-left and bottom-right pins of a pin placement with a live pin and a non-empty grid.
    std::optional<std::pair<Pin, Pin>> rect(const Image& image, const Metrics& m,
                                            const PL& pages) const {
      if (location != Location::pin || pin == nullptr || pin->garbage) return std::nullopt;
      const GridSize g = gridSize(image, m);
      if (g.cols == 0 || g.rows == 0) return std::nullopt;
      Pin br = pin->downOverflow(g.rows - 1).pin;
      const uint64_t right = std::min<uint64_t>(uint64_t(pin->x) + g.cols - 1, pages.cols - 1);
      br.x = uint16_t(right);
      return std::pair<Pin, Pin>{*pin, br};
    }
  };

  // A chain resolved to its anchor: the anchor placement and the offsets summed on the way.
  struct Resolved {
    PlacementKey key;
    const Placement* anchor;
    int32_t horizontal_offset;
    int32_t vertical_offset;
  };

  // Pin placements recorded before a scroll inside margins, re-pinned after it.
  class ScrollMargins {
   public:
    struct Entry {
      PlacementKey key;
      int32_t row;  // from the top of the active area
      uint16_t col;
    };

    ScrollMargins(ImageStorage* storage, Allocator alloc)
        : storage_(storage), entries_(alloc), active_(storage != nullptr) {}
    ScrollMargins() : ScrollMargins(nullptr, Allocator::c()) {}

    bool active() const { return active_; }
    [[nodiscard]] Result<void> record(PlacementKey key, int32_t row, uint16_t col) {
      return entries_.append(Entry{key, row, col});
    }

    // Moves every recorded pin to its recorded row below the top of the active area and its
    // recorded column; entries outside the screen or past the list's end stay where they are.
    void end(PL& pages) {
      if (active_) {
        for (const Entry& e : entries_) {
          if (e.col >= pages.cols || e.row < 0) continue;
          Placement* p = storage_->placements.get(e.key);
          if (p == nullptr || p->location != Placement::Location::pin) continue;
          auto moved = pages.getTopLeft(PointTag::active).downOverflow(uint64_t(e.row));
          if (moved.overflowed()) continue;
          const Pin target = moved.pin;
          p->pin->node = target.node;
          p->pin->y = target.y;
          p->pin->x = e.col;
          p->pin->garbage = false;
        }
      }
      entries_.deinit();
      active_ = false;
    }

   private:
    ImageStorage* storage_;
    datastruct::ArrayList<Entry> entries_;
    bool active_;
  };

  // An image restored before its pixels: names it by id and the generation it was stored at.
  struct PendingImage {
    uint32_t image_id = 0;
    uint64_t generation = 0;

    // Gives the root data (taking ownership of `data` on success).
    bool complete(ImageStorage& s, std::span<uint8_t> data) const {
      Image* img = s.pendingTarget(*this);
      if (img == nullptr || !img->data.pending || img->data.pending_len != data.size()) {
        return false;
      }
      img->data = graphics_image::PixelData{data, 0, false};
      s.touch();
      return true;
    }

    // Gives the data of animation frame n (n >= 2), taking ownership on success.
    bool completeFrame(ImageStorage& s, uint32_t n, std::span<uint8_t> data) const {
      Image* img = s.pendingTarget(*this);
      if (img == nullptr || n < 2 || img->animation == nullptr ||
          n - 2 >= img->animation->frames.size()) {
        return false;
      }
      auto& frame = img->animation->frames[n - 2].data;
      if (!frame.pending || frame.pending_len != data.size()) return false;
      frame = graphics_image::PixelData{data, 0, false};
      s.touch();
      if (img->animation->current_frame == n - 1) img->generation = s.generation;
      return true;
    }
  };

  // ---- Fields. The change counter comes first: renderers compare it to know that placements
  // must be recomputed.
  uint64_t dirty = 0;
  uint64_t generation = 0;
  datastruct::HashMap<uint32_t, Image> images;
  datastruct::HashMap<PlacementKey, Placement, PlacementKeyHash> placements;
  LoadingImage* loading = nullptr;       // open chunked transfer, owned
  // The page list's garbage_marks when reapGarbagePlacements last walked the placements.
  uint64_t reaped_marks_ = UINT64_MAX;
  graphics_image::MediumOptions medium;  // kept across resets
  uint64_t total_bytes = 0;
  uint64_t total_limit = 0;
  uint32_t next_image_id = kFirstImplicitImageId;
  uint32_t next_internal_placement_id = 0;

  size_t placementCount() const { return placements.size(); }

  // The forms the screen and terminal operations call: a screen (with its `page_list`) or the
  // terminal (its active screen, grid and pixel size).
  template <class S>
  requires requires(S& s) { s.page_list; }
  void setLimit(Allocator alloc, S& screen, uint64_t limit) {
    setLimit(alloc, screen.page_list, limit);
  }
  template <class S>
  requires requires(S& s) { s.page_list; }
  void deinit(Allocator alloc, S& screen) { deinit(alloc, screen.page_list); }
  template <class S>
  requires requires(S& s) { s.page_list; }
  void eraseHistory(S& screen) { eraseHistory(screen.page_list); }
  template <class T>
  requires requires(T& t) { t.screen().page_list; }
  void clearScreen(Allocator alloc, T& terminal) {
    clearScreen(alloc, terminal.screen().page_list, metricsOf(terminal));
  }

  // ---- Limits and images.

  void setLimit(Allocator alloc, PL& pages, uint64_t limit) {
    if (limit == 0) {
      deinit(alloc, pages);
      dirty = 1;
      next_image_id = kFirstImplicitImageId;
      next_internal_placement_id = 0;
      generation = nextGeneration();
      total_limit = 0;
      return;
    }
    if (limit < total_bytes) {
      const uint64_t excess = total_bytes - limit;
      kLog.info("evicting images to lower limit, evicting=", excess);
      total_limit = limit;
      if (!evictImageExcept(alloc, pages, excess, 0, false)) {
        kLog.warn("failed to evict enough images for required bytes");
      }
    }
    total_limit = limit;
  }

  // Stores an image, replacing one with the same id. On failure (OutOfMemory) the image stays
  // the caller's to free.
  [[nodiscard]] Result<void> addImage(Allocator alloc, PL& pages, Image image) {
    const uint64_t size = image.byteSize();
    if (size > total_limit) return fail(Error::OutOfMemory);
    Image* existing = images.get(image.id);
    const uint64_t freed = existing != nullptr ? existing->byteSize() : 0;
    if (total_bytes - freed + size > total_limit) {
      const uint64_t excess = total_bytes - freed + size - total_limit;
      kLog.info("evicting images to make space for ", excess, " bytes");
      if (!evictImageExcept(alloc, pages, excess, image.id, true)) {
        kLog.warn("failed to evict enough images for required bytes");
        return fail(Error::OutOfMemory);
      }
    }
    const bool replacing = images.contains(image.id);
    if (!replacing) BRIVANT_TRY(images.ensureUnusedCapacity(alloc, 1));
    image.clearPlacementCount();
    total_bytes += size;
    touch();
    image.generation = generation;
    image.stored_generation = generation;
    if (replacing) {
      removePlacementsOf(pages, image.id);
      removeOrphans(alloc, pages, false);
      Image* old = images.get(image.id);
      total_bytes -= old->byteSize();
      old->deinit(alloc);
      *old = image;
    } else {
      images.putAssumeCapacity(image.id, image);
    }
    return {};
  }

  // By id when id is non-zero; otherwise the most recently changed image with that number.
  Image* imagePtrByIdOrNumber(uint32_t id, uint32_t number) {
    if (id != 0) return images.get(id);
    Image* best = nullptr;
    for (auto& e : images) {
      if (e.value.number == number && (best == nullptr || e.value.generation > best->generation)) {
        best = &e.value;
      }
    }
    return best;
  }

  // Frees an image that exists and has no placements.
  void deleteIfUnused(Allocator alloc, uint32_t id) {
    Image* img = images.get(id);
    if (img == nullptr || img->placementCount() != 0) return;
    total_bytes -= img->byteSize();
    img->deinit(alloc);
    images.remove(id);
  }

  // Frees images until `needed` bytes are freed, smallest (class, generation, id) first; the
  // class puts unplaced images before placed ones and evict-first marks before the rest.
  bool evictImageExcept(Allocator alloc, PL& pages, uint64_t needed, uint32_t except,
                        bool use_except) {
    if (needed == 0) return true;
    struct Candidate {
      uint32_t cls;
      uint64_t generation;
      uint32_t id;
      auto operator<=>(const Candidate&) const = default;
    };
    auto classOf = [](const Image& img) -> uint32_t {
      return (img.placementCount() != 0 ? 2 : 0) + (img.evictFirst() ? 0 : 1);
    };
    // Removing a victim's placements changes no other image's class (orphans go afterwards),
    // so one sorted order serves the whole eviction.
    datastruct::ArrayList<Candidate> order(alloc);
    bool sorted = order.ensureTotalCapacityPrecise(images.size()).has_value();
    if (sorted) {
      for (auto& e : images) {
        if (use_except && e.key == except) continue;
        order.appendAssumeCapacity(Candidate{classOf(e.value), e.value.generation, e.key});
      }
      std::sort(order.begin(), order.end());
    }
    uint64_t freed = 0;
    size_t next = 0;
    bool any = false;
    while (freed < needed) {
      std::optional<uint32_t> victim;
      if (sorted) {
        if (next < order.size()) victim = order[next++].id;
      } else {
        // Without room for the order: pick each victim by a scan.
        std::optional<Candidate> best;
        for (auto& e : images) {
          if (use_except && e.key == except) continue;
          const Candidate c{classOf(e.value), e.value.generation, e.key};
          if (!best || c < *best) best = c;
        }
        if (best) victim = best->id;
      }
      if (!victim) break;
      Image* img = images.get(*victim);
      if (img->placementCount() != 0) removePlacementsOf(pages, *victim);
      const uint64_t size = img->byteSize();
      kLog.info("evicting image id=", *victim, " bytes=", size);
      freed += size;
      total_bytes -= size;
      img->deinit(alloc);
      images.remove(*victim);
      any = true;
    }
    if (any) {
      removeOrphans(alloc, pages, false);
      touch();
    }
    return freed >= needed;
  }

  // Makes room for `bytes` more animation bytes of image `id`, evicting other images; the
  // bytes are then counted in the total. OutOfSpace when they cannot be found.
  [[nodiscard]] Result<void> reserveAnimationBytes(Allocator alloc, PL& pages, uint32_t id,
                                                   uint64_t bytes) {
    if (bytes > total_limit) return fail(Error::OutOfSpace);
    if (total_bytes + bytes > total_limit) {
      const uint64_t excess = total_bytes + bytes - total_limit;
      kLog.info("evicting images for animation frame, evicting=", excess);
      if (!evictImageExcept(alloc, pages, excess, id, true)) {
        kLog.warn("failed to evict enough images for animation frame");
        return fail(Error::OutOfSpace);
      }
    }
    total_bytes += bytes;
    return {};
  }

  // Converts the root data of the stored image `id` to RGBA (nothing for RGBA, missing or
  // pending data), adjusting the byte total; the image and the storage take a new generation.
  // Growth past the byte limit first evicts other images, as a new frame does, so that the total
  // stays within the limit (an image over it would not survive a snapshot). When no room can be
  // made the image stays as it was and OutOfMemory is returned. Eviction may move the stored
  // images: callers look theirs up again.
  [[nodiscard]] Result<void> convertImageToRgba(Allocator alloc, PL& pages, uint32_t id) {
    Image* found = images.get(id);
    if (found == nullptr || found->format == graphics_command::Format::rgba ||
        found->data.pending || found->data.bytes.empty()) {
      return {};
    }
    auto rgba =
        BRIVANT_TRY(graphics_pixel::rgbaFromFormat(alloc, found->format, found->data.bytes));
    const uint64_t old = found->data.bytes.size();
    if (rgba.size() > old && total_bytes - old + rgba.size() > total_limit) {
      const uint64_t excess = total_bytes - old + rgba.size() - total_limit;
      if (found->byteSize() - old + rgba.size() > total_limit ||
          !evictImageExcept(alloc, pages, excess, id, true)) {
        alloc.free(rgba);
        return fail(Error::OutOfMemory);
      }
      found = images.get(id);
    }
    Image& image = *found;
    total_bytes = total_bytes - old + rgba.size();
    image.data.deinit(alloc);
    image.data.bytes = rgba;
    image.format = graphics_command::Format::rgba;
    touch();
    image.generation = generation;
    return {};
  }

  // ---- Placements.

  // Untracks a pin placement's pin, drops its image's count and removes the entry; frees no
  // image and takes no generation. Safe while iterating the placement map.
  void removePlacement(PL& pages, PlacementKey key) {
    Placement* p = placements.get(key);
    if (p == nullptr) return;
    if (p->location == Placement::Location::pin && p->pin != nullptr) pages.untrackPin(p->pin);
    if (Image* img = images.get(key.image_id); img != nullptr && img->placementCount() > 0) {
      img->dropPlacementRef();
    }
    placements.remove(key);
  }

  // Removes relative placements whose parent no longer exists, until none is left (chains of
  // orphans go entirely); with free_images their images go too once unused.
  void removeOrphans(Allocator alloc, PL& pages, bool free_images) {
    bool removed = true;
    while (removed) {
      removed = false;
      for (auto it = placements.begin(); it != placements.end(); ++it) {
        if (it->value.location != Placement::Location::relative) continue;
        if (placements.contains(it->value.parent)) continue;
        const PlacementKey key = it->key;
        removePlacement(pages, key);
        if (free_images) deleteIfUnused(alloc, key.image_id);
        removed = true;
      }
    }
  }

  // Removes pin placements whose rows the page list discarded.
  void reapGarbagePlacements(Allocator alloc, PL& pages) {
    // No pin marked garbage since the last pass: there is nothing new to reap (every placement
    // made since has a live pin), and a display need not walk every placement again.
    if (reaped_marks_ == pages.garbage_marks) return;
    reaped_marks_ = pages.garbage_marks;
    bool any = false;
    for (auto it = placements.begin(); it != placements.end(); ++it) {
      const Placement& p = it->value;
      if (p.location == Placement::Location::pin && p.pin != nullptr && p.pin->garbage) {
        removePlacement(pages, it->key);
        any = true;
      }
    }
    if (any) {
      removeOrphans(alloc, pages, false);
      touch();
    }
  }

  // Removes every pin placement with a live pin that starts in the active area or whose
  // rectangle ends there; with free_images, affected images without placements go too.
  void deleteVisiblePlacements(Allocator alloc, PL& pages, const Metrics& m, bool free_images) {
    const uint64_t active_top = activeTop(pages);
    for (auto it = placements.begin(); it != placements.end(); ++it) {
      const Placement& p = it->value;
      if (p.location != Placement::Location::pin || p.pin == nullptr || p.pin->garbage) continue;
      bool visible = screenRow(pages, *p.pin) >= active_top;
      if (!visible) {
        if (const Image* img = images.get(it->key.image_id)) {
          if (auto r = p.rect(*img, m, pages)) visible = screenRow(pages, r->second) >= active_top;
        }
      }
      if (!visible) continue;
      const PlacementKey key = it->key;
      removePlacement(pages, key);
      if (free_images) deleteIfUnused(alloc, key.image_id);
    }
  }

  // After the whole display was erased: visible placements, their orphans and every image
  // without placements go.
  void clearScreen(Allocator alloc, PL& pages, const Metrics& m) {
    const Counts before = counts();
    deleteVisiblePlacements(alloc, pages, m, true);
    removeOrphans(alloc, pages, false);
    for (auto it = images.begin(); it != images.end(); ++it) {
      if (it->value.placementCount() == 0) deleteIfUnused(alloc, it->key);
    }
    if (counts() != before) touch();
  }

  // Before the scrollback is erased: placements anchored above the active area go.
  void eraseHistory(PL& pages) {
    if (pages.total_rows <= pages.rows) return;
    const uint64_t active_top = activeTop(pages);
    bool any = false;
    for (auto it = placements.begin(); it != placements.end(); ++it) {
      const Placement& p = it->value;
      if (p.location != Placement::Location::pin || p.pin == nullptr) continue;
      if (screenRow(pages, *p.pin) >= active_top) continue;
      removePlacement(pages, it->key);
      any = true;
    }
    if (any) {
      removeOrphans(Allocator::c(), pages, false);  // frees nothing: images stay
      touch();
    }
  }

  // The storage's part of a scroll of rows inside a scrolling region (`region`: anything with
  // top, bottom, left and right margins): pin placements wholly inside the region are moved by
  // `delta` rows, clipped where they cross a margin and removed when they leave it; the others
  // keep their row. Every kept pin placement of the active area is recorded so that
  // ScrollMargins::end can put it back after the rows moved. With `region_only`, placements
  // whose top row is outside the region are left alone. A whole-screen region needs no record
  // when its top row goes into the scrollback (pins go with their rows); on a screen that
  // discards that row (`discards_top`), placements move up with the rows and are clipped or
  // removed at the top, whatever of them lies below the screen or beyond its columns. A scroll
  // down of the whole screen moves the rows' contents under the pins, so it is handled like any
  // region: placements move down and are clipped or removed at the bottom.
  template <class Region>
  ScrollMargins scrollMarginsBegin(Allocator alloc, PL& pages, const Metrics& m,
                                   const Region& region, int64_t delta, bool region_only,
                                   bool discards_top = false) {
    const bool whole_screen = region.top == 0 && region.bottom + 1u == pages.rows &&
                              region.left == 0 && region.right + 1u == pages.cols;
    const bool unbounded = whole_screen && discards_top && delta < 0;
    if (whole_screen && delta <= 0 && !unbounded) return ScrollMargins();
    ScrollMargins sm(this, alloc);
    const int64_t top = region.top;
    const int64_t bottom = region.bottom;
    bool changed = false;
    auto record = [&](PlacementKey key, int64_t row, uint16_t col) {
      if (!sm.record(key, int32_t(row), col)) kLog.warn("OOM adjusting image placement for scroll");
    };
    for (auto it = placements.begin(); it != placements.end(); ++it) {
      Placement& p = it->value;
      const PlacementKey key = it->key;
      if (p.location != Placement::Location::pin || p.pin == nullptr || p.pin->garbage) continue;
      const auto point = pages.pointFromPin(PointTag::active, *p.pin);
      if (!point) continue;
      const int64_t t = point->coord.y;
      if (region_only && (t < top || t > bottom)) continue;
      const uint16_t col = p.pin->x;
      const Image* img = images.get(key.image_id);
      const GridSize g = img != nullptr ? p.gridSize(*img, m) : GridSize{};
      const int64_t h = g.rows;
      const bool inside =
          t >= top &&
          (unbounded || (t + h - 1 <= bottom && col >= region.left &&
                         std::min<int64_t>(int64_t(col) + g.cols, pages.cols) - 1 <= region.right));
      if (img == nullptr || g.rows == 0 || g.cols == 0 || !inside) {
        record(key, t, col);
        continue;
      }
      const int64_t w = t + delta;
      const int64_t above = std::max<int64_t>(0, top - w);
      const int64_t below = unbounded ? 0 : std::max<int64_t>(0, w + h - 1 - bottom);
      if (above >= h || below >= h) {
        removePlacement(pages, key);
        changed = true;
      } else if (above == 0) {
        if (below > 0) {
          changed = true;
          if (!p.clipBottom(img->width, img->height, m, uint32_t(below), g.rows)) {
            removePlacement(pages, key);
            continue;
          }
        }
        record(key, w, col);
      } else {
        changed = true;
        if (!p.clipTop(img->width, img->height, m, uint32_t(above), g.rows)) {
          removePlacement(pages, key);
        } else {
          record(key, top, col);
        }
      }
    }
    if (changed) {
      removeOrphans(alloc, pages, false);
      touch();
    }
    return sm;
  }

  // Follows parent keys from a relative placement to its pin or virtual anchor, summing the
  // offsets; none for a missing key or a chain longer than the limit.
  std::optional<Resolved> resolveChain(const Placement& relative) const {
    PlacementKey key = relative.parent;
    int32_t h = relative.horizontal_offset;
    int32_t v = relative.vertical_offset;
    for (uint32_t i = 0; i < kMaxChainLinks; i++) {
      const Placement* p = placements.get(key);
      if (p == nullptr) return std::nullopt;
      if (p->location != Placement::Location::relative) return Resolved{key, p, h, v};
      h = saturatingAdd(h, p->horizontal_offset);
      v = saturatingAdd(v, p->vertical_offset);
      key = p->parent;
    }
    return std::nullopt;
  }

  // Creates or replaces the placement a display request asks for, anchored at `cursor` when it
  // is neither virtual nor relative. Returns the response and, when the placement is one that
  // moves the cursor (a pin placement without keep-cursor), its grid size in *move_by.
  graphics_command::GraphicsResponse display(Allocator alloc, PL& pages, const Metrics& m,
                                             const graphics_command::DisplayControl& d,
                                             const Pin& cursor, std::optional<GridSize>* move_by) {
    using graphics_command::GraphicsResponse;
    GraphicsResponse r{.message = "OK",
                       .image_id = d.image_id,
                       .image_number = d.image_number,
                       .placement_id = d.placement_id};
    auto failWith = [&](std::string_view msg) {
      r.message = msg;
      return r;
    };
    if (d.image_id == 0 && d.image_number == 0) {
      return GraphicsResponse{.message = "EINVAL: image ID or number required"};
    }
    if (d.parent_id != 0 && d.virtual_) {
      return failWith("EINVAL: virtual placement cannot refer to a parent");
    }
    const Image* image = imagePtrByIdOrNumber(d.image_id, d.image_number);
    if (image == nullptr) return failWith("ENOENT: image not found");
    const uint32_t image_id = image->id;

    Placement p;
    p.x_offset = d.x_offset;
    p.y_offset = d.y_offset;
    p.source_x = d.x;
    p.source_y = d.y;
    p.source_width = d.width;
    p.source_height = d.height;
    p.columns = d.columns;
    p.rows = d.rows;
    p.z = d.z;
    const std::optional<PlacementKey> own_key =
        d.placement_id != 0 ? std::optional(PlacementKey::external(image_id, d.placement_id))
                            : std::nullopt;
    if (d.virtual_) {
      p.location = Placement::Location::virtual_;
    } else if (d.parent_id != 0) {
      p.location = Placement::Location::relative;
      p.horizontal_offset = d.horizontal_offset;
      p.vertical_offset = d.vertical_offset;
      reapGarbagePlacements(alloc, pages);
      auto parent = findParent(d.parent_id, d.parent_placement_id);
      if (!parent) return failWith(parent.error());
      p.parent = *parent;
      if (auto msg = checkChain(*parent, own_key)) return failWith(*msg);
    } else {
      auto tracked = pages.trackPin(cursor);
      if (!tracked) {
        kLog.warn("failed to create pin for Kitty graphics err=", log::ErrorDot{tracked.error()});
        return failWith("EINVAL: failed to prepare terminal state");
      }
      p.location = Placement::Location::pin;
      p.pin = *tracked;
    }
    if (const uint32_t cw = m.cellWidth(); cw != 0) p.x_offset = std::min(p.x_offset, cw - 1);
    if (const uint32_t ch = m.cellHeight(); ch != 0) p.y_offset = std::min(p.y_offset, ch - 1);

    auto dropPin = [&] {
      if (p.location == Placement::Location::pin) pages.untrackPin(p.pin);
    };
    // A pin placement's own pin is live, so reaping cannot take the new one.
    reapGarbagePlacements(alloc, pages);
    const PlacementKey key =
        own_key ? *own_key : PlacementKey::internal(image_id, next_internal_placement_id);
    if (Placement* old = placements.get(key)) {
      if (old->location == Placement::Location::pin && old->pin != nullptr) {
        pages.untrackPin(old->pin);
      }
      *old = p;
    } else {
      Image* img = images.get(image_id);
      if (img->placementCountFull() || !placements.ensureUnusedCapacity(alloc, 1)) {
        dropPin();
        return failWith("ENOMEM: out of memory");
      }
      placements.putAssumeCapacity(key, p);
      img->addPlacementRef();
    }
    if (!own_key) next_internal_placement_id++;
    touch();

    if (p.location == Placement::Location::pin && !d.keep_cursor && move_by != nullptr) {
      *move_by = p.gridSize(*images.get(image_id), m);
    }
    r.image_id = image_id;
    r.placement_id = d.placement_id;
    return r;
  }

  // The delete command. Never fails; unusable arguments only log.
  void delete_(Allocator alloc, PL& pages, const Metrics& m, uint16_t cursor_x, uint32_t cursor_y,
               const graphics_command::DeleteControl& d) {
    using Kind = graphics_command::DeleteControl::Kind;
    const Counts before = counts();
    const bool free_images = d.delete_images;
    switch (d.kind) {
      case Kind::all:
        deleteVisiblePlacements(alloc, pages, m, free_images);
        break;
      case Kind::id:
        deleteById(alloc, pages, d.image_id, d.placement_id, free_images);
        break;
      case Kind::newest:
        if (const Image* img = imagePtrByIdOrNumber(0, d.image_number)) {
          deleteById(alloc, pages, img->id, d.placement_id, free_images);
        }
        break;
      case Kind::intersect_cursor:
        deleteIntersecting(alloc, pages, m, cursor_x, cursor_y, std::nullopt, free_images);
        break;
      case Kind::intersect_cell:
      case Kind::intersect_cell_z:
        if (d.x == 0 || d.y == 0) {
          kLog.warn("delete intersect cell coords must be at least 1");
        } else if (d.x <= 65536 && d.y <= 65536) {
          deleteIntersecting(alloc, pages, m, d.x - 1, d.y - 1,
                             d.kind == Kind::intersect_cell_z ? std::optional(d.z) : std::nullopt,
                             free_images);
        }
        break;
      case Kind::range:
        if (d.y != 0 && d.y >= d.x) {
          for (auto it = placements.begin(); it != placements.end(); ++it) {
            const uint32_t id = it->key.image_id;
            if (id >= d.x && id <= d.y) removePlacement(pages, it->key);
          }
          if (free_images) {
            for (auto it = images.begin(); it != images.end(); ++it) {
              if (it->key >= d.x && it->key <= d.y) deleteIfUnused(alloc, it->key);
            }
          }
        }
        break;
      case Kind::column:
        if (d.x == 0) {
          kLog.warn("delete column must be greater than zero");
        } else {
          deleteSpanning(alloc, pages, m, free_images,
                         [&](uint64_t, uint64_t, uint64_t l, uint64_t r) {
                           return l <= d.x - 1 && d.x - 1 <= r;
                         });
        }
        break;
      case Kind::row:
        if (d.y == 0) {
          kLog.warn("delete row must be greater than zero");
        } else if (d.y <= 65536 && d.y <= pages.rows) {
          const uint64_t row = activeTop(pages) + d.y - 1;
          deleteSpanning(
              alloc, pages, m, free_images,
              [&](uint64_t t, uint64_t b, uint64_t, uint64_t) { return t <= row && row <= b; });
        }
        break;
      case Kind::z:
        for (auto it = placements.begin(); it != placements.end(); ++it) {
          if (it->value.location == Placement::Location::virtual_ || it->value.z != d.z) continue;
          const PlacementKey key = it->key;
          removePlacement(pages, key);
          if (free_images) deleteIfUnused(alloc, key.image_id);
        }
        break;
      case Kind::animation_frames:
        // Frames belong to the animation commands.
        break;
    }
    removeOrphans(alloc, pages, free_images);
    if (counts() != before) touch();
  }

  // With a placement id, the one placement with that program-given id; else every placement of
  // the image. With free_images the image goes once unused.
  void deleteById(Allocator alloc, PL& pages, uint32_t image_id, uint32_t placement_id,
                  bool free_images) {
    if (placement_id != 0) {
      removePlacement(pages, PlacementKey::external(image_id, placement_id));
    } else {
      removePlacementsOf(pages, image_id);
    }
    if (free_images) deleteIfUnused(alloc, image_id);
  }

  // Every pin placement whose rectangle covers cell (x, y) of the active area, optionally only
  // at z-index z.
  void deleteIntersecting(Allocator alloc, PL& pages, const Metrics& m, uint64_t x, uint64_t y,
                          std::optional<int32_t> z, bool free_images) {
    const uint64_t row = activeTop(pages) + y;
    deleteSpanning(
        alloc, pages, m, free_images,
        [&](uint64_t t, uint64_t b, uint64_t l, uint64_t r) {
          return t <= row && row <= b && l <= x && x <= r;
        },
        z);
  }

  // Frees everything: the open transfer, every placement (untracking pins), every image and
  // both maps. The limit, the medium options and the counters stay.
  void deinit(Allocator alloc, PL& pages) {
    if (loading != nullptr) {
      loading->deinit(alloc);
      alloc.destroy(loading);
      loading = nullptr;
    }
    for (auto& e : placements) {
      if (e.value.location == Placement::Location::pin && e.value.pin != nullptr) {
        pages.untrackPin(e.value.pin);
      }
    }
    placements.deinit(alloc);
    for (auto& e : images) e.value.deinit(alloc);
    images.deinit(alloc);
    total_bytes = 0;
  }

  // Takes a new generation after a change of images or placements.
  void touch() {
    dirty++;
    generation = nextGeneration();
  }

 private:
  static constexpr auto kLog = log::scoped("kitty_gfx");

  struct Counts {
    size_t images, placements;
    uint64_t bytes;
    friend bool operator==(const Counts&, const Counts&) = default;
  };
  Counts counts() const { return {images.size(), placements.size(), total_bytes}; }

  static uint64_t activeTop(const PL& pages) { return pages.total_rows - pages.rows; }
  // Row of a pin counted from the top of the list; the page list keeps every tracked pin on a
  // row of the list.
  static uint64_t screenRow(const PL& pages, const Pin& pin) {
    const auto pt = pages.pointFromPin(PointTag::screen, pin);
    BRIVANT_ASSERT(pt.has_value());
    return pt->coord.y;
  }

  void removePlacementsOf(PL& pages, uint32_t image_id) {
    for (auto it = placements.begin(); it != placements.end(); ++it) {
      if (it->key.image_id == image_id) removePlacement(pages, it->key);
    }
  }

  // Removes pin placements whose rectangle (top, bottom rows of the whole list; left, right
  // columns) satisfies `hit`.
  template <class Hit>
  void deleteSpanning(Allocator alloc, PL& pages, const Metrics& m, bool free_images, Hit hit,
                      std::optional<int32_t> z = std::nullopt) {
    for (auto it = placements.begin(); it != placements.end(); ++it) {
      const Placement& p = it->value;
      if (p.location != Placement::Location::pin) continue;
      if (z && p.z != *z) continue;
      const Image* img = images.get(it->key.image_id);
      if (img == nullptr) continue;
      const auto r = p.rect(*img, m, pages);
      if (!r) continue;
      if (!hit(screenRow(pages, r->first), screenRow(pages, r->second), r->first.x, r->second.x)) {
        continue;
      }
      const PlacementKey key = it->key;
      removePlacement(pages, key);
      if (free_images) deleteIfUnused(alloc, key.image_id);
    }
  }

  // The parent a relative placement names: (P, Q as program-given), or P's lowest
  // program-given placement, else its lowest internal one.
  std::expected<PlacementKey, std::string_view> findParent(uint32_t parent_id,
                                                           uint32_t parent_p) const {
    if (images.get(parent_id) == nullptr) {
      return std::unexpected(std::string_view("ENOPARENT: parent image not found"));
    }
    if (parent_p != 0) {
      const PlacementKey k = PlacementKey::external(parent_id, parent_p);
      if (!placements.contains(k)) {
        return std::unexpected(std::string_view("ENOPARENT: parent placement not found"));
      }
      return k;
    }
    std::optional<PlacementKey> best;
    for (auto& e : const_cast<ImageStorage*>(this)->placements) {
      if (e.key.image_id != parent_id) continue;
      // Program-given ids (low bit 1) win over internal ones, then the lowest number.
      auto rank = [](const PlacementKey& k) {
        return std::pair<int, uint32_t>(k.programGiven() ? 0 : 1, k.number());
      };
      if (!best || rank(e.key) < rank(*best)) best = e.key;
    }
    if (!best) return std::unexpected(std::string_view("ENOPARENT: parent placement not found"));
    return *best;
  }

  // Checks the chain above a new relative placement; the error text, or none when it is sound.
  std::optional<std::string_view> checkChain(PlacementKey parent,
                                             std::optional<PlacementKey> own) const {
    if (own && parent == *own) return "EINVAL: placement cannot be its own parent";
    PlacementKey key = parent;
    for (uint32_t n = 1;; n++) {
      const Placement* p = placements.get(key);
      if (p == nullptr) return "ENOENT: parent chain ancestor not found";
      if (p->location != Placement::Location::relative) return std::nullopt;
      if (own && p->parent == *own) return "ECYCLE: parent chain creates a cycle";
      if (n == kMaxChainLinks) return "ETOODEEP: parent chain too deep";
      key = p->parent;
    }
  }

  Image* pendingTarget(const PendingImage& h) {
    Image* img = images.get(h.image_id);
    if (img == nullptr || img->stored_generation != h.generation) return nullptr;
    return img;
  }
};

}  // namespace brivant::terminal::kitty::graphics_storage
