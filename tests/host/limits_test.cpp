// The real host out of descriptors: connections beyond what its limit allows are refused or wait
// their turn, and the host goes on, serves a well-behaved window afterwards and exits cleanly.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "tests/host/HostProcess.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// A connection attempt that never waits: -1 when the host's backlog is full.
int tryConnect(const fs::path& socket) { return connectTo(socket, SOCK_NONBLOCK | SOCK_CLOEXEC); }

size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(HostLimits, AThousandConnectionsUnderA256DescriptorLimit) {
  PrivateTemp temp;
  const fs::path socket = temp.path() / "run" / "host.sock";
  writeFile(temp.path() / "e.json", endpointJson(socket.string(), testToken()));
  HostProcess host({(temp.path() / "e.json").string()});
  ASSERT_TRUE(waitForListening(socket, 10s)) << host.standardError();
  rlimit limit{};
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = 256;
  ASSERT_EQ(::prlimit(host.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  const std::string ping =
      frame("{\"token\":\"" + testToken() + "\",\"version\":1,\"method\":\"ping\"}");
  std::vector<int> attempts;
  for (int i = 0; i < 1000; ++i) {
    const int fd = tryConnect(socket);
    if (fd < 0) {
      // The backlog is full while the host waits for descriptors: give it a moment.
      std::this_thread::sleep_for(1ms);
      continue;
    }
    (void)::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
    attempts.push_back(fd);
  }
  // Let the host take what it can; it must run into its limit and survive it.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(host.wait(0ms)) << host.standardError();
  EXPECT_GE(openDescriptors(host.pid()), 200u);
  EXPECT_LE(openDescriptors(host.pid()), 256u);
  for (const int fd : attempts) ::close(fd);

  // A well-behaved window: its requests keep the connection open, a violation closes it.
  int window = -1;
  for (int i = 0; i < 200 && window < 0; ++i) {
    window = tryConnect(socket);
    if (window < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(window, 0);
  ASSERT_TRUE(sendAll(window, ping + ping));
  EXPECT_EQ(watch(window, 300ms), Seen::nothing);
  ASSERT_TRUE(sendAll(window, header(0)));
  EXPECT_EQ(watch(window, 5s), Seen::endOfFile);
  ::close(window);

  host.signal(SIGTERM);
  const auto status = host.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_EQ(host.standardError(), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

}  // namespace
}  // namespace vesk::test
