/*
 * Holds the parser's log forms, its bounded store of intermediates and its separator warning;
 * Parser::next calls the last two while handling a byte.
 */
#include "parser/Parser.h"

namespace brivant::terminal {

namespace {
constexpr auto kLog = log::scoped("parser");

void writeBytes(c::sys::LogEmitter& e, std::span<const uint8_t> bytes) {
  // The span gives the length, as the collected bytes have no terminator.
  e.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
}  // namespace

void logWrite(c::sys::LogEmitter& e, const CsiSequence& seq) {
  e.write("ESC [ ");
  writeBytes(e, seq.intermediates);
  e.write(" { ");
  for (size_t i = 0; i < seq.params.size(); i++) {
    if (i > 0) e.write(", ");
    log::logWrite(e, seq.params[i]);
  }
  e.write(" } ");
  log::logWrite(e, static_cast<char>(seq.final));
}

void logWrite(c::sys::LogEmitter& e, const EscSequence& seq) {
  e.write("ESC ");
  writeBytes(e, seq.intermediates);
  e.write(" ");
  log::logWrite(e, static_cast<char>(seq.final));
}

void Parser::collect(uint8_t c) {
  // A fifth intermediate is logged and dropped; the first four stay and parsing goes on.
  if (intermediates_count >= kMaxIntermediates) {
    kLog.warn("invalid intermediates count");
    return;
  }
  intermediates[intermediates_count++] = c;
}

// Called after the pending parameter is stored, so the logged list includes it.
void Parser::warnCsiSepMismatch(const CsiSequence& seq) {
  kLog.warn("CSI colon or mixed separators only allowed for 'm' command, got: ", seq);
}

}  // namespace brivant::terminal
