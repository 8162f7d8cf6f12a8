// OSC 21: the kitty colour protocol, key=value pieces in payload order.
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::kitty_color {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::kitty_color
