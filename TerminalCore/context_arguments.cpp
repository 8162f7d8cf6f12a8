/*
 * Turns loosely typed JSON arguments into checked values, testing each number in the type
 * nlohmann::json stored it in before converting it. Input that does not qualify yields no value, 0
 * or false instead of an exception. The exception is requestFingerprint, whose dump can throw and
 * recurses once per level, so callers must first bound the depth with nestedDeeperThan.
 */
#include "TerminalCore/context_arguments.h"

#include <cmath>
#include <utility>
#include <vector>

namespace vesk {

namespace {

// 2^64, exactly representable as a double; every whole double below it fits 64 bits.
constexpr double kTwoTo64 = 18446744073709551616.0;

}  // namespace

std::optional<uint64_t> wholeUnsigned64(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_unsigned:
      return value.get<uint64_t>();
    case nlohmann::json::value_t::number_integer: {
      const int64_t n = value.get<int64_t>();
      if (n < 0) return std::nullopt;
      return static_cast<uint64_t>(n);
    }
    case nlohmann::json::value_t::number_float: {
      // The range is tested before the cast because converting a double that does not fit is
      // undefined behaviour. Negative zero passes and becomes 0.
      const double d = value.get<double>();
      // NaN fails the first test, infinities the last.
      if (!(d >= 0) || std::floor(d) != d || !(d < kTwoTo64)) return std::nullopt;
      return static_cast<uint64_t>(d);
    }
    default:
      return std::nullopt;
  }
}

uint64_t cursorArgument(const nlohmann::json& arguments, std::string_view key) {
  const auto it = arguments.find(key);
  if (it == arguments.end()) return 0;
  return wholeUnsigned64(*it).value_or(0);
}

bool isBoundedRequestID(const nlohmann::json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  return !text.empty() && text.size() <= maximumRequestIDBytes;
}

std::optional<std::string> boundedRequestID(const nlohmann::json& arguments) {
  const auto it = arguments.find("request_id");
  if (it == arguments.end() || !isBoundedRequestID(*it)) return std::nullopt;
  return it->get<std::string>();
}

bool nestedDeeperThan(const nlohmann::json& value, int depth) {
  // The values still to visit wait on this heap-allocated stack, each with its own level, so deep
  // input cannot exhaust the call stack.
  std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [at, level] = pending.back();
    pending.pop_back();
    // Scalars add no level: [7] has depth 1.
    if (!at->is_structured()) continue;
    if (level > depth) return true;
    for (const auto& item : *at) pending.emplace_back(&item, level + 1);
  }
  return false;
}

std::string requestFingerprint(const nlohmann::json& request) {
  // nlohmann::json keeps object keys in a std::map, so its compact dump is already sorted.
  return request.dump();
}

bool sequenceIsAfter(const nlohmann::json& sequence, uint64_t after) {
  switch (sequence.type()) {
    case nlohmann::json::value_t::number_unsigned:
      return sequence.get<uint64_t>() > after;
    case nlohmann::json::value_t::number_integer: {
      const int64_t n = sequence.get<int64_t>();
      return n >= 0 && static_cast<uint64_t>(n) > after;
    }
    case nlohmann::json::value_t::number_float: {
      const double d = sequence.get<double>();
      if (!(d >= 0)) return false;
      // Everything from 2^64 up, infinity included, exceeds any uint64_t and must not reach the
      // cast below.
      if (!(d < kTwoTo64)) return true;
      const double whole = std::floor(d);
      const auto wholePart = static_cast<uint64_t>(whole);
      // Compared as integers, since turning after into a double could round it. For 5.5 and 5 the
      // whole parts are equal and the fraction decides.
      return wholePart > after || (wholePart == after && d > whole);
    }
    default:
      return false;
  }
}

}  // namespace vesk
