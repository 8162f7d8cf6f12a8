// OSC 9: the ConEmu sub-commands and, for anything else, a desktop notification.
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::osc9 {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::osc9
