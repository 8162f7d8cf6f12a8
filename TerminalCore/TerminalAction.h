// The application's menu commands: each has a stored name (its raw value, also its id), a
// title and a default shortcut. The order of allCases() is the order shortcuts are checked.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "TerminalCore/TerminalShortcut.h"

namespace vesk {

struct TerminalAction {
  enum Case : uint8_t {
    newWindow,
    newTab,
    splitRight,
    splitDown,
    closePane,
    closeTab,
    copy,
    paste,
    selectAll,
    openWorkspace,
    saveWindow,
    saveWindowAs,
    find,
    findNext,
    findPrevious,
    nextPane,
    previousPane,
    nextTab,
    previousTab,
    settings,
    quit,
    minimize,
  };
  static constexpr size_t kCount = 22;

  Case value;

  constexpr TerminalAction(Case c) : value(c) {}

  // The case name exactly as written, e.g. "newTab".
  std::string_view rawValue() const;
  std::string_view id() const { return rawValue(); }
  std::string_view title() const;
  TerminalShortcut defaultShortcut() const;

  // No value unless `raw` is one of the raw values exactly (case-sensitive).
  static std::optional<TerminalAction> fromRawValue(std::string_view raw);
  static const std::array<TerminalAction, kCount>& allCases();

  friend constexpr bool operator==(TerminalAction, TerminalAction) = default;
};

}  // namespace vesk

// JSON form: the raw value; any other string is a decoding error. (A serializer rather than
// to_json/from_json hooks, because an action has no default value to decode into.)
template <>
struct nlohmann::adl_serializer<vesk::TerminalAction> {
  static void to_json(nlohmann::json& json, vesk::TerminalAction action);
  static vesk::TerminalAction from_json(const nlohmann::json& json);
};
