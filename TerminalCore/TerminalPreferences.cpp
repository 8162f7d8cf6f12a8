/*
 * Builds, checks and converts the document that holds the terminal profiles and shortcuts. The
 * lookups cope with an incomplete document by falling back, while validate() is a separate step
 * that throws at the first broken rule. Neither the constructors nor decode() call it, so code
 * that relies on the rules must validate after decoding. encode() and decode() reach the
 * serializer at the end through the JSON library's own conversions.
 */
#include "TerminalCore/TerminalPreferences.h"

#include <set>
#include <unordered_set>

#include "TerminalCore/PreferencesError.h"
#include "TerminalCore/preferences_json.h"

namespace vesk {

namespace {

constexpr size_t kMaxProfiles = 32;

[[noreturn]] void fail(std::string message) { throw PreferencesError::invalid(std::move(message)); }

// Keyed by raw value, the same key that shortcut() and validate() look up.
std::map<std::string, TerminalShortcut> defaultShortcuts() {
  std::map<std::string, TerminalShortcut> shortcuts;
  for (auto action : TerminalAction::allCases())
    shortcuts.emplace(action.rawValue(), action.defaultShortcut());
  return shortcuts;
}

}  // namespace

TerminalPreferences::TerminalPreferences(int64_t version_, std::vector<TerminalProfile> profiles_,
                                         UUID defaultProfileID_,
                                         std::map<std::string, TerminalShortcut> shortcuts_)
    : version(version_),
      profiles(std::move(profiles_)),
      defaultProfileID(defaultProfileID_),
      shortcuts(std::move(shortcuts_)) {}

TerminalPreferences::TerminalPreferences(const TerminalProfile& profile)
    : TerminalPreferences(1, {profile}, profile.id, defaultShortcuts()) {}

// Unless the list is empty, the reference points into the profiles vector, so it must not be kept
// across a change to that vector.
const TerminalProfile& TerminalPreferences::defaultProfile() const {
  for (const auto& profile : profiles)
    if (profile.id == defaultProfileID) return profile;
  return profiles.empty() ? TerminalProfile::builtInDefault() : profiles.front();
}

TerminalShortcut TerminalPreferences::shortcut(TerminalAction action) const {
  auto it = shortcuts.find(std::string(action.rawValue()));
  return it == shortcuts.end() ? action.defaultShortcut() : it->second;
}

void TerminalPreferences::validate(bool checkFileSystem) const {
  std::set<UUID> ids;
  bool hasDefault = false;
  for (const auto& profile : profiles) {
    // A repeated id is not inserted twice: two profiles sharing one id leave one id against two
    // profiles, which the size comparison below catches.
    ids.insert(profile.id);
    hasDefault = hasDefault || profile.id == defaultProfileID;
  }
  if (version != 1 || profiles.empty() || profiles.size() > kMaxProfiles ||
      ids.size() != profiles.size() || !hasDefault)
    fail("Preferences need 1–32 unique profiles and a valid default profile.");

  for (const auto& profile : profiles) profile.validate(checkFileSystem);

  // Together with the lookup of every action below, an equal count leaves no room for unknown
  // names.
  if (shortcuts.size() != TerminalAction::kCount) fail("Every app action needs a shortcut.");

  std::unordered_set<TerminalShortcut> used;
  for (auto action : TerminalAction::allCases()) {
    auto it = shortcuts.find(std::string(action.rawValue()));
    if (it == shortcuts.end()) fail("Missing shortcut: " + std::string(action.title()));
    if (!it->second.isValid()) fail(std::string(TerminalShortcut::kInvalidMessage));
    // The insertion fails when an earlier action already holds the shortcut, so the message names
    // the later of the two.
    if (!used.insert(it->second).second)
      fail("Duplicate shortcut for " + std::string(action.title()) + ".");
  }
}

std::string TerminalPreferences::encode() const { return nlohmann::json(*this).dump(); }

TerminalPreferences TerminalPreferences::decode(std::string_view text) {
  return nlohmann::json::parse(text).get<TerminalPreferences>();
}

}  // namespace vesk

void nlohmann::adl_serializer<vesk::TerminalPreferences>::to_json(
    nlohmann::json& json, const vesk::TerminalPreferences& preferences) {
  json = {
      {"version", preferences.version},
      {"profiles", preferences.profiles},
      {"defaultProfileID", preferences.defaultProfileID.string()},
      {"shortcuts", preferences.shortcuts},
  };
}

// Returns the value instead of filling in a reference, as the type has no default constructor.
vesk::TerminalPreferences nlohmann::adl_serializer<vesk::TerminalPreferences>::from_json(
    const nlohmann::json& json) {
  const auto& shortcuts = json.at("shortcuts");
  // Not the array of pairs the library would also take for a map.
  if (!shortcuts.is_object()) vesk::throwWrongType(shortcuts, "object");
  return vesk::TerminalPreferences(vesk::decodeInteger<int64_t>(json.at("version")),
                                   json.at("profiles").get<std::vector<vesk::TerminalProfile>>(),
                                   vesk::decodeUUID(json.at("defaultProfileID")),
                                   shortcuts.get<std::map<std::string, vesk::TerminalShortcut>>());
}
