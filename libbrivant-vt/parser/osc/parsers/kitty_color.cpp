/*
 * Reads ';'-separated pieces into set, query and reset requests, appended straight to the command
 * in the parser. A faulty piece is logged and skipped so that the rest still count, but too many
 * requests reject the whole command. An allocator is required, as the list may need to grow.
 */
#include "parser/osc/parsers/kitty_color.h"

#include "lib/log.h"
#include "parser/osc/parsers/scan.h"

namespace brivant::terminal::osc::parsers::kitty_color {
namespace {

constexpr auto kLog = log::scoped("osc_kitty_color");
constexpr size_t kMaxRequests = 526;

using kitty::color::KittyColorKey;
using kitty::color::Special;
using Request = kitty::color::OSC::Request;

// Special names are tried before palette numbers 0 to 255. The loop needs Special to run without
// gaps from 0 to second_transparent_background; a value added after that one would not be found.
std::optional<KittyColorKey> parseKey(std::string_view key) {
  for (uint8_t s = 0; s <= static_cast<uint8_t>(Special::second_transparent_background); s++) {
    if (key == kitty::color::specialName(static_cast<Special>(s))) {
      return KittyColorKey{KittyColorKey::Tag::special, s};
    }
  }
  const auto index = scan::parseDecimal(key, 256);
  if (index && *index <= 255) {
    return KittyColorKey{KittyColorKey::Tag::palette, static_cast<uint8_t>(*index)};
  }
  return std::nullopt;
}

// Strips spaces only; a tab stays and becomes part of the value.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

OscCommand* parse(Parser& parser, Terminator terminator) {
  if (!parser.allocator()) return nullptr;
  const Allocator alloc = *parser.allocator();
  auto bytes = parser.payload();
  if (!bytes) return nullptr;
  OscCommand& cmd = parser.command();
  auto& osc = cmd.emplace<&OscCommand::kitty_color_protocol>(Kind::kitty_color_protocol);
  osc.terminator = terminator;

  scan::Pieces pieces(asText(*bytes), ';');
  std::string_view piece;
  while (pieces.next(piece)) {
    // Tested before the piece is read, so a full list of 526 passes, but one more piece, even a
    // faulty one, gives null.
    if (osc.requests.size() >= kMaxRequests) {
      // The requests gathered so far are freed by the parser's next reset.
      kLog.warn("exceeded limit for number of keys in kitty color protocol, ignoring");
      return nullptr;
    }
    const scan::Split kv = scan::splitOnce(piece, '=');
    if (kv.head.empty()) {
      kLog.warn("zero length key in kitty color protocol");
      continue;
    }
    const std::optional<KittyColorKey> key = parseKey(kv.head);
    if (!key) {
      kLog.warn("unknown key in kitty color protocol: ", kv.head);
      continue;
    }
    // A missing '=' counts as an empty value, so "5" and "5=" both reset palette colour 5, while
    // "5=?" queries it.
    const std::string_view value = trimSpaces(kv.tail.value_or(std::string_view()));
    Request r;
    r.key = *key;
    if (value.empty()) {
      r.tag = Request::Tag::reset;
    } else if (value == "?") {
      r.tag = Request::Tag::query;
    } else {
      auto rgb = terminal::color::RGB::parse(value);
      if (!rgb) {
        kLog.warn("invalid color format in kitty color protocol: ", value);
        continue;
      }
      r.tag = Request::Tag::set;
      r.color = *rgb;
    }
    // A failed append loses this request only; the loop goes on and the command is still returned.
    if (auto appended = osc.append(alloc, r); !appended) {
      kLog.warn("unable to append kitty color protocol option: ", log::ErrorDot{appended.error()});
    }
  }
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::kitty_color
