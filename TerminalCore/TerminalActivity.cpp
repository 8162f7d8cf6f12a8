/*
 * Turns an activity record into JSON and back. Both encoders fill their object through one
 * template: toJSON() gives a plain object, encode() an insertion-ordered one dumped as text.
 * Decoding meets in fromJSON(), which decode() reaches after parsing and the from_json hook wraps
 * to turn a missing result into an exception. Fields are collected in a local record that is
 * returned only after the last check, so a caller gets a whole record or none; unknown keys are
 * ignored.
 */
#include "TerminalCore/TerminalActivity.h"

#include <limits>
#include <stdexcept>

namespace vesk {

namespace {

// Indexed by the numeric value of State, and stateFromName() casts the index back, so the order
// must match the enum.
constexpr std::string_view kStateNames[] = {"unknown", "prompt", "running", "completed"};

// With ordered_json the order of the assignments is the key order of the text, so moving a line
// changes what encode() returns. Optional fields are tested for presence, not content: an empty
// string or an exit code of 0 is still written.
template <typename Json>
Json encodeAs(const TerminalActivity& a) {
  Json json = Json::object();
  json["state"] = TerminalActivity::stateName(a.state);
  if (a.reportedDirectory) json["reportedDirectory"] = *a.reportedDirectory;
  if (a.reportedTitle) json["reportedTitle"] = *a.reportedTitle;
  if (a.lastCommand) json["lastCommand"] = *a.lastCommand;
  if (a.exitCode) json["exitCode"] = *a.exitCode;
  json["revision"] = a.revision;
  json["promptGeneration"] = a.promptGeneration;
  return json;
}

// An optional string: missing or null is absent; anything but a string fails.
bool optionalString(const nlohmann::json& object, const char* key,
                    std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Reads a key that must be there and hold an integer from 0 to the uint64_t maximum. Null, true,
// 1.5 and -1 fail. So does 18446744073709551616, because the parser stores an integer too large
// for 64 bits as floating point.
bool requiredUnsigned(const nlohmann::json& object, const char* key, uint64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  if (it->is_number_unsigned()) {
    out = it->get<uint64_t>();
    return true;
  }
  // A value built in code from a signed int is stored as signed even when positive, so this branch
  // must accept 5 as well as refuse -5.
  int64_t value = it->get<int64_t>();
  if (value < 0) return false;
  out = static_cast<uint64_t>(value);
  return true;
}

}  // namespace

std::string_view TerminalActivity::stateName(State state) {
  return kStateNames[static_cast<size_t>(state)];
}

std::optional<TerminalActivity::State> TerminalActivity::stateFromName(std::string_view name) {
  for (size_t i = 0; i < std::size(kStateNames); ++i)
    if (kStateNames[i] == name) return static_cast<State>(i);
  return std::nullopt;
}

nlohmann::json TerminalActivity::toJSON() const { return encodeAs<nlohmann::json>(*this); }

std::string TerminalActivity::encode() const {
  // Invalid UTF-8 in a reported string becomes U+FFFD rather than failing the encoding.
  return encodeAs<nlohmann::ordered_json>(*this).dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<TerminalActivity> TerminalActivity::fromJSON(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  TerminalActivity a;
  auto state = json.find("state");
  if (state == json.end() || !state->is_string()) return std::nullopt;
  // The is_string() check has to come first, since get_ref throws on another type.
  auto parsed = stateFromName(state->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  a.state = *parsed;
  if (!optionalString(json, "reportedDirectory", a.reportedDirectory) ||
      !optionalString(json, "reportedTitle", a.reportedTitle) ||
      !optionalString(json, "lastCommand", a.lastCommand))
    return std::nullopt;
  if (auto code = json.find("exitCode"); code != json.end() && !code->is_null()) {
    if (!code->is_number_integer()) return std::nullopt;
    if (code->is_number_unsigned()) {
      // Compared as unsigned before narrowing: 2147483647 passes, 2147483648 does not, and a huge
      // value cannot wrap into a negative one.
      if (code->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
        return std::nullopt;
      a.exitCode = static_cast<int32_t>(code->get<uint64_t>());
    } else {
      int64_t value = code->get<int64_t>();
      if (value < std::numeric_limits<int32_t>::min() ||
          value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
      a.exitCode = static_cast<int32_t>(value);
    }
  }
  if (!requiredUnsigned(json, "revision", a.revision) ||
      !requiredUnsigned(json, "promptGeneration", a.promptGeneration))
    return std::nullopt;
  return a;
}

std::optional<TerminalActivity> TerminalActivity::decode(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value instead of a throw.
  auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return std::nullopt;
  return fromJSON(json);
}

void to_json(nlohmann::json& json, const TerminalActivity& activity) { json = activity.toJSON(); }

// Assigns only after decoding succeeds, so `activity` keeps its old value when this throws.
void from_json(const nlohmann::json& json, TerminalActivity& activity) {
  auto decoded = TerminalActivity::fromJSON(json);
  if (!decoded) throw std::invalid_argument("The terminal activity record is not valid.");
  activity = *decoded;
}

}  // namespace vesk
