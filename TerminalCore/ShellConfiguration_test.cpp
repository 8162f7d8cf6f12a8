/*
 * Pins down how the constructor picks the program and completes the environment. The cases build
 * configurations from literal maps, so the caller's own SHELL or LANG cannot sway them; only the
 * presence of zsh on the machine matters, and the first test allows for that.
 */
#include "TerminalCore/ShellConfiguration.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace vesk {
namespace {

using Env = std::map<std::string, std::string>;

TEST(ShellConfiguration, ExecutableFallsBackToShellThenToTheDefaultShell) {
  EXPECT_EQ(ShellConfiguration("/bin/bash", {}, "/", {{"SHELL", "/bin/zsh"}}).executable,
            "/bin/bash");
  // An empty string is not nullopt, so it must win over SHELL instead of falling through to it.
  EXPECT_EQ(ShellConfiguration(std::string(), {}, "/", {{"SHELL", "/bin/zsh"}}).executable, "");
  EXPECT_EQ(ShellConfiguration(std::nullopt, {}, "/", {{"SHELL", "/bin/dash"}}).executable,
            "/bin/dash");
  // Repeats the probe made by defaultShell, so the expectation holds on machines with and without
  // zsh.
  std::string fallback = access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/sh";
  EXPECT_EQ(ShellConfiguration(std::nullopt, {}, "/", {}).executable, fallback);
  EXPECT_EQ(ShellConfiguration::defaultShell(), fallback);
}

TEST(ShellConfiguration, ForcesTheTerminalVariablesAndKeepsAGivenLang) {
  ShellConfiguration config("/bin/sh", {"-l", "-c", "x"}, "/tmp",
                            {{"TERM", "vt100"},
                             {"COLORTERM", "no"},
                             {"TERM_PROGRAM", "Other"},
                             {"TERM_PROGRAM_VERSION", "9"},
                             {"LANG", "de_DE.UTF-8"},
                             {"A", "b"}});
  // Comparing the whole map also catches a variable that was lost or added, such as A going
  // missing.
  EXPECT_EQ(config.environment, (Env{{"A", "b"},
                                     {"COLORTERM", "truecolor"},
                                     {"LANG", "de_DE.UTF-8"},
                                     {"TERM", "xterm-256color"},
                                     {"TERM_PROGRAM", "Vesk"},
                                     {"TERM_PROGRAM_VERSION", "development"}}));
  EXPECT_EQ(config.arguments, (std::vector<std::string>{"-l", "-c", "x"}));
  EXPECT_EQ(config.directory, "/tmp");
}

// SHELL is not among the five: the fallback program goes into executable and is not written back
// to the environment.
TEST(ShellConfiguration, AnEmptyEnvironmentGetsExactlyFiveVariables) {
  EXPECT_EQ(ShellConfiguration("/bin/sh", {}, "/", {}).environment,
            (Env{{"COLORTERM", "truecolor"},
                 {"LANG", "en_US.UTF-8"},
                 {"TERM", "xterm-256color"},
                 {"TERM_PROGRAM", "Vesk"},
                 {"TERM_PROGRAM_VERSION", "development"}}));
}

}  // namespace
}  // namespace vesk
