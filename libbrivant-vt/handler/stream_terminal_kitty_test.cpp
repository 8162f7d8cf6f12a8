// Kitty graphics through the real byte stream: command bytes -> reply bytes and -> stored
// images and placements, for each action and its errors, chunked transfers split at every
// chunk boundary and interleaved with other output, and the media refused by default.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/stream_terminal.h"
#include "handler/stream_terminal_test_util.h"
#include "kitty/graphics_image_test_util.h"
#include "kitty/graphics_unicode.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "parser/stream.h"

namespace brivant::terminal::stream_terminal {
namespace {

using kitty::testing::apcG;
using kitty::testing::base64;
using kitty::testing::pattern;
using kitty::testing::reply;
using kitty::testing::zlibCompress;
using terminal::testing::TestTerminal;
using testing::Recorder;

// A terminal, the stream that feeds it and a recorder for its replies. The stream is built from
// the terminal, so term is declared first and is destroyed after s.
struct Kitty {
  // The default limit is 16 MiB of image data, far above what these tests store; the limit tests
  // pass their own.
  explicit Kitty(uint64_t limit = 1 << 24, Allocator alloc = Allocator::c())
      : term(alloc, 80, 24, TerminalOptions{.image_limit = limit}), s(alloc, term.term) {
    // The recorder has to be in place before the first byte is fed, or early replies would be
    // missed.
    rec.install(s.handler);
    term.term->width_px = 800;  // cells of 10 x 20 pixels
    term.term->height_px = 480;
  }
  // The handler is released by hand here, because a destructor's body runs while the members, and
  // so the terminal, still exist.
  ~Kitty() { s.handler.deinit(); }

  void feed(std::string_view bytes) { s.feed(bytes); }
  auto& storage() { return term.term->screen().image_storage; }
  Screen& screen() { return term.term->screen(); }
  // Looks in the storage of the current screen and gives null for an id that is not stored.
  const kitty::graphics_image::Image* image(uint32_t id) { return storage().images.get(id); }

  TestTerminal term;
  stream::Stream<Handler> s;
  Recorder rec;
};

// An empty list of replies means that the input must be met with silence.
struct ReplyCase {
  const char* name;
  std::string input;
  std::vector<std::string> replies;
};

std::vector<uint8_t> px(size_t n) { return std::vector<uint8_t>(n, 0); }

// Works on its own copy, so the same compressed data can be used unchanged elsewhere. The added
// byte lies after the end of a complete zlib stream.
std::vector<uint8_t> withExtraByte(std::vector<uint8_t> v) {
  v.push_back(0);
  return v;
}
// A zlib stream ends with its checksum, so flipping a bit of the last byte leaves the compressed
// data whole and makes only the checksum comparison fail.
std::vector<uint8_t> withBadChecksum(std::vector<uint8_t> v) {
  v.back() ^= 1;
  return v;
}

// One RGBA pixel: s=1, v=1 and f=32 need 1 x 1 x 4 = 4 bytes.
const std::vector<uint8_t> kPixel = px(4);
// 2 x 2 pixels of 3 bytes are exactly 12, so the cases with 11 and 13 bytes are one short and one
// over. Declared as f=32 the same size would need 16 bytes, which is what zlib_wrong_length relies
// on.
const std::vector<uint8_t> kRgb2x2 = pattern(12);

// The entries copy kPixel and kRgb2x2 during start-up, so this table must stay below them. AAAA
// decodes to 3 bytes, one RGB pixel. The quiet cases show that q=1 hides an OK but still reports
// errors, while q=2 hides both. Without an id or a number there is no reply even to a failure.
const ReplyCase kReplyCases[] = {
    // The protocol's own query example.
    {"query_example", "\x1b_Ga=q,i=31,s=1,v=1,f=24;AAAA\x1b\\", {reply("i=31", "OK")}},
    {"query_quiet_1", "\x1b_Ga=q,i=31,s=1,v=1,f=24,q=1;AAAA\x1b\\", {}},
    {"query_quiet_2", "\x1b_Ga=q,i=31,s=1,v=1,f=24,q=2;AAAA\x1b\\", {}},
    {"query_quiet_1_error",
     apcG("a=q,i=4,s=2,v=2,f=24,q=1", pattern(11)),
     {reply("i=4", "EINVAL: invalid data")}},
    {"query_quiet_2_error", apcG("a=q,i=4,s=2,v=2,f=24,q=2", pattern(11)), {}},
    {"query_without_id", "\x1b_Ga=q,s=1,v=1,f=24;AAAA\x1b\\", {}},
    {"query_short",
     apcG("a=q,i=1,s=2,v=2,f=24", pattern(11)),
     {reply("i=1", "EINVAL: invalid data")}},
    {"query_long",
     apcG("a=q,i=1,s=2,v=2,f=24", pattern(13)),
     {reply("i=1", "EINVAL: invalid data")}},
    {"query_exact", apcG("a=q,i=1,s=2,v=2,f=24", kRgb2x2), {reply("i=1", "OK")}},
    {"id_and_number",
     "\x1b_Ga=q,i=1,I=2;\x1b\\",
     {reply("i=1,I=2", "EINVAL: image ID and number are mutually exclusive")}},
    {"id_and_number_display",
     "\x1b_Ga=p,i=1,I=2\x1b\\",
     {reply("i=1,I=2", "EINVAL: image ID and number are mutually exclusive")}},
    {"transmit", apcG("a=t,i=1,f=32,s=1,v=1", kPixel), {reply("i=1", "OK")}},
    {"transmit_default_action", apcG("i=1,f=32,s=1,v=1", kPixel), {reply("i=1", "OK")}},
    {"transmit_placement_id", apcG("a=t,i=1,p=7,f=32,s=1,v=1", kPixel), {reply("i=1,p=7", "OK")}},
    {"transmit_no_ids", apcG("a=t,f=32,s=1,v=1", kPixel), {}},
    {"transmit_no_ids_error", apcG("a=t,f=32,s=0,v=1", kPixel), {}},
    {"transmit_number", apcG("a=t,I=9,f=32,s=1,v=1", kPixel), {reply("i=1,I=9", "OK")}},
    {"transmit_quiet_1", apcG("a=t,i=1,q=1,f=32,s=1,v=1", kPixel), {}},
    {"transmit_display", apcG("a=T,i=3,f=32,s=1,v=1", kPixel), {reply("i=3", "OK")}},
    {"dimensions_required",
     apcG("a=t,i=1,s=0,v=1", kPixel),
     {reply("i=1", "EINVAL: dimensions required")}},
    {"dimensions_too_large",
     apcG("a=t,i=1,s=10001,v=1", kPixel),
     {reply("i=1", "EINVAL: dimensions too large")}},
    {"png_direct", apcG("a=t,i=1,f=100", kPixel), {reply("i=1", "EINVAL: unsupported format")}},
    {"format_invalid",
     apcG("a=t,i=1,f=7,s=1,v=1", kPixel),
     {reply("i=1", "EINVAL: unsupported format")}},
    {"png_file",
     "\x1b_Ga=t,i=1,f=100,t=f;" + base64("/tmp/x.png") + "\x1b\\",
     {reply("i=1", "EINVAL: unsupported medium")}},
    {"file_refused_by_default",
     "\x1b_Ga=t,i=1,s=1,v=1,t=f;" + base64("/etc/hostname") + "\x1b\\",
     {reply("i=1", "EINVAL: unsupported medium")}},
    {"temp_refused_by_default",
     "\x1b_Ga=t,i=1,s=1,v=1,t=t;" + base64("/tmp/tty-graphics-protocol-1") + "\x1b\\",
     {reply("i=1", "EINVAL: unsupported medium")}},
    {"shm_refused_by_default",
     "\x1b_Ga=t,i=1,s=1,v=1,t=s;" + base64("/x") + "\x1b\\",
     {reply("i=1", "EINVAL: unsupported medium")}},
    {"zlib", apcG("a=t,i=1,s=2,v=2,f=24,o=z", zlibCompress(kRgb2x2)), {reply("i=1", "OK")}},
    {"zlib_extra_byte",
     apcG("a=t,i=1,s=2,v=2,f=24,o=z", withExtraByte(zlibCompress(kRgb2x2))),
     {reply("i=1", "EINVAL: decompression failed")}},
    {"zlib_bad_checksum",
     apcG("a=t,i=1,s=2,v=2,f=24,o=z", withBadChecksum(zlibCompress(kRgb2x2))),
     {reply("i=1", "EINVAL: decompression failed")}},
    {"zlib_not_zlib",
     apcG("a=t,i=1,s=2,v=2,f=24,o=z", kRgb2x2),
     {reply("i=1", "EINVAL: decompression failed")}},
    {"zlib_wrong_length",
     apcG("a=t,i=1,s=2,v=2,f=32,o=z", zlibCompress(kRgb2x2)),
     {reply("i=1", "EINVAL: invalid data")}},
    {"display_unknown", "\x1b_Ga=p,i=31\x1b\\", {reply("i=31", "ENOENT: image not found")}},
    {"display_no_ids", "\x1b_Ga=p\x1b\\", {}},
    {"display_virtual_parent",
     "\x1b_Ga=p,i=1,U=1,P=2\x1b\\",
     {reply("i=1", "EINVAL: virtual placement cannot refer to a parent")}},
    {"delete_never_answers", "\x1b_Ga=d,d=i,i=1,q=0\x1b\\", {}},
    {"frame_unknown_image",
     apcG("a=f,i=7,s=1,v=1", kPixel),
     {reply("i=7", "ENOENT: image not found")}},
    {"frame_no_ids", apcG("a=f,s=1,v=1", kPixel), {}},
    {"control_unknown", "\x1b_Ga=a,i=9,s=3\x1b\\", {reply("i=9", "ENOENT: image not found")}},
    {"control_no_ids", "\x1b_Ga=a,s=3\x1b\\", {}},
    {"compose_unknown", "\x1b_Ga=c,I=4\x1b\\", {reply("I=4", "ENOENT: image not found")}},
    // Malformed commands are dropped without a reply.
    {"trailing_comma", "\x1b_Ga=q,i=1,\x1b\\", {}},
    {"id_overflow", "\x1b_Ga=q,i=4294967296,s=1,v=1,f=24;AAAA\x1b\\", {}},
    {"id_max", "\x1b_Ga=q,i=4294967295,s=1,v=1,f=24;AAAA\x1b\\", {reply("i=4294967295", "OK")}},
    {"empty_value", "\x1b_Ga=q,i=;AAAA\x1b\\", {}},
    {"bad_medium", "\x1b_Ga=q,i=1,t=x;AAAA\x1b\\", {}},
    {"bad_compression", "\x1b_Ga=q,i=1,o=y;AAAA\x1b\\", {}},
    {"unknown_action", "\x1b_Ga=x,i=1\x1b\\", {}},
    {"key_state", "\x1b_Gaxyz\x1b\\", {}},
    {"long_key", "\x1b_Gaaaaaaaaaaaa;AAAA\x1b\\", {}},
    {"bad_base64", "\x1b_Ga=q,i=1;A*AA\x1b\\", {}},
    {"cancelled_by_can", "\x1b_Ga=q,i=31,s=1,v=1,f=24;AAAA\x18", {}},
    {"cancelled_by_sub", "\x1b_Ga=q,i=31,s=1,v=1,f=24;AAAA\x1a", {}},
    // A payload of 5 characters is treated as empty.
    {"padding_remainder",
     "\x1b_Ga=q,i=1,s=1,v=1,f=24;AAAAA\x1b\\",
     {reply("i=1", "EINVAL: invalid data")}},
};

class KittyReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(KittyReplies, AnswerAsTheProtocolSays) {
  const auto& c = GetParam();
  Kitty k;
  k.feed(c.input);
  EXPECT_EQ(k.rec.replies, c.replies);
  // One byte at a time: the same replies.
  Kitty k2;
  // Every escape sequence is now split at every byte, so the parser has to carry its state from
  // one feed to the next. A second terminal is used because the first already holds the stored
  // images.
  for (char ch : c.input) k2.feed(std::string_view(&ch, 1));
  EXPECT_EQ(k2.rec.replies, c.replies);
}

INSTANTIATE_TEST_SUITE_P(Cases, KittyReplies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

using kitty::graphics_storage::PlacementKey;

// A missing image gives an empty vector, so a comparison with real pixels fails as an expectation
// and does not read through null.
std::vector<uint8_t> bytesOf(const kitty::graphics_image::Image* img) {
  if (img == nullptr) return {};
  return std::vector<uint8_t>(img->data.bytes.begin(), img->data.bytes.end());
}

// A 1 x 1 pixel image still takes up a whole cell, which is why the cursor goes from column 0 to
// column 1.
TEST(KittyTransmit, TransmitAndDisplayStoresPlacesAndMovesTheCursor) {
  Kitty k;
  k.feed(apcG("a=T,i=3,f=32,s=1,v=1", pattern(4)));
  ASSERT_NE(k.image(3), nullptr);
  EXPECT_EQ(bytesOf(k.image(3)), pattern(4));
  EXPECT_EQ(k.storage().placementCount(), 1u);
  EXPECT_EQ(k.screen().cursor.x, 1);
  EXPECT_EQ(k.screen().cursor.y, 0);
  EXPECT_EQ(k.rec.replies, std::vector<std::string>{reply("i=3", "OK")});
}

TEST(KittyTransmit, CursorMovesPastAMultiRowImageUnlessKept) {
  Kitty k;
  // 100 / 10 = 10 columns and 60 / 20 = 3 rows. The cursor ends just right of the image on its
  // last row, so at column 10 and row 2, not below it.
  k.feed(apcG("a=T,i=1,f=32,s=100,v=60", pattern(100 * 60 * 4)));  // 10 x 3 cells
  EXPECT_EQ(k.screen().cursor.x, 10);
  EXPECT_EQ(k.screen().cursor.y, 2);
  // C=1 asks for the cursor to stay where it is.
  k.feed(apcG("a=p,i=1,p=2,C=1"));
  EXPECT_EQ(k.screen().cursor.x, 10);
  EXPECT_EQ(k.screen().cursor.y, 2);
  // A virtual placement moves nothing either.
  k.feed("\x1b_Ga=p,i=1,p=3,U=1\x1b\\");
  EXPECT_EQ(k.screen().cursor.x, 10);
  const auto* v = k.storage().placements.get(PlacementKey::external(1, 3));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->location, decltype(v->location)::virtual_);
  EXPECT_EQ(k.rec.replies.back(), reply("i=1,p=3", "OK"));
}

// A virtual placement shown through placeholder cells: the program prints U+10EEEE with the
// image id as foreground colour, the placement id as underline colour and row and column
// diacritics; the cell decodes back to the placement.
TEST(KittyTransmit, PlaceholderCellsNameAVirtualPlacement) {
  Kitty k;
  k.feed(apcG("a=t,i=42,f=32,s=1,v=1", pattern(4)));
  // The virtual placement spans two columns and one row, matching the two placeholder cells
  // printed below.
  k.feed("\x1b_Ga=p,i=42,p=7,U=1,c=2,r=1\x1b\\");
  ASSERT_NE(k.storage().placements.get(PlacementKey::external(42, 7)), nullptr);
  using terminal::testing::utf8;
  const auto& marks = kitty::graphics_unicode::diacritics();
  // The first mark after each placeholder is its row and the second its column, so the cells say
  // row 0, column 0 and row 0, column 1.
  k.feed("\x1b[38;5;42m\x1b[58;5;7m" + utf8(0x10EEEE) + utf8(marks[0]) + utf8(marks[0]) +
         utf8(0x10EEEE) + utf8(marks[0]) + utf8(marks[1]));
  auto& screen = k.screen();
  auto pin = screen.page_list.pin(Point{PointTag::active, {0, 0}});
  ASSERT_TRUE(pin.has_value());
  page::Page& page = Screen::pageOf(pin->node);
  auto decode = [&](uint16_t x) {
    const page::Cell* cell = page.getRowAndCell(x, pin->y).cell;
    EXPECT_EQ(cell->codepoint(), 0x10EEEEu);
    auto extra = page.lookupGrapheme(cell);
    EXPECT_TRUE(extra.has_value());
    // The colours are taken from the cursor's style, not from the cell. This works because the
    // style has not changed since the cells were printed.
    return kitty::graphics_unicode::IncompletePlacement::init(
        screen.cursor.style.fg_color, screen.cursor.style.underline_color,
        extra ? std::span<const uint32_t>(*extra) : std::span<const uint32_t>());
  };
  auto run = decode(0);
  EXPECT_EQ(run.imageId(), 42u);
  EXPECT_EQ(run.placement_id, 7u);
  EXPECT_EQ(run.row, 0u);
  EXPECT_EQ(run.col, 0u);
  // The second cell continues the run, since it has the same image, placement and row and the next
  // column; the run then covers two cells.
  EXPECT_TRUE(run.append(decode(1)));
  EXPECT_EQ(run.width, 2u);
}

TEST(KittyTransmit, IdsTheTerminalAssigns) {
  Kitty k;
  k.feed(apcG("a=t,f=32,s=1,v=1", pattern(4)));
  k.feed(apcG("a=t,f=32,s=1,v=1", pattern(4)));
  // Without an id or a number, ids are handed out upwards from 2147483647, so the second image
  // gets 2147483648. These transmissions are not answered.
  EXPECT_NE(k.image(2147483647), nullptr);
  EXPECT_NE(k.image(2147483648u), nullptr);
  EXPECT_TRUE(k.image(2147483647)->implicitId());
  EXPECT_TRUE(k.rec.replies.empty());
  // With a number: the smallest free id.
  k.feed(apcG("a=t,i=1,f=32,s=1,v=1", pattern(4)));
  // Id 1 has just been taken, so the image with number 9 becomes image 2, and the reply tells the
  // program both.
  k.feed(apcG("a=t,I=9,f=32,s=1,v=1", pattern(4)));
  EXPECT_EQ(k.rec.replies.back(), reply("i=2,I=9", "OK"));
  EXPECT_EQ(k.image(2)->number, 9u);
}

TEST(KittyTransmit, ChunksSplitAtEveryBoundaryWithOutputBetween) {
  // 6 x 5 pixels of 4 bytes are 120 bytes, or 160 base64 characters without padding.
  const std::vector<uint8_t> pixels = pattern(6 * 5 * 4);
  const std::string b64 = base64(pixels);
  // Steps of 4 keep whole base64 groups in each chunk. The sizes run from 4, which makes 40
  // chunks, to 160, which sends everything at once.
  for (size_t chunk = 4; chunk <= b64.size(); chunk += 4) {
    Kitty k;
    std::string stream;
    for (size_t off = 0; off < b64.size(); off += chunk) {
      const bool last = off + chunk >= b64.size();
      const std::string more = last ? "m=0" : "m=1";
      // Only the first chunk describes the image; the later ones carry nothing but the more flag.
      const std::string keys = off == 0 ? "a=t,i=5,f=32,s=6,v=5," + more : more;
      stream += "\x1b_G" + keys + ";" + b64.substr(off, chunk) + "\x1b\\";
      // Plain text after each chunk shows that printing does not disturb the open transfer.
      stream += "x";
    }
    k.feed(stream);
    EXPECT_EQ(k.rec.replies, std::vector<std::string>{reply("i=5", "OK")}) << chunk;
    EXPECT_EQ(bytesOf(k.image(5)), pixels) << chunk;
    EXPECT_EQ(k.storage().loading, nullptr);
    // One x was printed per chunk, and the division rounds up: chunks of 12 give (160 + 11) / 12 =
    // 14. At most 40 are printed, so the line of 80 columns never wraps.
    EXPECT_EQ(k.screen().cursor.x, (b64.size() + chunk - 1) / chunk) << "text between chunks";
  }
}

TEST(KittyTransmit, AContinuingChunkCountsOnlyForItsPayloadMoreAndQuiet) {
  Kitty k;
  // 8 bytes are the two RGBA pixels that s=2, v=1 asks for. The first 4 characters carry 3 of them
  // and the rest carry 5.
  const std::string b64 = base64(pattern(8));
  k.feed("\x1b_Ga=t,i=5,f=32,s=2,v=1,m=1;" + b64.substr(0, 4) + "\x1b\\");
  // The id, format and width given here differ from the first chunk's and must be ignored;
  // otherwise the reply would name image 6 or the size would not fit.
  k.feed("\x1b_Ga=t,i=6,f=24,s=9,m=0;" + b64.substr(4) + "\x1b\\");
  EXPECT_EQ(k.rec.replies, std::vector<std::string>{reply("i=5", "OK")});
  EXPECT_EQ(k.image(6), nullptr);
  EXPECT_EQ(bytesOf(k.image(5)), pattern(8));
  // The final chunk's quiet level 1 silences the OK.
  k.feed("\x1b_Ga=t,i=7,f=32,s=2,v=1,m=1;" + b64.substr(0, 4) + "\x1b\\");
  k.feed("\x1b_Gm=0,q=1;" + b64.substr(4) + "\x1b\\");
  // The count is still that of the first transfer's OK, so the second one finished silently.
  EXPECT_EQ(k.rec.replies.size(), 1u);
  EXPECT_NE(k.image(7), nullptr);
}

TEST(KittyTransmit, OtherMediaAndDeletesAbandonAnOpenTransfer) {
  Kitty k;
  // Two of the four bytes needed, with m=1, so the transfer stays open.
  k.feed(apcG("a=t,i=5,f=32,s=1,v=1,m=1", pattern(2)));
  // The refused medium gets its own error, and the open transfer of image 5 ends without a reply.
  k.feed("\x1b_Ga=t,i=6,t=f;" + base64("/nonexistent") + "\x1b\\");
  EXPECT_EQ(k.rec.replies, std::vector<std::string>{reply("i=6", "EINVAL: unsupported medium")});
  EXPECT_EQ(k.storage().loading, nullptr);
  EXPECT_EQ(k.image(5), nullptr);
  k.feed(apcG("a=t,i=5,f=32,s=1,v=1,m=1", pattern(2)));
  k.feed("\x1b_Ga=q,i=9,s=1,v=1,f=24;AAAA\x1b\\");  // a query leaves it open
  EXPECT_NE(k.storage().loading, nullptr);
  // A delete command gives up the open transfer, whatever it removes besides.
  k.feed("\x1b_Ga=d\x1b\\");
  EXPECT_EQ(k.storage().loading, nullptr);
  k.feed(apcG("m=0", pattern(2)));  // a new, unsized transmission now
  EXPECT_EQ(k.image(5), nullptr);
}

TEST(KittyTransmit, AFailedRetransmissionLeavesNoOldImage) {
  Kitty k;
  k.feed(apcG("a=T,i=5,f=32,s=1,v=1", pattern(4)));
  // Three bytes for a pixel that needs four. The earlier image and its placement are gone even
  // though the new data is rejected, so the byte count falls back to 0.
  k.feed(apcG("a=t,i=5,f=32,s=1,v=1", pattern(3)));
  EXPECT_EQ(k.rec.replies.back(), reply("i=5", "EINVAL: invalid data"));
  EXPECT_EQ(k.image(5), nullptr);
  EXPECT_EQ(k.storage().placementCount(), 0u);
  EXPECT_EQ(k.storage().total_bytes, 0u);
}

TEST(KittyTransmit, QueryStoresNothing) {
  Kitty k;
  // The generation is compared as well, because an image count of 0 would not reveal an image that
  // was stored and removed again.
  const uint64_t gen = k.storage().generation;
  k.feed("\x1b_Ga=q,i=1,s=1,v=1,f=24;AAAA\x1b\\");
  EXPECT_EQ(k.storage().images.size(), 0u);
  EXPECT_EQ(k.storage().generation, gen);
}

TEST(KittyLimits, EvictionAndTheByteLimit) {
  // Each image is 2 x 2 x 4 = 16 bytes, so the fourth one needs an eviction.
  Kitty k(3 * 16);  // three 2x2 RGBA images
  for (uint32_t id = 1; id <= 3; id++) {
    k.feed(apcG("a=t,i=" + std::to_string(id) + ",f=32,s=2,v=2", pattern(16)));
  }
  k.feed("\x1b_Ga=p,i=1\x1b\\");  // image 1 is placed: 2 goes first
  k.feed(apcG("a=t,i=4,f=32,s=2,v=2", pattern(16)));
  EXPECT_NE(k.image(1), nullptr);
  EXPECT_EQ(k.image(2), nullptr);
  EXPECT_NE(k.image(3), nullptr);
  EXPECT_EQ(k.storage().total_bytes, 48u);
  // An image of exactly the limit evicts everything else; one byte more is refused.
  k.feed(apcG("a=t,i=9,f=24,s=4,v=4", pattern(48)));
  EXPECT_EQ(k.rec.replies.back(), reply("i=9", "OK"));
  EXPECT_EQ(k.storage().images.size(), 1u);
  // 7 x 2 pixels of 4 bytes make 56, which no eviction can fit into 48.
  k.feed(apcG("a=t,i=10,f=32,s=7,v=2", pattern(56)));
  EXPECT_EQ(k.rec.replies.back(), reply("i=10", "ENOMEM: out of memory"));
}

// A limit of 0 turns graphics off. The second command would otherwise get an error for naming both
// an id and a number, but it too stays silent.
TEST(KittyLimits, GraphicsOffAnswersNothing) {
  Kitty k(0);
  k.feed("\x1b_Ga=q,i=31,s=1,v=1,f=24;AAAA\x1b\\");
  k.feed("\x1b_Ga=q,i=1,I=2;\x1b\\");
  EXPECT_TRUE(k.rec.replies.empty());
}

// A lower-case d removes placements and keeps the images; an upper-case one also frees the images
// it applies to. Cells count from 1, so x=25,y=6 is column 24 of row 5, inside placement 2, and
// x=0 matches nothing. A range whose start is above its end is empty. A missing z counts as 0, so
// z_default removes placements 1 and 3.
struct DeleteCase {
  const char* name;
  std::string command;
  std::vector<uint32_t> placements_left;  // placement ids (p) left
  size_t images_left;
};

// Image 1 at row 0, columns 0-9 (p=1, z=0) and at row 5, column 20 (p=2, z=-1); image 2 at
// row 10, column 0 (p=3, z=0). Each image is 100 x 20 pixels: 10 x 1 cells.
const DeleteCase kDeleteCases[] = {
    {"all", "a=d", {}, 2},
    {"all_free", "a=d,d=A", {}, 0},
    {"by_id", "a=d,d=i,i=1", {3}, 2},
    {"by_id_free", "a=d,d=I,i=1", {3}, 1},
    {"by_id_and_p", "a=d,d=i,i=1,p=2", {1, 3}, 2},
    {"by_number", "a=d,d=N,I=7", {1, 2}, 1},
    {"at_cursor", "a=d,d=c", {2, 3}, 2},
    {"at_cell", "a=d,d=p,x=25,y=6", {1, 3}, 2},
    {"at_cell_zero", "a=d,d=p,x=0,y=3", {1, 2, 3}, 2},
    {"at_cell_z", "a=d,d=q,x=25,y=6,z=0", {1, 2, 3}, 2},
    {"at_cell_z_match", "a=d,d=q,x=25,y=6,z=-1", {1, 3}, 2},
    {"range", "a=d,d=R,x=2,y=2", {1, 2}, 1},
    {"range_empty", "a=d,d=r,x=5,y=3", {1, 2, 3}, 2},
    {"column", "a=d,d=x,x=21", {1, 3}, 2},
    {"row", "a=d,d=y,y=11", {1, 2}, 2},
    {"z", "a=d,d=z,z=-1", {1, 3}, 2},
    {"z_default", "a=d,d=z", {2}, 2},
};

class KittyDelete : public ::testing::TestWithParam<DeleteCase> {};

TEST_P(KittyDelete, RemovesWhatItNames) {
  const auto& c = GetParam();
  Kitty k;
  k.feed(apcG("a=t,i=1,f=32,s=100,v=20", pattern(8000)));
  k.feed(apcG("a=t,I=7,f=32,s=100,v=20", pattern(8000)));  // the smallest free id: 2
  // Each placement is preceded by a cursor move, because displaying the previous one moved the
  // cursor. Rows and columns in the escape sequence count from 1, so 6;21 below is row 5, column
  // 20.
  k.feed("\x1b[1;1H\x1b_Ga=p,i=1,p=1\x1b\\");
  k.feed("\x1b[6;21H\x1b_Ga=p,i=1,p=2,z=-1\x1b\\");
  k.feed("\x1b[11;1H\x1b_Ga=p,i=2,p=3\x1b\\");
  // Row 0, column 2 lies inside placement 1, which is the one that at_cursor must remove.
  k.feed("\x1b[1;3H");
  // The set-up was answered with OKs; they are dropped so that the last check concerns the delete
  // command alone.
  k.rec.replies.clear();
  k.feed("\x1b_G" + c.command + "\x1b\\");
  std::vector<uint32_t> left;
  for (uint32_t p : {1u, 2u, 3u}) {
    // Placements are looked up by image and placement id together, and the third belongs to image
    // 2.
    const uint32_t image = p == 3 ? 2 : 1;
    if (k.storage().placements.get(PlacementKey::external(image, p)) != nullptr) left.push_back(p);
  }
  EXPECT_EQ(left, c.placements_left);
  EXPECT_EQ(k.storage().images.size(), c.images_left);
  EXPECT_TRUE(k.rec.replies.empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, KittyDelete, ::testing::ValuesIn(kDeleteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Commands of every action, run with the Nth allocation failing for every N: no crash, no
// leak, and the storage's byte count always matches its images.
TEST(KittyFailingAllocator, EveryActionSurvivesEveryFailure) {
  // 16 bytes become 24 characters; the script sends 8 of them in the first chunk and 16 in the
  // second.
  const std::string b64 = base64(pattern(16));
  // Later commands build on the images, frames and placements of earlier ones, so one failed
  // allocation also sends the following commands down their paths for missing objects.
  const std::string script =
      apcG("a=T,i=1,f=32,s=2,v=2", pattern(16)) +
      apcG("a=t,i=2,f=24,s=2,v=2,o=z", zlibCompress(pattern(12))) +
      "\x1b_Ga=t,i=3,f=32,s=2,v=2,m=1;" + b64.substr(0, 8) + "\x1b\\" + "\x1b_Gm=0;" +
      b64.substr(8) + "\x1b\\" + "\x1b_Ga=p,i=3,p=4\x1b\\" + "\x1b_Ga=p,i=3,p=5,P=3,Q=4\x1b\\" +
      apcG("a=f,i=1,s=1,v=1,f=24", pattern(3)) + apcG("a=f,i=2,r=1,x=1,s=1,v=1", pattern(4)) +
      "\x1b_Ga=a,i=1,c=2,s=3,v=2\x1b\\" + "\x1b_Ga=c,i=1,r=1,c=2,w=1,h=1,x=1\x1b\\" +
      "\x1b_Ga=d,d=f,i=1\x1b\\" + "\x1b_Ga=q,i=9,s=1,v=1,f=24;AAAA\x1b\\" + "\x1b_Ga=d,d=A\x1b\\";
  // There is no fixed upper bound: the loop ends with the first n that lies beyond the script's
  // last allocation, when a run has met no failure.
  for (size_t n = 0;; n++) {
    lib::FailingAllocator fa;
    size_t attempts = 0;
    {
      // Construction must succeed, so failures are put out of reach until the terminal stands.
      fa.failAt(SIZE_MAX);
      Kitty k(1 << 20, fa.allocator());
      if (k.term.term == nullptr) continue;
      // The count goes on from the allocations already made, so n = 0 fails the first one made by
      // the script.
      fa.failAt(fa.allocations() + n);
      k.feed(script);
      uint64_t sum = 0;
      for (auto& e : k.storage().images) sum += e.value.byteSize();
      EXPECT_EQ(sum, k.storage().total_bytes) << n;
      // Read before the block ends, since the loop needs it after k is gone. The closing brace
      // tears the terminal down, and only then can the live blocks be expected to be 0.
      attempts = fa.failures();
    }
    EXPECT_EQ(fa.liveBlocks(), 0u) << n;
    if (attempts == 0) break;
  }
}

}  // namespace
}  // namespace brivant::terminal::stream_terminal
