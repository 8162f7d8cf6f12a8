// The preferences document: the user's terminal profiles, which one new panes use, and the
// shortcut of every application action; its JSON form, its fallbacks and its validation.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "TerminalCore/TerminalAction.h"
#include "TerminalCore/TerminalProfile.h"
#include "TerminalCore/TerminalShortcut.h"
#include "platform/uuid.h"

namespace vesk {

struct TerminalPreferences {
  int64_t version = 1;
  std::vector<TerminalProfile> profiles;  // in display order
  UUID defaultProfileID;
  std::map<std::string, TerminalShortcut> shortcuts;  // keyed by action raw value

  TerminalPreferences(int64_t version, std::vector<TerminalProfile> profiles, UUID defaultProfileID,
                      std::map<std::string, TerminalShortcut> shortcuts);
  // Version 1 with `profile` alone as the default and every action's default shortcut.
  explicit TerminalPreferences(const TerminalProfile& profile);

  // The first profile whose id is defaultProfileID; else the first profile; else the built-in
  // default profile.
  const TerminalProfile& defaultProfile() const;
  // The stored shortcut of `action` (not validated), or its default when none is stored.
  TerminalShortcut shortcut(TerminalAction action) const;

  // Throws PreferencesError at the first rule the document breaks: its shape, then each
  // profile (with `checkFileSystem` passed on), then the shortcuts in action order.
  void validate(bool checkFileSystem) const;

  // JSON text of the document, and its decoding; decoding throws nlohmann::json::exception on
  // malformed JSON, a missing key or a value of the wrong type, and does not validate.
  std::string encode() const;
  static TerminalPreferences decode(std::string_view text);

  friend bool operator==(const TerminalPreferences&, const TerminalPreferences&) = default;
};

}  // namespace vesk

template <>
struct nlohmann::adl_serializer<vesk::TerminalPreferences> {
  static void to_json(nlohmann::json& json, const vesk::TerminalPreferences& preferences);
  static vesk::TerminalPreferences from_json(const nlohmann::json& json);
};
