// The key and mouse encoders through the C interface, with event fields and options taken from
// the input (out-of-range values included) and a log sink installed. For every event: the size
// query, an exact buffer and one byte less must agree, and a refused encode must leave the mouse
// encoder as it was (a twin that never saw the refusals encodes the same bytes).
#include <brivant/vt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/log_sink.h"

namespace {

void discard(void*, uint32_t, const uint8_t*, size_t, const uint8_t* msg, size_t len) {
  if (len == 0 || len > 2048 || msg == nullptr) std::abort();
}

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u24() { return u16() | (uint32_t{u8()} << 16); }
};

// Encodes with a size query, an exact buffer and one byte less; returns the exact bytes. No
// encoding is longer than `most`.
template <class Encode>
std::string checked(Encode encode, size_t most = 4096) {
  size_t need = 0;
  const BrivantResultCode q = encode(nullptr, 0, &need);
  if (q != (need == 0 ? BRIVANT_SUCCESS : BRIVANT_OUT_OF_SPACE)) std::abort();
  if (need > most) std::abort();
  if (need > 0) {
    std::string small(need - 1, '\0');
    size_t len = 0;
    if (encode(reinterpret_cast<uint8_t*>(small.data()), need - 1, &len) != BRIVANT_OUT_OF_SPACE ||
        len != need) {
      std::abort();
    }
  }
  std::string exact(need, '\0');
  size_t len = 0;
  if (encode(reinterpret_cast<uint8_t*>(exact.data()), need, &len) != BRIVANT_SUCCESS ||
      len != need) {
    std::abort();
  }
  return exact;
}

BrivantTerminal* terminal() {
  static BrivantTerminal* t = [] {
    BrivantTerminal* made = nullptr;
    if (brivant_terminal_new(nullptr, &made, 40, 10) != BRIVANT_SUCCESS) std::abort();
    return made;
  }();
  return t;
}

void write(const std::string& s) {
  brivant_terminal_vt_write(terminal(), reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void fuzzKey(Reader& r) {
  BrivantKeyEvent* ev = nullptr;
  BrivantKeyEncoder* enc = nullptr;
  if (brivant_key_event_new(nullptr, &ev) != 0 || brivant_key_encoder_new(nullptr, &enc) != 0) {
    std::abort();
  }
  // The terminal's keyboard modes, set the way a program sets them.
  const uint8_t modes = r.u8();
  std::string s =
      "\x1b"
      "c";
  if (modes & 1) s += "\x1b[?1h";
  if (modes & 2) s += "\x1b[?66h";
  if (modes & 4) s += "\x1b[?67h";
  if (modes & 8) s += "\x1b[?1035l";
  if (modes & 16) s += "\x1b[>4;2m";
  if (modes & 32) s += "\x1b[?1036l";
  if (modes & 64) s += "\x1b[=" + std::to_string(r.u8() & 31) + "u";
  write(s);
  brivant_key_encoder_setopt_from_terminal(enc, terminal());

  brivant_key_event_set_action(ev, r.u8() % 4);
  brivant_key_event_set_key(ev, r.u8());
  brivant_key_event_set_mods(ev, r.u16());
  brivant_key_event_set_consumed_mods(ev, r.u16());
  brivant_key_event_set_unshifted_codepoint(ev, r.u24());
  brivant_key_event_set_composing(ev, (r.u8() & 1) != 0);
  brivant_key_event_set_utf8(ev, r.n ? r.p : nullptr, r.n);
  // Associated text goes out as decimal codepoints: at most 7 digits and a separator for each
  // byte of it, after a sequence of a few dozen bytes.
  checked(
      [&](uint8_t* buf, size_t cap, size_t* len) {
        return brivant_key_encoder_encode(enc, ev, buf, cap, len);
      },
      64 + 8 * r.n);
  brivant_key_event_free(ev);
  brivant_key_encoder_free(enc);
}

void fuzzMouse(Reader& r) {
  BrivantMouseEvent* ev = nullptr;
  BrivantMouseEncoder* enc[2] = {nullptr, nullptr};
  if (brivant_mouse_event_new(nullptr, &ev) != 0 || brivant_mouse_encoder_new(nullptr, &enc[0]) ||
      brivant_mouse_encoder_new(nullptr, &enc[1])) {
    std::abort();
  }
  const uint32_t tracking = r.u8() % 6, format = r.u8() % 6;
  const bool pressed = r.u8() & 1, track = r.u8() & 1;
  BrivantMouseEncoderSize size{};
  size.size = 36 + r.u8() % 8;  // below 40 is refused
  size.screen_width = r.u16();
  size.screen_height = r.u16();
  size.cell_width = r.u8();
  size.cell_height = r.u8();
  size.padding_top = r.u8();
  size.padding_bottom = r.u8();
  size.padding_right = r.u8();
  size.padding_left = r.u8();
  const uint32_t bad_option = 5 + r.u8();
  for (BrivantMouseEncoder* e : enc) {
    brivant_mouse_encoder_setopt(e, BRIVANT_MOUSE_ENCODER_OPT_TRACKING, &tracking);
    brivant_mouse_encoder_setopt(e, BRIVANT_MOUSE_ENCODER_OPT_FORMAT, &format);
    brivant_mouse_encoder_setopt(e, BRIVANT_MOUSE_ENCODER_OPT_SIZE, &size);
    brivant_mouse_encoder_setopt(e, BRIVANT_MOUSE_ENCODER_OPT_ANY_BUTTON_PRESSED, &pressed);
    brivant_mouse_encoder_setopt(e, BRIVANT_MOUSE_ENCODER_OPT_TRACK_LAST_CELL, &track);
    brivant_mouse_encoder_setopt(e, bad_option, &tracking);
  }
  while (r.n > 0) {
    brivant_mouse_event_set_action(ev, r.u8() % 4);
    const uint8_t button = r.u8();
    if (button == 0xFF) {
      brivant_mouse_event_clear_button(ev);
    } else {
      brivant_mouse_event_set_button(ev, button % 14);
    }
    const float x = static_cast<int16_t>(r.u16()) / 4.0f;
    const float y = static_cast<int16_t>(r.u16()) / 4.0f;
    brivant_mouse_event_set_position(ev, BrivantMousePosition{x, y});
    brivant_mouse_event_set_mods(ev, r.u8());
    const std::string a = checked([&](uint8_t* buf, size_t cap, size_t* len) {
      return brivant_mouse_encoder_encode(enc[0], ev, buf, cap, len);
    });
    uint8_t buf[128];
    size_t len = 0;
    if (brivant_mouse_encoder_encode(enc[1], ev, buf, sizeof buf, &len) != BRIVANT_SUCCESS ||
        a != std::string(reinterpret_cast<char*>(buf), len)) {
      std::abort();
    }
  }
  brivant_mouse_event_free(ev);
  brivant_mouse_encoder_free(enc[0]);
  brivant_mouse_encoder_free(enc[1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brivant::terminal::c::sys::setLogSink(&discard, nullptr);
  Reader r{data, size};
  if (r.u8() & 1) {
    fuzzMouse(r);
  } else {
    fuzzKey(r);
  }
  return 0;
}
