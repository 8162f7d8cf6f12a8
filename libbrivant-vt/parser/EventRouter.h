// Routes the parser's events to the dispatchers and a handler's actions: print, execute, CSI,
// ESC, DCS and APC events become actions; a finished OSC command is dropped. The stream's own
// router replaces the OSC and APC events with its string handling; tests, benchmarks and fuzz
// targets that drive the parser's table directly use this one as it is.
#pragma once

#include <cstdint>

#include "parser/Action.h"
#include "parser/Parser.h"
#include "parser/csi_dispatch.h"
#include "parser/esc_dispatch.h"

namespace brivant::terminal::stream {

template <class Handler>
struct EventRouter {
  Handler& handler;
  void print(uint32_t cp) { perform<ActionTag::print>(handler, cp); }
  void execute(uint8_t c) { stream::execute(handler, c); }
  void csiDispatch(const CsiSequence& seq) { stream::csiDispatch(handler, seq); }
  void escDispatch(const EscSequence& seq) { stream::escDispatch(handler, seq); }
  template <class Command>
  void oscDispatch(Command&&) {}
  void dcsHook(const DcsHook& hook) { perform<ActionTag::dcs_hook>(handler, hook); }
  void dcsPut(uint8_t c) { perform<ActionTag::dcs_put>(handler, c); }
  void dcsUnhook() { perform<ActionTag::dcs_unhook>(handler); }
  void apcStart() { perform<ActionTag::apc_start>(handler); }
  void apcPut(uint8_t c) { perform<ActionTag::apc_put>(handler, c); }
  void apcEnd(bool terminated_properly) {
    perform<ActionTag::apc_end>(handler, terminated_properly);
  }
};

}  // namespace brivant::terminal::stream
