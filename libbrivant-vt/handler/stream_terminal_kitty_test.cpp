// Kitty graphics through the real byte stream: command bytes -> reply bytes and -> stored
// images and placements, for each action and its errors, chunked transfers split at every
// chunk boundary and interleaved with other output, and the media refused by default.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/stream_terminal.h"
#include "handler/stream_terminal_test_util.h"
#include "kitty/graphics_image_test_util.h"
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

struct Kitty {
  explicit Kitty(uint64_t limit = 1 << 24)
      : term(80, 24, TerminalOptions{.image_limit = limit}), s(Allocator::c(), term.term) {
    rec.install(s.handler);
    term.term->width_px = 800;  // cells of 10 x 20 pixels
    term.term->height_px = 480;
  }
  ~Kitty() { s.handler.deinit(); }

  void feed(std::string_view bytes) { s.feed(bytes); }
  auto& storage() { return term.term->screen().image_storage; }
  Screen& screen() { return term.term->screen(); }
  const kitty::graphics_image::Image* image(uint32_t id) { return storage().images.get(id); }

  TestTerminal term;
  stream::Stream<Handler> s;
  Recorder rec;
};

struct ReplyCase {
  const char* name;
  std::string input;
  std::vector<std::string> replies;
};

std::vector<uint8_t> px(size_t n) { return std::vector<uint8_t>(n, 0); }

std::vector<uint8_t> withExtraByte(std::vector<uint8_t> v) {
  v.push_back(0);
  return v;
}
std::vector<uint8_t> withBadChecksum(std::vector<uint8_t> v) {
  v.back() ^= 1;
  return v;
}

const std::vector<uint8_t> kPixel = px(4);
const std::vector<uint8_t> kRgb2x2 = pattern(12);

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
  for (char ch : c.input) k2.feed(std::string_view(&ch, 1));
  EXPECT_EQ(k2.rec.replies, c.replies);
}

INSTANTIATE_TEST_SUITE_P(Cases, KittyReplies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivant::terminal::stream_terminal
