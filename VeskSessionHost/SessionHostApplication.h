// The session host's entry: start-up from the private endpoint file, then the main loop.
#pragma once

#include <cstddef>
#include <string_view>

#include "TerminalCore/SessionHostWire.h"

namespace vesk::SessionHostApplication {

// Largest endpoint file accepted, in bytes.
inline constexpr long long maximumEndpointFileSize = 16383;
// Fewest user-perceived characters of an acceptable token.
inline constexpr size_t minimumTokenCharacters = 32;

// Runs the host on the endpoint file named by the one argument. Never returns: it parks the
// thread in the main dispatch loop, or prints "Session host: " and the failure's sentence on
// standard error and exits with status 1.
[[noreturn]] void main(int argc, char** argv);

// Opens, checks, reads and decodes the endpoint file and checks its token. Throws
// SessionHostError or std::system_error with the sentence to print.
SessionHostEndpoint readEndpoint(const char* path);

// User-perceived characters (grapheme clusters) of UTF-8 text; a byte that is not valid UTF-8
// counts as one replacement character.
size_t characterCount(std::string_view utf8);

}  // namespace vesk::SessionHostApplication
