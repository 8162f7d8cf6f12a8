// A keyboard shortcut of an application action: one key and its modifiers, with the rule
// every stored shortcut must satisfy and its JSON form {"key": string, "modifiers": number}.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "TerminalCore/ShortcutModifiers.h"

namespace vesk {

struct TerminalShortcut {
  // The message of every shortcut that breaks the rule.
  static constexpr std::string_view kInvalidMessage =
      "App shortcuts need Command and one lowercase ASCII key. Use Shift for uppercase keys.";

  std::string key;
  ShortcutModifiers modifiers;

  TerminalShortcut() = default;
  // Stores the key in lower case (ASCII letters only; any other byte is kept).
  TerminalShortcut(std::string_view key, ShortcutModifiers modifiers);

  // True when the key is one printable ASCII character other than the blank, already in
  // lower case, and the modifiers hold Command and no bit beyond the four keys.
  [[nodiscard]] bool isValid() const;
  // Throws PreferencesError with kInvalidMessage when the shortcut is not valid.
  void validate() const;

  friend bool operator==(const TerminalShortcut&, const TerminalShortcut&) = default;
};

// The key is decoded as found, without lower-casing; decoding does not validate.
void to_json(nlohmann::json& json, const TerminalShortcut& shortcut);
void from_json(const nlohmann::json& json, TerminalShortcut& shortcut);

}  // namespace vesk

template <>
struct std::hash<vesk::TerminalShortcut> {
  size_t operator()(const vesk::TerminalShortcut& s) const noexcept {
    return std::hash<std::string>{}(s.key) * 31 + s.modifiers.rawValue;
  }
};
