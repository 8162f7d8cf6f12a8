/*
 * Turns the text of a glyph registration into checked options and a decoded outline, in two
 * separate steps. parseRegister splits the body, validates the options and hands back the payload
 * still in base64. decodeGlyfPayload then decodes that payload into two lists the caller owns,
 * which fill the entry's empty outline. No state is kept between calls, and each failure is a
 * GlyphError that reason() turns into reply text.
 */
#include "kitty/glyph_request.h"

#include <array>
#include <cstring>

#include "page/fraction.h"
#include "simd/base64.h"

namespace brivant::terminal::apc::glyph::request {

// The point limit follows from this size: 65536 / 12 allows 5461 points, so a larger Point would
// lower what a glyph may hold.
static_assert(sizeof(Glossary::Point) == 12);

std::string_view reason(GlyphError e) {
  switch (e) {
    case GlyphError::OutOfNamespace:
      return "out_of_namespace";
    case GlyphError::CompositeUnsupported:
      return "composite_unsupported";
    case GlyphError::HintingUnsupported:
      return "hinting_unsupported";
    case GlyphError::PayloadTooLarge:
      return "payload_too_large";
    case GlyphError::OutOfMemory:
      return "out_of_memory";
    // These three have no reason string of their own and share the general one below.
    case GlyphError::MalformedPayload:
    case GlyphError::InvalidOptions:
    case GlyphError::UnsupportedFormat:
      break;
  }
  return "malformed_payload";
}

// Items without '=' are skipped, and only the first '=' splits, so a value may contain more of
// them. The result is a view into `options` and lives only as long as that text.
std::optional<std::string_view> optionValue(std::string_view options, std::string_view key) {
  std::optional<std::string_view> found;
  size_t at = 0;
  // With `<=` an empty item after a final ';' is still visited; the step to end + 1 then passes
  // the size and ends the loop.
  while (at <= options.size()) {
    size_t end = options.find(';', at);
    if (end == std::string_view::npos) end = options.size();
    const std::string_view item = options.substr(at, end - at);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && item.substr(0, eq) == key) found = item.substr(eq + 1);
    at = end + 1;
  }
  return found;
}

// Gives none for an empty text, a lone '+', a foreign character or a value above `max`. An
// underscore may not lead (even after '+') or trail, but runs of them inside are skipped.
std::optional<uint64_t> parseNumber(std::string_view s, unsigned base, uint64_t max) {
  if (s == "-0") return 0;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c == '_') continue;
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    v = v * base + d;
    // Checking after each digit keeps v at or below `max` before the next multiplication. With
    // `max` below 2^60, v * 16 + 15 still fits 64 bits; the callers here pass at most UINT32_MAX.
    if (v > max) return std::nullopt;
  }
  return v;
}

namespace {

// Reads big-endian fields out of the decoded glyph; every read past the end fails.
struct Reader {
  std::span<const uint8_t> data;
  size_t at = 0;

  // A failed read leaves both `out` and the position unchanged, as in u16.
  bool u8(uint8_t& out) {
    if (at >= data.size()) return false;
    out = data[at++];
    return true;
  }
  bool u16(uint16_t& out) {
    if (data.size() - at < 2 || at > data.size()) return false;
    out = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    at += 2;
    return true;
  }
};

// One list of the outline, refused above the per-list limit.
template <class T>
GlyphResult<std::span<T>> allocList(Allocator alloc, size_t n) {
  // The limit is in bytes, so it differs by element: 32768 end points, 5461 points or 65536 flags.
  // Dividing instead of multiplying avoids overflow.
  if (n > kMaxGlyfBytes / sizeof(T)) return std::unexpected(GlyphError::PayloadTooLarge);
  auto r = alloc.alloc<T>(n);
  if (!r) return std::unexpected(GlyphError::OutOfMemory);
  return *r;
}

// Adds one coordinate delta to `running` as the flag's short and same bits say.
bool readDelta(Reader& r, uint8_t flag, uint8_t short_bit, uint8_t same_bit, int32_t& running) {
  // With the short bit, one byte holds the magnitude and the same bit means positive: flag 0x33
  // and byte 100 give x +100, flag 0x27 and byte 50 give x -50. Without it, the same bit means
  // delta 0 and no bytes read, and a clear same bit means a signed 16-bit word.
  int64_t delta = 0;
  if (flag & short_bit) {
    uint8_t b;
    if (!r.u8(b)) return false;
    delta = (flag & same_bit) ? b : -int64_t(b);
  } else if (!(flag & same_bit)) {
    uint16_t w;
    if (!r.u16(w)) return false;
    delta = static_cast<int16_t>(w);
  }
  // The sum is made in 64 bits so that leaving the int32_t range is detected instead of
  // overflowing.
  const int64_t v = int64_t(running) + delta;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  running = static_cast<int32_t>(v);
  return true;
}

// Reads the contour count, end points, instruction length, flags, x deltas and y deltas strictly
// in that order, since each part's length depends on those before it. Bytes left over after the
// last y are ignored.
GlyphResult<Glossary::Outline> decodeGlyph(Allocator alloc, std::span<const uint8_t> data) {
  constexpr auto malformed = std::unexpected(GlyphError::MalformedPayload);
  if (data.size() < 10) return malformed;
  const int16_t contours = static_cast<int16_t>(data[0] << 8 | data[1]);
  if (contours < 0) return std::unexpected(GlyphError::CompositeUnsupported);
  // Starts at 10 to skip the contour count and the four 16-bit bounding box fields; the size check
  // above guarantees those bytes exist.
  Reader r{data, 10};
  if (contours == 0) {
    uint16_t ilen;
    // An empty glyph may stop before the instruction length, so a failed read here is accepted;
    // only a length that is present and non-zero is refused.
    if (r.u16(ilen) && ilen != 0) return std::unexpected(GlyphError::HintingUnsupported);
    return Glossary::Outline{};
  }
  Glossary::Outline out;
  auto ends = allocList<uint16_t>(alloc, static_cast<size_t>(contours));
  if (!ends) return std::unexpected(ends.error());
  out.contour_end_points = *ends;
  // Usable from the first allocation on: `out.points` is an empty span until its own allocation
  // succeeds.
  auto failed = [&](GlyphError e) {
    alloc.free(out.contour_end_points);
    alloc.free(out.points);
    return std::unexpected(e);
  };
  for (size_t i = 0; i < out.contour_end_points.size(); i++) {
    uint16_t e;
    if (!r.u16(e)) return failed(GlyphError::MalformedPayload);
    // Strictly rising end points give every contour at least one point and make the last one the
    // highest index, from which the point count is derived.
    if (i > 0 && e <= out.contour_end_points[i - 1]) return failed(GlyphError::MalformedPayload);
    out.contour_end_points[i] = e;
  }
  uint16_t ilen;
  if (!r.u16(ilen)) return failed(GlyphError::MalformedPayload);
  if (ilen != 0) return failed(GlyphError::HintingUnsupported);
  const size_t count = size_t(out.contour_end_points.back()) + 1;
  auto points = allocList<Glossary::Point>(alloc, count);
  if (!points) return failed(points.error());
  out.points = *points;

  // Up to 4096 flags stay on the stack; only glyphs of 4097 to 5461 points need a further
  // allocation.
  std::array<uint8_t, 4096> stack_flags;
  std::span<uint8_t> flags;
  if (count <= stack_flags.size()) {
    flags = std::span(stack_flags).first(count);
  } else {
    auto f = allocList<uint8_t>(alloc, count);
    if (!f) return failed(f.error());
    flags = *f;
  }
  // Every exit after the flags exist must go through here, as `failed` alone would not free a flag
  // list taken from the allocator.
  auto done = [&](std::optional<GlyphError> e) -> GlyphResult<Glossary::Outline> {
    if (flags.data() != stack_flags.data()) alloc.free(flags);
    if (e) return failed(*e);
    return out;
  };
  for (size_t i = 0; i < count;) {
    uint8_t f;
    if (!r.u8(f)) return done(GlyphError::MalformedPayload);
    flags[i++] = f;
    if (f & 0x08) {
      uint8_t repeat;
      if (!r.u8(repeat)) return done(GlyphError::MalformedPayload);
      // `i` already counts the flag itself, so count - i is the room left. With 2 points, a repeat
      // of 2 after the first flag exceeds the 1 remaining and is refused before memset could write
      // past the list.
      if (repeat > count - i) return done(GlyphError::MalformedPayload);
      std::memset(flags.data() + i, f, repeat);
      i += repeat;
    }
  }
  // The TrueType layout: every x delta, then every y delta.
  int32_t x = 0;
  // The flags must be complete before this loop, because they decide how many bytes each x takes
  // and so where the y deltas begin.
  for (size_t i = 0; i < count; i++) {
    if (!readDelta(r, flags[i], 0x02, 0x10, x)) return done(GlyphError::MalformedPayload);
    out.points[i].x = x;
    out.points[i].on_curve = (flags[i] & 0x01) != 0;
  }
  int32_t y = 0;
  for (size_t i = 0; i < count; i++) {
    if (!readDelta(r, flags[i], 0x04, 0x20, y)) return done(GlyphError::MalformedPayload);
    out.points[i].y = y;
  }
  return done(std::nullopt);
}

}  // namespace

GlyphResult<Glossary::Outline> decodeGlyfPayload(Allocator alloc, std::string_view payload) {
  if (payload.size() % 4 != 0) return std::unexpected(GlyphError::MalformedPayload);
  // Four characters give three bytes, less one for each '=' at the end: 16 characters ending in
  // "==" give 10. The size is thus known, and both limits checked, before anything is allocated.
  size_t size = payload.size() / 4 * 3;
  if (!payload.empty() && payload.back() == '=') size--;
  if (payload.size() >= 2 && payload[payload.size() - 2] == '=') size--;
  if (size > kMaxGlyfBytes) return std::unexpected(GlyphError::PayloadTooLarge);
  if (size < 10) return std::unexpected(GlyphError::MalformedPayload);
  // The decoded bytes come from the terminal's allocator, not the stack of the feeding thread.
  auto buf = alloc.alloc<uint8_t>(size);
  if (!buf) return std::unexpected(GlyphError::OutOfMemory);
  auto decoded = simd::base64::decodeStrict(*buf, payload, false);
  GlyphResult<Glossary::Outline> out =
      decoded ? decodeGlyph(alloc, *decoded) : std::unexpected(GlyphError::MalformedPayload);
  // The outline has lists of its own and no view into this buffer, so it can go on success and
  // failure alike.
  alloc.free(*buf);
  return out;
}

// Fails with InvalidOptions on the first value it cannot read. Several names share a code:
// "height" and "advance" give 0, "contain" and "cover" give 2.
GlyphResult<Glossary::Constraint> constraintFromRegister(std::optional<std::string_view> size,
                                                         std::optional<std::string_view> align,
                                                         std::optional<std::string_view> pad) {
  constexpr auto invalid = std::unexpected(GlyphError::InvalidOptions);
  Glossary::Constraint c;
  if (size) {
    if (*size == "height" || *size == "advance")
      c.size = 0;
    else if (*size == "contain" || *size == "cover")
      c.size = 2;
    else if (*size == "stretch")
      c.size = 4;
    else
      return invalid;
  }
  if (align) {
    const size_t comma = align->find(',');
    if (comma == std::string_view::npos) return invalid;
    const std::string_view h = align->substr(0, comma);
    // All text after the first comma is the vertical part, so "a,b,c" is refused because "b,c"
    // matches no name.
    const std::string_view v = align->substr(comma + 1);
    auto code = [](std::string_view s, bool vertical) -> std::optional<uint8_t> {
      if (s == "start") return 1;
      if (s == "center") return 3;
      if (s == "end") return 2;
      // "baseline" is accepted only vertically, where it gets the same code as "start".
      if (vertical && s == "baseline") return 1;
      return std::nullopt;
    };
    auto hc = code(h, false);
    auto vc = code(v, true);
    if (!hc || !vc) return invalid;
    c.align_horizontal = *hc;
    c.align_vertical = *vc;
  }
  if (pad) {
    double p[4];
    std::string_view rest = *pad;
    for (size_t i = 0; i < 4; i++) {
      const size_t comma = rest.find(',');
      // Requires a comma after each of the first three numbers and none after the fourth, so both
      // shorter and longer lists fail.
      if ((comma == std::string_view::npos) != (i == 3)) return invalid;
      auto f = fraction::parse(rest.substr(0, comma));
      if (!f) return invalid;
      p[i] = *f;
      if (comma != std::string_view::npos) rest = rest.substr(comma + 1);
    }
    // Paddings that together use up a whole axis are dropped, not refused: "0.5,0,0.5,0" sums to 1
    // for the first and third, so all four stay 0.
    if (!(p[0] + p[2] >= 1 || p[1] + p[3] >= 1)) {
      for (size_t i = 0; i < 4; i++) c.pad[i] = p[i];
    }
  }
  return c;
}

// The payload is a view into `body`, which must outlive the result. A codepoint outside the
// Private Use Areas still parses; inNamespace is a separate question.
GlyphResult<Register> parseRegister(std::string_view body, uint32_t& cp) {
  const size_t last = body.rfind(';');
  Register reg;
  // Without any ';' the whole body counts as payload, and the request then fails for want of a cp.
  const std::string_view options = last == std::string_view::npos ? "" : body.substr(0, last);
  reg.payload = last == std::string_view::npos ? body : body.substr(last + 1);
  constexpr auto invalid = std::unexpected(GlyphError::InvalidOptions);
  auto cpv = optionValue(options, "cp");
  auto cpn = cpv ? parseNumber(*cpv, 16, 0x1FFFFF) : std::nullopt;
  if (!cpn) return std::unexpected(GlyphError::MalformedPayload);
  cp = reg.cp = static_cast<uint32_t>(*cpn);
  auto fmt = optionValue(options, "fmt").value_or("glyf");
  if (fmt != "glyf" && fmt != "colrv0" && fmt != "colrv1") return invalid;
  auto u32 = [&](std::string_view key, uint32_t fallback) -> std::optional<uint32_t> {
    auto v = optionValue(options, key);
    if (!v) return fallback;
    auto n = parseNumber(*v, 10, UINT32_MAX);
    if (!n) return std::nullopt;
    return static_cast<uint32_t>(*n);
  };
  auto upm = u32("upm", 1000);
  if (!upm) return invalid;
  // The advance and line height default to upm, not to 1000: "upm=2048" alone sets all three to
  // 2048.
  auto aw = u32("aw", *upm);
  auto lh = u32("lh", *upm);
  if (!aw || !lh || *upm == 0 || *aw == 0 || *lh == 0) return invalid;
  reg.entry.upm = *upm;
  reg.entry.aw = *aw;
  reg.entry.lh = *lh;
  if (auto w = optionValue(options, "width")) {
    if (*w == "1")
      reg.entry.width = 1;
    else if (*w == "2")
      reg.entry.width = 2;
    else
      return invalid;
  }
  auto c = constraintFromRegister(optionValue(options, "size"), optionValue(options, "align"),
                                  optionValue(options, "pad"));
  if (!c) return std::unexpected(c.error());
  reg.entry.constraint = *c;
  // Tested last, so a colrv0 or colrv1 request with a bad option reports InvalidOptions, and
  // UnsupportedFormat only when all else is valid.
  if (fmt != "glyf") return std::unexpected(GlyphError::UnsupportedFormat);
  return reg;
}

}  // namespace brivant::terminal::apc::glyph::request
