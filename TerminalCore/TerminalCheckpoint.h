// The byte form of a whole terminal engine: the magic "VESKSN01", the length of the metadata
// (big-endian u32), the metadata (the pane's activity as JSON), then the terminal library's own
// snapshot to the end of the record. No checksum of its own: the library snapshot carries its
// record checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "TerminalCore/TerminalActivity.h"

namespace vesk::TerminalCheckpoint {

inline constexpr std::string_view magic = "VESKSN01";
// The longest metadata a reader accepts.
inline constexpr size_t maximumMetadataBytes = 16384;

struct Record {
  TerminalActivity activity;
  // The library snapshot: a view into the bytes given to read().
  std::span<const uint8_t> snapshot;
};

// The record of `activity` and a library snapshot. Where the activity's JSON would exceed
// what a reader accepts, its longest texts (last command, title, directory) are cut at a
// character boundary until it fits, so that every record written can be read back.
std::vector<uint8_t> write(TerminalActivity activity, std::span<const uint8_t> snapshot);

// The parts of a record. Throws TerminalError::engine("invalid checkpoint header") for fewer
// than 13 bytes or another magic, TerminalError::engine("invalid checkpoint metadata") for
// metadata over the limit or one that leaves no snapshot byte, and std::invalid_argument for
// metadata that is not an activity record.
Record read(std::span<const uint8_t> data);

}  // namespace vesk::TerminalCheckpoint
