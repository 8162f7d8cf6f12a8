#include "TerminalCore/PTYProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Collects a process's callbacks on the main queue, which the test thread runs.
struct Shell {
  std::string output;
  size_t deliveries = 0;
  size_t largestDelivery = 0;
  std::vector<std::string> events;  // "exit", "done1", ... in the order they ran
  std::vector<TerminalError> errors;
  std::optional<int32_t> status;
  std::chrono::milliseconds slowDelivery{0};
  bool inOutput = false;
  std::shared_ptr<PTYProcess> process;

  explicit Shell(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
                 std::string dir = "/", PTYProcess::WaitForChild wait = PTYProcess::waitNonBlocking,
                 TerminalSize size = {80, 24}) {
    std::string exe = argv.front();
    argv.erase(argv.begin());
    ShellConfiguration config(exe, argv, dir, std::move(env));
    process = PTYProcess::create(
        config, size,
        [this](std::vector<uint8_t> data) {
          EXPECT_FALSE(status.has_value()) << "output after exit";
          EXPECT_FALSE(inOutput) << "a second delivery while one is in flight";
          ++deliveries;
          largestDelivery = std::max(largestDelivery, data.size());
          output.append(data.begin(), data.end());
          if (slowDelivery.count() > 0 && deliveries % 8 == 0) {
            // Keep the main queue running meanwhile: nothing else may be delivered, and the
            // reader fills up to its cap behind this delivery.
            inOutput = true;
            dispatch::runMainQueueUntil([] { return false; }, slowDelivery);
            inOutput = false;
          }
        },
        [this](int32_t s) {
          EXPECT_FALSE(status.has_value()) << "onExit ran twice";
          status = s;
          events.push_back("exit");
        },
        [this](const TerminalError& e) { errors.push_back(e); }, std::move(wait));
  }

  ~Shell() {
    // Callbacks refer to this object: let the process end before it goes.
    if (!status) {
      process->close();
      waitForExit();
    }
    settle(10ms);
  }

  bool waitUntil(const std::function<bool()>& done, dispatch::Clock::duration limit = 10s) {
    return dispatch::runMainQueueUntil(done, limit);
  }
  bool waitForOutput(const std::string& needle) {
    return waitUntil([&] { return output.find(needle) != std::string::npos; });
  }
  bool waitForExit() {
    return waitUntil([&] { return status.has_value(); });
  }
  // Lets already-posted main-queue work run.
  void settle(dispatch::Clock::duration d = 50ms) {
    dispatch::runMainQueueUntil([] { return false; }, d);
  }
};

TEST(PTYProcess, TenMebibytesArriveWholeOneBoundedDeliveryAtATime) {
  constexpr size_t kTotal = 10 * 1024 * 1024;
  Shell sh({"/bin/sh", "-c", "yes 0123456789abcdef | tr -d '\\n' | head -c 10485760"});
  sh.slowDelivery = 10ms;  // long enough for the reader to reach its cap behind it
  ASSERT_TRUE(sh.waitForExit());
  EXPECT_EQ(*sh.status, 0);
  ASSERT_EQ(sh.output.size(), kTotal);
  for (size_t i = 0; i < kTotal; i += 16)
    ASSERT_EQ(sh.output.compare(i, 16, "0123456789abcdef"), 0) << "at " << i;
  EXPECT_LE(sh.largestDelivery, 262'144u);
  EXPECT_GE(sh.deliveries, kTotal / 262'144);
  EXPECT_TRUE(sh.errors.empty());
}

// While the main queue is held up, the reader hands on the first 64 KiB at once and reads on
// behind it, but never holds more than 256 KiB between the delivery out and the bytes read since.
TEST(PTYProcess, DeliversEarlyAndKeepsTheCapAcrossTheDeliveryInFlight) {
  std::vector<size_t> sizes;
  std::string output;
  bool exited = false;
  auto process = PTYProcess::create(
      ShellConfiguration("/bin/sh", {"-c", "yes 0123456789abcdef | tr -d '\\n' | head -c 1048576"},
                         "/", {}),
      {80, 24},
      [&](std::vector<uint8_t> data) {
        sizes.push_back(data.size());
        output.append(data.begin(), data.end());
      },
      [&](int32_t) { exited = true; }, [](const TerminalError&) {});
  // The main queue does not run meanwhile: the first delivery waits there, the reader fills up.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(dispatch::runMainQueueUntil([&] { return exited; }, 20s));
  ASSERT_EQ(output.size(), 1048576u);
  for (size_t i = 0; i < output.size(); i += 16)
    ASSERT_EQ(output.compare(i, 16, "0123456789abcdef"), 0) << "at " << i;
  ASSERT_GE(sizes.size(), 2u);
  EXPECT_LT(sizes[0], 262'144u);
  EXPECT_LE(sizes[0] + sizes[1], 262'144u);
  for (const size_t size : sizes) EXPECT_LE(size, 262'144u);
}

// Output read while a delivery is in flight reaches the owner once that delivery returns, also
// when the shell then prints nothing more and stays: a few bytes held behind it, more than a
// delivery's worth, and more than the cap (reading stops there and must go on by itself).
struct HeldCase {
  const char* name;
  size_t burst;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

class PTYProcessHeld : public testing::TestWithParam<HeldCase> {};

TEST_P(PTYProcessHeld, OutputBehindADeliveryArrivesWhileTheShellIsSilent) {
  const size_t burst = GetParam().burst;
  std::string output;
  size_t deliveries = 0;
  bool exited = false;
  auto process = PTYProcess::create(
      ShellConfiguration(
          "/bin/sh",
          {"-c", "stty -opost; printf first; sleep 0.1; head -c " + std::to_string(burst) +
                     " /dev/zero | tr '\\0' x; printf end; "
                     "exec sleep 30"},
          "/", {}),
      {80, 24},
      [&](std::vector<uint8_t> data) {
        // The first delivery holds the main queue while the burst is read behind it.
        if (deliveries++ == 0) std::this_thread::sleep_for(400ms);
        output.append(data.begin(), data.end());
      },
      [&](int32_t) { exited = true; }, [](const TerminalError&) {});
  const std::string expected = "first" + std::string(burst, 'x') + "end";
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return output.size() >= expected.size(); }, 10s));
  EXPECT_FALSE(exited);
  EXPECT_EQ(output.size(), expected.size());
  EXPECT_TRUE(output == expected);
  EXPECT_GE(deliveries, 2u);
  process->close();
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return exited; }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Bursts, PTYProcessHeld,
                         testing::Values(HeldCase{"FewBytes", 10}, HeldCase{"BelowTheCap", 200'000},
                                         HeldCase{"BeyondTheCap", 1'048'576}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PTYProcess, OutputBeforeExitAndTheRawWaitStatus) {
  // The first waits find nothing to reap: the retry must still get there.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Shell sh({"/bin/sh", "-c", "printf 'last words'; exit 3"}, {}, "/",
           [calls](int32_t pid) -> ChildExitObservation {
             if (++*calls <= 3) return {0, 0, 0};
             return PTYProcess::waitNonBlocking(pid);
           });
  ASSERT_TRUE(sh.waitForExit());
  EXPECT_EQ(*sh.status, 768);
  EXPECT_EQ(sh.output, "last words");
  EXPECT_GT(*calls, 3);
  // Resizing or closing after the exit does nothing but run the completion.
  sh.process->resize({100, 30}, 0, 0);
  bool done = false;
  sh.process->close([&] { done = true; });
  EXPECT_TRUE(sh.waitUntil([&] { return done; }));
  sh.settle();
  EXPECT_TRUE(sh.errors.empty());
}

TEST(PTYProcess, SpawnFailureIsALaunchError) {
  try {
    Shell sh({"/nonexistent/shell"});
    FAIL() << "spawned";
  } catch (const TerminalError& e) {
    EXPECT_EQ(e, TerminalError::system("Launch shell", ENOENT));
    EXPECT_EQ(std::string(e.what()), "Launch shell: No such file or directory");
  }
}

TEST(PTYProcess, InputIsWrittenAndEchoed) {
  Shell sh({"/bin/sh", "-c", "read line; echo \"got:$line\""});
  ASSERT_TRUE(sh.process->send(bytes("hello\n")));
  ASSERT_TRUE(sh.process->send({}));  // empty input is accepted and writes nothing
  ASSERT_TRUE(sh.waitForOutput("got:hello"));
  ASSERT_TRUE(sh.waitForExit());
}

TEST(PTYProcess, InputBudgetRefusesMoreThanFourMebibytesPending) {
  // sleep never reads. In raw mode the terminal stops taking input once its buffers are full
  // (a canonical-mode line discards what does not fit, which would drain the queue), so the rest
  // stays pending; the kernel absorbs far less than the 1 MiB sent on top.
  Shell sh({"/bin/sh", "-c", "stty raw -echo; echo ready; exec sleep 30"});
  ASSERT_TRUE(sh.waitForOutput("ready"));
  std::vector<uint8_t> tooMuch(PTYProcess::maximumPendingInputBytes + 1, 'x');
  EXPECT_FALSE(sh.process->send(tooMuch));
  std::vector<uint8_t> limit(PTYProcess::maximumPendingInputBytes, 'x');
  EXPECT_TRUE(sh.process->send(limit));
  std::vector<uint8_t> more(1024 * 1024, 'y');
  EXPECT_FALSE(sh.process->send(more));
  EXPECT_FALSE(sh.process->sendReply(more));
  ASSERT_TRUE(sh.waitUntil([&] { return sh.errors.size() == 3; }));
  for (const auto& e : sh.errors) {
    EXPECT_EQ(e.kind(), TerminalError::Kind::inputOverflow);
    EXPECT_STREQ(e.what(), "Input exceeds the 4 MiB pending input limit.");
  }

  bool closed = false;
  sh.process->close([&] { closed = true; });
  EXPECT_FALSE(sh.process->send(bytes("late")));
  EXPECT_FALSE(sh.process->sendReply(bytes("late reply")));
  ASSERT_TRUE(sh.waitUntil([&] { return closed; }));
  sh.settle();
  ASSERT_EQ(sh.errors.size(), 4u);  // the late send only; the late reply is silent
  EXPECT_EQ(sh.errors.back(), TerminalError::closed());
  ASSERT_TRUE(sh.status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*sh.status));
  EXPECT_EQ(WTERMSIG(*sh.status), SIGHUP);
}

char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(PTYProcess, BackgroundJobHoldingTheTerminalIsKilledWhenTheShellExits) {
  // The job has a process group of its own and keeps the terminal open.
  Shell sh({"/bin/sh", "-c", "set -m; sleep 60 & echo \"job=$! \"; exit 0"});
  ASSERT_TRUE(sh.waitForExit());
  auto at = sh.output.find("job=");
  ASSERT_NE(at, std::string::npos) << sh.output;
  pid_t job = std::stoi(sh.output.substr(at + 4));
  EXPECT_TRUE(sh.waitUntil([&] {
    char s = processState(job);
    return s == 0 || s == 'Z';
  }));
  EXPECT_EQ(*sh.status, 0);
}

struct CloseCase {
  const char* name;
  const char* script;
  bool signalled;
  int expected;  // the terminating signal, or the exit code
  std::chrono::milliseconds notBefore;
};
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class PTYProcessClose : public testing::TestWithParam<CloseCase> {};

TEST_P(PTYProcessClose, EscalatesAndRunsEveryCompletionOnceAfterExit) {
  const auto& c = GetParam();
  Shell sh({"/bin/sh", "-c", c.script});
  ASSERT_TRUE(sh.waitForOutput("ready"));
  auto start = dispatch::Clock::now();
  sh.process->close([&] { sh.events.push_back("done1"); });
  sh.process->close([&] { sh.events.push_back("done2"); });
  ASSERT_TRUE(sh.waitUntil([&] { return sh.events.size() == 3; }, 5s));
  EXPECT_GE(dispatch::Clock::now() - start, c.notBefore);
  EXPECT_EQ(sh.events, (std::vector<std::string>{"exit", "done1", "done2"}));
  if (c.signalled) {
    ASSERT_TRUE(WIFSIGNALED(*sh.status)) << *sh.status;
    EXPECT_EQ(WTERMSIG(*sh.status), c.expected);
  } else {
    ASSERT_TRUE(WIFEXITED(*sh.status)) << *sh.status;
    EXPECT_EQ(WEXITSTATUS(*sh.status), c.expected);
  }
  // A close after the end only runs its completion.
  sh.process->close([&] { sh.events.push_back("late"); });
  ASSERT_TRUE(sh.waitUntil([&] { return sh.events.size() == 4; }));
  sh.settle();
  EXPECT_EQ(sh.events.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    Shells, PTYProcessClose,
    testing::Values(
        CloseCase{"HangUp", "echo ready; while :; do sleep 0.05; done", true, SIGHUP, 0ms},
        CloseCase{"TrapsHangUp",
                  "trap '' HUP; trap 'exit 7' TERM; echo ready; while :; do sleep 0.05; done",
                  false, 7, 250ms},
        CloseCase{"TrapsHangUpAndTerminate",
                  "trap '' HUP TERM; echo ready; while :; do sleep 0.05; done", true, SIGKILL,
                  750ms}),
    [](const auto& info) { return info.param.name; });

TEST(PTYProcess, ResizeIsSeenByStty) {
  Shell sh({"/bin/sh", "-c", "stty size; read x; stty size"}, {}, "/", PTYProcess::waitNonBlocking,
           {80, 24});
  ASSERT_TRUE(sh.waitForOutput("24 80"));
  sh.process->resize({132, 43}, 1320, 860);
  ASSERT_TRUE(sh.process->send(bytes("\n")));
  ASSERT_TRUE(sh.waitForOutput("43 132"));
  ASSERT_TRUE(sh.waitForExit());
  EXPECT_TRUE(sh.errors.empty());
}

TEST(PTYProcess, ShellSeesExactlyTheConfiguredEnvironment) {
  setenv("VESK_PARENT_SECRET", "leak", 1);
  Shell sh({"/usr/bin/env"}, {{"HOME", "/root"}, {"LANG", "C.UTF-8"}, {"TERM", "dumb"}});
  unsetenv("VESK_PARENT_SECRET");
  ASSERT_TRUE(sh.waitForExit());
  std::vector<std::string> lines;
  std::istringstream in(sh.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // In the order of their keys, nothing inherited.
  EXPECT_EQ(lines, (std::vector<std::string>{"COLORTERM=truecolor", "HOME=/root", "LANG=C.UTF-8",
                                             "TERM=xterm-256color", "TERM_PROGRAM=Vesk",
                                             "TERM_PROGRAM_VERSION=development"}));
}

std::set<std::string> openDescriptors(pid_t pid) {
  std::set<std::string> fds;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return fds;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') fds.insert(e->d_name);
  closedir(dir);
  return fds;
}

TEST(PTYProcess, NoDescriptorLeaksIntoTheShell) {
  // Other processes' queues, sources and a stray inheritable descriptor are all open here.
  Shell other({"/bin/sleep", "30"});
  int stray = fcntl(0, F_DUPFD, 50);
  ASSERT_GE(stray, 50);
  Shell sh({"/bin/sleep", "30"});
  ::close(stray);
  pid_t pid = sh.process->pid();
  for (int i = 0; i < 100; ++i) {
    auto first = openDescriptors(pid);
    std::this_thread::sleep_for(20ms);
    if (processState(pid) == 'S' && openDescriptors(pid) == first) break;
  }
  EXPECT_EQ(openDescriptors(pid), (std::set<std::string>{"0", "1", "2"}));
  bool done = false;
  sh.process->close([&] { done = true; });
  other.process->close();
  ASSERT_TRUE(sh.waitUntil([&] { return done && other.status.has_value(); }));
}

TEST(PTYProcess, ObjectGoesAwayOnceFinishedAndReleased) {
  std::weak_ptr<PTYProcess> weak;
  {
    Shell sh({"/bin/sh", "-c", "exit 0"});
    weak = sh.process;
    ASSERT_TRUE(sh.waitForExit());
    sh.settle();
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vesk
