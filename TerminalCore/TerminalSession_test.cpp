/*
 * Drives TerminalSession through its public calls and compares what it reports with what reaches
 * the other end. Local tests run real shells: with the real engine they read the screen, and with
 * a recording FakeEngine they compare the exact bytes an echoing shell sends back. Hosted tests
 * put a scripted host at the endpoint, which answers create and attach with a prepared view and
 * then sends events by hand. The session's callbacks arrive on the main queue, so a test has to
 * wait with waitFor before it looks at anything that depends on output, exit or errors. Input
 * revision and the input mark are checked throughout, because agent input is accepted or refused
 * by them.
 */
#include "TerminalCore/TerminalSession.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir_test_util.h"
#include "TerminalCore/BrivantEngine.h"
#include "TerminalCore/SessionHostRPC_test_util.h"
#include "TerminalCore/TerminalSession_test_util.h"
#include "TerminalCore/WorkspaceContextError.h"
#include "platform/base64.h"

namespace vesk {
namespace {

using test::FakeEngine;
using test::settle;
using test::waitFor;
using namespace std::chrono_literals;

// One fixed event is enough: the tests look only at whether the session passes it on, and the fake
// engine writes "<mouse>" for it whatever its fields hold.
TerminalMouse aMouse() {
  return TerminalMouse{TerminalMouse::Action::press,
                       TerminalMouse::Button::left,
                       0,
                       1,
                       1,
                       TerminalSize(80, 24),
                       8,
                       16,
                       false};
}

// A session and what its callbacks reported.
struct Pane {
  std::shared_ptr<TerminalSession> session;
  // Empty until the exit handler has run, so a shell that is still running differs from one that
  // ended with status 0.
  std::optional<int32_t> exited;
  std::vector<std::string> errors;
  int changes = 0;

  // The handlers are set before any start, so no early callback is missed. They capture this, so a
  // Pane must stay where it was built and must not be copied or moved.
  explicit Pane(std::shared_ptr<TerminalEngine> engine = nullptr, TerminalSize size = {80, 24}) {
    session = TerminalSession::create(size, std::move(engine));
    session->setOnExit([this](int32_t status) { exited = status; });
    session->setOnError([this](const std::exception& e) { errors.push_back(e.what()); });
    session->setOnChange([this] { ++changes; });
  }
  // Closing and waiting keeps the main queue running until the shell has ended, so that no handler
  // fires into a destroyed Pane. It also works for a session the test has closed already, or one
  // that never started, whose completion runs at once.
  ~Pane() {
    bool closed = false;
    session->close([&] { closed = true; });
    waitFor([&] { return closed; });
  }

  BrivantEngine& engine() { return static_cast<BrivantEngine&>(*session->engine()); }
  std::string screen() { return session->engine()->frame().text(); }
  // Matches anywhere on the screen, including the shell's echo of a typed line. A needle must
  // therefore be text that only the command's output can contain.
  bool waitForScreen(const std::string& needle) {
    return waitFor([&] { return screen().find(needle) != std::string::npos; });
  }
  // Asks for a prompt and for a generation strictly above `after`, so the prompt that was already
  // there cannot pass for the next one. With after = 1, for example, it waits for generation 2 or
  // later.
  bool atNewPrompt(uint64_t after) {
    return waitFor([&] {
      auto checkpoint = session->engine()->promptCheckpoints();
      return checkpoint.isPrompt && checkpoint.generation > after;
    });
  }
};

// A session over a shell that echoes input exactly, with a recording engine.
struct EchoPane : Pane {
  // The same object as the session's engine, kept under its concrete type so that tests can script
  // it and read what it recorded.
  std::shared_ptr<FakeEngine> fake;

  EchoPane() : EchoPane(std::make_shared<FakeEngine>()) {}
  // The base is initialized before the member, so the pointer is copied into Pane first and moved
  // only afterwards. The wait for READY holds input back until the shell is set up to echo, and
  // clearing `fed` leaves only what comes back for the test's own input.
  explicit EchoPane(std::shared_ptr<FakeEngine> engine) : Pane(engine), fake(std::move(engine)) {
    session->start(test::echoShell());
    EXPECT_TRUE(waitFor([&] { return fake->fed.find("READY\n") != std::string::npos; }));
    fake->fed.clear();
  }
  // Waits until `expected` came back and nothing more (after a moment).
  bool echoed(const std::string& expected) {
    // The result of the wait is not needed, since the comparison at the end decides. The pause
    // after it lets surplus bytes arrive and spoil the match; for an empty `expected` the wait
    // ends at once and the pause is the whole check. `fed` is not cleared here, so a later call
    // must expect the earlier echoes too.
    waitFor([&] { return fake->fed.size() >= expected.size(); }, 5s);
    settle(30ms);
    return fake->fed == expected;
  }
};

TEST(TerminalSession, RealShellRunsACommandResizesAndCloses) {
  test::TempDir dir;
  Pane pane;
  EXPECT_EQ(pane.session->currentSize(), TerminalSize(80, 24));
  pane.session->start(test::promptingShell({}, dir.path().string()));
  EXPECT_TRUE(pane.session->isRunning());
  EXPECT_TRUE(pane.session->acceptsInput());
  EXPECT_FALSE(pane.session->isHosted());
  ASSERT_TRUE(pane.session->processID().has_value());
  EXPECT_EQ(pane.session->executable(), "/bin/sh");
  EXPECT_EQ(pane.session->launchDirectory(), dir.path().string());
  ASSERT_TRUE(pane.atNewPrompt(0));
  EXPECT_FALSE(pane.session->userInputSincePrompt());

  // The arithmetic keeps the echo of the typed line from matching: the screen first shows
  // $((6*7)), and "hello 42" appears only once the command has run.
  pane.session->insertText("mkdir sub && cd sub && echo \"hello $((6*7))\"\r");
  EXPECT_TRUE(pane.session->userInputSincePrompt());
  EXPECT_EQ(pane.session->inputRevision(), 1u);
  ASSERT_TRUE(pane.waitForScreen("hello 42"));
  // The input mark is cleared by the arrival of a new prompt, not by the command's output, so the
  // test waits for a generation above 1 before it looks.
  ASSERT_TRUE(pane.atNewPrompt(1));
  EXPECT_FALSE(pane.session->userInputSincePrompt());
  // The launch directory is the parent, so "sub" can only come from asking the system about the
  // running shell.
  EXPECT_EQ(pane.session->currentDirectory(), (dir.path() / "sub").string());
  EXPECT_GT(pane.changes, 0);

  pane.session->resize(TerminalSize(50, 12), 8, 16);
  EXPECT_EQ(pane.session->currentSize(), TerminalSize(50, 12));
  EXPECT_EQ(pane.session->engine()->frame().size, TerminalSize(50, 12));
  pane.session->insertText("stty size\r");
  // stty prints rows before columns, so 50 columns by 12 rows reads "12 50".
  ASSERT_TRUE(pane.waitForScreen("12 50"));

  bool closed = false;
  pane.session->close([&] { closed = true; });
  // Input is refused as soon as close is called, before the shell has ended.
  EXPECT_FALSE(pane.session->acceptsInput());
  ASSERT_TRUE(waitFor([&] { return closed; }));
  EXPECT_TRUE(pane.exited.has_value());
  EXPECT_FALSE(pane.session->isRunning());
  EXPECT_TRUE(pane.session->processID().has_value());  // kept after the exit
  // With the shell gone there is no process to ask, and the answer falls back from "sub" to the
  // launch directory.
  EXPECT_EQ(pane.session->currentDirectory(), dir.path().string());

  // Starting again after close does nothing.
  pane.session->start(test::promptingShell());
  EXPECT_FALSE(pane.session->isRunning());
}

TEST(TerminalSession, ShellEnvironmentNamesThePaneAndOnlyItsOwnTab) {
  Pane pane;
  // ${VESK_TAB_ID-unset} gives "unset" only when the variable is absent, not when it is empty. The
  // output thus shows that the stale value was removed, not just blanked.
  auto config = test::shell({"-c", "echo \"[$VESK_PANE_ID][${VESK_TAB_ID-unset}]\""},
                            {{"VESK_TAB_ID", "stale"}});
  pane.session->start(config);
  ASSERT_TRUE(waitFor([&] { return pane.exited.has_value(); }));
  EXPECT_TRUE(pane.waitForScreen("[" + pane.session->id().string() + "][unset]")) << pane.screen();
  EXPECT_EQ(pane.exited, 0);

  Pane tabbed;
  const UUID tab = UUID::make();
  // The tab must be set before start, which is where the shell's environment is put together. The
  // configuration still carries "stale", so here the session's own tab has to replace it.
  tabbed.session->setContextTabID(tab);
  tabbed.session->start(config);
  EXPECT_TRUE(tabbed.waitForScreen("[" + tabbed.session->id().string() + "][" + tab.string() + "]"))
      << tabbed.screen();
}

TEST(TerminalSession, StartTwiceDoesNothingAndSpawnFailureIsThrown) {
  Pane pane;
  pane.session->start(test::shell({"-c", "sleep 30"}));
  const auto pid = pane.session->processID();
  pane.session->start(test::shell({"-c", "sleep 30"}));
  // A second shell would have brought a new process ID, so the same one shows that the second
  // start spawned nothing.
  EXPECT_EQ(pane.session->processID(), pid);

  Pane broken;
  ShellConfiguration missing("/nonexistent/shell", {}, "/tmp", {});
  EXPECT_THROW(broken.session->start(missing), TerminalError);
  EXPECT_FALSE(broken.session->isRunning());
  // Recorded even though the start failed.
  EXPECT_EQ(broken.session->executable(), "/nonexistent/shell");
  EXPECT_EQ(broken.session->launchDirectory(), "/tmp");
}

TEST(TerminalSession, NeverStartedSession) {
  Pane pane;
  bool closed = false;
  // No shell exists, so the completion runs inside close, and the check below needs no wait.
  pane.session->close([&] { closed = true; });
  EXPECT_TRUE(closed);  // before close() returned
  pane.session->insertText("x");
  EXPECT_EQ(pane.session->inputRevision(), 0u);
  EXPECT_FALSE(pane.session->sendMouse(aMouse()));
  // Returning true means only that the text was not refused as unsafe; nothing is sent. Agent
  // input in the same state throws instead, so an agent learns that its command went nowhere.
  EXPECT_TRUE(pane.session->paste("x", false));
  EXPECT_THROW(pane.session->submitContextCommand("ls"), TerminalError);
  EXPECT_EQ(pane.session->currentDirectory(), std::nullopt);

  auto sibling = pane.session->makeSibling();
  EXPECT_NE(sibling->id(), pane.session->id());
  // The size is the fixed one for siblings, not the 80 x 24 of the session it was made from.
  EXPECT_EQ(sibling->currentSize(), TerminalSize(100, 30));
  EXPECT_NE(sibling->engine(), pane.session->engine());
  EXPECT_FALSE(sibling->isRunning());
}

TEST(TerminalSession, RestartOperationsOfALocalSessionFail) {
  Pane pane;
  // Returns the sentence of the error, so that the exact wording is compared. An exception of
  // another type is not caught and fails the test.
  const auto sentence = [](const std::function<void()>& f) -> std::string {
    try {
      f();
    } catch (const SessionHostError& e) {
      return e.what();
    }
    return "no error";
  };
  EXPECT_EQ(sentence([&] { pane.session->reconnect(); }), "This session cannot reconnect.");
  EXPECT_EQ(sentence([&] { pane.session->prepareForRestart(); }),
            "An older terminal session must be closed before updating. New sessions support "
            "reconnecting.");
  EXPECT_EQ(sentence([&] { pane.session->detachForRestart(); }),
            "This terminal cannot detach safely.");
}

TEST(TerminalSession, EngineRepliesToOutputAndResizeReachTheLocalShell) {
  auto fake = std::make_shared<FakeEngine>();
  fake->replyTrigger = "ASK";
  fake->reply = "answer\r";
  fake->resizeReply = "sized\r";
  Pane pane(fake);
  // Echo is off, so a reply shows up only behind "got:", which proves that the shell read it as
  // input. The replies end in CR, which the terminal's line discipline turns into the newline that
  // `read` waits for.
  pane.session->start(test::shell(
      {"-c", "stty -echo; echo ASK; read a; echo \"got:$a\"; read b; echo \"got:$b\""}));
  ASSERT_TRUE(waitFor([&] { return fake->fed.find("got:answer") != std::string::npos; }))
      << fake->fed;
  // Resized only after the first `read` has its answer, so that "sized" goes to the second one.
  pane.session->resize(TerminalSize(90, 20), 9, 18);
  EXPECT_EQ(fake->resized, TerminalSize(90, 20));
  ASSERT_TRUE(waitFor([&] { return fake->fed.find("got:sized") != std::string::npos; }))
      << fake->fed;
}

TEST(TerminalSession, ResizeFailureKeepsTheSize) {
  struct FailingResize : FakeEngine {
    std::vector<uint8_t> resize(TerminalSize, uint32_t, uint32_t) override {
      throw TerminalError::engine("resize");
    }
  };
  Pane pane(std::make_shared<FailingResize>());
  // The session was never started, so the failure can come only from the engine. The size and the
  // change count below show that nothing was stored or announced before the engine agreed.
  EXPECT_THROW(pane.session->resize(TerminalSize(10, 10), 1, 1), TerminalError);
  EXPECT_EQ(pane.session->currentSize(), TerminalSize(80, 24));
  EXPECT_EQ(pane.changes, 0);
}

// Pixel sizes of a local resize, seen by the program through TIOCGWINSZ.
struct PixelCase {
  const char* name;
  int columns;
  uint32_t cellWidth;
  // Columns times cell width, capped at 65535 because the window size holds pixels in 16 bits:
  // 1000 x 9 = 9000, 1000 x 100 = 100000 becomes 65535, and a cell width of 0 gives 0.
  int expectedPixels;
};

class TerminalSessionPixels : public testing::TestWithParam<PixelCase> {};

TEST_P(TerminalSessionPixels, LocalResizeSetsPixelWidth) {
  const PixelCase& c = GetParam();
  auto fake = std::make_shared<FakeEngine>();
  Pane pane(fake);
  // python3 reads the window size in pixels; the shell waits for the resize to happen first.
  pane.session->start(
      test::shell({"-c",
                   "stty -echo; read go; python3 -c 'import fcntl,termios,struct,sys; "
                   "r,c,x,y=struct.unpack(\"HHHH\",fcntl.ioctl(0,termios.TIOCGWINSZ,b\"\\0\"*8)); "
                   "print(\"win\",c,x,y)'"}));
  pane.session->resize(TerminalSize(c.columns, 10), c.cellWidth, 10);
  pane.session->insertText("go\r");
  // The program prints columns, then width and height in pixels. The height is the same in each
  // case: 10 rows of 10 pixels make 100.
  const std::string expected = "win " + std::to_string(std::min(c.columns, 1000)) + " " +
                               std::to_string(c.expectedPixels) + " 100";
  EXPECT_TRUE(waitFor([&] { return fake->fed.find(expected) != std::string::npos; })) << fake->fed;
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalSessionPixels,
                         testing::Values(PixelCase{"c1000_w9", 1000, 9, 9000},
                                         PixelCase{"c1000_w100", 1000, 100, 65535},
                                         PixelCase{"c80_w0", 80, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalSession, ContextChangesAreReported) {
  Pane pane;
  int calls = 0;
  pane.session->setOnContextChange([&] { ++calls; });
  EXPECT_EQ(pane.session->context(), PaneContext{});
  pane.session->setContext(PaneContext{"build", "agent"});
  // An equal context is no change, so the handler is not called and the count stays at 1.
  pane.session->setContext(PaneContext{"build", "agent"});
  EXPECT_EQ(calls, 1);
  pane.session->setContext(PaneContext{"build", "other"});
  EXPECT_EQ(calls, 2);
}

TEST(TerminalSession, OutputHistoryRecordsRawOutput) {
  Pane pane;
  pane.session->setOutputHistory(TerminalOutputHistory(1 << 16));
  pane.session->start(test::shell({"-c", "printf 'raw\\033[1mbold\\n'"}));
  ASSERT_TRUE(waitFor([&] { return pane.exited.has_value(); }));
  settle();
  const auto page = pane.session->outputHistory()->read(0, 1000);
  EXPECT_NE(page.dump().find("raw\\u001b[1mbold"), std::string::npos) << page.dump();
}

// --- The application's input ---

TEST(TerminalSessionInput, KeysTextAndMouse) {
  EchoPane pane;
  // The shell's READY output has already been counted, so the test compares against this base. It
  // does not wait before the check of the count, so no echoed output can add to the two inputs.
  const int changes = pane.changes;
  pane.session->send(TerminalKey(0, 2, 'a', "", false, false));
  pane.session->insertText("hé");
  // One call counts as one revision, whatever its length: "hé" is three bytes and still adds 1.
  EXPECT_EQ(pane.session->inputRevision(), 2u);
  EXPECT_TRUE(pane.session->userInputSincePrompt());
  // The application's key and text each scroll the view. The agent tests expect 0 here, because an
  // agent's input leaves the user's view where it is.
  EXPECT_EQ(pane.fake->scrolls, 2);
  EXPECT_EQ(pane.changes, changes + 2);

  const TerminalMouse mouse = aMouse();
  EXPECT_FALSE(pane.session->sendMouse(mouse));  // no program tracks the mouse
  pane.fake->mouseTracking = true;
  EXPECT_TRUE(pane.session->sendMouse(mouse));
  EXPECT_EQ(pane.session->inputRevision(), 2u);  // mouse input marks nothing
  EXPECT_EQ(pane.fake->scrolls, 2);
  // The shell saw all three inputs in the order of the calls, and nothing from the mouse event
  // that was turned away.
  EXPECT_TRUE(pane.echoed("<0,2,97,down>hé<mouse>"));
}

TEST(TerminalSessionInput, UnsafePasteIsRefusedUnlessAllowed) {
  // The real engine's paste rule: text with a line break is unsafe outside bracketed paste.
  auto engine = std::make_shared<BrivantEngine>(TerminalSize(80, 24));
  Pane pane(engine);
  pane.session->start(test::echoShell());
  ASSERT_TRUE(pane.waitForScreen("READY"));

  // The refusal leaves no trace: neither the revision nor the input mark moves, so an agent's last
  // read stays valid.
  EXPECT_FALSE(pane.session->paste("rm -rf ~\n", false));
  EXPECT_EQ(pane.session->inputRevision(), 0u);
  EXPECT_FALSE(pane.session->userInputSincePrompt());
  EXPECT_TRUE(pane.session->paste("safe text", false));
  EXPECT_EQ(pane.session->inputRevision(), 1u);
  ASSERT_TRUE(pane.waitForScreen("safe text"));
  EXPECT_TRUE(pane.session->paste(" unsafe\n", true));
  EXPECT_EQ(pane.session->inputRevision(), 2u);
  ASSERT_TRUE(pane.waitForScreen("safe text unsafe"));
  // Checked after the later pastes have come back. The shell echoes its input in order, so refused
  // text that had been sent after all would be on the screen by now.
  EXPECT_EQ(pane.screen().find("rm -rf"), std::string::npos);

  // An empty paste encodes to no bytes outside bracketed paste: accepted, not "unsafe".
  EXPECT_TRUE(pane.session->paste("", false));
  // Even a paste that sends no bytes counts as input and raises the revision.
  EXPECT_EQ(pane.session->inputRevision(), 3u);
}

TEST(TerminalSessionInput, PasteSizeLimit) {
  EchoPane pane;
  // One byte over the limit. The unsafe flag is set, which shows that it does not lift the size
  // limit.
  std::string text(TerminalSession::maximumPasteBytes + 1, 'x');
  try {
    pane.session->paste(text, true);
    FAIL() << "accepted";
  } catch (const TerminalError& e) {
    EXPECT_EQ(e, TerminalError::inputOverflow());
  }
  // The length is checked before the engine is asked, so the fake has no paste on record.
  EXPECT_TRUE(pane.fake->pastes.empty());
  text.pop_back();
  EXPECT_TRUE(pane.session->paste(text, true));
  ASSERT_EQ(pane.fake->pastes.size(), 1u);
  EXPECT_EQ(pane.fake->pastes[0].size(), 4'194'292u);
  // The fake answers a long paste with its length only, so the shell does not have to echo four
  // megabytes.
  EXPECT_TRUE(pane.echoed("[paste 4194292]"));
}

// --- Agent input ---

struct AgentPane : EchoPane {
  // A context command is taken only at a prompt, so the fake reports one from the start.
  AgentPane() { fake->currentActivity.state = TerminalActivity::State::prompt; }
};

// Turns the outcome into one string to compare: "code: description" for a refused request, a
// "terminal: " prefix for a closed session, "ok" when nothing was thrown. Other exceptions pass
// through and fail the test.
std::string agentError(const std::function<void()>& f) {
  try {
    f();
  } catch (const WorkspaceContextError& e) {
    return std::string(e.code()) + ": " + e.description();
  } catch (const TerminalError& e) {
    return std::string("terminal: ") + e.what();
  }
  return "ok";
}

TEST(TerminalSessionAgent, CommandAtAFreshPromptThenBusy) {
  AgentPane pane;
  EXPECT_EQ(agentError([&] { pane.session->submitContextCommand("ls"); }), "ok");
  EXPECT_TRUE(pane.session->userInputSincePrompt());
  EXPECT_EQ(pane.session->inputRevision(), 1u);
  EXPECT_EQ(pane.fake->scrolls, 0);
  EXPECT_TRUE(pane.echoed("ls\r"));
  // The fake still reports a prompt, so this refusal comes from the mark that the first command
  // left. The next pane covers the opposite case: no input yet, but a program running.
  EXPECT_EQ(agentError([&] { pane.session->submitContextCommand("ls"); }),
            "pane_busy: The pane is not at a verified empty shell prompt. Use send_text for "
            "interactive programs or shells without tracking.");
  EXPECT_EQ(pane.session->inputRevision(), 1u);

  AgentPane running;
  running.fake->currentActivity.state = TerminalActivity::State::running;
  EXPECT_EQ(agentError([&] { running.session->submitContextCommand("ls"); }).substr(0, 9),
            "pane_busy");
}

struct CommandCase {
  const char* name;
  std::string command;
  bool valid;
};

class TerminalSessionCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(TerminalSessionCommand, Validation) {
  AgentPane pane;
  const CommandCase& c = GetParam();
  const std::string result = agentError([&] { pane.session->submitContextCommand(c.command); });
  if (c.valid) {
    EXPECT_EQ(result, "ok");
    // The session adds the CR itself, which is why a command that brings its own line ending is
    // invalid.
    EXPECT_TRUE(pane.echoed(c.command + "\r"));
  } else {
    EXPECT_EQ(result,
              "invalid_request: Commands must be one nonempty line without control characters, "
              "at most 16 KiB.");
    EXPECT_EQ(pane.session->inputRevision(), 0u);
  }
}

// 16384 bytes is the limit itself and 16385 is one over it. U+009B takes two bytes in UTF-8, both
// above 0x7F, so a check for bytes below 0x20 would let it through; U+200D is an invisible format
// character, and the byte 0xFF occurs nowhere in valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Cases, TerminalSessionCommand,
                         testing::Values(CommandCase{"plain", "echo hi", true},
                                         CommandCase{"bytes_16384", std::string(16384, 'a'), true},
                                         CommandCase{"bytes_16385", std::string(16385, 'a'), false},
                                         CommandCase{"empty", "", false},
                                         CommandCase{"trailing_lf", "ls\n", false},
                                         CommandCase{"cr", "ls\rrm x", false},
                                         CommandCase{"tab", "ls\t-l", false},
                                         CommandCase{"zero_width_joiner", "ls \u200D", false},
                                         CommandCase{"c1_control", "ls \u009B", false},
                                         CommandCase{"invalid_utf8", "ls \xff", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TextCase {
  const char* name;
  std::string text;
  bool submit;
  std::string sent;  // empty: invalid
};

class TerminalSessionText : public testing::TestWithParam<TextCase> {};

TEST_P(TerminalSessionText, Validation) {
  AgentPane pane;
  const TextCase& c = GetParam();
  // A fresh session is at revision 0, so the expected revision matches and only the text itself is
  // judged.
  const std::string result = agentError([&] { pane.session->submitMCPText(c.text, c.submit, 0); });
  if (!c.sent.empty()) {
    EXPECT_EQ(result, "ok");
    EXPECT_EQ(pane.session->inputRevision(), 1u);
    EXPECT_TRUE(pane.echoed(c.sent));
    EXPECT_EQ(pane.fake->scrolls, 0);
  } else {
    EXPECT_EQ(result,
              "invalid_request: Text must be at most 16 KiB without terminal control "
              "characters. Use send_keys for keys.");
    EXPECT_EQ(pane.session->inputRevision(), 0u);
  }
}

// The tab and the line feed pass here, unlike in a command, while CR and ESC do not. Empty text
// with submit sends just the press and release of Return, without an empty paste before it;
// without submit there would be nothing to send, so it is invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalSessionText,
    testing::Values(TextCase{"plain", "hello", false, "[paste hello]"},
                    TextCase{"submitted", "hello", true, "[paste hello]<36,0,0,down><36,0,0,up>"},
                    TextCase{"empty_submitted", "", true, "<36,0,0,down><36,0,0,up>"},
                    TextCase{"empty_alone", "", false, ""},
                    TextCase{"tab_and_lf", "a\tb\nc", false, "[paste a\tb\nc]"},
                    TextCase{"cr", "a\rb", false, ""}, TextCase{"escape", "a\033[2J", false, ""},
                    TextCase{"bytes_16384", std::string(16384, 'a'), false, "[paste 16384]"},
                    TextCase{"bytes_16385", std::string(16385, 'a'), false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalSessionAgent, TextRevisionIsCheckedFirst) {
  AgentPane pane;
  // Moves the revision from 0 to 1, which makes 0 stale for the calls below.
  pane.session->insertText("x");
  EXPECT_TRUE(pane.echoed("x"));
  const std::string changed =
      "input_changed: Input changed after the last read. Read output again and use its new "
      "input_revision.";
  EXPECT_EQ(agentError([&] { pane.session->submitMCPText("ok", false, 0); }), changed);
  // Stale and invalid: the revision is reported.
  EXPECT_EQ(agentError([&] { pane.session->submitMCPText("\033", false, 0); }), changed);
  EXPECT_EQ(agentError([&] { pane.session->submitMCPText("ok", false, 1); }), "ok");
  EXPECT_EQ(pane.session->inputRevision(), 2u);
  EXPECT_EQ(agentError([&] { pane.session->submitMCPKeys({"ENTER"}, 1); }), changed);
  EXPECT_EQ(agentError([&] { pane.session->submitMCPKeys({"ENTER"}, 2); }), "ok");
  EXPECT_EQ(pane.session->inputRevision(), 3u);
  // The whole echo since the pane was made: the first "x", then the two accepted calls. The three
  // refused ones left nothing.
  EXPECT_TRUE(pane.echoed("x[paste ok]<36,0,0,down><36,0,0,up>"));

  pane.fake->refusePaste = true;  // allowUnsafe is passed: the agent's text is not refused
  EXPECT_EQ(agentError([&] { pane.session->submitMCPText("a\nb", false, 3); }), "ok");
}

TEST(TerminalSessionAgent, TextTheEngineCannotTake) {
  struct NoPaste : FakeEngine {
    std::optional<std::vector<uint8_t>> paste(const std::string&, bool) override {
      return std::nullopt;
    }
  };
  auto engine = std::make_shared<NoPaste>();
  EchoPane refusing(engine);
  // Submit is set, but a text that the engine turns down must not be followed by Return alone. The
  // revision of 0 shows that nothing was counted as input.
  EXPECT_EQ(agentError([&] { refusing.session->submitMCPText("hi", true, 0); }),
            "invalid_request: The terminal could not accept the text.");
  EXPECT_EQ(refusing.session->inputRevision(), 0u);
}

struct KeysCase {
  const char* name;
  std::vector<std::string> keys;
  std::string result;  // "ok" or the error
  std::string sent;
};

class TerminalSessionKeys : public testing::TestWithParam<KeysCase> {};

TEST_P(TerminalSessionKeys, ParsingAndEncoding) {
  AgentPane pane;
  const KeysCase& c = GetParam();
  EXPECT_EQ(agentError([&] { pane.session->submitMCPKeys(c.keys, 0); }), c.result);
  if (c.result == "ok") {
    // The list counts as one input: the case with three keys also raises the revision by 1.
    EXPECT_EQ(pane.session->inputRevision(), 1u);
    EXPECT_TRUE(pane.echoed(c.sent));
  } else {
    EXPECT_EQ(pane.session->inputRevision(), 0u);
    // Nothing at all was sent, not even the valid keys that stand before an invalid one, so a list
    // is parsed to its end before any key goes out.
    EXPECT_TRUE(pane.echoed(""));
  }
}

const std::string kBadModifier = "invalid_request: Supported key modifiers: CTRL, ALT, SHIFT.";

// In the expected bytes the second number holds the modifiers: SHIFT is 1, CTRL is 2, CTRL+ALT is
// 6, and SHIFT given twice is still 1. The third is the character, such as 99 for c, or 0 for keys
// like Delete. Text is split at "+" and empty pieces are dropped, so "+ctrl++a+" is CTRL+A, while
// "+" leaves nothing and is invalid. The seventeen unknown names report the count, which is
// therefore checked before the names.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalSessionKeys,
    testing::Values(
        KeysCase{"ctrl_c", {"ctrl+c"}, "ok", "<8,2,99,down><8,2,99,up>"},
        KeysCase{"ctrl_alt_delete", {"CTRL+ALT+DELETE"}, "ok", "<117,6,0,down><117,6,0,up>"},
        KeysCase{"repeated_modifier", {"shift+shift+tab"}, "ok", "<48,1,0,down><48,1,0,up>"},
        KeysCase{"empty_pieces_dropped", {"+ctrl++a+"}, "ok", "<0,2,97,down><0,2,97,up>"},
        KeysCase{"sequence",
                 {"up", "Enter", "PAGEDOWN"},
                 "ok",
                 "<126,0,0,down><126,0,0,up><36,0,0,down><36,0,0,up><121,0,0,down><121,0,0,up>"},
        // Upper-casing reaches beyond ASCII: long s is S and dotless i is I, while sharp s is
        // SS (no key) and an accented letter stays no key; the error quotes the text as given.
        KeysCase{"beyond_ascii",
                 {"ctrl+\u017F", "\u017Fhift+tab", "Ctrl+\u0131"},
                 "ok",
                 "<1,2,115,down><1,2,115,up><48,1,0,down><48,1,0,up><34,2,105,down><34,2,105,up>"},
        KeysCase{
            "sharp_s", {"ctrl+\u00DF"}, "invalid_request: Unsupported named key: ctrl+\u00DF", ""},
        KeysCase{
            "accented", {"ctrl+\u00E9"}, "invalid_request: Unsupported named key: ctrl+\u00E9", ""},
        KeysCase{"letter_alone", {"c"}, "invalid_request: Unsupported named key: c", ""},
        KeysCase{
            "unknown_name", {"Ctrl+F13"}, "invalid_request: Unsupported named key: Ctrl+F13", ""},
        KeysCase{"lone_plus", {"+"}, "invalid_request: Invalid key.", ""},
        KeysCase{"empty", {""}, "invalid_request: Invalid key.", ""},
        KeysCase{"meta", {"META+A"}, kBadModifier, ""},
        KeysCase{"valid_then_invalid", {"ENTER", "HYPER+A"}, kBadModifier, ""},
        KeysCase{"none", {}, "invalid_request: Send 1\u201316 named keys.", ""},
        KeysCase{"seventeen", std::vector<std::string>(17, "bogus"),
                 "invalid_request: Send 1\u201316 named keys.", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalSessionAgent, InvalidKeyIsReportedBeforeAStaleRevision) {
  AgentPane pane;
  // The session is at revision 0, so 7 is wrong as well, yet the bad key is what gets reported.
  // Text input checks in the other order, with the revision first.
  EXPECT_EQ(agentError([&] { pane.session->submitMCPKeys({"META+A"}, 7); }), kBadModifier);
  EXPECT_EQ(agentError([&] { pane.session->submitMCPKeys({"ENTER"}, 7); }).substr(0, 13),
            "input_changed");
}

TEST(TerminalSessionAgent, ClosedSessionRefusesAgentInput) {
  AgentPane pane;
  bool closed = false;
  // The calls below come right after close, without waiting for the shell to end, so a session
  // that is merely closing must refuse them too. The wait at the end matters because the
  // completion writes to a local variable.
  pane.session->close([&] { closed = true; });
  const std::string sentence = "terminal: The terminal session has closed.";
  EXPECT_EQ(agentError([&] { pane.session->submitContextCommand("ls"); }), sentence);
  EXPECT_EQ(agentError([&] { pane.session->submitMCPText("x", false, 0); }), sentence);
  EXPECT_EQ(agentError([&] { pane.session->submitMCPKeys({"ENTER"}, 0); }), sentence);
  EXPECT_TRUE(waitFor([&] { return closed; }));
}

TEST(TerminalSessionAgent, CommandsOnARealShellFollowItsPrompts) {
  Pane pane;
  pane.session->start(test::promptingShell());
  ASSERT_TRUE(pane.atNewPrompt(0));
  // Read from the engine instead of assumed, so the later wait is for a prompt after this one,
  // however many the shell has shown so far.
  const uint64_t generation = pane.session->engine()->promptCheckpoints().generation;
  pane.session->submitContextCommand("echo agent$((1+1))");
  // No wait comes between the two commands, so no new prompt can have cleared the mark of the
  // first.
  EXPECT_THROW(pane.session->submitContextCommand("echo again"), WorkspaceContextError);
  ASSERT_TRUE(pane.waitForScreen("agent2"));
  ASSERT_TRUE(pane.atNewPrompt(generation));
  settle();
  EXPECT_FALSE(pane.session->userInputSincePrompt());
  // More output at the same prompt generation leaves the input mark alone.
  pane.session->insertText("x");
  ASSERT_TRUE(pane.waitForScreen("$ x"));
  EXPECT_TRUE(pane.session->userInputSincePrompt());
  // The engine still sees a prompt, but it is no longer empty: a command sent now would be
  // appended to the "x".
  EXPECT_THROW(pane.session->submitContextCommand("echo again"), WorkspaceContextError);
}

}  // namespace
}  // namespace vesk

// --- Hosted sessions against a scripted host: what the session takes over from the host's
// view, what it sends, and how it treats resets and restart operations. ---

namespace vesk {
namespace {

using test::ScriptedHost;
using test::settle;
using test::waitFor;
using namespace std::chrono_literals;

// A checkpoint record of a terminal showing `text`, at a prompt when `prompts` > 0.
std::vector<uint8_t> checkpointShowing(const std::string& text, int prompts = 0) {
  // A throwaway engine takes the bytes and makes the record, so the tests hand the session a real
  // snapshot that its own engine can restore.
  BrivantEngine engine(TerminalSize(80, 24));
  std::string bytes = text;
  // Each round marks the end of a command and the start of a prompt with the OSC 133 sequences
  // that shells use to report them.
  for (int i = 0; i < prompts; i++) bytes += "\033]133;D\007\033]133;A\007";
  engine.feed(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return engine.snapshot();
}

std::string b64(std::string_view s) {
  return base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

class HostedSession : public testing::Test {
 protected:
  HostedSession() {
    // One reply serves both create and attach. Its values differ on purpose from what the tests
    // pass in, such as 90 x 20 against 80 x 24, so a check can tell the host's view from the
    // session's own.
    attach_ = {{"snapshot", base64Encode(checkpointShowing("hosted screen", 2))},
               {"pid", 4242},
               {"revision", 5},
               {"running", true},
               {"columns", 90},
               {"rows", 20},
               {"executable", "/bin/zsh"},
               {"directory", "/srv"}};
    host_.setRespond([this](int, const SessionHostMessage& m) -> std::vector<SessionHostMessage> {
      const std::string method = m.value("method", "");
      if (method == "create" || method == "attach") {
        // The mutex covers the reply because setAttach may change it from the test while the host
        // is answering.
        std::lock_guard guard(mutex_);
        return {ScriptedHost::reply(m, attach_)};
      }
      // Any other request gets an empty reply; a message without a request number gets none.
      if (m.contains("request")) return {ScriptedHost::reply(m, {})};
      return {};
    });
  }
  // Letting go of a hosted session does not end its shell, so each one is closed explicitly. The
  // wait is needed because the completion writes to a local variable.
  ~HostedSession() override {
    for (auto& s : sessions_) {
      bool closed = false;
      s->close([&] { closed = true; });
      waitFor([&] { return closed; }, 5s);
    }
  }

  std::shared_ptr<TerminalSession> make(UUID id = UUID::make()) {
    auto s = TerminalSession::create(TerminalSize(80, 24), nullptr, id, host_.endpoint());
    s->setOnError([this](const std::exception& e) { errors_.push_back(e.what()); });
    s->setOnExit([this](int32_t status) { exits_.push_back(status); });
    sessions_.push_back(s);
    return s;
  }
  void setAttach(const std::string& key, nlohmann::json value) {
    std::lock_guard guard(mutex_);
    // Null removes the field, so a test can send a reply that lacks it altogether.
    if (value.is_null()) {
      attach_.erase(key);
    } else {
      attach_[key] = std::move(value);
    }
  }
  // The next message of `method` the host received, skipping others; runs the main queue
  // meanwhile, where the session's callbacks (and so the acknowledgements) run.
  SessionHostMessage expect(const std::string& method) {
    std::optional<ScriptedHost::Received> r;
    waitFor([&] { return (r = host_.nextMethod(method, 5ms)).has_value(); }, 5s);
    if (!r) {
      // Records the failure without leaving the test, which goes on with an empty message.
      ADD_FAILURE() << "no " << method;
      return {};
    }
    connection_ = r->connection;
    return r->message;
  }
  // Goes to the connection of the last message that expect() found, so a test must call expect()
  // before it sends an event or hangs up.
  void event(SessionHostMessage message) { host_.send(connection_, message); }
  static std::string screen(TerminalSession& s) { return s.engine()->frame().text(); }

  ScriptedHost host_;
  std::mutex mutex_;
  SessionHostMessage attach_;
  int connection_ = 0;
  std::vector<std::string> errors_;
  std::vector<int32_t> exits_;
  // Declared last and so destroyed first: the sessions go before the lists their handlers write to
  // and the host they talk to.
  std::vector<std::shared_ptr<TerminalSession>> sessions_;
};

TEST_F(HostedSession, CreateTakesOverTheHostsView) {
  auto session = make();
  session->setContextTabID(UUID::make());
  session->start(test::shell({"-i"}, {{"VESK_TAB_ID", "old"}}, "/home"));
  const SessionHostMessage create = expect("create");
  EXPECT_EQ(create["session"], session->id().string());
  // The request carries the size the session was made with. The reply says 90 x 20, and the
  // session takes that over.
  EXPECT_EQ(create["columns"], 80);
  const auto& environment = create["configuration"]["environment"];
  EXPECT_EQ(environment["VESK_PANE_ID"], session->id().string());
  EXPECT_EQ(environment["VESK_TAB_ID"], session->contextTabID()->string());
  EXPECT_EQ(create["configuration"]["directory"], "/home");

  EXPECT_TRUE(session->isHosted());
  EXPECT_TRUE(session->isRunning());
  EXPECT_EQ(session->processID(), 4242);
  EXPECT_EQ(session->inputRevision(), 5u);
  EXPECT_FALSE(session->userInputSincePrompt());  // created, not attached
  EXPECT_EQ(session->currentSize(), TerminalSize(90, 20));
  EXPECT_EQ(session->executable(), "/bin/zsh");
  EXPECT_EQ(session->launchDirectory(), "/srv");
  EXPECT_NE(screen(*session).find("hosted screen"), std::string::npos);
  expect("ackOutput");  // activated after the restore

  // A second start does nothing.
  session->start(test::shell({"-i"}));
  settle();
  // Neither a second create nor any other message went out.
  EXPECT_EQ(host_.drain().size(), 0u);
}

TEST_F(HostedSession, OutputResetsInputResizeAndExit) {
  auto session = make();
  session->start(test::shell({"-i"}));
  expect("ackOutput");

  // Output asking for the cursor position: the host's engine answers, this one must not.
  event({{"event", "output"}, {"session", session->id().string()}, {"data", b64("new\033[6n")}});
  ASSERT_TRUE(waitFor([&] { return screen(*session).find("new") != std::string::npos; }));
  // The acknowledgement shows that the output was taken in. The pause leaves time for a stray
  // reply, and the drain then looks at everything the host received since.
  expect("ackOutput");
  settle();
  for (const auto& r : host_.drain()) EXPECT_NE(r.message.value("method", ""), "input");

  // A new prompt generation clears the input mark; a reset sets it and adds one revision.
  session->insertText("typed");
  const auto input = expect("input");
  EXPECT_EQ(input["data"], b64("typed"));
  // The host's view started at 5, so the typed text makes it 6, and the reset further down makes
  // it 7.
  EXPECT_EQ(session->inputRevision(), 6u);
  EXPECT_TRUE(session->userInputSincePrompt());
  event({{"event", "output"},
         {"session", session->id().string()},
         {"data", b64("\033]133;D\007\033]133;A\007$ ")}});
  expect("ackOutput");
  ASSERT_TRUE(waitFor([&] { return !session->userInputSincePrompt(); }));

  event({{"event", "reset"},
         {"session", session->id().string()},
         {"snapshot", base64Encode(checkpointShowing("after reset"))}});
  ASSERT_TRUE(waitFor([&] { return screen(*session).find("after reset") != std::string::npos; }));
  EXPECT_EQ(session->inputRevision(), 7u);
  EXPECT_TRUE(session->userInputSincePrompt());
  expect("ackOutput");

  // A reset that cannot be restored is reported and changes nothing.
  event({{"event", "reset"}, {"session", session->id().string()}, {"snapshot", b64("junk")}});
  ASSERT_TRUE(waitFor([&] { return !errors_.empty(); }));
  EXPECT_EQ(session->inputRevision(), 7u);
  EXPECT_NE(screen(*session).find("after reset"), std::string::npos);

  session->resize(TerminalSize(100, 40), 7, 14);
  const auto resize = expect("resize");
  EXPECT_EQ(resize["columns"], 100);
  EXPECT_EQ(resize["rows"], 40);
  EXPECT_EQ(resize["cellWidth"], 7);
  EXPECT_EQ(resize["cellHeight"], 14);
  EXPECT_EQ(session->currentSize(), TerminalSize(100, 40));

  event({{"event", "exit"}, {"session", session->id().string()}, {"status", 3}});
  ASSERT_TRUE(waitFor([&] { return !exits_.empty(); }));
  EXPECT_EQ(exits_, std::vector<int32_t>{3});
  EXPECT_FALSE(session->isRunning());
  EXPECT_EQ(session->exitStatus(), 3);
}

TEST_F(HostedSession, LostConnectionIsReportedOnce) {
  auto session = make();
  session->start(test::shell({"-i"}));
  expect("ackOutput");
  host_.hangUp(connection_);
  ASSERT_TRUE(waitFor([&] { return !errors_.empty(); }));
  // Leaves time for a second report, which would make the list below longer than one.
  settle();
  EXPECT_EQ(errors_, std::vector<std::string>{"Connection to the session host was lost. Work was "
                                              "not restarted. Reopen Vesk to reconnect."});
  // The revision passed is the current one, so the refusal comes from the lost connection, which
  // ends input just as a closed shell does.
  EXPECT_THROW(session->submitMCPText("x", false, session->inputRevision()), TerminalError);
}

TEST_F(HostedSession, ReconnectAttachesWithTheSavedIdentity) {
  const UUID id = UUID::make();
  setAttach("directory", nullptr);
  setAttach("executable", nullptr);
  setAttach("running", false);
  setAttach("status", 9);
  auto session = make(id);
  session->reconnect();
  const auto attach = expect("attach");
  EXPECT_EQ(attach["session"], id.string());
  // An attach names only the session. A configuration would belong to a new shell, and this one
  // already exists in the host.
  EXPECT_FALSE(attach.contains("configuration"));
  EXPECT_TRUE(session->userInputSincePrompt());  // attached: input may have happened meanwhile
  EXPECT_EQ(session->inputRevision(), 5u);
  EXPECT_FALSE(session->isRunning());
  // The shell had ended before the attach, so its status comes from the reply and not from an exit
  // event.
  EXPECT_EQ(session->exitStatus(), 9);
  EXPECT_EQ(session->launchDirectory(), std::nullopt);
  EXPECT_EQ(session->executable(), std::nullopt);
  EXPECT_THROW(session->reconnect(), SessionHostError);  // attached already
}

TEST_F(HostedSession, DetachForRestartThenReconnect) {
  auto session = make();
  session->start(test::shell({"-i"}));
  session->prepareForRestart();
  expect("checkpoint");
  session->detachForRestart();
  expect("detach");
  EXPECT_FALSE(session->isHosted());
  EXPECT_FALSE(session->acceptsInput());
  session->insertText("dropped");
  // A reset after the detach is not delivered.
  event({{"event", "reset"}, {"session", session->id().string()}, {"snapshot", b64("x")}});
  settle();
  // The event's snapshot cannot be restored, so if it had been delivered it would have been
  // reported as an error.
  EXPECT_TRUE(errors_.empty());
  EXPECT_THROW(session->detachForRestart(), SessionHostError);

  setAttach("snapshot", base64Encode(checkpointShowing("still there")));
  // A number the session cannot have reached by itself, which shows that reconnecting takes the
  // revision from the host.
  setAttach("revision", 11);
  session->reconnect();
  EXPECT_EQ(expect("attach")["session"], session->id().string());
  EXPECT_TRUE(session->acceptsInput());
  EXPECT_EQ(session->inputRevision(), 11u);
  EXPECT_NE(screen(*session).find("still there"), std::string::npos);
}

TEST_F(HostedSession, UnrestorableAttachSnapshotClosesOrDetachesFirst) {
  setAttach("snapshot", b64("not a checkpoint"));
  auto created = make();
  EXPECT_THROW(created->start(test::shell({"-i"})), TerminalError);
  // This session was created by the failed call, so its shell is closed in the host. The reconnect
  // below fails the same way but only detaches, because that shell existed before and must keep
  // running.
  expect("close");
  EXPECT_FALSE(created->isHosted());
  EXPECT_FALSE(created->isRunning());

  auto attached = make();
  EXPECT_THROW(attached->reconnect(), TerminalError);
  expect("detach");
  EXPECT_FALSE(attached->isHosted());
}

TEST_F(HostedSession, MissingHostSessionAndSiblings) {
  {
    std::lock_guard guard(mutex_);
    // Replaces the whole reply, so the host has nothing to say about the session except that it is
    // missing.
    attach_ = {{"missing", true}};
  }
  auto session = make();
  try {
    session->reconnect();
    FAIL() << "attached";
  } catch (const SessionHostError& e) {
    EXPECT_EQ(e.kind(), SessionHostError::Kind::missingSession);
  }
  // The endpoint is passed on even though this session never attached, so the sibling can still
  // start a shell in the same host.
  auto sibling = session->makeSibling();
  ASSERT_TRUE(sibling->hostEndpoint().has_value());
  EXPECT_EQ(sibling->hostEndpoint()->socket, host_.endpoint().socket);
}

}  // namespace
}  // namespace vesk
