/*
 * Trims and checks the two labels of a pane, and converts them to and from JSON. Decoding tests
 * only the shape of the document, so a decoded context can still break the length and character
 * limits until validated() is called on it. The nlohmann hooks go through toJSON() and fromJSON(),
 * which keeps a single format.
 */
#include "TerminalCore/PaneContext.h"

#include <stdexcept>

#include "TerminalCore/WorkspaceContextError.h"
#include "TerminalCore/control_characters.h"
#include "TerminalCore/text_trimming.h"

namespace vesk {

PaneContext PaneContext::validated() const {
  const std::string_view trimmedTask = trimWhitespaceAndNewlines(task);
  const std::string_view trimmedOwner = trimWhitespaceAndNewlines(owner);
  // The limits count bytes after trimming, so blanks at the ends use up none of them. The views
  // point into this object's strings and are copied only once accepted.
  if (trimmedTask.size() > maximumTaskBytes || trimmedOwner.size() > maximumOwnerBytes ||
      containsControlCharacter(trimmedTask) || containsControlCharacter(trimmedOwner))
    throw WorkspaceContextError::invalid(
        "Use single-line task (512 bytes) and owner (160 bytes) labels.");
  return PaneContext{std::string(trimmedTask), std::string(trimmedOwner)};
}

nlohmann::json PaneContext::toJSON() const {
  return nlohmann::json{{"task", task}, {"owner", owner}};
}

std::optional<PaneContext> PaneContext::fromJSON(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto task = json.find("task");
  auto owner = json.find("owner");
  if (task == json.end() || owner == json.end() || !task->is_string() || !owner->is_string())
    return std::nullopt;
  return PaneContext{task->get<std::string>(), owner->get<std::string>()};
}

void to_json(nlohmann::json& json, const PaneContext& context) { json = context.toJSON(); }

void from_json(const nlohmann::json& json, PaneContext& context) {
  auto decoded = PaneContext::fromJSON(json);
  if (!decoded) throw std::invalid_argument("The pane context is not valid.");
  context = std::move(*decoded);
}

}  // namespace vesk
