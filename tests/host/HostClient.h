// A window's side of the session-host socket for black-box tests: requests with fresh ids,
// replies matched to them, events collected in arrival order. Frames are built and read here by
// hand (HostProcess.h's framing), so a fault of the host's codec cannot hide.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/uuid.h"
#include "tests/host/HostProcess.h"

namespace vesk::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

class HostClient {
 public:
  HostClient(const fs::path& socket, std::string token)
      : fd_(connectTo(socket)), token_(std::move(token)) {}
  ~HostClient() { closeNow(); }
  HostClient(const HostClient&) = delete;
  HostClient& operator=(const HostClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // `message` with the endpoint's token and version 1 unless it sets them itself.
  json authenticated(json message) const {
    if (!message.contains("token")) message["token"] = token_;
    if (!message.contains("version")) message["version"] = 1;
    return message;
  }

  bool sendRaw(const json& message) { return sendAll(fd_, frame(message.dump())); }

  // Sends an authenticated request with a fresh id without waiting; returns the id.
  std::string post(json message) {
    const std::string id = UUID::make().string();
    message["request"] = id;
    sendRaw(authenticated(std::move(message)));
    return id;
  }

  // The reply to the request `id`; messages before it (events, other replies) go to `events`.
  std::optional<json> replyTo(const std::string& id, std::chrono::milliseconds limit = 10s) {
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (it->contains("reply") && (*it)["reply"] == id) {
        json m = std::move(*it);
        events.erase(it);
        return m;
      }
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      auto m = receive(std::max(left, 0ms));
      if (!m) return std::nullopt;
      if (m->contains("reply") && (*m)["reply"] == id) return m;
      events.push_back(std::move(*m));
    }
  }

  // Sends an authenticated request and waits for its reply. A reply that does not come is a
  // failure with "timeout", so that a check of "ok" fails instead of reading a missing key.
  json call(json message, std::chrono::milliseconds limit = 10s) {
    const std::string id = post(std::move(message));
    return replyTo(id, limit).value_or(json{{"ok", false}, {"timeout", true}});
  }

  // Attaches to a session whose owner's connection is closing: the host releases the ownership
  // when it sees the close, so the attach is retried for a while.
  json attachOnceReleased(const std::string& id) {
    json attach;
    for (int i = 0; i < 100; ++i) {
      attach = call({{"method", "attach"}, {"session", id}});
      if (attach["ok"] == true) break;
      std::this_thread::sleep_for(20ms);
    }
    return attach;
  }

  // The next message received within `limit`, taking collected events first.
  std::optional<json> next(std::chrono::milliseconds limit) {
    if (!events.empty()) {
      json m = std::move(events.front());
      events.pop_front();
      return m;
    }
    return receive(limit);
  }

  // The next message off the socket within `limit`, bypassing `events`.
  std::optional<json> receive(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (buffer_.size() >= 4) {
        const uint32_t n = uint32_t{uint8_t(buffer_[0])} << 24 |
                           uint32_t{uint8_t(buffer_[1])} << 16 |
                           uint32_t{uint8_t(buffer_[2])} << 8 | uint8_t(buffer_[3]);
        if (buffer_.size() >= n + 4) {
          json m = json::parse(buffer_.substr(4, n));
          buffer_.erase(0, n + 4);
          return m;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  std::deque<json> events;

 private:
  int fd_;
  std::string token_;
  std::string buffer_;
};

// A shell configuration of "create": /bin/sh running `script` in /.
inline json shellConfiguration(const std::string& script, json environment = json::object()) {
  return {{"executable", "/bin/sh"},
          {"directory", "/"},
          {"arguments", json::array({"-c", script})},
          {"environment", std::move(environment)}};
}

inline std::vector<uint8_t> decoded(const json& text) {
  return base64Decode(text.get<std::string>()).value_or(std::vector<uint8_t>{});
}

inline std::string encoded(std::string_view bytes) {
  return base64Encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// A running host on a private endpoint of its own.
class RunningHost {
 public:
  RunningHost()
      : socket_(temp_.path() / "run" / "host.sock"),
        endpointFile_(
            (writeFile(temp_.path() / "endpoint.json", endpointJson(socket_.string(), testToken())),
             temp_.path() / "endpoint.json")),
        process_({endpointFile_.string()}) {
    listening_ = waitForListening(socket_, 10s);
  }

  bool listening() const { return listening_; }
  const fs::path& socket() const { return socket_; }
  HostProcess& process() { return process_; }
  std::unique_ptr<HostClient> client() {
    return std::make_unique<HostClient>(socket_, testToken());
  }

 private:
  PrivateTemp temp_;
  fs::path socket_;
  fs::path endpointFile_;
  HostProcess process_;
  bool listening_ = false;
};

}  // namespace vesk::test
