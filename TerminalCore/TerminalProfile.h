// A terminal profile: the named recipe for a pane's shell (program, arguments, directory) and
// look (font size, theme, renderer), its rules, its JSON form and the ShellConfiguration it
// becomes. TerminalTheme and TerminalRendererPreference live here: profiles are their only user.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TerminalCore/ShellConfiguration.h"
#include "platform/uuid.h"

namespace vesk {

struct TerminalTheme {
  enum Case : uint8_t { dark, light };
  Case value;

  constexpr TerminalTheme(Case c) : value(c) {}
  std::string_view rawValue() const;
  // No value unless `raw` is "dark" or "light" exactly.
  static std::optional<TerminalTheme> fromRawValue(std::string_view raw);
  static const std::array<TerminalTheme, 2>& allCases();

  friend constexpr bool operator==(TerminalTheme, TerminalTheme) = default;
};

struct TerminalRendererPreference {
  enum Case : uint8_t { metal, native };
  Case value;

  constexpr TerminalRendererPreference(Case c) : value(c) {}
  std::string_view rawValue() const;
  // No value unless `raw` is "metal" or "native" exactly.
  static std::optional<TerminalRendererPreference> fromRawValue(std::string_view raw);
  static const std::array<TerminalRendererPreference, 2>& allCases();

  friend constexpr bool operator==(TerminalRendererPreference,
                                   TerminalRendererPreference) = default;
};

struct TerminalProfile {
  UUID id;
  std::string name;
  std::string shell;  // empty: the default shell
  std::vector<std::string> arguments;
  std::string directory;  // empty: the home directory
  double fontSize;        // points
  TerminalTheme theme;
  TerminalRendererPreference renderer;
  bool commandSuggestions;

  TerminalProfile(UUID id, std::string name, std::string shell, std::vector<std::string> arguments,
                  std::string directory, double fontSize, TerminalTheme theme,
                  TerminalRendererPreference renderer, bool commandSuggestions);

  // 00000000-0000-0000-0000-000000000001.
  static const UUID& defaultID();
  // "Default": the default shell as a login shell ("-l") in the home directory, 14 pt, dark,
  // metal, with command suggestions. Used when a document holds no profile at all.
  static const TerminalProfile& builtInDefault();

  // Throws PreferencesError at the first rule the profile breaks. Reads the file system (the
  // shell must be an executable file, the directory a directory) only when asked to.
  void validate(bool checkFileSystem) const;

  // Validates with the file system checks, then builds the configuration: the expanded shell
  // (or the default shell when it is empty), the arguments, the expanded directory (or the home
  // directory) and `environment` with the terminal's own variables.
  ShellConfiguration shellConfiguration(
      const std::map<std::string, std::string>& environment) const;

  friend bool operator==(const TerminalProfile&, const TerminalProfile&) = default;
};

}  // namespace vesk

// JSON form: the nine fields under their own names; "commandSuggestions" may be absent (or
// null) and then reads as true. Decoding does not validate. Encoding refuses a font size that
// is not finite, which JSON cannot hold.
template <>
struct nlohmann::adl_serializer<vesk::TerminalProfile> {
  static void to_json(nlohmann::json& json, const vesk::TerminalProfile& profile);
  static vesk::TerminalProfile from_json(const nlohmann::json& json);
};
