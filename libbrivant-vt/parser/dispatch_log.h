// Log helpers shared by the C0, ESC and CSI dispatchers: every message is a warning of scope
// "stream" unless said otherwise, formatted only when a sink is installed.
#pragma once

#include <cstdint>
#include <span>

#include "lib/log.h"
#include "parser/Parser.h"

namespace brivant::terminal::stream {

inline constexpr log::Logger kDispatchLog = log::scoped("stream");

// Intermediate bytes written as received ("?$").
struct RawBytes {
  std::span<const uint8_t> bytes;
};
inline void logWrite(c::sys::LogEmitter& e, RawBytes raw) {
  e.write(std::string_view(reinterpret_cast<const char*>(raw.bytes.data()), raw.bytes.size()));
}

// Intermediate bytes as decimal numbers: "{ 40, 41 }", or "{  }" for none.
struct DecimalList {
  std::span<const uint8_t> bytes;
};
inline void logWrite(c::sys::LogEmitter& e, DecimalList list) {
  e.write("{ ");
  for (size_t i = 0; i < list.bytes.size(); i++) {
    if (i > 0) e.write(", ");
    log::logWrite(e, static_cast<unsigned>(list.bytes[i]));
  }
  e.write(" }");
}

}  // namespace brivant::terminal::stream
