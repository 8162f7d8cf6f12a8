// Hosted sessions end to end: the attach reply, revisions, held output, resize, exit, close,
// ownership and the host-wide requests, against the real host and /bin/sh.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/host/HostClient.h"

namespace vesk::test {
namespace {

// Each test gets its own host and connects one or more clients to it as windows, so a test may
// shut the host down or signal it without touching the others. Tests create a session with a small
// shell script, then send requests and read replies and events. The host holds a session's output
// until the window acknowledges, so a test that needs to see output must go through a loop of
// ackOutput requests, as outputUntil does. Where a script has to wait for the test, it prints a
// marker first and then blocks.
class Sessions : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.listening()) << host_.process().standardError(); }

  // Returns the reply unchecked, so that callers can also test refusals.
  json create(HostClient& window, const std::string& id, const std::string& script,
              json extra = json::object()) {
    json request = {
        {"method", "create"}, {"session", id}, {"configuration", shellConfiguration(script)}};
    // Merges at the top level of the request, beside `configuration`, which is where the size keys
    // belong. A key already present is overwritten.
    request.update(extra);
    return window.call(request);
  }

  // Acknowledges until `marker` has arrived in output events; returns all output seen.
  std::string outputUntil(HostClient& window, const std::string& id, const std::string& marker,
                          std::chrono::milliseconds limit = 10s) {
    // Output is gathered across events before the search, so a marker split over two events is
    // still found.
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    // On timeout the loop just ends and returns what came so far; a caller that depends on the
    // marker has to check the result.
    while (out.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
      const json reply = window.call({{"method", "ackOutput"}, {"session", id}});
      EXPECT_EQ(reply["ok"], true) << reply;
      for (const json& e : window.events) {
        if (e.value("event", "") == "output") {
          const auto bytes = decoded(e["data"]);
          out.append(bytes.begin(), bytes.end());
        }
      }
      // Cleared once read, so the next round does not append the same bytes twice.
      window.events.clear();
      if (out.find(marker) == std::string::npos) {
        // Waits briefly instead of spinning. The received event goes back into the list, so that
        // the next round decodes it with the others.
        if (auto e = window.receive(200ms)) window.events.push_back(std::move(*e));
      }
    }
    return out;
  }

  RunningHost host_;
};

// Out-of-range sizes are clamped, not refused: 0 columns become 1 and 100000 rows become 500.
// Leaving both out gives 100 by 30.
TEST_F(Sessions, CreateAnswersWithTheAttachReplyOfAClampedSize) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  const json reply = create(*window, id, "exec sleep 100", {{"columns", 0}, {"rows", 100000}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["columns"], 1);
  EXPECT_EQ(reply["rows"], 500);
  // Creation counts as the first attach. Attaches are counted from bit 32 upwards and accepted
  // input below it, so one attach without input gives 4294967296.
  EXPECT_EQ(reply["revision"], uint64_t{1} << 32);
  EXPECT_EQ(reply["running"], true);
  EXPECT_GT(reply["pid"].get<int>(), 0);
  EXPECT_EQ(reply["executable"], "/bin/sh");
  EXPECT_EQ(reply["directory"], "/");
  EXPECT_FALSE(reply.contains("status"));
  // The snapshot travels as text and is decoded before its first eight bytes, a fixed tag, are
  // compared. The size is asserted first, so the iterator range stays within the data.
  const auto snapshot = decoded(reply["snapshot"]);
  ASSERT_GT(snapshot.size(), 12u);
  EXPECT_EQ(std::string(snapshot.begin(), snapshot.begin() + 8), "VESKSN01");

  const json defaults = create(*window, UUID::make().string(), "exec sleep 100");
  EXPECT_EQ(defaults["columns"], 100);
  EXPECT_EQ(defaults["rows"], 30);
}

TEST_F(Sessions, RevisionCountsAttachesAndAcceptedInput) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  ASSERT_EQ(create(*window, id, "exec sleep 100")["ok"], true);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(window->call({{"method", "input"}, {"session", id}, {"data", ""}})["ok"], true);
  }
  // Refused input does not count.
  EXPECT_EQ(window->call({{"method", "input"}, {"session", id}, {"data", "x"}})["ok"], false);
  ASSERT_EQ(window->call({{"method", "detach"}, {"session", id}})["ok"], true);
  const json again = window->call({{"method", "attach"}, {"session", id}});
  // Two attaches and two accepted inputs: 2 * 4294967296 + 2 = 8589934594. Detaching adds nothing,
  // and the input count survives it.
  EXPECT_EQ(again["revision"], 8589934594u) << again;
  // The owner may attach again and gets a fresh snapshot.
  const json third = window->call({{"method", "attach"}, {"session", id}});
  EXPECT_EQ(third["ok"], true);
  // The third attach adds another 4294967296 and leaves the lower half at 2.
  EXPECT_EQ(third["revision"], 12884901890u);
  EXPECT_TRUE(third.contains("snapshot"));
}

TEST_F(Sessions, OutputIsHeldUntilTheFirstAcknowledgementAndPrecedesItsReply) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  ASSERT_EQ(create(*window, id, "echo hello-from-the-shell; exec sleep 100")["ok"], true);
  // The shell prints at once, so half a second of silence shows that the output is being held, not
  // that there is none.
  EXPECT_FALSE(window->receive(500ms)) << "output before the attach reply was acknowledged";
  // Posted without waiting for the reply, so that the test itself reads both messages and can
  // check their order.
  const std::string ackId = window->post({{"method", "ackOutput"}, {"session", id}});
  const auto first = window->receive(5s);
  ASSERT_TRUE(first);
  // The held output has to come before the acknowledgement's own reply. An event carries neither
  // `ok` nor `reply`, which is how a window tells the two apart.
  EXPECT_EQ((*first)["event"], "output") << *first;
  EXPECT_FALSE(first->contains("ok"));
  EXPECT_FALSE(first->contains("reply"));
  const auto bytes = decoded((*first)["data"]);
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("hello-from-the-shell"),
            std::string::npos);
  const auto reply = window->receive(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["reply"], ackId);
  EXPECT_EQ((*reply)["ok"], true);
}

TEST_F(Sessions, ResizeAndInputReachTheShell) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  // The script blocks in read until a line arrives, so stty runs after the resize and not before
  // it.
  ASSERT_EQ(create(*window, id, "echo ready; read x; stty size; echo end-of-size; exec sleep 100",
                   {{"columns", 80}, {"rows", 24}})["ok"],
            true);
  outputUntil(*window, id, "ready");
  ASSERT_EQ(
      window->call({{"method", "resize"}, {"session", id}, {"columns", 123}, {"rows", 45}})["ok"],
      true);
  // The newline completes the script's read and so releases stty.
  ASSERT_EQ(window->call({{"method", "input"}, {"session", id}, {"data", encoded("\n")}})["ok"],
            true);
  // stty prints rows before columns, so 123 columns by 45 rows appear as "45 123".
  EXPECT_NE(outputUntil(*window, id, "end-of-size").find("45 123"), std::string::npos);
  ASSERT_EQ(window->call({{"method", "detach"}, {"session", id}})["ok"], true);
  // The new size is kept with the session and returned on the next attach, not just passed on to
  // the terminal.
  const json attach = window->call({{"method", "attach"}, {"session", id}});
  EXPECT_EQ(attach["columns"], 123);
  EXPECT_EQ(attach["rows"], 45);
}

// The PTY's pixel size is columns × cellWidth and rows × cellHeight, capped at 65535.
TEST_F(Sessions, ResizeSetsThePixelSizeCappedAt65535) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  // TIOCGWINSZ fills four unsigned shorts in the order rows, columns, pixel width, pixel height,
  // which the script unpacks and prints as they come.
  const std::string script =
      "echo ready; read x; python3 -c 'import fcntl, struct, termios; "
      "print(\"winsize\", *struct.unpack(\"HHHH\", fcntl.ioctl(0, termios.TIOCGWINSZ, "
      "bytes(8))))'; exec sleep 100";
  ASSERT_EQ(create(*window, id, script)["ok"], true);
  outputUntil(*window, id, "ready");
  // Width would be 300 * 300 = 90000, more than an unsigned short holds, so 65535 is expected;
  // height is 40 * 20 = 800 and stays below the cap.
  ASSERT_EQ(window->call({{"method", "resize"},
                          {"session", id},
                          {"columns", 300},
                          {"rows", 40},
                          {"cellWidth", 300},
                          {"cellHeight", 20}})["ok"],
            true);
  ASSERT_EQ(window->call({{"method", "input"}, {"session", id}, {"data", encoded("\n")}})["ok"],
            true);
  EXPECT_NE(outputUntil(*window, id, "winsize 40 300 65535 800").find("winsize 40 300 65535 800"),
            std::string::npos);
}

TEST_F(Sessions, AnExitedShellStaysAttachableUntilClosed) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  ASSERT_EQ(create(*window, id, "exit 3")["ok"], true);
  std::optional<json> exit;
  // Acknowledges on each round, up to 50 times with waits of at most 100 ms, until the exit event
  // turns up.
  for (int i = 0; i < 50 && !exit; ++i) {
    window->call({{"method", "ackOutput"}, {"session", id}});
    for (const json& e : window->events) {
      if (e.value("event", "") == "exit") exit = e;
    }
    window->events.clear();
    if (!exit) {
      if (auto e = window->receive(100ms)) window->events.push_back(*e);
    }
  }
  ASSERT_TRUE(exit);
  // This is the raw wait status, not the exit code: exit 3 is stored as 3 * 256 = 768. A later
  // attach reports the same value.
  EXPECT_EQ((*exit)["status"], 768);
  const json attach = window->call({{"method", "attach"}, {"session", id}});
  EXPECT_EQ(attach["running"], false);
  EXPECT_EQ(attach["status"], 768);
  EXPECT_EQ(window->call({{"method", "close"}, {"session", id}})["ok"], true);
  // Closing is what finally removes the session; until then its id stayed known although the shell
  // was gone.
  EXPECT_EQ(window->call({{"method", "attach"}, {"session", id}})["missing"], true);
}

TEST_F(Sessions, AnyWindowMayCloseADetachedSessionButOnlyTheOwnerTypes) {
  auto a = host_.client();
  auto b = host_.client();
  const std::string id = UUID::make().string();
  ASSERT_EQ(create(*a, id, "exec sleep 100")["ok"], true);
  ASSERT_EQ(a->call({{"method", "detach"}, {"session", id}})["ok"], true);
  // Detaching gives up ownership without passing it on, so b has to attach before it may type, yet
  // the close below needs no attach.
  EXPECT_EQ(b->call({{"method", "input"}, {"session", id}, {"data", ""}})["error"],
            "This connection does not own the terminal attachment.");
  const json closed = b->call({{"method", "close"}, {"session", id}});
  EXPECT_EQ(closed["ok"], true) << closed;
  EXPECT_EQ(b->call({{"method", "attach"}, {"session", id}})["missing"], true);
}

TEST_F(Sessions, AClosedConnectionReleasesItsSessions) {
  auto a = host_.client();
  const std::string id = UUID::make().string();
  ASSERT_EQ(create(*a, id, "exec sleep 100")["ok"], true);
  // Drops the connection without a detach, so the host has to release the session on its own.
  a->closeNow();
  auto b = host_.client();
  const json attach = b->attachOnceReleased(id);
  EXPECT_EQ(attach["ok"], true) << attach;
  // One attach from the creation and one from b, with no input in between: 2 * 4294967296. The
  // session survived its window.
  EXPECT_EQ(attach["revision"], uint64_t{2} << 32);
}

TEST_F(Sessions, RepliesGoOutForFailuresAndForRequestsWithAnId) {
  auto window = host_.client();
  // A success without `request` is answered by nothing; a failure always.
  ASSERT_TRUE(window->sendRaw(window->authenticated({{"method", "ping"}})));
  // Sent after a ping without `request`; receiving this failure as the first message shows that
  // the ping went unanswered.
  ASSERT_TRUE(window->sendRaw({{"method", "ping"}, {"token", "wrong"}, {"version", 1}}));
  const auto answer = window->receive(5s);
  ASSERT_TRUE(answer);
  // Compares the whole object, so a `reply` key for a request that had no id would fail the test.
  EXPECT_EQ(*answer, json({{"ok", false},
                           {"error", "Incompatible or unauthorized session host connection."}}));
  // The id may be any JSON value and comes back unchanged. Even null counts as an id, since it is
  // the presence of the key that asks for a reply.
  for (const json& id : {json(7), json("x"), json({{"a", 1}}), json(nullptr)}) {
    json request = window->authenticated({{"method", "ping"}});
    request["request"] = id;
    ASSERT_TRUE(window->sendRaw(request));
    const auto reply = window->receive(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json({{"ok", true}, {"version", 1}, {"reply", id}}));
  }
  // The connection stays usable after a refusal.
  EXPECT_EQ(window->call({{"method", "ping"}})["ok"], true);
}

TEST_F(Sessions, HandoffStateIsStoredReplacedAndDiscarded) {
  auto window = host_.client();
  EXPECT_FALSE(window->call({{"method", "getState"}}).contains("data"));
  EXPECT_EQ(window->call({{"method", "setState"}, {"data", ""}})["ok"], true);
  EXPECT_EQ(window->call({{"method", "getState"}})["data"], "");
  EXPECT_EQ(window->call({{"method", "setState"}, {"data", "aGVsbG8="}})["ok"], true);
  // Data that does not decode is refused with this text and leaves the earlier value in place, as
  // the next read shows.
  EXPECT_EQ(window->call({{"method", "setState"}, {"data", "bad!"}})["error"],
            "Handoff state is too large.");
  EXPECT_EQ(window->call({{"method", "getState"}})["data"], "aGVsbG8=");
  // A value that is not a string discards the stored state and succeeds, after which getState
  // leaves out `data` altogether.
  EXPECT_EQ(window->call({{"method", "setState"}, {"data", 5}})["ok"], true);
  EXPECT_FALSE(window->call({{"method", "getState"}}).contains("data"));
}

TEST_F(Sessions, ShutdownIsRefusedWithSessionsAndEndsTheHostWithout) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  ASSERT_EQ(create(*window, id, "exec sleep 100")["ok"], true);
  EXPECT_EQ(window->call({{"method", "shutdown"}})["error"], "Sessions are still active.");
  ASSERT_EQ(window->call({{"method", "close"}, {"session", id}})["ok"], true);

  // Taken before the request, so the lower bound checked below covers the whole time from asking
  // to exiting.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(window->call({{"method", "shutdown"}})["ok"], true);
  // Nothing is created or attached in the moment before the exit.
  const json late = create(*window, UUID::make().string(), "exec sleep 100");
  EXPECT_EQ(late["error"], "The session host is shutting down.") << late;
  // The id was closed above, but the shutdown refusal comes ahead of the `missing` answer.
  EXPECT_EQ(window->call({{"method", "attach"}, {"session", id}})["error"],
            "The session host is shutting down.");
  EXPECT_EQ(window->call({{"method", "ping"}})["ok"], true);
  const auto status = host_.process().wait(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // The host must linger for a moment after its reply, here at least 90 ms, which is when the late
  // requests above are answered.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  // symlink_status looks at the path itself, so even a dangling link left there would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(host_.socket())));
  EXPECT_EQ(host_.process().standardError(), "");
}

TEST_F(Sessions, SigtermClosesEverySessionAndLeavesTheSocket) {
  auto window = host_.client();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(create(*window, UUID::make().string(), "exec sleep 100")["ok"], true);
  }
  host_.process().signal(SIGTERM);
  const auto status = host_.process().wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Unlike the shutdown request above, this exit with sessions open leaves the socket path behind.
  EXPECT_TRUE(fs::exists(fs::symlink_status(host_.socket())));
}

// While SIGTERM's closes run, nothing is created: the host would exit without closing it, so
// a window would be told of a session whose shell dies unannounced. A session being closed can
// still be attached, and its new owner is told of its exit.
TEST_F(Sessions, SigtermCreatesNothingWhileItClosesTheSessions) {
  auto window = host_.client();
  const std::string id = UUID::make().string();
  // Ignores the hang-up and the termination: the close lasts until the kill. The signal waits
  // until the traps are set.
  ASSERT_EQ(create(*window, id, "trap '' HUP TERM; echo armed; while :; do sleep 1; done")["ok"],
            true);
  outputUntil(*window, id, "armed");
  // Gives up ownership before the signal, so that another window can attach while the close is
  // still running.
  ASSERT_EQ(window->call({{"method", "detach"}, {"session", id}})["ok"], true);
  host_.process().signal(SIGTERM);
  std::this_thread::sleep_for(150ms);  // the stop has begun; the kill comes at 750 ms
  const json late = create(*window, UUID::make().string(), "exec sleep 100");
  EXPECT_EQ(late.value("error", ""), "The session host is shutting down.") << late;
  auto other = host_.client();
  // An attach is still looked up in the normal way during this stop, so an unknown id gets
  // `missing` and not the refusal that create gets.
  const json unknown = other->call({{"method", "attach"}, {"session", UUID::make().string()}});
  EXPECT_EQ(unknown.value("missing", false), true) << unknown;
  const json attach = other->call({{"method", "attach"}, {"session", id}});
  EXPECT_EQ(attach["ok"], true) << attach;
  bool exited = false;
  // Skips other events until the exit comes; silence for ten seconds ends the loop and fails the
  // check after it.
  while (!exited) {
    const auto e = other->next(10s);
    if (!e) break;
    exited = e->value("event", "") == "exit";
  }
  EXPECT_TRUE(exited);
  const auto status = host_.process().wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace vesk::test
