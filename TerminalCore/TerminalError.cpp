/*
 * Creates the errors through one factory per kind, each composing its whole sentence at
 * construction, so that what() can return a stored string without allocating.
 */
#include "TerminalCore/TerminalError.h"

#include <string.h>

namespace vesk {

TerminalError TerminalError::engine(std::string step) {
  // Composed first, because `step` is moved from on the next line.
  std::string description = "Terminal engine failed: " + step + ".";
  return TerminalError(Kind::engine, std::move(step), 0, std::move(description));
}

TerminalError TerminalError::system(std::string operation, int32_t code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which need not be in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // Copies the text while `buffer` is still alive.
  std::string description = operation + ": " + text;
  return TerminalError(Kind::system, std::move(operation), code, std::move(description));
}

TerminalError TerminalError::inputOverflow() {
  return TerminalError(Kind::inputOverflow, {}, 0, "Input exceeds the 4 MiB pending input limit.");
}

TerminalError TerminalError::closed() {
  return TerminalError(Kind::closed, {}, 0, "The terminal session has closed.");
}

}  // namespace vesk
