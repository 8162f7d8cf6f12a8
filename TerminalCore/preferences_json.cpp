/*
 * Builds the errors that the decoding helpers throw, as the JSON library's own exception types, so
 * one catch of nlohmann::json::exception covers both.
 */
#include "TerminalCore/preferences_json.h"

namespace vesk {

void throwInvalidValue(const nlohmann::json& value, const std::string& message) {
  throw nlohmann::json::other_error::create(501, message, &value);
}

void throwWrongType(const nlohmann::json& value, const char* expected) {
  throw nlohmann::json::type_error::create(
      302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

UUID decodeUUID(const nlohmann::json& value) {
  // get_ref throws the library's type_error when the value is not a string.
  auto uuid = UUID::parse(value.get_ref<const std::string&>());
  if (!uuid) throwInvalidValue(value, "invalid UUID string " + value.dump());
  return *uuid;
}

}  // namespace vesk
