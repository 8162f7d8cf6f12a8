// The APC handler: recognises the kind of an APC (also SOS and PM) string from its first bytes
// and captures its payload within that kind's limits: a kitty graphics command ("G"), a glyph
// registration ("25a1;") or, when the embedder asked for it, the raw bytes of anything else.
// At the end of the string the stream handler turns what was captured into a Command and acts
// on it; this module only collects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "datastruct/ArrayList.h"
#include "kitty/graphics_command.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/log.h"
#include "parser/osc/Terminator.h"

namespace brivant::terminal::apc {

inline constexpr log::Logger kLog = log::scoped("terminal_apc");

inline constexpr uint64_t kDefaultKittyPayloadLimit = 68157440;
inline constexpr uint64_t kDefaultGlyphPayloadLimit = 1048576;

// What the embedder's unknown-sequence effect receives: the captured bytes of an APC or OSC the
// library does not know.
struct UnknownSequence {
  enum class Kind : uint8_t { apc = 0, osc = 1 };
  const uint8_t* bytes;
  size_t len;
  bool truncated;
  Kind kind;
  osc::Terminator terminator = osc::Terminator::st;  // how an OSC ended; st for an APC
};

// Captures the bytes of an unknown sequence up to `limit`; what does not fit is dropped and
// marks the capture truncated.
class UnknownBuilder {
 public:
  UnknownBuilder(Allocator alloc, uint64_t limit) : buffer(alloc), limit(limit) {}

  void append(std::span<const uint8_t> bytes);
  std::span<const uint8_t> bytes() const { return buffer.items(); }

  datastruct::ArrayList<uint8_t> buffer;
  uint64_t limit;
  bool truncated = false;
};

// The payload of a glyph registration, collected up to the glyph payload limit.
struct GlyphCapture {
  GlyphCapture(Allocator alloc, uint64_t limit) : buffer(alloc), limit(limit) {}
  datastruct::ArrayList<uint8_t> buffer;
  uint64_t limit;
};

struct Inactive {};
struct Ignore {};
struct Identify {
  uint8_t count = 0;  // 0..4
  std::array<uint8_t, 4> prefix{};
};

enum class StateTag : uint8_t {
  inactive = 0,
  ignore = 1,
  identify = 2,
  kitty_graphics = 3,
  glyph = 4,
  unknown = 5,
};

// The alternatives stand in the order of StateTag.
struct State {
  std::variant<Inactive, Ignore, Identify, kitty::graphics_command::Parser, GlyphCapture,
               UnknownBuilder>
      value;

  StateTag tag() const { return static_cast<StateTag>(value.index()); }
  // Frees what the state owns (a payload buffer) and leaves it inactive.
  void deinit() { value.emplace<Inactive>(); }
};

// A finished APC string, built from the state at its end.
struct GlyphRequest {
  datastruct::ArrayList<uint8_t> payload;  // the bytes after "25a1;"
};
struct UnknownCapture {
  datastruct::ArrayList<uint8_t> bytes;
  bool truncated;
};
struct Command {
  std::variant<kitty::graphics_command::Command, GlyphRequest, UnknownCapture> value;

  // Frees the byte payload the command owns.
  void deinit(Allocator alloc);
};

class Handler {
 public:
  State state;
  // 0: unrecognised strings are not captured.
  uint64_t unknown_capture_limit = 0;
  std::optional<uint64_t> kitty_payload_limit;
  std::optional<uint64_t> glyph_payload_limit;
  bool kitty_graphics_enabled = true;
  bool glyph_enabled = true;

  uint64_t kittyLimit() const { return kitty_payload_limit.value_or(kDefaultKittyPayloadLimit); }
  uint64_t glyphLimit() const { return glyph_payload_limit.value_or(kDefaultGlyphPayloadLimit); }

  // A new string begins: whatever the previous one held is freed and the kind is identified
  // afresh.
  void start() {
    state.deinit();
    state.value.emplace<Identify>();
  }

  // One data byte.
  void feed(Allocator alloc, uint8_t byte);
  // A run of data bytes, as feed would take them one by one, but stored in bulk once the kind
  // is known.
  void feedSlice(Allocator alloc, std::span<const uint8_t> bytes);
  // Starts the unknown capture with two pieces of bytes already received (or ignores the rest
  // of the string when capturing is off).
  void beginUnknown(Allocator alloc, std::span<const uint8_t> bytes, std::span<const uint8_t> more);

  // Ends the string: the command its state makes (none for the inactive, ignore and identify
  // states, or when the kitty command does not complete: that error is returned). The state is
  // left inactive either way.
  [[nodiscard]] Result<std::optional<Command>> takeCommand();

 private:
  void identify(Allocator alloc, Identify& id, uint8_t byte);
  void kittyFailed(Error err);
  void glyphAppend(GlyphCapture& glyph, std::span<const uint8_t> bytes);
};

}  // namespace brivant::terminal::apc
