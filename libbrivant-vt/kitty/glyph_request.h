// Requests of the glyph registration protocol (APC "25a1;"): the verb and options of a
// request, the decoder of the TrueType simple-glyph outline a registration carries, and the
// layout options turned into the glyph's render constraint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kitty/glyph.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::apc::glyph::request {

// The protocol's own failures, each answered with a reason.
enum class GlyphError : uint8_t {
  OutOfNamespace,
  PayloadTooLarge,
  MalformedPayload,
  CompositeUnsupported,
  HintingUnsupported,
  InvalidOptions,
  UnsupportedFormat,
  OutOfMemory,
};

std::string_view reason(GlyphError e);

template <class T>
using GlyphResult = std::expected<T, GlyphError>;

// Most decoded bytes of an outline, and most bytes of any one list it is decoded into.
inline constexpr size_t kMaxGlyfBytes = 65536;

// The value of the last `key`=value item among the ';'-separated `options`; none when absent.
std::optional<std::string_view> optionValue(std::string_view options, std::string_view key);

// A number in base 10 or 16 with an optional '+' and '_' between digits; "-0" reads as 0.
std::optional<uint64_t> parseNumber(std::string_view text, unsigned base, uint64_t max);

// Whether a glyph may be registered for `cp` (the three Private Use Areas).
constexpr bool inNamespace(uint32_t cp) {
  return (cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0xFFFFD) ||
         (cp >= 0x100000 && cp <= 0x10FFFD);
}

// Decodes the base64 outline `payload` into lists from `alloc`: at most 65536 decoded bytes,
// decoded into a buffer from `alloc` (freed before returning), each list at most 65536 bytes.
// Nothing stays allocated on failure.
[[nodiscard]] GlyphResult<Glossary::Outline> decodeGlyfPayload(Allocator alloc,
                                                               std::string_view payload);

// The render constraint of the size, align and pad options (an absent option keeps its
// default).
[[nodiscard]] GlyphResult<Glossary::Constraint> constraintFromRegister(
    std::optional<std::string_view> size, std::optional<std::string_view> align,
    std::optional<std::string_view> pad);

// A register request's options read and checked (all but the outline).
struct Register {
  uint32_t cp = 0;
  Glossary::Entry entry;  // outline still empty
  std::string_view payload;
};
// `body` is the request after "r;"; `cp` is stored even when a later option fails.
[[nodiscard]] GlyphResult<Register> parseRegister(std::string_view body, uint32_t& cp);

}  // namespace brivant::terminal::apc::glyph::request
