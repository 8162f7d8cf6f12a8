// What the program in a terminal last reported about itself, and its fixed JSON form (stored
// in session checkpoints and served to the agent bridge).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct TerminalActivity {
  enum class State { unknown, prompt, running, completed };

  static std::string_view stateName(State state);
  // One of the four names exactly (case-sensitive), else no value.
  static std::optional<State> stateFromName(std::string_view name);

  State state = State::unknown;
  std::optional<std::string> reportedDirectory;
  std::optional<std::string> reportedTitle;
  std::optional<std::string> lastCommand;
  std::optional<int32_t> exitCode;
  uint64_t revision = 0;
  uint64_t promptGeneration = 0;

  // The JSON object; absent fields are left out, never written as null.
  nlohmann::json toJSON() const;
  // The same object as text, keys in field order:
  // a default record is {"state":"unknown","revision":0,"promptGeneration":0}.
  std::string encode() const;
  // Strict decoding: no value when the input is not an object, a required key is missing, a
  // value has the wrong type or does not fit its field, or "state" is no known name.
  static std::optional<TerminalActivity> fromJSON(const nlohmann::json& json);
  static std::optional<TerminalActivity> decode(std::string_view text);

  friend bool operator==(const TerminalActivity&, const TerminalActivity&) = default;
};

// nlohmann/json hooks; from_json throws std::invalid_argument when decoding fails.
void to_json(nlohmann::json& json, const TerminalActivity& activity);
void from_json(const nlohmann::json& json, TerminalActivity& activity);

}  // namespace vesk
