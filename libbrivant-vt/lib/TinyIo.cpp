/*
 * Builds the library's operation table: the file and directory slots point straight at the posix
 * functions, while the random, futex, clock, sleep and cancel slots are small functions defined
 * here. Callers reach them through TinyIo::vtable. No state is kept between calls.
 */
#include "lib/TinyIo.h"

#include <linux/futex.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "lib/panic.h"

namespace brivant::lib {

namespace {

namespace posix = tinyio::posix;

void randomSecure(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // getrandom may return fewer bytes than asked, so each pass resumes at done; an empty span
    // never enters the loop.
    const ssize_t n = ::getrandom(buf.data() + done, buf.size() - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      // Only a kernel without getrandom fails here; zeros would pass for secret bytes.
      panic("getrandom failed");
    }
  }
}

void randomInsecure(std::span<uint8_t> buf) {
  // An empty span may hold a null pointer, which memset must not be given.
  if (!buf.empty()) std::memset(buf.data(), 0, buf.size());
}

int64_t now() { return 0; }
void sleepNs(int64_t) {}

long futex(const uint32_t* address, int op, uint32_t value, const struct timespec* timeout) {
  return ::syscall(SYS_futex, address, op, value, timeout, nullptr, 0);
}

void futexWait(const uint32_t* address, uint32_t expected, Timeout timeout) {
  // The kernel sleeps only while *address still equals expected, so a change made just before the
  // call is not missed.
  const uint32_t micros = TinyIo::futexWaitMicros(timeout);
  struct timespec ts;
  const struct timespec* tsp = nullptr;
  if (micros != 0) {
    ts.tv_sec = micros / 1000000;
    // The remainder keeps tv_nsec below one second: 4294967295 us gives 4294 s and 967295000 ns.
    ts.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
    tsp = &ts;
  }
  // The result is ignored: callers re-check their condition.
  (void)futex(address, FUTEX_WAIT_PRIVATE, expected, tsp);
}

void futexWaitUncancelable(const uint32_t* address, uint32_t expected) {
  futexWait(address, expected, Timeout{});
}

void futexWake(const uint32_t* address, uint32_t count) {
  // A count of 0 or 1 wakes at most one waiter; 2 or more wakes them all.
  const uint32_t n = count >= 2 ? static_cast<uint32_t>(INT32_MAX) : 1;
  while (futex(address, FUTEX_WAKE_PRIVATE, n, nullptr) < 0 && errno == EINTR) {
  }
}

bool checkCancel() { return false; }
bool swapCancelProtection(bool) { return true; }

}  // namespace

uint32_t TinyIo::futexWaitMicros(Timeout timeout) {
  switch (timeout.kind) {
    case Timeout::Kind::none:
      return 0;
    case Timeout::Kind::deadline:
      return 10000;  // no clock to measure a deadline against
    case Timeout::Kind::duration: {
      const int64_t ns = timeout.ns < 0 ? 0 : timeout.ns;
      if (ns >= int64_t{4294967295000}) return 0xFFFFFFFFu;
      const int64_t us = ns / 1000;
      // 999 ns divides down to 0, which would mean no limit, so it becomes 1.
      return us < 1 ? 1u : static_cast<uint32_t>(us);
    }
  }
  return 0;
}

// The entries are positional and must follow the field order of IoVTable.
const IoVTable TinyIo::vtable = {
    posix::dirOpenFile,
    posix::dirClose,
    posix::fileClose,
    posix::fileStat,
    posix::fileLength,
    posix::fileReadPositional,
    posix::fileReadStreaming,
    posix::fileSeekTo,
    posix::fileSeekBy,
    posix::fileRealPath,
    posix::dirRealPathFile,
    posix::dirDeleteFile,
    randomSecure,
    randomInsecure,
    now,
    sleepNs,
    futexWait,
    futexWaitUncancelable,
    futexWake,
    checkCancel,
    swapCancelProtection,
    posix::dirStatFile,
};

}  // namespace brivant::lib
