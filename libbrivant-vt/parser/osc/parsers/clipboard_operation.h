// OSC 52: a clipboard request, one selection byte and the data (not decoded here).
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::clipboard_operation {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::clipboard_operation
