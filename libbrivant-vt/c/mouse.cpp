// The C mouse event and mouse encoder over the library's mouse encoding.
#include <brivant/vt.h>

#include <cstddef>
#include <cstring>

#include "c/object.h"
#include "c/terminal.h"
#include "input/mouse_encode.h"
#include "lib/allocator.h"
#include "lib/log.h"

namespace {

using brivant::Allocator;
using brivant::terminal::c::destroyObject;
using brivant::terminal::c::load;
using brivant::terminal::c::makeObject;
namespace me = brivant::input::mouse_encode;

constexpr brivant::log::Logger kEventLog = brivant::log::scoped("mouse_event");
constexpr brivant::log::Logger kEncodeLog = brivant::log::scoped("mouse_encode");

// The C side sees this as an opaque BrivantMouseEvent; fromC only casts the pointer, so it must
// come from the matching new function.
struct MouseEventHandle {
  explicit MouseEventHandle(Allocator a) : alloc(a) {}
  Allocator alloc;
  me::MouseEvent event;
};

// Holds state as well as options: the encoder's last_cell carries over from one encode call to the
// next.
struct MouseEncoderHandle {
  explicit MouseEncoderHandle(Allocator a) : alloc(a) {}
  Allocator alloc;
  me::Encoder encoder;
};

static_assert(sizeof(BrivantMousePosition) == 8);
// The size option arrives as an untyped pointer and is copied as a whole struct, so its layout is
// part of the C interface. An 8-byte size field comes first, then eight 4-byte fields at offsets 8
// to 36, for 40 bytes in total.
static_assert(sizeof(BrivantMouseEncoderSize) == 40 &&
              offsetof(BrivantMouseEncoderSize, screen_width) == 8 &&
              offsetof(BrivantMouseEncoderSize, screen_height) == 12 &&
              offsetof(BrivantMouseEncoderSize, cell_width) == 16 &&
              offsetof(BrivantMouseEncoderSize, cell_height) == 20 &&
              offsetof(BrivantMouseEncoderSize, padding_top) == 24 &&
              offsetof(BrivantMouseEncoderSize, padding_bottom) == 28 &&
              offsetof(BrivantMouseEncoderSize, padding_right) == 32 &&
              offsetof(BrivantMouseEncoderSize, padding_left) == 36);

MouseEventHandle* fromC(BrivantMouseEvent* e) { return reinterpret_cast<MouseEventHandle*>(e); }
const MouseEventHandle* fromC(const BrivantMouseEvent* e) {
  return reinterpret_cast<const MouseEventHandle*>(e);
}
MouseEncoderHandle* fromC(BrivantMouseEncoder* e) {
  return reinterpret_cast<MouseEncoderHandle*>(e);
}

}  // namespace

extern "C" {

BRIVANT_API BrivantResultCode brivant_mouse_event_new(const BrivantCAllocator* allocator,
                                                      BrivantMouseEvent** out) {
  return makeObject<MouseEventHandle>(allocator, out);
}

BRIVANT_API void brivant_mouse_event_free(BrivantMouseEvent* event) { destroyObject(fromC(event)); }

// Accepts 0 to 2; any other value is logged and the earlier action stays.
BRIVANT_API void brivant_mouse_event_set_action(BrivantMouseEvent* event, uint32_t action) {
  if (action > 2) {
    kEventLog.warn("set_action invalid action value=", action);
    return;
  }
  fromC(event)->event.action = static_cast<me::Action>(action);
}

BRIVANT_API void brivant_mouse_event_set_button(BrivantMouseEvent* event, uint32_t button) {
  // kButtonMax is itself a valid button, unlike an exclusive count.
  if (button > me::kButtonMax) {
    kEventLog.warn("set_button invalid button value=", button);
    return;
  }
  fromC(event)->event.button = static_cast<uint8_t>(button);
}

// Having no button is a state of its own, distinct from every button number, so it needs this call
// and cannot be set through set_button.
BRIVANT_API void brivant_mouse_event_clear_button(BrivantMouseEvent* event) {
  fromC(event)->event.button.reset();
}

BRIVANT_API void brivant_mouse_event_set_position(BrivantMouseEvent* event,
                                                  BrivantMousePosition position) {
  fromC(event)->event.x = position.x;
  fromC(event)->event.y = position.y;
}

BRIVANT_API void brivant_mouse_event_set_mods(BrivantMouseEvent* event, BrivantInputMods mods) {
  fromC(event)->event.mods = mods;
}

BRIVANT_API BrivantResultCode brivant_mouse_encoder_new(const BrivantCAllocator* allocator,
                                                        BrivantMouseEncoder** out) {
  return makeObject<MouseEncoderHandle>(allocator, out);
}

BRIVANT_API void brivant_mouse_encoder_free(BrivantMouseEncoder* encoder) {
  destroyObject(fromC(encoder));
}

// The option decides what value points to: a uint32_t for tracking and format, a
// BrivantMouseEncoderSize for the size, and a single byte for the two switches. A null value
// returns silently, even for an unknown option. Refused values are logged and leave the encoder
// unchanged.
BRIVANT_API void brivant_mouse_encoder_setopt(BrivantMouseEncoder* encoder, uint32_t option,
                                              const void* value) {
  if (value == nullptr) return;
  me::Encoder& e = fromC(encoder)->encoder;
  switch (option) {
    case BRIVANT_MOUSE_ENCODER_OPT_TRACKING: {
      const auto v = load<uint32_t>(value);
      if (v > 4) {
        kEncodeLog.warn("setopt invalid TrackingMode value=", v);
        return;
      }
      // Compares before assigning, because only a real change of mode forgets the last cell.
      // Setting the same mode again keeps suppressing repeated motion in that cell.
      if (static_cast<me::TrackingMode>(v) != e.tracking) e.last_cell.reset();
      e.tracking = static_cast<me::TrackingMode>(v);
      return;
    }
    case BRIVANT_MOUSE_ENCODER_OPT_FORMAT: {
      const auto v = load<uint32_t>(value);
      if (v > 4) {
        kEncodeLog.warn("setopt invalid Format value=", v);
        return;
      }
      if (static_cast<me::Format>(v) != e.format) e.last_cell.reset();
      e.format = static_cast<me::Format>(v);
      return;
    }
    case BRIVANT_MOUSE_ENCODER_OPT_SIZE: {
      // Reads just the leading size field first, as the caller's struct may be shorter than this
      // one. A size of 39 is refused before 40 bytes are read; 48 is accepted and the extra bytes
      // are ignored.
      const auto size = load<uint64_t>(value);
      if (size < sizeof(BrivantMouseEncoderSize)) {
        kEncodeLog.warn("setopt size struct too small size=", size,
                        " expected>=", sizeof(BrivantMouseEncoderSize));
        return;
      }
      const auto s = load<BrivantMouseEncoderSize>(value);
      // Checked before e.size is assigned, so a refused record leaves the earlier size in force.
      if (s.cell_width == 0 || s.cell_height == 0) {
        kEncodeLog.warn("setopt invalid size values (cell width and height must be non-zero)");
        return;
      }
      e.size = me::Size{s.screen_width, s.screen_height,  s.cell_width,    s.cell_height,
                        s.padding_top,  s.padding_bottom, s.padding_right, s.padding_left};
      // Runs even when the new size equals the old one, unlike the tracking and format options.
      e.last_cell.reset();
      return;
    }
    case BRIVANT_MOUSE_ENCODER_OPT_ANY_BUTTON_PRESSED:
      // Loads a byte instead of a bool, since a bool holding anything but 0 or 1 is undefined
      // behaviour. Bit 0 decides: 2 turns the switch off and 3 turns it on.
      e.any_button_pressed = (load<uint8_t>(value) & 1) != 0;
      return;
    case BRIVANT_MOUSE_ENCODER_OPT_TRACK_LAST_CELL:
      e.track_last_cell = (load<uint8_t>(value) & 1) != 0;
      // Switching off forgets the cell, so switching on again starts fresh. Setting it on while
      // already on keeps the cell.
      if (!e.track_last_cell) e.last_cell.reset();
      return;
    default:
      kEncodeLog.warn("setopt invalid option value=", option);
      return;
  }
}

// Copies the tracking mode and format as they are now, so it must be called again after the
// terminal changes them. The size and the two switches keep their values, but the last cell is
// forgotten even if nothing changed.
BRIVANT_API void brivant_mouse_encoder_setopt_from_terminal(BrivantMouseEncoder* encoder,
                                                            BrivantTerminal* terminal) {
  if (encoder == nullptr || terminal == nullptr) return;
  const brivant::terminal::Terminal& t = *brivant::terminal::c::terminal::fromC(terminal)->terminal;
  me::Encoder& e = fromC(encoder)->encoder;
  const auto tracking = static_cast<uint32_t>(t.mouseEvent());
  const auto format = static_cast<uint32_t>(t.mouseFormat());
  // A value outside 0 to 4 falls back to off, or to x10 for the format, so the casts stay in the
  // range that setopt accepts.
  e.tracking = tracking <= 4 ? static_cast<me::TrackingMode>(tracking) : me::TrackingMode::off;
  e.format = format <= 4 ? static_cast<me::Format>(format) : me::Format::x10;
  e.last_cell.reset();
}

BRIVANT_API BrivantResultCode brivant_mouse_encoder_encode(BrivantMouseEncoder* encoder,
                                                           const BrivantMouseEvent* event,
                                                           uint8_t* buf, size_t cap,
                                                           size_t* out_len) {
  if (encoder == nullptr || event == nullptr) return BRIVANT_INVALID_VALUE;
  me::Encoder& e = fromC(encoder)->encoder;
  // Saved because encoding may record the event's cell as the last one reported.
  const std::optional<me::Cell> last = e.last_cell;
  brivant::input::BoundedWriter w(buf, cap);
  me::encode(w, e, fromC(event)->event);
  if (out_len != nullptr) *out_len = w.size();
  if (w.overflowed()) {
    // The caller did not get the whole report, so the cell must not count as reported. Without
    // this, a size query for a motion would make the retry with a larger buffer return nothing.
    e.last_cell = last;
    return BRIVANT_OUT_OF_SPACE;
  }
  return BRIVANT_SUCCESS;
}

}  // extern "C"
