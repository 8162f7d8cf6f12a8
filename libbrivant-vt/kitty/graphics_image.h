// A kitty image as the storage keeps it (`Image`), and the image under construction while its
// data arrives (`LoadingImage`). Loading, decompression and the media readers fill a
// LoadingImage and complete it into an Image; the storage owns Images once stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "datastruct/ArrayList.h"
#include "kitty/graphics_animation.h"
#include "kitty/graphics_command.h"
#include "kitty/graphics_image_data.h"
#include "lib/TinyIo.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::kitty::graphics_image {

using graphics_command::Format;

// Largest buffer any image load may produce (chunks, files, inflated data, decoded PNG).
inline constexpr uint64_t kMaxSize = 419430400;
// Largest width or height in pixels.
inline constexpr uint32_t kMaxDimension = 10000;

// Bytes per pixel of a format; 0 for png (encoded, no fixed size).
constexpr uint32_t bytesPerPixel(Format f) {
  switch (f) {
    case Format::rgb:
      return 3;
    case Format::rgba:
      return 4;
    case Format::png:
      return 0;
    case Format::gray_alpha:
      return 2;
    case Format::gray:
      return 1;
  }
  return 0;
}

// Which media a screen accepts besides direct data; set by the embedder, copied from the
// terminal's options into each screen's storage. The directory's bytes belong to the terminal.
struct MediumOptions {
  std::string_view temp_dir;  // at most 1024 bytes; empty: temporary files refused
  bool file = false;
  bool shared_memory = false;
};

struct Image {
  // Bits of `flags`: evict-first mark, id assigned by the terminal, then the placement count.
  static constexpr uint32_t kEvictFirst = 1u << 0;
  static constexpr uint32_t kImplicitId = 1u << 1;
  static constexpr uint32_t kPlacementUnit = 1u << 2;
  static constexpr uint32_t kMaxPlacements = UINT32_MAX >> 2;

  PixelData data;
  uint64_t generation = 0;         // storage generation of its last visible change
  uint64_t stored_generation = 0;  // storage generation when it was stored
  graphics_animation::Animation* animation = nullptr;  // owned, created on first use
  uint32_t id = 0;
  uint32_t number = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  Format format = Format::rgba;
  graphics_command::Transmission::Compression compression =
      graphics_command::Transmission::Compression::none;
  uint32_t flags = 0;

  bool evictFirst() const { return flags & kEvictFirst; }
  bool implicitId() const { return flags & kImplicitId; }
  uint32_t placementCount() const { return flags >> 2; }
  bool placementCountFull() const { return placementCount() == kMaxPlacements; }
  void addPlacementRef() { flags += kPlacementUnit; }
  void dropPlacementRef() { flags -= kPlacementUnit; }
  void clearPlacementCount() { flags &= kEvictFirst | kImplicitId; }

  // Root data plus every animation frame (expected lengths while pending).
  uint64_t byteSize() const {
    return data.byteSize() + (animation != nullptr ? animation->byteSize() : 0);
  }

  // Frame n: 1 is the root image, n >= 2 animation frame n - 2; none for 0, a missing frame or
  // pending data.
  std::optional<std::span<const uint8_t>> frameData(uint32_t n) const;

  // Frees the pixel data, every frame and the animation.
  void deinit(Allocator alloc);
};

// An image whose data is still arriving (a chunked direct transfer lives in the storage
// between commands).
struct LoadingImage {
  explicit LoadingImage(Allocator alloc) : data(alloc) {}

  Image image;  // id, number, width, height, format, compression, evict-first mark
  datastruct::ArrayList<uint8_t> data;                      // at most kMaxSize bytes
  std::optional<graphics_command::DisplayControl> display;  // transmit_and_display only
  uint8_t quiet = 0;                            // quiet level of the first command of the transfer
  graphics_command::GraphicsResponse response;  // template: "OK" and the first command's ids
  bool frame_load = false;                      // loading an animation frame
  graphics_command::FrameControl frame;         // its parameters
  uint64_t target_generation = 0;               // generation of the target image at the start

  // Starts a load from a transmission: a format flagged invalid is UnsupportedFormat; direct
  // data is appended from `payload`; for the other media `payload` names the file or object,
  // which must be allowed by `medium` (else UnsupportedMedium) and is read at once. The
  // response template is "OK" with the transmission's ids.
  [[nodiscard]] static Result<LoadingImage> init(Allocator alloc, lib::Io io,
                                                 const graphics_command::Transmission& t,
                                                 std::span<const uint8_t> payload,
                                                 const MediumOptions& medium, uint8_t quiet);

  // Appends a chunk; InvalidData (keeping what arrived) when the total would pass kMaxSize.
  [[nodiscard]] Result<void> addData(std::span<const uint8_t> bytes);

  // Finishes the image: inflates zlib data, checks the dimensions and the data length (an
  // animation frame needs at least width x height x bytes per pixel and is cut to it; an image
  // exactly that). The data passes to the returned image, whose bytes the caller then owns.
  // Errors: OutOfMemory, UnsupportedFormat, DecompressionFailed, DimensionsRequired,
  // DimensionsTooLarge, InsufficientData, InvalidData.
  [[nodiscard]] Result<Image> complete();

  // Frees the data buffer and the image under construction.
  void deinit(Allocator alloc) {
    data.deinit();
    image.deinit(alloc);
  }
};

}  // namespace brivant::terminal::kitty::graphics_image
