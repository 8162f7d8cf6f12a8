/*
 * Sorts an APC string by its first bytes and stores the rest in the matching capture. The
 * handler's state variant holds the one active capture: start puts it into identification,
 * identify replaces it with a kitty, glyph, unknown or ignoring state, and later bytes go to that
 * state. takeCommand moves the captured data into a Command and leaves the handler inactive.
 * Replacing the state destroys its old contents, so references into it must not be used
 * afterwards.
 */
#include "parser/apc.h"

#include <algorithm>

namespace brivant::terminal::apc {

namespace {

constexpr std::array<uint8_t, 4> kGlyphPrefix = {'2', '5', 'a', '1'};

}  // namespace

void UnknownBuilder::append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // With limit 100, 60 bytes held and 50 arriving, room is 40: 40 bytes are stored, 10 are dropped
  // and truncated is set.
  const uint64_t room = limit > buffer.size() ? limit - buffer.size() : 0;
  size_t take = bytes.size();
  if (take > room) {
    take = static_cast<size_t>(room);
    truncated = true;
  }
  if (take == 0) return;
  const size_t needed = buffer.size() + take;
  if (needed > buffer.capacity()) {
    // Doubling keeps repeated one-byte appends cheap. The cap at limit never falls below needed,
    // because take was already cut to the room left.
    const uint64_t cap =
        std::min<uint64_t>(std::max<uint64_t>(needed, uint64_t{buffer.capacity()} * 2), limit);
    if (!buffer.ensureTotalCapacityPrecise(static_cast<size_t>(cap))) {
      // If memory runs out, this whole piece is dropped but the earlier bytes are kept.
      truncated = true;
      return;
    }
  }
  // Cannot fail: the room is there.
  (void)buffer.appendSlice(bytes.first(take));
}

void Command::deinit(Allocator) {
  if (auto* k = std::get_if<kitty::graphics_command::Command>(&value)) {
    k->payloadBuffer().deinit();
  } else if (auto* g = std::get_if<GlyphRequest>(&value)) {
    g->payload.deinit();
  } else if (auto* u = std::get_if<UnknownCapture>(&value)) {
    u->bytes.deinit();
  }
}

// Neither span may point into the current state, because emplace destroys it before the bytes are
// appended.
void Handler::beginUnknown(Allocator alloc, std::span<const uint8_t> bytes,
                           std::span<const uint8_t> more) {
  if (unknown_capture_limit == 0) {
    state.value.emplace<Ignore>();
    return;
  }
  auto& builder = state.value.emplace<UnknownBuilder>(alloc, unknown_capture_limit);
  builder.append(bytes);
  builder.append(more);
}

// Destroys the kitty parser, so callers must return without using it again. The rest of the string
// is then ignored.
void Handler::kittyFailed(Error err) {
  kLog.warn("kitty graphics protocol error: ", err);
  state.value.emplace<Ignore>();
}

// Unlike an unknown capture, a glyph payload is all or nothing: passing the limit or failing to
// allocate discards it. After that the glyph reference is no longer valid.
void Handler::glyphAppend(GlyphCapture& glyph, std::span<const uint8_t> bytes) {
  auto grow = [&]() -> Result<void> {
    const uint64_t needed = uint64_t{glyph.buffer.size()} + bytes.size();
    if (needed > glyph.limit) return fail(Error::OutOfMemory);
    if (needed > glyph.buffer.capacity()) {
      // Leaves spare space for later bytes: 100 needed bytes reserve 100 + 50 + 128 = 278. The
      // limit applies to the bytes held, not to this capacity.
      BRIVANT_TRY(
          glyph.buffer.ensureTotalCapacityPrecise(static_cast<size_t>(needed + needed / 2 + 128)));
    }
    return glyph.buffer.appendSlice(bytes);
  };
  if (auto r = grow(); !r) {
    kLog.warn("glyph protocol error: ", r.error());
    state.value.emplace<Ignore>();
  }
}

void Handler::identify(Allocator alloc, Identify& id, uint8_t byte) {
  // 'G' counts only as the first byte. When kitty graphics are off the string is ignored, not
  // passed to the unknown capture.
  if (byte == 'G' && id.count == 0) {
    if (kitty_graphics_enabled) {
      state.value.emplace<kitty::graphics_command::Parser>(alloc, kittyLimit());
    } else {
      state.value.emplace<Ignore>();
    }
    return;
  }
  const std::span<const uint8_t> prefix(id.prefix.data(), id.count);
  if (byte == ';') {
    // Holds only after exactly "25a1"; the ';' itself is not stored. "25;" falls through and is
    // captured as unknown, with its ';'.
    if (std::ranges::equal(prefix, kGlyphPrefix)) {
      if (glyph_enabled) {
        state.value.emplace<GlyphCapture>(alloc, glyphLimit());
      } else {
        state.value.emplace<Ignore>();
      }
      return;
    }
    // beginUnknown replaces the state, so the prefix is copied out first.
    const Identify held = id;
    beginUnknown(alloc, std::span(held.prefix.data(), held.count), std::span(&byte, 1));
    return;
  }
  if (id.count < 4) {
    const uint8_t pos = id.count;
    id.prefix[pos] = byte;
    id.count++;
    // With capturing on, the first mismatch settles the kind: "25x" starts an unknown capture
    // holding all three bytes. With it off, up to four bytes are simply counted.
    if (unknown_capture_limit != 0 && byte != kGlyphPrefix[pos]) {
      const Identify held = id;
      beginUnknown(alloc, std::span(held.prefix.data(), held.count), {});
    }
    return;
  }
  // A fifth byte other than ';', as in "25a1x", rules out a glyph, so all five bytes go to the
  // unknown capture.
  const Identify held = id;
  beginUnknown(alloc, std::span(held.prefix.data(), held.count), std::span(&byte, 1));
}

void Handler::feed(Allocator alloc, uint8_t byte) {
  switch (state.tag()) {
    case StateTag::inactive:
    case StateTag::ignore:
      return;
    case StateTag::identify:
      return identify(alloc, std::get<Identify>(state.value), byte);
    case StateTag::kitty_graphics:
      if (auto r = std::get<kitty::graphics_command::Parser>(state.value).feed(byte); !r) {
        kittyFailed(r.error());
      }
      return;
    case StateTag::glyph:
      return glyphAppend(std::get<GlyphCapture>(state.value), std::span(&byte, 1));
    case StateTag::unknown:
      return std::get<UnknownBuilder>(state.value).append(std::span(&byte, 1));
  }
}

void Handler::feedSlice(Allocator alloc, std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size() && state.tag() == StateTag::identify) feed(alloc, bytes[i++]);
  // If bytes are left here the kind is settled, because the loop stops early only once the state
  // is no longer identify.
  const auto rest = bytes.subspan(i);
  if (rest.empty()) return;
  switch (state.tag()) {
    case StateTag::inactive:
    case StateTag::ignore:
    case StateTag::identify:
      return;
    case StateTag::kitty_graphics: {
      auto& parser = std::get<kitty::graphics_command::Parser>(state.value);
      size_t k = 0;
      // Control data needs the parser's byte-by-byte reading; once it reaches the payload state,
      // the remainder is added in one piece.
      while (k < rest.size() && parser.state != kitty::graphics_command::Parser::State::payload) {
        if (auto r = parser.feed(rest[k++]); !r) return kittyFailed(r.error());
      }
      if (k < rest.size()) {
        if (auto r = parser.appendPayload(rest.subspan(k)); !r) return kittyFailed(r.error());
      }
      return;
    }
    case StateTag::glyph:
      return glyphAppend(std::get<GlyphCapture>(state.value), rest);
    case StateTag::unknown:
      return std::get<UnknownBuilder>(state.value).append(rest);
  }
}

Result<std::optional<Command>> Handler::takeCommand() {
  std::optional<Command> out;
  switch (state.tag()) {
    case StateTag::inactive:
    case StateTag::ignore:
    case StateTag::identify:
      break;
    case StateTag::kitty_graphics: {
      auto done = std::get<kitty::graphics_command::Parser>(state.value).complete();
      if (!done) {
        // The error lives in done, so the parser can be destroyed before the error is returned.
        state.deinit();
        return fail(done.error());
      }
      out.emplace(Command{std::move(*done)});
      break;
    }
    case StateTag::glyph:
      out.emplace(Command{GlyphRequest{std::move(std::get<GlyphCapture>(state.value).buffer)}});
      break;
    case StateTag::unknown: {
      auto& builder = std::get<UnknownBuilder>(state.value);
      out.emplace(Command{UnknownCapture{std::move(builder.buffer), builder.truncated}});
      break;
    }
  }
  // The buffers have been moved into out by now, so clearing the state does not free the command's
  // data. The caller owns it from here.
  state.deinit();
  return out;
}

}  // namespace brivant::terminal::apc
