#include "VeskSessionHost/Host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TokenCase {
  const char* expected;
  const char* presented;
  bool match;
};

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
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vesk-host-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  SessionHostEndpoint endpoint(const fs::path& socket) {
    return {socket.string(), std::string(32, 't'), std::nullopt, std::nullopt};
  }

  fs::path root_;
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
  ::close(host.fd);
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

  host.sessions[UUID::make()] = std::make_shared<HostedSession>();
  EXPECT_FALSE(host.idleExpired(t0 + 1h));
  ::close(host.fd);
}

}  // namespace
}  // namespace vesk
