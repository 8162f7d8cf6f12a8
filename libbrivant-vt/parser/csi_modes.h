// The CSI controls for modes, margins, reports and the window: final bytes h l r s p n c q t y }.
#pragma once

#include <cstdint>

#include "parser/Action.h"
#include "parser/Parser.h"
#include "parser/dispatch_log.h"
#include "parser/log_unsupported_once.h"
#include "screen/modes.h"

namespace brivant::terminal::stream {

namespace csi_detail {

// True when c is the sole intermediate. An empty list and a longer one such as "?$" both fail, so
// handlers that must tell "none" from "some other" test empty() or size() themselves.
inline bool onlyIntermediate(const CsiSequence& seq, uint8_t c) {
  return seq.intermediates.size() == 1 && seq.intermediates[0] == c;
}
// A missing parameter reads as 0, the same as an explicit 0. Where the two must be told apart, the
// caller has to look at params.size() first, as finalP does by insisting on exactly one.
inline uint16_t param(const CsiSequence& seq, size_t i) {
  return i < seq.params.size() ? seq.params[i] : 0;
}

// SM and RM (h, l): every known mode of the list is set or reset; unknown ones are reported
// once and skipped.
template <class Handler>
void setResetMode(Handler& handler, const CsiSequence& seq) {
  // The same number can name different modes in the two sets: CSI 4 h looks up ANSI mode 4, CSI ?
  // 4 h looks up DEC private mode 4. The marker therefore has to be settled before the first
  // lookup.
  bool ansi;
  if (seq.intermediates.empty()) {
    ansi = true;
  } else if (onlyIntermediate(seq, '?')) {
    ansi = false;
  } else {
    // Leaving here, ahead of the loop, means a bad marker changes no mode at all.
    return kDispatchLog.warn("invalid set mode command: ", seq);
  }
  // Modes take effect one by one in list order, so an unknown number in the middle does not hold
  // back those after it. An empty list does nothing.
  for (const uint16_t p : seq.params) {
    const auto mode = modes::modeFromInt(p, ansi);
    if (!mode) {
      logUnsupportedOnce::unimplementedMode(p);
      continue;
    }
    // Only h is tested and the rest counts as reset, which holds because the dispatcher sends just
    // h and l here.
    if (seq.final == 'h') {
      perform<ActionTag::set_mode>(handler, *mode);
    } else {
      perform<ActionTag::reset_mode>(handler, *mode);
    }
  }
}

// XTSAVE (CSI ? Pm s) and XTRESTORE (CSI ? Pm r) of DEC private modes.
template <class Handler>
void saveRestoreModes(Handler& handler, const CsiSequence& seq) {
  // The callers fix the direction: finalS comes here with final s, finalR with final r, so "not s"
  // means restore.
  const bool save = seq.final == 's';
  for (const uint16_t p : seq.params) {
    // Both callers have already matched the '?' marker, hence the lookup is in the DEC private set
    // without a further check.
    const auto mode = modes::modeFromInt(p, false);
    if (!mode) {
      kDispatchLog.warn(save ? "unimplemented save mode: " : "unimplemented restore mode: ", p);
      continue;
    }
    if (save) {
      perform<ActionTag::save_mode>(handler, *mode);
    } else {
      perform<ActionTag::restore_mode>(handler, *mode);
    }
  }
}

template <class Handler>
void finalR(Handler& handler, const CsiSequence& seq) {
  // The '?' form has to be taken out first, since the next test rejects every sequence that still
  // has an intermediate.
  if (onlyIntermediate(seq, '?')) return saveRestoreModes(handler, seq);
  if (!seq.intermediates.empty())
    return kDispatchLog.warn("ignoring unimplemented CSI r with intermediates: ", seq);
  if (seq.params.size() > 2) return kDispatchLog.warn("invalid DECSTBM command: ", seq);
  // CSI 5 r passes {5, 0} and a bare CSI r passes {0, 0}. Neither the order nor the range of the
  // two rows is checked here; the handler has to give 0 its meaning.
  perform<ActionTag::top_and_bottom_margin>(handler, {param(seq, 0), param(seq, 1)});
}

template <class Handler>
void finalS(Handler& handler, const CsiSequence& seq) {
  // The count matters as much as the marker: without intermediates, zero parameters and one or two
  // parameters lead to different actions.
  const size_t count = seq.params.size();
  switch (seq.intermediates.size()) {
    case 0:
      // A bare CSI s can be DECSLRM with defaults or the older save cursor control. Which one
      // applies depends on terminal state that is not known at this point, so a separate action
      // leaves the choice to the handler. Folding it into the {0, 0} margin call would lose that
      // distinction.
      if (count == 0) return perform<ActionTag::left_and_right_margin_ambiguous>(handler);
      if (count > 2) return kDispatchLog.warn("invalid DECSLRM command: ", seq);
      return perform<ActionTag::left_and_right_margin>(handler, {param(seq, 0), param(seq, 1)});
    case 1:
      if (seq.intermediates[0] == '?') return saveRestoreModes(handler, seq);
      // An absent parameter counts as 0: CSI > s and CSI > 0 s pass false, CSI > 1 s passes true,
      // and CSI > 2 s is logged.
      if (seq.intermediates[0] == '>') {
        // XTSHIFTESCAPE
        if (count <= 1 && param(seq, 0) <= 1)
          return perform<ActionTag::mouse_shift_capture>(handler, param(seq, 0) == 1);
        return kDispatchLog.warn("invalid XTSHIFTESCAPE command: ", seq);
      }
      return kDispatchLog.warn("unknown CSI s with intermediate: ", seq);
    default:
      return kDispatchLog.warn("ignoring unimplemented CSI s with intermediates: ", seq);
  }
}

// DECRQM (CSI Pa $ p, CSI ? Pd $ p) and DECSTR (CSI ! p).
template <class Handler>
void finalP(Handler& handler, const CsiSequence& seq) {
  const auto& im = seq.intermediates;
  bool ansi;
  // Intermediates are compared in the order they are stored, so the private form matches as '?'
  // then '$' and not the other way round.
  if (im.size() == 1 && im[0] == '$') {
    ansi = true;
  } else if (im.size() == 2 && im[0] == '?' && im[1] == '$') {
    ansi = false;
  } else if (im.size() == 1 && im[0] == '!') {
    // Any parameter at all, even a 0, turns the reset into a warning.
    if (!seq.params.empty()) return kDispatchLog.warn("invalid DECSTR command: ", seq);
    return perform<ActionTag::soft_reset>(handler);
  } else {
    return kDispatchLog.warn("ignoring unimplemented CSI p with intermediates: ", RawBytes{im});
  }
  // An empty list is refused here instead of being read as mode 0, and it also guards the
  // params[0] below.
  if (seq.params.size() != 1) return kDispatchLog.warn("invalid DECRQM command: ", seq);
  const uint16_t p1 = seq.params[0];
  if (const auto mode = modes::modeFromInt(p1, ansi))
    return perform<ActionTag::request_mode>(handler, *mode);
  // Unlike setResetMode, an unknown number still reaches the handler, because DECRQM has a reply
  // for modes that are not recognised. The number goes with its ansi flag so that the reply can
  // use the matching form.
  perform<ActionTag::request_mode_unknown>(handler, {p1, ansi});
}

// DSR, and CSI > n which resets the modify-key format.
template <class Handler>
void finalN(Handler& handler, const CsiSequence& seq) {
  constexpr std::string_view kInvalid = "invalid device status report command: ";
  const auto& im = seq.intermediates;
  const bool one = seq.params.size() == 1;
  // Absent reads as 0, which matches none of the accepted reports. The separate test of `one` is
  // what turns away lists such as 5 ; 6.
  const uint16_t p1 = param(seq, 0);
  if (im.empty()) {
    if (one && (p1 == 5 || p1 == 6)) return perform<ActionTag::device_status>(handler, p1);
    return kDispatchLog.warn(kInvalid, seq);
  }
  // The empty list has returned above, so im[0] exists. A '?' followed by further intermediates is
  // logged as invalid here and does not reach the later branches.
  if (im[0] == '?') {
    // The top bit marks the private form, so one 16-bit value carries both kinds of request: CSI 6
    // n passes 6, CSI ? 6 n passes 0x8006. The accepted numbers are all below 0x8000, so the bit
    // cannot collide with them.
    if (im.size() == 1 && one && (p1 == 6 || p1 == 996 || p1 == 998))
      return perform<ActionTag::device_status>(handler, static_cast<uint16_t>(p1 | 0x8000));
    return kDispatchLog.warn(kInvalid, seq);
  }
  if (im.size() == 1) {
    // The parameters are not looked at. The call is the same one finalM makes for CSI > m.
    if (im[0] == '>') return perform<ActionTag::modify_key_format>(handler, false);
    return kDispatchLog.warn("unknown CSI n with intermediate: ", static_cast<unsigned>(im[0]));
  }
  kDispatchLog.warn("ignoring unimplemented CSI n with intermediates: ", RawBytes{im});
}

// DA: primary, secondary ('>') and tertiary ('='); the parameters are not examined.
template <class Handler>
void finalC(Handler& handler, const CsiSequence& seq) {
  if (seq.intermediates.empty())
    return perform<ActionTag::device_attributes>(handler, DeviceAttributeReq::primary);
  if (onlyIntermediate(seq, '>'))
    return perform<ActionTag::device_attributes>(handler, DeviceAttributeReq::secondary);
  if (onlyIntermediate(seq, '='))
    return perform<ActionTag::device_attributes>(handler, DeviceAttributeReq::tertiary);
  logUnsupportedOnce::invalidDeviceAttributes(param(seq, 0), seq);
}

// DECSCUSR (SP q), DECSCA (" q) and XTVERSION (> q).
template <class Handler>
void finalQ(Handler& handler, const CsiSequence& seq) {
  const size_t count = seq.params.size();
  // With no parameter this is 0, so CSI SP q selects style 0 and CSI " q turns protection off.
  const uint16_t p1 = param(seq, 0);
  if (seq.intermediates.size() == 1) {
    switch (seq.intermediates[0]) {
      case ' ':
        if (count > 1) return kDispatchLog.warn("invalid set cursor style command: ", seq);
        // The range test has to come before the cast to uint8_t, which would turn 257 into 1 and
        // accept it.
        if (p1 > 6) return kDispatchLog.warn("invalid cursor style value: ", p1);
        return perform<ActionTag::cursor_style>(handler, static_cast<uint8_t>(p1));
      case '"':
        // Three spellings end protection: no parameter, 0 and 2. Switching it on needs an explicit
        // 1.
        if (count <= 1 && (p1 == 0 || p1 == 2))
          return perform<ActionTag::protected_mode_off>(handler);
        if (count == 1 && p1 == 1) return perform<ActionTag::protected_mode_dec>(handler);
        return kDispatchLog.warn("invalid set protected mode command: ", seq);
      case '>':
        return perform<ActionTag::xtversion>(handler);
      default:
        // Leads to the warning below the switch, shared with sequences that have no intermediate
        // or several.
        break;
    }
  }
  kDispatchLog.warn("ignoring unimplemented CSI q with intermediates: ",
                    RawBytes{seq.intermediates});
}

// XTWINOPS.
template <class Handler>
void finalT(Handler& handler, const CsiSequence& seq) {
  if (!seq.intermediates.empty())
    return kDispatchLog.warn("ignoring unimplemented CSI t with intermediates: ", seq);
  const size_t count = seq.params.size();
  // Guards the params[0] that follows. This is the one rejection in these handlers logged as an
  // error instead of a warning.
  if (count == 0) return kDispatchLog.err("ignoring CSI t with no parameters: ", seq);
  const uint16_t p1 = seq.params[0];
  // These reports must stand alone: CSI 14 t is answered through the handler, while CSI 14 ; 2 t
  // is only logged with the text in `extra`. The reference captures are fine because the lambda is
  // called only within this function.
  auto sizeReport = [&](SizeReport report, std::string_view extra) {
    if (count != 1) return kDispatchLog.warn(extra, seq);
    perform<ActionTag::size_report>(handler, report);
  };
  switch (p1) {
    case 8:
      // The count includes the leading 8. CSI 8 ; 24 ; 80 t passes {24, 80}, and CSI 8 ; 24 t
      // passes {24, 0}.
      if (count > 3) return kDispatchLog.warn("ignoring CSI 8 t with extra parameters: ", seq);
      return perform<ActionTag::resize_window>(handler, {param(seq, 1), param(seq, 2)});
    case 14:
      return sizeReport(SizeReport::csi_14_t, "ignoring CSI 14 t with extra parameters: ");
    case 16:
      return sizeReport(SizeReport::csi_16_t, "ignoring CSI 16 t with extra parameters: ");
    case 18:
      return sizeReport(SizeReport::csi_18_t, "ignoring CSI 18 t with extra parameters: ");
    case 19:
      return sizeReport(SizeReport::csi_19_t, "ignoring CSI 19 t with extra parameters: ");
    case 21:
      return sizeReport(SizeReport::csi_21_t, "ignoring CSI 21 t with extra parameters: ");
    case 22:
    case 23:
      // The count is tested first so that params[1] exists. CSI 22 ; 0 t passes, CSI 22 t and CSI
      // 22 ; 1 t are logged, and a third parameter is accepted but not handed on.
      if ((count == 2 || count == 3) && (seq.params[1] == 0 || seq.params[1] == 2)) {
        // The title stack is not kept: both actions have no effect.
        if (p1 == 22) return perform<ActionTag::title_push>(handler);
        return perform<ActionTag::title_pop>(handler);
      }
      return logUnsupportedOnce::csiTExtraParams(p1, seq);
    default:
      return logUnsupportedOnce::unimplementedCsiT(p1, seq);
  }
}

// DECRQCRA (* y) and XTCHECKSUM (# y).
template <class Handler>
void finalY(Handler& handler, const CsiSequence& seq) {
  const size_t count = seq.params.size();
  if (onlyIntermediate(seq, '*')) {
    // Fewer than six is allowed, with the rest read as 0. CSI 7 ; 1 ; 2 ; 3 ; 4 ; 5 * y passes {7,
    // 2, 3, 4, 5}.
    if (count > 6) return kDispatchLog.warn("invalid DECRQCRA command: ", seq);
    // P2, the page, is not passed on.
    return perform<ActionTag::rectangle_checksum>(
        handler, {param(seq, 0), param(seq, 2), param(seq, 3), param(seq, 4), param(seq, 5)});
  }
  if (onlyIntermediate(seq, '#')) {
    if (count > 1) return kDispatchLog.warn("invalid XTCHECKSUM command: ", seq);
    // Only the low five bits are kept, and higher ones are dropped without a warning: 33 (0x21)
    // becomes 1. The result therefore fits uint8_t.
    return perform<ActionTag::checksum_extension>(handler,
                                                  static_cast<uint8_t>(param(seq, 0) & 0x1F));
  }
  kDispatchLog.warn("ignoring unimplemented CSI y: ", seq);
}

// DECSASD ($ }).
template <class Handler>
void finalBrace(Handler& handler, const CsiSequence& seq) {
  // The parameter must be given, so CSI $ } is logged and not taken as 0. The size test protects
  // the params[0] after it.
  if (onlyIntermediate(seq, '$') && seq.params.size() == 1 && seq.params[0] <= 1) {
    return perform<ActionTag::active_status_display>(
        handler, seq.params[0] == 0 ? StatusDisplay::main : StatusDisplay::status_line);
  }
  kDispatchLog.warn("unimplemented CSI callback: ", seq);
}

}  // namespace csi_detail

// Picks a handler by final byte alone; that handler then checks intermediates and parameter count
// and either performs an action or logs. Apart from the mode lists, a sequence leads to at most
// one action. Other final bytes return without a log entry, so a new control needs a case here as
// well as its own function.
template <class Handler>
void csiModesAndReports(Handler& handler, const CsiSequence& seq) {
  switch (seq.final) {
    case 'h':
    case 'l':
      return csi_detail::setResetMode(handler, seq);
    case 'r':
      return csi_detail::finalR(handler, seq);
    case 's':
      return csi_detail::finalS(handler, seq);
    case 'p':
      return csi_detail::finalP(handler, seq);
    case 'n':
      return csi_detail::finalN(handler, seq);
    case 'c':
      return csi_detail::finalC(handler, seq);
    case 'q':
      return csi_detail::finalQ(handler, seq);
    case 't':
      return csi_detail::finalT(handler, seq);
    case 'y':
      return csi_detail::finalY(handler, seq);
    case '}':
      return csi_detail::finalBrace(handler, seq);
    default:
      return;
  }
}

}  // namespace brivant::terminal::stream
