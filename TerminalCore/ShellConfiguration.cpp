/*
 * Settles program and environment once, at construction, so later code reads plain fields. The
 * arguments are moved into the members first, so the body must read the members.
 */
#include "TerminalCore/ShellConfiguration.h"

#include <unistd.h>

namespace vesk {

namespace {

// A bundle version string is a macOS notion; a bare executable here has none.
constexpr const char* kProgramVersion = "development";

}  // namespace

std::string ShellConfiguration::defaultShell() {
  return access("/bin/zsh", X_OK) == 0 ? "/bin/zsh" : "/bin/sh";
}

ShellConfiguration::ShellConfiguration(std::optional<std::string> executable_,
                                       std::vector<std::string> arguments_, std::string directory_,
                                       std::map<std::string, std::string> environment_)
    : arguments(std::move(arguments_)),
      directory(std::move(directory_)),
      environment(std::move(environment_)) {
  // A given but empty string still counts as given and stays empty; only nullopt leads to SHELL.
  if (executable_) {
    executable = std::move(*executable_);
  } else if (auto shell = environment.find("SHELL"); shell != environment.end()) {
    executable = shell->second;
  } else {
    executable = defaultShell();
  }
  environment["TERM"] = "xterm-256color";
  environment["COLORTERM"] = "truecolor";
  environment["TERM_PROGRAM"] = "Vesk";
  environment["TERM_PROGRAM_VERSION"] = kProgramVersion;
  // Unlike the assignments above, this keeps a LANG already present, even an empty one.
  environment.try_emplace("LANG", "en_US.UTF-8");
}

}  // namespace vesk
