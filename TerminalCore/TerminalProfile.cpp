/*
 * Holds one terminal profile's rules, its JSON form and its conversion into the configuration a
 * shell is started with. Building or decoding a profile does not check it; validate() does, first
 * by looking at the values alone and then, if asked, at the file system. shellConfiguration() runs
 * the full validation before it resolves any path, so it throws for a profile that cannot be used.
 * The theme and renderer types turn into stored names and back through the tables at the top.
 */
#include "TerminalCore/TerminalProfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>

#include "TerminalCore/PreferencesError.h"
#include "TerminalCore/home_directory.h"
#include "TerminalCore/preferences_json.h"
#include "TerminalCore/text_trimming.h"
#include "TerminalCore/utf8_repair.h"

namespace vesk {

namespace {

// The position of a name is the numeric value of its case: rawValue() indexes the table and
// caseNamed() casts the index back. Reordering only the enum or only the table would swap the
// stored meanings.
constexpr std::array<std::string_view, 2> kThemeNames = {"dark", "light"};
constexpr std::array<std::string_view, 2> kRendererNames = {"metal", "native"};

// Counted in bytes of UTF-8, not in characters: 160 bytes hold 160 ASCII letters but only 53
// characters of three bytes each.
constexpr size_t kMaxNameBytes = 160;
constexpr double kMinFontSize = 10;
constexpr double kMaxFontSize = 28;
constexpr size_t kMaxArguments = 64;
constexpr size_t kMaxArgumentBytes = 65536;
constexpr size_t kMaxPathBytes = 4096;

// Needs an exact match, including case; an unknown name gives an empty result, which leaves the
// error to the caller.
template <typename Case, size_t N>
std::optional<Case> caseNamed(const std::array<std::string_view, N>& names, std::string_view raw) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == raw) return static_cast<Case>(i);
  return std::nullopt;
}

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Text the preferences document can hold: stored as JSON, it must be valid UTF-8.
bool isText(std::string_view text) { return decodeReplacing(text) == text; }

[[noreturn]] void fail(std::string message) { throw PreferencesError::invalid(std::move(message)); }

// An empty path is allowed (it means the default); any other must be absolute once a leading
// tilde is expanded.
bool isAcceptablePath(const std::string& path) {
  if (path.empty()) return true;
  // The length limit applies to the path as written, before a tilde is expanded. Refusing NUL here
  // is what lets the file checks below use c_str().
  if (hasNul(path) || path.size() > kMaxPathBytes || !isText(path)) return false;
  return expandTilde(path).starts_with('/');
}

// The path is NUL-free (checked before), so c_str() names the whole of it.
bool isExecutableFile(const std::string& path) {
  struct stat info {};
  // Directories are ruled out explicitly because their execute permission means they may be
  // searched, so access() alone would accept them. stat() follows symbolic links, so a link to a
  // program passes.
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string_view TerminalTheme::rawValue() const { return kThemeNames[value]; }

std::optional<TerminalTheme> TerminalTheme::fromRawValue(std::string_view raw) {
  return caseNamed<Case>(kThemeNames, raw);
}

const std::array<TerminalTheme, 2>& TerminalTheme::allCases() {
  static constexpr std::array<TerminalTheme, 2> all = {dark, light};
  return all;
}

std::string_view TerminalRendererPreference::rawValue() const { return kRendererNames[value]; }

std::optional<TerminalRendererPreference> TerminalRendererPreference::fromRawValue(
    std::string_view raw) {
  return caseNamed<Case>(kRendererNames, raw);
}

const std::array<TerminalRendererPreference, 2>& TerminalRendererPreference::allCases() {
  static constexpr std::array<TerminalRendererPreference, 2> all = {metal, native};
  return all;
}

TerminalProfile::TerminalProfile(UUID id_, std::string name_, std::string shell_,
                                 std::vector<std::string> arguments_, std::string directory_,
                                 double fontSize_, TerminalTheme theme_,
                                 TerminalRendererPreference renderer_, bool commandSuggestions_)
    : id(id_),
      name(std::move(name_)),
      shell(std::move(shell_)),
      arguments(std::move(arguments_)),
      directory(std::move(directory_)),
      fontSize(fontSize_),
      theme(theme_),
      renderer(renderer_),
      commandSuggestions(commandSuggestions_) {}

const UUID& TerminalProfile::defaultID() {
  static const UUID id = *UUID::parse("00000000-0000-0000-0000-000000000001");
  return id;
}

// Created on first use and kept until the program ends, so callers may hold on to the reference.
const TerminalProfile& TerminalProfile::builtInDefault() {
  static const TerminalProfile profile(defaultID(), "Default", "", {"-l"}, "", 14,
                                       TerminalTheme::dark, TerminalRendererPreference::metal,
                                       true);
  return profile;
}

void TerminalProfile::validate(bool checkFileSystem) const {
  // The test for a finite size is needed because NaN compares false with both limits and would
  // otherwise pass. The limits themselves are allowed, so 10 and 28 are valid.
  if (trimWhitespaceAndNewlines(name).empty() || name.size() > kMaxNameBytes || hasNul(name) ||
      !isText(name) || !std::isfinite(fontSize) || fontSize < kMinFontSize ||
      fontSize > kMaxFontSize)
    fail("Profile name and font size (10–28 pt) must be valid.");

  size_t argumentBytes = 0;
  bool argumentsOk = arguments.size() <= kMaxArguments;
  for (size_t i = 0; argumentsOk && i < arguments.size(); ++i) {
    // The limit is on the sum over all arguments: two of 40000 bytes each fit alone, but their
    // total of 80000 exceeds 65536. The loop stops at the first argument that breaks a rule.
    argumentBytes += arguments[i].size();
    argumentsOk =
        !hasNul(arguments[i]) && isText(arguments[i]) && argumentBytes <= kMaxArgumentBytes;
  }
  if (!argumentsOk) fail("Shell arguments exceed the limit or contain a null byte.");

  if (!isAcceptablePath(shell) || !isAcceptablePath(directory))
    fail("Shell and directory must be absolute paths or begin with ~/.");

  // Everything above depends only on the values; what follows can change with the state of the
  // disk.
  if (!checkFileSystem) return;
  if (!shell.empty()) {
    // Expanded before the check, so the message shows the path that was really looked up.
    const std::string path = expandTilde(shell);
    if (!isExecutableFile(path)) fail("Shell is not an executable file: " + path);
  }
  if (!directory.empty()) {
    const std::string path = expandTilde(directory);
    if (!isDirectory(path)) fail("Working directory does not exist: " + path);
  }
}

ShellConfiguration TerminalProfile::shellConfiguration(
    const std::map<std::string, std::string>& environment) const {
  // Checks the file system again at this point, as a shell or directory may have gone since the
  // profile was saved.
  validate(true);
  // Stays empty when the profile names no shell, which leaves the choice to the configuration.
  std::optional<std::string> executable;
  if (!shell.empty()) executable = expandTilde(shell);
  return ShellConfiguration(std::move(executable), arguments,
                            directory.empty() ? homeDirectory() : expandTilde(directory),
                            environment);
}

}  // namespace vesk

void nlohmann::adl_serializer<vesk::TerminalProfile>::to_json(nlohmann::json& json,
                                                              const vesk::TerminalProfile& p) {
  // The library writes NaN and infinity as null, which from_json() would then refuse, so the error
  // is raised on writing instead.
  if (!std::isfinite(p.fontSize))
    throw nlohmann::json::type_error::create(
        302, "fontSize " + std::to_string(p.fontSize) + " is not a JSON number", &json);
  json = {
      {"id", p.id.string()},
      {"name", p.name},
      {"shell", p.shell},
      {"arguments", p.arguments},
      {"directory", p.directory},
      {"fontSize", p.fontSize},
      {"theme", p.theme.rawValue()},
      {"renderer", p.renderer.rawValue()},
      {"commandSuggestions", p.commandSuggestions},
  };
}

vesk::TerminalProfile nlohmann::adl_serializer<vesk::TerminalProfile>::from_json(
    const nlohmann::json& json) {
  const auto& fontSize = json.at("fontSize");
  // Accepts whole numbers as well as fractions, so both 14 and 13.5 decode.
  if (!fontSize.is_number()) vesk::throwWrongType(fontSize, "number");
  // This key is optional: absent or null means true, while a value of another type throws.
  bool commandSuggestions = true;
  if (auto it = json.find("commandSuggestions"); it != json.end() && !it->is_null())
    commandSuggestions = it->get<bool>();
  // Nothing is checked against the limits here, so a font size of 40 decodes and is refused only
  // by validate().
  return vesk::TerminalProfile(
      vesk::decodeUUID(json.at("id")), json.at("name").get<std::string>(),
      json.at("shell").get<std::string>(), json.at("arguments").get<std::vector<std::string>>(),
      json.at("directory").get<std::string>(), fontSize.get<double>(),
      vesk::decodeRawValue<vesk::TerminalTheme>(json.at("theme"), "theme"),
      vesk::decodeRawValue<vesk::TerminalRendererPreference>(json.at("renderer"), "renderer"),
      commandSuggestions);
}
