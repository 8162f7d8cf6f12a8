/*
 * Splits the payload at the first ';' into parameters and URI, then ends each part with a 0 byte
 * by writing into the captured buffer. `text` views those same bytes, so the separators vanish
 * from it as the scan goes on.
 */
#include "parser/osc/parsers/hyperlink.h"

#include "lib/log.h"

namespace brivant::terminal::osc::parsers::hyperlink {
namespace {
constexpr auto kLog = log::scoped("osc_hyperlink");
}

OscCommand* parse(Parser& parser, Terminator) {
  auto payload = parser.payloadWithNul();
  if (!payload) return nullptr;
  std::span<uint8_t> bytes = *payload;
  const std::string_view text = asText(bytes);
  const size_t semi = text.find(';');
  if (semi == std::string_view::npos) return nullptr;
  const std::string_view uri = text.substr(semi + 1);
  bytes[semi] = 0;

  // Parameters are ':'-separated key=value pieces. Each ':' becomes a 0 byte so that the id is
  // a C string too. Empty pieces are skipped; the first piece without '=' ends the scan.
  std::optional<std::string_view> id;
  bool scanning = true;
  size_t start = 0;
  while (start <= semi) {
    size_t stop = text.find(':', start);
    // A ':' beyond `semi` belongs to the URI and must stay: in "id=a:x=1;u:v" the last piece stops
    // at 8, not at the ':' at 10.
    if (stop == std::string_view::npos || stop > semi) stop = semi;
    const std::string_view piece = text.substr(start, stop - start);
    if (stop < semi) bytes[stop] = 0;
    if (scanning && !piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        scanning = false;
      } else {
        const std::string_view key = piece.substr(0, eq);
        const std::string_view value = piece.substr(eq + 1);
        if (key == "id") {
          // The last non-empty id wins; "id=" leaves an earlier one in place.
          if (!value.empty()) id = value;
        } else {
          kLog.warn("unknown hyperlink option: '", key, "'");
        }
      }
    }
    start = stop + 1;
  }

  OscCommand& cmd = parser.command();
  if (!uri.empty()) {
    auto& start_cmd = cmd.emplace<&OscCommand::hyperlink_start>(Kind::hyperlink_start);
    start_cmd.id = id;
    start_cmd.uri = uri;
    return &cmd;
  }
  // An end mark carries no id, so an empty URI with one is refused.
  if (id) return nullptr;
  cmd.emplace<&OscCommand::none_>(Kind::hyperlink_end);
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::hyperlink
