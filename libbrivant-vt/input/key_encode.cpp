/*
 * Turns one key event into bytes in the caller's BoundedWriter, or into nothing when the event has
 * no encoding. encode picks the path from the kitty flags. The kitty path gives the key a code and
 * final byte, then decides between raw text and an escape, which escapeForm lays out. The legacy
 * path tries a fixed table by key, then modifyOtherKeys, then control bytes and CSI u under ctrl,
 * and last the text itself; the first step that applies ends the call. No state is kept between
 * calls, so an event is judged by its own fields and the options.
 */
#include "input/key_encode.h"

#include <optional>

#include "lib/FixedWriter.h"
#include "lib/utf8.h"

namespace brivant::input::key_encode {

using key::Key;
using key::KeyAction;
using key::KeyEvent;

namespace {

constexpr char ESC = '\x1b';

// C0 and DEL only; codepoints 0x80 to 0x9F count as printable here.
bool isControl(uint32_t c) { return c < 0x20 || c == 0x7F; }
bool isCapital(uint32_t c) { return c >= 'A' && c <= 'Z'; }

// Tells text that is merely the key's own byte, such as "\r" on Enter, from real text. Empty text
// gives false, so callers handle it first.
bool oneControlByte(std::string_view t) {
  return t.size() == 1 && isControl(static_cast<uint8_t>(t[0]));
}

// What the event's text holds, decoded once.
struct TextInfo {
  bool valid = true;      // valid UTF-8
  bool printable = true;  // every codepoint printable (vacuously true when empty)
  uint32_t first = 0;     // the first codepoint, when valid and non-empty
  size_t count = 0;       // codepoints, when valid
};

// Stops at the first bad sequence, leaving first and count as they were before it, so check valid
// before using them. Empty text gives count 0 and first 0.
TextInfo inspect(std::string_view t) {
  TextInfo info;
  const auto* p = reinterpret_cast<const uint8_t*>(t.data());
  size_t i = 0;
  while (i < t.size()) {
    const lib::utf8::Step s = lib::utf8::decode(p + i, t.size() - i);
    if (s.kind != lib::utf8::Step::Kind::ok) {
      info.valid = false;
      info.printable = false;
      return info;
    }
    if (info.count == 0) info.first = s.cp;
    if (isControl(s.cp)) info.printable = false;
    info.count++;
    i += s.len;
  }
  return info;
}

// The codepoint must fill the whole text: a two-byte letter decodes with len 2 and passes, while
// "ab" decodes 'a' with len 1 and fails.
std::optional<uint32_t> singleCodepoint(std::string_view t) {
  if (t.empty() || t.size() > 4) return std::nullopt;
  const lib::utf8::Step s = lib::utf8::decode(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  if (s.kind != lib::utf8::Step::Kind::ok || s.len != t.size()) return std::nullopt;
  return s.cp;
}

// xterm's modifier parameter: 1 + shift 1 + alt 2 + ctrl 4 + super 8.
uint32_t xtermParam(uint16_t m) {
  // Ctrl+shift gives 1 + 1 + 4 = 6. The lock keys are left out, unlike in kittyMods.
  return 1 + ((m & mods::shift) ? 1 : 0) + ((m & mods::alt) ? 2 : 0) + ((m & mods::ctrl) ? 4 : 0) +
         ((m & mods::super) ? 8 : 0);
}

// ---- kitty ----

struct Functional {
  uint32_t code;
  // Also selects the layout in escapeForm: 'u' and '~' get the full form with code and fields, a
  // letter gets the short cursor-key form, where code is not read.
  char final;
  bool mark;  // a modifier or lock key
};

// The ranges rest on the numeric values of Key, so renumbering that enum would change what is
// sent. Keypad 1 has value 81 and gives 57399 + 1 = 57400.
std::optional<Functional> functional(Key k) {
  const auto v = static_cast<uint32_t>(k);
  if (v >= 80 && v <= 89) return Functional{57399 + (v - 80), 'u', false};     // keypad digits
  if (v >= 133 && v <= 145) return Functional{57376 + (v - 133), 'u', false};  // F13..F25
  switch (k) {
    case Key::escape:
      return Functional{27, 'u', false};
    case Key::enter:
      return Functional{13, 'u', false};
    case Key::tab:
      return Functional{9, 'u', false};
    case Key::backspace:
      return Functional{127, 'u', false};
    case Key::insert:
      return Functional{2, '~', false};
    case Key::delete_:
      return Functional{3, '~', false};
    case Key::page_up:
      return Functional{5, '~', false};
    case Key::page_down:
      return Functional{6, '~', false};
    case Key::arrow_left:
      return Functional{1, 'D', false};
    case Key::arrow_right:
      return Functional{1, 'C', false};
    case Key::arrow_up:
      return Functional{1, 'A', false};
    case Key::arrow_down:
      return Functional{1, 'B', false};
    case Key::home:
      return Functional{1, 'H', false};
    case Key::end:
      return Functional{1, 'F', false};
    case Key::caps_lock:
      return Functional{57358, 'u', true};
    // Not marked, unlike the other two locks, so it is reported without report_all too.
    case Key::scroll_lock:
      return Functional{57359, 'u', false};
    case Key::num_lock:
      return Functional{57360, 'u', true};
    case Key::print_screen:
      return Functional{57361, 'u', false};
    case Key::pause:
      return Functional{57362, 'u', false};
    case Key::f1:
      return Functional{1, 'P', false};
    case Key::f2:
      return Functional{1, 'Q', false};
    // F3 has no letter form here because ESC [ row ; column R is the terminal's cursor position
    // reply.
    case Key::f3:
      return Functional{13, '~', false};
    case Key::f4:
      return Functional{1, 'S', false};
    case Key::f5:
      return Functional{15, '~', false};
    case Key::f6:
      return Functional{17, '~', false};
    case Key::f7:
      return Functional{18, '~', false};
    case Key::f8:
      return Functional{19, '~', false};
    case Key::f9:
      return Functional{20, '~', false};
    case Key::f10:
      return Functional{21, '~', false};
    case Key::f11:
      return Functional{23, '~', false};
    case Key::f12:
      return Functional{24, '~', false};
    case Key::numpad_decimal:
      return Functional{57409, 'u', false};
    case Key::numpad_divide:
      return Functional{57410, 'u', false};
    case Key::numpad_multiply:
      return Functional{57411, 'u', false};
    case Key::numpad_subtract:
      return Functional{57412, 'u', false};
    case Key::numpad_add:
      return Functional{57413, 'u', false};
    case Key::numpad_enter:
      return Functional{57414, 'u', false};
    case Key::numpad_equal:
      return Functional{57415, 'u', false};
    case Key::numpad_separator:
      return Functional{57416, 'u', false};
    case Key::numpad_left:
      return Functional{57417, 'u', false};
    case Key::numpad_right:
      return Functional{57418, 'u', false};
    case Key::numpad_up:
      return Functional{57419, 'u', false};
    case Key::numpad_down:
      return Functional{57420, 'u', false};
    case Key::numpad_page_up:
      return Functional{57421, 'u', false};
    case Key::numpad_page_down:
      return Functional{57422, 'u', false};
    case Key::numpad_home:
      return Functional{57423, 'u', false};
    case Key::numpad_end:
      return Functional{57424, 'u', false};
    case Key::numpad_insert:
      return Functional{57425, 'u', false};
    case Key::numpad_delete:
      return Functional{57426, 'u', false};
    case Key::numpad_begin:
      return Functional{57427, 'u', false};
    case Key::shift_left:
      return Functional{57441, 'u', true};
    case Key::control_left:
      return Functional{57442, 'u', true};
    case Key::alt_left:
      return Functional{57443, 'u', true};
    case Key::meta_left:
      return Functional{57444, 'u', true};
    case Key::shift_right:
      return Functional{57447, 'u', true};
    case Key::control_right:
      return Functional{57448, 'u', true};
    case Key::alt_right:
      return Functional{57449, 'u', true};
    case Key::meta_right:
      return Functional{57450, 'u', true};
    default:
      return std::nullopt;
  }
}

// The kitty modifier value from the raw mods: shift 1, alt 2, ctrl 4, super 8, caps lock 64,
// num lock 128.
uint32_t kittyMods(uint16_t m) {
  // The + 1 of the wire format is left to the callers, so that 0 can mean no modifier field is
  // needed. Ctrl with caps lock is 68, sent as 69.
  return ((m & mods::shift) ? 1 : 0) + ((m & mods::alt) ? 2 : 0) + ((m & mods::ctrl) ? 4 : 0) +
         ((m & mods::super) ? 8 : 0) + ((m & mods::caps_lock) ? 64 : 0) +
         ((m & mods::num_lock) ? 128 : 0);
}

uint32_t eventType(KeyAction a) {
  switch (a) {
    case KeyAction::press:
      return 1;
    case KeyAction::repeat:
      return 2;
    case KeyAction::release:
      return 3;
  }
  return 1;
}

// Writes ESC [ code : shifted : base ; modifiers : type ; text, then the final byte, leaving out
// what is not needed. The caller has already decided that the event is reported, and info must
// come from inspect(ev.text).
void escapeForm(BoundedWriter& w, const KeyEvent& ev, uint8_t flags, const Functional& fn,
                const TextInfo& info) {
  using namespace kitty_flags;
  const uint32_t k = kittyMods(ev.mods);
  const uint32_t type = eventType(ev.action);
  // With report_events the letter form states its type even for a press: Up is ESC [ 1 ; 1 : 1 A.
  // Otherwise bare Up is ESC [ A.
  if (fn.final != 'u' && fn.final != '~') {
    w.put("\x1b[");
    if (flags & report_events) {
      w.put("1;");
      w.decimal(k + 1);
      w.put(':');
      w.decimal(type);
    } else if (k != 0) {
      w.put("1;");
      w.decimal(k + 1);
    }
    w.put(fn.final);
    return;
  }

  std::optional<uint32_t> shifted, base;
  // isControl shuts out Escape, Enter, Tab and Backspace, and also the '~' keys, whose numbers all
  // lie below 0x20.
  if ((flags & report_alternates) && !isControl(fn.code) && info.valid) {
    const bool has_text = !ev.text.empty();
    if ((ev.mods & mods::shift) && has_text && info.first != fn.code) shifted = info.first;
    const uint32_t own = key::codepoint(ev.key);
    // With U+0444 typed on the A key, the code is 1092 and own is 97, so base becomes 97. Text of
    // two or more codepoints gives no base.
    if (own != 0 && own != fn.code && (!has_text || (info.count <= 1 && own != info.first))) {
      base = own;
    }
  }
  const bool with_text = (flags & report_text) &&
                         (ev.action != KeyAction::release || !(flags & report_events)) &&
                         !(ev.mods & (mods::ctrl | mods::super));

  w.put("\x1b[");
  w.decimal(fn.code);
  if (shifted) {
    w.put(':');
    w.decimal(*shifted);
    if (base) {
      w.put(':');
      w.decimal(*base);
    }
  } else if (base) {
    // The empty shifted field keeps base in third place, as in ESC [ 1092 : : 97 u; with one colon
    // it would read as the shifted key.
    w.put("::");
    w.decimal(*base);
  }
  bool mod_field = true;
  // A press is the default type and is left out here. A repeat or release writes the modifier
  // value even when it is 1, because the type hangs on it.
  if ((flags & report_events) && ev.action != KeyAction::press) {
    w.put(';');
    w.decimal(k + 1);
    w.put(':');
    w.decimal(type);
  } else if (k != 0) {
    w.put(';');
    w.decimal(k + 1);
  } else {
    mod_field = false;
  }
  // inspect has already decoded this text without error, so s.kind needs no second check in the
  // loop.
  if (with_text && info.valid) {
    const auto* p = reinterpret_cast<const uint8_t*>(ev.text.data());
    bool first = true;
    for (size_t i = 0; i < ev.text.size();) {
      const lib::utf8::Step s = lib::utf8::decode(p + i, ev.text.size() - i);
      i += s.len;
      if (isControl(s.cp)) continue;
      // Text belongs in the third field, so a missing modifier field costs a second semicolon: ESC
      // [ 97 ; ; 97 u. Text of control characters alone writes no field.
      w.put(first ? (mod_field ? ";" : ";;") : ":");
      w.decimal(s.cp);
      first = false;
    }
  }
  w.put(fn.final);
}

}  // namespace

// Expects letters in lower case: 'c' gives 99 - 97 + 1 = 3, capitals give -1. i and m also give
// -1, since 9 and 13 are the bytes of Tab and Enter.
int controlByte(uint32_t c) {
  if (c == ' ' || c == '@' || c == '2') return 0x00;
  if (c >= 'a' && c <= 'z') return (c == 'i' || c == 'm') ? -1 : static_cast<int>(c - 'a' + 1);
  switch (c) {
    case '3':
      return 0x1B;
    case '4':
    case '\\':
      return 0x1C;
    case '5':
    case ']':
      return 0x1D;
    case '6':
    case '^':
    case '~':
      return 0x1E;
    case '7':
    case '/':
    case '_':
      return 0x1F;
    case '8':
    case '?':
      return 0x7F;
    // These digits stand for themselves, so ctrl+9 sends a plain 9 and not the CSI u form.
    case '0':
    case '1':
    case '9':
      return static_cast<int>(c);
    default:
      return -1;
  }
}

void encodeKitty(BoundedWriter& w, const KeyEvent& ev, uint8_t flags) {
  using namespace kitty_flags;
  const bool is_enter = ev.key == Key::enter;
  const bool is_tab = ev.key == Key::tab;
  const bool is_backspace = ev.key == Key::backspace;
  if (ev.action == KeyAction::release) {
    if (!(flags & report_events)) return;
    // These releases are dropped whatever modifiers are held, unless report_all is set.
    if (!(flags & report_all) && (is_enter || is_tab || is_backspace)) return;
  }

  std::optional<Functional> fn = functional(ev.key);
  // The unshifted codepoint keeps the code stable: shift+a still reports 97. When it is 0, fn
  // stays empty and only the text can be sent.
  if (!fn && ev.unshifted_codepoint != 0) fn = Functional{ev.unshifted_codepoint, 'u', false};

  const TextInfo info = inspect(ev.text);
  // While composing, only modifier and lock keys get past this point, and they still need
  // report_all further down.
  if (ev.composing) {
    if (!fn || !fn->mark) return;
  } else {
    if (!ev.text.empty()) {
      if (is_backspace && !oneControlByte(ev.text)) return;
      if (is_enter && !oneControlByte(ev.text)) return w.put(ev.text);
    }
    const uint16_t four = ev.mods & mods::four;
    // Locks do not count here. Modifiers already used to produce the text are removed: shift+a
    // with text "A" and shift consumed leaves 0, so "A" goes out as text.
    const uint16_t effective = ev.text.empty() ? four : (four & ~ev.consumed_mods);
    if (!(flags & report_all) && effective == 0) {
      // No release of these three keys gets here, since without report_all it has returned above.
      if (is_backspace) return w.put('\x7f');
      if (is_tab) return w.put('\t');
      if (is_enter) return w.put('\r');
      // Text with a control character goes on to the escape form: Escape with text 0x1B becomes
      // ESC [ 27 u.
      if (!ev.text.empty() && ev.action != KeyAction::release && info.printable) {
        return w.put(ev.text);
      }
    }
  }

  // Without a code no escape can be built, so the text is sent even when ctrl is held.
  if (!fn) {
    if (ev.action != KeyAction::release && !ev.text.empty()) w.put(ev.text);
    return;
  }
  if (fn->mark && !(flags & report_all)) return;
  escapeForm(w, ev, flags, *fn, info);
}

namespace {

// ---- legacy ----

// One sequence of the legacy table, built for the held modifiers and the modes; the longest,
// ESC [ 27 ; 16 ; 127 ~, takes 12 bytes.
struct Seq {
  // Bytes from len on are uninitialised, so read through view(), which points into this object and
  // must not outlive it.
  char data[16];
  uint8_t len = 0;
  void put(char c) {
    // Bytes beyond the array are dropped without a sign, so a longer sequence needs a larger
    // array.
    if (len < sizeof data) data[len++] = c;
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  [[nodiscard]] Result<void> writeAll(std::string_view s) {
    put(s);
    return {};
  }
  void decimal(uint32_t v) { (void)lib::writeDecimal(*this, v); }
  std::string_view view() const { return std::string_view(data, len); }
};

Seq tilde(uint32_t n, uint16_t held) {
  Seq s;
  s.put("\x1b[");
  s.decimal(n);
  if (held != 0) {
    s.put(';');
    s.decimal(xtermParam(held));
  }
  s.put('~');
  return s;
}

// ESC [ 1 ; p X with modifiers, else ESC O X or (normal cursor keys) ESC [ X.
Seq cursorLetter(char x, uint16_t held, bool ss3) {
  Seq s;
  // ss3 matters only when nothing is held: shift+Up is ESC [ 1 ; 2 A in both cursor modes.
  if (held != 0) {
    s.put("\x1b[1;");
    s.decimal(xtermParam(held));
  } else {
    s.put(ss3 ? "\x1bO" : "\x1b[");
  }
  s.put(x);
  return s;
}

// With a codepoint from the event's text this can reach 16 bytes, as in ESC [ 27 ; 14 ; 1114111 ~,
// which just fills Seq.
Seq csi27(uint16_t held, uint32_t c) {
  Seq s;
  s.put("\x1b[27;");
  s.decimal(xtermParam(held));
  s.put(';');
  s.decimal(c);
  s.put('~');
  return s;
}

Seq plain(std::string_view text) {
  Seq s;
  s.put(text);
  return s;
}

// The legacy table's entry for the key under the held modifiers (the four) and modes; none for
// keys without a list.
std::optional<Seq> legacySequence(Key k, uint16_t held, const Options& o) {
  const auto v = static_cast<uint32_t>(k);
  const bool keypad_app = o.keypad_keys && !o.ignore_keypad_with_numlock;
  const bool mok = o.modify_other_keys;

  // Keypad digits and operators: ESC O X in application keypad, the character otherwise.
  auto keypad = [&](char app, std::string_view numeric) -> Seq {
    // Held modifiers leave no trace in the numeric form.
    if (!keypad_app) return plain(numeric);
    Seq s;
    s.put("\x1bO");
    // The parameter follows the O directly: ctrl with keypad 0 is ESC O 5 p.
    if (held != 0) s.decimal(xtermParam(held));
    s.put(app);
    return s;
  };
  if (v >= 80 && v <= 89) {
    const char d = static_cast<char>('0' + (v - 80));
    // The view of the local d is fine because plain copies the character into the Seq. Keypad 5
    // has the letter 'p' + 5 = 'u'.
    return keypad(static_cast<char>('p' + (v - 80)), std::string_view(&d, 1));
  }
  switch (k) {
    case Key::numpad_add:
      return keypad('k', "+");
    case Key::numpad_decimal:
      return keypad('n', ".");
    case Key::numpad_divide:
      return keypad('o', "/");
    case Key::numpad_enter:
      return keypad('M', "\r");
    case Key::numpad_multiply:
      return keypad('j', "*");
    case Key::numpad_subtract:
      return keypad('m', "-");

    case Key::insert:
    case Key::numpad_insert:
      return tilde(2, held);
    case Key::delete_:
    case Key::numpad_delete:
      return tilde(3, held);
    case Key::page_up:
    case Key::numpad_page_up:
      return tilde(5, held);
    case Key::page_down:
    case Key::numpad_page_down:
      return tilde(6, held);
    case Key::help:
      return tilde(28, held);
    case Key::context_menu:
      return tilde(29, held);

    case Key::arrow_up:
    case Key::numpad_up:
      return cursorLetter('A', held, o.cursor_keys);
    case Key::arrow_down:
    case Key::numpad_down:
      return cursorLetter('B', held, o.cursor_keys);
    case Key::arrow_right:
    case Key::numpad_right:
      return cursorLetter('C', held, o.cursor_keys);
    case Key::arrow_left:
    case Key::numpad_left:
      return cursorLetter('D', held, o.cursor_keys);
    case Key::home:
    case Key::numpad_home:
      return cursorLetter('H', held, o.cursor_keys);
    case Key::end:
    case Key::numpad_end:
      return cursorLetter('F', held, o.cursor_keys);
    case Key::numpad_begin:
      return cursorLetter('E', held, o.cursor_keys);

    case Key::f1:
      return cursorLetter('P', held, true);
    case Key::f2:
      return cursorLetter('Q', held, true);
    case Key::f3:
      // Only bare F3 uses R; with modifiers ESC [ 1 ; 2 R would look like a cursor position reply.
      return held == 0 ? plain("\x1bOR") : tilde(13, held);
    case Key::f4:
      return cursorLetter('S', held, true);

    case Key::escape:
      if (held == 0) return plain("\x1b");
      if (held == mods::alt && !mok) return plain("\x1b\x1b");
      return csi27(held, 27);
    case Key::enter:
      if (held == 0) return plain("\r");
      if (held == mods::alt && !mok) return plain("\x1b\r");
      return csi27(held, 13);
    case Key::tab:
      if (held == 0) return plain("\t");
      if (held == mods::shift && !mok) return plain("\x1b[Z");
      if (held == mods::alt && !mok) return plain("\x1b\t");
      return csi27(held, 9);
    case Key::backspace: {
      if (held == 0) return plain(o.backarrow_sends_backspace ? "\x08" : "\x7f");
      // Stands before the modify_other_keys test, so ctrl+Backspace stays a single byte in that
      // mode too.
      if (held == mods::ctrl) return plain(o.backarrow_sends_backspace ? "\x7f" : "\x08");
      if (mok) return csi27(held, 127);
      Seq s;
      if (held & mods::alt) s.put(ESC);
      s.put((held & mods::ctrl) ? '\x08' : '\x7f');
      return s;
    }
    default:
      break;
  }
  // F5 to F25.
  static constexpr uint8_t kFunctionTilde[] = {15, 17, 18, 19, 20, 21, 23, 24, 25, 26, 28,
                                               29, 31, 32, 33, 34, 42, 43, 44, 45, 46};
  // The 21 entries must line up with key values 125 to 145: F13 is 133, index 8, number 25.
  if (v >= 125 && v <= 145) return tilde(kFunctionTilde[v - 125], held);
  return std::nullopt;
}

}  // namespace

void encodeLegacy(BoundedWriter& w, const KeyEvent& ev, const Options& o) {
  if (ev.action == KeyAction::release || ev.composing) return;
  const uint16_t held = ev.mods & mods::four;
  const std::string_view text = ev.text;

  // A table entry wins over text: Delete with text "x" still sends ESC [ 3 ~. Backspace, Enter and
  // Escape are the exceptions, as real text on them suppresses the sequence.
  if (const auto seq = legacySequence(ev.key, held, o)) {
    if (text.empty()) return w.put(seq->view());
    if (ev.key == Key::backspace) {
      if (oneControlByte(text)) w.put(seq->view());
      return;
    }
    // With real text these two fall through, so Enter with "x" sends x.
    if (ev.key == Key::enter || ev.key == Key::escape) {
      if (oneControlByte(text)) return w.put(seq->view());
    } else {
      return w.put(seq->view());
    }
  }

  const std::optional<uint32_t> single = singleCodepoint(text);
  if (o.modify_other_keys && single) {
    const uint16_t m = held & (mods::shift | mods::ctrl | mods::super);
    const uint32_t c = *single;
    // Shift alone reports only space and 0x40 to 0x7F: 'A' gives ESC [ 27 ; 2 ; 65 ~, while '!'
    // stays text. Ctrl or super lifts that limit. Alt is not part of m, so alt+a stays text as
    // well.
    if (m != 0 && ((c >= 0x40 && c <= 0x7F) || c == ' ' || (m & (mods::ctrl | mods::super)))) {
      return w.put(csi27(m, c).view());
    }
  }

  if (held & mods::ctrl) {
    const bool only_ctrl = (held & (mods::shift | mods::ctrl | mods::super)) == mods::ctrl;
    std::optional<uint32_t> c;
    if (text.size() == 1) {
      c = static_cast<uint8_t>(text[0]);
    } else {
      const uint32_t own = key::codepoint(ev.key);
      // Covers missing or multi-byte text: ctrl on the A key with no text still sends 0x01.
      if (own != 0 && own < 256 && only_ctrl) c = own;
    }
    if (c) {
      const uint32_t original = *c;
      // Under caps lock ctrl+a arrives as 'A', for which controlByte has no entry; the unshifted
      // 'a' gives 0x01.
      if (isCapital(original) && ev.unshifted_codepoint != 0 && ev.unshifted_codepoint < 256) {
        c = ev.unshifted_codepoint;
      }
      // Tests original because c may be lower case by now. Ctrl+shift+a thus skips 0x01 and goes
      // on to CSI u.
      const bool shift_counts = (held & mods::shift) && (original == '@' || isCapital(original));
      const int byte = controlByte(*c);
      if (!(held & mods::super) && !shift_counts && byte >= 0) {
        if ((held & mods::alt) && !(ev.consumed_mods & mods::alt)) w.put(ESC);
        return w.put(static_cast<char>(byte));
      }
    }
    if (single) {
      const bool shift = (held & mods::shift) != 0;
      const uint32_t lower = (shift && isCapital(*single)) ? *single + ('a' - 'A') : *single;
      // 5 is 1 plus ctrl's 4. Shift counts only if the unshifted key is the character sent:
      // ctrl+shift+a is 97 ; 6, but '@' typed with shift is 64 ; 5.
      const uint32_t q =
          5 + ((shift && ev.unshifted_codepoint == lower) ? 1 : 0) + ((held & mods::alt) ? 2 : 0);
      w.put("\x1b[");
      w.decimal(lower);
      w.put(';');
      w.decimal(q);
      w.put('u');
      return;
    }
  }

  // Super+a sends nothing, while alt+a sends a plain a.
  if ((held & mods::super) || text.empty()) return;
  w.put(text);
}

// On the kitty path only the flags are passed on, so the cursor, keypad, Backspace and
// modifyOtherKeys options have no effect there.
void encode(BoundedWriter& w, const KeyEvent& ev, const Options& o) {
  if (o.kitty_flags != 0) return encodeKitty(w, ev, o.kitty_flags);
  encodeLegacy(w, ev, o);
}

}  // namespace brivant::input::key_encode
