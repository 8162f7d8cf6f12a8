// Output flow, input limits and races against the real host: a window that falls behind gets a
// snapshot that, with the output after it, equals the host's engine; input at the 4 MiB limits;
// windows racing to attach, killed mid-frame, closing during output, checkpointing busy shells.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "TerminalCore/BrivantEngine.h"
#include "tests/host/HostClient.h"

namespace vesk::test {
namespace {

constexpr size_t kPendingOutputLimit = 262144;
constexpr size_t kInputLimit = 4194304;

// A window's terminal: the last snapshot it received, then every output event since.
struct WindowTerminal {
  std::unique_ptr<BrivantEngine> engine = std::make_unique<BrivantEngine>(TerminalSize(80, 24));
  size_t resets = 0;
  size_t outputs = 0;
  size_t largestOutput = 0;

  void restore(const json& snapshot) { engine->restoreSnapshot(decoded(snapshot)); }
  // Applies one event; false for anything but output and reset.
  bool apply(const json& event) {
    const std::string kind = event.value("event", "");
    if (kind == "output") {
      const auto bytes = decoded(event["data"]);
      largestOutput = std::max(largestOutput, bytes.size());
      ++outputs;
      (void)engine->feed(bytes);
      return true;
    }
    if (kind == "reset") {
      ++resets;
      restore(event["snapshot"]);
      return true;
    }
    return false;
  }
};

class Flow : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.listening()) << host_.process().standardError(); }

  json create(HostClient& window, const std::string& id, const std::string& script) {
    return window.call({{"method", "create"},
                        {"session", id},
                        {"configuration", shellConfiguration(script)},
                        {"columns", 80},
                        {"rows", 24}});
  }

  // A session running `script`, its creation snapshot restored into `terminal` and its first
  // output drained; returns its id.
  std::string startDrained(HostClient& window, WindowTerminal& terminal,
                           const std::string& script) {
    const std::string id = UUID::make().string();
    const json created = create(window, id, script);
    EXPECT_EQ(created["ok"], true) << created;
    if (created["ok"] != true) return id;
    terminal.restore(created["snapshot"]);
    drain(window, id, terminal);
    return id;
  }

  // Acknowledges, applying what each acknowledgement releases, until one releases nothing and
  // nothing arrives for `quiet`. Each acknowledgement releases at most one event.
  void drain(HostClient& window, const std::string& id, WindowTerminal& terminal,
             std::chrono::milliseconds quiet = 500ms) {
    for (int round = 0; round < 10000; ++round) {
      const json reply = window.call({{"method", "ackOutput"}, {"session", id}});
      ASSERT_EQ(reply["ok"], true) << reply;
      ASSERT_LE(window.events.size(), 1u);
      const bool released = !window.events.empty();
      for (const json& e : window.events) EXPECT_TRUE(terminal.apply(e)) << e;
      window.events.clear();
      if (released) continue;
      auto late = window.receive(quiet);
      if (!late) return;
      EXPECT_TRUE(terminal.apply(*late)) << *late;
    }
    ADD_FAILURE() << "output never ended";
  }

  // Waits until the session's checkpoint stops growing: the shell's output has reached the
  // host's engine. A checkpoint changes neither the session nor its event stream.
  void waitUntilSettled(HostClient& window, const std::string& id) {
    uint64_t last = 0;
    int stable = 0;
    for (int i = 0; i < 200 && stable < 4; ++i) {
      const json reply = window.call({{"method", "checkpoint"}, {"session", id}});
      ASSERT_EQ(reply["ok"], true) << reply;
      const uint64_t bytes = reply["checkpoint_bytes"];
      stable = bytes == last ? stable + 1 : 0;
      last = bytes;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The host's view of the session: a fresh attach's snapshot, restored.
  TerminalFrame hostFrame(HostClient& window, const std::string& id) {
    EXPECT_EQ(window.call({{"method", "detach"}, {"session", id}})["ok"], true);
    const json attach = window.call({{"method", "attach"}, {"session", id}});
    BrivantEngine engine(TerminalSize(80, 24));
    engine.restoreSnapshot(decoded(attach["snapshot"]));
    return engine.frame();
  }

  RunningHost host_;
};

void expectSameFrame(const TerminalFrame& window, const TerminalFrame& host) {
  EXPECT_EQ(window.text(), host.text());
  EXPECT_EQ(window.cells, host.cells);
  EXPECT_EQ(window.cursorColumn, host.cursorColumn);
  EXPECT_EQ(window.cursorRow, host.cursorRow);
  EXPECT_EQ(window.cursorVisible, host.cursorVisible);
}

TEST_F(Flow, AWindowThatFallsBehindGetsAResetThatCatchesUpWithTheHost) {
  auto window = host_.client();
  WindowTerminal terminal;
  const std::string id = startDrained(
      *window, terminal, "echo ready; read x; seq 1 200000; echo END-OF-OUTPUT; exec sleep 100");
  ASSERT_NE(terminal.engine->frame().text().find("ready"), std::string::npos);

  // About 1.3 MiB while the window acknowledges nothing: at most two events' worth (the first
  // piece and what the next acknowledgement releases) can leave before the held bytes overflow.
  ASSERT_EQ(window->call({{"method", "input"}, {"session", id}, {"data", encoded("\n")}})["ok"],
            true);
  const std::string first = window->post({{"method", "ackOutput"}, {"session", id}});
  ASSERT_TRUE(window->replyTo(first));  // releases the first piece, or nothing yet
  waitUntilSettled(*window, id);
  for (const json& e : window->events) EXPECT_TRUE(terminal.apply(e)) << e;
  window->events.clear();
  for (int i = 0;
       i < 20 && terminal.engine->frame().text().find("END-OF-OUTPUT") == std::string::npos; ++i) {
    drain(*window, id, terminal);
  }

  EXPECT_EQ(terminal.resets, 1u);
  EXPECT_LE(terminal.largestOutput, kPendingOutputLimit);
  const TerminalFrame mine = terminal.engine->frame();
  EXPECT_NE(mine.text().find("200000\nEND-OF-OUTPUT"), std::string::npos) << mine.text();
  expectSameFrame(mine, hostFrame(*window, id));
}

// The window resizes its own terminal, then the host's: output the host took at the old size
// reaches the window after its resize, and the next acknowledgement brings a snapshot that
// puts the two back together.
TEST_F(Flow, AResizeWhileOutputIsOutEndsWithTheHostsTerminal) {
  auto window = host_.client();
  WindowTerminal terminal;
  const std::string id =
      startDrained(*window, terminal, "echo ready; read x; printf '\\033[10;60HX'; exec sleep 100");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(window->call({{"method", "input"}, {"session", id}, {"data", encoded("\n")}})["ok"],
            true);
  std::optional<json> out = window->events.empty() ? window->receive(5s) : window->events.front();
  window->events.clear();
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->value("event", ""), "output") << *out;

  (void)terminal.engine->resize(TerminalSize(40, 24), 8, 16);
  ASSERT_EQ(window->call({{"method", "resize"},
                          {"session", id},
                          {"columns", 40},
                          {"rows", 24},
                          {"cellWidth", 8},
                          {"cellHeight", 16}})["ok"],
            true);
  EXPECT_TRUE(terminal.apply(*out));
  drain(*window, id, terminal);

  EXPECT_EQ(terminal.resets, 1u);
  expectSameFrame(terminal.engine->frame(), hostFrame(*window, id));
}

// While a sequence too long to keep is open the engine cannot make a snapshot, so the
// acknowledgement that wants a reset fails. Once the sequence ends, the next output brings the
// reset without another acknowledgement, and the window catches up with the host.
TEST_F(Flow, AResetThatCouldNotBeMadeComesWithLaterOutput) {
  auto window = host_.client();
  WindowTerminal terminal;
  const std::string id = startDrained(
      *window, terminal,
      "echo ready; read x; printf '\\033]0;'; head -c 17000000 /dev/zero | tr '\\0' a; "
      "read y; printf '\\007END-OF-OUTPUT\\n'; exec sleep 100");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(window->call({{"method", "input"}, {"session", id}, {"data", encoded("\n")}})["ok"],
            true);
  // Acknowledging now and then, the window falls behind by more than the host holds; once the
  // open sequence is past what a snapshot can carry, the acknowledgement fails.
  bool refused = false;
  for (int i = 0; i < 120 && !refused; ++i) {
    std::this_thread::sleep_for(500ms);
    // A busy machine can keep the host (with its engine fed 17 MB) slow to answer.
    const json reply = window->call({{"method", "ackOutput"}, {"session", id}}, 60s);
    ASSERT_FALSE(reply.contains("timeout")) << "no answer to an acknowledgement";
    refused = reply["ok"] != true;
    for (const json& e : window->events) EXPECT_TRUE(terminal.apply(e)) << e;
    window->events.clear();
  }
  ASSERT_TRUE(refused);
  ASSERT_EQ(window->call({{"method", "input"}, {"session", id}, {"data", encoded("\n")}})["ok"],
            true);
  std::optional<json> reset;
  while (!reset || reset->value("event", "") != "reset") {
    reset = window->receive(20s);
    ASSERT_TRUE(reset.has_value()) << "no reset came";
  }
  EXPECT_TRUE(terminal.apply(*reset));
  drain(*window, id, terminal);
  const TerminalFrame mine = terminal.engine->frame();
  EXPECT_NE(mine.text().find("END-OF-OUTPUT"), std::string::npos) << mine.text();
  expectSameFrame(mine, hostFrame(*window, id));
}

TEST_F(Flow, OutputWhileDetachedIsInTheNextAttachSnapshot) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  ASSERT_EQ(create(*window, id, "sleep 0.3; echo printed-while-detached; exec sleep 100")["ok"],
            true);
  ASSERT_EQ(window->call({{"method", "detach"}, {"session", id}})["ok"], true);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(window->receive(0ms));
  auto other = host_.client();
  const json attach = other->call({{"method", "attach"}, {"session", id}});
  WindowTerminal terminal;
  terminal.restore(attach["snapshot"]);
  EXPECT_NE(terminal.engine->frame().text().find("printed-while-detached"), std::string::npos);
}

TEST_F(Flow, InputOfExactlyFourMebibytesIsAcceptedAndOneByteMoreRefused) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  ASSERT_EQ(create(*window, id, "stty raw -echo; echo ready; exec cat > /dev/null")["ok"], true);
  WindowTerminal terminal;
  drain(*window, id, terminal);
  const std::string exact(kInputLimit, 'a');
  EXPECT_EQ(window->call({{"method", "input"}, {"session", id}, {"data", encoded(exact)}})["ok"],
            true);
  const json over =
      window->call({{"method", "input"}, {"session", id}, {"data", encoded(exact + "a")}});
  EXPECT_EQ(over["error"], "Terminal input exceeds its limit.") << over;
}

TEST_F(Flow, InputBeyondTheShellsPendingBudgetIsRefusedAndReportedAfterTheReply) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  // The shell reads nothing, so accepted input stays pending.
  ASSERT_EQ(create(*window, id, "stty raw -echo; echo ready; exec sleep 100")["ok"], true);
  WindowTerminal terminal;
  drain(*window, id, terminal);
  EXPECT_EQ(window->call({{"method", "input"},
                          {"session", id},
                          {"data", encoded(std::string(kInputLimit - 16, 'a'))}})["ok"],
            true);
  const json refused = window->call(
      {{"method", "input"}, {"session", id}, {"data", encoded(std::string(1 << 20, 'b'))}});
  EXPECT_EQ(refused["error"], "Input exceeds the 4 MiB pending input limit.") << refused;
  EXPECT_TRUE(window->events.empty());
  const auto event = window->receive(5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event,
            json({{"event", "error"}, {"error", "Input exceeds the 4 MiB pending input limit."}}));
}

TEST_F(Flow, OfTwoWindowsRacingToAttachExactlyOneWins) {
  auto creator = host_.client();
  const std::string id = UUID::make().string();
  ASSERT_EQ(create(*creator, id, "exec sleep 100")["ok"], true);
  ASSERT_EQ(creator->call({{"method", "detach"}, {"session", id}})["ok"], true);
  auto b = host_.client();
  auto c = host_.client();
  for (int round = 0; round < 10; ++round) {
    const std::string fromB = b->post({{"method", "attach"}, {"session", id}});
    const std::string fromC = c->post({{"method", "attach"}, {"session", id}});
    const auto replyB = b->replyTo(fromB);
    const auto replyC = c->replyTo(fromC);
    ASSERT_TRUE(replyB && replyC);
    ASSERT_NE((*replyB)["ok"], (*replyC)["ok"]) << *replyB << *replyC;
    HostClient& winner = (*replyB)["ok"] == true ? *b : *c;
    const json& loser = (*replyB)["ok"] == true ? *replyC : *replyB;
    EXPECT_EQ(loser["error"], "This session is already attached to another window process.");
    ASSERT_EQ(winner.call({{"method", "detach"}, {"session", id}})["ok"], true);
  }
}

TEST_F(Flow, AWindowKilledMidFrameReleasesItsSessionAndTheHostGoesOn) {
  const std::string id = UUID::make().string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    HostClient window(host_.socket(), testToken());
    const json reply = create(window, id, "exec sleep 100");
    const char ok = reply["ok"] == true ? 1 : 0;
    // Half of a frame, then the process dies with it unfinished.
    const std::string request = frame(window.authenticated({{"method", "ping"}}).dump());
    sendAll(window.fd(), request.substr(0, request.size() / 2));
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  auto window = host_.client();
  const json attach = window->attachOnceReleased(id);
  EXPECT_EQ(attach["ok"], true) << attach;
  EXPECT_EQ(attach["running"], true);
  EXPECT_EQ(window->call({{"method", "ping"}})["version"], 1);
}

TEST_F(Flow, CloseDuringOutputEndsTheSessionAndAnswersOnce) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  ASSERT_EQ(create(*window, id, "exec yes flooding-the-window")["ok"], true);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(window->call({{"method", "ackOutput"}, {"session", id}})["ok"], true);
  }
  const std::string closing = window->post({{"method", "close"}, {"session", id}});
  // Acknowledgements sent while the close runs are still answered.
  const std::string ack = window->post({{"method", "ackOutput"}, {"session", id}});
  EXPECT_TRUE(window->replyTo(ack));
  const auto closed = window->replyTo(closing);
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["ok"], true) << *closed;
  window->events.clear();
  EXPECT_EQ(window->call({{"method", "attach"}, {"session", id}})["missing"], true);
  EXPECT_TRUE(window->events.empty()) << window->events.front();
}

TEST_F(Flow, CheckpointsOfABusySessionChangeNeitherItNorItsEvents) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  const json created = create(*window, id, "exec yes busy-shell-output");
  ASSERT_EQ(created["ok"], true);
  ASSERT_EQ(window->call({{"method", "ackOutput"}, {"session", id}})["ok"], true);
  for (int i = 0; i < 5; ++i) {
    const json reply = window->call({{"method", "checkpoint"}, {"session", id}});
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_GT(reply["checkpoint_bytes"].get<uint64_t>(), 12u);
    std::this_thread::sleep_for(50ms);
  }
  // Only what the one acknowledgement released has arrived.
  while (auto e = window->receive(200ms)) window->events.push_back(*e);
  ASSERT_EQ(window->events.size(), 1u);
  EXPECT_EQ(window->events.front()["event"], "output");
  window->events.clear();
  WindowTerminal terminal;
  terminal.restore(created["snapshot"]);
  ASSERT_EQ(window->call({{"method", "ackOutput"}, {"session", id}})["ok"], true);
  ASSERT_EQ(window->events.size(), 1u);
  EXPECT_EQ(window->events.front()["event"], "reset");
  const json detached = window->call({{"method", "detach"}, {"session", id}});
  EXPECT_EQ(detached["ok"], true);
  const json attach = window->call({{"method", "attach"}, {"session", id}});
  EXPECT_EQ(attach["revision"], uint64_t{2} << 32);
}

// A query the shell prints after a burst of output is answered while the shell waits, whether
// the burst was nothing, one large piece or many.
class QueryAfterOutput : public Flow, public testing::WithParamInterface<size_t> {};

TEST_P(QueryAfterOutput, IsAnsweredWhileTheShellWaits) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  // The burst and the query leave in one printf, so the query ends a large write; the answer is
  // read raw, with a 5 s limit, and printed in hex.
  const std::string script =
      "stty -echo -icanon min 0 time 50; printf '%s\\n\\033[6n' \"$(head -c " +
      std::to_string(GetParam()) +
      " /dev/zero | tr '\\0' x)\"; "
      "dd bs=64 count=1 2>/dev/null | od -An -tx1 | tr -d ' \\n'; "
      "echo ' QUERY-END'; exec sleep 100";
  const json created = create(*window, id, script);
  ASSERT_EQ(created["ok"], true) << created;
  WindowTerminal terminal;
  terminal.restore(created["snapshot"]);
  std::string text;
  for (int i = 0; i < 40 && text.find("QUERY-END") == std::string::npos; ++i) {
    drain(*window, id, terminal, 200ms);
    text = terminal.engine->frame().text();
  }
  // A cursor position report: ESC [ row ; column R.
  EXPECT_NE(text.find("1b5b"), std::string::npos) << text;
  EXPECT_NE(text.find("52 QUERY-END"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Bursts, QueryAfterOutput, testing::Values(0, 16382, 70000, 1000000),
                         [](const testing::TestParamInfo<size_t>& info) {
                           return "Bytes" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace vesk::test
