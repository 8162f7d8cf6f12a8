/*
 * Pins the numbers and names of a sample of action tags against literals, then checks that names
 * are unique over the whole named range. Renumbering or renaming a sampled tag fails the first
 * part; a name given to two tags fails the second, even if neither is sampled.
 */
#include "parser/Action.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace brivant::terminal::stream {
namespace {

TEST(StreamAction, TagsKeepTheirNumbersAndNames) {
  struct Expect {
    ActionTag tag;
    int value;
    std::string_view name;
  };
  constexpr Expect kCases[] = {
      {ActionTag::print, 0, "print"},
      {ActionTag::print_slice, 1, "print_slice"},
      {ActionTag::invoke_charset, 10, "invoke_charset"},
      {ActionTag::cursor_pos, 19, "cursor_pos"},
      {ActionTag::erase_line_complete, 28, "erase_line_complete"},
      {ActionTag::erase_line_right_unless_pending_wrap, 29, "erase_line_right_unless_pending_wrap"},
      {ActionTag::set_mode, 45, "set_mode"},
      {ActionTag::request_mode_unknown, 50, "request_mode_unknown"},
      {ActionTag::protected_mode_dec, 60, "protected_mode_dec"},
      {ActionTag::kitty_keyboard_set_not, 72, "kitty_keyboard_set_not"},
      {ActionTag::apc_put_slice, 79, "apc_put_slice"},
      {ActionTag::decaln, 82, "decaln"},
      {ActionTag::mouse_shape, 89, "mouse_shape"},
      {ActionTag::configure_charset, 90, "configure_charset"},
      {ActionTag::set_attribute, 91, "set_attribute"},
      {ActionTag::semantic_prompt, 94, "semantic_prompt"},
  };
  for (const auto& c : kCases) {
    // The name is streamed because a failed comparison would otherwise show two bare integers.
    EXPECT_EQ(static_cast<int>(c.tag), c.value) << c.name;
    EXPECT_EQ(actionName(c.tag), c.name);
  }
  std::set<std::string_view> names;
  // Casting the index relies on named tags filling 0 to kNamedActionCount - 1 without gaps.
  for (size_t i = 0; i < kNamedActionCount; i++)
    names.insert(actionName(static_cast<ActionTag>(i)));
  // The set drops repeats, so one shared name leaves it one short.
  EXPECT_EQ(names.size(), kNamedActionCount);
}

}  // namespace
}  // namespace brivant::terminal::stream
