/*
 * Finds a running session host or starts one, and keeps the small private files that both sides
 * meet at. connectOrStartHost() first pings the host named by the stored endpoint; failing that,
 * it writes a new endpoint, starts the host on it and pings until it answers. The order matters,
 * because the host reads the endpoint file as it starts. Both the endpoint and the last session id
 * are replaced through writePrivateFile(). All state is on disk, none in memory.
 */
#include "VeskWindow/host_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "TerminalCore/SessionHostRPC.h"

namespace vesk::window {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Paths Paths::fromEnvironment() {
  Paths p;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* home = std::getenv("HOME");
  // A variable that is set but empty counts as unset: with XDG_RUNTIME_DIR empty and HOME=/home/u
  // the directory is /home/u/.vesk/vesk.
  p.directory = runtime && *runtime ? fs::path(runtime) / "vesk"
                                    : fs::path(home && *home ? home : "/tmp") / ".vesk" / "vesk";
  p.endpoint = p.directory / "endpoint.json";
  p.socket = p.directory / "host.sock";
  p.lastSession = p.directory / "last-session";
  return p;
}

namespace {

std::optional<std::string> readSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The same limit the host puts on its endpoint file. A longer file is treated like a missing
  // one.
  if (text.size() > 16383) return std::nullopt;
  return text;
}

// Written with mode 0600 in one piece: the endpoint holds the token.
void writePrivateFile(const fs::path& path, const std::string& text) {
  // The temporary file sits beside its target, so the rename stays within one file system and
  // swaps the contents in one step. A leftover from an interrupted run is removed first, as O_EXCL
  // would fail on it.
  const fs::path temporary = path.string() + ".new";
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw SessionHostError::failed("Could not write " + path.string() + ".");
  size_t at = 0;
  // write() may take only part of the text, so it goes on from where it stopped. An early end
  // leaves `at` short, which the check after the close turns into an exception.
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  if (at != text.size() || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw SessionHostError::failed("Could not write " + path.string() + ".");
  }
}

// Probes with a connection of its own that is dropped on return. Any exception, whether from
// connecting or from the ping, counts as no answer.
bool answers(const SessionHostEndpoint& endpoint) {
  try {
    auto rpc = SessionHostRPC::create(endpoint, {});
    rpc->call({{"method", "ping"}}, 2s);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A missing, oversized or undecodable file gives nullopt, so a damaged endpoint leads to a new
// host rather than an error.
std::optional<SessionHostEndpoint> currentEndpoint(const Paths& paths) {
  const auto text = readSmallFile(paths.endpoint);
  if (!text) return std::nullopt;
  try {
    return SessionHostEndpoint::decode(
        {reinterpret_cast<const uint8_t*>(text->data()), text->size()});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// 32 random bytes become 64 hex digits, twice the 32 characters the host demands; the byte 0xa7
// becomes "a7". getrandom() may return fewer bytes than asked, hence the loop.
std::string freshToken() {
  uint8_t random[32];
  size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw SessionHostError::failed("Could not make a session host secret.");
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (const uint8_t b : random) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

// Starts the host as a grandchild, so that it is nobody's child here; it makes itself a session
// leader.
void startHost(const std::string& executable, const fs::path& endpoint) {
  std::string program = executable;
  std::string argument = endpoint.string();
  // Built before the fork, so that the child has nothing to allocate: another thread might hold
  // the allocator's lock at the moment of the fork.
  char* argv[] = {program.data(), argument.data(), nullptr};
  const pid_t child = ::fork();
  if (child < 0) throw SessionHostError::failed("Could not start the session host.");
  if (child == 0) {
    // The middle process leaves at once, which orphans the grandchild and lets the waitpid() below
    // return quickly.
    if (::fork() != 0) ::_exit(0);
    // The signal mask survives execv(), so signals blocked in this process would otherwise start
    // out blocked in the host.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Detaches the host from this process's terminal. What it prints on standard error is
    // discarded too, so a failed start shows here only as pings without an answer.
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  int status = 0;
  // Reaps the middle process so that it does not stay a zombie. Its status says nothing about
  // whether the host started.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

SessionHostEndpoint connectOrStartHost(const Paths& paths, const std::string& hostExecutable) {
  if (const auto endpoint = currentEndpoint(paths); endpoint && answers(*endpoint)) {
    return *endpoint;
  }
  SessionHostWire::privateDirectory(paths.directory);
  SessionHostEndpoint endpoint{paths.socket.string(), freshToken(), std::nullopt, std::nullopt};
  writePrivateFile(paths.endpoint, nlohmann::json(endpoint).dump() + "\n");
  // The host never replaces what is at its socket path; the new token makes any old socket
  // useless.
  ::unlink(paths.socket.c_str());
  startHost(hostExecutable, paths.endpoint);
  // The steady clock keeps the wait unaffected by changes of the system time. The limit is checked
  // between pings, so one begun just before it may still finish after it.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (answers(endpoint)) return endpoint;
    std::this_thread::sleep_for(20ms);
  }
  throw SessionHostError::failed("The session host did not start.");
}

std::optional<UUID> lastSession(const Paths& paths) {
  const auto text = readSmallFile(paths.lastSession);
  if (!text) return std::nullopt;
  // Takes the first line only. Without a line break the search gives npos and the whole text is
  // parsed.
  return UUID::parse(text->substr(0, text->find_first_of("\r\n")));
}

void rememberSession(const Paths& paths, const UUID& id) {
  writePrivateFile(paths.lastSession, id.string() + "\n");
}

}  // namespace vesk::window
