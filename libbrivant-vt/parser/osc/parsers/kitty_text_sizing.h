// OSC 66: kitty text sizing, single-letter metadata keys and escape-safe text.
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::kitty_text_sizing {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::kitty_text_sizing
