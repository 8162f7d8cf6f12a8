#include "TerminalCore/TerminalSession.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "TempDir_test_util.h"
#include "TerminalCore/BrivantEngine.h"
#include "TerminalCore/TerminalSession_test_util.h"
#include "TerminalCore/WorkspaceContextError.h"

namespace vesk {
namespace {

using test::FakeEngine;
using test::settle;
using test::waitFor;
using namespace std::chrono_literals;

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
  std::optional<int32_t> exited;
  std::vector<std::string> errors;
  int changes = 0;

  explicit Pane(std::shared_ptr<TerminalEngine> engine = nullptr, TerminalSize size = {80, 24}) {
    session = TerminalSession::create(size, std::move(engine));
    session->setOnExit([this](int32_t status) { exited = status; });
    session->setOnError([this](const std::exception& e) { errors.push_back(e.what()); });
    session->setOnChange([this] { ++changes; });
  }
  ~Pane() {
    bool closed = false;
    session->close([&] { closed = true; });
    waitFor([&] { return closed; });
  }

  BrivantEngine& engine() { return static_cast<BrivantEngine&>(*session->engine()); }
  std::string screen() { return session->engine()->frame().text(); }
  bool waitForScreen(const std::string& needle) {
    return waitFor([&] { return screen().find(needle) != std::string::npos; });
  }
  bool atNewPrompt(uint64_t after) {
    return waitFor([&] {
      auto checkpoint = session->engine()->promptCheckpoints();
      return checkpoint.isPrompt && checkpoint.generation > after;
    });
  }
};

// A session over a shell that echoes input exactly, with a recording engine.
struct EchoPane : Pane {
  std::shared_ptr<FakeEngine> fake;

  EchoPane() : EchoPane(std::make_shared<FakeEngine>()) {}
  explicit EchoPane(std::shared_ptr<FakeEngine> engine) : Pane(engine), fake(std::move(engine)) {
    session->start(test::echoShell());
    EXPECT_TRUE(waitFor([&] { return fake->fed.find("READY\n") != std::string::npos; }));
    fake->fed.clear();
  }
  // Waits until `expected` came back and nothing more (after a moment).
  bool echoed(const std::string& expected) {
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

  pane.session->insertText("mkdir sub && cd sub && echo \"hello $((6*7))\"\r");
  EXPECT_TRUE(pane.session->userInputSincePrompt());
  EXPECT_EQ(pane.session->inputRevision(), 1u);
  ASSERT_TRUE(pane.waitForScreen("hello 42"));
  ASSERT_TRUE(pane.atNewPrompt(1));
  EXPECT_FALSE(pane.session->userInputSincePrompt());
  EXPECT_EQ(pane.session->currentDirectory(), (dir.path() / "sub").string());
  EXPECT_GT(pane.changes, 0);

  pane.session->resize(TerminalSize(50, 12), 8, 16);
  EXPECT_EQ(pane.session->currentSize(), TerminalSize(50, 12));
  EXPECT_EQ(pane.session->engine()->frame().size, TerminalSize(50, 12));
  pane.session->insertText("stty size\r");
  ASSERT_TRUE(pane.waitForScreen("12 50"));

  bool closed = false;
  pane.session->close([&] { closed = true; });
  EXPECT_FALSE(pane.session->acceptsInput());
  ASSERT_TRUE(waitFor([&] { return closed; }));
  EXPECT_TRUE(pane.exited.has_value());
  EXPECT_FALSE(pane.session->isRunning());
  EXPECT_TRUE(pane.session->processID().has_value());  // kept after the exit
  EXPECT_EQ(pane.session->currentDirectory(), dir.path().string());

  // Starting again after close does nothing.
  pane.session->start(test::promptingShell());
  EXPECT_FALSE(pane.session->isRunning());
}

TEST(TerminalSession, ShellEnvironmentNamesThePaneAndOnlyItsOwnTab) {
  Pane pane;
  auto config = test::shell({"-c", "echo \"[$VESK_PANE_ID][${VESK_TAB_ID-unset}]\""},
                            {{"VESK_TAB_ID", "stale"}});
  pane.session->start(config);
  ASSERT_TRUE(waitFor([&] { return pane.exited.has_value(); }));
  EXPECT_TRUE(pane.waitForScreen("[" + pane.session->id().string() + "][unset]")) << pane.screen();
  EXPECT_EQ(pane.exited, 0);

  Pane tabbed;
  const UUID tab = UUID::make();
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
  pane.session->close([&] { closed = true; });
  EXPECT_TRUE(closed);  // before close() returned
  pane.session->insertText("x");
  EXPECT_EQ(pane.session->inputRevision(), 0u);
  EXPECT_FALSE(pane.session->sendMouse(aMouse()));
  EXPECT_TRUE(pane.session->paste("x", false));
  EXPECT_THROW(pane.session->submitContextCommand("ls"), TerminalError);
  EXPECT_EQ(pane.session->currentDirectory(), std::nullopt);

  auto sibling = pane.session->makeSibling();
  EXPECT_NE(sibling->id(), pane.session->id());
  EXPECT_EQ(sibling->currentSize(), TerminalSize(100, 30));
  EXPECT_NE(sibling->engine(), pane.session->engine());
  EXPECT_FALSE(sibling->isRunning());
}

TEST(TerminalSession, RestartOperationsOfALocalSessionFail) {
  Pane pane;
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
  pane.session->start(test::shell(
      {"-c", "stty -echo; echo ASK; read a; echo \"got:$a\"; read b; echo \"got:$b\""}));
  ASSERT_TRUE(waitFor([&] { return fake->fed.find("got:answer") != std::string::npos; }))
      << fake->fed;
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
  EXPECT_THROW(pane.session->resize(TerminalSize(10, 10), 1, 1), TerminalError);
  EXPECT_EQ(pane.session->currentSize(), TerminalSize(80, 24));
  EXPECT_EQ(pane.changes, 0);
}

// Pixel sizes of a local resize, seen by the program through TIOCGWINSZ.
struct PixelCase {
  const char* name;
  int columns;
  uint32_t cellWidth;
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
  const int changes = pane.changes;
  pane.session->send(TerminalKey(0, 2, 'a', "", false, false));
  pane.session->insertText("hé");
  EXPECT_EQ(pane.session->inputRevision(), 2u);
  EXPECT_TRUE(pane.session->userInputSincePrompt());
  EXPECT_EQ(pane.fake->scrolls, 2);
  EXPECT_EQ(pane.changes, changes + 2);

  const TerminalMouse mouse = aMouse();
  EXPECT_FALSE(pane.session->sendMouse(mouse));  // no program tracks the mouse
  pane.fake->mouseTracking = true;
  EXPECT_TRUE(pane.session->sendMouse(mouse));
  EXPECT_EQ(pane.session->inputRevision(), 2u);  // mouse input marks nothing
  EXPECT_EQ(pane.fake->scrolls, 2);
  EXPECT_TRUE(pane.echoed("<0,2,97,down>hé<mouse>"));
}

TEST(TerminalSessionInput, UnsafePasteIsRefusedUnlessAllowed) {
  // The real engine's paste rule: text with a line break is unsafe outside bracketed paste.
  auto engine = std::make_shared<BrivantEngine>(TerminalSize(80, 24));
  Pane pane(engine);
  pane.session->start(test::echoShell());
  ASSERT_TRUE(pane.waitForScreen("READY"));

  EXPECT_FALSE(pane.session->paste("rm -rf ~\n", false));
  EXPECT_EQ(pane.session->inputRevision(), 0u);
  EXPECT_FALSE(pane.session->userInputSincePrompt());
  EXPECT_TRUE(pane.session->paste("safe text", false));
  EXPECT_EQ(pane.session->inputRevision(), 1u);
  ASSERT_TRUE(pane.waitForScreen("safe text"));
  EXPECT_TRUE(pane.session->paste(" unsafe\n", true));
  EXPECT_EQ(pane.session->inputRevision(), 2u);
  ASSERT_TRUE(pane.waitForScreen("safe text unsafe"));
  EXPECT_EQ(pane.screen().find("rm -rf"), std::string::npos);
}

TEST(TerminalSessionInput, PasteSizeLimit) {
  EchoPane pane;
  std::string text(TerminalSession::maximumPasteBytes + 1, 'x');
  try {
    pane.session->paste(text, true);
    FAIL() << "accepted";
  } catch (const TerminalError& e) {
    EXPECT_EQ(e, TerminalError::inputOverflow());
  }
  EXPECT_TRUE(pane.fake->pastes.empty());
  text.pop_back();
  EXPECT_TRUE(pane.session->paste(text, true));
  ASSERT_EQ(pane.fake->pastes.size(), 1u);
  EXPECT_EQ(pane.fake->pastes[0].size(), 4'194'292u);
  EXPECT_TRUE(pane.echoed("[paste 4194292]"));
}

// --- Agent input ---

struct AgentPane : EchoPane {
  AgentPane() { fake->currentActivity.state = TerminalActivity::State::prompt; }
};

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
    EXPECT_TRUE(pane.echoed(c.command + "\r"));
  } else {
    EXPECT_EQ(result,
              "invalid_request: Commands must be one nonempty line without control characters, "
              "at most 16 KiB.");
    EXPECT_EQ(pane.session->inputRevision(), 0u);
  }
}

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
    EXPECT_EQ(pane.session->inputRevision(), 1u);
    EXPECT_TRUE(pane.echoed(c.sent));
  } else {
    EXPECT_EQ(pane.session->inputRevision(), 0u);
    EXPECT_TRUE(pane.echoed(""));
  }
}

const std::string kBadModifier = "invalid_request: Supported key modifiers: CTRL, ALT, SHIFT.";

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
  EXPECT_EQ(agentError([&] { pane.session->submitMCPKeys({"META+A"}, 7); }), kBadModifier);
  EXPECT_EQ(agentError([&] { pane.session->submitMCPKeys({"ENTER"}, 7); }).substr(0, 13),
            "input_changed");
}

TEST(TerminalSessionAgent, ClosedSessionRefusesAgentInput) {
  AgentPane pane;
  bool closed = false;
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
  const uint64_t generation = pane.session->engine()->promptCheckpoints().generation;
  pane.session->submitContextCommand("echo agent$((1+1))");
  EXPECT_THROW(pane.session->submitContextCommand("echo again"), WorkspaceContextError);
  ASSERT_TRUE(pane.waitForScreen("agent2"));
  ASSERT_TRUE(pane.atNewPrompt(generation));
  settle();
  EXPECT_FALSE(pane.session->userInputSincePrompt());
  // More output at the same prompt generation leaves the input mark alone.
  pane.session->insertText("x");
  ASSERT_TRUE(pane.waitForScreen("$ x"));
  EXPECT_TRUE(pane.session->userInputSincePrompt());
  EXPECT_THROW(pane.session->submitContextCommand("echo again"), WorkspaceContextError);
}

}  // namespace
}  // namespace vesk
