/*
 * Keeps the fixed facts about each action in one constant table and answers lookups from it. An
 * action's numeric value is its row index, so name, title and default shortcut are direct reads,
 * while finding an action by name scans the rows. JSON carries the name, not the number, so
 * renaming a raw value changes the stored form but reordering does not.
 */
#include "TerminalCore/TerminalAction.h"

#include <utility>

#include "TerminalCore/preferences_json.h"

namespace vesk {

namespace {

struct ActionInfo {
  std::string_view rawValue;
  std::string_view title;
  char key;
  bool shift;  // every default holds Command; some add Shift
};

// Rows must follow the order of the enumerators, since they are indexed by value. A swapped pair
// still compiles and gives both actions the wrong name and shortcut.
constexpr std::array<ActionInfo, TerminalAction::kCount> kActions = {{
    {"newWindow", "New Window", 'n', false},
    {"newTab", "New Tab", 't', false},
    {"splitRight", "Split Right", 'd', false},
    {"splitDown", "Split Down", 'd', true},
    {"closePane", "Close Pane", 'w', false},
    {"closeTab", "Close Tab", 'w', true},
    {"copy", "Copy", 'c', false},
    {"paste", "Paste", 'v', false},
    {"selectAll", "Select All", 'a', false},
    {"openWorkspace", "Open Workspace", 'o', false},
    {"saveWindow", "Save Window", 's', false},
    {"saveWindowAs", "Save Window As", 's', true},
    {"find", "Find", 'f', false},
    {"findNext", "Find Next", 'g', false},
    {"findPrevious", "Find Previous", 'g', true},
    {"nextPane", "Next Pane", ']', false},
    {"previousPane", "Previous Pane", '[', false},
    {"nextTab", "Next Tab", ']', true},
    {"previousTab", "Previous Tab", '[', true},
    {"settings", "Settings", ',', false},
    {"quit", "Quit", 'q', false},
    {"minimize", "Minimize", 'm', false},
}};

// Expands the indices 0 to kCount - 1 into one action each, in table order.
template <size_t... I>
constexpr std::array<TerminalAction, sizeof...(I)> makeAllCases(std::index_sequence<I...>) {
  return {static_cast<TerminalAction::Case>(I)...};
}

constexpr auto kAllCases = makeAllCases(std::make_index_sequence<TerminalAction::kCount>());

// Ties the count to the last enumerator; it does not check the order of the rows.
static_assert(TerminalAction::minimize + 1 == TerminalAction::kCount);

}  // namespace

std::string_view TerminalAction::rawValue() const { return kActions[value].rawValue; }

std::string_view TerminalAction::title() const { return kActions[value].title; }

TerminalShortcut TerminalAction::defaultShortcut() const {
  const ActionInfo& info = kActions[value];
  auto modifiers = ShortcutModifiers::command;
  if (info.shift) modifiers.insert(ShortcutModifiers::shift);
  // The key is a single char with no terminator, so the length 1 is passed explicitly. For
  // closeTab this gives "w" with modifiers 1 | 2 = 3, for closePane "w" with 1.
  return TerminalShortcut(std::string_view(&info.key, 1), modifiers);
}

std::optional<TerminalAction> TerminalAction::fromRawValue(std::string_view raw) {
  // The match is exact and case-sensitive: "newTab" gives index 1, "newtab" gives nullopt.
  for (size_t i = 0; i < kActions.size(); ++i)
    if (kActions[i].rawValue == raw) return static_cast<Case>(i);
  return std::nullopt;
}

const std::array<TerminalAction, TerminalAction::kCount>& TerminalAction::allCases() {
  return kAllCases;
}

}  // namespace vesk

void nlohmann::adl_serializer<vesk::TerminalAction>::to_json(nlohmann::json& json,
                                                             vesk::TerminalAction action) {
  json = action.rawValue();
}

vesk::TerminalAction nlohmann::adl_serializer<vesk::TerminalAction>::from_json(
    const nlohmann::json& json) {
  return vesk::decodeRawValue<vesk::TerminalAction>(json, "action");
}
