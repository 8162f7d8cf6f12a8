/*
 * Turns a prompt mark into a semantic_prompt command in two stages. parse checks only the letter
 * and the separator after it and stores the option text raw; readOption scans that text each time
 * it is called, so malformed options never make parse fail.
 */
#include "parser/osc/parsers/semantic_prompt.h"

#include "parser/osc/osc.h"
#include "parser/osc/parsers/scan.h"

namespace brivant::terminal::osc::parsers::semantic_prompt {

std::optional<PromptKind> Command::readOption() const {
  scan::Pieces pieces(options, ';');
  std::string_view piece;
  while (pieces.next(piece)) {
    const scan::Split kv = scan::splitOnce(piece, '=');
    // Keys are compared exactly, without trimming, so " k=s" is skipped.
    if (!kv.tail || kv.head != "k") continue;
    // The first "k" decides even when its value is bad, so the scan ends here. The check also
    // keeps the index below off an empty value.
    if (kv.tail->size() != 1) return std::nullopt;
    switch ((*kv.tail)[0]) {
      case 'i':
        return PromptKind::initial;
      case 'r':
        return PromptKind::right;
      case 'c':
        return PromptKind::continuation;
      case 's':
        return PromptKind::secondary;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

OscCommand* parse(Parser& parser, Terminator) {
  auto bytes = parser.payload();
  if (!bytes) return nullptr;
  const std::string_view p = asText(*bytes);
  if (p.empty()) return nullptr;
  using Action = Command::Action;
  Action action;
  switch (p[0]) {
    case 'L':
      action = Action::L;
      break;
    case 'A':
      action = Action::A;
      break;
    case 'N':
      action = Action::N;
      break;
    case 'P':
      action = Action::P;
      break;
    case 'B':
      action = Action::B;
      break;
    case 'I':
      action = Action::I;
      break;
    case 'C':
      action = Action::C;
      break;
    case 'D':
      action = Action::D;
      break;
    default:
      return nullptr;
  }
  std::string_view options = p.substr(1);
  // "A" and "A;" both give empty options and "A;k=s" gives "k=s". "Ax" is refused, and so is
  // anything after 'L', even a bare ';'.
  if (!options.empty()) {
    if (action == Action::L || options[0] != ';') return nullptr;
    options.remove_prefix(1);
  }
  OscCommand& cmd = parser.command();
  auto& sp = cmd.emplace<&OscCommand::semantic_prompt>(Kind::semantic_prompt);
  sp.action = action;
  sp.options = options;
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::semantic_prompt
