/*
 * Puts the captured payload into a report_pwd command without parsing or checking it, and returns
 * nullptr when the parser has no payload to give.
 */
#include "parser/osc/parsers/report_pwd.h"

namespace brivant::terminal::osc::parsers::report_pwd {

OscCommand* parse(Parser& parser, Terminator) {
  auto payload = parser.payloadWithNul();
  if (!payload) return nullptr;
  OscCommand& cmd = parser.command();
  cmd.emplace<&OscCommand::report_pwd>(Kind::report_pwd).value = asText(*payload);
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::report_pwd
