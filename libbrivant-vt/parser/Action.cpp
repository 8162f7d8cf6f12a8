/*
 * Gives log names to action tags through an array expanded from the same macro list as the enum,
 * so a tag's number is its index.
 */
#include "parser/Action.h"

#include <array>

namespace brivant::terminal::stream {

namespace {
constexpr std::array kNames = {
#define BRIVANT_STREAM_ACTION_NAME(name) std::string_view(#name),
    BRIVANT_STREAM_ACTIONS(BRIVANT_STREAM_ACTION_NAME)
#undef BRIVANT_STREAM_ACTION_NAME
};
}  // namespace

std::string_view actionName(ActionTag tag) {
  const auto i = static_cast<size_t>(tag);
  // A tag cast from a number past the list lands here.
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

}  // namespace brivant::terminal::stream
