/*
 * Turns one pointer event into at most one terminal mouse report, in a fixed order: filter by
 * tracking mode, check bounds, convert to a cell, drop repeated motion, build the button code,
 * write the bytes. The early returns come before the first put, so a rejected event leaves the
 * writer untouched. The state carried between calls is enc.last_cell, used when track_last_cell is
 * on; the rest of the encoder is read as settings. Pixel arithmetic runs in double, and index and
 * roundPixel limit its results before casting to an integer.
 */
#include "input/mouse_encode.h"

#include <algorithm>
#include <cmath>

#include "input/key.h"
#include "lib/log.h"
#include "lib/utf8.h"

namespace brivant::input::mouse_encode {

namespace {

constexpr log::Logger kLog = log::scoped("mouse_encode");

// trunc(v) for v >= 0, clamped to [0, max]; NaN and negatives give 0.
uint32_t index(double v, uint32_t max) {
  // Negated so that NaN, which fails v > 0, also leaves here; casting NaN to an integer is
  // undefined.
  if (!(v > 0)) return 0;
  if (v >= static_cast<double>(max)) return max;
  return static_cast<uint32_t>(v);
}

// Cell counts and indices are 16-bit.
constexpr uint32_t kMaxIndex = 0xFFFF;

uint32_t count(uint32_t total, uint32_t before, uint32_t after, uint32_t cell) {
  // In double the difference can fall below zero where unsigned subtraction would wrap: 10 - 20 -
  // 20 gives -30, hence no cells.
  const double span = static_cast<double>(total) - before - after;
  // The cap is 65536, not 65535, because toCell subtracts one to get the last index.
  return index(std::max(span, 0.0) / cell, kMaxIndex + 1);
}

// round(v), half away from zero, for the SGR-pixels report (kept inside i64 range).
int64_t roundPixel(double v) {
  if (std::isnan(v)) return 0;
  v = std::clamp(v, -9.0e15, 9.0e15);
  return static_cast<int64_t>(std::round(v));
}

void signedDecimal(BoundedWriter& w, int64_t v) {
  if (v < 0) {
    w.put('-');
    w.decimal(static_cast<uint64_t>(-v));
  } else {
    w.decimal(static_cast<uint64_t>(v));
  }
}

void utf8(BoundedWriter& w, uint32_t cp) {
  char buf[4];
  const size_t n = lib::utf8::encode(cp, buf);
  w.put(std::string_view(buf, n));
}

bool reported(TrackingMode mode, const MouseEvent& ev) {
  switch (mode) {
    case TrackingMode::off:
      return false;
    case TrackingMode::x10:
      return ev.action == Action::press && ev.button && *ev.button >= 1 && *ev.button <= 3;
    case TrackingMode::normal:
      return ev.action != Action::motion;
    case TrackingMode::button:
      return ev.button.has_value();
    case TrackingMode::any:
      return true;
  }
  return false;
}

}  // namespace

std::optional<uint32_t> buttonCode(uint8_t button) {
  switch (button) {
    case 1:
      return 0;
    case 2:
      // Buttons 2 and 3 trade places: 2 (right) carries code 2 and 3 (middle) carries code 1.
      return 2;
    case 3:
      return 1;
    case 4:
      return 64;
    case 5:
      return 65;
    case 6:
      return 66;
    case 7:
      return 67;
    case 8:
      return 128;
    case 9:
      return 129;
    default:
      return std::nullopt;
  }
}

Cell toCell(const Size& s, double x, double y) {
  const uint32_t columns = count(s.screen_width, s.padding_left, s.padding_right, s.cell_width);
  const uint32_t rows = count(s.screen_height, s.padding_top, s.padding_bottom, s.cell_height);
  const uint32_t last_column = std::min(columns == 0 ? 0 : columns - 1, kMaxIndex);
  const uint32_t last_row = std::min(rows == 0 ? 0 : rows - 1, kMaxIndex);
  Cell c;
  c.column = static_cast<uint16_t>(index((x - s.padding_left) / s.cell_width, last_column));
  c.row = static_cast<uint16_t>(index((y - s.padding_top) / s.cell_height, last_row));
  return c;
}

void encode(BoundedWriter& w, Encoder& enc, const MouseEvent& ev) {
  if (!reported(enc.tracking, ev)) return;

  const Size& s = enc.size;
  const double x = ev.x;
  const double y = ev.y;
  // Releases skip the bounds check, so a program that saw the press also learns of a release
  // outside the surface.
  if (ev.action != Action::release) {
    const bool inside = x >= 0 && x <= s.screen_width && y >= 0 && y <= s.screen_height;
    const bool dragging =
        (enc.tracking == TrackingMode::button || enc.tracking == TrackingMode::any) &&
        enc.any_button_pressed;
    if (!inside && !dragging) return;
  }

  const Cell cell = toCell(s, x, y);
  if (enc.track_last_cell) {
    if (ev.action == Action::motion && enc.format != Format::sgr_pixels && enc.last_cell &&
        *enc.last_cell == cell) {
      return;
    }
    // Stored before any byte is written, so a retry after overflow needs the old value back, or
    // its motion would be dropped as a repeat.
    enc.last_cell = cell;
  }

  const bool sgr = enc.format == Format::sgr || enc.format == Format::sgr_pixels;
  // Code 3 means no button. It stays for buttonless motion and for releases outside the SGR
  // formats, so there even button 10 gets a release report.
  uint32_t code = 3;
  if (ev.button && (ev.action != Action::release || sgr)) {
    const auto c = buttonCode(*ev.button);
    if (!c) return;
    code = *c;
  }
  if (enc.tracking != TrackingMode::x10) {
    if (ev.mods & mods::shift) code += 4;
    if (ev.mods & mods::alt) code += 8;
    if (ev.mods & mods::ctrl) code += 16;
  }
  if (ev.action == Action::motion) code += 32;

  const char final = ev.action == Action::release ? 'm' : 'M';
  switch (enc.format) {
    case Format::x10:
      // Coordinates are sent as one byte, 33 + index: 222 gives 255, and 223 would not fit.
      if (cell.column >= 223 || cell.row >= 223) {
        kLog.info("X10 mouse format can only encode X/Y up to 223");
        return;
      }
      w.put("\x1b[M");
      w.put(static_cast<char>(32 + code));
      w.put(static_cast<char>(33 + cell.column));
      w.put(static_cast<char>(33 + cell.row));
      return;
    case Format::utf8:
      w.put("\x1b[M");
      utf8(w, 32 + code);
      utf8(w, 33u + cell.column);
      utf8(w, 33u + cell.row);
      return;
    case Format::sgr:
      w.put("\x1b[<");
      w.decimal(code);
      w.put(';');
      w.decimal(cell.column + 1u);
      w.put(';');
      w.decimal(cell.row + 1u);
      w.put(final);
      return;
    case Format::urxvt:
      w.put("\x1b[");
      w.decimal(32 + code);
      w.put(';');
      w.decimal(cell.column + 1u);
      w.put(';');
      w.decimal(cell.row + 1u);
      w.put('M');
      return;
    case Format::sgr_pixels:
      w.put("\x1b[<");
      w.decimal(code);
      w.put(';');
      // Pixel positions start at the padding edge and are not clamped to the grid, so a point
      // inside the left padding comes out negative.
      signedDecimal(w, roundPixel(x - s.padding_left));
      w.put(';');
      signedDecimal(w, roundPixel(y - s.padding_top));
      w.put(final);
      return;
  }
}

}  // namespace brivant::input::mouse_encode
