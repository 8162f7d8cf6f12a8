#include "VeskSessionHost/SessionHostApplication.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "TerminalCore/PTYProcess.h"
#include "VeskSessionHost/Host.h"
#include "lib/utf8.h"
#include "platform/UniqueFd.h"
#include "platform/dispatch.h"
#include "unicode/grapheme.h"

namespace vesk::SessionHostApplication {

namespace {

std::vector<uint8_t> readAll(int fd) {
  std::vector<uint8_t> out;
  uint8_t chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category());
    }
    if (n == 0) return out;
    out.insert(out.end(), chunk, chunk + n);
  }
}

// C0 and C1 controls and the line and paragraph separators. The cluster table is made for
// printed text and puts them with ordinary characters, so it would join a following mark to them.
bool isControl(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

size_t characterCount(std::string_view utf8) {
  if (utf8.empty()) return 0;
  size_t at = 0;
  uint32_t prev = brivant::lib::utf8::next(utf8, at);
  size_t count = 1;
  uint8_t state = 0;
  while (at < utf8.size()) {
    const uint32_t cp = brivant::lib::utf8::next(utf8, at);
    bool boundary;
    if (isControl(prev) || isControl(cp)) {
      // A control is a character of its own, except that CR LF is one.
      boundary = !(prev == '\r' && cp == '\n');
      state = 0;
    } else {
      boundary = brivant::unicode::grapheme::graphemeBreak(prev, cp, &state);
    }
    if (boundary) ++count;
    prev = cp;
  }
  return count;
}

SessionHostEndpoint readEndpoint(const char* path) {
  // O_NONBLOCK keeps a FIFO planted at the path from stalling the open, and O_NOCTTY keeps a
  // terminal device from becoming the controlling terminal; neither changes a regular file.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::system_error(ENOENT, std::generic_category());
  const UniqueFd closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || !S_ISREG(st.st_mode) ||
      (st.st_mode & 077) != 0 || st.st_size > maximumEndpointFileSize) {
    throw SessionHostError::failed("Unsafe endpoint file.");
  }
  const std::vector<uint8_t> bytes = readAll(fd);
  SessionHostEndpoint endpoint = SessionHostEndpoint::decode(bytes);
  if (characterCount(endpoint.token) < minimumTokenCharacters) {
    throw SessionHostError::failed("Invalid endpoint secret.");
  }
  return endpoint;
}

void main(int argc, char** argv) {
  // Blocks from 128 KiB up (frame buffers, large strings of a message) come from mmap and go
  // back to the system when freed, instead of raising glibc's threshold and staying in its
  // arenas after the peer that sent them is gone.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Output buffers are filled on a PTY reader's thread and freed on the main thread, into the
  // reader's arena. With glibc's default trim threshold that free handed the arena's top back to
  // the kernel about once an event (a madvise, whose TLB shootdown interrupts every CPU running a
  // host thread), and the reader faulted the same pages in again for the next buffer. Keeping up
  // to this much free at an arena's top ends that churn.
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  // Two descriptors per session (its PTY and its process) and one per client, at the caps, are
  // more than the usual soft limit of 1024: without this, creates fail with "Too many open
  // files" before the session cap and connections wait unserved before the client cap.
  (void)PTYProcess::raiseDescriptorLimit(2 * Host::maximumSessions + Host::maximumClients + 64);
  ::umask(077);
  ::signal(SIGHUP, SIG_IGN);
  ::setsid();
  // Every send carries MSG_NOSIGNAL; this covers any other write to a closed peer. Shells get
  // the default back when they are spawned.
  ::signal(SIGPIPE, SIG_IGN);
  // The stop signals are read through signal sources, which need them blocked in every thread
  // before any thread starts.
  dispatch::blockSignals({SIGTERM, SIGINT});
  try {
    if (argc != 2) throw SessionHostError::failed("Expected a private endpoint file.");
    SessionHostEndpoint endpoint = readEndpoint(argv[1]);
    const auto host = std::make_shared<Host>(std::move(endpoint));
    host->run();
    dispatch::dispatchMain();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Session host: %s\n", e.what());
    std::fflush(stderr);
    std::exit(1);
  }
}

}  // namespace vesk::SessionHostApplication
