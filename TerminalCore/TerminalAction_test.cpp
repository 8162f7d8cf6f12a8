/*
 * Holds the command list to a second, hand-written copy of it, so a changed name, title, shortcut
 * or position fails until both agree. The first test walks allCases() and that copy in step and
 * sends each action through its text and JSON forms. The other two check what a table cannot show
 * by itself: the default shortcuts are valid and distinct, and only an exact raw value names an
 * action.
 */
#include "TerminalCore/TerminalAction.h"

#include <gtest/gtest.h>

#include <set>

namespace vesk {
namespace {

// One expected command. The shortcut is kept as a plain key and modifier bits, and becomes a
// TerminalShortcut only at the comparison.
struct Row {
  TerminalAction action;
  const char* rawValue;
  const char* title;
  const char* key;
  uint8_t modifiers;
};

// Raw modifier bits: CS (3) is C (1) with one more bit set, so "d" with C and "d" with CS are
// different shortcuts.
constexpr uint8_t C = 1;
constexpr uint8_t CS = 3;

// The stored names, titles and default shortcuts, in the order of allCases().
const Row kTable[] = {
    {TerminalAction::newWindow, "newWindow", "New Window", "n", C},
    {TerminalAction::newTab, "newTab", "New Tab", "t", C},
    {TerminalAction::splitRight, "splitRight", "Split Right", "d", C},
    {TerminalAction::splitDown, "splitDown", "Split Down", "d", CS},
    {TerminalAction::closePane, "closePane", "Close Pane", "w", C},
    {TerminalAction::closeTab, "closeTab", "Close Tab", "w", CS},
    {TerminalAction::copy, "copy", "Copy", "c", C},
    {TerminalAction::paste, "paste", "Paste", "v", C},
    {TerminalAction::selectAll, "selectAll", "Select All", "a", C},
    {TerminalAction::openWorkspace, "openWorkspace", "Open Workspace", "o", C},
    {TerminalAction::saveWindow, "saveWindow", "Save Window", "s", C},
    {TerminalAction::saveWindowAs, "saveWindowAs", "Save Window As", "s", CS},
    {TerminalAction::find, "find", "Find", "f", C},
    {TerminalAction::findNext, "findNext", "Find Next", "g", C},
    {TerminalAction::findPrevious, "findPrevious", "Find Previous", "g", CS},
    {TerminalAction::nextPane, "nextPane", "Next Pane", "]", C},
    {TerminalAction::previousPane, "previousPane", "Previous Pane", "[", C},
    {TerminalAction::nextTab, "nextTab", "Next Tab", "]", CS},
    {TerminalAction::previousTab, "previousTab", "Previous Tab", "[", CS},
    {TerminalAction::settings, "settings", "Settings", ",", C},
    {TerminalAction::quit, "quit", "Quit", "q", C},
    {TerminalAction::minimize, "minimize", "Minimize", "m", C},
};

TEST(TerminalAction, TableOfNamesTitlesAndDefaults) {
  const auto& all = TerminalAction::allCases();
  // Must stop the test on a mismatch, because the loop uses positions in allCases() to index
  // kTable and could run past its end.
  ASSERT_EQ(all.size(), std::size(kTable));
  for (size_t i = 0; i < all.size(); ++i) {
    const Row& row = kTable[i];
    SCOPED_TRACE(row.rawValue);
    EXPECT_EQ(all[i], row.action);
    EXPECT_EQ(row.action.rawValue(), row.rawValue);
    EXPECT_EQ(row.action.id(), row.rawValue);
    EXPECT_EQ(row.action.title(), row.title);
    EXPECT_EQ(row.action.defaultShortcut(),
              TerminalShortcut(row.key, ShortcutModifiers(row.modifiers)));
    EXPECT_EQ(TerminalAction::fromRawValue(row.rawValue), row.action);
    // This line and the next go through the adl_serializer specialization, one in each direction.
    EXPECT_EQ(nlohmann::json(row.action), row.rawValue);
    EXPECT_EQ(nlohmann::json(row.rawValue).get<TerminalAction>(), row.action);
  }
}

TEST(TerminalAction, EveryDefaultPassesTheRuleAndNoTwoCollide) {
  std::set<std::pair<std::string, uint8_t>> seen;
  for (auto action : TerminalAction::allCases()) {
    const auto shortcut = action.defaultShortcut();
    EXPECT_TRUE(shortcut.isValid()) << action.rawValue();
    // The second member is false when the pair is already in the set. Key and modifiers count
    // together, so "w" with 1 and "w" with 3 do not collide.
    EXPECT_TRUE(seen.emplace(shortcut.key, shortcut.modifiers.rawValue).second)
        << action.rawValue();
  }
}

TEST(TerminalAction, OnlyExactRawValuesNameAnAction) {
  EXPECT_EQ(TerminalAction::fromRawValue("closeTab"), TerminalAction::closeTab);
  // Near misses: wrong case, an inner or trailing space, the empty string, a title in place of a
  // raw value, and another spelling.
  for (const char* raw : {"closetab", "CloseTab", "close Tab", "closeTab ", "", "Quit", "New Tab",
                          "findnext", "minimise"})
    EXPECT_EQ(TerminalAction::fromRawValue(raw), std::nullopt) << raw;
  // Where fromRawValue() returns no value, the JSON form throws, both for an unknown string and
  // for a value that is not a string.
  EXPECT_THROW(nlohmann::json("CloseTab").get<TerminalAction>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json(3).get<TerminalAction>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace vesk
