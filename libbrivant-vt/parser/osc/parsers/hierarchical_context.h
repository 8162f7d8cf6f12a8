// OSC 3008: hierarchical context marks (start= or end= an id, then parameters).
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::hierarchical_context {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::hierarchical_context
