// Reading the keys of session-host requests: integers, the size of "create" and "resize", the
// cell size of "resize" and the shell configuration of "create", each checked as the protocol
// requires before anything acts on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TerminalCore/SessionHostWire.h"
#include "TerminalCore/TerminalSize.h"

namespace vesk::session_request {

inline constexpr size_t maximumArguments = 64;
// Bytes of the compact JSON text of a "create" configuration.
inline constexpr size_t maximumConfigurationBytes = 1048575;
inline constexpr int64_t defaultColumns = 100;
inline constexpr int64_t defaultRows = 30;
inline constexpr uint32_t defaultCellWidth = 9;
inline constexpr uint32_t defaultCellHeight = 20;

// The integer under `key`; nullopt when absent or not an integer (a float, a string, a bool).
// Unsigned values beyond the signed range saturate, which every caller clamps further.
std::optional<int64_t> integer(const SessionHostMessage& message, std::string_view key);

// The string under `key`, or nullopt.
std::optional<std::string> string(const SessionHostMessage& message, std::string_view key);

// `columns` and `rows` with their defaults, clamped to 1...1000 and 1...500.
TerminalSize size(const SessionHostMessage& message);

struct CellSize {
  uint32_t width;
  uint32_t height;
};

// `cellWidth` and `cellHeight` with their defaults, clamped to 0...4294967295.
CellSize cellSize(const SessionHostMessage& message);

// min(cells × pixels, 65535), without overflow.
uint16_t pixelExtent(uint16_t cells, uint32_t pixels);

struct Configuration {
  std::string executable;
  std::string directory;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
};

// The `configuration` of a "create" when it keeps every rule: an object; `executable` and
// `directory` strings beginning with "/"; `arguments` at most 64 strings; `environment` an object
// of strings whose names are not empty and hold neither "=" nor NUL (such a name would be
// spliced into another variable or cut the environment block); compact JSON text of at most
// 1048575 bytes; no NUL in the executable, directory, arguments or environment values.
std::optional<Configuration> configuration(const SessionHostMessage& message);

}  // namespace vesk::session_request
