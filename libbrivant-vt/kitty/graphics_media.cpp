/*
 * Reads image bytes from files, temporary files and shared-memory objects and appends them to a
 * list the caller owns. Both file readers open first, then judge the real path and type of the
 * descriptor they hold, and read from that same descriptor, so a name that changes meaning later
 * cannot change what was checked. The temporary reader adds location and name checks before the
 * read and a guarded delete after it. Shared memory uses shm_open and pread directly, with the
 * range settled before a byte is copied. Errors from opening, stat and reading are logged by name
 * and reach the caller as InvalidData.
 */
#include "kitty/graphics_media.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "kitty/graphics_image.h"
#include "lib/log.h"

namespace brivant::terminal::kitty::graphics_media {
namespace {

constexpr auto kLog = log::scoped("kitty_gfx");
constexpr size_t kPathCapacity = 1024;
constexpr size_t kReadBuffer = 4096;
// Searched for as a substring, so a name may carry a suffix, as in tty-graphics-protocol-1.
constexpr std::string_view kTemporaryName = "tty-graphics-protocol";

using graphics_image::kMaxSize;
using lib::FileKind;
using lib::Handle;

std::string_view kindName(FileKind k) {
  switch (k) {
    case FileKind::block_device:
      return "block_device";
    case FileKind::character_device:
      return "character_device";
    case FileKind::directory:
      return "directory";
    case FileKind::named_pipe:
      return "named_pipe";
    case FileKind::sym_link:
      return "sym_link";
    case FileKind::file:
      return "file";
    case FileKind::unix_domain_socket:
      return "unix_domain_socket";
    case FileKind::unknown:
      break;
  }
  return "unknown";
}

// strerrorname_np gives the symbolic name, such as ENOENT, and null for a number it does not know;
// a string_view must not be built from that null.
std::string_view errnoName(int e) {
  const char* name = strerrorname_np(e);
  return name != nullptr ? std::string_view(name) : std::string_view("unknown");
}

// The descriptor of an opened file, closed on every path.
struct OpenFile {
  lib::Io io;
  // Stays negative until an open succeeds, so the destructor closes nothing after a failed one.
  Handle fd = -1;
  ~OpenFile() {
    if (fd >= 0) io.ops().fileClose(std::span<const Handle>(&fd, 1));
  }
};

// The 1024-byte buffer of a real path, released on every path.
struct PathBuffer {
  Allocator alloc;
  // The view openValidated returns points into this buffer, so the owner has to outlive every use
  // of the real path; both readers declare it in their own scope for that reason.
  std::span<char> buf;
  ~PathBuffer() { alloc.free(buf); }
};

// Opens `path` for reading without waiting and without taking a controlling terminal, and
// takes the real path of what was opened into `path_buf`. Returns the validated real path.
Result<std::string_view> openValidated(lib::Io io, std::string_view path, OpenFile& file,
                                       PathBuffer& path_buf) {
  path_buf.buf = BRIVANT_TRY(path_buf.alloc.alloc<char>(kPathCapacity));
  lib::OpenOptions options;
  options.follow_symlinks = true;
  options.allow_directory = true;  // refused below by its type, not by the open
  options.nonblocking = true;
  auto fd = io.ops().dirOpenFile(lib::tinyio::posix::kCwd, path, options);
  if (!fd) {
    kLog.warn("failed to open image file: ", fd.error());
    return fail(Error::InvalidData);
  }
  // Stored before any check, so the caller's OpenFile closes the descriptor on each failure below.
  file.fd = *fd;
  // Asked of the descriptor and not of `path`, which could be relinked between the open and this
  // call.
  auto len = io.ops().fileRealPath(file.fd, path_buf.buf);
  Result<std::string_view> valid =
      len ? validatedFilePath(std::string_view(path_buf.buf.data(), *len))
          : Result<std::string_view>(fail(len.error()));
  if (!valid) {
    kLog.warn("failed to validate image file path: ", valid.error());
    return fail(Error::InvalidData);
  }
  return *valid;
}

// The opened file's identity, refused unless it is a regular file.
Result<lib::Stat> statRegular(lib::Io io, Handle fd) {
  auto st = io.ops().fileStat(fd);
  if (!st) {
    kLog.warn("failed to stat file: ", st.error());
    return fail(Error::InvalidData);
  }
  if (st->kind != FileKind::file) {
    kLog.warn("file is not a regular file kind=", kindName(st->kind));
    return fail(Error::InvalidData);
  }
  return *st;
}

// Seeks to the offset and reads exactly `size` bytes, or with size 0 the rest of the file (at
// most kMaxSize bytes), through a 4096-byte buffer.
Result<void> readOpened(lib::Io io, Handle fd, Range range, datastruct::ArrayList<uint8_t>& out) {
  // Offset 0 skips the seek and relies on a freshly opened descriptor standing at the start.
  if (range.offset != 0) {
    if (auto r = io.ops().fileSeekTo(fd, range.offset); !r) {
      kLog.warn("failed to seek to offset ", range.offset, ": ", r.error());
      return fail(Error::InvalidData);
    }
  }
  // Caps a sized read up front; an unsized one has no known length and is checked piece by piece
  // in the loop.
  if (range.size > kMaxSize) return fail(Error::InvalidData);
  std::array<uint8_t, kReadBuffer> buf;
  uint64_t got = 0;
  for (;;) {
    uint64_t want = buf.size();
    if (range.size != 0) {
      if (got == range.size) return {};
      // Never asks for more than is still owed: a size of 10000 is requested as 4096, 4096 and
      // 1808 when each read is full, and a short read just adds a round.
      want = std::min<uint64_t>(want, range.size - got);
    }
    const std::span<uint8_t> piece(buf.data(), size_t(want));
    auto n = io.ops().fileReadStreaming(fd, std::span<const std::span<uint8_t>>(&piece, 1));
    if (!n) {
      // The end of the file arrives as an error, not as a count of 0. It completes an unsized read
      // but means a sized one came up short.
      if (range.size == 0 && n.error() == Error::EndOfStream) return {};
      kLog.warn("failed to read image file: ", n.error());
      return fail(Error::InvalidData);
    }
    // Tested before the append, so a file of exactly kMaxSize bytes passes and a longer one adds
    // nothing past the limit. Pieces appended earlier stay in `out` on failure.
    if (range.size == 0 && got + *n > kMaxSize) {
      kLog.warn("failed to read image file: null");
      return fail(Error::InvalidData);
    }
    if (!out.appendSlice(std::span<const uint8_t>(buf.data(), *n))) {
      return fail(Error::OutOfMemory);
    }
    got += *n;
  }
}

// Deletes the temporary file at `real_path` only while that path still names the regular file
// that was opened (same device and inode); a directory is never removed.
void deleteTemporary(lib::Io io, std::string_view real_path, const Result<lib::Stat>& opened) {
  // Looks the path up afresh, since `opened` describes the descriptor and the name may lead
  // elsewhere by now.
  auto now = io.ops().dirStatFile(lib::tinyio::posix::kCwd, real_path);
  Result<void> r{};
  if (!opened) {
    r = fail(opened.error());
  } else if (!now) {
    r = fail(now.error());
  } else if (now->kind == FileKind::directory) {
    r = fail(Error::IsDir);
  } else if (now->kind != FileKind::file || now->device != opened->device ||
             now->inode != opened->inode) {
    r = fail(Error::PathAlreadyExists);  // another file took the name since it was read
  } else {
    r = io.ops().dirDeleteFile(lib::tinyio::posix::kCwd, real_path);
  }
  // A failed delete is only logged; the caller still returns the result of the read.
  if (!r) kLog.warn("failed to delete temporary file: ", r.error());
}

bool within(std::string_view path, std::string_view dir) {
  if (dir.empty() || !path.starts_with(dir)) return false;
  // Requires a component boundary: for dir /tmp, /tmp/a has a slash at index 4 and matches, while
  // /tmpfoo has an f there and does not.
  return path.size() == dir.size() || path[dir.size()] == '/';
}

}  // namespace

Result<std::string_view> validatedFilePath(std::string_view real_path) {
  // The trailing slashes keep names that merely begin alike, such as /procx or /devices/x, from
  // being refused.
  if (real_path.starts_with("/proc/") || real_path.starts_with("/sys/") ||
      (real_path.starts_with("/dev/") && !real_path.starts_with("/dev/shm/"))) {
    return fail(Error::InvalidData);
  }
  return real_path;
}

bool inTemporaryDirectory(lib::Io io, std::string_view real_path, std::string_view temp_dir) {
  for (std::string_view dir : {"/tmp", "/dev/shm", "/private/tmp"}) {
    if (within(real_path, dir)) return true;
  }
  if (temp_dir.empty()) return false;
  if (within(real_path, temp_dir)) return true;
  std::array<char, kPathCapacity> buf;
  // `real_path` is already resolved, so a `temp_dir` reached through a symbolic link can match
  // only after being resolved too. If that fails, the answer is no.
  auto len = io.ops().dirRealPathFile(lib::tinyio::posix::kCwd, temp_dir, buf);
  return len && within(real_path, std::string_view(buf.data(), *len));
}

Result<Range> sharedMemoryRange(Range request, uint64_t object_len, const ShapeHint& shape) {
  uint64_t expected = 0;
  const bool png = shape.format == graphics_command::Format::png;
  if (!png) {
    // Bounding both sides first keeps the 64-bit product below from wrapping.
    if (shape.width > graphics_image::kMaxDimension ||
        shape.height > graphics_image::kMaxDimension) {
      return fail(Error::DimensionsTooLarge);
    }
    expected = uint64_t(shape.width) * shape.height * graphics_image::bytesPerPixel(shape.format);
  }
  // Must come before the subtractions below, which are unsigned and would wrap to a huge length.
  if (request.offset > object_len) return fail(Error::InvalidData);
  uint64_t len = request.size;
  // Only uncompressed pixels have a length known from the shape: 2 x 2 rgba gives 16. Compressed
  // or png data takes what follows the offset, so 100 bytes at offset 10 give 90.
  if (len == 0) len = shape.compressed || png ? object_len - request.offset : expected;
  // Compares with the remainder instead of adding offset and length, a sum that could wrap. With
  // 100 bytes and offset 90, a length of 16 exceeds the 10 left and is refused.
  if (len > kMaxSize || len > object_len - request.offset) return fail(Error::InvalidData);
  return Range{len, request.offset};
}

Result<void> readFile(Allocator alloc, lib::Io io, std::string_view path, Range range,
                      datastruct::ArrayList<uint8_t>& out) {
  OpenFile file{io};
  PathBuffer path_buf{alloc, {}};
  BRIVANT_TRY(openValidated(io, path, file, path_buf));
  BRIVANT_TRY(statRegular(io, file.fd));
  return readOpened(io, file.fd, range, out);
}

Result<void> readTemporaryFile(Allocator alloc, lib::Io io, std::string_view path,
                               std::string_view temp_dir, Range range,
                               datastruct::ArrayList<uint8_t>& out) {
  OpenFile file{io};
  PathBuffer path_buf{alloc, {}};
  const std::string_view real = BRIVANT_TRY(openValidated(io, path, file, path_buf));
  // This check and the name check return before the delete step, so a file that fails them is left
  // in place.
  if (!inTemporaryDirectory(io, real, temp_dir)) return fail(Error::TemporaryFileNotInTempDir);
  if (real.find(kTemporaryName) == std::string_view::npos) {
    return fail(Error::TemporaryFileNotNamedCorrectly);
  }
  // Kept instead of returned at once, because a refused or failed read still has to reach the
  // delete step.
  const Result<lib::Stat> st = statRegular(io, file.fd);
  Result<void> r = st ? readOpened(io, file.fd, range, out) : Result<void>(fail(st.error()));
  // statRegular also fails for a file of the wrong type, so the identity is fetched again here for
  // deleteTemporary to compare.
  auto opened = st ? st : io.ops().fileStat(file.fd);
  deleteTemporary(io, real, opened);
  return r;
}

Result<void> readSharedMemory(std::string_view name, Range range, const ShapeHint& shape,
                              datastruct::ArrayList<uint8_t>& out) {
  // 255 bytes plus the terminator fill `cname` exactly, and an embedded NUL would make shm_open
  // see a shorter name than the one given.
  if (name.empty() || name.size() > 255 || name == "/" ||
      name.find('\0') != std::string_view::npos) {
    kLog.warn("invalid shared memory name");
    return fail(Error::InvalidData);
  }
  char cname[256];
  std::memcpy(cname, name.data(), name.size());
  cname[name.size()] = 0;
  // Without waiting: a FIFO placed under the shared-memory directory cannot stall the terminal.
  const int fd = ::shm_open(cname, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0) {
    kLog.warn("unable to open shared memory ", name, ": ", errnoName(errno));
    return fail(Error::InvalidData);
  }
  // Created only after a successful open, so a name that could not be opened is not unlinked. It
  // points at `cname`, which is declared earlier and therefore still exists when the destructor
  // runs.
  struct Opened {
    int fd;
    const char* name;
    ~Opened() {
      ::shm_unlink(name);
      ::close(fd);
    }
  } opened{fd, cname};

  struct stat st;
  if (::fstat(fd, &st) != 0) {
    kLog.warn("unable to fstat shared memory ", name, ": ", errnoName(errno));
    return fail(Error::InvalidData);
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) return fail(Error::InvalidData);
  const Range r = BRIVANT_TRY(sharedMemoryRange(range, uint64_t(st.st_size), shape));
  // Read, not mapped: a program that shrinks the object while it is copied makes a read come
  // up short, where touching a mapping past the new end would kill the terminal (SIGBUS).
  if (!out.ensureUnusedCapacity(size_t(r.size))) return fail(Error::OutOfMemory);
  uint64_t got = 0;
  // Each pread writes into the reserved space behind out.size(), and the resize then takes those
  // bytes in. A range of length 0 skips the loop and succeeds with nothing added.
  while (got < r.size) {
    const ssize_t n =
        ::pread(fd, out.data() + out.size(), size_t(r.size - got), off_t(r.offset + got));
    if (n < 0 && errno == EINTR) continue;
    // A count of 0 means the object now ends before the range that fstat had allowed.
    if (n <= 0) {
      kLog.warn("unable to read shared memory ", name, ": ",
                n < 0 ? errnoName(errno) : std::string_view("EndOfStream"));
      return fail(Error::InvalidData);
    }
    BRIVANT_TRY(out.resize(out.size() + size_t(n)));
    got += uint64_t(n);
  }
  return {};
}

}  // namespace brivant::terminal::kitty::graphics_media
