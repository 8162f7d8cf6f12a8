/*
 * Stores the whole payload, empty or not, as the icon text of the parser's own command; returns
 * null when there is no payload.
 */
#include "parser/osc/parsers/change_window_icon.h"

namespace brivant::terminal::osc::parsers::change_window_icon {

OscCommand* parse(Parser& parser, Terminator) {
  auto payload = parser.payloadWithNul();
  if (!payload) return nullptr;
  OscCommand& cmd = parser.command();
  cmd.emplace<&OscCommand::change_window_icon>(Kind::change_window_icon).icon = asText(*payload);
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::change_window_icon
