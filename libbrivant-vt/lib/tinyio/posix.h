// The POSIX calls behind the library's I/O backend: opening, reading, examining and deleting
// the files the kitty graphics protocol names. Each maps the errno values it can meet onto the
// library's error names; EINTR retries; any other errno is Unexpected.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/error.h"

namespace brivant::lib::tinyio::posix {

using Handle = int;
inline constexpr Handle kCwd = AT_FDCWD;

// Paths become NUL-terminated in a buffer of this size; a longer one is NameTooLong.
inline constexpr size_t kPathBuffer = 1024;

struct OpenOptions {
  enum class Mode : uint8_t { read_only, write_only, read_write };
  Mode mode = Mode::read_only;
  bool follow_symlinks = false;
  bool allow_ctty = false;
  bool allow_directory = false;
  bool lock = false;         // file locks are not offered: FileLocksUnsupported
  bool nonblocking = false;  // O_NONBLOCK: opening a FIFO or a device does not wait
};

enum class FileKind : uint8_t {
  block_device,
  character_device,
  directory,
  named_pipe,
  sym_link,
  file,
  unix_domain_socket,
  unknown,
};

struct Stat {
  uint64_t size;
  uint64_t inode;
  uint32_t mode;
  FileKind kind;
  int64_t atime_ns;
  int64_t mtime_ns;
  int64_t ctime_ns;
  uint64_t device;  // with inode, names the file
};

[[nodiscard]] Result<Handle> dirOpenFile(Handle dir, std::string_view path, OpenOptions options);
void dirClose(std::span<const Handle> handles);
void fileClose(std::span<const Handle> handles);
[[nodiscard]] Result<Stat> fileStat(Handle file);
[[nodiscard]] Result<uint64_t> fileLength(Handle file);
// Reads at `offset` into the non-empty buffers (at most 8 per call); returns the byte count.
[[nodiscard]] Result<size_t> fileReadPositional(Handle file,
                                                std::span<const std::span<uint8_t>> bufs,
                                                uint64_t offset);
// Reads from the current position; 0 bytes read is EndOfStream.
[[nodiscard]] Result<size_t> fileReadStreaming(Handle file,
                                               std::span<const std::span<uint8_t>> bufs);
[[nodiscard]] Result<void> fileSeekTo(Handle file, uint64_t offset);
[[nodiscard]] Result<void> fileSeekBy(Handle file, int64_t offset);
// The file's path, copied into `out`; returns its length.
[[nodiscard]] Result<size_t> fileRealPath(Handle file, std::span<char> out);
[[nodiscard]] Result<size_t> dirRealPathFile(Handle dir, std::string_view path,
                                             std::span<char> out);
[[nodiscard]] Result<void> dirDeleteFile(Handle dir, std::string_view path);
// Examines the entry a path names without following a final symbolic link.
[[nodiscard]] Result<Stat> dirStatFile(Handle dir, std::string_view path);

// Turns a path into a NUL-terminated string in `buf`: NameTooLong when it does not fit,
// BadPathName when it holds a NUL byte (which would silently cut the path short).
[[nodiscard]] Result<const char*> toCString(std::string_view path,
                                            std::span<char, kPathBuffer> buf);

}  // namespace brivant::lib::tinyio::posix
