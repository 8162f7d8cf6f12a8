// A scripted session host for client tests: a private listening socket speaking the framing,
// whose answers each test writes. Every received message is recorded with the number of the
// connection it came on; `respond` (run on that connection's thread) may answer it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TempDir_test_util.h"
#include "TerminalCore/SessionHostWire.h"

namespace vesk::test {

class ScriptedHost {
 public:
  struct Received {
    int connection;
    SessionHostMessage message;
  };
  // Returns the answers to send for one request (none, one or several messages).
  using Respond =
      std::function<std::vector<SessionHostMessage>(int connection, const SessionHostMessage&)>;

  ScriptedHost() : dir_("vesk-rpc") {
    endpoint_.socket = (dir_.path() / "host.sock").string();
    endpoint_.token = std::string(40, 't');
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = SessionHostWire::address(endpoint_.socket);
    (void)::bind(listener_, address.get(), address.length);
    ::chmod(endpoint_.socket.c_str(), 0600);
    ::listen(listener_, 16);
    (void)::pipe2(wake_, O_CLOEXEC);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ScriptedHost() {
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    {
      std::lock_guard guard(mutex_);
      for (auto& [n, fd] : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : readers_) t.join();
    for (auto& [n, fd] : fds_) ::close(fd);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  const SessionHostEndpoint& endpoint() const { return endpoint_; }

  void setRespond(Respond respond) {
    std::lock_guard guard(mutex_);
    respond_ = std::move(respond);
  }

  // The next received message, waiting up to `limit`.
  std::optional<Received> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, limit, [&] { return !received_.empty(); })) return std::nullopt;
    Received out = std::move(received_.front());
    received_.pop_front();
    return out;
  }
  // The next received message whose method is `method`, skipping others.
  std::optional<Received> nextMethod(const std::string& method,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto r = next(left);
      if (!r) return std::nullopt;
      if (r->message.value("method", "") == method) return r;
    }
  }
  // Every message received so far and not taken by next().
  std::vector<Received> drain() {
    std::lock_guard guard(mutex_);
    std::vector<Received> out(received_.begin(), received_.end());
    received_.clear();
    return out;
  }

  void send(int connection, const SessionHostMessage& message) {
    const auto bytes = SessionHostWire::frame(message);
    std::lock_guard guard(mutex_);
    const auto it = fds_.find(connection);
    if (it == fds_.end() || !bytes) return;
    size_t at = 0;
    while (at < bytes->size()) {
      const ssize_t n = ::send(it->second, bytes->data() + at, bytes->size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  // Closes one connection from the host's side.
  void hangUp(int connection) {
    std::lock_guard guard(mutex_);
    const auto it = fds_.find(connection);
    if (it != fds_.end()) ::shutdown(it->second, SHUT_RDWR);
  }

  int connections() {
    std::lock_guard guard(mutex_);
    return static_cast<int>(fds_.size());
  }
  // Connections whose peer has closed its end.
  int closedConnections() {
    std::lock_guard guard(mutex_);
    return closed_;
  }

  // A successful attach reply to `request` with the given result keys.
  static SessionHostMessage reply(const SessionHostMessage& request, SessionHostMessage keys) {
    keys["ok"] = true;
    keys["reply"] = request.at("request");
    return keys;
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0) continue;
      if (p[1].revents) return;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard guard(mutex_);
      const int n = static_cast<int>(fds_.size());
      fds_[n] = fd;
      readers_.emplace_back([this, n, fd] { readLoop(n, fd); });
    }
  }

  void readLoop(int n, int fd) {
    SessionHostWire::FrameReader frames;
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      if (!frames.append({buffer, static_cast<size_t>(got)})) break;
      SessionHostMessage message;
      while (frames.next(message) == SessionHostWire::FrameReader::Next::message) {
        Respond respond;
        {
          std::lock_guard guard(mutex_);
          received_.push_back({n, message});
          respond = respond_;
        }
        arrived_.notify_all();
        if (respond) {
          for (const auto& answer : respond(n, message)) send(n, answer);
        }
      }
    }
    std::lock_guard guard(mutex_);
    ++closed_;
  }

  TempDir dir_;
  SessionHostEndpoint endpoint_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Received> received_;
  std::map<int, int> fds_;
  std::vector<std::thread> readers_;
  Respond respond_;
  int closed_ = 0;
};

}  // namespace vesk::test
