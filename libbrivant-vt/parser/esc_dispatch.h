// C0 controls, executed C1 controls and complete ESC sequences, mapped to stream actions.
#pragma once

#include <cstdint>

#include "parser/Action.h"
#include "parser/Parser.h"
#include "parser/dispatch_log.h"
#include "parser/log_unsupported_once.h"

namespace brivant::terminal::stream {

// Declared ahead of its definition because execute hands C1 controls over to it.
template <class Handler>
void escDispatch(Handler& handler, const EscSequence& seq);

// One control byte: a C0 control (from text or inside a sequence) or a C1 control that the
// parser executes. ESC is never executed: it always starts a sequence.
template <class Handler>
void execute(Handler& handler, uint8_t c) {
  using charsets::ActiveSlot;
  using charsets::Slots;
  if (c >= 0x80) {
    // Bytes from 0xA0 up are not controls and are dropped without a log entry.
    if (c > 0x9F) return;
    // A C1 control is the 8-bit form of ESC plus the byte 0x40 lower: 0x84 becomes 'D' (index) and
    // 0x8D becomes 'M' (reverse index). The range 0x80 to 0x9F maps to 0x40 to 0x5F, so the digit
    // and lower-case finals of escDispatch cannot be reached this way.
    const auto final = static_cast<uint8_t>(c - 0x40);
    kDispatchLog.info("executing C1 0x", log::Hex{c}, " as ESC ", static_cast<char>(final));
    // The intermediates are empty, so the forms that insist on having none are accepted.
    escDispatch(handler, EscSequence{{}, final});
    return;
  }
  switch (c) {
    // NUL, SOH and STX are dropped quietly. They need their own cases because the default branch
    // would report them.
    case 0x00:
    case 0x01:
    case 0x02:
    case 0x1B:
      return;
    case 0x05:
      return perform<ActionTag::enquiry>(handler);
    case 0x07:
      return perform<ActionTag::bell>(handler);
    case 0x08:
      return perform<ActionTag::backspace>(handler);
    case 0x09:
      return perform<ActionTag::horizontal_tab>(handler, 1);
    // Vertical tab and form feed act exactly like a line feed.
    case 0x0A:
    case 0x0B:
    case 0x0C:
      return perform<ActionTag::linefeed>(handler);
    case 0x0D:
      return perform<ActionTag::carriage_return>(handler);
    // SO and SI switch GL between G1 and G0. The false marks a shift that stays in force, in
    // contrast to the single shifts of escDispatch.
    case 0x0E:
      return perform<ActionTag::invoke_charset>(handler, {ActiveSlot::GL, Slots::G1, false});
    case 0x0F:
      return perform<ActionTag::invoke_charset>(handler, {ActiveSlot::GL, Slots::G0, false});
    default:
      // ETX, EOT, ACK and DLE through US (CAN and SUB included).
      logUnsupportedOnce::invalidC0(c);
      return;
  }
}

namespace esc_detail {

// ESC ( ) * + with final 0, A or B.
template <class Handler>
void configureCharset(Handler& handler, const EscSequence& seq, charsets::Charset set) {
  // The intermediate names the slot and the final byte the set, so exactly one is needed. ESC 0
  // alone, or with two intermediates, ends in the warning.
  if (seq.intermediates.size() == 1) {
    const uint8_t i = seq.intermediates[0];
    // The four bytes are consecutive, 0x28 to 0x2B, so subtracting '(' gives the slot number: '*'
    // gives 2, which is G2. The cast depends on Slots numbering G0 to G3 from 0 to 3.
    if (i >= '(' && i <= '+') {
      // '(' ')' '*' '+' designate G0 to G3.
      const auto slot = static_cast<charsets::Slots>(i - '(');
      return perform<ActionTag::configure_charset>(handler, {slot, set});
    }
  }
  kDispatchLog.warn("invalid charset intermediate: ", DecimalList{seq.intermediates});
}

// A final byte that takes no intermediates: `ok` without any, the warning with some.
template <ActionTag tag, class Handler>
void plain(Handler& handler, const EscSequence& seq, std::string_view warning,
           ActionPayloadT<tag> payload = {}) {
  if (!seq.intermediates.empty()) return kDispatchLog.warn(warning, seq);
  // The payload defaults to an empty value, which lets actions without data, such as save_cursor,
  // leave it out.
  perform<tag>(handler, payload);
}

}  // namespace esc_detail

// The final byte is looked at first and the intermediates second. Most finals go through plain and
// allow none; 0, A and B require one, and 8 changes its meaning with '#'. Each path performs at
// most one action or logs.
template <class Handler>
void escDispatch(Handler& handler, const EscSequence& seq) {
  using charsets::ActiveSlot;
  using charsets::Slots;
  using esc_detail::plain;
  const bool none = seq.intermediates.empty();
  switch (seq.final) {
    case '0':
      return esc_detail::configureCharset(handler, seq, charsets::Charset::dec_special);
    case 'A':
      return esc_detail::configureCharset(handler, seq, charsets::Charset::british);
    case 'B':
      return esc_detail::configureCharset(handler, seq, charsets::Charset::ascii);
    case '7':
      return plain<ActionTag::save_cursor>(handler, seq, "invalid command: ");
    case '8':
      // Two controls share this final: ESC 8 restores the cursor and ESC # 8 draws the alignment
      // pattern. That is why it cannot go through plain.
      if (none) return perform<ActionTag::restore_cursor>(handler);
      if (seq.intermediates.size() == 1 && seq.intermediates[0] == '#')
        return perform<ActionTag::decaln>(handler);
      return logUnsupportedOnce::unimplementedEsc(seq.final, seq);
    // ESC = and ESC > switch the keypad mode through the same actions as CSI h and l, so a handler
    // needs no separate path for them. The mode is named directly, without a lookup by number.
    case '=':
      return plain<ActionTag::set_mode>(handler, seq,
                                        "unimplemented setMode: ", modes::Mode::keypad_keys);
    case '>':
      return plain<ActionTag::reset_mode>(handler, seq,
                                          "unimplemented setMode: ", modes::Mode::keypad_keys);
    case 'D':
      return plain<ActionTag::index>(handler, seq, "invalid index command: ");
    case 'E':
      return plain<ActionTag::next_line>(handler, seq, "invalid next line command: ");
    case 'H':
      return plain<ActionTag::tab_set>(handler, seq, "invalid tab set command: ");
    case 'M':
      return plain<ActionTag::reverse_index>(handler, seq, "invalid reverse index command: ");
    // The true makes this a single shift, for the next character only. The lower-case finals n and
    // o select the same slots, G2 and G3, with false, so those stay in force.
    case 'N':
      return plain<ActionTag::invoke_charset>(
          handler, seq, "invalid single shift 2 command: ", {ActiveSlot::GL, Slots::G2, true});
    case 'O':
      return plain<ActionTag::invoke_charset>(
          handler, seq, "invalid single shift 3 command: ", {ActiveSlot::GL, Slots::G3, true});
    case 'V':
      return plain<ActionTag::protected_mode_iso>(handler, seq, "unimplemented ESC callback: ");
    case 'W':
      return plain<ActionTag::protected_mode_off>(handler, seq, "unimplemented ESC callback: ");
    // Makes the same request as CSI c without intermediates.
    case 'Z':
      return plain<ActionTag::device_attributes>(
          handler, seq, "unimplemented ESC callback: ", DeviceAttributeReq::primary);
    // Has its own case because the default branch would report it. The C1 byte 0x9C arrives here
    // too, since 0x9C - 0x40 is 0x5C.
    case '\\':
      return;  // string terminator
    case 'c':
      return plain<ActionTag::full_reset>(handler, seq, "invalid full reset command: ");
    case 'n':
      return plain<ActionTag::invoke_charset>(
          handler, seq, "invalid single shift 2 command: ", {ActiveSlot::GL, Slots::G2, false});
    case 'o':
      return plain<ActionTag::invoke_charset>(
          handler, seq, "invalid single shift 3 command: ", {ActiveSlot::GL, Slots::G3, false});
    // The finals |, } and ~ put G3, G2 and G1 into GR, in that order, and leave GL alone. No final
    // here puts G0 into GR.
    case '|':
      return plain<ActionTag::invoke_charset>(
          handler, seq,
          "invalid locking shift 3 right command: ", {ActiveSlot::GR, Slots::G3, false});
    case '}':
      return plain<ActionTag::invoke_charset>(
          handler, seq,
          "invalid locking shift 2 right command: ", {ActiveSlot::GR, Slots::G2, false});
    case '~':
      return plain<ActionTag::invoke_charset>(
          handler, seq,
          "invalid locking shift 1 right command: ", {ActiveSlot::GR, Slots::G1, false});
    // Also reached by C1 bytes whose ESC form has no case above, for example 0x85 + 1, which
    // becomes 'F'.
    default:
      return logUnsupportedOnce::unimplementedEsc(seq.final, seq);
  }
}

}  // namespace brivant::terminal::stream
