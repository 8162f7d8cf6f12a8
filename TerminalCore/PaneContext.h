// The label an agent puts on a pane: what it is used for and by whom. Kept on the pane's
// terminal session; validated and served by the agent bridge.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace vesk {

struct PaneContext {
  static constexpr size_t maximumTaskBytes = 512;
  static constexpr size_t maximumOwnerBytes = 160;

  std::string task;
  std::string owner;

  // Both labels trimmed of white space and line breaks at their ends; throws
  // WorkspaceContextError::invalid when a trimmed label is too long or holds a control
  // character (or is not valid UTF-8).
  PaneContext validated() const;

  // {"task": ..., "owner": ...}; both keys always written.
  nlohmann::json toJSON() const;
  // No value unless `json` is an object whose "task" and "owner" are strings.
  static std::optional<PaneContext> fromJSON(const nlohmann::json& json);

  friend bool operator==(const PaneContext&, const PaneContext&) = default;
};

// nlohmann/json hooks; from_json throws std::invalid_argument when decoding fails.
void to_json(nlohmann::json& json, const PaneContext& context);
void from_json(const nlohmann::json& json, PaneContext& context);

}  // namespace vesk
