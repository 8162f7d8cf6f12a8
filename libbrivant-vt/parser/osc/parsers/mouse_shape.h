// OSC 22: the pointer shape name, handed on unchanged (the handler checks it).
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::mouse_shape {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::mouse_shape
