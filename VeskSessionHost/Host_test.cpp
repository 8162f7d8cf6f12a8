#include "VeskSessionHost/Host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "TempDir_test_util.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TokenCase {
  const char* expected;
  const char* presented;
  bool match;
};

void PrintTo(const TokenCase& c, std::ostream* os) {
  *os << '"' << c.expected << "\" vs \"" << c.presented << '"';
}

class TokenMatch : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenMatch, MatchesOnlyTheSameBytes) {
  EXPECT_EQ(tokenMatches(GetParam().expected, GetParam().presented), GetParam().match);
}

INSTANTIATE_TEST_SUITE_P(Cases, TokenMatch,
                         testing::Values(TokenCase{"secret", "secret", true},
                                         TokenCase{"secret", "secreT", false},
                                         TokenCase{"secret", "secre", false},
                                         TokenCase{"secret", "secrets", false},
                                         TokenCase{"secret", "", false}, TokenCase{"", "", true},
                                         TokenCase{"", "x", false}));

TEST(TokenMatchBytes, ComparesEmbeddedNulAndHighBytes) {
  EXPECT_FALSE(tokenMatches(std::string_view("ab\0c", 4), std::string_view("ab\0d", 4)));
  EXPECT_FALSE(tokenMatches(std::string_view("ab\0", 3), std::string_view("ab", 2)));
  EXPECT_TRUE(tokenMatches("\xff\x80", "\xff\x80"));
}

class HostSocket : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(root_.empty()); }

  SessionHostEndpoint endpoint(const fs::path& socket) {
    return {socket.string(), std::string(32, 't'), std::nullopt, std::nullopt};
  }

  test::TempDir dir_{"vesk-host"};
  const fs::path& root_ = dir_.path();
};

TEST_F(HostSocket, ListensPrivatelyOnTheEndpointSocket) {
  const fs::path socket = root_ / "run" / "host.sock";
  Host host(endpoint(socket));
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(::fcntl(host.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(host.fd, F_GETFD) & FD_CLOEXEC, 0);
  const int client = SessionHostWire::connect(host.endpoint);
  EXPECT_GE(client, 0);
  ::close(client);
}

TEST_F(HostSocket, FailsAtBindOnAStaleSocketFile) {
  const fs::path socket = root_ / "host.sock";
  ::chmod(root_.c_str(), 0700);
  {
    Host first(endpoint(socket));
    ::close(first.fd);
  }
  try {
    Host second(endpoint(socket));
    ADD_FAILURE() << "bound over a stale socket";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
  }
}

TEST_F(HostSocket, IdleExpiresOnlyUnusedAndWithoutFreshHandoffState) {
  ::chmod(root_.c_str(), 0700);
  Host host(endpoint(root_ / "host.sock"));
  const auto t0 = Host::Clock::now();
  host.lastUsed = t0;
  EXPECT_FALSE(host.idleExpired(t0 + 30s));
  EXPECT_TRUE(host.idleExpired(t0 + 30s + 1ms));

  host.continuity.emplace();  // empty state counts as stored
  host.continuityTime = t0 - 10min;
  EXPECT_FALSE(host.idleExpired(t0 + 45s));
  EXPECT_FALSE(host.idleExpired(t0 - 10min + 1800s));
  EXPECT_TRUE(host.idleExpired(t0 - 10min + 1800s + 1ms));
  host.continuity.reset();

  host.sessions[UUID::make()] = std::make_shared<HostedSession>(UUID::make(), TerminalSize(80, 24));
  EXPECT_FALSE(host.idleExpired(t0 + 1h));
}

int connectTo(const SessionHostEndpoint& endpoint) { return SessionHostWire::connect(endpoint); }

// Out of descriptors, accept leaves the connection queued; the listener pauses instead of firing
// again at once, and takes the connection when the pause ends. (Exhausting the descriptors for
// real would also starve the sanitizers, so the test starts the pause directly.)
TEST_F(HostSocket, PausedListenerTakesQueuedConnectionsAfterThePause) {
  ::chmod(root_.c_str(), 0700);
  auto host = std::make_shared<Host>(endpoint(root_ / "host.sock"));
  host->run();
  host->pauseAccepting();
  EXPECT_EQ(host->acceptPauses, 1u);
  const int peer = connectTo(host->endpoint);
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return host->clients.size() == 1; },
                                          std::chrono::seconds(10)));
  ::close(peer);
}

// More clients than one accept pass takes are all accepted, over several listener events; each
// closing client leaves `clients` and counts as use.
TEST_F(HostSocket, AcceptsABurstOverSeveralPassesAndForgetsClosedClients) {
  ::chmod(root_.c_str(), 0700);
  auto host = std::make_shared<Host>(endpoint(root_ / "host.sock"));
  host->run();
  std::vector<int> peers;
  for (int i = 0; i < 2 * Host::acceptsPerEvent + 5; ++i)
    peers.push_back(connectTo(host->endpoint));
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return host->clients.size() == peers.size(); },
                                          std::chrono::seconds(10)));
  const auto before = host->lastUsed;
  for (const int fd : peers) ::close(fd);
  EXPECT_TRUE(
      dispatch::runMainQueueUntil([&] { return host->clients.empty(); }, std::chrono::seconds(10)));
  EXPECT_GT(host->lastUsed, before);
}

// With 1024 clients the next connection is closed at once and is no use of the host.
TEST_F(HostSocket, ClosesTheConnectionBeyond1024Clients) {
  ::chmod(root_.c_str(), 0700);
  auto host = std::make_shared<Host>(endpoint(root_ / "host.sock"));
  host->run();
  while (host->clients.size() < Host::maximumClients) host->clients[UUID::make()] = nullptr;
  const auto before = host->lastUsed;
  const int peer = connectTo(host->endpoint);
  char c;
  bool closed = false;
  dispatch::runMainQueueUntil(
      [&] {
        closed = ::recv(peer, &c, 1, MSG_DONTWAIT) == 0;
        return closed;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(closed);
  EXPECT_EQ(host->clients.size(), Host::maximumClients);
  EXPECT_EQ(host->lastUsed, before);
  ::close(peer);
}

// Requests of a connection that has left `clients` are dropped without effect; a client that
// closes releases every session it owned, and the sessions stay.
TEST_F(HostSocket, ClosingClientReleasesItsSessions) {
  ::chmod(root_.c_str(), 0700);
  auto host = std::make_shared<Host>(endpoint(root_ / "host.sock"));
  host->run();
  const int peer = connectTo(host->endpoint);
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return host->clients.size() == 1; },
                                          std::chrono::seconds(10)));
  const UUID client = host->clients.begin()->first;
  auto owned = std::make_shared<HostedSession>(UUID::make(), TerminalSize(80, 24));
  owned->owner = client;
  auto other = std::make_shared<HostedSession>(UUID::make(), TerminalSize(80, 24));
  other->owner = UUID::make();
  host->sessions[UUID::make()] = owned;
  host->sessions[UUID::make()] = other;
  ::close(peer);
  ASSERT_TRUE(
      dispatch::runMainQueueUntil([&] { return host->clients.empty(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(owned->owner);
  EXPECT_TRUE(other->owner);
  EXPECT_EQ(host->sessions.size(), 2u);
  host->handle({{"method", "ping"}}, client);  // a request from the departed client: dropped
  EXPECT_TRUE(host->clients.empty());
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// stop() ends the process; each case runs in a forked death-test child, which shares the
// fixture's directory with the test.
class HostStop : public HostSocket {
 protected:
  void SetUp() override {
    HostSocket::SetUp();
    ::chmod(root_.c_str(), 0700);
  }
};

TEST_F(HostStop, WithoutSessionsRemovesTheSocketAndExitsAtOnce) {
  const fs::path socket = root_ / "host.sock";
  EXPECT_EXIT(
      {
        auto host = std::make_shared<Host>(endpoint(socket));
        host->run();
        host->stop();
        ::_exit(3);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

// Two sessions: a shell that exits at its hang-up and one that ignores hang-up and terminate
// and is killed, which leaves `marker` behind first. stop() is signalled twice.
[[noreturn]] void stopWithTwoSessions(const SessionHostEndpoint& endpoint, const fs::path& marker) {
  auto host = std::make_shared<Host>(endpoint);
  host->run();
  // Each shell says "ready" once its traps are set.
  const std::vector<std::string> scripts = {"echo ready; exec sleep 30",
                                            "trap '' HUP; trap ': > " + marker.string() +
                                                "' TERM; echo ready; while :; do sleep 0.05; done"};
  auto ready = std::make_shared<std::vector<std::string>>(scripts.size());
  for (size_t i = 0; i < scripts.size(); i++) {
    auto session = std::make_shared<HostedSession>(UUID::make(), TerminalSize(80, 24));
    session->process = PTYProcess::create(
        ShellConfiguration("/bin/sh", {"-c", scripts[i]}, "/", {}), TerminalSize(80, 24),
        [ready, i](std::vector<uint8_t> bytes) { (*ready)[i].append(bytes.begin(), bytes.end()); },
        [](int32_t) {}, [](const TerminalError&) {});
    host->sessions[UUID::make()] = session;
  }
  const bool all_ready = dispatch::runMainQueueUntil(
      [&] {
        for (const std::string& out : *ready)
          if (out.find("ready") == std::string::npos) return false;
        return true;
      },
      std::chrono::seconds(10));
  if (!all_ready) ::_exit(4);
  host->stop();
  host->stop();  // a second signal starts a countdown of its own
  dispatch::runMainQueueUntil([] { return false; }, std::chrono::seconds(10));
  ::_exit(3);
}

// The process ends when the last close completes, and the socket stays.
TEST_F(HostStop, WithSessionsExitsWhenTheLastCloseCompletes) {
  const fs::path socket = root_ / "host.sock";
  const fs::path marker = root_ / "last-closed";
  EXPECT_EXIT(stopWithTwoSessions(endpoint(socket), marker), testing::ExitedWithCode(0), "");
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(fs::symlink_status(socket)));
}

}  // namespace
}  // namespace vesk
