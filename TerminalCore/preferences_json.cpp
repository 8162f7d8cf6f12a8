#include "TerminalCore/preferences_json.h"

namespace vesk {

void throwInvalidValue(const nlohmann::json& value, const std::string& message) {
  throw nlohmann::json::other_error::create(501, message, &value);
}

UUID decodeUUID(const nlohmann::json& value) {
  auto uuid = UUID::parse(value.get_ref<const std::string&>());
  if (!uuid) throwInvalidValue(value, "invalid UUID string " + value.dump());
  return *uuid;
}

}  // namespace vesk
