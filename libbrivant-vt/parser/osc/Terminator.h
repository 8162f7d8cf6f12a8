// How an OSC ended. Kept with every command that may be answered, because a reply ends the same
// way as its request. Split from osc.h so the command payload headers can use it.
#pragma once

#include <cstdint>
#include <optional>

namespace brivant::terminal::osc {

enum class Terminator : uint8_t { st = 0, bel = 1 };

// BEL gives bel; any other byte, or none, gives st.
constexpr Terminator terminatorFrom(std::optional<uint8_t> byte) {
  return byte && *byte == 0x07 ? Terminator::bel : Terminator::st;
}

}  // namespace brivant::terminal::osc
