/*
 * Turns the loosely typed JSON of a request into checked values. The size readers go through
 * integer(), which gives nullopt for a missing key or a wrong type so that their default applies,
 * and numbers out of range are pulled into it. configuration() is all or nothing instead: the
 * first broken rule returns nullopt, and a partly filled result never leaves it. No state is kept
 * between calls.
 */
#include "VeskSessionHost/session_request.h"

#include <algorithm>
#include <limits>

namespace vesk::session_request {

namespace {

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool isAbsolute(const nlohmann::json& value) {
  return value.is_string() && value.get_ref<const std::string&>().starts_with('/');
}

}  // namespace

std::optional<int64_t> integer(const SessionHostMessage& message, std::string_view key) {
  const auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  // The unsigned test has to come first, because is_number_integer() is true for unsigned values
  // too. Read as signed, 2^63 would turn negative and later clamp to the minimum; here it becomes
  // 2^63 - 1 and clamps to the maximum.
  if (it->is_number_unsigned()) {
    return static_cast<int64_t>(
        std::min<uint64_t>(it->get<uint64_t>(), std::numeric_limits<int64_t>::max()));
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

std::optional<std::string> string(const SessionHostMessage& message, std::string_view key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

TerminalSize size(const SessionHostMessage& message) {
  return TerminalSize(integer(message, "columns").value_or(defaultColumns),
                      integer(message, "rows").value_or(defaultRows));
}

CellSize cellSize(const SessionHostMessage& message) {
  const auto clamp = [&](std::string_view key, uint32_t fallback) {
    const auto v = integer(message, key);
    if (!v) return fallback;
    // Clamped in 64 bits before narrowing: a bare cast would turn -1 into 4294967295 and 2^40 into
    // 0, where this gives 0 and 4294967295.
    return static_cast<uint32_t>(std::clamp<int64_t>(*v, 0, std::numeric_limits<uint32_t>::max()));
  };
  return {clamp("cellWidth", defaultCellWidth), clamp("cellHeight", defaultCellHeight)};
}

uint16_t pixelExtent(uint16_t cells, uint32_t pixels) {
  // Widened before multiplying, since 1000 × 4294967295 would wrap in 32 bits. 80 × 9 gives 720;
  // 300 × 300 is 90000 and gives 65535.
  return static_cast<uint16_t>(std::min<uint64_t>(uint64_t{cells} * pixels, 65535));
}

std::optional<Configuration> configuration(const SessionHostMessage& message) {
  const auto found = message.find("configuration");
  if (found == message.end() || !found->is_object()) return std::nullopt;
  const nlohmann::json& c = *found;
  const auto executable = c.find("executable");
  const auto directory = c.find("directory");
  const auto arguments = c.find("arguments");
  const auto environment = c.find("environment");
  if (executable == c.end() || !isAbsolute(*executable)) return std::nullopt;
  if (directory == c.end() || !isAbsolute(*directory)) return std::nullopt;
  if (arguments == c.end() || !arguments->is_array() || arguments->size() > maximumArguments) {
    return std::nullopt;
  }
  if (environment == c.end() || !environment->is_object()) return std::nullopt;
  Configuration out;
  for (const auto& argument : *arguments) {
    if (!argument.is_string()) return std::nullopt;
    out.arguments.push_back(argument.get<std::string>());
  }
  for (const auto& [name, value] : environment->items()) {
    if (!value.is_string()) return std::nullopt;
    if (name.empty() || name.find('=') != std::string::npos || holdsNul(name)) return std::nullopt;
    out.environment.emplace(name, value.get<std::string>());
  }
  try {
    // The whole object is measured, including keys that are not read below, so an unknown key can
    // push a configuration over the limit.
    if (c.dump().size() > maximumConfigurationBytes) return std::nullopt;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // not serialisable (a string that is not UTF-8)
  }
  out.executable = executable->get<std::string>();
  out.directory = directory->get<std::string>();
  // A NUL would cut the text short wherever it is used as a C string: "/bin/sh", NUL, "x" would be
  // taken as "/bin/sh".
  if (holdsNul(out.executable) || holdsNul(out.directory)) return std::nullopt;
  for (const auto& a : out.arguments) {
    if (holdsNul(a)) return std::nullopt;
  }
  for (const auto& [name, value] : out.environment) {
    if (holdsNul(value)) return std::nullopt;
  }
  return out;
}

}  // namespace vesk::session_request
