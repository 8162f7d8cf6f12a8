// Kitty graphics in snapshots. A screen's image storage travels in three record kinds: its
// state (id counters, every image's description without pixels, the placements of the active
// area and virtual ones, a transmission in progress) right after the screen's active pages;
// image payloads after the ready marker, visible images first; and the placements anchored in
// each history page right after that page. The encoder's ScreenPlan decides that split and the
// order of the payloads; the decoder restores images with their pixels pending until their
// payload arrives.
#pragma once

#include <cstdint>
#include <optional>

#include "datastruct/ArrayList.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "screen/Screen.h"
#include "snapshot/record.h"

namespace brivant::terminal::snapshot::kitty {

using ImageStorage = ::brivant::terminal::Screen::ImageStorage;
using Image = ImageStorage::Image;
using Placement = ImageStorage::Placement;
using PlacementKey = ::brivant::terminal::kitty::graphics_storage::PlacementKey;
using Node = ::brivant::terminal::PageList::Node;

struct PlannedPlacement {
  PlacementKey key;
  const Placement* placement = nullptr;
  const Node* anchor = nullptr;  // none for virtual
  uint32_t page_index = 0;
  uint16_t row = 0;
  uint32_t depth = 0;
};

struct PlannedPayload {
  const Image* image = nullptr;
  const Node* anchor = nullptr;
  uint32_t slot = 1;  // 1 root, n >= 2 frame n - 2
  uint32_t page_index = 0;
  uint32_t image_position = 0;
  uint8_t where = 2;  // 0 visible, 1 history, 2 deferred
  bool current = false;
};

class ScreenPlan {
 public:
  ScreenPlan(Allocator alloc, const ::brivant::terminal::Screen& screen, uint16_t key)
      : alloc(alloc),
        screen(&screen),
        key(key),
        images(alloc),
        ready(alloc),
        history(alloc),
        payloads(alloc) {}
  ScreenPlan(const ScreenPlan&) = delete;
  ScreenPlan& operator=(const ScreenPlan&) = delete;
  ~ScreenPlan() { deinit(); }

  // Builds the plan; present stays false when the storage holds no image and no transmission.
  [[nodiscard]] Result<void> init();
  void deinit();

  // Record 8.
  [[nodiscard]] Result<void> encodeState(record::Writer& w) const;
  // Record 10 for the history page `node` (nothing when no placement is anchored there), then
  // its history payloads.
  [[nodiscard]] Result<void> encodeHistoryPage(record::Writer& w, const Node* node);
  // Record 9 for each payload of a run: 0 visible, 1 history payloads not yet written, 2
  // deferred.
  [[nodiscard]] Result<void> encodeRun(record::Writer& w, uint8_t where);

  Allocator alloc;
  const ::brivant::terminal::Screen* screen;
  uint16_t key;
  bool present = false;
  uint32_t first_active_index = 0;
  datastruct::ArrayList<const Image*> images;
  datastruct::ArrayList<PlannedPlacement> ready;
  datastruct::ArrayList<PlannedPlacement> history;
  size_t history_cursor = 0;
  datastruct::ArrayList<PlannedPayload> payloads;
  size_t payload_cursor = 0;  // into the history run

 private:
  [[nodiscard]] Result<void> payload(record::Writer& w, const PlannedPayload& p) const;
};

// Record 8 of a screen just restored (after its key); placements name its pages in list order.
[[nodiscard]] Result<void> decodeState(record::Reader& r, Allocator alloc,
                                       ::brivant::terminal::Screen& screen);

// Record 10 after a history page: restored (when screen is set) against `node` for images no
// newer than `ready_generation`.
[[nodiscard]] Result<void> decodeHistoryPlacements(record::Reader& r, Allocator alloc,
                                                   ::brivant::terminal::Screen* screen, Node* node,
                                                   uint64_t ready_generation);

// A restored frame upload in progress targets its image as the image now is: the generation the
// upload remembered is not carried, and a restored image's generation is the decoder's own.
void bindFrameLoad(ImageStorage& storage);

// Record 9 after its key was read: finishes the record, then completes the pending slot when
// everything matches (returns the bytes taken), else drops the bytes.
[[nodiscard]] Result<uint64_t> decodePayload(record::Reader& r, Allocator alloc,
                                             ::brivant::terminal::Screen* screen,
                                             uint64_t ready_generation);

}  // namespace brivant::terminal::snapshot::kitty
