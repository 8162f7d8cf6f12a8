// The CSI dispatcher: entry rules, routing by final byte, and the cursor-movement, editing,
// erasing and tabulation controls. Modes, margins and reports live in csiModes.h; SGR and the
// keyboard controls in csiSgr.h. Nothing here fails: a rejected sequence is one log line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "parser/Action.h"
#include "parser/Parser.h"
#include "parser/csi_modes.h"
#include "parser/csi_sgr.h"
#include "parser/dispatch_log.h"

namespace brivant::terminal::stream {

namespace csi_detail {

enum class Family : uint8_t { unimplemented, movement, erase, tabulation, modes, sgr_keyboard };

inline constexpr uint8_t kFirstFinal = 0x40;
inline constexpr uint8_t kLastFinal = 0x7E;

// The family of every final byte 0x40-0x7E, '~' included.
constexpr std::array<Family, kLastFinal - kFirstFinal + 1> buildFamilies() {
  std::array<Family, kLastFinal - kFirstFinal + 1> t{};
  auto set = [&t](std::string_view finals, Family f) {
    for (char c : finals) t[static_cast<uint8_t>(c) - kFirstFinal] = f;
  };
  set("@ABCDEFGHILMPSTXZ`abdefjk", Family::movement);
  set("JK", Family::erase);
  set("Wg", Family::tabulation);
  set("hlrspncqty}", Family::modes);
  set("mu", Family::sgr_keyboard);
  return t;
}
inline constexpr auto kFamilies = buildFamilies();

// The one parameter of a counted control: absent or 0 gives the default 1, as on DEC terminals
// and in xterm (CSI 0 S scrolls one line, like CSI S); more than one is invalid. Every control
// below takes a count (rows, columns, tab stops, repetitions) or a 1-based position, so 0 never
// has a meaning of its own. The handler and the terminal take counts literally (0: nothing).
inline std::optional<uint16_t> singleCount(const CsiSequence& seq) {
  switch (seq.params.size()) {
    case 0:
      return 1;
    case 1:
      return seq.params[0] == 0 ? uint16_t{1} : seq.params[0];
    default:
      return std::nullopt;
  }
}

struct SingleCountMessages {
  std::string_view invalid;
  std::string_view with_intermediates;
};

template <ActionTag tag, class Handler>
void singleCountControl(Handler& handler, const CsiSequence& seq, SingleCountMessages msg) {
  if (!seq.intermediates.empty())
    return kDispatchLog.warn(msg.with_intermediates, RawBytes{seq.intermediates});
  const auto n = singleCount(seq);
  if (!n) return kDispatchLog.warn(msg.invalid, seq);
  perform<tag>(handler, *n);
  if constexpr (tag == ActionTag::cursor_down || tag == ActionTag::cursor_up) {
    // CNL and CPL move and then return the carriage.
    if (seq.final == 'E' || seq.final == 'F') perform<ActionTag::carriage_return>(handler);
  }
}

template <class Handler>
void movement(Handler& handler, const CsiSequence& seq) {
  using T = ActionTag;
  switch (seq.final) {
    case 'A':
    case 'k':
      return singleCountControl<T::cursor_up>(
          handler, seq,
          {"invalid cursor up command: ", "ignoring unimplemented CSI A with intermediates: "});
    case 'B':
      return singleCountControl<T::cursor_down>(
          handler, seq,
          {"invalid cursor down command: ", "ignoring unimplemented CSI B with intermediates: "});
    case 'C':
      return singleCountControl<T::cursor_right>(
          handler, seq,
          {"invalid cursor right command: ", "ignoring unimplemented CSI C with intermediates: "});
    case 'D':
    case 'j':
      return singleCountControl<T::cursor_left>(
          handler, seq,
          {"invalid cursor left command: ", "ignoring unimplemented CSI D with intermediates: "});
    case 'E':
      return singleCountControl<T::cursor_down>(
          handler, seq,
          {"invalid cursor down command: ", "ignoring unimplemented CSI E with intermediates: "});
    case 'F':
      return singleCountControl<T::cursor_up>(
          handler, seq,
          {"invalid cursor up command: ", "ignoring unimplemented CSI F with intermediates: "});
    case 'G':
    case '`':
      return singleCountControl<T::cursor_col>(
          handler, seq,
          {"invalid HPA command: ", "ignoring unimplemented CSI G with intermediates: "});
    case 'I':
      return singleCountControl<T::horizontal_tab>(
          handler, seq,
          {"invalid horizontal tab command: ",
           "ignoring unimplemented CSI I with intermediates: "});
    case 'L':
      return singleCountControl<T::insert_lines>(
          handler, seq,
          {"invalid IL command: ", "ignoring unimplemented CSI L with intermediates: "});
    case 'M':
      return singleCountControl<T::delete_lines>(
          handler, seq,
          {"invalid DL command: ", "ignoring unimplemented CSI M with intermediates: "});
    case 'P':
      return singleCountControl<T::delete_chars>(
          handler, seq,
          {"invalid delete characters command: ",
           "ignoring unimplemented CSI P with intermediates: "});
    case 'S':
      return singleCountControl<T::scroll_up>(
          handler, seq,
          {"invalid scroll up command: ", "ignoring unimplemented CSI S with intermediates: "});
    case 'T':
      return singleCountControl<T::scroll_down>(
          handler, seq,
          {"invalid scroll down command: ", "ignoring unimplemented CSI T with intermediates: "});
    case 'X':
      return singleCountControl<T::erase_chars>(
          handler, seq,
          {"invalid erase characters command: ",
           "ignoring unimplemented CSI X with intermediates: "});
    case 'Z':
      return singleCountControl<T::horizontal_tab_back>(
          handler, seq,
          {"invalid horizontal tab back command: ",
           "ignoring unimplemented CSI Z with intermediates: "});
    case '@': {
      if (!seq.intermediates.empty())
        return kDispatchLog.warn("ignoring unimplemented CSI @: ", seq);
      const auto n = singleCount(seq);
      if (!n) return kDispatchLog.warn("invalid ICH command: ", seq);
      return perform<T::insert_blanks>(handler, *n);
    }
    case 'a':
      return singleCountControl<T::cursor_col_relative>(
          handler, seq,
          {"invalid HPR command: ", "ignoring unimplemented CSI a with intermediates: "});
    case 'b':
      return singleCountControl<T::print_repeat>(
          handler, seq,
          {"invalid print repeat command: ", "ignoring unimplemented CSI b with intermediates: "});
    case 'd':
      return singleCountControl<T::cursor_row>(
          handler, seq,
          {"invalid VPA command: ", "ignoring unimplemented CSI d with intermediates: "});
    case 'e':
      return singleCountControl<T::cursor_row_relative>(
          handler, seq,
          {"invalid VPR command: ", "ignoring unimplemented CSI e with intermediates: "});
    case 'H':
    case 'f': {
      // CUP and HVP.
      if (!seq.intermediates.empty())
        return kDispatchLog.warn("ignoring unimplemented CSI H with intermediates: ",
                                 RawBytes{seq.intermediates});
      switch (seq.params.size()) {
        case 0:
          return perform<T::cursor_pos>(handler, {1, 1});
        case 1:
          return perform<T::cursor_pos>(handler, {seq.params[0], 1});
        case 2:
          return perform<T::cursor_pos>(handler, {seq.params[0], seq.params[1]});
        default:
          return kDispatchLog.warn("invalid CUP command: ", seq);
      }
    }
    default:
      return;
  }
}

// ED and EL, with DECSED and DECSEL for the '?' forms.
template <class Handler>
void erase(Handler& handler, const CsiSequence& seq) {
  const bool display = seq.final == 'J';
  const std::string_view invalid =
      display ? "invalid erase display command: " : "invalid erase line command: ";
  bool selective = false;
  if (seq.intermediates.size() == 1 && seq.intermediates[0] == '?') {
    selective = true;
  } else if (!seq.intermediates.empty()) {
    return kDispatchLog.warn(invalid, seq);
  }
  if (seq.params.size() > 1) return kDispatchLog.warn(invalid, seq);
  const uint16_t mode = seq.params.empty() ? 0 : seq.params[0];
  using T = ActionTag;
  if (display) {
    switch (mode) {
      case 0:
        return perform<T::erase_display_below>(handler, selective);
      case 1:
        return perform<T::erase_display_above>(handler, selective);
      case 2:
        return perform<T::erase_display_complete>(handler, selective);
      case 3:
        return perform<T::erase_display_scrollback>(handler, selective);
      case 22:
        return perform<T::erase_display_scroll_complete>(handler, selective);
      default:
        return kDispatchLog.warn(invalid, seq);
    }
  }
  switch (mode) {
    case 0:
      return perform<T::erase_line_right>(handler, selective);
    case 1:
      return perform<T::erase_line_left>(handler, selective);
    case 2:
      return perform<T::erase_line_complete>(handler, selective);
    default:
      return kDispatchLog.warn(invalid, seq);
  }
}

// "@fromBackingInt(2)": a tab clear mode without a name.
struct UnnamedTabClearMode {
  uint16_t value;
};
inline void logWrite(c::sys::LogEmitter& e, UnnamedTabClearMode m) {
  e.write("@fromBackingInt(");
  log::logWrite(e, m.value);
  e.write(")");
}

// CTC (W) and TBC (g).
template <class Handler>
void tabulation(Handler& handler, const CsiSequence& seq) {
  using T = ActionTag;
  const size_t count = seq.params.size();
  const uint16_t p1 = count == 0 ? 0 : seq.params[0];
  if (seq.final == 'W') {
    constexpr std::string_view kInvalid = "invalid cursor tabulation control: ";
    switch (seq.intermediates.size()) {
      case 0:
        if (count > 1) return kDispatchLog.warn(kInvalid, seq);
        switch (p1) {
          case 0:
            return perform<T::tab_set>(handler);
          case 2:
            return perform<T::tab_clear_current>(handler);
          case 5:
            return perform<T::tab_clear_all>(handler);
          default:
            return kDispatchLog.warn(kInvalid, seq);
        }
      case 1:
        if (seq.intermediates[0] == '?' && count == 1 && p1 == 5)
          return perform<T::tab_reset>(handler);
        return kDispatchLog.warn(kInvalid, seq);
      default:
        return kDispatchLog.warn("ignoring unimplemented CSI W with intermediates: ",
                                 RawBytes{seq.intermediates});
    }
  }
  if (!seq.intermediates.empty())
    return kDispatchLog.warn("ignoring unimplemented CSI g with intermediates: ",
                             RawBytes{seq.intermediates});
  if (count > 1) return kDispatchLog.warn("invalid tab clear command: ", seq);
  if (p1 == 0) return perform<T::tab_clear_current>(handler);
  if (p1 == 3) return perform<T::tab_clear_all>(handler);
  if (p1 < 256) return kDispatchLog.warn("unknown tab clear mode: ", UnnamedTabClearMode{p1});
  kDispatchLog.warn("invalid tab clear mode: ", p1);
}

}  // namespace csi_detail

// Dispatches a complete CSI sequence whose parameters are all stored (the parser's own
// csi_dispatch event, or csiDispatchFinal below).
template <class Handler>
void csiDispatch(Handler& handler, const CsiSequence& seq) {
  using csi_detail::Family;
  if (seq.final == 'm') return csiSgrAndKeyboard(handler, seq);
  if (seq.params_sep != 0)
    return kDispatchLog.warn("CSI colon or mixed separators only allowed for 'm' command, got: ",
                             seq);
  if (seq.final < csi_detail::kFirstFinal || seq.final > csi_detail::kLastFinal) return;
  switch (csi_detail::kFamilies[seq.final - csi_detail::kFirstFinal]) {
    case Family::movement:
      return csi_detail::movement(handler, seq);
    case Family::erase:
      return csi_detail::erase(handler, seq);
    case Family::tabulation:
      return csi_detail::tabulation(handler, seq);
    case Family::modes:
      return csiModesAndReports(handler, seq);
    case Family::sgr_keyboard:
      return csiSgrAndKeyboard(handler, seq);
    case Family::unimplemented:
      return kDispatchLog.warn("unimplemented CSI action: ", seq);
  }
}

// The final byte of a CSI arrived while the parser collects parameters (the stream's bulk
// parameter path): returns the parser to ground, drops a sequence that reached 24 parameters,
// stores the parameter being read and dispatches. Sequences assembled by the parser itself arrive
// through its csi_dispatch event instead, with the pending parameter already stored.
template <class Handler>
void csiDispatchFinal(Parser& parser, Handler& handler, uint8_t final) {
  parser.state = ParserState::ground;
  if (parser.params_count >= Parser::kMaxParams) return;
  parser.storePendingParam();
  csiDispatch(handler, parser.csiSequence(final));
}

}  // namespace brivant::terminal::stream
