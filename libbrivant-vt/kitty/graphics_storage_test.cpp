/*
 * Exercises an image store templated over its page list, first against a small model of that list
 * and then against the real one. The fixtures own the allocator, the page list and the storage; a
 * byte limit is set first, images are added next, and placements are then displayed, moved,
 * clipped or deleted. The byte total, placement counts and tracked pins are recomputed from the
 * maps and compared with what the storage keeps, and teardown looks for leaked memory and leftover
 * pins. Size, clipping and cursor arithmetic is tested on plain values without a storage.
 */
#include "kitty/graphics_storage.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>

#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "page/PageList.h"

namespace brivant::terminal::kitty::graphics_storage {
namespace {

using graphics_command::DeleteControl;
using graphics_command::DisplayControl;
using graphics_image::Image;

// A page list reduced to what the storage uses: one node, rows counted from the top of the
// list, tracked pins that follow pruning (garbage when their row goes) and growth.
struct ModelPageList {
  // Carries just a back pointer, so that a Pin on its own can reach total_rows when it walks down.
  struct Node {
    ModelPageList* list;
  };
  // Declared ahead because Pin returns a Down by value while Down contains a Pin; the body of
  // downOverflow therefore follows once both types are complete.
  struct Down;
  struct Pin {
    Node* node = nullptr;
    // Counts from the oldest row in the list, not from the active area, so it grows past 23 once
    // there is history. Sixteen bits hold it, which means a test must keep the list below 65536
    // rows.
    uint16_t y = 0;
    uint16_t x = 0;
    bool garbage = false;

    Down downOverflow(uint64_t n) const;
  };
  struct Down {
    Pin pin;
    // Rows that did not fit below the list's last row; pin then rests on that last row.
    uint64_t remaining = 0;
    bool overflowed() const { return remaining != 0; }
  };

  // The list starts with no history: total_rows equals rows and the active area begins at row 0.
  ModelPageList(uint16_t cols, uint16_t rows) : cols(cols), rows(rows), total_rows(rows) {}

  uint16_t cols;
  uint16_t rows;
  uint64_t total_rows;
  // Holds the address of this object, and pins hold the address of this node, so the model has to
  // stay where it was built.
  Node node{this};
  // Keyed by the address handed out. The heap block keeps that address stable while the map
  // changes, and erasing the entry ends the pin's life.
  std::map<Pin*, std::unique_ptr<Pin>> tracked;
  // Goes up once per prune, even when no pin lost its row.
  uint64_t garbage_marks = 0;
  size_t fail_track = SIZE_MAX;  // trackPin calls left before one fails

  Result<Pin*> trackPin(Pin p) {
    // The decrement happens on the failing call too: at 0 this call fails and the counter wraps to
    // SIZE_MAX, so the next calls succeed again. One setting gives one failure.
    if (fail_track-- == 0) return fail(Error::OutOfMemory);
    auto owned = std::make_unique<Pin>(p);
    Pin* raw = owned.get();
    tracked[raw] = std::move(owned);
    return raw;
  }
  void untrackPin(Pin* p) {
    // The assertion returns from this function on a mismatch, so an unknown pointer is reported
    // and the map stays untouched.
    ASSERT_EQ(tracked.count(p), 1u) << "untracking a pin that is not tracked";
    tracked.erase(p);
  }
  // Number of history rows. After 30 rows of scrolling on a 24-row screen, total_rows is 54 and
  // the active area starts at list row 30. It relies on total_rows not dropping below rows.
  uint64_t activeTop() const { return total_rows - rows; }
  // Tags other than active give the top of the whole list. The const_cast is needed because a Pin
  // holds a mutable node pointer.
  Pin getTopLeft(PointTag tag) const {
    return Pin{const_cast<Node*>(&node), uint16_t(tag == PointTag::active ? activeTop() : 0), 0,
               false};
  }
  // Screen coordinates are the list rows themselves; other tags are read as active, where a
  // history row has no point. With 54 rows in total, list row 35 becomes active row 5 and list row
  // 10 gives nullopt.
  std::optional<Point> pointFromPin(PointTag tag, const Pin& p) const {
    if (tag == PointTag::screen) return Point{tag, {p.x, p.y}};
    if (p.y < activeTop()) return std::nullopt;
    return Point{tag, {p.x, uint32_t(p.y - activeTop())}};
  }
  // Active-area cell to pin.
  Pin at(uint16_t x, uint32_t y) { return Pin{&node, uint16_t(activeTop() + y), x, false}; }

  // The active area scrolls up by n rows into the history.
  void scroll(uint64_t n) { total_rows += n; }
  // The oldest n rows leave the list.
  void prune(uint64_t n) {
    // A pin whose row goes is parked at the top left and flagged instead of erased, since its
    // owner still holds the pointer and has to untrack it. Others shift so that they stay on the
    // same content: with n = 3, row 5 becomes row 2.
    for (auto& [raw, pin] : tracked) {
      if (pin->y < n) {
        pin->y = 0;
        pin->x = 0;
        pin->garbage = true;
      } else {
        pin->y = uint16_t(pin->y - n);
      }
    }
    // activeTop drops by the same n as the surviving pins, so their active coordinates do not
    // change. With n above activeTop the list would get shorter than the screen.
    total_rows -= n;
    garbage_marks++;
  }
  // The whole history goes.
  void eraseHistory() { prune(activeTop()); }
};

// In a 24-row list, going down 3 from row 20 lands on row 23 with nothing remaining. Going down 5
// stops at row 23 with 20 + 5 - 23 = 2 rows remaining. The column is kept in both cases.
ModelPageList::Down ModelPageList::Pin::downOverflow(uint64_t n) const {
  const uint64_t last = node->list->total_rows - 1;
  if (y + n <= last) return {Pin{node, uint16_t(y + n), x, false}, 0};
  return {Pin{node, uint16_t(last), x, false}, y + n - last};
}

using Storage = ImageStorage<ModelPageList>;
using Placement = Storage::Placement;
using Loc = Placement::Location;

// Cells of 10 x 20 pixels on an 80 x 24 grid.
const Metrics kMetrics{80, 24, 800, 480};

class StorageTest : public testing::Test {
 protected:
  ~StorageTest() override {
    // Has to precede the checks: the placements' pins and the images' pixels are given back here,
    // and what is counted afterwards is what was left behind.
    storage.deinit(alloc(), pages);
    EXPECT_TRUE(pages.tracked.empty()) << "placement pins left tracked";
    fa.neverFail();
    EXPECT_EQ(fa.liveBlocks(), 0u) << "storage memory leaked";
  }

  Allocator alloc() { return fa.allocator(); }

  // An image of `bytes` bytes (1 pixel high, grey), stored under `limit`.
  Image makeImage(uint32_t id, uint64_t bytes, uint32_t number = 0, bool evict_first = false) {
    Image img;
    img.id = id;
    img.number = number;
    // Grey takes one byte per pixel, so a single row this wide matches the requested byte count
    // exactly.
    img.width = uint32_t(bytes);
    img.height = 1;
    img.format = graphics_command::Format::gray;
    // The result is dereferenced unchecked, so the allocator must not be set to fail here. The
    // buffer belongs to the caller until addImage succeeds.
    img.data.bytes = *alloc().alloc<uint8_t>(bytes);
    if (evict_first) img.flags |= Image::kEvictFirst;
    return img;
  }
  void add(uint32_t id, uint64_t bytes, uint32_t number = 0, bool evict_first = false) {
    Image img = makeImage(id, bytes, number, evict_first);
    auto r = storage.addImage(alloc(), pages, img);
    // A refused image still belongs to the caller; without this, the leak check in the destructor
    // would fail as well.
    if (!r) img.deinit(alloc());
    ASSERT_TRUE(r.has_value());
    checkInvariants();
  }

  // Places at the top left of the active area by default and asks for no cursor movement (the null
  // argument). Refused requests are followed by the same checks as successful ones, so an error
  // path that leaves half a placement behind shows up here.
  graphics_command::GraphicsResponse display(DisplayControl d, uint16_t x = 0, uint32_t y = 0) {
    auto r = storage.display(alloc(), pages, kMetrics, d, pages.at(x, y), nullptr);
    checkInvariants();
    return r;
  }

  // An ordered set makes comparisons independent of the order in which the storage walks its map.
  std::set<uint32_t> imageIds() {
    std::set<uint32_t> ids;
    for (auto& e : storage.images) ids.insert(e.key);
    return ids;
  }
  // Pairs of image id and placement number: the key external(1, 2) appears as {1, 2}.
  std::set<std::pair<uint32_t, uint32_t>> placementIds() {
    std::set<std::pair<uint32_t, uint32_t>> ids;
    for (auto& e : storage.placements) ids.insert({e.key.image_id, e.key.number()});
    return ids;
  }

  // Structural checks run after every operation.
  void checkInvariants() {
    // Recomputes from the entries what the storage keeps as running totals. A path that adds or
    // removes an image without adjusting total_bytes is caught right after the operation that did
    // it.
    uint64_t bytes = 0;
    std::map<uint32_t, uint32_t> counts;
    for (auto& e : storage.images) {
      bytes += e.value.byteSize();
      EXPECT_EQ(e.key, e.value.id);
    }
    EXPECT_EQ(storage.total_bytes, bytes);
    EXPECT_LE(storage.total_bytes, storage.total_limit);
    size_t pins = 0;
    for (auto& e : storage.placements) {
      EXPECT_TRUE(storage.images.contains(e.key.image_id)) << "placement of a missing image";
      counts[e.key.image_id]++;
      // Relative and virtual placements have no row of their own, so they are left out of the pin
      // count.
      if (e.value.location == Loc::pin) {
        pins++;
        EXPECT_EQ(pages.tracked.count(e.value.pin), 1u) << "placement pin not tracked";
      }
    }
    // With the lookup above, this makes pins and placements match one to one. A pin left behind
    // makes the tracked side larger; two placements sharing a pin make it smaller.
    EXPECT_EQ(pages.tracked.size(), pins);
    // Indexing counts creates a 0 for an image without placements, so a stale count on an unplaced
    // image is caught too.
    for (auto& e : storage.images) EXPECT_EQ(e.value.placementCount(), counts[e.key]);
  }

  lib::FailingAllocator fa;
  ModelPageList pages{80, 24};
  // Declared after fa and pages because the initializer uses both. The sizes in the tests below
  // are chosen around this limit of 1000 bytes.
  Storage storage = [this] {
    Storage s;
    s.setLimit(fa.allocator(), pages, 1000);
    return s;
  }();
};

TEST_F(StorageTest, AddsUnderTheLimitAndEvictsInKeyOrder) {
  add(1, 300);
  add(2, 300, 0, /*evict_first=*/true);
  add(3, 300);
  ASSERT_EQ(display(DisplayControl{.image_id = 1}).message, "OK");
  add(4, 100);  // fits exactly: 1000
  EXPECT_EQ(storage.total_bytes, 1000u);
  // 350 more: the unplaced evict-first image 2 goes first, then the unplaced 3 (newer than the
  // placed 1), never the placed image while unplaced ones are left.
  lib::LogCapture logs;
  // At 1000 bytes, 350 have to go. Image 2 gives 300, which is not enough; image 3 brings it to
  // 600 and eviction stops before image 4. The total is then 400 + 350 = 750.
  add(5, 350);
  EXPECT_EQ(imageIds(), (std::set<uint32_t>{1, 4, 5}));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "evicting images to make space for 350 bytes",
                                 "evicting image id=2 bytes=300",
                                 "evicting image id=3 bytes=300",
                             }));
  // 550 more: the unplaced 4 and 5 are not enough, so the placed image goes too, with its
  // placement.
  add(6, 800);
  // 750 + 800 is 550 over the limit, while images 4 and 5 give back 450, so image 1 with its 300
  // bytes is needed as well.
  EXPECT_EQ(imageIds(), (std::set<uint32_t>{6}));
  EXPECT_TRUE(storage.placements.empty());
}

TEST_F(StorageTest, ImageOfExactlyTheLimitEvictsEverythingElse) {
  add(1, 400);
  add(2, 400);
  // The limit is inclusive: 1000 bytes fit, but only once both others are gone.
  add(3, 1000);
  EXPECT_EQ(imageIds(), (std::set<uint32_t>{3}));
  Image big = makeImage(4, 1001);
  // One byte over the limit can't fit even in an empty storage, so it is refused before anything
  // is evicted: image 3 survives, and the caller still owns the pixels it frees next.
  EXPECT_EQ(storage.addImage(alloc(), pages, big).error(), Error::OutOfMemory);
  big.deinit(alloc());
  EXPECT_EQ(imageIds(), (std::set<uint32_t>{3}));
}

TEST_F(StorageTest, ReplacingAnIdRemovesItsPlacementsAndCountsItsBytesAsFreed) {
  add(1, 600);
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = 3}).message, "OK");
  ASSERT_EQ(display(DisplayControl{.image_id = 1}).message, "OK");
  // Read after the two displays because they advance the generation too; the comparison below is
  // about the replacement alone.
  const uint64_t gen = storage.generation;
  // Without subtracting the old copy, 600 + 900 would look like 500 bytes too many.
  add(1, 900);  // 600 freed by the replacement, no eviction needed
  EXPECT_EQ(imageIds(), (std::set<uint32_t>{1}));
  EXPECT_TRUE(storage.placements.empty());
  EXPECT_EQ(storage.total_bytes, 900u);
  EXPECT_GT(storage.generation, gen);
  // The new image carries the storage's current generation, which is how lookup by number can tell
  // the latest change.
  EXPECT_EQ(storage.images.get(1)->generation, storage.generation);
}

TEST_F(StorageTest, LookupByNumberFindsTheImageChangedLast) {
  add(1, 10, 7);
  add(2, 10, 7);
  add(3, 10);
  // Two images may share a number. An id of 0 means none was given, and among the matches the
  // highest generation wins.
  EXPECT_EQ(storage.imagePtrByIdOrNumber(0, 7)->id, 2u);
  // Stamped by hand so that the lower id becomes the newest; this tells ordering by generation
  // from ordering by id.
  storage.images.get(1)->generation = nextGeneration();  // image 1 changes last
  EXPECT_EQ(storage.imagePtrByIdOrNumber(0, 7)->id, 1u);
  EXPECT_EQ(storage.imagePtrByIdOrNumber(0, 0)->id, 3u);  // number 0: images without one
  EXPECT_EQ(storage.imagePtrByIdOrNumber(0, 8), nullptr);
  EXPECT_EQ(storage.imagePtrByIdOrNumber(3, 7)->id, 3u);  // an id wins
}

TEST_F(StorageTest, SetLimit) {
  add(1, 300);
  add(2, 300);
  add(3, 300);
  ASSERT_EQ(display(DisplayControl{.image_id = 1}).message, "OK");
  lib::LogCapture logs;
  storage.setLimit(alloc(), pages, 500);  // the two unplaced images go, oldest first
  EXPECT_EQ(imageIds(), (std::set<uint32_t>{1}));
  // The logged figure is the excess, 900 - 500 = 400. Whole images are dropped, so 600 bytes
  // really go and 300 remain.
  EXPECT_EQ(logs.messages()[0], "evicting images to lower limit, evicting=400");
  checkInvariants();

  // Values that differ from the defaults, so that the reset done by a limit of 0 is visible in
  // each field.
  storage.next_image_id = 5;
  storage.next_internal_placement_id = 9;
  storage.medium.temp_dir = "/tmp/x";
  storage.setLimit(alloc(), pages, 0);
  EXPECT_EQ(storage.total_limit, 0u);
  EXPECT_TRUE(storage.images.empty());
  EXPECT_TRUE(storage.placements.empty());
  // A limit of 0 does more than empty the maps: dirty ends at exactly 1 and both id counters
  // return to their start values.
  EXPECT_EQ(storage.dirty, 1u);
  EXPECT_EQ(storage.next_image_id, kFirstImplicitImageId);
  EXPECT_EQ(storage.next_internal_placement_id, 0u);
  EXPECT_EQ(storage.medium.temp_dir, "/tmp/x");  // medium options are kept
  // The storage works again after a limit of 0, and an image that fills the new limit exactly is
  // accepted.
  storage.setLimit(alloc(), pages, 100);
  add(1, 100);
  checkInvariants();
}

TEST_F(StorageTest, GenerationsComeFromTheSharedCounterAndGrow) {
  uint64_t last = storage.generation;
  add(1, 10);
  EXPECT_GT(storage.generation, last);
  last = storage.generation;
  EXPECT_EQ(display(DisplayControl{.image_id = 1}).message, "OK");
  EXPECT_GT(storage.generation, last);
  // At most, not equal: the counter is shared, so it may be ahead of what one storage has taken
  // from it.
  EXPECT_LE(storage.generation, generation_counter.load());
}

TEST_F(StorageTest, ClearScreenFreesUnplacedAndVisibleButKeepsHistory) {
  add(1, 10);  // never displayed
  add(2, 10);
  add(3, 10);
  ASSERT_EQ(display(DisplayControl{.image_id = 2}, 0, 5).message, "OK");
  ASSERT_EQ(display(DisplayControl{.image_id = 3}, 0, 0).message, "OK");
  // 54 rows now, with the active area starting at list row 30: the placements on rows 5 and 0 are
  // both above it. The next display of image 2 lands on list row 33, which is visible.
  pages.scroll(30);  // image 3's row is now in the history; image 2's too
  ASSERT_EQ(display(DisplayControl{.image_id = 2, .placement_id = 1}, 0, 3).message, "OK");
  storage.clearScreen(alloc(), pages, kMetrics);
  checkInvariants();
  // Image 2 loses its visible placement but still has the one in history, so its data has to stay.
  // Image 1 was not placed at all and is freed.
  EXPECT_EQ(imageIds(), (std::set<uint32_t>{2, 3}));
  EXPECT_EQ(placementIds().size(), 2u);  // the two in history stay

  // With nothing to clear the change counter stays.
  const uint64_t dirty = storage.dirty;
  storage.clearScreen(alloc(), pages, kMetrics);
  EXPECT_EQ(storage.dirty, dirty);
}

TEST_F(StorageTest, EraseHistoryRemovesPlacementsAboveTheActiveArea) {
  add(1, 10);
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = 1}, 0, 0).message, "OK");
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = 2}, 0, 20).message, "OK");
  // Child of the one that goes: removed as an orphan.
  ASSERT_EQ(display(DisplayControl{
                        .image_id = 1, .placement_id = 3, .parent_id = 1, .parent_placement_id = 1})
                .message,
            "OK");
  const uint64_t dirty = storage.dirty;
  storage.eraseHistory(pages);  // no history yet: nothing happens
  EXPECT_EQ(storage.dirty, dirty);
  // Placement 1 on list row 0 is now history; placement 2 on row 20 has become active row 10.
  pages.scroll(10);
  // The storage goes first, while pins in the history can still be told from pins in the active
  // area. Once the list has dropped those rows, their pins sit on row 0, which is then the first
  // active row.
  storage.eraseHistory(pages);
  pages.eraseHistory();
  checkInvariants();
  EXPECT_EQ(placementIds(), (std::set<std::pair<uint32_t, uint32_t>>{{1, 2}}));
  EXPECT_EQ(imageIds(), (std::set<uint32_t>{1}));  // images stay
  EXPECT_GT(storage.dirty, dirty);
}

TEST_F(StorageTest, GarbagePinsAreReapedBeforeDisplay) {
  add(1, 10);
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = 1}, 0, 0).message, "OK");
  pages.scroll(5);
  pages.prune(3);  // row 0 of the list, the placement's row, is gone
  // No reap is called beforehand: display has to drop the garbage placement itself. Its pin was
  // parked at the top left of the list and no longer says where the image was.
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = 2}).message, "OK");
  EXPECT_EQ(placementIds(), (std::set<std::pair<uint32_t, uint32_t>>{{1, 2}}));
}

TEST_F(StorageTest, DisplayErrors) {
  add(1, 10);
  add(2, 10, 4);
  struct Case {
    DisplayControl d;
    // Image 2 has no placement until the last case displays it, so the two cases that name it as
    // parent fail on the placement, not on the image. The virtual case names the same parent and
    // still gets its own message, so that check comes before the parent lookup.
    std::string_view message;
  } cases[] = {
      {{}, "EINVAL: image ID or number required"},
      {{.image_id = 9}, "ENOENT: image not found"},
      {{.image_number = 5}, "ENOENT: image not found"},
      {{.image_id = 1, .parent_id = 2, .virtual_ = true},
       "EINVAL: virtual placement cannot refer to a parent"},
      {{.image_id = 1, .parent_id = 7}, "ENOPARENT: parent image not found"},
      {{.image_id = 1, .parent_id = 2}, "ENOPARENT: parent placement not found"},
      {{.image_id = 1, .parent_id = 2, .parent_placement_id = 3},
       "ENOPARENT: parent placement not found"},
      {{.image_number = 4}, "OK"},
  };
  for (const auto& c : cases) EXPECT_EQ(display(c.d).message, c.message);
  // The request gives just a number; the response reports the id it resolved to along with the
  // number and placement id.
  auto ok = display(DisplayControl{.image_number = 4, .placement_id = 8});
  EXPECT_EQ(ok.image_id, 2u);
  EXPECT_EQ(ok.image_number, 4u);
  EXPECT_EQ(ok.placement_id, 8u);
}

TEST_F(StorageTest, RelativePlacementsAndChains) {
  add(1, 10);
  // Internal placements 0 and 1, then program-given 5 and 9: a parent without Q is image 1's
  // lowest program-given placement.
  ASSERT_EQ(display(DisplayControl{.image_id = 1}).message, "OK");
  ASSERT_EQ(display(DisplayControl{.image_id = 1}).message, "OK");
  // 9 is made before 5 so that the lowest id and the first one made are different placements.
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = 9}).message, "OK");
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = 5}).message, "OK");
  ASSERT_EQ(display(DisplayControl{.image_id = 1,
                                   .placement_id = 20,
                                   .parent_id = 1,
                                   .horizontal_offset = 2,
                                   .vertical_offset = -1})
                .message,
            "OK");
  const Placement* child = storage.placements.get(PlacementKey::external(1, 20));
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->location, Loc::relative);
  EXPECT_EQ(child->parent, PlacementKey::external(1, 5));

  EXPECT_EQ(display(DisplayControl{
                        .image_id = 1, .placement_id = 5, .parent_id = 1, .parent_placement_id = 5})
                .message,
            "EINVAL: placement cannot be its own parent");
  // 6 relative to 5, then 5 relative to 6: a cycle.
  ASSERT_EQ(display(DisplayControl{
                        .image_id = 1, .placement_id = 6, .parent_id = 1, .parent_placement_id = 5})
                .message,
            "OK");
  // Placement 5 already exists with a pin, and this request would turn it into a relative one: 5
  // would hang on 6, which hangs on 5. A new placement has no children yet, so a cycle can only
  // arise by replacing an existing one.
  EXPECT_EQ(display(DisplayControl{
                        .image_id = 1, .placement_id = 5, .parent_id = 1, .parent_placement_id = 6})
                .message,
            "ECYCLE: parent chain creates a cycle");

  // A chain of 8 relative links above anchor 9 resolves; a ninth is refused.
  uint32_t parent = 9;
  // 100 hangs on 9, 101 on 100 and so on up to 107, which is 8 links from the anchor. Offsets add
  // up along the way: 8 times 1 gives 8 columns, while the vertical sum would overflow at the
  // second link and therefore has to saturate.
  for (uint32_t id = 100; id < 108; id++) {
    ASSERT_EQ(display(DisplayControl{.image_id = 1,
                                     .placement_id = id,
                                     .parent_id = 1,
                                     .parent_placement_id = parent,
                                     .horizontal_offset = 1,
                                     .vertical_offset = INT32_MAX})
                  .message,
              "OK");
    parent = id;
  }
  auto resolved = storage.resolveChain(*storage.placements.get(PlacementKey::external(1, 107)));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->key, PlacementKey::external(1, 9));
  EXPECT_EQ(resolved->horizontal_offset, 8);
  EXPECT_EQ(resolved->vertical_offset, INT32_MAX);  // saturated
  // 108 would hang on 107 and be 9 links from the anchor.
  EXPECT_EQ(
      display(DisplayControl{
                  .image_id = 1, .placement_id = 108, .parent_id = 1, .parent_placement_id = 107})
          .message,
      "ETOODEEP: parent chain too deep");

  // Deleting the anchor takes the whole chain with it.
  storage.delete_(alloc(), pages, kMetrics, 0, 0,
                  DeleteControl{.kind = DeleteControl::Kind::id, .image_id = 1, .placement_id = 9});
  checkInvariants();
  // Removing orphans has to repeat until none is left: losing 9 orphans 100, whose removal orphans
  // 101, and so on to 107.
  for (uint32_t id = 100; id < 108; id++) {
    EXPECT_FALSE(storage.placements.contains(PlacementKey::external(1, id)));
  }
}

TEST_F(StorageTest, ReplacingAPlacementKeepsOneEntryAndMovesItsPin) {
  add(1, 10);
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = 2}, 3, 4).message, "OK");
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = 2}, 7, 8).message, "OK");
  // The same image and placement id address the same entry. The old pin has to be given up in the
  // process, or the checks in display would find two pins for one placement.
  ASSERT_EQ(storage.placements.size(), 1u);
  const Placement* p = storage.placements.get(PlacementKey::external(1, 2));
  EXPECT_EQ(p->pin->x, 7);
  EXPECT_EQ(pages.pointFromPin(PointTag::active, *p->pin)->coord.y, 8u);
  // A replacement must not be counted a second time.
  EXPECT_EQ(storage.images.get(1)->placementCount(), 1u);
}

TEST_F(StorageTest, DisplayOutOfMemoryLeavesNothingBehind) {
  add(1, 10);
  // Fails one trackPin call and then resets itself, so the second display below gets its pin and
  // goes on to the placement map.
  pages.fail_track = 0;
  lib::LogCapture logs;
  EXPECT_EQ(display(DisplayControl{.image_id = 1}).message,
            "EINVAL: failed to prepare terminal state");
  EXPECT_EQ(logs.messages().back(),
            "failed to create pin for Kitty graphics err=error.OutOfMemory");
  // The placement map cannot grow: the new pin is untracked again.
  fa.failAt(0, true);
  // The checks inside display compare tracked pins with placements, so a pin kept from this
  // attempt would be reported there.
  EXPECT_EQ(display(DisplayControl{.image_id = 1}).message, "ENOMEM: out of memory");
  fa.neverFail();
  EXPECT_TRUE(storage.placements.empty());
  // Adding an image whose map entry cannot be made leaves the storage as it was.
  bool refused = false;
  // An add needs storage memory only when the map has to grow, so images are added until one meets
  // that moment. Image 1 and at most 38 images of one byte stay far below 1000, so a refusal comes
  // from the allocator and not from the limit.
  for (uint32_t id = 2; id < 40 && !refused; id++) {
    // The pixels are allocated before failures are switched on, leaving the storage's own
    // allocation to fail.
    Image img = makeImage(id, 1);
    const auto before = imageIds();
    fa.failAt(0, true);
    auto r = storage.addImage(alloc(), pages, img);
    fa.neverFail();
    if (!r) {
      EXPECT_EQ(r.error(), Error::OutOfMemory);
      EXPECT_EQ(imageIds(), before);
      img.deinit(alloc());
      refused = true;
    }
    checkInvariants();
  }
  // Without this the test would pass even if no add had needed memory.
  EXPECT_TRUE(refused);
}

TEST_F(StorageTest, OffsetsAreClampedToTheCell) {
  add(1, 10);
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .x_offset = 50, .y_offset = 50}).message, "OK");
  const Placement& p = storage.placements.begin()->value;
  // An offset stays inside its cell: with cells of 10 x 20 pixels, 50 becomes 9 across and 19
  // down.
  EXPECT_EQ(p.x_offset, 9u);
  EXPECT_EQ(p.y_offset, 19u);
}

// Placements at known cells for the delete kinds: A image 1 at (0,0) 2x2 cells, B image 2 at
// (10,5) 3x1 z=-1, C image 3 virtual z=-1, D image 3 relative to B, z=-1.
class DeleteTest : public StorageTest,
                   public testing::WithParamInterface<
                       std::pair<DeleteControl, std::set<std::pair<uint32_t, uint32_t>>>> {
 protected:
  // Rebuilds the same scene for each parameter. Image 2 has number 6, for the delete by number;
  // image 3 is added last, which makes it the newest image without a number.
  void SetUp() override {
    add(1, 10);
    add(2, 10, 6);
    add(3, 10);
    ASSERT_EQ(
        display(DisplayControl{.image_id = 1, .placement_id = 1, .columns = 2, .rows = 2}, 0, 0)
            .message,
        "OK");
    ASSERT_EQ(
        display(DisplayControl{.image_id = 2, .placement_id = 2, .columns = 3, .rows = 1, .z = -1},
                10, 5)
            .message,
        "OK");
    ASSERT_EQ(display(DisplayControl{.image_id = 3, .placement_id = 3, .z = -1, .virtual_ = true})
                  .message,
              "OK");
    // No parent placement is named; image 2 has just placement 2, so that one becomes the parent.
    // Whatever removes B therefore removes this placement as well.
    ASSERT_EQ(
        display(DisplayControl{.image_id = 3, .placement_id = 4, .parent_id = 2, .z = -1}).message,
        "OK");
  }
};

using K = DeleteControl::Kind;
// The expectation for a delete that matches nothing.
const std::set<std::pair<uint32_t, uint32_t>> kAll{{1, 1}, {2, 2}, {3, 3}, {3, 4}};

TEST_P(DeleteTest, RemovesTheRightPlacements) {
  // The cursor position counts from 0, while x and y inside a DeleteControl count from 1. Cursor
  // (11,5) lies in B, which covers columns 10 to 12 of row 5; the same cell in a DeleteControl
  // would be x = 12, y = 6.
  storage.delete_(alloc(), pages, kMetrics, 11, 5, GetParam().first);
  checkInvariants();
  EXPECT_EQ(placementIds(), GetParam().second);
  // When images are to be deleted too, one left without placements must be gone. Otherwise all
  // three images stay, including those that lost their last placement.
  if (GetParam().first.delete_images) {
    for (uint32_t id : imageIds()) EXPECT_GT(storage.images.get(id)->placementCount(), 0u);
  } else {
    EXPECT_EQ(imageIds().size(), 3u);
  }
}

// Cell (2,2) is A's bottom right cell (1,1) and (3,2) is just past it. Cell (13,6) is B's last
// column, matched at z -1 but not at 0. For a range, x and y are the first and last image id: 2 to
// 3 takes B, C and D, while 5 to 3 and 0 to 0 match nothing. Row 25 is one past the last row.
// Where B goes, D follows as its orphan. A z delete without a value means 0, which is A alone.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DeleteTest,
    testing::Values(
        // all visible: the pin placements, and the relative one as an orphan
        std::pair{DeleteControl{.kind = K::all}, std::set<std::pair<uint32_t, uint32_t>>{{3, 3}}},
        std::pair{DeleteControl{.kind = K::all, .delete_images = true},
                  std::set<std::pair<uint32_t, uint32_t>>{{3, 3}}},
        std::pair{DeleteControl{.kind = K::id, .image_id = 3},
                  std::set<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 2}}},
        std::pair{DeleteControl{.kind = K::id, .image_id = 3, .placement_id = 4},
                  std::set<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 2}, {3, 3}}},
        std::pair{DeleteControl{.kind = K::newest, .delete_images = true, .image_number = 6},
                  std::set<std::pair<uint32_t, uint32_t>>{{1, 1}, {3, 3}}},
        // number 0: the newest image without a number (3)
        std::pair{DeleteControl{.kind = K::newest},
                  std::set<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 2}}},
        std::pair{DeleteControl{.kind = K::newest, .image_number = 9}, kAll},
        std::pair{DeleteControl{.kind = K::intersect_cursor},  // cursor at (11,5)
                  std::set<std::pair<uint32_t, uint32_t>>{{1, 1}, {3, 3}}},
        std::pair{DeleteControl{.kind = K::intersect_cell, .x = 2, .y = 2},
                  std::set<std::pair<uint32_t, uint32_t>>{{2, 2}, {3, 3}, {3, 4}}},
        std::pair{DeleteControl{.kind = K::intersect_cell, .x = 3, .y = 2}, kAll},
        std::pair{DeleteControl{.kind = K::intersect_cell, .x = 0, .y = 3}, kAll},
        std::pair{DeleteControl{.kind = K::intersect_cell, .x = 70000, .y = 1}, kAll},
        std::pair{DeleteControl{.kind = K::intersect_cell_z, .x = 13, .y = 6, .z = 0}, kAll},
        std::pair{DeleteControl{.kind = K::intersect_cell_z, .x = 13, .y = 6, .z = -1},
                  std::set<std::pair<uint32_t, uint32_t>>{{1, 1}, {3, 3}}},
        std::pair{DeleteControl{.kind = K::range, .delete_images = true, .x = 2, .y = 3},
                  std::set<std::pair<uint32_t, uint32_t>>{{1, 1}}},
        std::pair{DeleteControl{.kind = K::range, .x = 5, .y = 3}, kAll},
        std::pair{DeleteControl{.kind = K::range, .x = 0, .y = 0}, kAll},
        std::pair{DeleteControl{.kind = K::column, .x = 12},
                  std::set<std::pair<uint32_t, uint32_t>>{{1, 1}, {3, 3}}},
        std::pair{DeleteControl{.kind = K::column, .x = 0}, kAll},
        std::pair{DeleteControl{.kind = K::row, .y = 2},
                  std::set<std::pair<uint32_t, uint32_t>>{{2, 2}, {3, 3}, {3, 4}}},
        std::pair{DeleteControl{.kind = K::row, .y = 25}, kAll},
        std::pair{DeleteControl{.kind = K::row, .y = 0}, kAll},
        // z: pin and relative placements at the z-index; the virtual one stays
        std::pair{DeleteControl{.kind = K::z, .z = -1},
                  std::set<std::pair<uint32_t, uint32_t>>{{1, 1}, {3, 3}}},
        std::pair{DeleteControl{.kind = K::z},
                  std::set<std::pair<uint32_t, uint32_t>>{{2, 2}, {3, 3}, {3, 4}}}));

TEST_F(StorageTest, DeleteArgumentsThatOnlyLog) {
  // Cell, column and row numbers start at 1, so 0 is reported and the call does nothing more.
  // Column and row are left at their default of 0.
  lib::LogCapture logs;
  storage.delete_(alloc(), pages, kMetrics, 0, 0,
                  DeleteControl{.kind = K::intersect_cell, .x = 0, .y = 3});
  storage.delete_(alloc(), pages, kMetrics, 0, 0, DeleteControl{.kind = K::column});
  storage.delete_(alloc(), pages, kMetrics, 0, 0, DeleteControl{.kind = K::row});
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "delete intersect cell coords must be at least 1",
                                 "delete column must be greater than zero",
                                 "delete row must be greater than zero",
                             }));
}

// One placement with the image size it is applied to and the expected results in pixels and in
// cells.
struct GeometryCase {
  const char* what;
  Placement p;
  uint32_t image_w, image_h;
  PixelSize pixels;
  GridSize grid;
};
// Found by the test framework through the type's namespace; it names the case in failure output
// instead of dumping the struct's bytes.
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.what; }

class GeometryTest : public testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTest, PixelAndGridSize) {
  const auto& c = GetParam();
  // No pixel data is needed: sizes follow from the dimensions, the placement and the metrics.
  Image img;
  img.width = c.image_w;
  img.height = c.image_h;
  EXPECT_EQ(c.p.pixelSize(c.image_w, c.image_h, kMetrics), c.pixels) << c.what;
  EXPECT_EQ(c.p.gridSize(img, kMetrics), c.grid) << c.what;
}

// Five columns are 50 pixels wide, so 100 x 50 shrinks to 50 x 25, and 25 pixels need 2 rows of
// 20. In the shrinking case, the y offset 25 is first clamped to 19: 3 * 10 - 5 = 25 and 2 * 20 -
// 19 = 21, with the grid still 3 x 2. On a natural size, the offset adds instead: 105 pixels need
// 11 columns. The huge case saturates in pixels, and the grid is those pixels divided by the cell,
// rounded up. The empty source must not divide by its zero width.
INSTANTIATE_TEST_SUITE_P(
    Placement, GeometryTest,
    testing::Values(
        GeometryCase{"natural size", {}, 100, 50, {100, 50}, {10, 3}},
        GeometryCase{"columns only keep the aspect", {.columns = 10}, 100, 50, {100, 50}, {10, 3}},
        GeometryCase{"five columns", {.columns = 5}, 100, 50, {50, 25}, {5, 2}},
        GeometryCase{"rows only", {.rows = 1}, 100, 50, {40, 20}, {4, 1}},
        GeometryCase{"both", {.columns = 3, .rows = 2}, 100, 50, {30, 40}, {3, 2}},
        GeometryCase{"offset shrinks a fixed size",
                     {.x_offset = 5, .y_offset = 25, .columns = 3, .rows = 2},
                     100,
                     50,
                     {25, 21},
                     {3, 2}},
        GeometryCase{"offset adds to natural cells", {.x_offset = 5}, 100, 50, {100, 50}, {11, 3}},
        GeometryCase{"source clamped to the image",
                     {.source_x = 90, .source_y = 60, .source_width = 50},
                     100,
                     50,
                     {10, 0},
                     {1, 0}},
        GeometryCase{"source rectangle",
                     {.source_x = 10, .source_y = 10, .source_width = 20, .source_height = 20},
                     100,
                     50,
                     {20, 20},
                     {2, 1}},
        GeometryCase{"huge grid saturates",
                     {.columns = 4294967295u},
                     4294967295u,
                     4294967295u,
                     {4294967295u, 4294967295u},
                     {429496730u, 214748365u}},
        GeometryCase{"empty source with columns", {.columns = 2}, 0, 0, {20, 0}, {2, 0}}));

TEST(PlacementGeometry, ZeroCellSizeLeavesOffsetsAndCoversNoCells) {
  // 40 / 80 and 10 / 24 both round down to 0, so a cell has no size in either direction.
  const Metrics tiny{80, 24, 40, 10};  // fewer pixels than cells
  Placement p{.x_offset = 50, .columns = 2};
  Image img;
  img.width = 10;
  img.height = 10;
  // There is no last pixel in an empty cell to clamp to, so the offset passes through.
  EXPECT_EQ(p.clampedXOffset(tiny), 50u);
  EXPECT_EQ(p.pixelSize(10, 10, tiny), (PixelSize{0, 0}));
  // A natural size is divided by the cell size to get cells; with 0 the answer has to be 0 cells
  // instead of a division by zero.
  EXPECT_EQ(Placement{}.gridSize(img, tiny), (GridSize{0, 0}));
}

TEST(PlacementGeometry, Clipping) {
  // 100 x 60 image on 3 explicit rows: 20 source pixels per row.
  Placement p{.columns = 10, .rows = 3};
  // The last two arguments are the rows to cut and the rows covered before the cut. One of three
  // goes: the source starts 20 pixels lower and 40 are left over 2 rows.
  ASSERT_TRUE(p.clipTop(100, 60, kMetrics, 1, 3));
  EXPECT_EQ(p.source_y, 20u);
  EXPECT_EQ(p.source_height, 40u);
  EXPECT_EQ(p.rows, 2u);
  // Starts from the result above: 40 source pixels over 2 rows are still 20 per row.
  ASSERT_TRUE(p.clipBottom(100, 60, kMetrics, 1, 2));
  EXPECT_EQ(p.source_height, 20u);
  EXPECT_EQ(p.rows, 1u);
  Placement last = p;
  // Cutting the only row would leave nothing, which is answered with false and an untouched
  // placement.
  EXPECT_FALSE(last.clipBottom(100, 60, kMetrics, 1, 1));
  EXPECT_EQ(last.source_height, p.source_height);  // unchanged

  // Natural size: one row of cells is 20 pixels.
  Placement n;
  ASSERT_TRUE(n.clipTop(100, 50, kMetrics, 1, 3));
  EXPECT_EQ(n.source_y, 20u);
  EXPECT_EQ(n.source_height, 30u);
  Placement m;
  // The 50 pixels cover two full rows and 10 pixels of a third. Dropping the two lower rows takes
  // 10 + 20, so 20 remain, not 50 - 40 = 10.
  ASSERT_TRUE(m.clipBottom(100, 50, kMetrics, 2, 3));
  EXPECT_EQ(m.source_height, 20u);
  Placement gone;
  // Three rows are 60 pixels, more than the image has.
  EXPECT_FALSE(gone.clipTop(100, 50, kMetrics, 3, 4));
  Placement off{.y_offset = 19};
  // 0 of 0 rows remain, less than the 19-pixel offset needs, so the answer is false and not a
  // height that wrapped below zero.
  EXPECT_FALSE(off.clipBottom(100, 10, kMetrics, 0, 0));
}

TEST(PlacementGeometry, CursorAdvance) {
  // The second case ends at column 75 + 10 = 85, past the 80 columns, so 2 lines become 3. In the
  // fourth, 100 rows would mean 99 lines, but they are capped at 24 + (23 - 20) = 27. In the last,
  // the cursor at row 20 is below a bottom of 10 and outside the region, so the cap is the height
  // of 24 alone.
  struct Case {
    uint32_t x, y, bottom;
    bool in_region;
    GridSize grid;
    CursorAdvance want;
  } cases[] = {
      {0, 0, 23, true, {10, 3}, {10, 2}},      // 3 rows at column 0: 2 rows lower, after it
      {75, 0, 23, true, {10, 3}, {0, 3}},      // past the edge: column 0, one more row
      {0, 0, 23, true, {10, 0}, {10, 0}},      // 0 rows count as one
      {0, 20, 23, true, {10, 100}, {10, 27}},  // at most the height plus the way to the bottom
      {0, 20, 10, false, {10, 100}, {10, 24}},
  };
  for (const auto& c : cases) {
    const CursorAdvance a = cursorAdvance(c.x, c.y, 80, 24, c.bottom, c.in_region, c.grid);
    EXPECT_EQ(a.column, c.want.column);
    EXPECT_EQ(a.lines, c.want.lines);
  }
}

TEST_F(StorageTest, DisplayReportsTheGridToMoveTheCursorBy) {
  add(1, 10);
  // An optional result: it is filled when the cursor should move and stays empty when it should
  // not. An explicit 4 x 3 grid is reported as given, although the image itself is 10 x 1 pixels.
  std::optional<GridSize> moved;
  storage.display(alloc(), pages, kMetrics, DisplayControl{.image_id = 1, .columns = 4, .rows = 3},
                  pages.at(0, 0), &moved);
  EXPECT_EQ(moved, (GridSize{4, 3}));
  for (const DisplayControl& d : {DisplayControl{.image_id = 1, .keep_cursor = true},
                                  DisplayControl{.image_id = 1, .virtual_ = true}}) {
    std::optional<GridSize> kept;
    storage.display(alloc(), pages, kMetrics, d, pages.at(0, 0), &kept);
    EXPECT_EQ(kept, std::nullopt);
  }
}

TEST_F(StorageTest, ScrollMarginsRepinRecordedPlacements) {
  add(1, 10);
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = 1}, 4, 10).message, "OK");
  ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = 2}, 4, 12).message, "OK");
  // Built directly, so nothing is clipped or recorded on its own and the test controls each entry.
  Storage::ScrollMargins sm(&storage, alloc());
  ASSERT_TRUE(sm.active());
  // The arguments are row, then column: placement 1 goes from row 10 to row 9 in the same column.
  ASSERT_TRUE(sm.record(PlacementKey::external(1, 1), 9, 4).has_value());
  ASSERT_TRUE(sm.record(PlacementKey::external(1, 2), 30, 4).has_value());  // past the end
  ASSERT_TRUE(sm.record(PlacementKey::external(1, 2), 3, 90).has_value());  // off screen
  // Row 30 is past the 24 rows and column 90 past the 80 columns. Recording them succeeds; end is
  // what skips them, and placement 2 keeps its old pin.
  sm.end(pages);
  EXPECT_FALSE(sm.active());
  auto row = [&](uint32_t p) {
    return pages
        .pointFromPin(PointTag::active, *storage.placements.get(PlacementKey::external(1, p))->pin)
        ->coord.y;
  };
  EXPECT_EQ(row(1), 9u);
  EXPECT_EQ(row(2), 12u);
}

TEST_F(StorageTest, ConvertImageToRgba) {
  add(1, 30);  // 30 grey pixels
  Image& img = *storage.images.get(1);
  // The grey value has to be repeated in red, green and blue, so after conversion byte 1 is the
  // first pixel's green, not the second pixel.
  img.data.bytes[0] = 7;
  const uint64_t gen = storage.generation;
  ASSERT_TRUE(storage.convertImageToRgba(alloc(), pages, 1).has_value());
  EXPECT_EQ(img.format, graphics_command::Format::rgba);
  EXPECT_EQ(img.data.bytes.size(), 120u);
  EXPECT_EQ(img.data.bytes[1], 7);
  EXPECT_EQ(storage.total_bytes, 120u);
  EXPECT_GT(img.generation, gen);
  EXPECT_EQ(img.generation, storage.generation);
  const uint64_t after = storage.generation;
  ASSERT_TRUE(storage.convertImageToRgba(alloc(), pages, 1).has_value());  // already RGBA
  // Nothing changed, so the generation must not advance; otherwise users of it would see a new
  // image where there is none.
  EXPECT_EQ(storage.generation, after);
  checkInvariants();
}

// Conversion grows the data fourfold: it stays within the limit by evicting other images, and
// an image whose RGBA form cannot fit stays as it was.
TEST_F(StorageTest, ConvertImageToRgbaKeepsTheLimit) {
  storage.setLimit(alloc(), pages, 100);
  add(1, 30);
  add(2, 20);
  // 50 bytes are stored; turning 20 into 80 would make 110, so image 1 has to go and 80 remain.
  ASSERT_TRUE(storage.convertImageToRgba(alloc(), pages, 2).has_value());
  EXPECT_EQ(storage.images.get(1), nullptr);  // evicted to make room
  EXPECT_EQ(storage.images.get(2)->data.bytes.size(), 80u);
  EXPECT_EQ(storage.total_bytes, 80u);
  add(4, 30);                                                    // evicts image 2
  const auto r = storage.convertImageToRgba(alloc(), pages, 4);  // 120 bytes: never fits
  // 120 bytes exceed the limit of 100 on their own, so evicting others can't help. The conversion
  // has to fail before the grey data is touched.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::OutOfMemory);
  EXPECT_EQ(storage.images.get(4)->format, graphics_command::Format::gray);
  EXPECT_EQ(storage.images.get(4)->data.bytes.size(), 30u);
  EXPECT_EQ(storage.total_bytes, 30u);
  checkInvariants();
}

TEST_F(StorageTest, PendingImagesCompleteOnce) {
  Image img;
  img.id = 4;
  img.width = 2;
  img.height = 2;
  // Reserves the size, 2 x 2 pixels of 4 bytes, before any data exists.
  img.data = graphics_image::PixelData::pendingOf(16);
  ASSERT_TRUE(storage.addImage(alloc(), pages, img).has_value());
  // The id alone would also match a later image stored under it; the stored generation ties the
  // handle to this one.
  const Storage::PendingImage handle{4, storage.images.get(4)->stored_generation};
  auto data = *alloc().alloc<uint8_t>(16);
  auto wrong = *alloc().alloc<uint8_t>(15);
  // One byte short of the reserved 16, so it is refused. A refused buffer stays with the caller,
  // which is why it can be tried again and freed below.
  EXPECT_FALSE(handle.complete(storage, wrong));
  EXPECT_FALSE((Storage::PendingImage{4, handle.generation + 1}.complete(storage, data)));
  const uint64_t gen = storage.generation;
  // On success the storage takes the buffer over, so the test frees just the other one.
  EXPECT_TRUE(handle.complete(storage, data));
  EXPECT_GT(storage.generation, gen);
  EXPECT_EQ(storage.images.get(4)->frameData(1)->size(), 16u);
  EXPECT_FALSE(handle.complete(storage, wrong));  // no longer pending
  alloc().free(wrong);
  checkInvariants();
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_storage

namespace brivant::terminal::kitty::graphics_storage {
namespace {

// Random images, placements of every kind, deletions, limit changes, scrolling, pruning and
// erasing, with allocations failing now and then; the invariants hold after every step and
// nothing leaks.
TEST_F(StorageTest, RandomOperationsKeepTheInvariants) {
  // A fixed seed repeats the same steps from run to run of one build, so a step number in a
  // failure can be used to find it again.
  std::mt19937 rng(5);
  // Gives 0 to n - 1; n must not be 0.
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  for (int step = 0; step < 4000; step++) {
    if (pick(10) == 0) fa.failAt(pick(3), pick(2) == 0);
    switch (pick(13)) {
      case 0:
      case 1: {
        auto bytes = pick(300) + 1;
        // A failure armed at the top of the step would hit makeImage, which doesn't check its
        // allocation. It is armed again below for addImage itself.
        fa.neverFail();
        Image img = makeImage(pick(12) + 1, bytes, pick(3), pick(2) == 0);
        if (pick(4) == 0) fa.failAt(0);
        if (!storage.addImage(alloc(), pages, img)) img.deinit(alloc());
        break;
      }
      case 2:
      case 3:
      case 4: {
        // Images use ids 1 to 12, so 0 to 12 also covers a missing id, and ids that may be absent
        // at the moment. Placement id 0 leaves the numbering to the storage.
        DisplayControl d{.image_id = pick(13),
                         .placement_id = pick(4),
                         .columns = pick(4),
                         .rows = pick(4),
                         .z = int32_t(pick(3)) - 1};
        if (pick(4) == 0) d.virtual_ = true;
        if (pick(3) == 0) {
          d.parent_id = pick(13);
          d.parent_placement_id = pick(4);
          d.horizontal_offset = int32_t(pick(5)) - 2;
        }
        if (pick(6) == 0) pages.fail_track = 0;
        storage.display(alloc(), pages, kMetrics, d, pages.at(uint16_t(pick(80)), pick(24)),
                        nullptr);
        // A display refused early doesn't reach trackPin, so an unused failure has to be cleared
        // or it would hit a later step.
        pages.fail_track = SIZE_MAX;
        break;
      }
      case 5: {
        // x and y run from 0 to 29, which includes the refused 0 and rows below the screen's 24.
        DeleteControl d{.kind = DeleteControl::Kind(pick(11)),
                        .delete_images = pick(2) == 0,
                        .image_id = pick(13),
                        .image_number = pick(3),
                        .placement_id = pick(4),
                        .x = pick(30),
                        .y = pick(30),
                        .z = int32_t(pick(3)) - 1};
        storage.delete_(alloc(), pages, kMetrics, uint16_t(pick(80)), pick(24), d);
        break;
      }
      case 6:
        // One time in eight the limit is 0, after which adds are refused until another step raises
        // it. Otherwise it is 1 to 1500, often small enough to evict.
        storage.setLimit(alloc(), pages, pick(8) == 0 ? 0 : pick(1500) + 1);
        break;
      case 7:
        storage.clearScreen(alloc(), pages, kMetrics);
        break;
      case 8:
        storage.eraseHistory(pages);
        pages.eraseHistory();
        break;
      case 9:
        // The cap keeps the list at 208 rows or fewer, well within what a 16-bit pin row can hold.
        if (pages.total_rows < 200) pages.scroll(pick(10));
        break;
      case 10:
        // Prunes from 1 row up to the whole history but not into the active area. The test for
        // history also keeps pick from being called with 0.
        if (pages.activeTop() > 0) pages.prune(pick(uint32_t(pages.activeTop())) + 1);
        storage.reapGarbagePlacements(alloc(), pages);
        break;
      case 12: {
        // The storage takes any type with these four fields. The ranges keep top above bottom and
        // left before right, all inside the 80 x 24 grid.
        struct {
          uint16_t top, bottom, left, right;
        } region{uint16_t(pick(10)), uint16_t(10 + pick(14)), uint16_t(pick(5)),
                 uint16_t(60 + pick(20))};
        // Amounts from -4 to 4, so both directions and a scroll by 0 occur.
        auto sm = storage.scrollMarginsBegin(alloc(), pages, kMetrics, region, int64_t(pick(9)) - 4,
                                             pick(2) == 0);
        sm.end(pages);
        break;
      }
      case 11:
        for (auto& e : storage.placements) {
          if (e.value.location == Loc::relative) {
            auto r = storage.resolveChain(e.value);
            if (r) {
              // An anchor is what the offsets count from, so following the chain must not stop at
              // another relative placement.
              EXPECT_NE(r->anchor->location, Loc::relative);
            }
          }
        }
        break;
    }
    fa.neverFail();
    checkInvariants();
    // Stops at the first bad step: the state is already wrong, and later failures would just
    // repeat it.
    if (HasFailure()) {
      ADD_FAILURE() << "at step " << step;
      return;
    }
  }
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_storage

namespace brivant::terminal::kitty::graphics_storage {
namespace {

// The screen and terminal forms reach the same operations through the screen's page list.
TEST_F(StorageTest, ScreenAndTerminalForms) {
  // Local stand-alone types with the members that the other overloads read: the page list of a
  // screen, and the grid and pixel size of a terminal, from which the metrics come.
  struct Screen {
    ModelPageList& page_list;
  } screen{pages};
  struct Terminal {
    Screen& s;
    uint32_t cols = 80, rows = 24, width_px = 800, height_px = 480;
    Screen& screen() { return s; }
  } terminal{screen};
  add(1, 10);
  ASSERT_EQ(display(DisplayControl{.image_id = 1}).message, "OK");
  storage.clearScreen(alloc(), terminal);
  EXPECT_TRUE(storage.images.empty());
  add(2, 10);
  ASSERT_EQ(display(DisplayControl{.image_id = 2}).message, "OK");
  pages.scroll(30);
  // After 30 rows of scrolling, the placement made on the first active row is in the history.
  storage.eraseHistory(screen);
  EXPECT_TRUE(storage.placements.empty());
  // Image 2 has 10 bytes and no placement left, so a limit of 5 evicts it.
  storage.setLimit(alloc(), screen, 5);
  EXPECT_TRUE(storage.images.empty());
  // The fixture's destructor calls deinit again, so the first call has to leave an empty storage
  // that can go through it a second time.
  storage.deinit(alloc(), screen);
  checkInvariants();
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_storage

// ---- On the real page list: pins follow growth, pruning and erasure.

namespace brivant::terminal::kitty::graphics_storage {
namespace {

// Repeats the pin-dependent operations on the real PageList, where rows are spread over linked
// pages and a pin's row counts within its own page.
class RealPageListTest : public testing::Test {
 protected:
  using RealStorage = ImageStorage<PageList>;
  using Pin = PageList::Pin;

  RealPageListTest() : pages(std::move(*PageList::init(80, 24, std::nullopt, std::nullopt))) {
    // A megabyte, so that the limit plays no part in these tests.
    storage.setLimit(Allocator::c(), pages, 1 << 20);
    Image img;
    img.id = 1;
    img.width = 10;
    img.height = 10;
    // 10 x 10 pixels of 4 bytes each.
    img.data.bytes = *Allocator::c().alloc<uint8_t>(400);
    EXPECT_TRUE(storage.addImage(Allocator::c(), pages, img).has_value());
  }
  ~RealPageListTest() override {
    storage.deinit(Allocator::c(), pages);
    EXPECT_EQ(pages.countTrackedPins(), 1u);  // only the viewport pin is left
  }

  // The grid is given explicitly, so a placement covers exactly one column and the requested rows,
  // whatever the image's pixel size.
  void place(uint32_t p, Pin at, uint32_t rows = 1) {
    auto r = storage.display(
        Allocator::c(), pages, kMetrics,
        DisplayControl{.image_id = 1, .placement_id = p, .columns = 1, .rows = rows}, at, nullptr);
    ASSERT_EQ(r.message, "OK");
  }
  void grow(size_t n) {
    for (size_t i = 0; i < n; i++) ASSERT_TRUE(pages.grow().has_value());
  }
  // The placement must exist and have a pin of its own; nothing is checked before the dereference.
  const Pin& pinOf(uint32_t p) {
    return *storage.placements.get(PlacementKey::external(1, p))->pin;
  }
  // Empty when the placement's row has moved into the history.
  std::optional<uint32_t> activeRow(uint32_t p) {
    auto pt = pages.pointFromPin(PointTag::active, pinOf(p));
    return pt ? std::optional(pt->coord.y) : std::nullopt;
  }
  std::set<uint32_t> placed() {
    std::set<uint32_t> ids;
    for (auto& e : storage.placements) ids.insert(e.key.number());
    return ids;
  }
  Pin activeAt(uint16_t x, uint32_t y) { return *pages.pin(Point{PointTag::active, {x, y}}); }

  PageList pages;
  RealStorage storage;
};

TEST_F(RealPageListTest, PlacementsFollowScrollingClearingAndErasure) {
  place(1, activeAt(0, 5));
  place(2, activeAt(0, 20));
  grow(10);                               // the active area moves down ten rows
  EXPECT_EQ(activeRow(1), std::nullopt);  // now in the history
  // The tenth new row pushes ten off the top of the active area: row 20 becomes 10, and row 5 is
  // above it.
  EXPECT_EQ(activeRow(2), 10u);
  place(3, activeAt(4, 0));

  storage.clearScreen(Allocator::c(), pages, kMetrics);  // visible ones go, history stays
  EXPECT_EQ(placed(), (std::set<uint32_t>{1}));
  EXPECT_EQ(pages.verify(), nullptr);

  place(4, activeAt(0, 1));
  // The storage drops its history placements before the list frees those rows. Placement 4 must
  // keep active row 1, since removing rows above it doesn't move the screen.
  storage.eraseHistory(pages);
  pages.eraseHistory();
  EXPECT_EQ(placed(), (std::set<uint32_t>{4}));
  EXPECT_EQ(activeRow(4), 1u);
  EXPECT_EQ(pages.verify(), nullptr);
}

TEST_F(RealPageListTest, PrunedRowsTakeTheirPlacements) {
  // A page holds 578 rows at this width, so 24 + 1156 rows fill two pages and start a third. Row
  // 100 of the first page is far above the active area.
  grow(2 * 578);
  place(1, Pin{pages.first, 100, 3});
  place(2, activeAt(0, 0));
  pages.limits.max_rows = 0;
  pages.limits.min_rows = 578;
  pages.limits.enforce(pages, PageList::Limits::Mode::rows);
  // The real list flags the pin too instead of dropping it; the placement is still in the map
  // until the reap below.
  ASSERT_TRUE(pinOf(1).garbage);
  const uint64_t dirty = storage.dirty;
  storage.reapGarbagePlacements(Allocator::c(), pages);
  EXPECT_EQ(placed(), (std::set<uint32_t>{2}));
  EXPECT_GT(storage.dirty, dirty);
}

TEST_F(RealPageListTest, RectanglesCrossPages) {
  grow(578);  // the first page is full: its last row is 577
  // Row 577, with the next row on the second page.
  const Pin last_of_first{pages.first, uint16_t(pages.first->page.size.rows - 1), 2};
  place(1, last_of_first, 3);
  const auto r = storage.placements.get(PlacementKey::external(1, 1))
                     ->rect(*storage.images.get(1), kMetrics, pages);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second.node, pages.first->next);
  // Three rows from row 577: that one, then rows 0 and 1 of the next page. The placement is one
  // column wide, so the right edge is still column 2.
  EXPECT_EQ(r->second.y, 1);
  EXPECT_EQ(r->second.x, 2);
}

TEST_F(RealPageListTest, ScrollMarginsRepinAtTheActiveArea) {
  place(1, activeAt(4, 10));
  RealStorage::ScrollMargins sm(&storage, Allocator::c());
  ASSERT_TRUE(sm.record(PlacementKey::external(1, 1), 7, 4).has_value());
  sm.end(pages);
  EXPECT_EQ(activeRow(1), 7u);
  EXPECT_EQ(pinOf(1).x, 4);
  EXPECT_EQ(pages.verify(), nullptr);
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_storage

namespace brivant::terminal::kitty::graphics_storage {
namespace {

// Zero-based and inclusive at both ends: 0, 23, 0, 79 is the whole screen.
struct Region {
  uint16_t top, bottom, left, right;
};

// A region of rows 5..14 scrolled up by 2: a placement wholly inside moves with its rows, one
// crossing the top margin is clipped, one leaving the region goes, one outside stays put.
TEST_F(StorageTest, ScrollInsideMargins) {
  add(1, 10);
  // Only the dimensions change. The data stays at 10 bytes, so the storage's byte total still
  // holds.
  storage.images.get(1)->width = 10;
  storage.images.get(1)->height = 60;  // 3 rows of 20 pixels
  auto at = [&](uint32_t p, uint16_t x, uint32_t y) {
    ASSERT_EQ(display(DisplayControl{.image_id = 1, .placement_id = p}, x, y).message, "OK");
  };
  at(1, 0, 8);   // rows 8..10: moves to 6..8
  at(2, 0, 5);   // rows 5..7: 2 rows cut at the top, kept at row 5
  at(3, 0, 20);  // outside the region: stays
  at(4, 0, 2);   // above the region with region-only: not recorded
  at(5, 4, 13);  // rows 13..15 cross the bottom margin: not wholly inside, recorded unchanged
  const uint64_t dirty = storage.dirty;
  auto sm = storage.scrollMarginsBegin(alloc(), pages, kMetrics, Region{5, 14, 0, 79}, -2,
                                       /*region_only=*/true);
  ASSERT_TRUE(sm.active());
  EXPECT_GT(storage.dirty, dirty);  // placement 2 was clipped
  const Placement& clipped = *storage.placements.get(PlacementKey::external(1, 2));
  // Moving up by 2 would put rows 5 to 7 at 3 to 5. Two rows of 20 pixels are above the margin, so
  // the source starts at 40 with 20 of its 60 pixels left.
  EXPECT_EQ(clipped.source_y, 40u);
  EXPECT_EQ(clipped.source_height, 20u);
  // The rows move: model the scroll by shifting the region's pins up two rows.
  for (auto& [raw, pin] : pages.tracked) {
    // There is no history, so a pin's row is its screen row. Rows 5 and 6 scroll out and their
    // pins are put on row 14, a place the clipped placement must not stay at; end has to bring it
    // back to row 5. Placement 5 is likewise shifted to 11 here and restored to its recorded row
    // 13.
    const uint32_t y = pin->y;
    if (y >= 5 && y <= 14) pin->y = uint16_t(y >= 7 ? y - 2 : 14);
  }
  sm.end(pages);
  auto row = [&](uint32_t p) {
    return pages
        .pointFromPin(PointTag::active, *storage.placements.get(PlacementKey::external(1, p))->pin)
        ->coord.y;
  };
  EXPECT_EQ(row(1), 6u);
  EXPECT_EQ(row(2), 5u);
  EXPECT_EQ(row(3), 20u);
  EXPECT_EQ(row(4), 2u);
  EXPECT_EQ(row(5), 13u);
  checkInvariants();

  // Scrolled far enough, the placement leaves the region and goes.
  auto gone = storage.scrollMarginsBegin(alloc(), pages, kMetrics, Region{5, 14, 0, 79}, -20, true);
  // Rows 6 to 8 moved up by 20 end above the top margin with nothing left to clip.
  gone.end(pages);
  EXPECT_FALSE(storage.placements.contains(PlacementKey::external(1, 1)));
  checkInvariants();

  // The whole screen as region needs nothing.
  EXPECT_FALSE(storage.scrollMarginsBegin(alloc(), pages, kMetrics, Region{0, 23, 0, 79}, -1, false)
                   .active());
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_storage

namespace brivant::terminal::kitty::graphics_storage {
namespace {

// Eviction sorts its candidates once; without memory for that order it picks each victim by a
// scan. Both must evict the same images.
TEST(StorageEviction, SortedOrderMatchesTheScanningFallback) {
  std::mt19937 rng(3);
  for (int round = 0; round < 50; round++) {
    std::vector<std::set<uint32_t>> survivors;
    // Shared by both passes, which restart their generator from it and so build the same images,
    // flags and placements.
    const uint32_t seed = rng();
    for (bool starve : {false, true}) {
      lib::FailingAllocator fa;
      ModelPageList pages(80, 24);
      Storage s;
      // Thirty images of at most 500 bytes stay below this, so nothing is evicted while the scene
      // is built.
      s.setLimit(fa.allocator(), pages, 100000);
      std::mt19937 r(seed);
      for (uint32_t id = 1; id <= 30; id++) {
        Image img;
        img.id = id;
        img.width = 1 + r() % 500;
        img.height = 1;
        img.data.bytes = *fa.allocator().alloc<uint8_t>(img.width);
        if (r() % 3 == 0) img.flags |= Image::kEvictFirst;
        ASSERT_TRUE(s.addImage(fa.allocator(), pages, img).has_value());
        if (r() % 2 == 0) {
          s.display(fa.allocator(), pages, kMetrics, DisplayControl{.image_id = id}, pages.at(0, 0),
                    nullptr);
        }
      }
      // Between 1 byte and all that is stored, so the request can be met in each round, if need be
      // by emptying the storage.
      const uint64_t needed = 1 + r() % s.total_bytes;
      // Armed after the scene is complete, so the failure meets the eviction and not an add or a
      // display.
      if (starve) fa.failAt(0);  // the order's allocation fails
      EXPECT_TRUE(s.evictImageExcept(fa.allocator(), pages, needed, 0, false));
      fa.neverFail();
      std::set<uint32_t> ids;
      for (auto& e : s.images) ids.insert(e.key);
      survivors.push_back(ids);
      // There is no fixture here, so the storage is emptied by hand before the leak check.
      s.deinit(fa.allocator(), pages);
      EXPECT_EQ(fa.liveBlocks(), 0u);
    }
    // The first entry comes from the sorted order, the second from the scan.
    EXPECT_EQ(survivors[0], survivors[1]) << "round " << round;
  }
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_storage
