/*
 * Checks TerminalProfile from three sides: the rules validate applies, the shell configuration a
 * profile becomes, and its JSON form. Many tests start from sample() or the built-in default and
 * change just what they are about, so a failure points at that change. Two tables of named cases
 * drive the rule and decoding tests, while a fixture with a private HOME covers what needs real
 * files. Errors are compared by their exact text through preferencesErrorOf, with "" standing for
 * no error, so rewording a message means changing it here too.
 */
#include "TerminalCore/TerminalProfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "TempDir_test_util.h"
#include "TerminalCore/preferences_test_util.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// The name rule and the font size rule share this text, so a case that expects it cannot tell
// which of the two was broken.
constexpr const char* kNameMessage = "Profile name and font size (10–28 pt) must be valid.";
// Expected alike for too many arguments, too many bytes in total, a NUL byte and bytes that are
// not UTF-8.
constexpr const char* kArgumentsMessage =
    "Shell arguments exceed the limit or contain a null byte.";
// Also expected for paths that are too long, hold a NUL byte or are not UTF-8.
constexpr const char* kPathMessage = "Shell and directory must be absolute paths or begin with ~/.";

// Valid under the rules, yet different from the built-in default in all nine fields, so a field
// that the JSON code replaced by its default would show up in a comparison. The false at the end
// matters most, since an absent key reads as true.
TerminalProfile sample() {
  return TerminalProfile(*UUID::parse("6A0E1C4F-2B3D-4E5F-8A9B-0C1D2E3F4A5B"), "Work", "/bin/sh",
                         {"-c", "exec top"}, "/tmp", 12.5, TerminalTheme::light,
                         TerminalRendererPreference::native, false);
}

TEST(TerminalProfile, BuiltInDefault) {
  const auto& p = TerminalProfile::builtInDefault();
  EXPECT_EQ(TerminalProfile::defaultID().string(), "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(p.id, TerminalProfile::defaultID());
  EXPECT_EQ(p.name, "Default");
  EXPECT_EQ(p.shell, "");
  EXPECT_EQ(p.arguments, std::vector<std::string>{"-l"});
  EXPECT_EQ(p.directory, "");
  EXPECT_EQ(p.fontSize, 14);
  EXPECT_EQ(p.theme, TerminalTheme::dark);
  EXPECT_EQ(p.renderer, TerminalRendererPreference::metal);
  EXPECT_TRUE(p.commandSuggestions);
  // An empty shell and an empty directory must pass with the file system checks on as well.
  EXPECT_NO_THROW(p.validate(true));
}

TEST(TerminalProfile, ThemeAndRendererRawValues) {
  // The size is asserted first because the lines after it index into the array; they pin its order
  // too.
  ASSERT_EQ(TerminalTheme::allCases().size(), 2u);
  EXPECT_EQ(TerminalTheme::allCases()[0].rawValue(), "dark");
  EXPECT_EQ(TerminalTheme::allCases()[1].rawValue(), "light");
  EXPECT_EQ(TerminalTheme::fromRawValue("light"), TerminalTheme::light);
  // Matching is case-sensitive, so one capital letter is enough to give no value.
  EXPECT_EQ(TerminalTheme::fromRawValue("Dark"), std::nullopt);
  ASSERT_EQ(TerminalRendererPreference::allCases().size(), 2u);
  EXPECT_EQ(TerminalRendererPreference::allCases()[0].rawValue(), "metal");
  EXPECT_EQ(TerminalRendererPreference::allCases()[1].rawValue(), "native");
  EXPECT_EQ(TerminalRendererPreference::fromRawValue("native"), TerminalRendererPreference::native);
  EXPECT_EQ(TerminalRendererPreference::fromRawValue("opengl"), std::nullopt);
}

// --- rules without the file system ---

struct RuleCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything; they change the
  // profile in place.
  void (*edit)(TerminalProfile&);
  const char* message;  // "" when valid
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on failure instead
// of the raw bytes of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class ProfileRules : public testing::TestWithParam<RuleCase> {};

TEST_P(ProfileRules, GiveTheFirstBrokenRulesMessage) {
  // sample() passes by itself, as the first case shows, so an error must come from the edit.
  TerminalProfile p = sample();
  GetParam().edit(p);
  // Copied after the edit, to show that validating leaves the profile as it was.
  const TerminalProfile before = p;
  EXPECT_EQ(preferencesErrorOf([&] { p.validate(false); }), GetParam().message);
  // NaN is unequal to itself, so in the font_nan case even an untouched copy would compare as
  // different.
  if (!std::isnan(p.fontSize)) {
    EXPECT_EQ(p, before);
  }
}

// Spreads `total` bytes over `count` strings and gives the remainder to the last. For 3 and 65536
// the sizes are 21845, 21845 and 21846; for 65537 the last is 21847. No single string comes near
// the limit, so the rule has to add them up. `count` must not be zero.
std::vector<std::string> argumentsOfBytes(size_t count, size_t total) {
  std::vector<std::string> out(count, std::string(total / count, 'x'));
  out.back().append(total % count, 'x');
  return out;
}

// Limits are tested on both sides: 160 and 161 bytes of name, 28 and 28.01 points, 64 and 65
// arguments, 65536 and 65537 argument bytes, 4096 and 4097 path bytes. The name of 158 letters and
// 3 blanks is 161 long and refused, so trailing blanks count. Case names become part of the test
// names, where GoogleTest wants letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileRules,
    testing::Values(
        RuleCase{"sample", [](TerminalProfile&) {}, ""},
        RuleCase{"name_blanks", [](TerminalProfile& p) { p.name = " \t\n "; }, kNameMessage},
        RuleCase{"name_empty", [](TerminalProfile& p) { p.name = ""; }, kNameMessage},
        RuleCase{"name_ideographic_space", [](TerminalProfile& p) { p.name = "\u3000"; },
                 kNameMessage},
        RuleCase{"name_160_letters", [](TerminalProfile& p) { p.name = std::string(160, 'a'); },
                 ""},
        RuleCase{"name_161_letters", [](TerminalProfile& p) { p.name = std::string(161, 'a'); },
                 kNameMessage},
        RuleCase{"name_158_letters_3_blanks",
                 [](TerminalProfile& p) { p.name = std::string(158, 'a') + "   "; }, kNameMessage},
        RuleCase{"name_80_two_byte_chars",
                 [](TerminalProfile& p) {
                   p.name.clear();
                   // These two bytes are one UTF-8 character, so 80 of them fill 160 bytes, as
                   // many as the longest ASCII name that passes.
                   for (int i = 0; i < 80; ++i) p.name += "\xC3\xA9";
                 },
                 ""},
        RuleCase{"name_nul", [](TerminalProfile& p) { p.name = std::string("a\0b", 3); },
                 kNameMessage},
        RuleCase{"name_not_utf8", [](TerminalProfile& p) { p.name = "caf\xE9"; }, kNameMessage},
        RuleCase{"font_10", [](TerminalProfile& p) { p.fontSize = 10; }, ""},
        RuleCase{"font_28", [](TerminalProfile& p) { p.fontSize = 28; }, ""},
        RuleCase{"font_9_99", [](TerminalProfile& p) { p.fontSize = 9.99; }, kNameMessage},
        RuleCase{"font_28_01", [](TerminalProfile& p) { p.fontSize = 28.01; }, kNameMessage},
        RuleCase{"font_nan", [](TerminalProfile& p) { p.fontSize = std::nan(""); }, kNameMessage},
        RuleCase{"font_infinity",
                 [](TerminalProfile& p) { p.fontSize = std::numeric_limits<double>::infinity(); },
                 kNameMessage},
        RuleCase{"font_before_arguments",
                 [](TerminalProfile& p) {
                   // Both the font size and the count of 65 arguments are out of range; the
                   // message expected shows that the font size is judged first.
                   p.fontSize = 0;
                   p.arguments.assign(65, "");
                 },
                 kNameMessage},
        RuleCase{"arguments_none", [](TerminalProfile& p) { p.arguments.clear(); }, ""},
        RuleCase{"arguments_64_empty", [](TerminalProfile& p) { p.arguments.assign(64, ""); }, ""},
        RuleCase{"arguments_65", [](TerminalProfile& p) { p.arguments.assign(65, ""); },
                 kArgumentsMessage},
        RuleCase{"arguments_65536_bytes",
                 [](TerminalProfile& p) { p.arguments = argumentsOfBytes(3, 65536); }, ""},
        RuleCase{"arguments_65537_bytes",
                 [](TerminalProfile& p) { p.arguments = argumentsOfBytes(3, 65537); },
                 kArgumentsMessage},
        RuleCase{"arguments_one_of_65537_bytes",
                 [](TerminalProfile& p) { p.arguments = {std::string(65537, 'y')}; },
                 kArgumentsMessage},
        RuleCase{"argument_nul",
                 [](TerminalProfile& p) {
                   // The explicit length of 1 makes a string holding one NUL byte; built from the
                   // literal alone it would be empty and pass.
                   p.arguments = {"-c", {"\0", 1}};
                 },
                 kArgumentsMessage},
        RuleCase{"argument_cut_character",
                 [](TerminalProfile& p) {
                   // 0xC3 opens a two-byte UTF-8 character whose second byte is missing.
                   p.arguments = {"-c", "echo \xC3"};
                 },
                 kArgumentsMessage},
        RuleCase{"arguments_before_paths",
                 [](TerminalProfile& p) {
                   // The NUL byte and the relative shell each break a rule, and the arguments are
                   // judged first.
                   p.arguments = {{"\0", 1}};
                   p.shell = "relative";
                 },
                 kArgumentsMessage},
        RuleCase{"shell_empty", [](TerminalProfile& p) { p.shell = ""; }, ""},
        RuleCase{"shell_tilde_slash", [](TerminalProfile& p) { p.shell = "~/bin/zsh"; }, ""},
        RuleCase{"shell_tilde_alone", [](TerminalProfile& p) { p.shell = "~"; }, ""},
        RuleCase{"shell_tilde_root", [](TerminalProfile& p) { p.shell = "~root/sh"; }, ""},
        RuleCase{"shell_tilde_unknown_user",
                 [](TerminalProfile& p) { p.shell = "~no-such-user-vesk/sh"; }, kPathMessage},
        RuleCase{"shell_relative", [](TerminalProfile& p) { p.shell = "bin/zsh"; }, kPathMessage},
        RuleCase{"shell_leading_blank", [](TerminalProfile& p) { p.shell = " /bin/sh"; },
                 kPathMessage},
        RuleCase{"shell_nul", [](TerminalProfile& p) { p.shell = std::string("/bin/sh\0x", 9); },
                 kPathMessage},
        RuleCase{"shell_4096_bytes",
                 [](TerminalProfile& p) { p.shell = "/" + std::string(4095, 'a'); }, ""},
        RuleCase{"shell_4097_bytes",
                 [](TerminalProfile& p) { p.shell = "/" + std::string(4096, 'a'); }, kPathMessage},
        RuleCase{"directory_not_utf8", [](TerminalProfile& p) { p.directory = "/tmp/\xFF"; },
                 kPathMessage},
        RuleCase{"directory_empty", [](TerminalProfile& p) { p.directory = ""; }, ""},
        RuleCase{"directory_tilde", [](TerminalProfile& p) { p.directory = "~/src"; }, ""},
        RuleCase{"directory_relative", [](TerminalProfile& p) { p.directory = "src"; },
                 kPathMessage},
        RuleCase{"directory_nul", [](TerminalProfile& p) { p.directory = std::string("/\0", 2); },
                 kPathMessage},
        RuleCase{"missing_paths_pass_without_file_system",
                 [](TerminalProfile& p) {
                   // Both paths are absolute, and without the file system check that is enough.
                   p.shell = "/no/such/shell";
                   p.directory = "/no/such/dir";
                 },
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- rules on the file system ---

// A private directory used as HOME, with an executable, a plain file and a folder in it.
class ProfileFiles : public testing::Test {
 protected:
  // HOME must point into the temporary directory before a test expands "~". The old value is saved
  // first so that TearDown can put it back.
  void SetUp() override {
    // A fatal failure here ends SetUp and makes GoogleTest skip the test body.
    ASSERT_FALSE(root_.empty());
    if (const char* home = std::getenv("HOME")) savedHome_ = home;
    setenv("HOME", root_.c_str(), 1);
    fs::create_directory(root_ / "dir");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before its mode is set.
    std::ofstream(root_ / "tool") << "#!/bin/sh\n";
    fs::permissions(root_ / "tool", fs::perms::owner_all);
    std::ofstream(root_ / "plain") << "x";
    // Replaces the whole mode, which leaves the file without an execute bit for anyone.
    fs::permissions(root_ / "plain", fs::perms::owner_read | fs::perms::owner_write);
  }
  // The variable belongs to the whole process, so later tests would otherwise look for a home
  // directory that is gone.
  void TearDown() override {
    if (savedHome_)
      setenv("HOME", savedHome_->c_str(), 1);
    else
      unsetenv("HOME");
  }
  // The other fields come from sample() and are valid, so an error can come from the two paths
  // alone. Returns "" when the profile passes.
  std::string errorWith(std::string shell, std::string directory) const {
    TerminalProfile p = sample();
    p.shell = std::move(shell);
    p.directory = std::move(directory);
    return preferencesErrorOf([&] { p.validate(true); });
  }
  // Must stay above root_, which refers into it: members are initialised in the order of
  // declaration.
  test::TempDir dir_{"vesk-profile"};
  const fs::path& root_ = dir_.path();
  // No value means HOME was not set, and TearDown then unsets it again; a HOME that was set but
  // empty is put back as empty.
  std::optional<std::string> savedHome_;
};

TEST_F(ProfileFiles, ShellMustBeAnExecutableFile) {
  const std::string root = root_.string();
  EXPECT_EQ(errorWith(root + "/tool", ""), "");
  EXPECT_EQ(errorWith("~/tool", ""), "");
  EXPECT_EQ(errorWith("", ""), "");
  // Directories usually carry execute bits too, so a look at the permissions alone would let this
  // one pass. The message shows the path with "~" already expanded.
  EXPECT_EQ(errorWith("~/dir", ""), "Shell is not an executable file: " + root + "/dir");
  EXPECT_EQ(errorWith("~/missing", ""), "Shell is not an executable file: " + root + "/missing");
  // No execute bit at all: refused even for root.
  EXPECT_EQ(errorWith("~/plain", ""), "Shell is not an executable file: " + root + "/plain");
  // Without the file system check the same profiles pass.
  TerminalProfile p = sample();
  // A folder as the shell and a plain file as the directory: both would be refused with the checks
  // on.
  p.shell = "~/dir";
  p.directory = "~/plain";
  EXPECT_NO_THROW(p.validate(false));
}

TEST_F(ProfileFiles, DirectoryMustBeADirectory) {
  const std::string root = root_.string();
  EXPECT_EQ(errorWith("", "~/dir"), "");
  EXPECT_EQ(errorWith("", "~"), "");
  EXPECT_EQ(errorWith("", root + "/dir"), "");
  // An existing path is not enough; a file in its place gives the same message as a missing path.
  EXPECT_EQ(errorWith("", "~/plain"), "Working directory does not exist: " + root + "/plain");
  EXPECT_EQ(errorWith("", "~/gone"), "Working directory does not exist: " + root + "/gone");
  // The shell is checked first.
  EXPECT_EQ(errorWith("~/dir", "~/gone"), "Shell is not an executable file: " + root + "/dir");
}

TEST_F(ProfileFiles, ShellConfigurationUsesExpandedPaths) {
  TerminalProfile p = sample();
  p.shell = "~/tool";
  p.directory = "~/dir";
  // SHELL is there to be passed over: a profile that names its own shell must not take this one. X
  // shows that unrelated variables come through.
  const std::map<std::string, std::string> environment = {{"SHELL", "/bin/false"}, {"X", "1"}};
  const ShellConfiguration config = p.shellConfiguration(environment);
  EXPECT_EQ(config, ShellConfiguration(root_.string() + "/tool", p.arguments,
                                       root_.string() + "/dir", environment));
  EXPECT_EQ(config.environment.at("X"), "1");
  // TERM is absent from the map above, so it is added while the configuration is built.
  EXPECT_EQ(config.environment.at("TERM"), "xterm-256color");
}

TEST_F(ProfileFiles, BuiltInDefaultRunsTheDefaultShellAtHome) {
  // The map is empty, so the home directory expected below comes from this process's HOME and not
  // from the environment passed in.
  const ShellConfiguration config = TerminalProfile::builtInDefault().shellConfiguration({});
  EXPECT_EQ(config.executable, ShellConfiguration::defaultShell());
  EXPECT_EQ(config.arguments, std::vector<std::string>{"-l"});
  EXPECT_EQ(config.directory, root_.string());
  // With no shell of its own the profile takes the environment's SHELL.
  EXPECT_EQ(
      TerminalProfile::builtInDefault().shellConfiguration({{"SHELL", "/bin/dash"}}).executable,
      "/bin/dash");
}

TEST_F(ProfileFiles, ShellConfigurationOfAnInvalidProfileThrows) {
  TerminalProfile p = sample();
  // This profile fails on the file system, the one below on a plain rule; both kinds must stop the
  // configuration from being built.
  p.shell = "~/dir";
  EXPECT_EQ(preferencesErrorOf([&] { p.shellConfiguration({}); }),
            "Shell is not an executable file: " + root_.string() + "/dir");
  p = sample();
  p.name = "";
  EXPECT_EQ(preferencesErrorOf([&] { p.shellConfiguration({}); }), kNameMessage);
}

// --- JSON ---

TEST(TerminalProfileJson, EncodesAllNineKeys) {
  // The assignment goes through to_json. Parsed values are compared, so key order and spacing do
  // not matter.
  const nlohmann::json json = sample();
  EXPECT_EQ(json, nlohmann::json::parse(R"({
    "id": "6A0E1C4F-2B3D-4E5F-8A9B-0C1D2E3F4A5B", "name": "Work", "shell": "/bin/sh",
    "arguments": ["-c", "exec top"], "directory": "/tmp", "fontSize": 12.5, "theme": "light",
    "renderer": "native", "commandSuggestions": false})"));
}

TEST(TerminalProfileJson, RoundTrips) {
  TerminalProfile odd = sample();
  // The length of 7 takes in the literal's own terminator: NUL, space, two bytes for U+00E9,
  // newline, quote, NUL. JSON has to escape four of these bytes.
  odd.name = std::string("\0 \u00e9\n\"", 7);
  odd.arguments = {"", std::string(1, '\0'), "\xF0\x9F\x98\x80"};
  // The sum is 0.30000000000000004 and not 0.3, so the text must carry enough digits to give the
  // same double back.
  odd.fontSize = 0.1 + 0.2;
  odd.shell = "relative";
  const TerminalProfile profiles[] = {sample(), TerminalProfile::builtInDefault(), odd};
  for (const auto& p : profiles) {
    // Goes through text and not just a json value, so that escapes and number formatting are
    // tested as well.
    const std::string text = nlohmann::json(p).dump();
    EXPECT_EQ(nlohmann::json::parse(text).get<TerminalProfile>(), p) << text;
  }
}

TEST(TerminalProfileJson, EncodingRefusesAFontSizeJsonCannotHold) {
  TerminalProfile p = sample();
  // Left to itself, the library writes a number that is not finite as null, and decoding refuses a
  // null font size. Such a profile could be written but not read back.
  p.fontSize = std::numeric_limits<double>::infinity();
  EXPECT_THROW(nlohmann::json{p}, nlohmann::json::exception);
  p.fontSize = std::nan("");
  EXPECT_THROW(nlohmann::json{p}, nlohmann::json::exception);
}

TEST(TerminalProfileJson, AbsentCommandSuggestionsReadAsTrue) {
  // The first pass leaves the key out, the second gives it as null.
  for (const char* tail : {"", R"(, "commandSuggestions": null)"}) {
    const std::string text = std::string(R"({"id": "00000000-0000-0000-0000-000000000001",
      "name": "Default", "shell": "", "arguments": ["-l"], "directory": "", "fontSize": 14,
      "theme": "dark", "renderer": "metal")") +
                             tail + "}";
    const auto p = nlohmann::json::parse(text).get<TerminalProfile>();
    EXPECT_EQ(p, TerminalProfile::builtInDefault());
    // Encoding writes the key even though the input had none.
    EXPECT_EQ(nlohmann::json(p).at("commandSuggestions"), true);
  }
}

// One change to the JSON of sample(), and whether decoding must still succeed after it.
struct DecodeCase {
  const char* name;
  const char* replace;  // key to change
  const char* value;    // its new JSON value, or nullptr to remove the key
  bool ok;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class ProfileDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(ProfileDecoding, AcceptsOnlyWellTypedValues) {
  nlohmann::json json = sample();
  // nullptr removes the key, while the text "null" stores a JSON null; no_name and name_null test
  // the two apart. A key that is not there yet, such as "other", is added.
  if (GetParam().value == nullptr)
    json.erase(GetParam().replace);
  else
    json[GetParam().replace] = nlohmann::json::parse(GetParam().value);
  if (!GetParam().ok) {
    // A malformed UUID or an unknown theme must also surface as the library's exception type, so a
    // caller can catch one type for the whole decode.
    EXPECT_THROW(json.get<TerminalProfile>(), nlohmann::json::exception) << json.dump();
    return;
  }
  // An accepted value decodes, and the profile survives another round.
  const auto p = json.get<TerminalProfile>();
  EXPECT_EQ(nlohmann::json(p).get<TerminalProfile>(), p);
}

// The number 0 is refused as a theme although it is the enum value of dark, and 1 is refused as a
// boolean. Other spellings of a good value pass, such as a lowercase id or 1.4e1 for 14.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileDecoding,
    testing::Values(
        DecodeCase{"extra_key", "other", "[1, 2]", true},
        DecodeCase{"lowercase_id", "id", R"("6a0e1c4f-2b3d-4e5f-8a9b-0c1d2e3f4a5b")", true},
        DecodeCase{"font_integer", "fontSize", "14", true},
        DecodeCase{"font_exponent", "fontSize", "1.4e1", true},
        DecodeCase{"theme_dark", "theme", R"("dark")", true},
        DecodeCase{"renderer_metal", "renderer", R"("metal")", true},
        DecodeCase{"no_id", "id", nullptr, false}, DecodeCase{"no_name", "name", nullptr, false},
        DecodeCase{"no_shell", "shell", nullptr, false},
        DecodeCase{"no_arguments", "arguments", nullptr, false},
        DecodeCase{"no_directory", "directory", nullptr, false},
        DecodeCase{"no_font", "fontSize", nullptr, false},
        DecodeCase{"no_theme", "theme", nullptr, false},
        DecodeCase{"no_renderer", "renderer", nullptr, false},
        DecodeCase{"id_not_uuid", "id", R"("default")", false},
        DecodeCase{"id_no_hyphens", "id", R"("6A0E1C4F2B3D4E5F8A9B0C1D2E3F4A5B")", false},
        DecodeCase{"id_number", "id", "1", false}, DecodeCase{"name_null", "name", "null", false},
        DecodeCase{"name_number", "name", "3", false},
        DecodeCase{"arguments_string", "arguments", R"("-l")", false},
        DecodeCase{"arguments_number_item", "arguments", R"(["-l", 1])", false},
        DecodeCase{"arguments_object", "arguments", R"({"a": "-l"})", false},
        DecodeCase{"font_string", "fontSize", R"("14")", false},
        DecodeCase{"font_bool", "fontSize", "true", false},
        DecodeCase{"font_null", "fontSize", "null", false},
        DecodeCase{"theme_unknown", "theme", R"("solarized")", false},
        DecodeCase{"theme_cased", "theme", R"("Dark")", false},
        DecodeCase{"theme_number", "theme", "0", false},
        DecodeCase{"renderer_unknown", "renderer", R"("opengl")", false},
        DecodeCase{"suggestions_number", "commandSuggestions", "1", false},
        DecodeCase{"suggestions_string", "commandSuggestions", R"("true")", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalProfileJson, DecodingDoesNotValidate) {
  const auto p = nlohmann::json::parse(R"({"id": "00000000-0000-0000-0000-000000000002",
    "name": "", "shell": "rel", "arguments": [], "directory": "x", "fontSize": 1000,
    "theme": "light", "renderer": "native"})")
                     .get<TerminalProfile>();
  EXPECT_EQ(p.fontSize, 1000);
  // The empty name and the size of 1000 share this message, which comes before any complaint about
  // the relative paths.
  EXPECT_EQ(preferencesErrorOf([&] { p.validate(false); }), kNameMessage);
}

}  // namespace
}  // namespace vesk
