// The escape-sequence recogniser of the VT byte stream: a 14-state DEC/ANSI state machine driven
// by a constant transition table. It only recognises and collects; each byte yields at most three
// events (exit of the old state, the transition, entry of the new state), handed in that order
// to a sink. The parser knows nothing of screens, and nothing of OSC beyond feeding the OSC parser
// it is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "lib/log.h"

namespace brivant::terminal {

enum class ParserState : uint8_t {
  ground = 0,
  escape = 1,
  escape_intermediate = 2,
  csi_entry = 3,
  csi_intermediate = 4,
  csi_param = 5,
  csi_ignore = 6,
  dcs_entry = 7,
  dcs_param = 8,
  dcs_intermediate = 9,
  dcs_passthrough = 10,
  dcs_ignore = 11,
  osc_string = 12,
  sos_pm_apc_string = 13,
};
inline constexpr size_t kParserStateCount = 14;

// `none` and `ignore` both do nothing; they are kept apart as the table distinguishes them.
enum class ParserAction : uint8_t {
  none = 0,
  ignore = 1,
  print = 2,
  execute = 3,
  collect = 4,
  param = 5,
  esc_dispatch = 6,
  csi_dispatch = 7,
  put = 8,
  osc_put = 9,
  apc_put = 10,
};

// A complete CSI sequence. The views point into the parser and are valid until its next byte.
// Private markers ('<' '=' '>' '?') are stored among the intermediates like 0x20-0x2F bytes.
struct CsiSequence {
  std::span<const uint8_t> intermediates;
  std::span<const uint16_t> params;
  uint32_t params_sep = 0;  // bit i: parameter i was ended by ':'
  uint8_t final = 0;
};

struct EscSequence {
  std::span<const uint8_t> intermediates;
  uint8_t final = 0;
};

// The start of a DCS string. Its debug form is the DCS handler's.
struct DcsHook {
  std::span<const uint8_t> intermediates;
  std::span<const uint16_t> params;
  uint8_t final = 0;
};

// "ESC [ ? { 1, 2 } h"-style forms used in log lines; separators are not shown.
void logWrite(c::sys::LogEmitter& e, const CsiSequence& seq);
void logWrite(c::sys::LogEmitter& e, const EscSequence& seq);

struct ParserTransition {
  ParserState next;
  ParserAction action;
};

// 256 rows (one per byte) of 14 entries (one per state): the entry for byte b in state s is at
// byte offset (b * 14 + s) * 2.
using ParserTable = std::array<std::array<ParserTransition, kParserStateCount>, 256>;
static_assert(sizeof(ParserTable) == 7168);

namespace parser_table {

// Bytes that every state other than the three string states treats as C1 controls.
constexpr bool takesC1(ParserState s) {
  return s != ParserState::dcs_passthrough && s != ParserState::dcs_ignore &&
         s != ParserState::osc_string;
}

constexpr ParserTable build() {
  using S = ParserState;
  using A = ParserAction;
  ParserTable t{};
  auto set = [&t](S s, unsigned from, unsigned to, S next, A action) {
    for (unsigned b = from; b <= to; b++) t[b][static_cast<size_t>(s)] = {next, action};
  };
  // "C0": the controls other than CAN, SUB and ESC.
  auto c0 = [&set](S s, S next, A action) {
    set(s, 0x00, 0x17, next, action);
    set(s, 0x19, 0x19, next, action);
    set(s, 0x1C, 0x1F, next, action);
  };

  for (size_t i = 0; i < kParserStateCount; i++) {
    const S s = static_cast<S>(i);
    // Bytes no row below names stay in their state and do nothing.
    set(s, 0x00, 0xFF, s, A::none);
  }

  // Per-state rows.
  c0(S::ground, S::ground, A::execute);
  set(S::ground, 0x20, 0x7E, S::ground, A::print);
  // DEL is not a graphic character: text ignores it.
  set(S::ground, 0x7F, 0x7F, S::ground, A::ignore);

  c0(S::escape, S::escape, A::execute);
  set(S::escape, 0x20, 0x2F, S::escape_intermediate, A::collect);
  set(S::escape, 0x30, 0x7E, S::ground, A::esc_dispatch);
  set(S::escape, 0x50, 0x50, S::dcs_entry, A::none);
  set(S::escape, 0x58, 0x58, S::sos_pm_apc_string, A::none);
  set(S::escape, 0x5E, 0x5F, S::sos_pm_apc_string, A::none);
  set(S::escape, 0x5B, 0x5B, S::csi_entry, A::none);
  set(S::escape, 0x5D, 0x5D, S::osc_string, A::none);
  set(S::escape, 0x7F, 0x7F, S::escape, A::ignore);

  c0(S::escape_intermediate, S::escape_intermediate, A::execute);
  set(S::escape_intermediate, 0x20, 0x2F, S::escape_intermediate, A::collect);
  set(S::escape_intermediate, 0x30, 0x7E, S::ground, A::esc_dispatch);
  set(S::escape_intermediate, 0x7F, 0x7F, S::escape_intermediate, A::ignore);

  c0(S::csi_entry, S::csi_entry, A::execute);
  set(S::csi_entry, 0x20, 0x2F, S::csi_intermediate, A::collect);
  set(S::csi_entry, 0x30, 0x39, S::csi_param, A::param);
  set(S::csi_entry, 0x3B, 0x3B, S::csi_param, A::param);
  set(S::csi_entry, 0x3A, 0x3A, S::csi_ignore, A::none);
  set(S::csi_entry, 0x3C, 0x3F, S::csi_param, A::collect);
  set(S::csi_entry, 0x40, 0x7E, S::ground, A::csi_dispatch);
  set(S::csi_entry, 0x7F, 0x7F, S::csi_entry, A::ignore);

  c0(S::csi_intermediate, S::csi_intermediate, A::execute);
  set(S::csi_intermediate, 0x20, 0x2F, S::csi_intermediate, A::collect);
  set(S::csi_intermediate, 0x30, 0x3F, S::csi_ignore, A::none);
  set(S::csi_intermediate, 0x40, 0x7E, S::ground, A::csi_dispatch);
  set(S::csi_intermediate, 0x7F, 0x7F, S::csi_intermediate, A::ignore);

  c0(S::csi_param, S::csi_param, A::execute);
  set(S::csi_param, 0x20, 0x2F, S::csi_intermediate, A::collect);
  set(S::csi_param, 0x30, 0x3B, S::csi_param, A::param);
  set(S::csi_param, 0x3C, 0x3F, S::csi_ignore, A::none);
  set(S::csi_param, 0x40, 0x7E, S::ground, A::csi_dispatch);
  set(S::csi_param, 0x7F, 0x7F, S::csi_param, A::ignore);

  c0(S::csi_ignore, S::csi_ignore, A::execute);
  set(S::csi_ignore, 0x20, 0x3F, S::csi_ignore, A::ignore);
  set(S::csi_ignore, 0x7F, 0x7F, S::csi_ignore, A::ignore);
  set(S::csi_ignore, 0x40, 0x7E, S::ground, A::none);

  c0(S::dcs_entry, S::dcs_entry, A::ignore);
  set(S::dcs_entry, 0x7F, 0x7F, S::dcs_entry, A::ignore);
  set(S::dcs_entry, 0x20, 0x2F, S::dcs_intermediate, A::collect);
  set(S::dcs_entry, 0x30, 0x39, S::dcs_param, A::param);
  set(S::dcs_entry, 0x3B, 0x3B, S::dcs_param, A::param);
  set(S::dcs_entry, 0x3A, 0x3A, S::dcs_ignore, A::none);
  set(S::dcs_entry, 0x3C, 0x3F, S::dcs_param, A::collect);
  set(S::dcs_entry, 0x40, 0x7E, S::dcs_passthrough, A::none);

  c0(S::dcs_param, S::dcs_param, A::ignore);
  set(S::dcs_param, 0x7F, 0x7F, S::dcs_param, A::ignore);
  set(S::dcs_param, 0x20, 0x2F, S::dcs_intermediate, A::collect);
  set(S::dcs_param, 0x30, 0x39, S::dcs_param, A::param);
  set(S::dcs_param, 0x3B, 0x3B, S::dcs_param, A::param);
  set(S::dcs_param, 0x3A, 0x3A, S::dcs_ignore, A::none);
  set(S::dcs_param, 0x3C, 0x3F, S::dcs_ignore, A::none);
  set(S::dcs_param, 0x40, 0x7E, S::dcs_passthrough, A::none);

  c0(S::dcs_intermediate, S::dcs_intermediate, A::ignore);
  set(S::dcs_intermediate, 0x7F, 0x7F, S::dcs_intermediate, A::ignore);
  set(S::dcs_intermediate, 0x20, 0x2F, S::dcs_intermediate, A::collect);
  set(S::dcs_intermediate, 0x30, 0x3F, S::dcs_ignore, A::none);
  set(S::dcs_intermediate, 0x40, 0x7E, S::dcs_passthrough, A::none);

  c0(S::dcs_passthrough, S::dcs_passthrough, A::put);
  set(S::dcs_passthrough, 0x20, 0x7E, S::dcs_passthrough, A::put);
  set(S::dcs_passthrough, 0x7F, 0x7F, S::dcs_passthrough, A::ignore);
  set(S::dcs_passthrough, 0x80, 0xFF, S::dcs_passthrough, A::put);

  c0(S::dcs_ignore, S::dcs_ignore, A::ignore);
  set(S::dcs_ignore, 0x80, 0xFF, S::dcs_ignore, A::ignore);

  c0(S::osc_string, S::osc_string, A::ignore);
  set(S::osc_string, 0x07, 0x07, S::ground, A::none);
  set(S::osc_string, 0x20, 0xFF, S::osc_string, A::osc_put);

  c0(S::sos_pm_apc_string, S::sos_pm_apc_string, A::apc_put);
  set(S::sos_pm_apc_string, 0x20, 0x7F, S::sos_pm_apc_string, A::apc_put);

  // Rows shared by the states that take 8-bit C1 controls.
  for (size_t i = 0; i < kParserStateCount; i++) {
    const S s = static_cast<S>(i);
    if (!takesC1(s)) continue;
    set(s, 0x80, 0x8F, S::ground, A::execute);
    set(s, 0x91, 0x97, S::ground, A::execute);
    set(s, 0x99, 0x9A, S::ground, A::execute);
    set(s, 0x90, 0x90, S::dcs_entry, A::none);
    set(s, 0x98, 0x98, S::sos_pm_apc_string, A::none);
    set(s, 0x9E, 0x9F, S::sos_pm_apc_string, A::none);
    set(s, 0x9B, 0x9B, S::csi_entry, A::none);
    set(s, 0x9C, 0x9C, S::ground, A::none);
    set(s, 0x9D, 0x9D, S::osc_string, A::none);
  }

  // Rows shared by all states.
  for (size_t i = 0; i < kParserStateCount; i++) {
    const S s = static_cast<S>(i);
    set(s, 0x18, 0x18, S::ground, A::execute);
    set(s, 0x1A, 0x1A, S::ground, A::execute);
    set(s, 0x1B, 0x1B, S::escape, A::none);
  }
  return t;
}

}  // namespace parser_table

class Parser {
 public:
  static constexpr size_t kMaxIntermediates = 4;
  static constexpr size_t kMaxParams = 24;

  using Transition = ParserTransition;
  static constexpr ParserTable table = parser_table::build();

  ParserState state = ParserState::ground;
  std::array<uint8_t, kMaxIntermediates> intermediates{};
  uint8_t intermediates_count = 0;
  std::array<uint16_t, kMaxParams> params{};
  uint8_t params_count = 0;
  uint16_t param_acc = 0;  // saturates at 65535
  bool param_acc_has_digits = false;
  uint32_t params_sep = 0;  // low 24 bits: parameter i ended by ':'

  // Resets the collected intermediates and parameters; the arrays keep their old contents.
  void clear() {
    intermediates_count = 0;
    params_count = 0;
    params_sep = 0;
    param_acc = 0;
    param_acc_has_digits = false;
  }

  // One byte. `osc` is the OSC parser fed by the OSC string state: reset(), next(byte) and
  // end(terminator) -> the command or nothing (an optional or a pointer). `sink` receives the
  // events, in the order exit, transition, entry and after the state is updated:
  //   print(cp), execute(byte), csiDispatch(CsiSequence), escDispatch(EscSequence),
  //   oscDispatch(command), dcsHook(DcsHook), dcsPut(byte), dcsUnhook(), apcStart(),
  //   apcPut(byte), apcEnd(terminated_properly)
  template <class Osc, class Sink>
  void next(uint8_t c, Osc& osc, Sink& sink);

  // The separator check of the CSI dispatch, logged under this parser's scope.
  static void warnCsiSepMismatch(const CsiSequence& seq);

  // The sequence as collected so far, with `final` as its final byte.
  CsiSequence csiSequence(uint8_t final) const {
    return {{intermediates.data(), intermediates_count},
            {params.data(), params_count},
            params_sep,
            final};
  }
  EscSequence escSequence(uint8_t final) const {
    return {{intermediates.data(), intermediates_count}, final};
  }

  // The param action for one byte: ';' or ':' stores the accumulator (ignored once all 24
  // parameters are stored), a digit accumulates with saturation.
  void param(uint8_t c) {
    if (c == ';' || c == ':') {
      if (params_count >= kMaxParams) return;
      params[params_count] = param_acc;
      if (c == ':') params_sep |= uint32_t{1} << params_count;
      params_count++;
      param_acc = 0;
      param_acc_has_digits = false;
      return;
    }
    uint32_t v = uint32_t{param_acc} * 10;
    if (v > 65535) v = 65535;
    v += static_cast<uint32_t>(c - '0');
    if (v > 65535) v = 65535;
    param_acc = static_cast<uint16_t>(v);
    param_acc_has_digits = true;
  }

  // Stores the parameter being read, if any digit was seen since the last separator and there
  // is room for it.
  void storePendingParam() {
    if (!param_acc_has_digits || params_count >= kMaxParams) return;
    params[params_count] = param_acc;
    params_count++;
    param_acc = 0;
    param_acc_has_digits = false;
  }

  void collect(uint8_t c);

 private:
  enum class Pending : uint8_t {
    none,
    print,
    execute,
    csi,
    esc,
    dcs_hook,
    dcs_put,
    dcs_unhook,
    apc_start,
    apc_put,
    apc_end
  };
  template <class Sink>
  void emit(Pending p, uint8_t c, Sink& sink);
};

template <class Sink>
void Parser::emit(Pending p, uint8_t c, Sink& sink) {
  switch (p) {
    case Pending::none:
      break;
    case Pending::print:
      sink.print(uint32_t{c});
      break;
    case Pending::execute:
      sink.execute(c);
      break;
    case Pending::csi:
      sink.csiDispatch(csiSequence(c));
      break;
    case Pending::esc:
      sink.escDispatch(escSequence(c));
      break;
    case Pending::dcs_hook:
      sink.dcsHook(
          DcsHook{{intermediates.data(), intermediates_count}, {params.data(), params_count}, c});
      break;
    case Pending::dcs_put:
      sink.dcsPut(c);
      break;
    case Pending::dcs_unhook:
      sink.dcsUnhook();
      break;
    case Pending::apc_start:
      sink.apcStart();
      break;
    case Pending::apc_put:
      sink.apcPut(c);
      break;
    case Pending::apc_end:
      sink.apcEnd(c == 0x1B || c == 0x9C);
      break;
  }
}

template <class Osc, class Sink>
void Parser::next(uint8_t c, Osc& osc, Sink& sink) {
  const Transition t = table[c][static_cast<size_t>(state)];

  // Staying in the state: no exit or entry work, and only these actions occur.
  if (t.next == state) [[likely]] {
    switch (t.action) {
      case ParserAction::print:
        return sink.print(uint32_t{c});
      case ParserAction::execute:
        return sink.execute(c);
      case ParserAction::collect:
        return collect(c);
      case ParserAction::param:
        return param(c);
      case ParserAction::put:
        return sink.dcsPut(c);
      case ParserAction::osc_put:
        return osc.next(c);
      case ParserAction::apc_put:
        return sink.apcPut(c);
      default:
        return;
    }
  }

  // The table action, which yields the transition event.
  Pending action = Pending::none;
  switch (t.action) {
    case ParserAction::none:
    case ParserAction::ignore:
      break;
    case ParserAction::print:
      action = Pending::print;
      break;
    case ParserAction::execute:
      action = Pending::execute;
      break;
    case ParserAction::collect:
      collect(c);
      break;
    case ParserAction::param:
      param(c);
      break;
    case ParserAction::esc_dispatch:
      action = Pending::esc;
      break;
    case ParserAction::csi_dispatch:
      if (params_count >= kMaxParams) break;
      storePendingParam();
      if (c != 'm' && params_sep != 0) {
        warnCsiSepMismatch(csiSequence(c));
        break;
      }
      action = Pending::csi;
      break;
    case ParserAction::put:
      action = Pending::dcs_put;
      break;
    case ParserAction::osc_put:
      osc.next(c);
      break;
    case ParserAction::apc_put:
      action = Pending::apc_put;
      break;
  }

  // Exit work of the state left. The OSC parser is ended here; its command is dispatched in
  // the exit position below. Leaving the OSC string never enters it again, so the entry reset
  // cannot disturb the command.
  Pending exit = Pending::none;
  decltype(osc.end(c)) osc_command{};
  switch (state) {
    case ParserState::dcs_passthrough:
      exit = Pending::dcs_unhook;
      break;
    case ParserState::osc_string:
      osc_command = osc.end(c);
      break;
    case ParserState::sos_pm_apc_string:
      exit = Pending::apc_end;
      break;
    default:
      break;
  }

  // Entry work of the state entered; the clear comes after the table action.
  Pending entry = Pending::none;
  switch (t.next) {
    case ParserState::escape:
    case ParserState::csi_entry:
    case ParserState::dcs_entry:
      clear();
      break;
    case ParserState::osc_string:
      osc.reset();
      break;
    case ParserState::dcs_passthrough:
      if (params_count >= kMaxParams) break;
      storePendingParam();
      entry = Pending::dcs_hook;
      break;
    case ParserState::sos_pm_apc_string:
      entry = Pending::apc_start;
      break;
    default:
      break;
  }

  state = t.next;
  if (osc_command) sink.oscDispatch(*osc_command);
  if (exit != Pending::none) emit(exit, c, sink);
  if (action != Pending::none) emit(action, c, sink);
  if (entry != Pending::none) emit(entry, c, sink);
}

}  // namespace brivant::terminal
