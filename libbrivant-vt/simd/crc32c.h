// CRC-32C (Castagnoli, reflected 0x82F63B78, preset and final XOR 0xFFFFFFFF), the checksum of
// snapshot records. Crc32c::update uses the SSE4.2 crc32 instruction when the processor has it
// (chosen once at run time) and the table-driven Software path otherwise; both give the same
// register for every input, which the tests check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace brivant::crc32c {

struct Software {
  // Slicing-by-16 over the whole run, one lane.
  static uint32_t updateSingle(uint32_t reg, std::span<const uint8_t> bytes);
  // The register advanced over n zero bytes, without reading them (O(log n)).
  static uint32_t zeroShift(uint32_t reg, uint64_t n);
  // Three interleaved lanes for runs of 4096 bytes or more, joined with zeroShift.
  static uint32_t update(uint32_t reg, std::span<const uint8_t> bytes);
};

struct Hardware {
  // Whether this processor has the SSE4.2 crc32 instruction.
  static bool available();
  // Only when available().
  static uint32_t update(uint32_t reg, std::span<const uint8_t> bytes);
};

struct Crc32c {
  // Advances a register (held reflected, preset by the caller) over a run of any length.
  static void update(uint32_t* reg, std::span<const uint8_t> bytes);
  // The finished checksum of one run (preset, update, final XOR).
  static uint32_t hash(std::span<const uint8_t> bytes) {
    uint32_t r = 0xFFFFFFFF;
    update(&r, bytes);
    return r ^ 0xFFFFFFFF;
  }
};

}  // namespace brivant::crc32c
