// The real host's connections seen by a minimal framing client of its own: frames are built
// here by hand, so that a fault shared with the host's codec cannot hide.
#include <gtest/gtest.h>
#include <sys/fsuid.h>

#include "tests/host/HostProcess.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

class Framing : public testing::Test {
 protected:
  void SetUp() override {
    socket_ = temp_.path() / "run" / "host.sock";
    writeFile(temp_.path() / "e.json", endpointJson(socket_.string(), testToken()));
    host_.emplace(std::vector<std::string>{(temp_.path() / "e.json").string()});
    ASSERT_TRUE(waitForListening(socket_, 10s)) << host_->standardError();
  }
  void TearDown() override {
    host_->signal(SIGTERM);
    const auto status = host_->wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(host_->standardError(), "");
  }

  const std::string ping_ =
      frame("{\"token\":\"" + testToken() + "\",\"version\":1,\"method\":\"ping\"}");
  PrivateTemp temp_;
  fs::path socket_;
  std::optional<HostProcess> host_;
};

struct ViolationCase {
  const char* name;
  std::string bytes;
};

void PrintTo(const ViolationCase& c, std::ostream* os) { *os << c.name; }

class FramingViolation : public Framing, public testing::WithParamInterface<ViolationCase> {};

TEST_P(FramingViolation, ClosesTheConnection) {
  const int fd = connectTo(socket_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, ping_ + GetParam().bytes));
  EXPECT_EQ(watch(fd, 5s), Seen::endOfFile);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, FramingViolation,
                         testing::Values(ViolationCase{"length_zero", header(0)},
                                         ViolationCase{"length_100663297", header(100663297)},
                                         ViolationCase{"json_array", frame("[{\"a\":1}]")},
                                         ViolationCase{"invalid_json", frame("{\"a\":tru}")}));

// Well-formed requests, whole or split, neither close the connection nor (before the protocol
// methods exist) get an answer; a later violation still closes it. Other clients are unaffected.
TEST_F(Framing, WellFormedFramesKeepTheConnectionOpen) {
  const int fd = connectTo(socket_);
  const int other = connectTo(socket_);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  ASSERT_TRUE(sendAll(fd, ping_ + ping_));
  for (const char c : ping_) ASSERT_TRUE(sendAll(fd, std::string(1, c)));
  ASSERT_TRUE(sendAll(fd, header(100663296)));  // a maximal frame's length is not refused
  EXPECT_EQ(watch(fd, 300ms), Seen::nothing);
  ::close(fd);
  ASSERT_TRUE(sendAll(other, ping_));
  EXPECT_EQ(watch(other, 100ms), Seen::nothing);
  ASSERT_TRUE(sendAll(other, header(0)));
  EXPECT_EQ(watch(other, 5s), Seen::endOfFile);
  ::close(other);
}

TEST_F(Framing, PeerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const pid_t child = ::fork();
  if (child == 0) {
    // Another effective user (the one the kernel reports for the peer), keeping file access
    // as root so that the private socket can be reached at all.
    if (::setresuid(65534, 65534, 0) != 0) ::_exit(2);
    ::setfsuid(0);
    const int fd = connectTo(socket_);
    if (fd < 0) ::_exit(3);
    ::_exit(watch(fd, 5s) == Seen::endOfFile ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace vesk::test
