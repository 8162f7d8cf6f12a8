/*
 * Stores the whole payload, empty or not, as the shape name in the parser's command; returns null
 * when there is no payload.
 */
#include "parser/osc/parsers/mouse_shape.h"

namespace brivant::terminal::osc::parsers::mouse_shape {

OscCommand* parse(Parser& parser, Terminator) {
  auto payload = parser.payloadWithNul();
  if (!payload) return nullptr;
  OscCommand& cmd = parser.command();
  cmd.emplace<&OscCommand::mouse_shape>(Kind::mouse_shape).name = asText(*payload);
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::mouse_shape
