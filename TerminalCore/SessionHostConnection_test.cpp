#include "TerminalCore/SessionHostConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Frames built by hand, apart from the codec under test.
std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string rawFrame(const std::string& text) {
  return header(static_cast<uint32_t>(text.size())) + text;
}

void writeAll(int fd, const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<size_t>(n);
  }
}

// Reads exactly n bytes, or fewer at end of file; waits at most 5 s for each piece.
std::string readSome(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    char buf[4096];
    const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// True when the peer sees end of file within 5 s.
bool seesEndOfFile(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[4096];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got == 0) return true;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset counts as closed
  }
}

// A connection on one end of a socket pair; the test drives the other end by hand.
class Connection : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    if (connection_) {
      // The close notification uses the fixture: wait for it before the fixture goes.
      connection_.reset();
      EXPECT_TRUE(waitFor([&] { return closes_ == 1; }));
    }
    ::close(fds_[1]);
  }

  void open(SessionHostConnection::Limits limits = {}) {
    connection_ = SessionHostConnection::make(
        fds_[0],
        [this](SessionHostMessage m) {
          std::lock_guard g(mutex_);
          messages_.push_back(std::move(m));
          changed_.notify_all();
        },
        [this] {
          std::lock_guard g(mutex_);
          ++closes_;
          changed_.notify_all();
        },
        limits);
  }

  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, 5s, done);
  }
  size_t messageCount() {
    std::lock_guard g(mutex_);
    return messages_.size();
  }
  int closes() {
    std::lock_guard g(mutex_);
    return closes_;
  }

  int peer() const { return fds_[1]; }

  int fds_[2] = {-1, -1};
  std::shared_ptr<SessionHostConnection> connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SessionHostMessage> messages_;
  int closes_ = 0;
};

TEST_F(Connection, DeliversFramesInOrderWhateverTheSplit) {
  open();
  writeAll(peer(), rawFrame(R"({"n":1})") + rawFrame(R"({"n":2})"));
  const std::string third = rawFrame(R"({"n":3,"s":"split over many writes"})");
  for (const char c : third) writeAll(peer(), std::string(1, c));
  ASSERT_TRUE(waitFor([&] { return messages_.size() == 3; }));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(messages_[i]["n"], i + 1);
  EXPECT_EQ(closes(), 0);
}

struct Violation {
  const char* name;
  std::string bytes;
};

void PrintTo(const Violation& v, std::ostream* os) { *os << v.name; }

class ConnectionViolation : public Connection, public testing::WithParamInterface<Violation> {};

// Earlier frames count; the violation closes the connection once; nothing after it is read.
TEST_P(ConnectionViolation, ClosesAfterDeliveringEarlierFrames) {
  open();
  writeAll(peer(), rawFrame(R"({"before":true})") + GetParam().bytes + rawFrame(R"({"after":1})"));
  EXPECT_TRUE(seesEndOfFile(peer()));
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
  EXPECT_EQ(messageCount(), 1u);
  EXPECT_EQ(messages_[0], (nlohmann::json{{"before", true}}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionViolation,
                         testing::Values(Violation{"length_zero", header(0)},
                                         Violation{"length_over_maximum", header(100663297)},
                                         Violation{"array", rawFrame("[1]")},
                                         Violation{"invalid_json", rawFrame("{\"a\"")},
                                         Violation{"number", rawFrame("7")}));

TEST_F(Connection, PeerClosingEndsTheConnectionOnce) {
  open();
  writeAll(peer(), rawFrame("{}"));
  ::shutdown(peer(), SHUT_WR);
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
  EXPECT_EQ(messageCount(), 1u);
}

TEST_F(Connection, SendWritesOneFrameThePeerCanDecode) {
  open();
  const nlohmann::json message{{"event", "output"}, {"data", "aGk="}, {"n", 4294967298}};
  ASSERT_TRUE(connection_->send(message));
  const std::string head = readSome(peer(), 4);
  ASSERT_EQ(head.size(), 4u);
  const uint32_t n = (uint32_t{uint8_t(head[0])} << 24) | (uint32_t{uint8_t(head[1])} << 16) |
                     (uint32_t{uint8_t(head[2])} << 8) | uint8_t(head[3]);
  const std::string body = readSome(peer(), n);
  EXPECT_EQ(nlohmann::json::parse(body), message);
  EXPECT_TRUE(nlohmann::json::parse(body)["n"].is_number_integer());
}

TEST_F(Connection, RefusesAMessageThatCannotBeFramed) {
  open();
  EXPECT_FALSE(connection_->send({{"s", std::string("\xfe")}}));
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
}

TEST_F(Connection, TearDownIsIdempotentAndSendThenFails) {
  open();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { connection_->disconnect(); });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(connection_->send({{"x", 1}}));
  EXPECT_TRUE(seesEndOfFile(peer()));
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
  connection_.reset();  // releasing it tears down again: still one close
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(closes(), 1);
}

TEST_F(Connection, ReleasingTheLastReferenceTearsDown) {
  open();
  connection_.reset();
  EXPECT_TRUE(seesEndOfFile(peer()));
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
}

// A peer that never reads: the first large frame stays in the writer, so `queued` holds it while
// small frames are added up to one byte below the limit.
TEST_F(Connection, DropsAPeerWhoseSendQueueWouldReachTheLimit) {
  const nlohmann::json first{{"a", std::string(1 << 20, 'x')}};
  const size_t firstFrame = 4 + first.dump().size();
  const nlohmann::json small{{"b", 1}};  // a frame of 4 + 7 bytes
  open({.sendQueue = firstFrame + 11 + 1, .writeDeadline = std::chrono::seconds(10)});
  ASSERT_TRUE(connection_->send(first));
  EXPECT_TRUE(connection_->send(small));   // firstFrame + 11 stays below the limit
  EXPECT_FALSE(connection_->send(small));  // firstFrame + 22 would not
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
  EXPECT_FALSE(connection_->send(small));
}

TEST_F(Connection, WriterDropsAPeerThatStopsReading) {
  open({.sendQueue = 101187585, .writeDeadline = std::chrono::milliseconds(300)});
  ASSERT_TRUE(connection_->send({{"a", std::string(1 << 20, 'x')}}));
  ASSERT_TRUE(waitFor([&] { return closes_ == 1; }));
}

// Bytes whose every position tells the frame they belong to and where in it they are.
std::shared_ptr<const std::vector<uint8_t>> taggedBytes(size_t tag, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(tag * 131 + i * 7 + i / 251);
  return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

// Reads `count` frames off `fd`, slowly at first so that the sending side finds the socket full
// and leaves frames half written; nullopt as soon as the stream stops being whole frames.
std::optional<std::vector<SessionHostMessage>> readFramesSlowly(int fd, size_t count) {
  std::this_thread::sleep_for(50ms);
  SessionHostWire::FrameReader reader;
  std::vector<SessionHostMessage> messages;
  uint8_t buffer[3000];
  for (int slow = 0; messages.size() < count; ++slow) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0 || !reader.append({buffer, static_cast<size_t>(got)})) return std::nullopt;
    for (SessionHostMessage m;;) {
      const auto next = reader.next(m);
      if (next == SessionHostWire::FrameReader::Next::violation) return std::nullopt;
      if (next == SessionHostWire::FrameReader::Next::needMore) break;
      messages.push_back(std::move(m));
    }
    if (slow < 40) std::this_thread::sleep_for(1ms);
  }
  return messages;
}

bool carriesBytes(const SessionHostMessage& m, const std::vector<uint8_t>& expected) {
  if (m.value("event", "") != "output" || !m.contains("data") || !m["data"].is_string())
    return false;
  return base64Decode(m["data"].get_ref<const std::string&>()) == expected;
}

// Small frames are written by the sender while the writer has nothing queued, as far as the
// socket takes them: the one that finds the socket full is left half written, and whatever
// follows (small or large, event or message) waits for the writer to finish it, byte for byte.
TEST_F(Connection, AFrameLeftHalfWrittenIsFinishedBeforeAnyLaterOne) {
  const int small = 4096;  // a frame of a few kilobytes fills it
  ASSERT_EQ(::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  open();
  std::vector<std::shared_ptr<const std::vector<uint8_t>>> events;
  for (size_t i = 0; i < 12; ++i) events.push_back(taggedBytes(i, i == 9 ? 300000 : 9000 + i));
  const nlohmann::json message{{"a", std::string(200000, 'y')}};
  for (size_t i = 0; i < events.size(); ++i) {
    ASSERT_TRUE(connection_->sendBytesEvent("output", "data", events[i]));
    if (i == 4) {
      ASSERT_TRUE(connection_->send(message));
    }
    if (i % 3 == 1) {
      ASSERT_TRUE(connection_->send({{"n", i}}));
    }
  }
  const auto messages = readFramesSlowly(peer(), events.size() + 1 + 4);
  ASSERT_TRUE(messages);
  size_t at = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_TRUE(carriesBytes((*messages)[at++], *events[i])) << "event " << i;
    if (i == 4) {
      EXPECT_EQ((*messages)[at++], message);
    }
    if (i % 3 == 1) {
      EXPECT_EQ((*messages)[at++], nlohmann::json({{"n", i}}));
    }
  }
  // Once all is out, the next frame goes straight onto the socket again, just as whole.
  ASSERT_TRUE(connection_->sendBytesEvent("output", "data", events[0]));
  const auto last = readFramesSlowly(peer(), 1);
  ASSERT_TRUE(last);
  EXPECT_TRUE(carriesBytes(last->front(), *events[0]));
  EXPECT_EQ(closes(), 0);
}

// Senders on several threads, each frame written by whichever sender finds the writer idle or
// queued behind the others: every frame arrives whole, and each sender's in its order.
TEST_F(Connection, FramesOfConcurrentSendersNeverInterleave) {
  const int small = 4096;  // a frame of a few kilobytes fills it
  ASSERT_EQ(::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  open();
  constexpr size_t kSenders = 4, kEach = 40;
  // Written by the sender, or by the writer.
  static constexpr size_t kinds[] = {1, 5000, 11000, 70000};
  std::vector<std::thread> senders;
  for (size_t t = 0; t < kSenders; ++t) {
    senders.emplace_back([this, t] {
      for (size_t i = 0; i < kEach; ++i) {
        const size_t tag = t * kEach + i;
        // Sizes from a few bytes to several socket buffers, events and made frames mixed.
        const size_t size = kinds[tag % 4];
        if (i % 3 == 2) {
          (void)connection_->send({{"t", t}, {"i", i}, {"s", std::string(size, 'z')}});
        } else {
          (void)connection_->sendBytesEvent("output", "data", taggedBytes(tag, size));
        }
        // Spread over the reading, so that senders also find the writer just done.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 300 * t));
      }
    });
  }
  const auto messages = readFramesSlowly(peer(), kSenders * kEach);
  for (auto& sender : senders) sender.join();
  ASSERT_TRUE(messages);
  std::vector<size_t> next(kSenders, 0);
  for (const auto& m : *messages) {
    size_t t = 0, i = 0;
    if (m.contains("t")) {
      t = m["t"].get<size_t>();
      i = m["i"].get<size_t>();
      EXPECT_EQ(m["s"].get_ref<const std::string&>().size(), kinds[(t * kEach + i) % 4]);
    } else {
      // An event tells its sender only by its bytes: find the one it continues.
      bool found = false;
      for (t = 0; t < kSenders && !found; ++t) {
        i = next[t];
        const size_t tag = t * kEach + i;
        found = i < kEach && carriesBytes(m, *taggedBytes(tag, kinds[tag % 4]));
      }
      ASSERT_TRUE(found) << "an event out of order or damaged";
      --t;
    }
    ASSERT_LT(t, kSenders);
    EXPECT_EQ(i, next[t]) << "sender " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(closes(), 0);
}

// Peers that stop reading hold no thread: with more of them than the pool has workers, each
// with a frame waiting out its write deadline, another connection is still served at once.
TEST(ConnectionPool, StalledPeersDoNotHoldUpOthers) {
  constexpr int kStalled = 24;
  std::vector<std::shared_ptr<SessionHostConnection>> stalled;
  std::vector<int> stalledPeers;
  const nlohmann::json large{{"a", std::string(1 << 20, 'x')}};
  for (int i = 0; i < kStalled; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    stalled.push_back(SessionHostConnection::make(fds[0], {}, {}));
    stalledPeers.push_back(fds[1]);
    ASSERT_TRUE(stalled.back()->send(large));
  }
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::mutex mutex;
  std::condition_variable changed;
  int messages = 0;
  auto fresh = SessionHostConnection::make(fds[0],
                                           [&](SessionHostMessage) {
                                             std::lock_guard g(mutex);
                                             ++messages;
                                             changed.notify_all();
                                           },
                                           {});
  writeAll(fds[1], rawFrame(R"({"n":1})"));
  {
    std::unique_lock g(mutex);
    EXPECT_TRUE(changed.wait_for(g, 2s, [&] { return messages == 1; }));
  }
  ASSERT_TRUE(fresh->send({{"n", 2}}));
  EXPECT_EQ(readSome(fds[1], 4 + 7).size(), 11u);
  EXPECT_LE(dispatch::threadCount(), std::thread::hardware_concurrency() + 1);
  fresh.reset();
  stalled.clear();
  for (const int fd : stalledPeers) ::close(fd);
  ::close(fds[1]);
}

TEST(ConnectionPeer, RefusesAPeerOfAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // An abstract socket, so that the other user needs no file permission to reach it.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "vesk-peer-test-" + std::to_string(::getpid());
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(3);
    char c;
    // End of file: the other side closed the connection.
    ::_exit(::read(s, &c, 1) == 0 ? 0 : 4);
  }
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  bool closed = false;
  try {
    SessionHostConnection::make(accepted, {}, [&] { closed = true; });
    ADD_FAILURE() << "accepted a peer of another user";
  } catch (const SessionHostError& e) {
    EXPECT_STREQ(e.what(), "Session peer has a different user.");
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(closed);
  ::close(listener);
}

}  // namespace
}  // namespace vesk
