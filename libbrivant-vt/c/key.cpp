// The C key event and key encoder over the library's key encoding.
#include <brivant/vt.h>

#include "c/object.h"
#include "c/terminal.h"
#include "input/key_encode.h"
#include "lib/allocator.h"
#include "lib/log.h"
#include "screen/modes.h"

namespace {

using brivant::Allocator;
using brivant::terminal::c::destroyObject;
using brivant::terminal::c::load;
using brivant::terminal::c::makeObject;
namespace key = brivant::input::key;
namespace key_encode = brivant::input::key_encode;

constexpr brivant::log::Logger kLog = brivant::log::scoped("key_event");

// The C side holds this struct as an opaque BrivantKeyEvent pointer, and fromC merely casts it
// back. A pointer passed to the functions below must therefore come from the matching new
// function.
struct KeyEventHandle {
  explicit KeyEventHandle(Allocator a) : alloc(a) {}
  Allocator alloc;
  key::KeyEvent event;
};

struct KeyEncoderHandle {
  explicit KeyEncoderHandle(Allocator a) : alloc(a) {}
  Allocator alloc;
  key_encode::Options options;
};

// The setters cast raw C integers straight to the library's enum, so the two numberings must
// agree. Checking the last value against the count catches an added or removed key, while escape
// and pause catch a shift in the middle.
static_assert(static_cast<uint32_t>(BRIVANT_KEY_PASTE) + 1 == key::kKeyCount);
static_assert(static_cast<uint32_t>(BRIVANT_KEY_ESCAPE) == static_cast<uint32_t>(key::Key::escape));
static_assert(static_cast<uint32_t>(BRIVANT_KEY_PAUSE) == static_cast<uint32_t>(key::Key::pause));
// Modifier bits are stored without translation, so the C constants must use the library's own bit
// positions.
static_assert(BRIVANT_MODS_SUPER == brivant::input::mods::super &&
              BRIVANT_MODS_NUM_LOCK == brivant::input::mods::num_lock);

KeyEventHandle* fromC(BrivantKeyEvent* e) { return reinterpret_cast<KeyEventHandle*>(e); }
const KeyEventHandle* fromC(const BrivantKeyEvent* e) {
  return reinterpret_cast<const KeyEventHandle*>(e);
}
KeyEncoderHandle* fromC(BrivantKeyEncoder* e) { return reinterpret_cast<KeyEncoderHandle*>(e); }

}  // namespace

extern "C" {

BRIVANT_API BrivantResultCode brivant_key_event_new(const BrivantCAllocator* allocator,
                                                    BrivantKeyEvent** out) {
  return makeObject<KeyEventHandle>(allocator, out);
}

BRIVANT_API void brivant_key_event_free(BrivantKeyEvent* event) { destroyObject(fromC(event)); }

// Accepts 0 to 2. A larger value is logged and the earlier action stays, which keeps the cast
// within the three accepted values. The event must not be null, as the setters dereference it
// directly.
BRIVANT_API void brivant_key_event_set_action(BrivantKeyEvent* event, uint32_t action) {
  if (action > 2) {
    kLog.warn("set_action invalid action value=", action);
    return;
  }
  fromC(event)->event.action = static_cast<key::KeyAction>(action);
}

BRIVANT_API void brivant_key_event_set_key(BrivantKeyEvent* event, uint32_t k) {
  // kKeyCount is an exclusive bound, so the highest accepted key is kKeyCount - 1; a refused value
  // leaves the earlier key in place.
  if (k >= key::kKeyCount) {
    kLog.warn("set_key invalid key value=", k);
    return;
  }
  fromC(event)->event.key = static_cast<key::Key>(k);
}

BRIVANT_API void brivant_key_event_set_mods(BrivantKeyEvent* event, BrivantInputMods mods) {
  fromC(event)->event.mods = mods;
}

BRIVANT_API void brivant_key_event_set_consumed_mods(BrivantKeyEvent* event,
                                                     BrivantInputMods mods) {
  fromC(event)->event.consumed_mods = mods;
}

BRIVANT_API void brivant_key_event_set_unshifted_codepoint(BrivantKeyEvent* event,
                                                           uint32_t codepoint) {
  // Keeps the low 21 bits, enough for the highest Unicode codepoint, 0x10FFFF. For example,
  // 0x200061 is stored as 0x61.
  fromC(event)->event.unshifted_codepoint = codepoint & 0x1FFFFF;
}

BRIVANT_API void brivant_key_event_set_utf8(BrivantKeyEvent* event, const uint8_t* text,
                                            size_t len) {
  // Null text clears the field whatever len says; a view made from null with a non-zero length
  // would claim bytes that do not exist.
  fromC(event)->event.text = text == nullptr
                                 ? std::string_view()
                                 : std::string_view(reinterpret_cast<const char*>(text), len);
}

BRIVANT_API void brivant_key_event_set_composing(BrivantKeyEvent* event, bool composing) {
  fromC(event)->event.composing = composing;
}

BRIVANT_API BrivantResultCode brivant_key_encoder_new(const BrivantCAllocator* allocator,
                                                      BrivantKeyEncoder** out) {
  return makeObject<KeyEncoderHandle>(allocator, out);
}

BRIVANT_API void brivant_key_encoder_free(BrivantKeyEncoder* encoder) {
  destroyObject(fromC(encoder));
}

// Takes a snapshot of the terminal's key modes. Later mode changes reach the encoder only when
// this is called again, and a null argument leaves the options as they were.
BRIVANT_API void brivant_key_encoder_setopt_from_terminal(BrivantKeyEncoder* encoder,
                                                          BrivantTerminal* terminal) {
  if (encoder == nullptr || terminal == nullptr) return;
  using brivant::terminal::modes::Mode;
  const brivant::terminal::Terminal& t = *brivant::terminal::c::terminal::fromC(terminal)->terminal;
  key_encode::Options& o = fromC(encoder)->options;
  o.cursor_keys = t.modes.get(Mode::cursor_keys);
  o.keypad_keys = t.modes.get(Mode::keypad_keys);
  o.backarrow_sends_backspace = t.modes.get(Mode::backarrow_sends_backspace);
  o.ignore_keypad_with_numlock = t.modes.get(Mode::ignore_keypad_with_numlock);
  o.alt_esc_prefix = t.modes.get(Mode::alt_esc_prefix);
  // This option comes from a terminal flag bit, not from the mode table read above.
  o.modify_other_keys = (t.flags & brivant::terminal::Terminal::kModifyOtherKeys2) != 0;
  const auto& kb = t.screens.active->keyboard_flags;
  // The flags come from the active screen, so switching screens changes the result of the next
  // snapshot. Masking idx with 7 keeps the index within 0 to 7, and 0x1F keeps the five low flag
  // bits.
  o.kitty_flags = kb.stack[kb.idx & 7] & 0x1F;
}

BRIVANT_API BrivantResultCode brivant_key_encoder_encode(BrivantKeyEncoder* encoder,
                                                         const BrivantKeyEvent* event, uint8_t* buf,
                                                         size_t cap, size_t* out_len) {
  // Returns before out_len is written, so the caller's length is unchanged on this path.
  if (encoder == nullptr || event == nullptr) return BRIVANT_INVALID_VALUE;
  brivant::input::BoundedWriter w(buf, cap);
  key_encode::encode(w, fromC(event)->event, fromC(encoder)->options);
  // The length is stored even on overflow, where it is the full length needed. Passing a null
  // buffer with capacity 0 thus works as a size query: Ctrl+Up reports 6 bytes with
  // BRIVANT_OUT_OF_SPACE, and a second call with 6 bytes succeeds.
  if (out_len != nullptr) *out_len = w.size();
  return w.overflowed() ? BRIVANT_OUT_OF_SPACE : BRIVANT_SUCCESS;
}

}  // extern "C"
