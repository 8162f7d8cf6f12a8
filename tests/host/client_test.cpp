// The window's client (HostedPTYProcess over SessionHostRPC) against the real host and /bin/sh:
// attach replies, acknowledged output, slow consumers and resets, exit, errors, detach, close,
// the request time-out and the host going away.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "TerminalCore/BrivantEngine.h"
#include "TerminalCore/HostedPTYProcess.h"
#include "TerminalCore/SessionHostRPC_test_util.h"
#include "platform/dispatch.h"
#include "tests/host/HostClient.h"

namespace vesk::test {
namespace {

constexpr const char* kLost =
    "Connection to the session host was lost. Work was not restarted. Reopen Vesk to reconnect.";
constexpr const char* kNotAcknowledged =
    "Session host did not acknowledge the request. Work was not restarted.";
constexpr const char* kDisconnected = "Session host disconnected. Existing work was not restarted.";

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

bool runUntil(const std::function<bool()>& done, dispatch::Clock::duration limit = 10s) {
  return dispatch::runMainQueueUntil(done, limit);
}

// A pane as the application keeps one: its own engine, restored from the attach snapshot and
// from every reset, fed every output event.
struct Pane {
  std::shared_ptr<HostedPTYProcess> process;
  std::unique_ptr<BrivantEngine> engine;
  std::vector<std::string> errors;
  std::vector<int32_t> exits;
  size_t outputs = 0;
  size_t resets = 0;
  // Stalls the consumer: the next output callback waits until this file exists (30 s at most)
  // before it returns.
  std::string stallUntil;

  std::string screen() { return engine->frame().text(); }
};

class Client : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.listening()) << host_.process().standardError(); }

  SessionHostEndpoint endpoint() const { return {host_.socket().string(), testToken(), {}, {}}; }

  static ShellConfiguration shell(const std::string& script) {
    return ShellConfiguration("/bin/sh", {"-c", script}, "/", {{"PATH", "/usr/bin:/bin"}});
  }

  // Opens the pane (create with a configuration, else attach), restores and activates it.
  std::unique_ptr<Pane> open(const UUID& id, std::optional<ShellConfiguration> configuration) {
    auto pane = std::make_unique<Pane>();
    Pane* p = pane.get();
    p->process = HostedPTYProcess::create(
        endpoint(), id, TerminalSize(80, 24), configuration,
        [p](std::vector<uint8_t> data) {
          if (!p->stallUntil.empty()) {
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (::access(p->stallUntil.c_str(), F_OK) != 0 &&
                   std::chrono::steady_clock::now() < until)
              std::this_thread::sleep_for(10ms);
            p->stallUntil.clear();
          }
          ++p->outputs;
          (void)p->engine->feed(data);
        },
        [p](std::vector<uint8_t> checkpoint) {
          ++p->resets;
          p->engine->restoreSnapshot(checkpoint);
        },
        [p](int32_t status) { p->exits.push_back(status); },
        [p](const SessionHostError& e) { p->errors.push_back(e.what()); });
    p->engine = std::make_unique<BrivantEngine>(p->process->size());
    p->engine->restoreSnapshot(p->process->checkpoint());
    p->process->discardCheckpoint();
    p->process->activate();
    return pane;
  }

  bool closeAndWait(Pane& pane) {
    bool done = false;
    pane.process->close([&] { done = true; });
    return runUntil([&] { return done; });
  }

  RunningHost host_;
  UUID id_ = UUID::make();
};

constexpr const char* kEcho = "echo ready; while read l; do echo got:$l; done";

TEST_F(Client, CreateRunsTheShellAndOutputFlowsUnderAcknowledgement) {
  auto pane = open(id_, shell(kEcho));
  EXPECT_GT(pane->process->pid(), 0);
  EXPECT_TRUE(pane->process->running());
  EXPECT_EQ(pane->process->executable(), "/bin/sh");
  EXPECT_EQ(pane->process->directory(), "/");
  EXPECT_EQ(pane->process->exitStatus(), std::nullopt);
  EXPECT_EQ(pane->process->size(), TerminalSize(80, 24));
  EXPECT_TRUE(pane->process->checkpoint().empty());
  ASSERT_TRUE(runUntil([&] { return pane->screen().find("ready") != std::string::npos; }));
  // Each acknowledgement releases the next event: many lines arrive through many events.
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(pane->process->send(bytesOf("l" + std::to_string(i) + "\n")));
  ASSERT_TRUE(runUntil([&] { return pane->screen().find("got:l19") != std::string::npos; }));
  EXPECT_GT(pane->outputs, 1u);
  EXPECT_TRUE(pane->errors.empty());
  EXPECT_TRUE(closeAndWait(*pane));
}

TEST_F(Client, DetachLeavesTheShellRunningAndAttachFindsTheSameScreen) {
  auto first = open(id_, shell(kEcho));
  ASSERT_TRUE(first->process->send(bytesOf("one\n")));
  ASSERT_TRUE(runUntil([&] { return first->screen().find("got:one") != std::string::npos; }));
  const int32_t pid = first->process->pid();
  const uint64_t revision = first->process->revision();
  first->process->detach();
  EXPECT_FALSE(first->process->send(bytesOf("lost\n")));
  EXPECT_EQ(::kill(pid, 0), 0);

  auto second = open(id_, std::nullopt);
  EXPECT_EQ(second->process->pid(), pid);
  EXPECT_TRUE(second->process->running());
  EXPECT_GT(second->process->revision(), revision);
  EXPECT_EQ(second->screen(), first->screen());
  ASSERT_TRUE(second->process->send(bytesOf("two\n")));
  ASSERT_TRUE(runUntil([&] { return second->screen().find("got:two") != std::string::npos; }));
  // The detached process heard nothing of it, and its loss was not reported.
  runUntil([] { return false; }, 200ms);
  EXPECT_EQ(first->screen().find("got:two"), std::string::npos);
  EXPECT_TRUE(first->errors.empty());
  EXPECT_TRUE(closeAndWait(*second));
}

TEST_F(Client, RefusedAttachesFailWithTheHostsSentences) {
  EXPECT_EQ(failureOf([&] { open(id_, std::nullopt); }),
            "The saved process is no longer available.");
  auto owner = open(id_, shell(kEcho));
  EXPECT_EQ(failureOf([&] { open(id_, std::nullopt); }),
            "This session is already attached to another window process.");
  EXPECT_EQ(failureOf([&] { open(id_, shell(kEcho)); }),
            "Invalid or duplicate session creation request.");
  ShellConfiguration relative = shell(kEcho);
  relative.directory = "tmp";
  EXPECT_EQ(failureOf([&] { open(UUID::make(), relative); }),
            "Invalid or duplicate session creation request.");
  // The owner is untouched by the refused windows.
  ASSERT_TRUE(owner->process->send(bytesOf("still\n")));
  EXPECT_TRUE(runUntil([&] { return owner->screen().find("got:still") != std::string::npos; }));
  EXPECT_TRUE(closeAndWait(*owner));
}

TEST_F(Client, ExitReachesTheCallbackAndAnEndedShellIsStillAttachable) {
  auto pane = open(id_, shell("read l; exit 3"));
  ASSERT_TRUE(pane->process->send(bytesOf("\n")));
  ASSERT_TRUE(runUntil([&] { return !pane->exits.empty(); }));
  ASSERT_TRUE(WIFEXITED(pane->exits[0]));
  EXPECT_EQ(WEXITSTATUS(pane->exits[0]), 3);
  pane->process->detach();

  auto again = open(id_, std::nullopt);
  EXPECT_FALSE(again->process->running());
  ASSERT_TRUE(again->process->exitStatus());
  EXPECT_EQ(WEXITSTATUS(*again->process->exitStatus()), 3);
  EXPECT_TRUE(closeAndWait(*again));
  EXPECT_TRUE(again->errors.empty());
  EXPECT_EQ(failureOf([&] { open(id_, std::nullopt); }),
            "The saved process is no longer available.");
}

TEST_F(Client, CloseEndsTheShellAndRunsEveryCompletion) {
  auto pane = open(id_, shell(kEcho));
  const int32_t pid = pane->process->pid();
  std::vector<int> done;
  pane->process->close([&] { done.push_back(1); });
  pane->process->close([&] { done.push_back(2); });
  EXPECT_FALSE(pane->process->send(bytesOf("x\n")));
  ASSERT_TRUE(runUntil([&] { return done.size() == 2; }));
  EXPECT_EQ(done, (std::vector<int>{1, 2}));
  // The host replies to "close" only after the shell has ended.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(pane->errors.empty());
  EXPECT_EQ(failureOf([&] { open(id_, std::nullopt); }),
            "The saved process is no longer available.");
}

TEST_F(Client, ASlowConsumerGetsAResetAndEndsWithTheHostsTerminal) {
  // About 1.8 MiB of numbered lines, printed while the window holds its first event unacknowledged.
  // Once the shell is done, the PTY and the host's reader hold at most a few hundred KiB of it:
  // the host has taken in far more than the output it holds for a window, however slowly it ran.
  const std::string printed = testing::TempDir() + "vesk-printed-" + id_.string();
  ::unlink(printed.c_str());
  const std::string script = "read l; i=0; while [ $i -lt 20000 ]; do echo \"line $i " +
                             std::string(80, '.') + "\"; i=$((i+1)); done; echo end-marker; : > '" +
                             printed + "'; while read l; do echo got:$l; done";
  auto pane = open(id_, shell(script));
  pane->stallUntil = printed;
  ASSERT_TRUE(pane->process->send(bytesOf("\n")));
  ASSERT_TRUE(runUntil([&] { return pane->resets > 0; }, 40s));
  ::unlink(printed.c_str());
  ASSERT_TRUE(
      runUntil([&] { return pane->screen().find("end-marker") != std::string::npos; }, 30s));
  ASSERT_TRUE(pane->process->send(bytesOf("after\n")));
  ASSERT_TRUE(runUntil([&] { return pane->screen().find("got:after") != std::string::npos; }));
  pane->process->detach();

  // The host's own terminal, as a fresh attach shows it.
  auto host = open(id_, std::nullopt);
  EXPECT_EQ(pane->screen(), host->screen());
  EXPECT_EQ(pane->engine->snapshot().size() > 0, true);
  EXPECT_TRUE(pane->errors.empty());
  EXPECT_TRUE(closeAndWait(*host));
}

TEST_F(Client, ResizeAndCheckpointReachTheHost) {
  auto pane = open(id_, shell("while read l; do stty size; done"));
  pane->process->resize(TerminalSize(100, 30), 8, 16);
  ASSERT_TRUE(pane->process->send(bytesOf("\n")));
  EXPECT_TRUE(runUntil([&] { return pane->screen().find("30 100") != std::string::npos; }));
  EXPECT_EQ(pane->process->size(), TerminalSize(80, 24));  // the attach-time value
  pane->process->prepareRestart();
  EXPECT_TRUE(closeAndWait(*pane));
}

TEST_F(Client, ARefusedPostReachesTheErrorCallback) {
  auto pane = open(id_, shell(kEcho));
  // One byte over the host's input limit: queued here, refused there.
  ASSERT_TRUE(pane->process->send(std::vector<uint8_t>(4194305, 'a')));
  ASSERT_TRUE(runUntil([&] { return !pane->errors.empty(); }));
  EXPECT_EQ(pane->errors, std::vector<std::string>{"Terminal input exceeds its limit."});
  // The session goes on.
  ASSERT_TRUE(pane->process->send(bytesOf("fine\n")));
  EXPECT_TRUE(runUntil([&] { return pane->screen().find("got:fine") != std::string::npos; }));
  EXPECT_TRUE(closeAndWait(*pane));
}

TEST_F(Client, AHostKilledMidSessionIsReportedOnceAndNothingHangs) {
  auto pane = open(id_, shell(kEcho));
  ASSERT_TRUE(runUntil([&] { return pane->screen().find("ready") != std::string::npos; }));
  // A request in flight when the host dies wakes with the disconnection.
  ::kill(host_.process().pid(), SIGSTOP);
  auto waiting = std::async(std::launch::async,
                            [&] { return failureOf([&] { pane->process->prepareRestart(); }); });
  std::this_thread::sleep_for(200ms);
  host_.process().signal(SIGKILL);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), kDisconnected);
  ASSERT_TRUE(runUntil([&] { return !pane->errors.empty(); }));
  runUntil([] { return false; }, 200ms);
  EXPECT_EQ(pane->errors, std::vector<std::string>{kLost});
  EXPECT_FALSE(pane->process->send(bytesOf("x\n")));
  EXPECT_EQ(failureOf([&] { pane->process->detach(); }), kNotAcknowledged);

  // Close still completes, reporting that it could not be confirmed.
  EXPECT_TRUE(closeAndWait(*pane));
  ASSERT_EQ(pane->errors.size(), 2u);
  EXPECT_EQ(pane->errors[1].rfind("Could not confirm that this session closed: ", 0), 0u)
      << pane->errors[1];
  // A new window cannot reach the dead host.
  EXPECT_NE(failureOf([&] { open(UUID::make(), shell(kEcho)); }), "(no error)");
}

TEST_F(Client, AHostThatStopsAnsweringTimesOutAfterTenSeconds) {
  auto pane = open(id_, shell(kEcho));
  host_.process().signal(SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { pane->process->prepareRestart(); }), kNotAcknowledged);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 10s);
  EXPECT_LT(waited, 15s);
  // The abandoned connection counts as lost.
  ASSERT_TRUE(runUntil([&] { return !pane->errors.empty(); }));
  EXPECT_EQ(pane->errors, std::vector<std::string>{kLost});
  host_.process().signal(SIGCONT);
}

}  // namespace
}  // namespace vesk::test
