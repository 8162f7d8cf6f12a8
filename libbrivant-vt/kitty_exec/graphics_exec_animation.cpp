// The animation actions of kitty graphics: loading frames (composed onto a full-size RGBA
// canvas), playback control, composing rectangles between frames, and deleting frames.
#include <algorithm>
#include <cstring>

#include "kitty/graphics_pixel.h"
#include "kitty_exec/graphics_exec.h"

namespace brivant::terminal::kitty::graphics_exec {
namespace {

constexpr auto kLog = log::scoped("kitty_gfx");

using graphics_animation::Animation;
using graphics_command::Command;
using graphics_command::FrameControl;
using graphics_command::GraphicsResponse;
using graphics_command::Transmission;
using graphics_image::Image;
using graphics_image::LoadingImage;
using graphics_image::PixelData;

// Gap given to a new frame when its command leaves the gap at 0.
constexpr uint32_t kDefaultGap = 40;

// Both fields must be cleared together. Used when another frame becomes current, the current one's
// pixels change or playback leaves the stopped state.
void resetTiming(Animation& a) {
  a.timing_start = 0;
  a.timing_elapsed = 0;
}

// The pixels of frame n (1 the root), mutable; null for 0, a missing frame or pending data.
PixelData* framePixels(Image& img, uint64_t n) {
  // The root's pixels live in the image and the others in the animation's list, so frame 3 is
  // frames[1]. Testing n >= 2 first keeps n - 2 from wrapping. The pointer is good only until the
  // image or its frame list moves.
  PixelData* d = nullptr;
  if (n == 1) {
    d = &img.data;
  } else if (n >= 2 && img.animation != nullptr && n - 2 < img.animation->frames.size()) {
    d = &img.animation->frames[size_t(n - 2)].data;
  }
  return d != nullptr && !d->pending ? d : nullptr;
}

GraphicsResponse failed(GraphicsResponse r, std::string_view message) {
  r.message = message;
  return r;
}

}  // namespace

// A failed allocation returns before the image is changed. The image holds the new animation from
// then on.
Result<Animation*> ensureAnimation(Allocator alloc, Image& image) {
  if (image.animation == nullptr) image.animation = BRIVANT_TRY(alloc.create<Animation>(alloc));
  return image.animation;
}

// Either adds a chunk to the open frame load or starts a new one. Both paths end in
// completeAnimationFrame() once the data is whole.
std::optional<Outcome> transmitAnimationFrame(Terminal& t, const Command& cmd) {
  auto& screen = t.screen();
  auto& storage = screen.image_storage;
  // Can be null: a later chunk may arrive with a plain transmit action, since transmit() routes by
  // the open load.
  const FrameControl* fc = std::get_if<FrameControl>(&cmd.control);
  const Transmission& tr = *cmd.transmission();

  if (storage.loading != nullptr) {
    LoadingImage& l = *storage.loading;
    if (auto r = l.addData(cmd.payload()); !r) {
      // Errors use the response saved by the first chunk, because later chunks need not repeat the
      // ids.
      GraphicsResponse e = l.response;
      encodeError(e, r.error());
      return Outcome{e, l.quiet};
    }
    if (tr.more_chunks) return std::nullopt;
    LoadingImage* taken = storage.loading;
    // Taken out of the storage before completion, which works on that same storage.
    storage.loading = nullptr;
    // Copied now because the load is destroyed before the outcome is built.
    const uint8_t quiet = taken->quiet;
    auto r = completeAnimationFrame(t, *taken);
    taken->deinit(t.alloc);
    t.alloc.destroy(taken);
    return Outcome{r, quiet};
  }

  if (tr.image_id == 0 && tr.image_number == 0) {
    return Outcome{GraphicsResponse{.message = "EINVAL: image ID or number required"}, cmd.quiet};
  }
  GraphicsResponse resp{.message = "OK",
                        .image_id = tr.image_id,
                        .image_number = tr.image_number,
                        .placement_id = tr.placement_id,
                        .frame = fc != nullptr ? fc->edit_frame : 0};
  Image* img = storage.imagePtrByIdOrNumber(tr.image_id, tr.image_number);
  if (img == nullptr) return Outcome{failed(resp, "ENOENT: image not found"), cmd.quiet};
  // A lookup by number is turned into the id here, since completion finds the image by id alone.
  resp.image_id = img->id;
  auto l = LoadingImage::init(t.alloc, screen.io, tr, cmd.payload(), storage.medium, cmd.quiet);
  if (!l) {
    encodeError(resp, l.error());
    return Outcome{resp, cmd.quiet};
  }
  l->response = resp;
  l->frame_load = true;
  if (fc != nullptr) l->frame = *fc;
  // Remembered so that completion can tell whether the id still means the same image after the
  // chunks have arrived.
  l->target_generation = img->generation;
  if (tr.more_chunks) {
    // Later commands continue this load, so it needs a place on the heap.
    auto slot = t.alloc.create<LoadingImage>(std::move(*l));
    if (!slot) return Outcome{failed(resp, "ENOMEM: out of memory"), cmd.quiet};
    storage.loading = *slot;
    return std::nullopt;
  }
  auto r = completeAnimationFrame(t, *l);
  l->deinit(t.alloc);
  return Outcome{r, cmd.quiet};
}

// Decodes the load, brings frame and image to RGBA, then either adds a new frame or draws into an
// existing one. The caller still owns the load and frees it afterwards.
GraphicsResponse completeAnimationFrame(Terminal& t, LoadingImage& loading) {
  auto& screen = t.screen();
  auto& storage = screen.image_storage;
  const Allocator alloc = t.alloc;
  const GraphicsResponse resp = loading.response;
  const FrameControl& f = loading.frame;
  const uint32_t id = resp.image_id;

  Image* img = storage.images.get(id);
  // Between chunks the image may have been deleted or replaced under the same id; the generation
  // check catches the replacement.
  if (img == nullptr || img->generation != loading.target_generation) {
    return failed(resp, "ENOENT: image not found");
  }
  if (img->data.pending) return failed(resp, "EINVAL: image data incomplete");
  auto frame = loading.complete();
  if (!frame) {
    GraphicsResponse e = resp;
    encodeError(e, frame.error());
    return e;
  }
  // Frees the decoded pixels on each return path from here on.
  struct Owned {
    Allocator alloc;
    std::span<uint8_t> bytes;
    ~Owned() { alloc.free(bytes); }
  } pixels{alloc, frame->data.bytes};
  const uint32_t fw = frame->width;
  const uint32_t fh = frame->height;
  // Only the frame's size is checked here; its offset is left to the composing step.
  if (fw > img->width || fh > img->height) {
    return failed(resp, "EINVAL: frame dimensions exceed image");
  }
  if (frame->format != graphics_command::Format::rgba) {
    auto rgba = graphics_pixel::rgbaFromFormat(alloc, frame->format, pixels.bytes);
    if (!rgba) return failed(resp, "ENOMEM: out of memory");
    // The old buffer is released by hand and the new one put in its place, so the guard frees the
    // converted pixels.
    alloc.free(pixels.bytes);
    pixels.bytes = *rgba;
  }
  // Frames are composed at four bytes per pixel, so the image itself must be RGBA too, whether it
  // is used as base or as target.
  if (!storage.convertImageToRgba(alloc, screen.page_list, id)) {
    return failed(resp, "ENOMEM: out of memory");
  }
  img = storage.images.get(id);  // eviction may have moved the entries
  if (!ensureAnimation(alloc, *img)) return failed(resp, "ENOMEM: out of memory");
  const uint32_t w = img->width;
  const uint32_t h = img->height;
  const uint64_t count = img->animation->frameCount();

  // Frame numbers count from 1. With a count of 3, numbers 1 to 3 edit that frame, while 0, 4 or 9
  // add a new one at the end.
  if (f.edit_frame == 0 || f.edit_frame >= count + 1) {
    // Base frame 0 means a plain background. Checking the base before reserving means that a wrong
    // number leaves the byte count alone.
    if (f.base_frame != 0 && img->frameData(f.base_frame) == std::nullopt) {
      return failed(resp, "EINVAL: base frame not found");
    }
    // For example, 0 becomes 40, -5 becomes 0 and 100 stays 100.
    const uint32_t gap = f.gap == 0 ? kDefaultGap : f.gap < 0 ? 0 : uint32_t(f.gap);
    // Widened before multiplying, as a large image would overflow 32 bits. 100 by 50 pixels take
    // 20000 bytes.
    const uint64_t bytes = uint64_t(w) * h * 4;
    if (!storage.reserveAnimationBytes(alloc, screen.page_list, id, bytes)) {
      return failed(resp, "ENOSPC: animation frame storage full");
    }
    img = storage.images.get(id);  // eviction may have moved the entries
    auto canvas = alloc.alloc<uint8_t>(size_t(bytes));
    if (!canvas) {
      // The reservation had already been counted, so it is given back.
      storage.total_bytes -= bytes;
      return failed(resp, "ENOMEM: out of memory");
    }
    if (f.base_frame != 0) {
      const auto base = *img->frameData(f.base_frame);
      // Limited to the smaller of the two sizes, so neither buffer is overrun.
      std::memcpy(canvas->data(), base.data(), std::min<size_t>(base.size(), canvas->size()));
    } else {
      graphics_pixel::fillBackground(*canvas, f.background);
    }
    graphics_pixel::composeRect(*canvas, w, h, pixels.bytes, fw, fh, f.x, f.y, f.replace);
    if (!img->animation->frames.append(Animation::Frame{PixelData{*canvas, 0, false}, gap})) {
      // The frame list did not take the canvas, so it is still owned here and must be freed along
      // with its reservation.
      alloc.free(*canvas);
      storage.total_bytes -= bytes;
      return failed(resp, "ENOMEM: out of memory");
    }
    storage.touch();
    return resp;
  }

  Animation& a = *img->animation;
  PixelData* target = framePixels(*img, f.edit_frame);
  if (target == nullptr) return failed(resp, "EINVAL: frame data incomplete");
  // A gap of 0 keeps the frame's present gap, unlike for a new frame, and a negative one stores 0.
  // setGapAt counts from 0, so frame 1 is index 0.
  if (f.gap != 0) a.setGapAt(f.edit_frame - 1, uint32_t(std::max(f.gap, 0)));
  graphics_pixel::composeRect(target->bytes, w, h, pixels.bytes, fw, fh, f.x, f.y, f.replace);
  storage.touch();
  // current_frame counts from 0 and edit_frame from 1. If the current frame was redrawn, its
  // timing restarts and the image takes the generation as it stands after touch().
  if (a.current_frame == f.edit_frame - 1) {
    resetTiming(a);
    img->generation = storage.generation;
  }
  return resp;
}

// Each setting is applied on its own, and a zero or unchanged field leaves its part alone. One
// command can set a gap, jump to a frame, change the state and set the loops, in that order.
GraphicsResponse controlAnimation(Terminal& t, const graphics_command::AnimationControl& c) {
  auto& storage = t.screen().image_storage;
  if (c.image_id == 0 && c.image_number == 0) {
    return GraphicsResponse{.message = "EINVAL: image ID or number required"};
  }
  const GraphicsResponse ids{.message = "OK",
                             .image_id = c.image_id,
                             .image_number = c.image_number,
                             .placement_id = c.placement_id};
  Image* img = storage.imagePtrByIdOrNumber(c.image_id, c.image_number);
  if (img == nullptr) return failed(ids, "ENOENT: image not found");
  // Created even for an image without further frames, so the settings have somewhere to live
  // before frames arrive.
  auto made = ensureAnimation(t.alloc, *img);
  if (!made) return failed(ids, "ENOMEM: out of memory");
  Animation& a = **made;
  const uint64_t count = a.frameCount();
  // A frame number past the count is ignored without an error, here and for the current frame
  // below.
  if (c.frame != 0 && c.frame <= count && c.gap != 0) {
    a.setGapAt(c.frame - 1, uint32_t(std::max(c.gap, 0)));
    storage.touch();
  }
  // Naming the frame that is already current does nothing, so its timing runs on.
  if (c.current_frame != 0 && c.current_frame <= count && c.current_frame - 1 != a.current_frame) {
    a.current_frame = c.current_frame - 1;
    resetTiming(a);
    storage.touch();
    img->generation = storage.generation;
  }
  using S = graphics_command::AnimationControl::State;
  if (c.state != S::unchanged) {
    const Animation::State next = c.state == S::run       ? Animation::State::running
                                  : c.state == S::loading ? Animation::State::loading
                                                          : Animation::State::stopped;
    // Timing restarts only on leaving the stopped state; going from loading to running keeps it.
    if (a.state == Animation::State::stopped && next != Animation::State::stopped) resetTiming(a);
    a.state = next;
    // Any explicit state, even the one already set, starts the loop count again.
    a.loops_played = 0;
    storage.touch();
  }
  // 0 means unchanged, so the stored limit is one less than the number sent: 1 stores 0 and 4
  // stores 3.
  if (c.loops != 0) {
    a.max_loops = c.loops - 1;
    storage.touch();
  }
  // Success returns a default response, without the ids that the error responses carry.
  return GraphicsResponse{};
}

// Checks frames and rectangles before converting anything, so a refused command leaves the pixels
// as they were.
GraphicsResponse composeAnimation(Terminal& t, const graphics_command::ComposeControl& c) {
  auto& storage = t.screen().image_storage;
  if (c.image_id == 0 && c.image_number == 0) {
    return GraphicsResponse{.message = "EINVAL: image ID or number required"};
  }
  GraphicsResponse resp{.message = "OK",
                        .image_id = c.image_id,
                        .image_number = c.image_number,
                        .placement_id = c.placement_id};
  Image* img = storage.imagePtrByIdOrNumber(c.image_id, c.image_number);
  if (img == nullptr) return failed(resp, "ENOENT: image not found");
  resp.image_id = img->id;
  if (img->data.pending) return failed(resp, "EINVAL: image data incomplete");
  if (framePixels(*img, c.source_frame) == nullptr) {
    return failed(resp, "ENOENT: source frame not found");
  }
  if (framePixels(*img, c.dest_frame) == nullptr) {
    return failed(resp, "ENOENT: destination frame not found");
  }
  // A zero size means the whole image's width or height, so any offset above 0 then fails the
  // bounds check. The 64-bit type keeps the sums below from wrapping at 32 bits.
  const uint64_t w = c.width != 0 ? c.width : img->width;
  const uint64_t h = c.height != 0 ? c.height : img->height;
  if (c.x + w > img->width || c.y + h > img->height) {
    return failed(resp, "EINVAL: destination rectangle out of bounds");
  }
  if (c.source_x + w > img->width || c.source_y + h > img->height) {
    return failed(resp, "EINVAL: source rectangle out of bounds");
  }
  // Within one frame the copy would read pixels it has already written. Rectangles that merely
  // touch are allowed: with width 10, source x 0 and destination x 10 do not overlap, but
  // destination x 9 does.
  if (c.source_frame == c.dest_frame && c.x < c.source_x + w && c.source_x < c.x + w &&
      c.y < c.source_y + h && c.source_y < c.y + h) {
    return failed(resp, "EINVAL: source and destination rectangles overlap");
  }
  if (auto r = storage.convertImageToRgba(t.alloc, t.screen().page_list, img->id); !r) {
    encodeError(resp, r.error());
    return resp;
  }
  img = storage.images.get(resp.image_id);  // eviction may have moved the entries
  // Both pointers are fetched again, as the conversion may have replaced the pixel buffers as well
  // as moved the image.
  PixelData* src = framePixels(*img, c.source_frame);
  PixelData* dst = framePixels(*img, c.dest_frame);
  graphics_pixel::composeCanvasRect(dst->bytes, src->bytes, img->width, uint32_t(w), uint32_t(h),
                                    c.source_x, c.source_y, c.x, c.y, c.replace);
  storage.touch();
  // Without an animation the root, index 0, is the current frame. dest_frame is at least 1 after
  // the checks above, so the subtraction cannot wrap.
  const uint32_t current = img->animation != nullptr ? img->animation->current_frame : 0;
  if (current == c.dest_frame - 1) img->generation = storage.generation;
  return resp;
}

// Has no response to give, so a missing or unknown image is only logged.
void deleteAnimationFrames(Terminal& t, const graphics_command::DeleteControl& d) {
  auto& screen = t.screen();
  auto& storage = screen.image_storage;
  if (d.image_id == 0 && d.image_number == 0) {
    kLog.warn("delete animation frames requires image id or number");
    return;
  }
  Image* img = storage.imagePtrByIdOrNumber(d.image_id, d.image_number);
  if (img == nullptr) {
    kLog.warn("delete animation frames for unknown image id=", d.image_id,
              " number=", d.image_number);
    return;
  }
  // With the root alone there is no frame to drop: the command does nothing unless images may be
  // deleted too, and then the whole image goes.
  if (img->animation == nullptr || img->animation->frames.empty()) {
    if (!d.delete_images) return;
    // Counted beforehand so that the storage is touched only if something was really removed.
    const size_t images = storage.images.size();
    const size_t placements = storage.placementCount();
    storage.deleteById(t.alloc, screen.page_list, img->id, 0, true);
    storage.removeOrphans(t.alloc, screen.page_list, true);
    if (storage.images.size() != images || storage.placementCount() != placements) {
      storage.touch();
    }
    return;
  }
  Animation& a = *img->animation;
  // Numbers past the end mean the last frame, so 9 with three frames deletes frame 3. Both 0 and 1
  // mean the root.
  const uint64_t n = std::min<uint64_t>(d.frame, a.frameCount());
  uint64_t deleted_index;
  if (n <= 1) {
    // The first extra frame becomes the new root. Its pixel buffer changes hands without a copy,
    // so its list entry is removed but its data must not be freed.
    const Animation::Frame first = a.frames[0];
    // Subtracted before deinit, while the size can still be read.
    storage.total_bytes -= img->data.byteSize();
    img->data.deinit(t.alloc);
    img->data = first.data;
    a.root_gap = first.gap;
    a.frames.orderedRemove(0);
    deleted_index = 0;
  } else {
    // Frame n sits at n - 2 in the list but has playback index n - 1: frame 3 is frames[1] and
    // index 2.
    PixelData& gone = a.frames[size_t(n - 2)].data;
    storage.total_bytes -= gone.byteSize();
    gone.deinit(t.alloc);
    a.frames.orderedRemove(size_t(n - 2));
    deleted_index = n - 1;
  }
  storage.touch();
  // The root is index 0 and is not in the list, so the list's size is also the last index.
  const uint64_t last = a.frames.size();  // index of the last frame
  // With three frames and index 2 current, deleting frame 3 leaves 1 as the last index, and
  // playback falls back to it.
  if (a.current_frame > last) {
    a.current_frame = uint32_t(last);
    resetTiming(a);
    img->generation = storage.generation;
  } else if (deleted_index < a.current_frame) {
    // The frames behind the deleted one moved down. With four frames and index 2 current, deleting
    // the root makes it index 1; the picture is the same, so timing and generation stay.
    a.current_frame--;
  } else if (deleted_index == a.current_frame) {
    // The following frame has moved into this index, so the index stays but a different picture is
    // current.
    resetTiming(a);
    img->generation = storage.generation;
  }
}

}  // namespace brivant::terminal::kitty::graphics_exec
