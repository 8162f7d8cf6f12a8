// Hosted panes against the real host: sessions that outlive their workspace. A tab's sessions
// run in the host; the tab lets go of them, a new tab restores the saved layout, re-attaches to
// the same shells and shows the same screens.
#include <gtest/gtest.h>

#include "HostProcess.h"
#include "TerminalCore/TerminalSession.h"
#include "TerminalCore/TerminalSession_test_util.h"
#include "TerminalCore/TerminalWorkspace.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::waitFor;

// A running host on a private endpoint.
struct Host {
  test::PrivateTemp dir;
  SessionHostEndpoint endpoint;
  // Declared after dir, so it is destroyed first and the host goes before its directory. It is
  // optional because the endpoint file it takes as argument is written only in the constructor
  // body.
  std::optional<test::HostProcess> process;

  Host() {
    endpoint.socket = (dir.path() / "host.sock").string();
    endpoint.token = test::testToken();
    const auto file = dir.path() / "endpoint.json";
    test::writeFile(file, test::endpointJson(endpoint.socket, endpoint.token));
    process.emplace(std::vector<std::string>{file.string()});
    // EXPECT and not ASSERT: a failing ASSERT returns from the function in a way a constructor
    // does not allow. The test therefore goes on after a failure here.
    EXPECT_TRUE(test::waitForListening(endpoint.socket, 10s)) << process->standardError();
  }
};

std::string screen(const std::shared_ptr<TerminalSession>& s) {
  return s->engine()->frame().text();
}

bool showsEventually(const std::shared_ptr<TerminalSession>& s, const std::string& text) {
  return waitFor([&] { return screen(s).find(text) != std::string::npos; }, 15s);
}

// The argument after is the generation of a prompt already seen. The comparison is strict, so that
// old prompt doesn't count and the wait succeeds only once a newer one is up; 0 asks for the first
// prompt.
bool atNewPrompt(const std::shared_ptr<TerminalSession>& s, uint64_t after) {
  return waitFor([&] {
    const auto prompt = s->engine()->promptCheckpoints();
    return prompt.isPrompt && prompt.generation > after;
  });
}

TEST(HostedWorkspace, ShellCommandResizeAndCloseThroughTheHost) {
  Host host;
  auto session =
      TerminalSession::create(TerminalSize(80, 24), nullptr, UUID::make(), host.endpoint);
  std::optional<int32_t> exited;
  session->setOnExit([&](int32_t status) { exited = status; });
  session->start(test::promptingShell());
  ASSERT_TRUE(session->isHosted());
  ASSERT_TRUE(session->isRunning());
  ASSERT_TRUE(atNewPrompt(session, 0)) << screen(session);
  EXPECT_FALSE(session->userInputSincePrompt());
  const uint64_t revision = session->inputRevision();

  // The terminal may also echo the typed line, but that holds hosted-$((6*7)) and not hosted-42,
  // so only the command's output can match. $$ is the shell's own process id, which ties processID
  // to the real shell.
  session->submitContextCommand("echo hosted-$((6*7)) $$");
  EXPECT_EQ(session->inputRevision(), revision + 1);
  ASSERT_TRUE(showsEventually(session, "hosted-42 " + std::to_string(*session->processID())))
      << screen(session);
  // 60 columns by 15 rows; stty prints the rows first, hence 15 60 below.
  session->resize(TerminalSize(60, 15), 8, 16);
  session->insertText("stty size\r");
  ASSERT_TRUE(showsEventually(session, "15 60")) << screen(session);

  bool closed = false;
  session->close([&] { closed = true; });
  ASSERT_TRUE(waitFor([&] { return closed; }, 15s));
}

TEST(HostedWorkspace, APaneThatFallsBehindIsResetToTheHostsScreen) {
  Host host;
  auto session =
      TerminalSession::create(TerminalSize(80, 24), nullptr, UUID::make(), host.endpoint);
  // The shell waits in read until go is typed. A line from yes is 11 bytes, so 600000 bytes are
  // 54545 whole lines and 5 bytes of another; the bare echo ends that partial line and END starts
  // its own. The 3-second sleep outlasts the 2-second stall below, so END is printed after the
  // stall.
  session->start(test::shell({"-c",
                              "read go; yes 0123456789 | head -c 600000; sleep 3; "
                              "echo; echo END"}));
  session->insertText("go\n");
  // Read after the typing, so the difference of one checked below leaves the input itself out.
  const uint64_t revision = session->inputRevision();
  // The main queue stands still: nothing is acknowledged while the shell floods the host.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(showsEventually(session, "END")) << screen(session);
  EXPECT_EQ(session->inputRevision(), revision + 1);  // one reset
  EXPECT_TRUE(session->userInputSincePrompt());
  EXPECT_NE(screen(session).find("0123456789"), std::string::npos);
}

TEST(HostedWorkspace, SessionsSurviveTheirWorkspace) {
  Host host;
  // Carries what restore needs out of the inner scope, along with the screens and process ids that
  // the restored panes are compared with.
  struct Saved {
    TerminalPaneLayout layout;
    UUID active;
    TerminalWorkspace::NumberMap numbers;
    int64_t next;
    std::vector<UUID> ids;
    std::map<UUID, std::string> screens;
    std::map<UUID, std::optional<int32_t>> pids;
  };
  std::optional<Saved> saved;
  {
    auto first =
        TerminalSession::create(TerminalSize(80, 24), nullptr, UUID::make(), host.endpoint);
    auto workspace = TerminalWorkspace::create(first);
    first->start(test::promptingShell());
    auto second = workspace->split(TerminalSplitAxis::columns, test::promptingShell());
    auto third = workspace->split(TerminalSplitAxis::rows, test::promptingShell(), first->id());
    // Closing the middle pane leaves a gap: the others keep numbers 1 and 3, and 4 comes next. A
    // restore that simply counted the panes would give 1 and 2 and fail below.
    workspace->closePane(second->id());
    ASSERT_TRUE(waitFor([&] { return workspace->closingPanes().empty(); }, 15s));
    workspace->focus(first->id());
    ASSERT_TRUE(third->isHosted());

    ASSERT_TRUE(atNewPrompt(first, 0));
    ASSERT_TRUE(atNewPrompt(third, 0));
    // Taken before typing, so that the later waits can tell the prompt after the command from the
    // one already there.
    const uint64_t firstPrompt = first->engine()->promptCheckpoints().generation;
    const uint64_t thirdPrompt = third->engine()->promptCheckpoints().generation;
    first->insertText("echo first-$((1+1))\r");
    third->insertText("echo third-$((1+2))\r");
    ASSERT_TRUE(showsEventually(first, "first-2"));
    ASSERT_TRUE(showsEventually(third, "third-3"));
    // Everything the shells printed has reached the panes: the next prompts are there.
    ASSERT_TRUE(atNewPrompt(first, firstPrompt));
    ASSERT_TRUE(atNewPrompt(third, thirdPrompt));

    saved = Saved{*workspace->layout(), workspace->activeID(), {}, 0, {}, {}, {}};
    saved->next = workspace->nextAvailablePaneNumber();
    for (const auto& s : workspace->orderedSessions()) {
      saved->ids.push_back(s->id());
      saved->numbers[s->id()] = *workspace->paneNumber(s->id());
      saved->pids[s->id()] = s->processID();
      s->prepareForRestart();
      s->detachForRestart();
      // Read after the detach, so this is the state in which the old pane was let go.
      saved->screens[s->id()] = screen(s);
    }
  }  // the window lets go of its tab; the shells keep running in the host

  TerminalWorkspace::SessionMap sessions;
  for (const UUID& id : saved->ids) {
    // The saved id is reused, with reconnect in place of start, to attach to the shell that is
    // still running.
    auto s = TerminalSession::create(TerminalSize(80, 24), nullptr, id, host.endpoint);
    s->reconnect();
    sessions[id] = s;
  }
  // The workspace is created around one session, which need not be the active one: restore is then
  // given the full map and the saved active pane.
  auto workspace = TerminalWorkspace::create(sessions.begin()->second);
  workspace->restore(saved->layout, sessions, saved->active, saved->numbers, saved->next);
  EXPECT_EQ(workspace->layout(), saved->layout);
  EXPECT_EQ(workspace->activeID(), saved->active);
  EXPECT_EQ(workspace->paneNumber(saved->ids[0]), 1);
  EXPECT_EQ(workspace->paneNumber(saved->ids[1]), 3);
  EXPECT_EQ(workspace->nextAvailablePaneNumber(), 4);

  for (const UUID& id : saved->ids) {
    const auto& s = sessions.at(id);
    SCOPED_TRACE(id.string());
    EXPECT_TRUE(s->isHosted());
    EXPECT_TRUE(s->isRunning());
    EXPECT_TRUE(s->userInputSincePrompt());  // attached
    EXPECT_EQ(s->processID(), saved->pids.at(id));
    EXPECT_EQ(s->contextTabID(), workspace->id());
    // Compared before typing, because the echo command below changes the screen.
    EXPECT_EQ(screen(s), saved->screens.at(id));
    // The same shell goes on: its process id is the one the host reported.
    s->insertText("echo again $$\r");
    EXPECT_TRUE(showsEventually(s, "again " + std::to_string(*s->processID()))) << screen(s);
  }

  // Closing the restored tab ends the shells in the host: attaching again finds nothing.
  bool closed = false;
  workspace->closeAll([&] { closed = true; });
  ASSERT_TRUE(waitFor([&] { return closed; }, 15s));
  auto late = TerminalSession::create(TerminalSize(80, 24), nullptr, saved->ids[0], host.endpoint);
  // FAIL is reached only if reconnect returns. The kind is checked so that a different host error
  // does not pass for a missing session.
  try {
    late->reconnect();
    FAIL() << "attached to a closed session";
  } catch (const SessionHostError& e) {
    EXPECT_EQ(e.kind(), SessionHostError::Kind::missingSession) << e.what();
  }
}

}  // namespace
}  // namespace vesk
