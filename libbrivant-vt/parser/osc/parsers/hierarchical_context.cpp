/*
 * Reads a start or end mark, its context ID and the raw parameters after the first ';', checking
 * everything before the command is built. A rejected payload therefore returns null with the
 * parser's command untouched, and is logged unless it is missing or empty. "start=ab;x=1" gives
 * the action start, id "ab" and params "x=1".
 */
#include "parser/osc/parsers/hierarchical_context.h"

#include "lib/log.h"

namespace brivant::terminal::osc::parsers::hierarchical_context {
namespace {

constexpr auto kLog = log::scoped("osc_hierarchical_context");
constexpr size_t kMaxId = 64;

// A byte as two lower-case hexadecimal digits.
struct Hex2 {
  uint8_t byte;
};
void logWrite(log::LogEmitter& e, Hex2 h) {
  constexpr char kDigits[] = "0123456789abcdef";
  // High digit first: 0x1b is written as "1b".
  const char s[2] = {kDigits[h.byte >> 4], kDigits[h.byte & 15]};
  e.write(std::string_view(s, 2));
}

}  // namespace

OscCommand* parse(Parser& parser, Terminator) {
  auto bytes = parser.payload();
  if (!bytes) return nullptr;
  const std::string_view p = asText(*bytes);
  if (p.empty()) return nullptr;
  using Action = HierarchicalContext::Action;
  Action action;
  std::string_view rest;
  if (p.starts_with("start=")) {
    action = Action::start;
    rest = p.substr(6);
  } else if (p.starts_with("end=")) {
    action = Action::end;
    rest = p.substr(4);
  } else {
    kLog.warn("OSC 3008: expected 'start=' or 'end=' prefix, got: ", p.substr(0, 10));
    return nullptr;
  }
  if (rest.empty()) {
    kLog.warn("OSC 3008: missing context ID");
    return nullptr;
  }
  const size_t semi = rest.find(';');
  const std::string_view id = rest.substr(0, semi);
  // Without a ';' the parameters are an empty view at the end of the payload, not a null one.
  const std::string_view params =
      semi == std::string_view::npos ? rest.substr(rest.size()) : rest.substr(semi + 1);
  if (id.empty() || id.size() > kMaxId) {
    kLog.warn("OSC 3008: context ID length ", id.size(), " out of range (1-", kMaxId, ")");
    return nullptr;
  }
  for (char c : id) {
    const auto b = static_cast<uint8_t>(c);
    // Only printable ASCII passes, space included; the unsigned byte also lets `Hex2` print values
    // above 0x7F properly.
    if (b < 0x20 || b > 0x7E) {
      kLog.warn("OSC 3008: invalid character 0x", Hex2{b}, " in context ID");
      return nullptr;
    }
  }
  OscCommand& cmd = parser.command();
  auto& hc = cmd.emplace<&OscCommand::hierarchical_context>(Kind::hierarchical_context);
  hc.action = action;
  hc.id = id;
  hc.params = params;
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::hierarchical_context
