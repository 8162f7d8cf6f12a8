/*
 * Hands the payload to the reader shared with the kitty clipboard protocol; only the kind, and so
 * the member filled, differs.
 */
#include "parser/osc/parsers/kitty_dnd_protocol.h"

#include "parser/osc/parsers/kitty_clipboard_protocol.h"

namespace brivant::terminal::osc::parsers::kitty_dnd_protocol {

OscCommand* parse(Parser& parser, Terminator terminator) {
  return kitty_clipboard_protocol::parseMetadataPayload(parser, terminator,
                                                        Kind::kitty_dnd_protocol);
}

}  // namespace brivant::terminal::osc::parsers::kitty_dnd_protocol
