/*
 * Turns a transmission into a finished image in two stages. init copies the parameters and gathers
 * the raw bytes, either from the payload or through a media reader; a chunked direct transfer adds
 * more with addData. complete then inflates if needed, checks dimensions and length, and hands the
 * buffer to the returned Image. Until then the bytes belong to the LoadingImage, afterwards to the
 * Image, which must be released with the same allocator.
 */
#include "kitty/graphics_image.h"

#include "kitty/graphics_media.h"
#include "kitty/graphics_zlib.h"
#include "lib/log.h"

namespace brivant::terminal::kitty::graphics_image {

std::optional<std::span<const uint8_t>> Image::frameData(uint32_t n) const {
  if (n == 0) return std::nullopt;
  const PixelData* d = &data;
  if (n >= 2) {
    // n is at least 2 here, so the unsigned subtraction cannot wrap. With three animation frames,
    // n = 4 is the last one, and n = 5 gives 3 >= 3 and no data.
    if (animation == nullptr || n - 2 >= animation->frames.size()) return std::nullopt;
    d = &animation->frames[n - 2].data;
  }
  // Pending data has an empty span, which would otherwise look like a frame of zero bytes.
  if (d->pending) return std::nullopt;
  return std::span<const uint8_t>(d->bytes);
}

void Image::deinit(Allocator alloc) {
  data.deinit(alloc);
  if (animation != nullptr) {
    // The frames are released before the object that lists them, and the pointer is cleared so
    // that a repeated call does not destroy it twice.
    animation->deinit(alloc);
    alloc.destroy(animation);
    animation = nullptr;
  }
}

}  // namespace brivant::terminal::kitty::graphics_image

// ---- Loading.

namespace brivant::terminal::kitty::graphics_image {
namespace {

constexpr auto kLog = log::scoped("kitty_gfx");

using graphics_command::Transmission;

}  // namespace

Result<LoadingImage> LoadingImage::init(Allocator alloc, lib::Io io, const Transmission& t,
                                        std::span<const uint8_t> payload,
                                        const MediumOptions& medium, uint8_t quiet) {
  if (t.format_invalid) return fail(Error::UnsupportedFormat);
  LoadingImage l(alloc);
  l.image.id = t.image_id;
  l.image.number = t.image_number;
  // Width and height are taken over unchecked; complete() judges them once all data is there.
  l.image.width = t.width;
  l.image.height = t.height;
  l.image.format = t.format;
  l.image.compression = t.compression;
  if (t.evict_first) l.image.flags |= Image::kEvictFirst;
  l.quiet = quiet;
  l.response = graphics_command::GraphicsResponse{
      .image_id = t.image_id, .image_number = t.image_number, .placement_id = t.placement_id};

  using Medium = Transmission::Medium;
  if (t.medium == Medium::direct) {
    BRIVANT_TRY(l.addData(payload));
    return l;
  }
  // No PNG decoder is installed, so a PNG can only come as direct data (and is refused when
  // completed).
  if (t.format == graphics_command::Format::png) return fail(Error::UnsupportedMedium);
  const bool allowed = t.medium == Medium::file             ? medium.file
                       : t.medium == Medium::temporary_file ? !medium.temp_dir.empty()
                                                            : medium.shared_memory;
  if (!allowed) return fail(Error::UnsupportedMedium);
  const std::string_view name(reinterpret_cast<const char*>(payload.data()), payload.size());
  // A C-style path ends at its first NUL, so "/t\0x" would name "/t", a different file from the
  // one requested.
  if (name.find('\0') != std::string_view::npos) {
    kLog.warn("invalid image path: BadPathName");
    return fail(Error::InvalidData);
  }
  const graphics_media::Range range{t.size, t.offset};
  switch (t.medium) {
    case Medium::file:
      BRIVANT_TRY(graphics_media::readFile(alloc, io, name, range, l.data));
      break;
    case Medium::temporary_file:
      BRIVANT_TRY(
          graphics_media::readTemporaryFile(alloc, io, name, medium.temp_dir, range, l.data));
      break;
    case Medium::shared_memory:
      BRIVANT_TRY(graphics_media::readSharedMemory(
          name, range,
          graphics_media::ShapeHint{t.format, t.width, t.height,
                                    t.compression == Transmission::Compression::zlib_deflate},
          l.data));
      break;
    case Medium::direct:
      break;
  }
  return l;
}

Result<void> LoadingImage::addData(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  // The sum is widened to 64 bits so that it cannot wrap where size_t is smaller. Reaching
  // kMaxSize exactly is still allowed.
  if (uint64_t(data.size()) + bytes.size() > kMaxSize) {
    kLog.warn("image data too large max_size=", kMaxSize);
    return fail(Error::InvalidData);
  }
  return data.appendSlice(bytes);
}

Result<Image> LoadingImage::complete() {
  const Allocator alloc = data.allocator();
  const uint64_t bpp = bytesPerPixel(image.format);
  const bool png = image.format == Format::png;
  auto dimsKnown = [&] {
    return image.width >= 1 && image.width <= kMaxDimension && image.height >= 1 &&
           image.height <= kMaxDimension;
  };

  std::span<uint8_t> bytes;
  if (image.compression == graphics_command::Transmission::Compression::zlib_deflate) {
    // Usable dimensions give at most 10000 * 10000 * 4 = 400000000 bytes, below kMaxSize.
    // Otherwise 0 is passed, and the dimension error is reported further down.
    const uint64_t expected = !png && dimsKnown() ? uint64_t(image.width) * image.height * bpp : 0;
    bytes = BRIVANT_TRY(graphics_zlib::inflate(alloc, data.items(), expected, kMaxSize));
    // The compressed input can go only after inflate has read it; if inflate fails, it stays with
    // the LoadingImage.
    data.deinit();
    image.compression = graphics_command::Transmission::Compression::none;
  } else {
    bytes = BRIVANT_TRY(data.toOwnedSlice());
  }
  // From here the buffer belongs to this function alone, so every error return must free it
  // through this helper.
  auto failWith = [&](Error e) -> Result<Image> {
    alloc.free(bytes);
    return fail(e);
  };

  if (png) return failWith(Error::UnsupportedFormat);
  if (image.width == 0 || image.height == 0) return failWith(Error::DimensionsRequired);
  if (image.width > kMaxDimension || image.height > kMaxDimension) {
    return failWith(Error::DimensionsTooLarge);
  }
  // Multiplied only after the range checks, which keep the product far from overflow.
  const uint64_t expected = uint64_t(image.width) * image.height * bpp;
  if (frame_load) {
    if (bytes.size() < expected) {
      kLog.warn("insufficient frame data image id=", image.id, " expected_len=", expected,
                " actual_len=", bytes.size());
      return failWith(Error::InsufficientData);
    }
    if (bytes.size() > expected) {
      auto cut = alloc.realloc(bytes, size_t(expected));
      // A failed realloc leaves the old block in place, and failWith frees it.
      if (!cut) return failWith(Error::OutOfMemory);
      bytes = *cut;
    }
  } else if (bytes.size() != expected) {
    kLog.warn("unexpected length image id=", image.id, " width=", image.width,
              " height=", image.height, " bpp=", bpp, " expected_len=", expected,
              " actual_len=", bytes.size());
    return failWith(Error::InvalidData);
  }
  Image out = image;
  out.data = PixelData{bytes, 0, false};
  // The struct copy above is shallow, so the loader's pixel data is emptied to keep its deinit
  // away from the returned bytes.
  image.data = {};
  return out;
}

}  // namespace brivant::terminal::kitty::graphics_image
