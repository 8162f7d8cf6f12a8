/*
 * Connects the local terminal to one hosted session until the user detaches, the shell ends or the
 * connection is lost. run() checks the arguments, creates or attaches to the session, paints its
 * checkpoint and then serves the main queue. Typed bytes go through the scanner to the session,
 * and the session's output is written straight to standard output. The handlers share one Window;
 * finish() sets its done flag, which ends the loop, and the terminal is then restored before the
 * farewell is printed.
 */
#include "VeskWindow/window.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "TerminalCore/HostedPTYProcess.h"
#include "TerminalCore/ShellConfiguration.h"
#include "VeskWindow/host_launcher.h"
#include "VeskWindow/screen_paint.h"
#include "platform/dispatch.h"

extern char** environ;

namespace vesk::window {

// A prefix is held back, not emitted, until the next byte shows what it means. The flag outlives
// the call, so a prefix at the end of one read still pairs with the first byte of the next.
DetachScanner::Result DetachScanner::scan(std::span<const uint8_t> typed) {
  Result out;
  for (const uint8_t byte : typed) {
    if (afterPrefix_) {
      afterPrefix_ = false;
      if (byte == kDetachKey) {
        out.detach = true;
        return out;
      }
      // The key was not a detach, so the held prefix is now due. Followed by 'x', both bytes go
      // out; followed by a second prefix, only this one does, and the flag stays clear so that a
      // later 'd' is plain input.
      out.input.push_back(kDetachPrefix);
      if (byte == kDetachPrefix) continue;
    } else if (byte == kDetachPrefix) {
      afterPrefix_ = true;
      continue;
    }
    out.input.push_back(byte);
  }
  return out;
}

namespace {

using namespace std::chrono_literals;

struct LocalSize {
  TerminalSize size{80, 24};
  uint32_t cellWidth = 9;
  uint32_t cellHeight = 20;
};

// Keeps the defaults when the ioctl fails or reports zero columns or rows. The cell size is
// replaced only if the terminal also reports pixels, with the division rounding down: 805 pixels
// over 80 columns gives 10.
LocalSize localSize() {
  LocalSize out;
  winsize ws{};
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    out.size = TerminalSize(ws.ws_col, ws.ws_row);
    if (ws.ws_xpixel > 0 && ws.ws_ypixel > 0) {
      out.cellWidth = ws.ws_xpixel / ws.ws_col;
      out.cellHeight = ws.ws_ypixel / ws.ws_row;
    }
  }
  return out;
}

// A write may take only part of the bytes, so the loop goes on from where it stopped. An
// interrupted write is tried again; after another error the rest is dropped without a report.
void writeAll(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// The shell's wait status as a process exit status.
int exitCode(int32_t status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell convention: a shell killed by signal 9 gives 137, while one that exits with
  // 3 gives 3.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const auto equals = entry.find('=');
    // Splits at the first '=', so "A=b=c" becomes A with the value "b=c". Entries without '=' are
    // skipped, and emplace keeps the first of two entries with the same name.
    if (equals != std::string::npos) out.emplace(entry.substr(0, equals), entry.substr(equals + 1));
  }
  return out;
}

// The local terminal in raw mode for the window's life.
class RawMode {
 public:
  RawMode() {
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    ::cfmakeraw(&raw);
    // Set only when the saved modes were read and raw mode was applied, so the destructor never
    // writes back modes it did not obtain. TCSAFLUSH also discards input typed but not yet read.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// The state that the session callbacks and the input and resize handlers share. They hold
// references to it, so it must outlive them.
struct Window {
  std::shared_ptr<HostedPTYProcess> hosted;
  LocalSize local;
  DetachScanner scanner;
  bool done = false;
  int status = 0;
  std::string farewell;

  // Only records the outcome. The loop in run() sees done and stops, and the message waits until
  // the terminal is out of raw mode.
  void finish(int code, std::string message) {
    done = true;
    status = code;
    farewell = std::move(message);
  }

  void repaint(std::span<const uint8_t> checkpoint) {
    try {
      writeAll(paint(checkpoint, local.size, local.cellWidth, local.cellHeight));
    } catch (const std::exception& e) {
      // A checkpoint that cannot be restored is reported and the session goes on. Raw mode turns
      // off output processing, so the line needs its own "\r".
      std::fprintf(stderr, "vesk-window: %s\r\n", e.what());
    }
  }

  // The window finishes in close()'s callback, not here, so the main loop must keep running until
  // that arrives.
  void closeSession(int code) {
    hosted->close([this, code] { finish(code, ""); });
  }
};

void usage() {
  std::fprintf(stderr,
               "usage: vesk-window               start a new session running your shell\n"
               "       vesk-window --attach [ID] attach to session ID (default: the last one)\n");
}

}  // namespace

int run(int argc, char** argv) {
  // Before any thread starts, so that every thread inherits the mask the signal source needs.
  dispatch::blockSignals({SIGWINCH});
  ::signal(SIGPIPE, SIG_IGN);

  std::optional<UUID> attachTo;
  bool attach = false;
  if (argc >= 2 && std::strcmp(argv[1], "--attach") == 0 && argc <= 3) {
    attach = true;
    if (argc == 3) {
      attachTo = UUID::parse(argv[2]);
      if (!attachTo) {
        std::fprintf(stderr, "vesk-window: not a session id: %s\n", argv[2]);
        return 2;
      }
    }
  } else if (argc != 1) {
    usage();
    return 2;
  }
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "vesk-window: standard input and output must be a terminal.\n");
    return 2;
  }

  const Paths paths = Paths::fromEnvironment();
  if (attach && !attachTo) {
    attachTo = lastSession(paths);
    if (!attachTo) {
      std::fprintf(stderr, "vesk-window: no session to attach to; give its id.\n");
      return 2;
    }
  }
  const char* hostOverride = std::getenv("VESK_SESSION_HOST");
  const std::string hostExecutable =
      hostOverride && *hostOverride ? hostOverride : VESK_SESSION_HOST_PATH;

  Window window;
  window.local = localSize();
  const UUID id = attachTo.value_or(UUID::make());
  try {
    const SessionHostEndpoint endpoint = connectOrStartHost(paths, hostExecutable);
    // Filled only for a new session; when attaching it stays empty, and the id alone selects the
    // session.
    std::optional<ShellConfiguration> shell;
    if (!attach) {
      shell.emplace(std::nullopt, std::vector<std::string>{},
                    std::filesystem::current_path().string(), environment());
    }
    window.hosted = HostedPTYProcess::create(
        endpoint, id, window.local.size, shell,
        [&window](std::vector<uint8_t> data) {
          writeAll({reinterpret_cast<const char*>(data.data()), data.size()});
        },
        [&window](std::vector<uint8_t> checkpoint) { window.repaint(checkpoint); },
        [&window](int32_t status) { window.closeSession(exitCode(status)); },
        [&window](const SessionHostError& error) {
          // Compares the 40 characters of this sentence, so text may follow it. A lost connection
          // ends the window with status 1; other errors are printed and the window stays open. The
          // test depends on the exact wording of the message.
          if (std::strncmp(error.what(), "Connection to the session host was lost.", 40) == 0) {
            window.finish(1, std::string("vesk-window: ") + error.what() + "\n");
          } else {
            std::fprintf(stderr, "vesk-window: %s\r\n", error.what());
          }
        });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk-window: %s\n", e.what());
    return 1;
  }
  try {
    rememberSession(paths, id);
  } catch (const std::exception&) {
    // Attaching again then needs the id.
  }

  const std::string banner = "vesk-window: session " + id.string() + "\r\n" + "Detach with " +
                             kDetachKeysText + "; attach again with: vesk-window --attach\r\n";
  writeAll(banner);
  // Scroll the banner into the local terminal's history before the session's screen is painted.
  writeAll(std::string(window.local.size.rows, '\n'));

  // Optional so that raw mode can be ended before the farewell is printed; an exception on the way
  // still restores the terminal through the destructor.
  std::optional<RawMode> raw;
  raw.emplace();
  // Painting comes before activate(), so that output handled afterwards lands on top of the
  // restored screen. The checkpoint is discarded only once it has been painted.
  window.repaint(window.hosted->checkpoint());
  window.hosted->discardCheckpoint();
  window.hosted->activate();
  // A session last used at another size, such as 120x40 when this terminal is 80x24, is told the
  // local size. The checkpoint was already painted at that size.
  if (window.hosted->size() != window.local.size) {
    window.hosted->resize(window.local.size, window.local.cellWidth, window.local.cellHeight);
  }
  // The shell may have ended before this attach. Its last screen has been painted, and the session
  // is then closed with the shell's status, or 0 if none is known.
  if (!window.hosted->running()) {
    window.closeSession(exitCode(window.hosted->exitStatus().value_or(0)));
  }

  auto input = dispatch::makeReadSource(STDIN_FILENO, dispatch::mainQueue());
  input->setEventHandler([&window, &input] {
    // An event can still arrive after finish() and before the loop stops; it must not touch the
    // session again.
    if (window.done) return;
    uint8_t buffer[65536];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    DetachScanner::Result typed;
    // End of input and read errors other than the two above count as a detach request. The source
    // is suspended because a descriptor at end of input stays readable and would fire again and
    // again.
    if (n <= 0) {
      typed.detach = true;  // the local terminal is gone
      input->suspend();
    } else {
      typed = window.scanner.scan({buffer, static_cast<size_t>(n)});
    }
    // Input typed before the detach keys is sent first: "ab", Ctrl-], "d" delivers "ab" and then
    // detaches.
    if (!typed.input.empty()) window.hosted->send(typed.input);
    if (!typed.detach) return;
    // If detaching fails, done stays false and the window remains open.
    try {
      window.hosted->detach();
      window.finish(0, "vesk-window: detached from session " + window.hosted->id().string() +
                           "; attach again with: vesk-window --attach\n");
    } catch (const SessionHostError& e) {
      std::fprintf(stderr, "vesk-window: %s\r\n", e.what());
    }
  });
  input->resume();

  auto resized = dispatch::makeSignalSource(SIGWINCH, dispatch::mainQueue());
  resized->setEventHandler([&window] {
    if (window.done) return;
    window.local = localSize();
    window.hosted->resize(window.local.size, window.local.cellWidth, window.local.cellHeight);
  });
  resized->resume();

  // A false result means only that a day passed without done being set, so the wait starts again.
  while (!dispatch::runMainQueueUntil([&window] { return window.done; }, std::chrono::hours(24))) {
  }
  input->cancel();
  resized->cancel();
  // Leave the local terminal as it was found: modes the session's programs set are undone.
  writeAll("\033c");
  // Raw mode ends after the reset sequence and before the farewell: the reset would clear the
  // message from the screen, and its plain "\n" needs output processing back on.
  raw.reset();
  if (!window.farewell.empty()) std::fputs(window.farewell.c_str(), stderr);
  return window.status;
}

}  // namespace vesk::window
