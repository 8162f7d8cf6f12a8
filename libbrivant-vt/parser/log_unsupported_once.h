// Reports unsupported or malformed input only the first time its key is seen in the process.
// All messages share one table of 16 keys; once 16 distinct keys are claimed nothing more is
// logged. Slots are claimed atomically, so each key is logged at most once across threads.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/log.h"

namespace brivant::terminal::stream::logUnsupportedOnce {

inline constexpr log::Logger kLog = log::scoped("stream");

// True for the one call that claims the key's slot (whether or not a sink is installed).
bool claim(uint16_t key);

// Empties the key table. Internal, for tests.
void resetForTesting();

template <class... Parts>
void report(uint16_t key, const Parts&... parts) {
  if (claim(key)) kLog.warn(parts...);
}

// One member per message; debug forms are any type with a logWrite overload.
inline void c1Control(uint32_t codepoint) {
  report(128, "ignoring UTF-8-decoded C1 controls, first: 0x", log::Hex{codepoint});
}
inline void oscChangeIcon(std::string_view icon) {
  report(0, "OSC 1 (change icon) received and ignored icon=", icon);
}
inline void invalidC0(uint8_t byte) {
  report(byte, "invalid C0 character, ignoring: 0x", log::Hex{byte});
}
template <class Esc>
void unimplementedEsc(uint8_t final_byte, const Esc& seq) {
  report(final_byte, "unimplemented ESC action: ", seq);
}
inline void unknownSgrIntermediate(uint8_t intermediate) {
  report(intermediate, "unknown CSI m with intermediate: ", static_cast<unsigned>(intermediate));
}
inline void unimplementedMode(uint16_t mode) { report(mode, "unimplemented mode: ", mode); }
template <class Csi>
void invalidDeviceAttributes(uint16_t first_param, const Csi& seq) {
  report(first_param, "invalid device attributes command: ", seq);
}
template <class Csi>
void unimplementedCsiT(uint16_t first_param, const Csi& seq) {
  report(first_param, "ignoring CSI t with unimplemented parameter: ", seq);
}
template <class Csi>
void csiTExtraParams(uint16_t which, const Csi& seq) {
  report(which, "ignoring CSI 22/23 t with extra parameters: ", seq);
}

}  // namespace brivant::terminal::stream::logUnsupportedOnce
