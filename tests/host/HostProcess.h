// Runs the real session-host binary for black-box tests: a private temporary directory for
// endpoint files and sockets, start with arguments, standard error captured, exit awaited.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TempDir_test_util.h"

namespace vesk::test {

namespace fs = std::filesystem;

// A private directory for one test, removed at its end.
struct PrivateTemp : TempDir {
  PrivateTemp() : TempDir("vesk-bb") {}
};

inline void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  size_t at = 0;
  while (at < content.size()) {
    const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

// A token of 64 hexadecimal digits, and an endpoint file's JSON for it.
inline std::string testToken() { return std::string(64, 'c'); }
inline std::string endpointJson(const std::string& socket, const std::string& token) {
  return "{\"socket\":\"" + socket + "\",\"token\":\"" + token + "\"}";
}

// Waits until the host listens at `socket` (a connection succeeds), which it does only after
// the socket file has its final mode.
inline bool waitForListening(const fs::path& socket, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (up) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- A minimal framing client of the tests' own: frames are built here by hand, so that a
// fault shared with the host's codec cannot hide. ----

inline std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

inline std::string frame(const std::string& json) {
  return header(static_cast<uint32_t>(json.size())) + json;
}

// A connected descriptor, or -1. `flags` (SOCK_NONBLOCK: an attempt that does not wait for a
// full backlog) go to socket().
inline int connectTo(const fs::path& socket, int flags = 0) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | flags, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = socket.string();
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// What the peer sees within `limit`: end of file (or reset), bytes, or nothing.
enum class Seen { endOfFile, data, nothing };

inline Seen watch(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Seen::nothing;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n > 0 ? Seen::data : Seen::endOfFile;
}

class HostProcess {
 public:
  explicit HostProcess(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv;
      std::string path = VESK_SESSION_HOST_PATH;
      argv.push_back(path.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~HostProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(5));
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo) const { ::kill(pid_, signo); }

  // The wait status once the process has ended, or nullopt when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        return status_;
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Everything written to standard error / output so far (after exit: everything).
  std::string standardError() { return drain(err_, err_text_); }
  std::string standardOutput() { return drain(out_, out_text_); }

 private:
  static std::string drain(int fd, std::string& text) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
  std::string err_text_;
  std::string out_text_;
};

}  // namespace vesk::test
