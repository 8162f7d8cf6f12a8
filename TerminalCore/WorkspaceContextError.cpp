/*
 * Builds the errors that a workspace request can end with, pairing a kind with a message. The
 * fixed messages say what is wrong and, in each case, what to do next; only an invalid request
 * brings its own text. code() turns the kind into a short string that a program can compare
 * without reading the message.
 */
#include "TerminalCore/WorkspaceContextError.h"

namespace vesk {

WorkspaceContextError WorkspaceContextError::invalid(std::string text) {
  return WorkspaceContextError(Kind::invalid, std::move(text));
}

WorkspaceContextError WorkspaceContextError::denied() {
  return WorkspaceContextError(Kind::denied,
                               "MCP is not enabled for this workspace. Enable MCP in Vesk.");
}

WorkspaceContextError WorkspaceContextError::stale() {
  return WorkspaceContextError(
      Kind::stale,
      "The requested pane or tab no longer exists. Refresh the workspace; IDs are never reused.");
}

WorkspaceContextError WorkspaceContextError::busy() {
  return WorkspaceContextError(Kind::busy,
                               "The pane is not at a verified empty shell prompt. Use send_text "
                               "for interactive programs or shells without tracking.");
}

WorkspaceContextError WorkspaceContextError::inputChanged() {
  return WorkspaceContextError(
      Kind::inputChanged,
      "Input changed after the last read. Read output again and use its new input_revision.");
}

std::string_view WorkspaceContextError::code() const {
  switch (kind_) {
    case Kind::invalid:
      return "invalid_request";
    case Kind::denied:
      return "permission_denied";
    case Kind::stale:
      return "stale_target";
    case Kind::busy:
      return "pane_busy";
    case Kind::inputChanged:
      return "input_changed";
  }
  // Reached only when kind_ matches none of the cases; the function must still return a string, so
  // such an error reads as an invalid request.
  return "invalid_request";
}

}  // namespace vesk
