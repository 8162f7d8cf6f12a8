/*
 * Splits a payload into metadata and an optional rest, and stores both unread with the terminator;
 * the drag-and-drop parser uses the same code with another kind.
 */
#include "parser/osc/parsers/kitty_clipboard_protocol.h"

#include "parser/osc/parsers/scan.h"

namespace brivant::terminal::osc::parsers::kitty_clipboard_protocol {

OscCommand* parseMetadataPayload(Parser& parser, Terminator terminator, Kind kind) {
  auto bytes = parser.payload();
  if (!bytes) return nullptr;
  const scan::Split parts = scan::splitOnce(asText(*bytes), ';');
  OscCommand& cmd = parser.command();
  // The kind picks the member to build, so the two agree only for the two kinds named here;
  // another kind would land in the clipboard member.
  KittyMetadataPayload& k = kind == Kind::kitty_dnd_protocol
                                ? cmd.emplace<&OscCommand::kitty_dnd_protocol>(kind)
                                : cmd.emplace<&OscCommand::kitty_clipboard_protocol>(kind);
  k.metadata = parts.head;
  k.payload = parts.tail;
  k.terminator = terminator;
  return &cmd;
}

OscCommand* parse(Parser& parser, Terminator terminator) {
  return parseMetadataPayload(parser, terminator, Kind::kitty_clipboard_protocol);
}

}  // namespace brivant::terminal::osc::parsers::kitty_clipboard_protocol
