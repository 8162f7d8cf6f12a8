/*
 * Checks both functions with HOME set to a known directory, so that the expected paths are fixed;
 * the fixture restores the environment. Results that depend on the machine are compared with what
 * the password database itself says.
 */
#include "TerminalCore/home_directory.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <optional>

namespace vesk {
namespace {

// Sets HOME for the test and puts the old value back afterwards.
class HomeDirectory : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because setenv below may invalidate the pointer getenv returned.
    if (const char* home = std::getenv("HOME")) saved_ = home;
    setenv("HOME", "/home/tester", 1);
  }
  void TearDown() override {
    // A HOME that was absent is removed again, not left behind as an empty one.
    if (saved_)
      setenv("HOME", saved_->c_str(), 1);
    else
      unsetenv("HOME");
  }
  std::optional<std::string> saved_;
};

TEST_F(HomeDirectory, ComesFromHomeThenThePasswordDatabase) {
  EXPECT_EQ(homeDirectory(), "/home/tester");
  setenv("HOME", "", 1);
  const passwd* entry = getpwuid(getuid());
  EXPECT_EQ(homeDirectory(), entry != nullptr ? entry->pw_dir : "/");
}

TEST_F(HomeDirectory, ExpandsALeadingTilde) {
  const passwd* root = getpwnam("root");
  ASSERT_NE(root, nullptr);
  // Copied, since a later password lookup may overwrite the static entry.
  const std::string rootHome = root->pw_dir;
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/tester"},
      {"~/", "/home/tester/"},
      {"~/bin/zsh", "/home/tester/bin/zsh"},
      {"~root", rootHome},
      {"~root/x", rootHome + "/x"},
      {"~no-such-user-vesk", "~no-such-user-vesk"},
      {"~no-such-user-vesk/x", "~no-such-user-vesk/x"},
      {std::string("~root\0x/y", 9), std::string("~root\0x/y", 9)},
      {"/bin/~", "/bin/~"},
      {"bin/zsh", "bin/zsh"},
      {"", ""},
      {" ~/x", " ~/x"},
  };
  for (const auto& [path, expanded] : cases) EXPECT_EQ(expandTilde(path), expanded) << path;
}

}  // namespace
}  // namespace vesk
