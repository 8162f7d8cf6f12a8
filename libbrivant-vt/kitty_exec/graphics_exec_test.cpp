/*
 * Checks the reply text for each listed loading error, then calls `display` directly on an 80x24
 * terminal and follows what happens to the placements. The fixture puts an image straight into the
 * storage, so no transmit command is involved. A placement is anchored by a pin into the page
 * list, and the tests turn that pin back into a screen row to see how scrolling, erasing and a
 * full reset affect it. Cursor position matters throughout: it decides where an image is placed
 * and whether a line feed scrolls.
 */
#include "kitty_exec/graphics_exec.h"

#include <gtest/gtest.h>

#include "screen/Terminal_test_util.h"

namespace brivant::terminal::kitty::graphics_exec {
namespace {

TEST(GraphicsExec, LoadingErrorTexts) {
  const std::pair<Error, std::string_view> cases[] = {
      {Error::OutOfMemory, "ENOMEM: out of memory"},
      {Error::UnsupportedFormat, "EINVAL: unsupported format"},
      {Error::InvalidData, "EINVAL: invalid data"},
      {Error::UnsupportedMedium, "EINVAL: unsupported medium"},
      {Error::TemporaryFileNotInTempDir, "EINVAL: temporary file not in temp dir"},
      {Error::TemporaryFileNotNamedCorrectly, "EINVAL: temporary file not named correctly"},
      {Error::DimensionsTooLarge, "EINVAL: dimensions too large"},
      {Error::DecompressionFailed, "EINVAL: decompression failed"},
      {Error::DimensionsRequired, "EINVAL: dimensions required"},
      {Error::InsufficientData, "ENODATA: insufficient data"},
      {Error::FilePathTooLong, "EINVAL: file path too long"},
      {Error::UnsupportedDepth, "EINVAL: unsupported pixel depth"},
  };
  for (const auto& [error, text] : cases) {
    // A fresh response for each case, so a text left from the previous error cannot pass for this
    // one. The image id must survive the encoding.
    graphics_command::GraphicsResponse r{.image_id = 3};
    encodeError(r, error);
    EXPECT_EQ(r.message, text) << errorName(error);
    EXPECT_EQ(r.image_id, 3u);
  }
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_exec

// ---- Placements on a real terminal: display, scrolling, erasing, reset.

namespace brivant::terminal::kitty::graphics_exec {
namespace {

using graphics_command::DisplayControl;
using graphics_storage::PlacementKey;

class TerminalPlacementTest : public ::testing::Test {
 protected:
  TerminalPlacementTest() : t(80, 24, TerminalOptions{.image_limit = 1 << 20}) {
    term().width_px = 800;  // cells of 10 x 20 pixels
    term().height_px = 480;
    addImage(1, 100, 60);  // 10 x 3 cells
  }

  Terminal& term() { return *t.term; }
  Screen& screen() { return term().screen(); }
  auto& storage() { return screen().image_storage; }

  // Stores an image of the given size without setting its pixel values, since these tests look
  // only at geometry and lifetime. The buffer comes from the same allocator that is handed to the
  // storage. A failed assertion here ends only this helper.
  void addImage(uint32_t id, uint32_t w, uint32_t h) {
    graphics_image::Image img;
    img.id = id;
    img.width = w;
    img.height = h;
    img.data.bytes = *Allocator::c().alloc<uint8_t>(uint64_t(w) * h * 4);
    ASSERT_TRUE(storage().addImage(Allocator::c(), screen().page_list, img).has_value());
  }
  // Has three outcomes: the row when the pin is in the active area, nullopt when the placement
  // exists but its pin lies outside that area, and 1000, which no 24-row screen can have, when
  // there is no such placement.
  std::optional<uint32_t> activeRow(uint32_t image, uint32_t p) {
    const auto* pl = storage().placements.get(PlacementKey::external(image, p));
    if (pl == nullptr) return 1000;  // gone
    auto pt = screen().page_list.pointFromPin(PointTag::active, *pl->pin);
    return pt ? std::optional(pt->coord.y) : std::nullopt;
  }
  // Line feeds scroll only from the bottom row, so callers move the cursor to row 23 first.
  void lineFeeds(size_t n) {
    for (size_t i = 0; i < n; i++) ASSERT_TRUE(term().index().has_value());
  }

  terminal::testing::TestTerminal t;
};

TEST_F(TerminalPlacementTest, DisplayMovesTheCursorPastTheImage) {
  auto r = display(Allocator::c(), term(), DisplayControl{.image_id = 1, .placement_id = 1});
  EXPECT_EQ(r.message, "OK");
  // From (0, 0) the cursor goes right by the 10 columns and down by one less than the 3 rows,
  // ending on the image's last row.
  EXPECT_EQ(screen().cursor.x, 10);
  EXPECT_EQ(screen().cursor.y, 2);

  // Reaching the right edge: column 0, one row further.
  screen().cursorAbsolute(75, 5);
  display(Allocator::c(), term(), DisplayControl{.image_id = 1, .placement_id = 2});
  EXPECT_EQ(screen().cursor.x, 0);
  // 75 + 10 passes column 80, so the row is 5 + 2 for the image and one more for the wrap.
  EXPECT_EQ(screen().cursor.y, 8);

  // At the bottom the moves scroll the screen, and the placement goes up with its rows.
  screen().cursorAbsolute(0, 23);
  display(Allocator::c(), term(), DisplayControl{.image_id = 1, .placement_id = 3});
  EXPECT_EQ(screen().cursor.y, 23);
  // Two moves down from row 23 scroll by two, taking the image's top row to 21.
  EXPECT_EQ(activeRow(1, 3), 21u);

  // Keep-cursor leaves it alone.
  screen().cursorAbsolute(4, 4);
  display(Allocator::c(), term(),
          DisplayControl{.image_id = 1, .placement_id = 4, .keep_cursor = true});
  EXPECT_EQ(screen().cursor.x, 4);
  EXPECT_EQ(screen().cursor.y, 4);
}

TEST_F(TerminalPlacementTest, PlacementsFollowScrollingIntoTheHistory) {
  screen().cursorAbsolute(0, 5);
  display(Allocator::c(), term(),
          DisplayControl{.image_id = 1, .placement_id = 1, .keep_cursor = true});
  screen().cursorAbsolute(0, 23);
  lineFeeds(3);
  // Row 5 less three scrolled lines; ten more take it above the top of the screen.
  EXPECT_EQ(activeRow(1, 1), 2u);
  lineFeeds(10);
  EXPECT_EQ(activeRow(1, 1), std::nullopt);  // in the scrollback, still placed
  EXPECT_EQ(storage().placements.size(), 1u);
}

TEST_F(TerminalPlacementTest, EraseDisplayClearsVisiblePlacementsAndUnusedImages) {
  addImage(2, 10, 10);  // never displayed
  screen().cursorAbsolute(0, 1);
  display(Allocator::c(), term(),
          DisplayControl{.image_id = 1, .placement_id = 1, .keep_cursor = true});
  screen().cursorAbsolute(0, 23);
  lineFeeds(30);  // placement 1 is in the history now
  screen().cursorAbsolute(0, 4);
  display(Allocator::c(), term(),
          DisplayControl{.image_id = 1, .placement_id = 2, .keep_cursor = true});
  term().eraseDisplay(2, false);
  // The 30 line feeds moved placement 1 from row 1 into the history, so only placement 2 was on
  // screen for the erase.
  EXPECT_EQ(activeRow(1, 2), 1000u);         // the visible one went
  EXPECT_EQ(activeRow(1, 1), std::nullopt);  // the one in history stays
  // Image 2 had no placement and is dropped with this erase, while image 1 still has one in the
  // history.
  EXPECT_FALSE(storage().images.contains(2));
  EXPECT_TRUE(storage().images.contains(1));

  // Unlike the erase before, this one leaves image 1 stored even though its last placement goes.
  term().eraseDisplay(3, false);  // the scrollback, and placements anchored there
  EXPECT_TRUE(storage().placements.empty());
  EXPECT_TRUE(storage().images.contains(1));  // images stay
}

TEST_F(TerminalPlacementTest, FullResetFreesEverything) {
  display(Allocator::c(), term(), DisplayControl{.image_id = 1, .placement_id = 1});
  // Taken before the reset, which has to move the counter on and not back to its start, or the
  // change could go unseen.
  const uint64_t dirty = storage().dirty;
  term().fullReset();
  EXPECT_TRUE(storage().images.empty());
  EXPECT_TRUE(storage().placements.empty());
  EXPECT_GT(storage().dirty, dirty);
  // The configured limit outlasts the reset; only the contents go.
  EXPECT_EQ(storage().total_limit, uint64_t{1} << 20);
  // A pin left over from the removed placement would make this count 3.
  EXPECT_EQ(screen().page_list.countTrackedPins(), 2u);  // viewport and cursor
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_exec
