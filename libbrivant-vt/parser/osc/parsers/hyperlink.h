// OSC 8: hyperlink start (params ';' URI, with an optional id=) and end (empty URI).
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::hyperlink {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::hyperlink
