// Paste text as it is typed into the PTY: the safety check and the in-place rewrite of control
// bytes.
#pragma once

#include <cstdint>
#include <span>

namespace brivant::terminal::input::paste {

// Whether the text could make a shell run commands: it holds the end of a bracketed paste, or
// (without bracketed paste) a line break.
bool isUnsafe(std::span<const uint8_t> data, bool bracketed);

// Rewrites a piece of paste text in place: control bytes that act on the program (NUL, ^C,
// ^D, ^E, ^H, ^O, ^Q, ^R, ^S, ^U, ^V, ^W, ^Z, ESC, ^\ and DEL) become spaces, and without
// bracketed paste LF becomes CR.
void encode(std::span<uint8_t> data, bool bracketed);

}  // namespace brivant::terminal::input::paste
