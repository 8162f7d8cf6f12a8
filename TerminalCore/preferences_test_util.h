// Test support for the preferences rules: the message a rule check fails with.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "TerminalCore/PreferencesError.h"
#include "TerminalCore/TerminalProfile.h"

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

// Failed comparisons print a profile as its JSON (or its name when JSON cannot hold it).
inline void PrintTo(const TerminalProfile& profile, std::ostream* os) {
  try {
    *os << nlohmann::json(profile).dump();
  } catch (const nlohmann::json::exception&) {
    *os << "profile " << profile.name;
  }
}

}  // namespace vesk
