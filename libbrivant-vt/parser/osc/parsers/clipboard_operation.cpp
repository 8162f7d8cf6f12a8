/*
 * Splits the payload into a selection byte and its data and stores both, with the terminator, in
 * the parser's command; malformed input returns null before that command is touched.
 */
#include "parser/osc/parsers/clipboard_operation.h"

namespace brivant::terminal::osc::parsers::clipboard_operation {

OscCommand* parse(Parser& parser, Terminator terminator) {
  auto payload = parser.payloadWithNul();
  if (!payload) return nullptr;
  const std::string_view text = asText(*payload);
  if (text.empty()) return nullptr;
  uint8_t selection;
  std::string_view data;
  // With no selection byte 'c' is used: ";abc" gives 'c' and "abc", "p;abc" gives 'p' and "abc".
  if (text[0] == ';') {
    selection = 'c';
    data = text.substr(1);
  } else {
    // Exactly one selection byte.
    if (text.size() < 2 || text[1] != ';') return nullptr;
    selection = static_cast<uint8_t>(text[0]);
    data = text.substr(2);
  }
  OscCommand& cmd = parser.command();
  auto& clip = cmd.emplace<&OscCommand::clipboard_contents>(Kind::clipboard_contents);
  clip.selection = selection;
  clip.data = data;
  clip.terminator = terminator;
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::clipboard_operation
