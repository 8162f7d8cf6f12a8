// What to run in a terminal: program, arguments, directory and the complete environment, with
// the environment variables that tell programs which terminal they run in.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk {

struct ShellConfiguration {
  // `executable` falls back to the environment's SHELL, then to the default shell. The
  // environment gets TERM, COLORTERM, TERM_PROGRAM and TERM_PROGRAM_VERSION (replacing given
  // values) and LANG when it has none.
  ShellConfiguration(std::optional<std::string> executable, std::vector<std::string> arguments,
                     std::string directory, std::map<std::string, std::string> environment);

  // /bin/zsh where it is installed, otherwise /bin/sh.
  static std::string defaultShell();

  std::string executable;  // also the program's argument 0
  std::vector<std::string> arguments;
  std::string directory;
  std::map<std::string, std::string> environment;  // nothing else is inherited

  friend bool operator==(const ShellConfiguration&, const ShellConfiguration&) = default;
};

}  // namespace vesk
