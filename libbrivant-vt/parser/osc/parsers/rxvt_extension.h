// OSC 777: rxvt extensions; only notify (title ';' body) produces a command.
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::rxvt_extension {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::rxvt_extension
