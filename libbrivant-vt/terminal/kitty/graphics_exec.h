// Running kitty graphics commands against a screen's image storage. For now this holds the
// reply texts of image-loading failures, shared by every transmitting action.
#pragma once

#include "lib/error.h"
#include "terminal/kitty/graphics_command.h"

namespace brivant::terminal::kitty::graphics_exec {

// Sets the response message for a failed load. Errors outside the loading set (which loading
// never raises) read as invalid data.
void encodeError(graphics_command::GraphicsResponse& response, Error error);

}  // namespace brivant::terminal::kitty::graphics_exec
