// OSC 72: the kitty drag-and-drop protocol, raw metadata and payload.
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::kitty_dnd_protocol {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::kitty_dnd_protocol
