// OSC 5522: the kitty clipboard protocol, raw metadata and payload (read by the kitty code).
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::kitty_clipboard_protocol {

OscCommand* parse(Parser& parser, Terminator terminator);

// The reader OSC 5522 and OSC 72 share: metadata up to the first ';', the payload after it
// (absent without a ';'), stored as `kind` (kitty_clipboard_protocol or kitty_dnd_protocol).
OscCommand* parseMetadataPayload(Parser& parser, Terminator terminator, Kind kind);

}  // namespace brivant::terminal::osc::parsers::kitty_clipboard_protocol
