/*
 * Splits the payload at its first two semicolons and turns a "notify" extension into a desktop
 * notification command. The command is emplaced only once both separators are found.
 */
#include "parser/osc/parsers/rxvt_extension.h"

#include "lib/log.h"

namespace brivant::terminal::osc::parsers::rxvt_extension {
namespace {
constexpr auto kLog = log::scoped("osc_rxvt_extension");
}

OscCommand* parse(Parser& parser, Terminator) {
  auto bytes = parser.payloadWithNul();
  if (!bytes) return nullptr;
  const std::string_view p = asText(*bytes);
  const size_t semi = p.find(';');
  if (semi == std::string_view::npos) return nullptr;
  const std::string_view extension = p.substr(0, semi);
  if (extension != "notify") {
    kLog.warn("unknown rxvt extension: ", extension);
    return nullptr;
  }
  const size_t title_end = p.find(';', semi + 1);
  if (title_end == std::string_view::npos) {
    kLog.warn("rxvt notify extension is missing the title");
    return nullptr;
  }
  (*bytes)[title_end] = 0;
  OscCommand& cmd = parser.command();
  auto& n = cmd.emplace<&OscCommand::show_desktop_notification>(Kind::show_desktop_notification);
  // Later semicolons belong to the body: "notify;Hi;a;b" has separators at 6 and 9, so the title
  // is the 2 bytes from 7 and the body is "a;b".
  n.title = p.substr(semi + 1, title_end - semi - 1);
  n.body = p.substr(title_end + 1);
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::rxvt_extension
