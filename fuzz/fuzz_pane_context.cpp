// Pane labels come from an agent: validation must never crash, and what it accepts must be
// within the limits, free of control characters, stable under a second validation and survive
// its JSON form. The input is the task, a NUL, then the owner.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TerminalCore/PaneContext.h"
#include "TerminalCore/WorkspaceContextError.h"
#include "TerminalCore/control_characters.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t split = text.find('\0');
  vesk::PaneContext context{
      std::string(text.substr(0, split)),
      split == text.npos ? std::string() : std::string(text.substr(split + 1))};
  vesk::PaneContext valid;
  try {
    valid = context.validated();
  } catch (const vesk::WorkspaceContextError& e) {
    if (e.kind() != vesk::WorkspaceContextError::Kind::invalid) std::abort();
    return 0;
  }
  if (valid.task.size() > vesk::PaneContext::maximumTaskBytes ||
      valid.owner.size() > vesk::PaneContext::maximumOwnerBytes ||
      vesk::containsControlCharacter(valid.task) || vesk::containsControlCharacter(valid.owner))
    std::abort();
  if (valid.validated() != valid) std::abort();
  if (vesk::PaneContext::fromJSON(nlohmann::json::parse(valid.toJSON().dump())) != valid)
    std::abort();
  return 0;
}
