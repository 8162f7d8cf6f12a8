// Animation actions run on a real terminal: frames composed against plain per-pixel reference
// loops, playback control, composition between frames and frame deletion.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kitty/graphics_image_test_util.h"
#include "kitty_exec/graphics_exec.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal::kitty::graphics_exec {
namespace {

using graphics_animation::Animation;
using testing::base64;
using testing::pattern;

using Pixels = std::vector<uint8_t>;

// Source-over of non-premultiplied RGBA in floating point, the reference for the blend.
void referenceOver(uint8_t* d, const uint8_t* s) {
  // Alphas become fractions so the colours can be weighted by them. For a source of 200 with alpha
  // 128 over an opaque 100, sa is 0.502 and oa is 1, so the channel is 200 * 0.502 + 100 * 0.498,
  // which rounds to 150.
  const double sa = s[3] / 255.0;
  const double da = d[3] / 255.0;
  const double oa = sa + da * (1 - sa);
  for (int i = 0; i < 3; i++) {
    // Two fully transparent pixels give oa = 0; the guard avoids 0 / 0 and makes the colour black.
    const double c = oa == 0 ? 0 : (s[i] * sa + d[i] * da * (1 - sa)) / oa;
    d[i] = uint8_t(std::lround(c));
  }
  d[3] = uint8_t(std::lround(oa * 255));
}

// `src` (w x h) over `canvas` (cw x ch) at (x, y), clipped, one pixel at a time.
void referenceRect(Pixels& canvas, uint32_t cw, uint32_t ch, const Pixels& src, uint32_t w,
                   uint32_t h, uint32_t x, uint32_t y, bool replace) {
  for (uint32_t r = 0; r < h; r++) {
    for (uint32_t c = 0; c < w; c++) {
      // Without this test a pixel past the right edge would land at the start of the next row, and
      // one past the bottom would be written beyond the buffer.
      if (x + c >= cw || y + r >= ch) continue;
      uint8_t* d = &canvas[((y + r) * cw + x + c) * 4];
      const uint8_t* s = &src[(r * w + c) * 4];
      if (replace) {
        std::copy(s, s + 4, d);
      } else {
        referenceOver(d, s);
      }
    }
  }
}

// Allows a difference of one per byte by default, because the code under test may round a blend
// differently from the floating-point reference. The size check comes first since the loop indexes
// both buffers; when it fails it leaves only this helper, and the calling test goes on.
void expectNear(const Pixels& got, const Pixels& want, int tolerance = 1) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_LE(std::abs(int(got[i]) - int(want[i])), tolerance) << "byte " << i;
  }
}

class Animate : public ::testing::Test {
 protected:
  Animate() : t(80, 24, TerminalOptions{.image_limit = 1 << 20}) {}

  Terminal& term() { return *t.term; }
  auto& storage() { return term().screen().image_storage; }
  graphics_image::Image* image(uint32_t id) { return storage().images.get(id); }
  // Dereferences both pointers unchecked, so the image must exist and must already have an
  // animation, as it does after a successful a=f.
  Animation& anim(uint32_t id) { return *image(id)->animation; }
  // Frame numbers start at 1 for the root, so frame n > 1 is `frames[n - 2]` in the animation. The
  // pixels are copied out, which keeps them valid over later commands; a frame without data gives
  // an empty vector.
  Pixels frame(uint32_t id, uint32_t n) {
    auto d = image(id)->frameData(n);
    return d ? Pixels(d->begin(), d->end()) : Pixels{};
  }

  // Parses a command body (keys, then raw payload bytes sent as base64) and runs it; the
  // response message, or "" when nothing would be answered.
  std::string run(std::string_view keys, const Pixels& payload = {}) {
    std::string body(keys);
    // With no payload the keys are taken as they stand, so a test can also put its own ";" and
    // base64 text in them, as the chunked load does.
    if (!payload.empty()) body += ";" + base64(payload);
    graphics_command::Parser p(Allocator::c());
    for (char c : body) {
      if (!p.feed(uint8_t(c))) return "parse error";
    }
    auto cmd = p.complete();
    if (!cmd) return "parse error";
    auto out = execute(term(), *cmd);
    return out ? std::string(out->response.message) : std::string();
  }

  terminal::testing::TestTerminal t;
};

TEST_F(Animate, NewFramesAreComposedOntoTheirBase) {
  const Pixels root = pattern(16, 3);
  ASSERT_EQ(run("a=t,i=1,f=32,s=2,v=2", root), "OK");
  // A 1x1 frame onto transparent black at (0, 0).
  const Pixels dot = {10, 20, 30, 255};
  EXPECT_EQ(run("a=f,i=1,s=1,v=1,f=32", dot), "OK");
  // The whole 2x2 canvas of 16 zero bytes, since a stored frame covers the full image and not just
  // the rectangle that was sent.
  Pixels want(16, 0);
  referenceRect(want, 2, 2, dot, 1, 1, 0, 0, false);
  // An opaque source pixel replaces what is below it exactly, so no rounding tolerance is needed
  // here.
  EXPECT_EQ(frame(1, 2), want);
  // The count includes the root, but `frames` does not: `frames[0]` is frame 2. The command gave
  // no z, so its gap is the default of 40.
  EXPECT_EQ(anim(1).frameCount(), 2u);
  EXPECT_EQ(anim(1).frames[0].gap, 40u);
  // On a copy of the root, a half-transparent pixel blended at (1, 1).
  EXPECT_EQ(run("a=f,i=1,c=1,x=1,y=1,s=1,v=1,f=32,z=7", {200, 200, 200, 128}), "OK");
  want = root;
  referenceRect(want, 2, 2, {200, 200, 200, 128}, 1, 1, 1, 1, false);
  expectNear(frame(1, 3), want);
  EXPECT_EQ(anim(1).frames[1].gap, 7u);
  // A background colour and replace mode.
  EXPECT_EQ(run("a=f,i=1,Y=4278190335,X=1,s=1,v=1,f=32", {1, 2, 3, 0}), "OK");
  // 4278190335 is 0xFF0000FF, read as RGBA: opaque red. The sent pixel has alpha 0, so blending
  // would have left red in place; X=1 stores its four bytes unchanged.
  want = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  std::copy_n(Pixels{1, 2, 3, 0}.begin(), 4, want.begin());
  EXPECT_EQ(frame(1, 4), want);
}

TEST_F(Animate, BlendingMatchesTheReferenceOverManyPixels) {
  const uint32_t w = 16, h = 16;
  Pixels root(w * h * 4);
  // The odd factors here and for `src` spread colours and alphas widely, so partly transparent
  // pixels meet on both sides of the blend.
  for (size_t i = 0; i < root.size(); i++) root[i] = uint8_t(i * 37 + 11);
  ASSERT_EQ(run("a=t,i=1,f=32,s=16,v=16", root), "OK");
  Pixels src(9 * 7 * 4);
  for (size_t i = 0; i < src.size(); i++) src[i] = uint8_t(i * 53 + 5);
  ASSERT_EQ(run("a=f,i=1,c=1,x=10,y=12,s=9,v=7,f=32", src), "OK");
  Pixels want = root;
  // The 9x7 rectangle at (10, 12) runs over the 16x16 canvas, so only 6x4 pixels of it are
  // blended; this covers clipping as well.
  referenceRect(want, w, h, src, 9, 7, 10, 12, false);
  expectNear(frame(1, 2), want);
}

TEST_F(Animate, EditingAFrame) {
  ASSERT_EQ(run("a=t,i=1,f=24,s=2,v=2", pattern(12)), "OK");
  // r=1 edits the root itself instead of adding a frame, and X=1 stores the half-empty pixel
  // unblended. The negative z ends up as a gap of 0.
  EXPECT_EQ(run("a=f,i=1,r=1,z=-5,X=1,s=1,v=1,f=32", {9, 9, 9, 9}), "OK");
  EXPECT_EQ(image(1)->format, graphics_command::Format::rgba) << "converted for the animation";
  EXPECT_EQ(anim(1).root_gap, 0u);
  EXPECT_EQ(frame(1, 1)[0], 9);
  // The untouched second pixel starts at byte 3 in the RGB source but at byte 4 after conversion,
  // and byte 7 is the opaque alpha it gained.
  EXPECT_EQ(frame(1, 1)[4], pattern(12)[3]);
  EXPECT_EQ(frame(1, 1)[7], 255);
}

TEST_F(Animate, FrameErrors) {
  ASSERT_EQ(run("a=t,i=1,f=32,s=2,v=2", pattern(16)), "OK");
  ASSERT_EQ(run("a=f,i=1,s=1,v=1,f=32", pattern(4)), "OK");
  EXPECT_EQ(run("a=f,i=1,c=5,s=1,v=1,f=32", pattern(4)), "EINVAL: base frame not found");
  EXPECT_EQ(run("a=f,i=1,s=3,v=3,f=32", pattern(36)), "EINVAL: frame dimensions exceed image");
  EXPECT_EQ(run("a=f,i=1,s=2,v=2,f=32", pattern(15)), "ENODATA: insufficient data");
  EXPECT_EQ(run("a=f,i=1,s=1,v=1,f=32", pattern(9)), "OK") << "longer data is cut";
  // The root, the frame added first and the one with cut data; the three rejected commands left no
  // frame behind.
  EXPECT_EQ(anim(1).frameCount(), 3u);
}

TEST_F(Animate, FrameStorageFull) {
  // The root takes 16 of the 20 bytes. The 4 payload bytes would still fit, but a frame is stored
  // as a full 2x2 canvas, and 16 + 16 is over the limit.
  terminal::testing::TestTerminal small(80, 24, TerminalOptions{.image_limit = 20});
  // `run` is tied to the fixture's terminal, so commands for this one are parsed by hand.
  graphics_command::Parser p(Allocator::c());
  std::string body = "a=t,i=1,f=32,s=2,v=2;" + base64(pattern(16));
  for (char c : body) ASSERT_TRUE(p.feed(uint8_t(c)));
  auto cmd = p.complete();
  ASSERT_TRUE(execute(*small.term, *cmd));
  graphics_command::Parser q(Allocator::c());
  body = "a=f,i=1,s=1,v=1;" + base64(pattern(4));
  for (char c : body) ASSERT_TRUE(q.feed(uint8_t(c)));
  auto frame_cmd = q.complete();
  auto out = execute(*small.term, *frame_cmd);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->response.message, "ENOSPC: animation frame storage full");
  // The refused frame must not stay charged to the total.
  EXPECT_EQ(small.term->screen().image_storage.total_bytes, 16u);
}

TEST_F(Animate, ChunkedFrameLoad) {
  ASSERT_EQ(run("a=t,i=1,f=32,s=2,v=2", pattern(16)), "OK");
  const std::string b64 = base64(pattern(16, 9));
  // Eight characters are two whole base64 groups, so the split falls between bytes. The first
  // chunk gets no answer, and the load stays pending in the storage.
  EXPECT_EQ(run("a=f,i=1,s=2,v=2,f=32,m=1;" + b64.substr(0, 8)), "");
  EXPECT_NE(storage().loading, nullptr);
  // A continuing chunk that says transmit still continues the frame.
  EXPECT_EQ(run("a=t,m=0;" + b64.substr(8)), "OK");
  EXPECT_EQ(frame(1, 2), pattern(16, 9));
}

TEST_F(Animate, Control) {
  ASSERT_EQ(run("a=t,i=1,f=32,s=1,v=1", pattern(4)), "OK");
  ASSERT_EQ(run("a=f,i=1,s=1,v=1,f=32", pattern(4)), "OK");
  const uint64_t gen = image(1)->generation;
  EXPECT_EQ(run("a=a,i=1,c=2"), "OK");
  // The command counts frames from 1 while `current_frame` is an index from 0, so c=2 gives 1.
  EXPECT_EQ(anim(1).current_frame, 1u);
  EXPECT_GT(image(1)->generation, gen);
  // A frame number out of range still answers OK but leaves the current frame as it was.
  EXPECT_EQ(run("a=a,i=1,c=9"), "OK");
  EXPECT_EQ(anim(1).current_frame, 1u);
  // A non-zero start, so that the reset to 0 on running can be seen.
  anim(1).timing_start = 5;
  EXPECT_EQ(run("a=a,i=1,s=3,v=1"), "OK");
  EXPECT_EQ(anim(1).state, Animation::State::running);
  EXPECT_EQ(anim(1).timing_start, 0u);
  // `max_loops` holds v less one: v=1 gives 0 here, and v=4 gives 3 below.
  EXPECT_EQ(anim(1).max_loops, 0u);
  EXPECT_EQ(run("a=a,i=1,r=2,z=-3"), "OK");
  EXPECT_EQ(anim(1).frames[0].gap, 0u);
  EXPECT_EQ(run("a=a,i=1,r=1,z=100,s=2"), "OK");
  EXPECT_EQ(anim(1).root_gap, 100u);
  EXPECT_EQ(anim(1).state, Animation::State::loading);
  EXPECT_EQ(run("a=a,i=1,s=1,v=4"), "OK");
  EXPECT_EQ(anim(1).state, Animation::State::stopped);
  EXPECT_EQ(anim(1).max_loops, 3u);
}

TEST_F(Animate, Compose) {
  Pixels root(4 * 4 * 4);
  for (size_t i = 0; i < root.size(); i++) root[i] = uint8_t(i);
  ASSERT_EQ(run("a=t,i=1,f=32,s=4,v=4", root), "OK");
  // x and y place the destination, X and Y the source. Within one frame, the source at (0, 0) and
  // the destination at (1, 1) share pixel (1, 1).
  EXPECT_EQ(run("a=c,i=1,r=1,c=1,w=2,h=2,x=1,y=1"),
            "EINVAL: source and destination rectangles overlap");
  EXPECT_EQ(run("a=c,i=1,r=1,c=1,w=2,h=2,x=3"), "EINVAL: destination rectangle out of bounds");
  EXPECT_EQ(run("a=c,i=1,r=1,c=1,w=2,h=2,X=3,x=0,y=2"), "EINVAL: source rectangle out of bounds");
  EXPECT_EQ(run("a=c,i=1,r=2,c=1"), "ENOENT: source frame not found");
  EXPECT_EQ(run("a=c,i=1,r=1,c=0"), "ENOENT: destination frame not found");
  // Source and destination are now disjoint, so composing within one frame is allowed. The root's
  // alphas are low, so a blend would give other bytes than the plain copy that C=1 asks for.
  EXPECT_EQ(run("a=c,i=1,r=1,c=1,w=2,h=2,x=2,y=2,C=1"), "OK");
  Pixels want = root;
  for (uint32_t r = 0; r < 2; r++) {
    // Here c counts bytes, not pixels: two pixels of four bytes per row.
    for (uint32_t c = 0; c < 8; c++) want[((2 + r) * 4 + 2) * 4 + c] = root[(r * 4) * 4 + c];
  }
  EXPECT_EQ(frame(1, 1), want);
}

TEST_F(Animate, DeletingFrames) {
  // Each frame has its own red value, which identifies it after the numbers shift.
  ASSERT_EQ(run("a=t,i=1,f=32,s=1,v=1", {1, 1, 1, 255}), "OK");
  ASSERT_EQ(run("a=f,i=1,X=1,s=1,v=1,f=32", {2, 2, 2, 255}), "OK");
  ASSERT_EQ(run("a=f,i=1,X=1,s=1,v=1,f=32", {3, 3, 3, 255}), "OK");
  ASSERT_EQ(run("a=a,i=1,c=3"), "OK");
  // Frame 2 goes: frame 3 stays shown, now as frame 2.
  EXPECT_EQ(run("a=d,d=f,i=1,r=2"), "");
  EXPECT_EQ(anim(1).current_frame, 1u);
  EXPECT_EQ(frame(1, 2)[0], 3);
  // Each 1x1 frame costs 4 bytes, so two remain of three.
  EXPECT_EQ(storage().total_bytes, 8u);
  // The root goes: the former frame 2 becomes the root.
  EXPECT_EQ(run("a=d,d=f,i=1"), "");
  EXPECT_EQ(frame(1, 1)[0], 3);
  EXPECT_EQ(anim(1).frameCount(), 1u);
  EXPECT_EQ(anim(1).current_frame, 0u);
  EXPECT_EQ(storage().total_bytes, 4u);
  // Without frames, f does nothing and F frees the image.
  EXPECT_EQ(run("a=d,d=f,i=1"), "");
  EXPECT_NE(image(1), nullptr);
  EXPECT_EQ(run("a=d,d=F,i=1"), "");
  EXPECT_EQ(image(1), nullptr);
  EXPECT_EQ(storage().total_bytes, 0u);
}

TEST_F(Animate, DeletingTheCurrentLastFrame) {
  ASSERT_EQ(run("a=t,i=1,f=32,s=1,v=1", {1, 1, 1, 255}), "OK");
  ASSERT_EQ(run("a=f,i=1,X=1,s=1,v=1,f=32", {2, 2, 2, 255}), "OK");
  ASSERT_EQ(run("a=f,i=1,X=1,s=1,v=1,f=32", {3, 3, 3, 255}), "OK");
  ASSERT_EQ(run("a=a,i=1,c=3"), "OK");
  anim(1).timing_start = 9;
  EXPECT_EQ(run("a=d,d=f,i=1,r=3"), "");
  // No frame follows the deleted one, so the index drops from 2 to the new last frame, and the
  // timing starts afresh.
  EXPECT_EQ(anim(1).current_frame, 1u);
  EXPECT_EQ(anim(1).timing_start, 0u);
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_exec
