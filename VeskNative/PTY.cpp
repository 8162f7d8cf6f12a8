// PTY glue: spawning a program on a new pseudo-terminal, resizing it, signalling the whole
// session of a shell, and reading a process's working directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "vesk/native.h"

namespace {

constexpr int kReportFd = 3;
constexpr int kFirstSafeFd = 10;

// The soft descriptor limit the process had before vesk_raise_descriptor_limit raised it, which
// children get back. Written once, before any thread starts; only read afterwards.
bool gRestoreChildLimit = false;
rlim_t gChildOpenLimit = 0;

// In the child: reports `error` to the parent through descriptor 3 and ends.
// NOLINTNEXTLINE(readability-identifier-naming): the name the PTY module gives it
[[noreturn]] void child_fail(int error) {
  int32_t value = error;
  const char* bytes = reinterpret_cast<const char*>(&value);
  size_t written = 0;
  while (written < sizeof value) {
    ssize_t n = write(kReportFd, bytes + written, sizeof value - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  _exit(127);
}

void closeQuietly(int fd) {
  if (fd >= 0) close(fd);
}

// Moves `fd` to a descriptor of 10 or more with close-on-exec; -1 with errno on failure.
int moveHigh(int fd) {
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstSafeFd);
  if (moved < 0) return -1;
  close(fd);
  return moved;
}

void reapKilled(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Runs in the child after vfork, in the parent's memory: only system calls until execve or _exit,
// and no memory written but this frame's. Kept out of line, so that its locals live in a frame of
// its own below the parent's.
[[noreturn, gnu::noinline]] void runChild(int slave, int reportRead, int reportWrite,
                                          rlim_t openLimit, const char* path,
                                          const char* const* argv, const char* const* envp,
                                          const char* directory) {
  close(reportRead);
  if (reportWrite != kReportFd) {
    if (dup2(reportWrite, kReportFd) < 0) _exit(127);
  }
  fcntl(kReportFd, F_SETFD, FD_CLOEXEC);

  if (setsid() < 0) child_fail(errno);
  if (ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(errno);
  if (tcsetpgrp(slave, getpgrp()) < 0) child_fail(errno);
  for (int target = 0; target <= 2; ++target) {
    if (dup2(slave, target) < 0) child_fail(errno);
  }

  unsigned int last = openLimit == RLIM_INFINITY || openLimit > UINT_MAX
                          ? UINT_MAX
                          : static_cast<unsigned int>(openLimit) - 1;
  if (openLimit > 4 && close_range(4, last, 0) < 0) {
    for (unsigned int fd = 4; fd <= last && fd < 65536; ++fd) close(static_cast<int>(fd));
  }

  // Dispositions first, then the mask, so that no handler of the parent can run here.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig <= 31; ++sig) sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);

  if (gRestoreChildLimit) {
    struct rlimit restored;
    if (getrlimit(RLIMIT_NOFILE, &restored) < 0) child_fail(errno);
    restored.rlim_cur = restored.rlim_max != RLIM_INFINITY && gChildOpenLimit > restored.rlim_max
                            ? restored.rlim_max
                            : gChildOpenLimit;
    if (setrlimit(RLIMIT_NOFILE, &restored) < 0) child_fail(errno);
  }

  if (chdir(directory) < 0) child_fail(errno);
  execve(path, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
  child_fail(errno);
}

// Reads the child's 4-byte report: the number of bytes that arrived, or -1 with errno.
ssize_t readReport(int fd, int32_t* value) {
  char* bytes = reinterpret_cast<char*>(value);
  size_t got = 0;
  while (got < sizeof *value) {
    ssize_t n = read(fd, bytes + got, sizeof *value - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

extern "C" int32_t vesk_pty_spawn(const char* path, const char* const* argv,
                                  const char* const* envp, const char* directory, uint16_t columns,
                                  uint16_t rows, int32_t* out_pid, int32_t* out_master) {
  if (path == nullptr || argv == nullptr || envp == nullptr || directory == nullptr ||
      out_pid == nullptr || out_master == nullptr)
    return EINVAL;
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;

  struct winsize size;
  memset(&size, 0, sizeof size);
  size.ws_row = rows;
  size.ws_col = columns;
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return errno;

  // Each step below leaves what it could not move open under its old number, so that the
  // failure path closes everything.
  int error = 0;
  int reportRead = -1, reportWrite = -1;
  int fds[2] = {-1, -1};
  const int movedSlave = moveHigh(slave);
  if (movedSlave < 0) {
    error = errno;
  } else {
    slave = movedSlave;
    if (fcntl(master, F_SETFD, FD_CLOEXEC) < 0 || pipe2(fds, O_CLOEXEC) != 0) {
      error = errno;
    } else {
      reportRead = fds[0];
      reportWrite = moveHigh(fds[1]);
      if (reportWrite < 0) {
        error = errno;
        closeQuietly(fds[1]);
      }
    }
  }
  if (error != 0) {
    closeQuietly(reportRead);
    closeQuietly(reportWrite);
    closeQuietly(slave);
    closeQuietly(master);
    return error;
  }

  // vfork rather than fork: the parent is not copied, so a large host neither pays for marking
  // all of its memory copy-on-write nor takes a write fault on every page it touches afterwards.
  // The child has its own descriptors and signal dispositions, and the calling thread waits
  // until it has called execve or _exit. Every signal is blocked across the vfork, so that no
  // handler of the parent can run in the child while it shares the parent's memory; the child
  // resets its dispositions before it unblocks them.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = vfork();
  if (pid == 0) {
    runChild(slave, reportRead, reportWrite, limit.rlim_cur, path, argv, envp, directory);
  }
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    error = forkError;
    closeQuietly(reportRead);
    closeQuietly(reportWrite);
    closeQuietly(slave);
    closeQuietly(master);
    return error;
  }

  close(slave);
  close(reportWrite);
  int32_t reported = 0;
  ssize_t got = readReport(reportRead, &reported);
  int readError = got < 0 ? errno : 0;
  close(reportRead);

  // Any report at all is a failure: a successful execve closes descriptor 3 unwritten.
  if (readError != 0) {
    error = readError;
  } else if (got > 0) {
    error = got == static_cast<ssize_t>(sizeof reported) && reported != 0 ? reported : EIO;
  } else {
    int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) error = errno;
  }
  if (error != 0) {
    reapKilled(pid);
    close(master);
    return error;
  }
  *out_pid = pid;
  *out_master = master;
  return 0;
}

extern "C" int32_t vesk_raise_descriptor_limit(uint64_t wanted) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  rlim_t target = wanted;
  if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= target) return 0;
  const rlim_t original = limit.rlim_cur;
  limit.rlim_cur = target;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  if (!gRestoreChildLimit) {
    gChildOpenLimit = original;
    gRestoreChildLimit = true;
  }
  return 0;
}

extern "C" int32_t vesk_pty_resize(int32_t master, uint16_t columns, uint16_t rows,
                                   uint16_t pixel_width, uint16_t pixel_height) {
  struct winsize size;
  size.ws_row = rows;
  size.ws_col = columns;
  size.ws_xpixel = pixel_width;
  size.ws_ypixel = pixel_height;
  if (ioctl(master, TIOCSWINSZ, &size) != 0) return errno;
  return 0;
}

extern "C" void vesk_pty_signal_session(int32_t leader, int32_t signal) {
  if (leader <= 0 || getsid(leader) != leader) return;
  bool groupSignalled = kill(-leader, signal) == 0;

  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  while (struct dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
    if (getsid(static_cast<pid_t>(pid)) != leader) continue;
    // Members of the leader's own group were reached by the group signal already.
    if (!groupSignalled || getpgid(static_cast<pid_t>(pid)) != leader) {
      kill(static_cast<pid_t>(pid), signal);
    }
  }
  closedir(proc);
}

extern "C" int32_t vesk_process_directory(int32_t pid, char* buffer, size_t size) {
  if (pid <= 0 || buffer == nullptr || size == 0) return -1;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/cwd", pid);
  char path[PATH_MAX + 1];
  ssize_t length = readlink(link, path, sizeof path);
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return -1;
  size_t copied = static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
  memcpy(buffer, path, copied);
  buffer[copied] = '\0';
  return static_cast<size_t>(length) < size ? 0 : -1;
}
