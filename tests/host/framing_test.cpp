// The real host's connections seen by a minimal framing client of its own: frames are built
// here by hand, so that a fault shared with the host's codec cannot hide.
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "tests/host/HostProcess.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string frame(const std::string& json) {
  return header(static_cast<uint32_t>(json.size())) + json;
}

int connectTo(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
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

bool sendAll(int fd, const std::string& bytes) {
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

Seen watch(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Seen::nothing;
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n > 0 ? Seen::data : Seen::endOfFile;
}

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
