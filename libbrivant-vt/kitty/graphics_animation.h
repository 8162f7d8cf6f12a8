// The animation state of a kitty image: its extra frames (full-size RGBA canvases) and the
// playback fields the render side reads. Frames are created, composed and deleted by the
// animation commands; the storage reads their sizes and frees them with the image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "datastruct/ArrayList.h"
#include "kitty/graphics_image_data.h"

namespace brivant::terminal::kitty::graphics_animation {

struct Animation {
  enum class State : uint32_t { stopped = 0, loading = 1, running = 2 };

  struct Frame {
    graphics_image::PixelData data;  // RGBA, image width x height; owned
    uint32_t gap = 0;                // milliseconds
  };

  explicit Animation(Allocator alloc) : frames(alloc) {}

  datastruct::ArrayList<Frame> frames;
  uint64_t timing_start = 0;
  uint64_t timing_elapsed = 0;
  uint32_t root_gap = 0;       // gap of frame 1, the image's own data
  uint32_t current_frame = 0;  // 0 the root frame, i list entry i - 1
  uint32_t max_loops = 0;
  uint32_t loops_played = 0;
  State state = State::stopped;

  // Frames including the root.
  uint64_t frameCount() const { return uint64_t(frames.size()) + 1; }

  void setGapAt(uint32_t index, uint32_t gap) {
    if (index == 0) {
      root_gap = gap;
    } else if (index - 1 < frames.size()) {
      frames[index - 1].gap = gap;
    }
  }

  // Bytes held by the frames (expected lengths for pending ones).
  uint64_t byteSize() const {
    uint64_t total = 0;
    for (const Frame& f : frames) total += f.data.byteSize();
    return total;
  }

  // Frees every frame's data; the list itself goes with the animation.
  void deinit(Allocator alloc) {
    for (Frame& f : frames) f.data.deinit(alloc);
    frames.deinit();
  }
};

}  // namespace brivant::terminal::kitty::graphics_animation
