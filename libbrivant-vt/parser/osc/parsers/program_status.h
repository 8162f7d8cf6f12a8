// OSC 7501: program status, a query ("?") or a report of ':'-separated key=value pieces whose
// state, id, app, title and msg are validated here. The title and message travel base64-encoded;
// consumers read them from the payload with lastValue and decodeText.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::parsers::program_status {

OscCommand* parse(Parser& parser, Terminator terminator);

// The value of the last piece whose key is `key` and whose trimmed value is usable (only
// letters, digits and "+,-./=_"); nothing when there is none.
std::optional<std::string_view> lastValue(std::string_view payload, std::string_view key);

inline constexpr size_t kDecodedMax = 2048;

// Decodes a base64 value (padded when it ends with '=', else unpadded) into `out`; the text must
// be escape-safe UTF-8. Errors: InvalidText, TooLong (more than 2048 bytes decoded).
[[nodiscard]] Result<std::string_view> decodeText(std::string_view value,
                                                  std::span<uint8_t, kDecodedMax> out);

}  // namespace brivant::terminal::osc::parsers::program_status
