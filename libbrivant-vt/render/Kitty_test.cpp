// Kitty placements in the render state: images stored and placed on a real terminal, followed
// across scrolling, and virtual placements shown through Unicode placeholder cells.
#include "render/Kitty.h"

#include <gtest/gtest.h>

#include <string>

#include "kitty_exec/graphics_exec.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/utf8.h"
#include "render/RenderState.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal::render {
namespace {

using kitty::graphics_command::DisplayControl;

// Every test drives one real terminal and the render state that follows it. Tests write through
// the terminal or its image storage, call update(), then read the state's lists.
class RenderKittyTest : public ::testing::Test {
 protected:
  // The image limit of 1 << 22 is 4194304 bytes; the largest image used here, 100 x 60 at four
  // bytes a pixel, needs 24000.
  RenderKittyTest() : t(80, 24, TerminalOptions{.image_limit = 1 << 22}), state(Allocator::c()) {
    term().width_px = 800;  // cells of 10 x 20 pixels
    term().height_px = 480;
  }

  Terminal& term() { return *t.term; }
  Screen& screen() { return term().screen(); }
  ImageStorage& storage() { return screen().image_storage; }

  // The pixel bytes are never filled in: the tests compare geometry only, so just the size of the
  // buffer counts.
  void addImage(uint32_t id, uint32_t w, uint32_t h) {
    kitty::graphics_image::Image img;
    img.id = id;
    img.width = w;
    img.height = h;
    // Four bytes a pixel; the width is widened to 64 bits first, so the product is not computed in
    // 32 bits.
    img.data.bytes = *Allocator::c().alloc<uint8_t>(uint64_t(w) * h * 4);
    ASSERT_TRUE(storage().addImage(Allocator::c(), screen().page_list, img).has_value());
  }
  // Goes through the same display call as a graphics command, so a rejected placement shows up as
  // a message other than "OK".
  void place(DisplayControl d) {
    EXPECT_EQ(kitty::graphics_exec::display(Allocator::c(), term(), d).message, "OK");
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the checks after the
  // call still run.
  void update() { ASSERT_TRUE(state.update(term()).has_value()); }
  // The span looks straight into the state's list, so it has to be fetched again after each
  // update.
  std::span<const RenderPlacement> visible() { return state.kitty.visible.items(); }
  // index() scrolls only from the bottom row, so callers that want n rows of scrolling put the
  // cursor on row 23 first.
  void lineFeeds(size_t n) {
    for (size_t i = 0; i < n; i++) ASSERT_TRUE(term().index().has_value());
  }
  void print(std::u32string_view s) {
    for (char32_t c : s) ASSERT_TRUE(term().print(static_cast<uint32_t>(c)).has_value());
  }
  // The placeholder runs of one viewport row.
  std::span<const PlaceholderPlacement> placeholders(size_t y) {
    // filledRows() equals the viewport rows here because the tests request no extra rows above or
    // below.
    return state.filledRows()[y].placeholders.items();
  }

  terminal::testing::TestTerminal t;
  RenderState state;
};

// The second update checks that repeating one with nothing to show does not raise the generation
// either.
TEST_F(RenderKittyTest, NoImagesNoPlacementsNoGeneration) {
  update();
  update();
  EXPECT_EQ(state.kitty.generation, 0u);
  EXPECT_TRUE(visible().empty());
  EXPECT_EQ(state.kitty.row_views.size(), 24u);
  for (const auto& v : state.kitty.row_views.items()) EXPECT_EQ(v.count, 0u);
}

TEST_F(RenderKittyTest, PlacedImageFollowsScrollingOutOfTheViewport) {
  // 100 / 10 = 10 columns and 60 / 20 = 3 rows.
  addImage(1, 100, 60);  // 10 x 3 cells
  screen().cursorAbsolute(4, 5);
  place(DisplayControl{.image_id = 1, .placement_id = 7, .keep_cursor = true});
  update();
  ASSERT_EQ(visible().size(), 1u);
  RenderPlacement p = visible()[0];
  EXPECT_EQ(p.anchor_kind, 2u);
  EXPECT_EQ(p.placement_id, 7u);
  EXPECT_EQ(p.image_id, 1u);
  EXPECT_EQ(p.layer, 2u);
  EXPECT_EQ(p.viewport_column, 4);
  EXPECT_EQ(p.viewport_row, 5);
  EXPECT_EQ(p.grid_columns, 10u);
  EXPECT_EQ(p.grid_rows, 3u);
  EXPECT_EQ(p.pixel_width, 100u);
  EXPECT_EQ(p.source_width, 100u);
  EXPECT_EQ(p.source_height, 60u);
  EXPECT_EQ(state.kitty.generation, 1u);

  // Nothing about the image changed: same generation.
  term().screen().cursorAbsolute(0, 0);
  // A printed cell makes its row dirty, so this update does rebuild a row and still has to leave
  // the generation alone.
  ASSERT_TRUE(term().print('x').has_value());
  update();
  EXPECT_EQ(state.kitty.generation, 1u);

  // Scrolled until its first row is above the viewport: still visible, row negative.
  screen().cursorAbsolute(0, 23);
  // Seven rows scrolled from the bottom take the placement from row 5 to row 5 - 7 = -2; with
  // three rows of height its last one is still on viewport row 0.
  lineFeeds(7);
  update();
  ASSERT_EQ(visible().size(), 1u);
  EXPECT_EQ(visible()[0].viewport_row, -2);
  EXPECT_EQ(state.kitty.generation, 2u);

  // One more row puts it at -3, so its rows are -3 to -1 and none is left in the viewport. The
  // disappearance counts as a change and raises the generation.
  lineFeeds(1);
  update();
  EXPECT_TRUE(visible().empty());
  EXPECT_EQ(state.kitty.generation, 3u);

  // Scrolling the viewport back into the history shows it again.
  term().scrollViewport(ScrollViewport{.kind = ScrollViewport::Kind::delta_row, .delta = -8});
  update();
  ASSERT_EQ(visible().size(), 1u);
  // The viewport moved back by the same eight rows that were scrolled, so the placement is at -3 +
  // 8 = 5 again.
  EXPECT_EQ(visible()[0].viewport_row, 5);
}

TEST_F(RenderKittyTest, LayersFollowTheZIndex) {
  addImage(1, 10, 20);
  struct Case {
    int32_t z;
    uint32_t layer;
  };
  // Both sides of each boundary: 0 and above give layer 2, -1 down to -1073741824 (half the lowest
  // 32-bit value) give layer 1, and one less gives layer 0.
  for (const Case c :
       {Case{0, 2}, Case{5, 2}, Case{-1, 1}, Case{-1073741824, 1}, Case{-1073741825, 0}}) {
    // The same image and placement ids each time, so the new z replaces the old placement and one
    // entry stays visible.
    place(DisplayControl{.image_id = 1, .placement_id = 1, .z = c.z, .keep_cursor = true});
    update();
    ASSERT_EQ(visible().size(), 1u);
    EXPECT_EQ(visible()[0].layer, c.layer) << c.z;
    EXPECT_EQ(visible()[0].z, c.z);
  }
}

TEST_F(RenderKittyTest, RelativePlacementAddsItsOffsets) {
  addImage(1, 20, 20);
  screen().cursorAbsolute(3, 2);
  place(DisplayControl{.image_id = 1, .placement_id = 1, .keep_cursor = true});
  place(DisplayControl{.image_id = 1,
                       .placement_id = 2,
                       .parent_id = 1,
                       .parent_placement_id = 1,
                       .horizontal_offset = 5,
                       .vertical_offset = 1,
                       .keep_cursor = true});
  update();
  ASSERT_EQ(visible().size(), 2u);
  // The order of the two entries is not part of the test; the relative one is picked by its anchor
  // kind.
  const RenderPlacement* rel = visible()[0].anchor_kind == 1 ? &visible()[0] : &visible()[1];
  EXPECT_EQ(rel->anchor_kind, 1u);
  // The parent's cell plus the offsets: column 3 + 5 = 8, row 2 + 1 = 3.
  EXPECT_EQ(rel->viewport_column, 8);
  EXPECT_EQ(rel->viewport_row, 3);
}

// U+10EEEE with the image id in the foreground colour, row and column diacritics.
std::u32string placeholderCells() { return U"\U0010EEEE\u0305\u0305\U0010EEEE"; }

TEST_F(RenderKittyTest, PlaceholderRunResolvesTheVirtualPlacementSlice) {
  addImage(5, 100, 50);
  // No placement is named by the cells later on, since the underline colour stays unset; the image
  // id alone has to lead to this one.
  place(
      DisplayControl{.image_id = 5, .placement_id = 3, .columns = 2, .rows = 1, .virtual_ = true});
  update();
  EXPECT_TRUE(visible().empty()) << "a virtual placement shows only through placeholders";
  const uint64_t before = state.kitty.generation;

  // Palette index 5 is how the cells name image 5. The style is written directly into the cursor,
  // so manualStyleUpdate() has to follow before anything is printed.
  screen().cursor.style.fg_color = style::Color::palette(5);
  ASSERT_TRUE(screen().manualStyleUpdate().has_value());
  screen().cursorAbsolute(0, 2);
  print(placeholderCells());
  update();
  ASSERT_EQ(placeholders(2).size(), 1u);
  const PlaceholderPlacement& ph = placeholders(2)[0];
  EXPECT_EQ(ph.image_id, 5u);
  EXPECT_EQ(ph.start_column, 0);
  // The second cell has no diacritics and still joins the run: it continues the row and column of
  // the cell before it, giving one run of two cells.
  EXPECT_EQ(ph.width, 2);
  EXPECT_EQ(ph.state, 2);
  EXPECT_TRUE(ph.found);
  // The found placement is recorded as twice its id plus one, here 7 for placement 3, unlike the
  // plain id in placement_id.
  EXPECT_EQ(ph.found_placement, 3u * 2 + 1);
  // The 2 x 1 cell box is 20 x 20 pixels. The 100 x 50 image shrinks by five to 20 x 10, and the
  // 10 pixels left over are split evenly, so drawing starts 5 pixels down.
  EXPECT_EQ(ph.dest_y, 5u);
  EXPECT_EQ(ph.dest_height, 10u);
  EXPECT_EQ(ph.dest_width, 20u);
  EXPECT_EQ(ph.source_height, 50u);
  EXPECT_EQ(ph.source_width, 100u);
  EXPECT_GT(state.kitty.generation, before);
  ASSERT_EQ(state.kitty.row_views[2].count, 1u);
  // The view borrows the row's own list instead of holding a copy, which is why it must be
  // refreshed whenever that list changes.
  EXPECT_EQ(state.kitty.row_views[2].items, placeholders(2).data());
}

// A placement relative to a virtual one is shown where the virtual placement's placeholder
// cells are, moved by its offsets, and follows them when they are written elsewhere.
TEST_F(RenderKittyTest, PlacementRelativeToAVirtualOneFollowsItsPlaceholders) {
  addImage(5, 100, 50);
  addImage(1, 20, 20);
  place(
      DisplayControl{.image_id = 5, .placement_id = 3, .columns = 2, .rows = 1, .virtual_ = true});
  place(DisplayControl{.image_id = 1,
                       .placement_id = 4,
                       .parent_id = 5,
                       .parent_placement_id = 3,
                       .horizontal_offset = 1,
                       .vertical_offset = 1,
                       .keep_cursor = true});
  update();
  EXPECT_TRUE(visible().empty()) << "no placeholder cells yet";
  // The relative placement is already recorded and counted although it has no position yet.
  EXPECT_EQ(state.kitty.virtual_records, 1u);

  screen().cursor.style.fg_color = style::Color::palette(5);
  // Here the underline colour names placement 3, the parent of the relative placement.
  screen().cursor.style.underline_color = style::Color::palette(3);
  ASSERT_TRUE(screen().manualStyleUpdate().has_value());
  screen().cursorAbsolute(6, 2);
  print(placeholderCells());
  update();
  ASSERT_EQ(visible().size(), 1u);
  EXPECT_EQ(visible()[0].anchor_kind, 1u);
  EXPECT_EQ(visible()[0].image_id, 1u);
  // Placeholders start at column 6, row 2; the offsets of one each give column 7, row 3.
  EXPECT_EQ(visible()[0].viewport_column, 7);
  EXPECT_EQ(visible()[0].viewport_row, 3);

  // The placeholders erased and written again lower down.
  screen().cursorAbsolute(0, 2);
  // The cursor is at column 0 and the old cells are at columns 6 and 7, so the erasure has to
  // reach past the cursor.
  term().eraseLine(2, false);
  screen().cursorAbsolute(0, 10);
  print(placeholderCells());
  update();
  ASSERT_EQ(visible().size(), 1u);
  // From column 0, row 10, the same offsets give column 1, row 11.
  EXPECT_EQ(visible()[0].viewport_column, 1);
  EXPECT_EQ(visible()[0].viewport_row, 11);
}

TEST_F(RenderKittyTest, PlaceholderNamingAMissingPlacementStaysUnresolved) {
  addImage(5, 100, 50);
  screen().cursor.style.fg_color = style::Color::palette(5);
  screen().cursor.style.underline_color = style::Color::palette(9);
  ASSERT_TRUE(screen().manualStyleUpdate().has_value());
  print(placeholderCells());
  update();
  // A run is still listed when its placement does not exist: it keeps the id asked for and is
  // marked as not found.
  ASSERT_EQ(placeholders(0).size(), 1u);
  EXPECT_EQ(placeholders(0)[0].placement_id, 9u);
  EXPECT_EQ(placeholders(0)[0].state, 1);
  EXPECT_FALSE(placeholders(0)[0].found);
}

// Every allocation of an update with placements and placeholder runs, failed in turn; the next
// update (allowed to allocate) gives what a state that never failed gives.
TEST_F(RenderKittyTest, FailedAllocationsAreRecoveredByTheNextUpdate) {
  addImage(1, 100, 60);
  addImage(5, 100, 50);
  screen().cursorAbsolute(4, 5);
  place(DisplayControl{.image_id = 1, .placement_id = 7, .keep_cursor = true});
  place(
      DisplayControl{.image_id = 5, .placement_id = 3, .columns = 2, .rows = 1, .virtual_ = true});
  screen().cursor.style.fg_color = style::Color::palette(5);
  ASSERT_TRUE(screen().manualStyleUpdate().has_value());
  screen().cursorAbsolute(0, 2);
  print(placeholderCells());
  size_t allocations = 0;
  {
    lib::FailingAllocator fa;
    // This probe counts the allocations of one successful update from an empty state, which sets
    // how many failures the loop below tries.
    RenderState probe(fa.allocator());
    ASSERT_TRUE(probe.update(term()).has_value());
    allocations = fa.allocations();
    // The state keeps what the storage says from now on: reference values.
    ASSERT_EQ(probe.kitty.visible.size(), 1u);
  }
  for (size_t i = 0; i < allocations; i++) {
    SCOPED_TRACE("failing allocation " + std::to_string(i));
    lib::FailingAllocator fa;
    {
      // A new state has no rows yet, so its first update copies everything even though earlier
      // updates cleared the terminal's dirty marks.
      RenderState st(fa.allocator());
      fa.failAt(i);
      EXPECT_FALSE(st.update(term()).has_value());
      fa.neverFail();
      ASSERT_TRUE(st.update(term()).has_value());
      ASSERT_EQ(st.kitty.visible.size(), 1u);
      EXPECT_EQ(st.kitty.visible[0].viewport_row, 5);
      ASSERT_EQ(st.filledRows()[2].placeholders.size(), 1u);
      EXPECT_EQ(st.filledRows()[2].placeholders[0].state, 2);
      EXPECT_EQ(st.kitty.row_views[2].count, 1u);
    }
    // Counted after the inner block, when the state has been destroyed; a block still live here
    // would have leaked on the failure path.
    EXPECT_EQ(fa.liveBlocks(), 0u);
  }
}

// An update that fails after dropping or rebuilding rows leaves no row view pointing at them.
TEST_F(RenderKittyTest, AFailedUpdateLeavesNoViewOfRowsItDropped) {
  addImage(5, 100, 50);
  place(
      DisplayControl{.image_id = 5, .placement_id = 3, .columns = 2, .rows = 1, .virtual_ = true});
  screen().cursor.style.fg_color = style::Color::palette(5);
  ASSERT_TRUE(screen().manualStyleUpdate().has_value());
  // Each row gets a placeholder run, so each of the 24 views has a real list to point at.
  for (uint16_t y = 0; y < 24; y++) {
    screen().cursorAbsolute(0, y);
    print(placeholderCells());
  }
  const auto resized = [&](uint16_t cols, uint16_t rows) {
    ASSERT_TRUE(term().resize(Allocator::c(), ResizeSize{std::nullopt, cols, rows}));
  };
  // The allocations of the update after the resize, each failed in turn.
  size_t allocations = 0;
  {
    lib::FailingAllocator fa;
    RenderState probe(fa.allocator());
    ASSERT_TRUE(probe.update(term()).has_value());
    // Wider rows need larger cell arrays, so the update has to allocate, and going from 24 rows to
    // 12 drops half of them.
    resized(300, 12);
    const size_t before = fa.allocations();
    ASSERT_TRUE(probe.update(term()).has_value());
    allocations = fa.allocations() - before;
    // All states here share one terminal, so its size is put back before the next state is filled.
    resized(80, 24);
  }
  // With no allocation counted the loop would run zero times and the test would pass without
  // checking anything.
  ASSERT_GT(allocations, 0u);
  for (size_t i = 0; i < allocations; i++) {
    SCOPED_TRACE("failing allocation " + std::to_string(i));
    lib::FailingAllocator fa;
    RenderState st(fa.allocator());
    ASSERT_TRUE(st.update(term()).has_value());
    ASSERT_EQ(st.kitty.row_views.size(), 24u);
    resized(300, 12);
    fa.failAt(i, true);  // and every later one: a single failure can be recovered from
    (void)st.update(term());
    const std::span<Row> rows = st.filledRows();
    // A failed update empties the views, so there is nothing to compare; if it got through, each
    // view has to match its row's current list.
    ASSERT_LE(st.kitty.row_views.size(), rows.size());
    for (size_t y = 0; y < st.kitty.row_views.size(); y++) {
      EXPECT_EQ(st.kitty.row_views[y].items, rows[y].placeholders.data());
      EXPECT_EQ(st.kitty.row_views[y].count, rows[y].placeholders.size());
    }
    resized(80, 24);
  }
}

}  // namespace
}  // namespace brivant::terminal::render
