/*
 * Tests the preferences document in three parts: the rules of validate() and their order, the
 * fallbacks of the lookups, and the JSON form. Most tests start from document(), a valid document
 * with one profile, and break or change one thing in it. The rule and decoding tables are
 * value-parameterised, so each row runs and is reported as a test of its own. The JSON tests
 * compare against text put together by hand, which keeps the expected form independent of the
 * encoder.
 */
#include "TerminalCore/TerminalPreferences.h"

#include <gtest/gtest.h>

#include "TerminalCore/preferences_test_util.h"

namespace vesk {
namespace {

// One message stands for four rules: the version, the number of profiles, their unique ids and a
// default id that matches one of them.
constexpr const char* kShapeMessage =
    "Preferences need 1–32 unique profiles and a valid default profile.";
constexpr const char* kCountMessage = "Every app action needs a shortcut.";
constexpr const char* kNameMessage = "Profile name and font size (10–28 pt) must be valid.";

constexpr auto C = ShortcutModifiers::command;
constexpr auto S = ShortcutModifiers::shift;
constexpr auto O = ShortcutModifiers::option;

// The fresh id matters: copies of the built-in profile would all share its fixed id, and a
// document holding two of them would fail validation.
TerminalProfile profileNamed(std::string name) {
  TerminalProfile p = TerminalProfile::builtInDefault();
  p.id = UUID::make();
  p.name = std::move(name);
  return p;
}

// The valid starting point that the tests edit. Each call makes a new profile id, so two calls
// never give equal documents.
TerminalPreferences document() { return TerminalPreferences(profileNamed("Main")); }

TEST(TerminalPreferences, FromOneProfile) {
  const TerminalProfile p = profileNamed("Main");
  const TerminalPreferences prefs(p);
  EXPECT_EQ(prefs.version, 1);
  EXPECT_EQ(prefs.profiles, std::vector<TerminalProfile>{p});
  EXPECT_EQ(prefs.defaultProfileID, p.id);
  // The count is written out, so adding or removing an action means changing it here, in the
  // encoding test and in the rows that are one shortcut short or over.
  ASSERT_EQ(prefs.shortcuts.size(), 22u);
  for (auto action : TerminalAction::allCases())
    EXPECT_EQ(prefs.shortcuts.at(std::string(action.rawValue())), action.defaultShortcut());
  // Passes even with file system checks on, because the built-in shell and directory are empty and
  // empty paths are not looked up.
  EXPECT_NO_THROW(prefs.validate(true));
}

// --- validation ---

struct RuleCase {
  // Also becomes the end of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*edit)(TerminalPreferences&);
  std::string message;  // "" when valid
};

// GoogleTest finds this by argument type and prints the row's name in place of its raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class PreferencesRules : public testing::TestWithParam<RuleCase> {};

TEST_P(PreferencesRules, GiveTheFirstBrokenRulesMessage) {
  TerminalPreferences prefs = document();
  GetParam().edit(prefs);
  // Copied after the edit, to show that validation leaves even a broken document as it found it.
  const TerminalPreferences before = prefs;
  EXPECT_EQ(preferencesErrorOf([&] { prefs.validate(false); }), GetParam().message);
  EXPECT_EQ(prefs, before);
}

// Adds to the profiles already there: with the one from document(), a count of 31 gives 32, the
// most allowed, and 32 gives 33.
void addProfiles(TerminalPreferences& prefs, int count) {
  for (int i = 0; i < count; ++i) prefs.profiles.push_back(profileNamed("P" + std::to_string(i)));
}

// Stores the shortcut under any name, replacing an entry or adding one. The fields are assigned
// one by one so that an invalid key such as an upper-case letter arrives exactly as given.
void setShortcut(TerminalPreferences& prefs, const char* action, const char* key,
                 ShortcutModifiers modifiers) {
  TerminalShortcut shortcut;
  shortcut.key = key;
  shortcut.modifiers = modifiers;
  prefs.shortcuts[action] = shortcut;
}

// Rows that break two rules at once pin down the order of the checks: shape, profiles, number of
// shortcuts, then each action in turn. A row that expects a missing or invalid shortcut must keep
// the number of shortcuts right, or the count message comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesRules,
    testing::Values(
        RuleCase{"fresh", [](TerminalPreferences&) {}, ""},
        RuleCase{"no_profiles", [](TerminalPreferences& p) { p.profiles.clear(); }, kShapeMessage},
        RuleCase{"32_profiles", [](TerminalPreferences& p) { addProfiles(p, 31); }, ""},
        RuleCase{"33_profiles", [](TerminalPreferences& p) { addProfiles(p, 32); }, kShapeMessage},
        RuleCase{"repeated_id",
                 [](TerminalPreferences& p) {
                   addProfiles(p, 1);
                   // Both the count and the default id stay acceptable, so only the repeated id
                   // can cause the error.
                   p.profiles[1].id = p.profiles[0].id;
                 },
                 kShapeMessage},
        RuleCase{"default_matches_none",
                 [](TerminalPreferences& p) { p.defaultProfileID = UUID::make(); }, kShapeMessage},
        RuleCase{"default_is_second",
                 [](TerminalPreferences& p) {
                   addProfiles(p, 1);
                   // The default need not be the first profile; any id in the list will do.
                   p.defaultProfileID = p.profiles[1].id;
                 },
                 ""},
        RuleCase{"version_2", [](TerminalPreferences& p) { p.version = 2; }, kShapeMessage},
        RuleCase{"version_0", [](TerminalPreferences& p) { p.version = 0; }, kShapeMessage},
        RuleCase{"shape_before_profiles",
                 [](TerminalPreferences& p) {
                   // The empty name is an error too, but the profiles are not looked at until the
                   // shape has passed.
                   p.version = 2;
                   p.profiles[0].name = "";
                 },
                 kShapeMessage},
        RuleCase{"first_profile_error",
                 [](TerminalPreferences& p) {
                   addProfiles(p, 2);
                   // The second profile breaks the font size limit and the third has a relative
                   // shell path. Profiles are checked in list order, so the second one's message
                   // is expected.
                   p.profiles[1].fontSize = 40;
                   p.profiles[2].shell = "relative";
                 },
                 kNameMessage},
        RuleCase{"profile_before_shortcuts",
                 [](TerminalPreferences& p) {
                   // One argument more than the 64 allowed. The missing shortcut below would also
                   // fail, but only after all profiles have passed.
                   p.profiles[0].arguments.assign(65, "");
                   p.shortcuts.erase("quit");
                 },
                 "Shell arguments exceed the limit or contain a null byte."},
        RuleCase{"21_shortcuts", [](TerminalPreferences& p) { p.shortcuts.erase("minimize"); },
                 kCountMessage},
        RuleCase{"23_shortcuts", [](TerminalPreferences& p) { setShortcut(p, "zoom", "z", C); },
                 kCountMessage},
        RuleCase{"empty_shortcuts", [](TerminalPreferences& p) { p.shortcuts.clear(); },
                 kCountMessage},
        RuleCase{"quit_under_another_name",
                 [](TerminalPreferences& p) {
                   // Taking one entry out and putting another in keeps the count right, so the
                   // error comes from the lookup by name, which is case-sensitive.
                   p.shortcuts.erase("quit");
                   setShortcut(p, "Quit", "q", C);
                 },
                 "Missing shortcut: Quit"},
        RuleCase{"find_next_missing",
                 [](TerminalPreferences& p) {
                   p.shortcuts.erase("findNext");
                   setShortcut(p, "findnext", "g", C);
                 },
                 "Missing shortcut: Find Next"},
        RuleCase{"missing_before_later_invalid",
                 [](TerminalPreferences& p) {
                   // The extra name makes up for the erased one, and copy is only overwritten, so
                   // the count check passes. The missing action comes before copy in action order
                   // and is reported first.
                   p.shortcuts.erase("newTab");
                   setShortcut(p, "other", "t", C);
                   setShortcut(p, "copy", "C", C);
                 },
                 "Missing shortcut: New Tab"},
        RuleCase{"uppercase_key", [](TerminalPreferences& p) { setShortcut(p, "copy", "C", C); },
                 std::string(TerminalShortcut::kInvalidMessage)},
        RuleCase{"no_command", [](TerminalPreferences& p) { setShortcut(p, "paste", "v", S); },
                 std::string(TerminalShortcut::kInvalidMessage)},
        RuleCase{
            "upper_bit",
            [](TerminalPreferences& p) { setShortcut(p, "paste", "v", ShortcutModifiers(0x11)); },
            std::string(TerminalShortcut::kInvalidMessage)},
        RuleCase{"split_down_takes_split_right",
                 [](TerminalPreferences& p) { setShortcut(p, "splitDown", "d", C); },
                 "Duplicate shortcut for Split Down."},
        RuleCase{"split_down_with_option",
                 [](TerminalPreferences& p) { setShortcut(p, "splitDown", "d", C | O); }, ""},
        RuleCase{"swapped_defaults",
                 [](TerminalPreferences& p) {
                   setShortcut(p, "splitRight", "d", C | S);
                   setShortcut(p, "splitDown", "d", C);
                 },
                 ""},
        RuleCase{"duplicate_names_the_later_action",
                 [](TerminalPreferences& p) { setShortcut(p, "newWindow", "t", C); },
                 "Duplicate shortcut for New Tab."},
        RuleCase{"last_action_duplicates_first",
                 [](TerminalPreferences& p) { setShortcut(p, "minimize", "n", C); },
                 "Duplicate shortcut for Minimize."},
        RuleCase{"invalid_before_duplicate",
                 [](TerminalPreferences& p) {
                   // The new window action comes before the new tab action, so its empty key is
                   // reported before the other shortcut is looked at.
                   setShortcut(p, "newTab", "n", C);
                   setShortcut(p, "newWindow", "", C);
                 },
                 std::string(TerminalShortcut::kInvalidMessage)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalPreferences, FileSystemFlagReachesEveryProfile) {
  TerminalPreferences prefs = document();
  addProfiles(prefs, 1);
  // Set on the second profile, so the test would fail if the flag reached only the first.
  prefs.profiles[1].directory = "/no/such/vesk/dir";
  // Without file system checks the path only has to be well formed, and an absolute path that does
  // not exist is.
  EXPECT_NO_THROW(prefs.validate(false));
  EXPECT_EQ(preferencesErrorOf([&] { prefs.validate(true); }),
            "Working directory does not exist: /no/such/vesk/dir");
}

TEST(TerminalPreferences, EveryDefaultAndEverySingleChangeOfOneAction) {
  // For each action, each printable key with Command: valid unless it collides with another
  // action's default, in which case the later of the two is named.
  for (auto action : TerminalAction::allCases()) {
    // Covers the printable ASCII characters except the space, 94 keys for each action.
    for (int c = 0x21; c <= 0x7E; ++c) {
      // Made afresh for each key, so that one change never carries over into the next.
      TerminalPreferences prefs = document();
      const TerminalShortcut mine(std::string(1, static_cast<char>(c)), C);
      prefs.shortcuts[std::string(action.rawValue())] = mine;
      std::string expected;
      if (c >= 'A' && c <= 'Z') {
        expected = TerminalShortcut::kInvalidMessage;
        // Written straight into the field, so that the upper-case letter is what gets validated,
        // whatever the constructor does with its key.
        prefs.shortcuts[std::string(action.rawValue())].key = std::string(1, static_cast<char>(c));
      } else {
        // The action's own default is skipped, since setting it again collides with nothing. For a
        // real collision the larger value is the later action: giving new window the key t
        // collides with new tab, and the message names new tab.
        for (auto other : TerminalAction::allCases())
          if (other != action && other.defaultShortcut() == mine)
            expected = "Duplicate shortcut for " +
                       std::string((other.value > action.value ? other : action).title()) + ".";
      }
      EXPECT_EQ(preferencesErrorOf([&] { prefs.validate(false); }), expected)
          << action.rawValue() << " " << static_cast<char>(c);
    }
  }
}

// --- fallbacks ---

TEST(TerminalPreferences, DefaultProfileFallsBack) {
  TerminalPreferences prefs = document();
  addProfiles(prefs, 2);
  // Profiles added behind the first do not change which one is the default.
  EXPECT_EQ(prefs.defaultProfile(), prefs.profiles[0]);
  prefs.defaultProfileID = prefs.profiles[2].id;
  EXPECT_EQ(prefs.defaultProfile(), prefs.profiles[2]);
  // The first of two profiles with the default id.
  prefs.profiles[1].id = prefs.profiles[2].id;
  // Compares addresses, not values, to show which element of the list was returned.
  EXPECT_EQ(&prefs.defaultProfile(), &prefs.profiles[1]);
  prefs.defaultProfileID = UUID::make();
  EXPECT_EQ(&prefs.defaultProfile(), &prefs.profiles[0]);
  // With no profile left there is nothing to point into, so the built-in profile is returned.
  prefs.profiles.clear();
  EXPECT_EQ(prefs.defaultProfile(), TerminalProfile::builtInDefault());
  EXPECT_EQ(prefs.defaultProfile().id.string(), "00000000-0000-0000-0000-000000000001");
}

TEST(TerminalPreferences, ShortcutForFallsBackToTheDefault) {
  TerminalPreferences prefs = document();
  // Erasing an entry makes the document invalid, yet the lookup still answers with the action's
  // own default.
  prefs.shortcuts.erase("minimize");
  EXPECT_EQ(prefs.shortcut(TerminalAction::minimize), TerminalShortcut("m", C));
  setShortcut(prefs, "copy", "C", S);  // stored as is, not validated
  EXPECT_EQ(prefs.shortcut(TerminalAction::copy).key, "C");
  EXPECT_EQ(prefs.shortcut(TerminalAction::copy).modifiers, S);
}

// --- JSON ---

std::string shortcutsJson() {
  // Builds the text without the encoder, so comparing the two really tests the encoder.
  std::string out = "{";
  for (auto action : TerminalAction::allCases()) {
    const auto s = action.defaultShortcut();
    // The text starts as a single brace, so a length above one means an entry has been written and
    // a comma is due.
    if (out.size() > 1) out += ",";
    // The key goes in without escaping, which works as long as no default key is a quotation mark
    // or a backslash.
    out += "\"" + std::string(action.rawValue()) + "\":{\"key\":\"" + s.key +
           "\",\"modifiers\":" + std::to_string(s.modifiers.rawValue) + "}";
  }
  return out + "}";
}

// The built-in default profile as it is stored; it must match builtInDefault() field by field, or
// the test of the stored document fails.
const std::string kProfileJson = R"({"id":"00000000-0000-0000-0000-000000000001","name":"Default",
  "shell":"","arguments":["-l"],"directory":"","fontSize":14,"theme":"dark","renderer":"metal",
  "commandSuggestions":true})";

// The arguments are pasted in as raw JSON, so a case can put any type in any place. A string must
// bring its own quotation marks, and the extra text must start with a comma.
std::string documentJson(const std::string& version = "1",
                         const std::string& profiles = "[" + kProfileJson + "]",
                         const std::string& id = R"("00000000-0000-0000-0000-000000000001")",
                         const std::string& shortcuts = shortcutsJson(),
                         const std::string& extra = "") {
  return "{\"version\":" + version + ",\"profiles\":" + profiles + ",\"defaultProfileID\":" + id +
         ",\"shortcuts\":" + shortcuts + extra + "}";
}

TEST(TerminalPreferencesJson, AStoredDocumentDecodesToItsValues) {
  const auto prefs = TerminalPreferences::decode(documentJson());
  EXPECT_EQ(prefs, TerminalPreferences(TerminalProfile::builtInDefault()));
  EXPECT_NO_THROW(prefs.validate(false));
  // Both sides are parsed first, so the order of keys and the spacing do not count.
  EXPECT_EQ(nlohmann::json::parse(prefs.encode()), nlohmann::json::parse(documentJson()));
}

TEST(TerminalPreferencesJson, EncodesFourKeys) {
  const TerminalPreferences prefs = document();
  const auto json = nlohmann::json::parse(prefs.encode());
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json.size(), 4u);
  EXPECT_EQ(json.at("version"), 1);
  EXPECT_EQ(json.at("profiles"), nlohmann::json::array({prefs.profiles[0]}));
  // The canonical text, upper case as the platform writes it.
  EXPECT_EQ(json.at("defaultProfileID"), prefs.defaultProfileID.string());
  EXPECT_EQ(json.at("shortcuts").size(), 22u);
  EXPECT_EQ(json.at("shortcuts").at("settings"), nlohmann::json::parse(R"({"key":",",
    "modifiers":1})"));
  EXPECT_EQ(json.at("shortcuts").at("previousTab"), nlohmann::json::parse(R"({"key":"[",
    "modifiers":3})"));
}

TEST(TerminalPreferencesJson, RoundTrips) {
  std::vector<TerminalPreferences> documents;
  documents.push_back(document());
  // A document that validate() would refuse but that must still survive encoding, since the JSON
  // form does not depend on validity.
  TerminalPreferences odd = document();
  addProfiles(odd, 3);
  odd.profiles[2].theme = TerminalTheme::light;
  odd.profiles[3].renderer = TerminalRendererPreference::native;
  odd.profiles[1].commandSuggestions = false;
  // Needs all its digits to come back as the same double; the comparison below is exact.
  odd.profiles[1].fontSize = 13.333333333333334;
  odd.defaultProfileID = odd.profiles[3].id;
  setShortcut(odd, "copy", "C", ShortcutModifiers(0xFF));
  setShortcut(odd, "", "", ShortcutModifiers(0));
  // The name holds a non-ASCII letter and a line break and the key is a quotation mark, so both
  // the map key and the value need correct handling in the text.
  setShortcut(odd, "\u00e9\n", "\"", C);
  documents.push_back(odd);
  TerminalPreferences empty = document();
  empty.profiles.clear();
  empty.shortcuts.clear();
  // The smallest 64-bit value, written as a subtraction because its positive counterpart does not
  // fit the signed type.
  empty.version = -9223372036854775807 - 1;
  documents.push_back(empty);
  for (const auto& prefs : documents) {
    const std::string text = prefs.encode();
    // The first check goes through text, the second through the JSON value alone, so a failure of
    // only the first points to writing or parsing the text.
    EXPECT_EQ(TerminalPreferences::decode(text), prefs) << text;
    EXPECT_EQ(nlohmann::json(prefs).get<TerminalPreferences>(), prefs);
  }
}

struct DecodeCase {
  const char* name;
  std::string json;
  bool ok;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class PreferencesDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(PreferencesDecoding, NeedsFourWellTypedKeys) {
  // The base class of the library's exceptions is enough here: malformed text, a missing key and a
  // wrong type each throw a different class derived from it.
  if (!GetParam().ok) {
    EXPECT_THROW(TerminalPreferences::decode(GetParam().json), nlohmann::json::exception);
    return;
  }
  const auto prefs = TerminalPreferences::decode(GetParam().json);
  // Compares decoded values, not text, because an accepted input need not be written back the same
  // way: 1.0 is stored as an integer.
  EXPECT_EQ(TerminalPreferences::decode(prefs.encode()), prefs);
}

// These are initialised in the order they are written, so the profile text they use must stay
// above them.
const std::string kShortcuts = shortcutsJson();
const std::string kProfiles = "[" + kProfileJson + "]";
const std::string kId = R"("00000000-0000-0000-0000-000000000001")";

// The accepted rows include documents that validate() refuses, such as version 2 or an empty
// profile list, because decoding checks only keys and types. Among the refused ones,
// 9223372036854775808 is one more than a signed 64-bit integer can hold. The array of pairs must
// fail although the library would read it as a map.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesDecoding,
    testing::Values(
        DecodeCase{"stored", documentJson(), true},
        DecodeCase{"extra_key", documentJson("1", kProfiles, kId, kShortcuts, R"(,"x":null)"),
                   true},
        DecodeCase{"version_2_not_validated", documentJson("2"), true},
        DecodeCase{"version_float_integral", documentJson("1.0"), true},
        DecodeCase{"no_profiles_not_validated", documentJson("1", "[]"), true},
        DecodeCase{"no_shortcuts_not_validated", documentJson("1", kProfiles, kId, "{}"), true},
        DecodeCase{"lowercase_default_id",
                   documentJson("1", kProfiles, R"("0000000a-0000-0000-0000-000000000001")"), true},
        DecodeCase{"unknown_action_name",
                   documentJson("1", kProfiles, kId, R"({"zoom":{"key":"z","modifiers":1}})"),
                   true},
        DecodeCase{"version_fraction", documentJson("1.5"), false},
        DecodeCase{"version_string", documentJson("\"1\""), false},
        DecodeCase{"version_null", documentJson("null"), false},
        DecodeCase{"version_too_big", documentJson("9223372036854775808"), false},
        DecodeCase{"profiles_object", documentJson("1", kProfileJson), false},
        DecodeCase{"profile_bad", documentJson("1", R"([{"id":1}])"), false},
        DecodeCase{"default_id_not_uuid", documentJson("1", kProfiles, R"("default")"), false},
        DecodeCase{"default_id_null", documentJson("1", kProfiles, "null"), false},
        DecodeCase{"shortcuts_array", documentJson("1", kProfiles, kId, "[]"), false},
        DecodeCase{"shortcuts_pairs",
                   documentJson("1", kProfiles, kId, R"([["copy",{"key":"c","modifiers":1}]])"),
                   false},
        DecodeCase{"shortcut_bad", documentJson("1", kProfiles, kId, R"({"copy":{"key":"c"}})"),
                   false},
        DecodeCase{"missing_version",
                   R"({"profiles":[],"defaultProfileID":)" + kId + R"(,"shortcuts":{}})", false},
        DecodeCase{"missing_profiles",
                   R"({"version":1,"defaultProfileID":)" + kId + R"(,"shortcuts":{}})", false},
        DecodeCase{"missing_default_id", R"({"version":1,"profiles":[],"shortcuts":{}})", false},
        DecodeCase{"missing_shortcuts",
                   R"({"version":1,"profiles":[],"defaultProfileID":)" + kId + "}", false},
        DecodeCase{"not_an_object", "[1]", false}, DecodeCase{"not_json", "{", false},
        DecodeCase{"empty", "", false}, DecodeCase{"trailing_garbage", documentJson() + "x", false},
        DecodeCase{"invalid_utf8", "{\"version\":1,\"x\":\"\xff\"}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalPreferencesJson, EncodingRefusesTextJsonCannotHold) {
  TerminalPreferences prefs = document();
  // This single byte cannot occur in valid UTF-8, so writing the document as text throws instead
  // of storing a damaged name.
  prefs.profiles[0].name = "\xff";
  EXPECT_THROW(prefs.encode(), nlohmann::json::exception);
}

}  // namespace
}  // namespace vesk
