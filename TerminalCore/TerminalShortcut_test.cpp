/*
 * Checks the modifier set and the shortcut built on it: the validity rule, lower-casing in the
 * constructor, the JSON form and the hash. Two table-driven suites feed rows of named cases
 * through one test body each, one for the rule and one for decoding. The tests rely on the two
 * ways to obtain a shortcut: the constructor normalises the key, while setting fields or decoding
 * JSON keeps it as given, so invalid keys can be produced on purpose.
 */
#include "TerminalCore/TerminalShortcut.h"

#include <gtest/gtest.h>

#include "TerminalCore/preferences_test_util.h"

namespace vesk {
namespace {

constexpr auto C = ShortcutModifiers::command;
constexpr auto S = ShortcutModifiers::shift;
constexpr auto O = ShortcutModifiers::option;
constexpr auto K = ShortcutModifiers::control;

TEST(ShortcutModifiers, IsASetOfFourBitsInOneByte) {
  EXPECT_EQ(C.rawValue, 1);
  EXPECT_EQ(S.rawValue, 2);
  EXPECT_EQ(O.rawValue, 4);
  EXPECT_EQ(K.rawValue, 8);
  auto all = C | S | O | K;
  EXPECT_EQ(all.rawValue, 15);
  EXPECT_EQ((all & (S | O)), S | O);
  // Symmetric difference: 3 ^ 6 = 5, so the shared shift bit drops out.
  EXPECT_EQ(((C | S) ^ (S | O)), C | O);
  EXPECT_EQ(all.subtracting(C | K), S | O);
  EXPECT_TRUE((C | S).isSubset(all));
  EXPECT_FALSE(all.isSubset(C | S));
  EXPECT_TRUE(all.isSuperset(O));
  EXPECT_TRUE(ShortcutModifiers().isSubset(C));
  EXPECT_TRUE(ShortcutModifiers().isEmpty());
  auto set = C;
  set.insert(K);
  EXPECT_EQ(set.rawValue, 9);
  set.remove(C);
  EXPECT_EQ(set, K);
  EXPECT_FALSE(set.contains(C));
  // Any byte is a value, the upper bits included.
  EXPECT_EQ(ShortcutModifiers(0xF0).rawValue, 0xF0);
  // Subtracting clears just the named bits: 0xFF without 0x0F leaves 0xF0, so unknown upper bits
  // survive.
  EXPECT_EQ(ShortcutModifiers(0xFF).subtracting(all).rawValue, 0xF0);
}

// The key is a std::string rather than a C string so that the "nul" row can hold one zero byte; a
// C string would collapse it into the "empty" row.
struct RuleCase {
  const char* name;
  std::string key;
  uint8_t modifiers;
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RuleCase. Failures then show the case name instead of the raw key bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class ShortcutRule : public testing::TestWithParam<RuleCase> {};

TEST_P(ShortcutRule, AcceptsCommandWithOneLowercasePrintableByte) {
  const auto& c = GetParam();
  // The two-argument constructor would turn "A" into "a" and make the upper-case rows pass as
  // valid, hence the field assignments.
  TerminalShortcut shortcut;  // as decoded: the key is not lower-cased
  shortcut.key = c.key;
  shortcut.modifiers = ShortcutModifiers(c.modifiers);
  EXPECT_EQ(shortcut.isValid(), c.valid);
  // Holds validate() to the same verdict as isValid(): no message for a valid shortcut, the fixed
  // one otherwise.
  EXPECT_EQ(preferencesErrorOf([&] { shortcut.validate(); }),
            c.valid ? "" : std::string(TerminalShortcut::kInvalidMessage));
}

// The rows sit on the edges of the rule. "!" (0x21) and "~" (0x7E) bound the accepted bytes, with
// blank and DEL just outside. For modifiers the mask 0xF1 must leave exactly 1: 15 gives 1 and
// passes, 12 gives 0, and 17 stays 17, so both fail. Row names become test names, so they must be
// unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortcutRule,
    testing::Values(
        RuleCase{"a_command", "a", 1, true}, RuleCase{"a_command_shift", "a", 3, true},
        RuleCase{"a_all_four", "a", 15, true}, RuleCase{"digit", "7", 1, true},
        RuleCase{"comma", ",", 1, true}, RuleCase{"bracket", "]", 3, true},
        RuleCase{"bang_lowest", "!", 1, true}, RuleCase{"tilde_highest", "~", 1, true},
        RuleCase{"upper_a", "A", 1, false}, RuleCase{"upper_z", "Z", 3, false},
        RuleCase{"empty", "", 1, false}, RuleCase{"two_letters", "ab", 1, false},
        RuleCase{"e_acute", "\xC3\xA9", 1, false}, RuleCase{"blank", " ", 1, false},
        RuleCase{"del", "\x7F", 1, false}, RuleCase{"tab", "\t", 1, false},
        RuleCase{"nul", std::string(1, '\0'), 1, false}, RuleCase{"high_byte", "\xFF", 1, false},
        RuleCase{"no_modifiers", "a", 0, false}, RuleCase{"shift_alone", "a", 2, false},
        RuleCase{"option_control", "a", 12, false}, RuleCase{"command_upper_bit", "a", 17, false},
        RuleCase{"command_top_bit", "a", 129, false}, RuleCase{"every_bit", "a", 255, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalShortcut, InitialiserLowercasesTheKey) {
  TerminalShortcut shortcut("G", C);
  EXPECT_EQ(shortcut.key, "g");
  EXPECT_EQ(shortcut.modifiers, C);
  EXPECT_NO_THROW(shortcut.validate());
  EXPECT_EQ(TerminalShortcut("]", C | S).key, "]");
  // The Kelvin sign's lower-case form is the letter k.
  EXPECT_EQ(TerminalShortcut("\u212A", C).key, "k");
  EXPECT_TRUE(TerminalShortcut("\u212A", C).isValid());
  // Only ASCII letters and the Kelvin sign are converted, so this two-byte character stays
  // upper-case.
  EXPECT_EQ(TerminalShortcut("\u00C9", C).key, "\u00C9");
}

TEST(TerminalShortcut, DecodingKeepsTheKeyAsFound) {
  auto shortcut = nlohmann::json::parse(R"({"key":"G","modifiers":1})").get<TerminalShortcut>();
  EXPECT_EQ(shortcut.key, "G");
  EXPECT_FALSE(shortcut.isValid());
  // The constructor stores "g" while decoding kept "G", and equality compares the keys exactly.
  EXPECT_NE(shortcut, TerminalShortcut("G", C));
}

TEST(TerminalShortcut, EncodesAsKeyAndRawModifiers) {
  EXPECT_EQ(nlohmann::json(TerminalShortcut("x", C | O)), nlohmann::json::parse(R"({
    "key": "x", "modifiers": 5})"));
  // Every byte value must survive the round trip, including those isValid() rejects, because
  // neither direction validates.
  for (int raw = 0; raw < 256; ++raw) {
    TerminalShortcut shortcut;
    shortcut.key = "q";
    shortcut.modifiers = ShortcutModifiers(static_cast<uint8_t>(raw));
    EXPECT_EQ(nlohmann::json(shortcut).get<TerminalShortcut>(), shortcut);
  }
}

struct JsonCase {
  const char* name;
  const char* json;
  bool ok;
};

void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

class ShortcutDecoding : public testing::TestWithParam<JsonCase> {};

TEST_P(ShortcutDecoding, NeedsBothKeysWithTheirTypes) {
  const auto json = nlohmann::json::parse(GetParam().json);
  if (GetParam().ok)
    EXPECT_NO_THROW(json.get<TerminalShortcut>());
  else
    EXPECT_THROW(json.get<TerminalShortcut>(), nlohmann::json::exception);
}

// A float is accepted when it is a whole number, so 3.0 decodes while 1.5 does not. Values outside
// 0 to 255 must throw rather than wrap: 256 would otherwise become 0. Unknown members are ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortcutDecoding,
    testing::Values(JsonCase{"plain", R"({"key":"a","modifiers":1})", true},
                    JsonCase{"extra_key", R"({"key":"a","modifiers":1,"x":0})", true},
                    JsonCase{"byte_max", R"({"key":"a","modifiers":255})", true},
                    JsonCase{"integral_float", R"({"key":"a","modifiers":3.0})", true},
                    JsonCase{"missing_key", R"({"modifiers":1})", false},
                    JsonCase{"missing_modifiers", R"({"key":"a"})", false},
                    JsonCase{"key_number", R"({"key":1,"modifiers":1})", false},
                    JsonCase{"key_null", R"({"key":null,"modifiers":1})", false},
                    JsonCase{"modifiers_string", R"({"key":"a","modifiers":"1"})", false},
                    JsonCase{"modifiers_bool", R"({"key":"a","modifiers":true})", false},
                    JsonCase{"modifiers_256", R"({"key":"a","modifiers":256})", false},
                    JsonCase{"modifiers_negative", R"({"key":"a","modifiers":-1})", false},
                    JsonCase{"modifiers_fraction", R"({"key":"a","modifiers":1.5})", false},
                    JsonCase{"modifiers_huge", R"({"key":"a","modifiers":1e300})", false},
                    JsonCase{"array", R"(["a",1])", false}, JsonCase{"string", R"("a")", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalShortcut, HashesBothFields) {
  std::hash<TerminalShortcut> hash;
  EXPECT_EQ(hash(TerminalShortcut("a", C)), hash(TerminalShortcut("a", C)));
  // With equal keys the hashes differ by the raw modifiers alone, here 3 - 1 = 2.
  EXPECT_NE(hash(TerminalShortcut("a", C)), hash(TerminalShortcut("a", C | S)));
  EXPECT_NE(hash(TerminalShortcut("a", C)), hash(TerminalShortcut("b", C)));
}

}  // namespace
}  // namespace vesk
