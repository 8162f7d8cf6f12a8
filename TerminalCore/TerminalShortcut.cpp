#include "TerminalCore/TerminalShortcut.h"

#include "TerminalCore/PreferencesError.h"
#include "TerminalCore/preferences_json.h"

namespace vesk {

TerminalShortcut::TerminalShortcut(std::string_view key_, ShortcutModifiers modifiers_)
    : key(key_), modifiers(modifiers_) {
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The one character beyond ASCII whose lower-case form is ASCII: the Kelvin sign, "k". Every
  // other character beyond ASCII is kept: its lower-case form is no valid key either.
  constexpr std::string_view kKelvin = "\u212A";
  for (size_t at = key.find(kKelvin); at != std::string::npos; at = key.find(kKelvin, at))
    key.replace(at, kKelvin.size(), "k");
}

bool TerminalShortcut::isValid() const {
  if (key.size() != 1) return false;
  const auto byte = static_cast<unsigned char>(key[0]);
  if (byte < 0x21 || byte > 0x7E) return false;
  if (byte >= 'A' && byte <= 'Z') return false;
  // Command present, and nothing in the upper four bits.
  return (modifiers.rawValue & 0xF1) == ShortcutModifiers::command.rawValue;
}

void TerminalShortcut::validate() const {
  if (!isValid()) throw PreferencesError::invalid(std::string(kInvalidMessage));
}

void to_json(nlohmann::json& json, const TerminalShortcut& shortcut) {
  json = {{"key", shortcut.key}, {"modifiers", shortcut.modifiers.rawValue}};
}

void from_json(const nlohmann::json& json, TerminalShortcut& shortcut) {
  shortcut.key = json.at("key").get<std::string>();
  shortcut.modifiers = ShortcutModifiers(decodeInteger<uint8_t>(json.at("modifiers")));
}

}  // namespace vesk
