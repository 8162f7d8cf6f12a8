// The readers of the kitty image media that name something outside the terminal: regular
// files, temporary files (deleted once read) and POSIX shared-memory objects (unlinked once
// opened). The program in the terminal chooses the names, so every reader opens without
// waiting (a FIFO or a device cannot stall the terminal) and without taking a controlling
// terminal, judges what it actually opened (its real path and its type), and a temporary file
// is deleted only while its path still names the file that was read.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "datastruct/ArrayList.h"
#include "kitty/graphics_command.h"
#include "lib/TinyIo.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::kitty::graphics_media {

// Size `S` and offset `O` of a transmission: how much to read (0: the rest) and from where.
struct Range {
  uint64_t size = 0;
  uint64_t offset = 0;
};

// What a shared-memory read needs to know of the image to size an unsized read.
struct ShapeHint {
  graphics_command::Format format = graphics_command::Format::rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  bool compressed = false;
};

// The real path of an opened file, refused (InvalidData) under /proc/, /sys/ or /dev/ other
// than /dev/shm/.
[[nodiscard]] Result<std::string_view> validatedFilePath(std::string_view real_path);

// Whether a real path lies in one of the temporary directories: /tmp, /dev/shm, /private/tmp
// or `temp_dir` (as given, then by its own real path).
[[nodiscard]] bool inTemporaryDirectory(lib::Io io, std::string_view real_path,
                                        std::string_view temp_dir);

// The bytes of an object of `object_len` bytes a shared-memory read takes: (offset, length).
[[nodiscard]] Result<Range> sharedMemoryRange(Range request, uint64_t object_len,
                                              const ShapeHint& shape);

// Reads a regular file into `out`. InvalidData for anything refused, OutOfMemory when the
// bytes cannot be held.
[[nodiscard]] Result<void> readFile(Allocator alloc, lib::Io io, std::string_view path, Range range,
                                    datastruct::ArrayList<uint8_t>& out);

// Reads a temporary file (in a temporary directory, named with "tty-graphics-protocol") into
// `out` and deletes it. TemporaryFileNotInTempDir and TemporaryFileNotNamedCorrectly leave
// the file alone.
[[nodiscard]] Result<void> readTemporaryFile(Allocator alloc, lib::Io io, std::string_view path,
                                             std::string_view temp_dir, Range range,
                                             datastruct::ArrayList<uint8_t>& out);

// Reads a POSIX shared-memory object into `out`; once opened, the object is unlinked whatever
// the outcome.
[[nodiscard]] Result<void> readSharedMemory(std::string_view name, Range range,
                                            const ShapeHint& shape,
                                            datastruct::ArrayList<uint8_t>& out);

}  // namespace brivant::terminal::kitty::graphics_media
