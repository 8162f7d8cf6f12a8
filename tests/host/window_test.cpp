// The window driven as a person would, through a PTY of its own: start (which starts a host),
// type a command, read the screen, detach, attach again and find the same screen, exit with the
// shell's status. The screen is read by feeding everything the window writes to an engine.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include "TerminalCore/BrivantEngine.h"
#include "TerminalCore/SessionHostWire.h"
#include "tests/host/HostClient.h"

namespace vesk::test {
namespace {

// One run of vesk-window on a PTY of 80 x 24.
class WindowRun {
 public:
  WindowRun(const fs::path& runtime, const std::vector<std::string>& args) {
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
      ::setenv("SHELL", "/bin/sh", 1);
      ::setenv("PS1", "$ ", 1);
      ::setenv("TERM", "xterm-256color", 1);
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      std::string path = VESK_WINDOW_PATH;
      argv.push_back(path.data());
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~WindowRun() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  void type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }

  // Reads what the window writes for up to `limit` or until `done` holds for the screen.
  bool readUntil(const std::function<bool(const std::string& screen)>& done,
                 std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done(screen())) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const auto got = readSome(static_cast<int>(std::min<long>(left.count(), 50)));
      if (got && !*got) return done(screen());
    }
  }

  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_ && std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else {
        readUntil([](const std::string&) { return false; }, 20ms);
      }
    }
    // What the window wrote just before it ended may still be unread.
    if (status_) drain();
    return status_;
  }

  // Reads until the PTY ends or nothing more comes for a while (a process the window started
  // may still hold the PTY open).
  void drain() {
    while (readSome(200).value_or(false)) {
    }
  }

  // The screen's text without the blank rows at its end.
  std::string screen() {
    std::string text = engine_.frame().text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  const std::string& raw() const { return raw_; }

 private:
  // One read within `timeoutMs`: nothing when nothing came, false when the PTY ended.
  std::optional<bool> readSome(int timeoutMs) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    char buffer[65536];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    raw_.append(buffer, static_cast<size_t>(n));
    (void)engine_.feed({reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n)});
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::optional<int> status_;
  BrivantEngine engine_{TerminalSize(80, 24)};
  std::string raw_;
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Window, StartTypeDetachAttachAgainAndExit) {
  PrivateTemp runtime;
  std::string screen;
  {
    WindowRun window(runtime.path(), {});
    // The prompt (text() drops its trailing space).
    ASSERT_TRUE(window.readUntil([](const auto& s) { return s.ends_with("$"); })) << window.raw();
    EXPECT_TRUE(contains(window.raw(), "Detach with Ctrl-] d")) << window.raw();
    EXPECT_TRUE(std::regex_search(window.raw(), std::regex("session [0-9A-F-]{36}")));
    window.type("echo hi-$((6*7))\r");
    ASSERT_TRUE(window.readUntil([](const auto& s) { return s.ends_with("hi-42\n$"); }))
        << window.screen();
    screen = window.screen();
    window.type(
        "\x1d"
        "d");
    const auto status = window.wait();
    ASSERT_TRUE(status) << window.raw();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  {
    // No id: the last session is remembered.
    WindowRun window(runtime.path(), {"--attach"});
    ASSERT_TRUE(window.readUntil([&](const auto& s) { return s == screen; }))
        << "expected:\n"
        << screen << "\ngot:\n"
        << window.screen();
    window.type("exit 5\r");
    const auto status = window.wait();
    ASSERT_TRUE(status) << window.raw();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5) << *status;
  }
  // The window closed the ended session: attaching again finds nothing. Then the host, which
  // the first window started, is shut down.
  {
    WindowRun window(runtime.path(), {"--attach"});
    const auto status = window.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    EXPECT_TRUE(contains(window.raw(), "The saved process is no longer available."))
        << window.raw();
  }
  std::ifstream in(runtime.path() / "vesk" / "endpoint.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto endpoint =
      SessionHostEndpoint::decode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  HostClient client(endpoint.socket, endpoint.token);
  EXPECT_EQ(client.call({{"method", "shutdown"}})["ok"], true);
}

}  // namespace
}  // namespace vesk::test
