// The CSI controls with final m (SGR and the xterm modify-key format) and u (restore cursor and
// the kitty keyboard protocol's flag stack).
#pragma once

#include <cstdint>

#include "parser/Action.h"
#include "parser/Parser.h"
#include "parser/dispatch_log.h"
#include "parser/log_unsupported_once.h"
#include "parser/sgr.h"

namespace brivant::terminal::stream {

namespace csi_detail {

template <class Handler>
void finalM(Handler& handler, const CsiSequence& seq) {
  const auto& im = seq.intermediates;
  if (im.empty()) {
    // A result here ends the sequence without running the full parser, so singleColor may succeed
    // only if the colour is all the list holds; anything else in it would be lost.
    if (const auto colour = sgr::singleColor(seq.params, seq.params_sep)) {
      return perform<ActionTag::set_attribute>(handler, *colour);
    }
    // One sequence can hold several attributes. Each is performed separately, in the order the
    // parser yields them, until next() returns nothing.
    sgr::Parser parser(seq.params, seq.params_sep);
    while (auto attr = parser.next()) perform<ActionTag::set_attribute>(handler, *attr);
    return;
  }
  if (im.size() > 1)
    return kDispatchLog.warn("ignoring unimplemented CSI m with intermediates: ", RawBytes{im});
  // Exactly one intermediate is left at this point, so im[0] is valid.
  if (im[0] != '>') return logUnsupportedOnce::unknownSgrIntermediate(im[0]);

  // CSI > Pp ; Pv m. Colons count as semicolons here.
  const size_t count = seq.params.size();
  // CSI > m without parameters passes false, as does CSI > n in finalN.
  if (count == 0) return perform<ActionTag::modify_key_format>(handler, false);
  const uint16_t p1 = seq.params[0];
  // Resources 0, 1, 2 and 4 are accepted, but only 4 with value 2 passes true. CSI > 4 ; 2 m gives
  // true; CSI > 4 ; 1 m, CSI > 4 m and CSI > 1 ; 2 m give false.
  if (count > 2 || !(p1 == 0 || p1 == 1 || p1 == 2 || p1 == 4))
    return kDispatchLog.warn("invalid setModifyKeyFormat: ", seq);
  perform<ActionTag::modify_key_format>(handler, p1 == 4 && count == 2 && seq.params[1] == 2);
}

template <class Handler>
void finalU(Handler& handler, const CsiSequence& seq) {
  const auto& im = seq.intermediates;
  // The plain form restores the cursor whatever its parameters. Those with one intermediate belong
  // to the keyboard protocol.
  if (im.empty()) return perform<ActionTag::restore_cursor>(handler);
  if (im.size() > 1) return kDispatchLog.warn("ignoring unimplemented CSI u: ", seq);
  const size_t count = seq.params.size();
  switch (im[0]) {
    case '?':
      return perform<ActionTag::kitty_keyboard_query>(handler);
    case '>': {
      // Without a parameter, an entry with no flags is pushed.
      if (count != 1) return perform<ActionTag::kitty_keyboard_push>(handler, 0);
      // The protocol defines five flag bits, 1 + 2 + 4 + 8 + 16 = 31, so anything larger is
      // refused before the cast.
      if (seq.params[0] > 31) return kDispatchLog.warn("invalid pushKittyKeyboard command: ", seq);
      return perform<ActionTag::kitty_keyboard_push>(handler,
                                                     static_cast<KittyKeyFlags>(seq.params[0]));
    }
    // Pops one entry when no count is given. An explicit number, 0 included, is passed on
    // unchanged.
    case '<':
      return perform<ActionTag::kitty_keyboard_pop>(handler,
                                                    count == 1 ? seq.params[0] : uint16_t{1});
    case '=': {
      if (count == 0) return perform<ActionTag::kitty_keyboard_set>(handler, 0);
      constexpr std::string_view kInvalid = "invalid setKittyKeyboard command: ";
      if (seq.params[0] > 31) return kDispatchLog.warn(kInvalid, seq);
      const auto flags = static_cast<KittyKeyFlags>(seq.params[0]);
      // The second parameter says how to combine: 1, also the default, replaces the current flags,
      // 2 adds the given ones, 3 removes them. CSI = 5 ; 2 u thus adds bits 1 and 4. An explicit 0
      // is not taken as the default and is logged.
      switch (count == 1 ? uint16_t{1} : seq.params[1]) {
        case 1:
          return perform<ActionTag::kitty_keyboard_set>(handler, flags);
        case 2:
          return perform<ActionTag::kitty_keyboard_set_or>(handler, flags);
        case 3:
          return perform<ActionTag::kitty_keyboard_set_not>(handler, flags);
        default:
          return kDispatchLog.warn(kInvalid, seq);
      }
    }
    default:
      return kDispatchLog.warn("ignoring unimplemented CSI u: ", seq);
  }
}

}  // namespace csi_detail

// Sends m and u to their handlers and ignores other final bytes silently, so the caller has to
// route those elsewhere.
template <class Handler>
void csiSgrAndKeyboard(Handler& handler, const CsiSequence& seq) {
  if (seq.final == 'm') return csi_detail::finalM(handler, seq);
  if (seq.final == 'u') return csi_detail::finalU(handler, seq);
}

}  // namespace brivant::terminal::stream
