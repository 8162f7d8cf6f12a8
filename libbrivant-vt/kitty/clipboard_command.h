// Requests of the kitty clipboard protocol (OSC 5522): the metadata items, the base64 values
// they carry and the base64 payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::kitty::clipboard_command {

// Whether a MIME type names plain text as OSC 52 and text pastes take it: "text/plain",
// "text/plain;charset=utf-8", "UTF8_STRING", "TEXT" or "STRING", exactly.
bool isTextMime(std::span<const uint8_t> mime);

enum class Operation : uint8_t { read = 0, walias = 1, wdata = 2, write = 3 };

struct Metadata {
  // The raw values of the keys the protocol reads; empty when absent.
  struct Raw {
    std::string_view type, loc, id, mime, pw, name;

    // Splits the ':'-separated key=value items; an item without '=' (an empty one included)
    // makes the whole metadata invalid. A later item overwrites an earlier one.
    static std::optional<Raw> parse(std::string_view metadata);
  };

  static std::optional<Operation> operation(const Raw& raw);
  static std::optional<Operation> operation(std::string_view metadata) {
    auto raw = Raw::parse(metadata);
    return raw ? operation(*raw) : std::nullopt;
  }

  // Decodes a padded base64 value into an owned buffer that must be UTF-8 and at most `max`
  // bytes. Errors: Overflow (too long, checked first on the text), Base64Invalid, InvalidText
  // (not UTF-8), OutOfMemory. Nothing stays allocated on failure.
  [[nodiscard]] static Result<std::span<uint8_t>> decodeValue(Allocator alloc,
                                                              std::string_view value, size_t max);
};

struct Payload {
  // Decodes a padded base64 payload into an owned buffer. Errors: Base64Invalid, OutOfMemory.
  [[nodiscard]] static Result<std::span<uint8_t>> init(Allocator alloc, std::string_view payload);
};

}  // namespace brivant::terminal::kitty::clipboard_command
