// OSC 7: the working directory URL, handed on unchanged.
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::report_pwd {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::report_pwd
