// Test support for the preferences rules: the message a rule check fails with.
#pragma once

#include <string>

#include "TerminalCore/PreferencesError.h"

namespace vesk {

// The PreferencesError message `check` throws, or "" when it throws none.
template <typename Check>
std::string preferencesErrorOf(Check&& check) {
  try {
    check();
  } catch (const PreferencesError& e) {
    return e.errorDescription();
  }
  return "";
}

}  // namespace vesk
