// The one response to a violated internal invariant: report and abort.
#pragma once

#include <string_view>

namespace brivant {

// Prints "thread <id> panic: <message>" and a stack trace to standard error, then aborts.
[[noreturn]] void panic(std::string_view message);

}  // namespace brivant

// Panics with the condition's text when an invariant does not hold (kept in every build).
#define BRIVANT_ASSERT(cond) \
  ((cond) ? (void)0 : ::brivant::panic("assertion failed: " #cond))
