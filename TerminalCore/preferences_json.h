// Decoding helpers shared by the JSON forms of profiles, shortcuts and the preferences
// document. Every failure is a nlohmann::json::exception, as the library's own are.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/uuid.h"

namespace vesk {

// Throws the decoding error for a value that has the right JSON type but no valid meaning.
[[noreturn]] void throwInvalidValue(const nlohmann::json& value, const std::string& message);

// Throws the decoding error for a value of another JSON type than `expected`.
[[noreturn]] void throwWrongType(const nlohmann::json& value, const char* expected);

// A number that holds an integer exactly and fits T (1, 1.0 and 1e0 all read as 1).
template <typename T>
T decodeInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
  } else if (value.is_number_integer()) {
    const int64_t n = value.get<int64_t>();
    if (n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        (n < 0 || static_cast<uint64_t>(n) <= static_cast<uint64_t>(std::numeric_limits<T>::max())))
      return static_cast<T>(n);
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bounds are powers of two (or zero), so both are exact doubles.
    const double low = static_cast<double>(std::numeric_limits<T>::min());
    const double high = 2.0 * (static_cast<double>(std::numeric_limits<T>::max() / 2 + 1));
    if (std::trunc(d) == d && d >= low && d < high) return static_cast<T>(d);
  } else {
    throwWrongType(value, "number");
  }
  throwInvalidValue(value, "number " + value.dump() + " does not fit the field");
}

// A string that is one of Enum's raw values; `what` names the field in the error.
template <typename Enum>
Enum decodeRawValue(const nlohmann::json& value, const char* what) {
  auto parsed = Enum::fromRawValue(value.get_ref<const std::string&>());
  if (!parsed) throwInvalidValue(value, std::string("unknown ") + what + " " + value.dump());
  return *parsed;
}

// A UUID in its canonical text form.
UUID decodeUUID(const nlohmann::json& value);

}  // namespace vesk
