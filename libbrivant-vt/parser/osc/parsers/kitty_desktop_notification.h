// OSC 99: kitty desktop notifications, raw metadata and an escape-safe payload.
#pragma once

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::kitty_desktop_notification {

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::kitty_desktop_notification
