// The capability table behind XTGETTCAP: for each of the terminfo capabilities this terminal
// reports, the complete reply ("ESC P 1 + r" name [= value] "ESC \"), with name and value in
// upper-case hexadecimal. Built once from capabilities.def (generated from the terminfo database
// by xtgettcap/make-data.mjs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/error.h"

namespace brivant::terminal::xtgettcap {

inline constexpr size_t kCapabilityCount = 273;

// The prebuilt reply for a capability named by its upper-case hexadecimal key ("436F" for Co),
// or an empty view when the table has no such key.
std::string_view lookup(std::string_view hex_key);

// How many keys have this many hexadecimal digits (the table is searched by key length).
size_t keysOfLength(size_t digits);

// Decodes terminfo string notation (\E, ^X, \NNN, \s, ...) into the bytes it stands for.
// Returns the length written, or OutOfSpace when `out` is too small.
Result<size_t> decodeNotation(std::string_view notation, std::span<uint8_t> out);

}  // namespace brivant::terminal::xtgettcap
