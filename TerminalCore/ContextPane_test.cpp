#include "TerminalCore/ContextPane.h"

#include <gtest/gtest.h>

#include "TerminalCore/TerminalSession.h"
#include "TerminalCore/TerminalSession_test_util.h"

namespace vesk {
namespace {

using nlohmann::json;
using test::FakeEngine;
using test::waitFor;

const UUID kTab = *UUID::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");

struct Described {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<TerminalSession> session = TerminalSession::create({80, 24}, engine);
  std::optional<int32_t> exited;

  Described() {
    session->setOnExit([this](int32_t status) { exited = status; });
  }
  ~Described() {
    bool closed = false;
    session->close([&] { closed = true; });
    waitFor([&] { return closed; });
  }
  json describe() const { return ContextPane(session, kTab, "build", 3, "logs", 7).snapshot(); }
};

TEST(ContextPane, KeepsItsSixFields) {
  Described d;
  const ContextPane pane(d.session, kTab, "build", -3, "logs", 7);
  EXPECT_EQ(pane.session(), d.session);
  EXPECT_EQ(pane.tabID(), kTab);
  EXPECT_EQ(pane.tabName(), "build");
  EXPECT_EQ(pane.tabNumber(), -3);
  EXPECT_EQ(pane.paneName(), "logs");
  EXPECT_EQ(pane.paneNumber(), 7);
}

TEST(ContextPane, NeverStartedSessionHasNullsAndAnUnlabelledContext) {
  Described d;
  const json expected = {
      {"pane_id", d.session->id().string()},
      {"tab_id", "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9"},
      {"tab_name", "build"},
      {"tab_number", 3},
      {"pane_name", "logs"},
      {"pane_number", 7},
      {"context", {{"task", ""}, {"owner", ""}, {"access", "control"}}},
      {"activity", {{"state", "unknown"}, {"revision", 0}, {"promptGeneration", 0}}},
      {"session_state", "exited"},
      {"shell_pid", nullptr},
      {"shell", nullptr},
      {"launch_directory", nullptr},
      {"shell_exit_code", nullptr},
      {"input_revision", 0},
      {"accepts_input", false},
      {"accepts_command", false},
  };
  EXPECT_EQ(d.describe(), expected);
}

// Bytes that are not UTF-8 in a label or a name become U+FFFD: the description always encodes.
TEST(ContextPane, RepairsTextThatIsNotUtf8) {
  Described d;
  d.session->setContext({"task \xff", "agent \xe9"});
  const json got = ContextPane(d.session, kTab, "caf\xe9", 3, "lo\xffgs", 7).snapshot();
  EXPECT_NO_THROW((void)got.dump());
  EXPECT_EQ(got["tab_name"], "caf\uFFFD");
  EXPECT_EQ(got["pane_name"], "lo\uFFFDgs");
  EXPECT_EQ(got["context"]["task"], "task \uFFFD");
  EXPECT_EQ(got["context"]["owner"], "agent \uFFFD");
}

TEST(ContextPane, ReadsTheSessionAfreshOnEveryCall) {
  Described d;
  d.session->setContext({"review", "agent-7"});
  d.engine->currentActivity.state = TerminalActivity::State::completed;
  d.engine->currentActivity.exitCode = 0;
  d.engine->currentActivity.lastCommand = "";
  d.engine->currentActivity.revision = 5;
  const json first = d.describe();
  EXPECT_EQ(first["context"],
            (json{{"task", "review"}, {"owner", "agent-7"}, {"access", "control"}}));
  EXPECT_EQ(first["activity"], (json{{"state", "completed"},
                                     {"exitCode", 0},
                                     {"lastCommand", ""},
                                     {"revision", 5},
                                     {"promptGeneration", 0}}));
  d.session->setContext({});
  EXPECT_EQ(d.describe()["context"]["task"], "");
}

struct CommandCase {
  const char* name;
  TerminalActivity::State state;
  bool typedSincePrompt;
  bool acceptsCommand;
};

class ContextPaneAcceptsCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(ContextPaneAcceptsCommand, OnlyAtAnUntouchedPromptOfARunningShell) {
  Described d;
  d.session->start(test::echoShell());
  ASSERT_TRUE(waitFor([&] { return d.engine->fed.find("READY") != std::string::npos; }));
  d.engine->currentActivity.state = GetParam().state;
  if (GetParam().typedSincePrompt) d.session->insertText("x");
  const json description = d.describe();
  EXPECT_EQ(description["session_state"], "running");
  EXPECT_EQ(description["accepts_input"], true);
  EXPECT_EQ(description["accepts_command"], GetParam().acceptsCommand);
  EXPECT_EQ(description["shell"], "/bin/sh");
  EXPECT_EQ(description["launch_directory"], "/");
  EXPECT_EQ(description["shell_pid"], *d.session->processID());
  EXPECT_EQ(description["shell_exit_code"], nullptr);
  EXPECT_EQ(description["input_revision"], GetParam().typedSincePrompt ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    States, ContextPaneAcceptsCommand,
    testing::Values(CommandCase{"Prompt", TerminalActivity::State::prompt, false, true},
                    CommandCase{"PromptAfterInput", TerminalActivity::State::prompt, true, false},
                    CommandCase{"Unknown", TerminalActivity::State::unknown, false, false},
                    CommandCase{"Running", TerminalActivity::State::running, false, false},
                    CommandCase{"Completed", TerminalActivity::State::completed, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContextPane, ExitedShellAcceptsNothingWhateverItsActivitySays) {
  Described d;
  d.session->start(test::shell({"-c", "exit 3"}));
  ASSERT_TRUE(waitFor([&] { return d.exited.has_value(); }));
  d.engine->currentActivity.state = TerminalActivity::State::prompt;
  const json description = d.describe();
  EXPECT_EQ(description["session_state"], "exited");
  EXPECT_EQ(description["accepts_input"], false);
  EXPECT_EQ(description["accepts_command"], false);
  // The session holds the raw wait status: exit code 3 is 768.
  EXPECT_EQ(description["shell_exit_code"], 768);
  EXPECT_EQ(description["shell_pid"], *d.session->processID());
}

}  // namespace
}  // namespace vesk
