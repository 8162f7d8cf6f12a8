// The real host out of descriptors: connections beyond what its limit allows are refused or wait
// their turn, and the host goes on, serves a well-behaved window afterwards and exits cleanly.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "tests/host/HostClient.h"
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

// Started under the usual soft limit of 1024, the host lets itself hold its caps' descriptors
// (two per session, one per client), and its shells still start under 1024.
TEST(HostLimits, TheHostRaisesItsDescriptorLimitAndShellsKeepTheUsualOne) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  rlimit lowered = own;
  lowered.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  RunningHost host;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_TRUE(host.listening()) << host.process().standardError();

  rlimit raised{};
  ASSERT_EQ(::prlimit(host.process().pid(), RLIMIT_NOFILE, nullptr, &raised), 0);
  const rlim_t wanted = 2 * 512 + 1024 + 64;
  EXPECT_EQ(
      raised.rlim_cur,
      std::max(lowered.rlim_cur,
               own.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, own.rlim_max)));

  auto window = host.client();
  const std::string id = UUID::make().string();
  const json created = window->call(
      {{"method", "create"},
       {"session", id},
       {"configuration", shellConfiguration("printf '<%s>' \"$(ulimit -n)\"; exec sleep 100")}});
  ASSERT_EQ(created["ok"], true) << created;
  const std::string want = "<" + std::to_string(lowered.rlim_cur) + ">";
  std::string out;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (out.find('>') == std::string::npos && std::chrono::steady_clock::now() < end) {
    ASSERT_EQ(window->call({{"method", "ackOutput"}, {"session", id}})["ok"], true);
    for (const json& e : window->events) {
      if (e.value("event", "") != "output") continue;
      const auto bytes = decoded(e["data"]);
      out.append(bytes.begin(), bytes.end());
    }
    window->events.clear();
    if (out.find('>') == std::string::npos) {
      if (auto e = window->receive(200ms)) window->events.push_back(std::move(*e));
    }
  }
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_EQ(window->call({{"method", "close"}, {"session", id}})["ok"], true);
}

}  // namespace
}  // namespace vesk::test
