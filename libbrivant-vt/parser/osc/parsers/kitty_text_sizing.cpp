/*
 * Checks the text after the first ';', then applies the metadata before it to the command key by
 * key. A bad text rejects the whole command, while a bad metadata piece is only logged and leaves
 * its field as it was. A repeated key therefore keeps its last valid value: "s=2:s=9" gives scale
 * 2.
 */
#include "parser/osc/parsers/kitty_text_sizing.h"

#include "lib/log.h"
#include "parser/osc/encoding.h"
#include "parser/osc/parsers/scan.h"

namespace brivant::terminal::osc::parsers::kitty_text_sizing {
namespace {
constexpr auto kLog = log::scoped("kitty_text_sizing");
constexpr size_t kMaxText = 4096;

void invalidValue(char key) {
  kLog.warn("invalid value for key '", key, "': ", log::ErrorDot{Error::InvalidValue});
}

}  // namespace

OscCommand* parse(Parser& parser, Terminator) {
  auto bytes = parser.payloadWithNul();
  if (!bytes) return nullptr;
  const scan::Split parts = scan::splitOnce(asText(*bytes), ';');
  if (!parts.tail) {
    kLog.warn("missing semicolon before payload");
    return nullptr;
  }
  const std::string_view text = *parts.tail;
  if (text.size() > kMaxText) {
    kLog.warn("payload is too long");
    return nullptr;
  }
  if (!encoding::isSafeUtf8(text)) {
    kLog.warn("payload is not escape code safe UTF-8");
    return nullptr;
  }

  OscCommand& cmd = parser.command();
  auto& ts = cmd.emplace<&OscCommand::kitty_text_sizing>(Kind::kitty_text_sizing);
  ts.text = text;
  // Set before the metadata is read, so it holds when no valid "s" follows.
  ts.scale = 1;

  // A faulty metadata piece is reported and skipped; empty pieces say nothing and are skipped.
  scan::Pieces pieces(parts.head, ':');
  std::string_view piece;
  while (pieces.next(piece)) {
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      kLog.warn(piece.size() == 1 ? "missing value" : "key must be a single character");
      continue;
    }
    // With '=' at index 1, piece[0] is the whole key and substr(2) is in range even for "s=".
    if (eq != 1) {
      kLog.warn("key must be a single character");
      continue;
    }
    const char key = piece[0];
    std::string_view raw = piece.substr(2);
    // Anything from a second '=' on is dropped: "s=2=9" reads as 2.
    raw = raw.substr(0, raw.find('='));
    const auto value = scan::parseDecimal(raw, 16);
    // The general limit for all keys is 15; the cases below narrow it where needed.
    if (!value || *value > 15) {
      invalidValue(key);
      continue;
    }
    const auto v = static_cast<uint8_t>(*value);
    using VA = KittyTextSizing::VerticalAlign;
    using HA = KittyTextSizing::HorizontalAlign;
    switch (key) {
      case 's':
        // Scale is the one key that refuses 0.
        if (v < 1 || v > 7)
          invalidValue(key);
        else
          ts.scale = v;
        break;
      case 'w':
        if (v > 7)
          invalidValue(key);
        else
          ts.width = v;
        break;
      // Numerator and denominator take the full 0 to 15 and are not compared with each other here.
      case 'n':
        ts.numerator = v;
        break;
      case 'd':
        ts.denominator = v;
        break;
      case 'v':
        // The check must come before the cast, which would accept any number.
        if (v > 2)
          invalidValue(key);
        else
          ts.vertical_align = static_cast<VA>(v);
        break;
      case 'h':
        if (v > 2)
          invalidValue(key);
        else
          ts.horizontal_align = static_cast<HA>(v);
        break;
      default:
        kLog.warn("unknown key: '", key, "'");
        break;
    }
  }
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::kitty_text_sizing
