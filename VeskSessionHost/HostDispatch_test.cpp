#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "TempDir_test_util.h"
#include "VeskSessionHost/Host.h"
#include "platform/base64.h"

// The global allocator, able to fail the next allocation made on the calling thread: how a test
// makes one allocation of the host run out of memory.
namespace {
thread_local bool failNextAllocation = false;

// Out of line, so that the compiler does not pair a free() seen through inlining with the
// operator new it came from.
[[gnu::noinline]] void releaseBlock(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
  if (failNextAllocation) {
    failNextAllocation = false;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return ::operator new(n, tag);
}
void operator delete(void* p) noexcept { releaseBlock(p); }
void operator delete[](void* p) noexcept { releaseBlock(p); }
void operator delete(void* p, std::size_t) noexcept { releaseBlock(p); }
void operator delete[](void* p, std::size_t) noexcept { releaseBlock(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { releaseBlock(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { releaseBlock(p); }

namespace vesk {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A host with one connected window whose socket end the test reads itself; the test thread is
// the main queue, calling handle() directly.
class Dispatch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    host_ = std::make_shared<Host>(SessionHostEndpoint{
        (dir_.path() / "run" / "h.sock").string(), std::string(32, 't'), {}, {}});
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    peer_ = pair[1];
    host_->clients[client_] = SessionHostConnection::make(
        pair[0], [](SessionHostMessage) {}, [] {});
  }
  void TearDown() override { ::close(peer_); }

  void handle(json request) {
    request["token"] = std::string(32, 't');
    request["version"] = 1;
    host_->handle(std::move(request), client_);
  }

  // The next message the window receives, or null after `limit`.
  json receive(std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (buffer_.size() >= 4) {
        const uint32_t n = uint32_t{buffer_[0]} << 24 | uint32_t{buffer_[1]} << 16 |
                           uint32_t{buffer_[2]} << 8 | buffer_[3];
        if (buffer_.size() >= n + 4) {
          json m = json::parse(buffer_.begin() + 4, buffer_.begin() + 4 + n);
          buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + n);
          return m;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{peer_, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      uint8_t chunk[65536];
      const ssize_t n = ::recv(peer_, chunk, sizeof chunk, 0);
      if (n <= 0) return nullptr;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }

  // A session attached to the window with its attach reply unacknowledged.
  std::shared_ptr<HostedSession> attachedSession() {
    auto session = std::make_shared<HostedSession>(UUID::make(), TerminalSize(80, 24));
    session->owner = client_;
    session->awaitingOutputAck = true;
    host_->sessions[session->id] = session;
    return session;
  }

  // What the PTY output callback does: the engine first, then the event stream.
  void output(HostedSession& session, const std::string& text) {
    const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    (void)session.engine.feed(bytes);
    host_->queueOutput({bytes.begin(), bytes.end()}, session);
  }

  test::TempDir dir_{"vesk-dispatch"};
  std::shared_ptr<Host> host_;
  const UUID client_ = UUID::make();
  int peer_ = -1;
  std::vector<uint8_t> buffer_;
};

// Output while an event is unacknowledged, in chunks, and what the next acknowledgement brings.
struct HeldCase {
  const char* name;
  std::vector<size_t> chunks;
  const char* event;  // "output", "reset" or nullptr (nothing: the next output goes out at once)
  size_t outputBytes = 0;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class HeldOutput : public Dispatch, public testing::WithParamInterface<HeldCase> {};

TEST_P(HeldOutput, IsReleasedAsOneEventPerAcknowledgement) {
  const HeldCase& c = GetParam();
  auto session = attachedSession();
  std::string all;
  for (size_t i = 0; i < c.chunks.size(); ++i) {
    // Lines of digits, so that a snapshot shows which output it covers.
    std::string chunk(c.chunks[i], 'x');
    for (size_t at = 0; at < chunk.size(); at += 80) chunk[at] = '\n';
    output(*session, chunk);
    all += chunk;
  }
  EXPECT_LE(session->pendingOutput.size(), Host::pendingOutputLimit);
  EXPECT_TRUE(receive(0ms).is_null()) << "an event while one is unacknowledged";
  handle({{"method", "ackOutput"}, {"session", session->id.string()}, {"request", 1}});
  json first = receive();
  if (c.event) {
    ASSERT_EQ(first["event"], c.event) << first;
    if (std::string(c.event) == "output") {
      EXPECT_EQ(base64Decode(first["data"].get<std::string>())->size(), c.outputBytes);
    } else {
      BrivantEngine restored(TerminalSize(80, 24));
      restored.restoreSnapshot(*base64Decode(first["snapshot"].get<std::string>()));
      EXPECT_EQ(restored.frame().text(), session->engine.frame().text());
    }
    EXPECT_TRUE(session->awaitingOutputAck);
    first = receive();
  } else {
    EXPECT_FALSE(session->awaitingOutputAck);
  }
  EXPECT_EQ(first, json({{"ok", true}, {"reply", 1}}));
  EXPECT_TRUE(session->pendingOutput.empty());
  EXPECT_FALSE(session->needsOutputReset);
}

constexpr size_t kLimit = Host::pendingOutputLimit;

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldOutput,
    testing::Values(HeldCase{"Nothing", {}, nullptr}, HeldCase{"OneChunk", {100}, "output", 100},
                    HeldCase{"ChunksJoined", {100, 200, 300}, "output", 600},
                    HeldCase{"ExactlyTheLimitInOne", {kLimit}, "output", kLimit},
                    HeldCase{
                        "ExactlyTheLimitInFour", {65536, 65536, 65536, 65536}, "output", kLimit},
                    HeldCase{"OneByteOverInOne", {kLimit + 1}, "reset"},
                    HeldCase{"OneByteOverInTwo", {kLimit, 1}, "reset"},
                    HeldCase{"OutputAfterTheOverflowDropped", {kLimit, 1, 500, 7}, "reset"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dispatch, OutputGoesOutAtOnceWhenNothingIsUnacknowledged) {
  auto session = attachedSession();
  session->awaitingOutputAck = false;
  output(*session, "hello");
  const json event = receive();
  EXPECT_EQ(event, json({{"event", "output"}, {"data", "aGVsbG8="}}));
  EXPECT_TRUE(session->awaitingOutputAck);
  output(*session, "");  // empty output changes nothing
  EXPECT_TRUE(session->pendingOutput.empty());
}

TEST_F(Dispatch, OutputThatCannotBeSharedForAnEventDropsTheConnection) {
  auto session = attachedSession();
  session->awaitingOutputAck = false;
  std::vector<uint8_t> bytes{'h', 'i'};
  failNextAllocation = true;  // the event's shared buffer
  host_->queueOutput(std::move(bytes), *session);
  EXPECT_FALSE(failNextAllocation);
  // No event is waiting for an acknowledgement that cannot come; the window sees its connection
  // end, and its next attach starts from a snapshot.
  EXPECT_FALSE(session->awaitingOutputAck);
  EXPECT_TRUE(receive(5s).is_null());
  uint8_t byte;
  EXPECT_EQ(::recv(peer_, &byte, 1, MSG_DONTWAIT), 0);
}

TEST_F(Dispatch, OutputWithoutAConnectedOwnerIsDropped) {
  auto session = attachedSession();
  session->owner = UUID::make();  // a client that has gone
  output(*session, "lost");
  EXPECT_TRUE(session->pendingOutput.empty());
  session->owner.reset();
  output(*session, "lost too");
  EXPECT_TRUE(session->pendingOutput.empty());
  EXPECT_TRUE(receive(100ms).is_null());
}

TEST_F(Dispatch, CreateIsRefusedWith512Sessions) {
  for (size_t i = 0; i < Host::maximumSessions; ++i) {
    auto session = std::make_shared<HostedSession>(UUID::make(), TerminalSize(1, 1));
    host_->sessions[session->id] = session;
  }
  const json create = {{"method", "create"},
                       {"session", UUID::make().string()},
                       {"configuration",
                        {{"executable", "/bin/sh"},
                         {"directory", "/"},
                         {"arguments", {"-c", "exit 0"}},
                         {"environment", json::object()}}}};
  handle(create);
  EXPECT_EQ(receive(),
            json({{"ok", false}, {"error", "Invalid or duplicate session creation request."}}));
  host_->sessions.erase(host_->sessions.begin());
  json withId = create;
  withId["request"] = "r";
  handle(withId);
  const json reply = receive();
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(host_->sessions.size(), Host::maximumSessions);
}

TEST_F(Dispatch, HandoffStateTakesAtMost48MebibytesAndARefusalKeepsTheOldState) {
  const std::string exact(Host::maximumContinuityBytes / 3 * 4, 'A');
  handle({{"method", "setState"}, {"data", exact}});
  ASSERT_TRUE(host_->continuity);
  EXPECT_EQ(host_->continuity->size(), Host::maximumContinuityBytes);
  const auto stored = host_->continuityTime;
  handle({{"method", "setState"}, {"data", exact + "AA=="}, {"request", 2}});
  EXPECT_EQ(receive(),
            json({{"ok", false}, {"error", "Handoff state is too large."}, {"reply", 2}}));
  EXPECT_EQ(host_->continuity->size(), Host::maximumContinuityBytes);
  EXPECT_EQ(host_->continuityTime, stored);
  // Absent data discards the state and leaves its time.
  handle({{"method", "setState"}});
  EXPECT_FALSE(host_->continuity);
  EXPECT_EQ(host_->continuityTime, stored);
}

// A close that completes removes its own session only: a session created under the same id in
// the meantime stays in the table.
TEST_F(Dispatch, CloseRemovesOnlyTheSessionItClosed) {
  const std::string id = UUID::make().string();
  handle({{"method", "create"},
          {"session", id},
          {"request", "create"},
          {"configuration",
           {{"executable", "/bin/sh"},
            {"directory", "/"},
            {"arguments", {"-c", "exec sleep 100"}},
            {"environment", json::object()}}}});
  ASSERT_EQ(receive()["ok"], true);
  const UUID uuid = *UUID::parse(id);
  handle({{"method", "close"}, {"session", id}, {"request", "close"}});
  auto successor = std::make_shared<HostedSession>(uuid, TerminalSize(80, 24));
  host_->sessions[uuid] = successor;
  const auto before = host_->lastUsed;
  json reply;
  ASSERT_TRUE(dispatch::runMainQueueUntil(
      [&] {
        reply = receive(0ms);
        return !reply.is_null();
      },
      10s));
  EXPECT_EQ(reply, json({{"ok", true}, {"reply", "close"}}));
  ASSERT_TRUE(host_->sessions.contains(uuid));
  EXPECT_EQ(host_->sessions[uuid], successor);
  EXPECT_GT(host_->lastUsed, before);
}

TEST_F(Dispatch, CloseRemovesTheSessionOnceItsShellHasEnded) {
  const std::string id = UUID::make().string();
  handle({{"method", "create"},
          {"session", id},
          {"configuration",
           {{"executable", "/bin/sh"},
            {"directory", "/"},
            {"arguments", {"-c", "trap '' HUP; echo armed; exec sleep 100"}},
            {"environment", json::object()}}}});
  // The close waits until the trap is set, acknowledging the output meanwhile.
  std::string output;
  ASSERT_TRUE(dispatch::runMainQueueUntil(
      [&] {
        for (json m = receive(0ms); !m.is_null(); m = receive(0ms)) {
          if (m.value("event", "") == "output") {
            const auto bytes = base64Decode(m["data"].get<std::string>());
            if (bytes) output.append(bytes->begin(), bytes->end());
          }
        }
        handle({{"method", "ackOutput"}, {"session", id}});
        return output.find("armed") != std::string::npos;
      },
      10s));
  handle({{"method", "close"}, {"session", id}});  // without `request`: answered by nothing
  EXPECT_TRUE(host_->sessions.contains(*UUID::parse(id)));
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return host_->sessions.empty(); }, 10s));
  // The owner hears of the exit (the shell ignored the hang-up and was terminated), and of
  // nothing else.
  EXPECT_EQ(receive(), json({{"event", "exit"}, {"status", SIGTERM}}));
  EXPECT_TRUE(receive(100ms).is_null());
}

}  // namespace
}  // namespace vesk
