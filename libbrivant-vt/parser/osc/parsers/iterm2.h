// OSC 1337: the iTerm2 commands; only Copy and CurrentDir produce a command.
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::iterm2 {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::iterm2
