// OSC 1: the icon name, handed on unchanged (the handler ignores it).
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::change_window_icon {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::change_window_icon
