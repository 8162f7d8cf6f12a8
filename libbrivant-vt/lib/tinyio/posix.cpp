/*
 * Wraps file system calls so that each returns either its value or a library error picked from
 * errno. Paths first go through toCString into a stack buffer, then to the system call, and a
 * failure goes through the table for that kind of call. The tables are separate because one errno
 * can mean different things: EBUSY is DeviceBusy on open but FileBusy on delete. No state is kept
 * between calls; a handle from dirOpenFile belongs to the caller until it is closed.
 */
#include "lib/tinyio/posix.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace brivant::lib::tinyio::posix {

namespace {

// Collects at most 8 non-empty buffers as an iovec list.
size_t gather(std::span<const std::span<uint8_t>> bufs, struct iovec (&iov)[8]) {
  size_t n = 0;
  for (auto b : bufs) {
    if (b.empty()) continue;
    // Tested after the empty check, so empty buffers take no slot. With ten non-empty buffers the
    // last two stay untouched, and the caller learns this only from the byte count.
    if (n == 8) break;
    iov[n++] = {b.data(), b.size()};
  }
  return n;
}

Error openError(int e) {
  switch (e) {
    case EPERM: return Error::PermissionDenied;
    case ENOENT:
    case ESRCH: return Error::FileNotFound;
    case ENXIO:
    case ENODEV: return Error::NoDevice;
    case ENOMEM: return Error::SystemResources;
    case EACCES: return Error::AccessDenied;
    case EBUSY: return Error::DeviceBusy;
    case EEXIST: return Error::PathAlreadyExists;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case EINVAL:
    case EILSEQ: return Error::BadPathName;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ETXTBSY: return Error::FileBusy;
    case EFBIG:
    case EOVERFLOW: return Error::FileTooBig;
    case ENOSPC: return Error::NoSpaceLeft;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EMLINK:
    // With O_NOFOLLOW this is also what a path ending in a symbolic link gives, not just a real
    // loop.
    case ELOOP: return Error::SymLinkLoop;
    case EAGAIN: return Error::WouldBlock;
    case ENOTSUP: return Error::FileLocksUnsupported;
    case ENAMETOOLONG: return Error::NameTooLong;
    default: return Error::Unexpected;
  }
}

Error statError(int e) {
  switch (e) {
    case ENOMEM: return Error::SystemResources;
    case EACCES: return Error::AccessDenied;
    default: return Error::Unexpected;
  }
}

// The same errno reads differently for the two kinds of read: ESPIPE means Unseekable only when an
// offset was given, while the connection errors are named only for streaming reads.
Error readError(int e, bool positional) {
  switch (e) {
    case EIO: return Error::InputOutput;
    case ENXIO:
    case ESPIPE:
    case EOVERFLOW: return positional ? Error::Unseekable : Error::Unexpected;
    case EBADF: return Error::NotOpenForReading;
    case ENOMEM:
    case ENOBUFS: return Error::SystemResources;
    case EISDIR: return Error::IsDir;
    case EAGAIN: return Error::WouldBlock;
    case ECONNRESET: return positional ? Error::Unexpected : Error::ConnectionResetByPeer;
    case ENOTCONN: return positional ? Error::Unexpected : Error::SocketUnconnected;
    default: return Error::Unexpected;
  }
}

Error seekError(int e) {
  switch (e) {
    case ENXIO:
    case EINVAL:
    case ESPIPE:
    case EOVERFLOW: return Error::Unseekable;
    default: return Error::Unexpected;
  }
}

// Serves the readlink on /proc/self/fd, where a descriptor that is not open has no entry, so
// ENOENT there speaks of the handle.
Error realPathError(int e) {
  switch (e) {
    case ENOENT:
    case EBADF: return Error::FileNotFound;
    case ENOMEM: return Error::SystemResources;
    case EACCES: return Error::AccessDenied;
    case ENOSPC:
    case ERANGE: return Error::NameTooLong;
    default: return Error::Unexpected;
  }
}

Error realpathCallError(int e) {
  switch (e) {
    case ENOENT: return Error::FileNotFound;
    case EIO: return Error::InputOutput;
    case EACCES: return Error::AccessDenied;
    case ENOTDIR: return Error::NotDir;
    case ENOTSUP: return Error::OperationUnsupported;
    case ELOOP: return Error::SymLinkLoop;
    case ENAMETOOLONG: return Error::NameTooLong;
    default: return Error::Unexpected;
  }
}

// EPERM has no case here because dirDeleteFile settles it before calling.
Error deleteError(int e) {
  switch (e) {
    case ENOENT: return Error::FileNotFound;
    case EIO: return Error::FileSystem;
    case ENOMEM: return Error::SystemResources;
    case EACCES: return Error::AccessDenied;
    case EBUSY: return Error::FileBusy;
    case ENOTDIR: return Error::NotDir;
    case EISDIR: return Error::IsDir;
    case EROFS: return Error::ReadOnlyFileSystem;
    case ELOOP: return Error::SymLinkLoop;
    case ENAMETOOLONG: return Error::NameTooLong;
    case EILSEQ: return Error::BadPathName;
    default: return Error::Unexpected;
  }
}

FileKind kindOf(mode_t m) {
  switch (m & S_IFMT) {
    case S_IFBLK: return FileKind::block_device;
    case S_IFCHR: return FileKind::character_device;
    case S_IFDIR: return FileKind::directory;
    case S_IFIFO: return FileKind::named_pipe;
    case S_IFLNK: return FileKind::sym_link;
    case S_IFREG: return FileKind::file;
    case S_IFSOCK: return FileKind::unix_domain_socket;
    default: return FileKind::unknown;
  }
}

// Nanoseconds since the epoch. tv_nsec counts forward even before 1970, so a plain sum holds there
// too: -1 s with 500000000 ns gives -500000000.
int64_t nanos(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The path of an open descriptor, NUL-terminated, in `buf`; its length.
Result<size_t> descriptorPath(Handle fd, std::span<char, kPathBuffer> buf) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, buf.data(), buf.size());
  if (n < 0) return fail(realPathError(errno));
  // readlink cuts a long path short without an error and adds no NUL. A full buffer may therefore
  // be a cut path, and it would leave no room for the terminator, so 1023 bytes is the longest
  // accepted.
  if (static_cast<size_t>(n) >= buf.size()) return fail(Error::NameTooLong);
  buf[static_cast<size_t>(n)] = '\0';
  return static_cast<size_t>(n);
}

}  // namespace

// The result points into `buf`, so it is good only as long as that buffer. A path of 1023 bytes
// fits with its NUL; one of 1024 is refused.
Result<const char*> toCString(std::string_view path, std::span<char, kPathBuffer> buf) {
  if (path.size() >= buf.size()) return fail(Error::NameTooLong);
  if (path.find('\0') != std::string_view::npos) return fail(Error::BadPathName);
  // An empty view may carry a null pointer, which memcpy must not get.
  if (!path.empty()) std::memcpy(buf.data(), path.data(), path.size());
  buf[path.size()] = '\0';
  return buf.data();
}

Result<Handle> dirOpenFile(Handle dir, std::string_view path, OpenOptions options) {
  if (options.lock) return fail(Error::FileLocksUnsupported);
  char buf[kPathBuffer];
  const char* cpath = BRIVANT_TRY(toCString(path, buf));
  int flags = O_CLOEXEC;
  switch (options.mode) {
    case OpenOptions::Mode::read_only: flags |= O_RDONLY; break;
    case OpenOptions::Mode::write_only: flags |= O_WRONLY; break;
    case OpenOptions::Mode::read_write: flags |= O_RDWR; break;
  }
  // Affects only the last component of the path; links in the directories before it are still
  // followed.
  if (!options.follow_symlinks) flags |= O_NOFOLLOW;
  if (!options.allow_ctty) flags |= O_NOCTTY;
  int fd;
  do {
    fd = ::openat(dir, cpath, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(openError(errno));
  // Opening a directory read-only succeeds, so the kind has to be checked on the descriptor.
  // Asking the open descriptor rather than the path means the answer is about the very file that
  // was opened.
  if (!options.allow_directory) {
    auto st = fileStat(fd);
    // A failed stat is also a failed open, and the descriptor is closed on both paths. The error
    // sits in `st`, so close() changing errno cannot disturb it.
    if (!st || st->kind == FileKind::directory) {
      ::close(fd);
      return fail(st ? Error::IsDir : st.error());
    }
  }
  return fd;
}

void dirClose(std::span<const Handle> handles) {
  for (Handle h : handles) ::close(h);
}

void fileClose(std::span<const Handle> handles) {
  for (Handle h : handles) ::close(h);
}

Result<Stat> fileStat(Handle file) {
  struct stat st;
  int rc;
  do {
    rc = ::fstat(file, &st);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail(statError(errno));
  return Stat{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino),
              static_cast<uint32_t>(st.st_mode), kindOf(st.st_mode), nanos(st.st_atim),
              nanos(st.st_mtim), nanos(st.st_ctim)};
}

// On failure BRIVANT_TRY passes on the error of fileStat.
Result<uint64_t> fileLength(Handle file) { return BRIVANT_TRY(fileStat(file)).size; }

Result<size_t> fileReadPositional(Handle file, std::span<const std::span<uint8_t>> bufs,
                                  uint64_t offset) {
  struct iovec iov[8];
  const size_t n = gather(bufs, iov);
  // With nothing to fill, the call succeeds with 0 and the file is not touched.
  if (n == 0) return size_t{0};
  for (;;) {
    const ssize_t r = ::preadv(file, iov, static_cast<int>(n), static_cast<off_t>(offset));
    // 0 at or past the end of the file is a success here, unlike in fileReadStreaming.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR || errno == ETIMEDOUT) continue;
    return fail(readError(errno, true));
  }
}

Result<size_t> fileReadStreaming(Handle file, std::span<const std::span<uint8_t>> bufs) {
  struct iovec iov[8];
  const size_t n = gather(bufs, iov);
  // Returned before the read, so a call without room for data is not mistaken for the end of the
  // stream.
  if (n == 0) return size_t{0};
  for (;;) {
    const ssize_t r = ::readv(file, iov, static_cast<int>(n));
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) return fail(Error::EndOfStream);
    if (errno == EINTR || errno == ETIMEDOUT) continue;
    return fail(readError(errno, false));
  }
}

Result<void> fileSeekTo(Handle file, uint64_t offset) {
  // A larger offset would turn negative in the cast to off_t.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return fail(Error::Unseekable);
  if (::lseek(file, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(seekError(errno));
  return {};
}

// A negative offset moves back; going before the start of the file makes lseek fail with EINVAL,
// which becomes Unseekable.
Result<void> fileSeekBy(Handle file, int64_t offset) {
  if (::lseek(file, static_cast<off_t>(offset), SEEK_CUR) < 0) return fail(seekError(errno));
  return {};
}

Result<size_t> fileRealPath(Handle file, std::span<char> out) {
  char buf[kPathBuffer];
  const size_t len = BRIVANT_TRY(descriptorPath(file, buf));
  // `out` receives no terminator, so a path of exactly out.size() bytes still fits.
  if (out.size() < len) return fail(Error::NameTooLong);
  std::memcpy(out.data(), buf, len);
  return len;
}

// Relative to the working directory realpath() does the work; for any other directory the file is
// opened and the path of its descriptor read back, as realpath() takes no directory handle. Either
// way the file must exist, and in the second case also be readable.
Result<size_t> dirRealPathFile(Handle dir, std::string_view path, std::span<char> out) {
  char buf[kPathBuffer];
  const char* cpath = BRIVANT_TRY(toCString(path, buf));
  if (dir == kCwd) {
    // This branch demands a full kPathBuffer even for a short result, whereas the descriptor
    // branch needs only the path's own length.
    if (out.size() < kPathBuffer) return fail(Error::NameTooLong);
    char resolved[PATH_MAX];
    if (::realpath(cpath, resolved) == nullptr) return fail(realpathCallError(errno));
    const size_t len = std::strlen(resolved);
    if (len > out.size()) return fail(Error::NameTooLong);
    std::memcpy(out.data(), resolved, len);
    return len;
  }
  int fd;
  do {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
    fd = ::openat(dir, cpath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    switch (e) {
      case ENOENT: return fail(Error::FileNotFound);
      case ENOMEM: return fail(Error::SystemResources);
      case EACCES: return fail(Error::AccessDenied);
      case ENOTDIR: return fail(Error::NotDir);
      case EINVAL:
      case EILSEQ: return fail(Error::BadPathName);
      case ELOOP: return fail(Error::SymLinkLoop);
      case ENAMETOOLONG: return fail(Error::NameTooLong);
      default: return fail(Error::Unexpected);
    }
  }
  // The Result is kept whole instead of unwrapped with BRIVANT_TRY, which would return on failure
  // before the descriptor is closed.
  auto len = fileRealPath(fd, out);
  ::close(fd);
  return len;
}

Result<void> dirDeleteFile(Handle dir, std::string_view path) {
  char buf[kPathBuffer];
  const char* cpath = BRIVANT_TRY(toCString(path, buf));
  int rc;
  do {
    rc = ::unlinkat(dir, cpath, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return {};
  // Saved because the fstatat below may overwrite errno.
  const int e = errno;
  // Linux reports unlinking a directory as EISDIR; others as EPERM: look without following.
  if (e == EPERM) {
    struct stat st;
    if (::fstatat(dir, cpath, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return fail(Error::IsDir);
    }
    return fail(Error::PermissionDenied);
  }
  return fail(deleteError(e));
}

}  // namespace brivant::lib::tinyio::posix
