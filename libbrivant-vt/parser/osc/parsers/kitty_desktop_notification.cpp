/*
 * Checks the size and text of a notification payload and passes it on with its metadata unread,
 * apart from the "e" key, which sets the size limit. All checks come before the command is built,
 * so a refused payload leaves it untouched.
 */
#include "parser/osc/parsers/kitty_desktop_notification.h"

#include "lib/log.h"
#include "parser/osc/encoding.h"
#include "parser/osc/parsers/scan.h"

namespace brivant::terminal::osc::parsers::kitty_desktop_notification {
namespace {

constexpr auto kLog = log::scoped("kitty_desktop_notification");
constexpr std::string_view kEncodingChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_+./,(){}[]*&^%$#@!`~=?";

// The value of the first "e" piece whose value uses only the allowed characters.
std::optional<std::string_view> encoding(std::string_view metadata) {
  scan::Pieces pieces(metadata, ':');
  std::string_view piece;
  while (pieces.next(piece)) {
    const scan::Split kv = scan::splitOnce(piece, '=');
    // Pieces without '=' are skipped, and spaces around the key do not matter.
    if (!kv.tail || scan::trimWhitespace(kv.head) != "e") continue;
    const std::string_view value = scan::trimWhitespace(*kv.tail);
    // An empty value passes too and ends the search, so "e=:e=1" keeps the lower limit. In "e=1
    // 2:e=1" the inner space rules out the first value and the second is used.
    if (value.find_first_not_of(kEncodingChars) == std::string_view::npos) return value;
  }
  return std::nullopt;
}

}  // namespace

OscCommand* parse(Parser& parser, Terminator terminator) {
  auto bytes = parser.payload();
  if (!bytes) return nullptr;
  const scan::Split parts = scan::splitOnce(asText(*bytes), ';');
  if (!parts.tail) {
    kLog.warn("missing semicolon before payload");
    return nullptr;
  }
  // A base64 payload (e=1) may be longer than a plain one.
  const size_t max = encoding(parts.head) == "1" ? 4096 : 2048;
  const std::string_view payload = *parts.tail;
  // Counts the bytes as received, before any base64 decoding; exactly `max` bytes still pass.
  if (payload.size() > max) {
    kLog.warn("payload is too large: size=", payload.size(), " max=", max);
    return nullptr;
  }
  if (!encoding::isSafeUtf8(payload)) {
    kLog.warn("payload is not escape code safe UTF-8");
    return nullptr;
  }
  OscCommand& cmd = parser.command();
  auto& n = cmd.emplace<&OscCommand::kitty_desktop_notification>(Kind::kitty_desktop_notification);
  n.metadata = parts.head;
  n.payload = payload;
  n.terminator = terminator;
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::kitty_desktop_notification
