// Reading the arguments of agent bridge requests: whole numbers that must fit 64 bits, cursors
// with their default, bounded request ids, and the fingerprint by which a repeated write is
// recognised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The most UTF-8 bytes of a request id.
inline constexpr size_t maximumRequestIDBytes = 128;

// The value of a JSON number that is not negative, is a whole number and fits an unsigned
// 64-bit integer (7 and 7.0 alike); no value for anything else, 1e20 and booleans included.
std::optional<uint64_t> wholeUnsigned64(const nlohmann::json& value);

// The cursor argument `key` of `arguments`; 0 when it is missing or not such a whole number.
uint64_t cursorArgument(const nlohmann::json& arguments, std::string_view key);

// The argument "request_id" when it is a string of 1 to 128 UTF-8 bytes.
std::optional<std::string> boundedRequestID(const nlohmann::json& arguments);

// True when `id` is a string of 1 to 128 UTF-8 bytes.
bool isBoundedRequestID(const nlohmann::json& id);

// The deepest nesting of arrays and objects a request may have, a top-level object counting
// as 1. Copying or writing a JSON value recurses once per level, so a request nested without
// bound could overflow the stack.
inline constexpr int maximumRequestDepth = 512;

// True when `value` nests arrays and objects more than `depth` deep (checked without recursion).
bool nestedDeeperThan(const nlohmann::json& value, int depth);

// Compact JSON text of the whole request with the keys of every object sorted. Throws
// nlohmann::json::type_error when a string is not valid UTF-8.
std::string requestFingerprint(const nlohmann::json& request);

// True when `sequence` is a JSON number greater than `after`.
bool sequenceIsAfter(const nlohmann::json& sequence, uint64_t after);

}  // namespace vesk
