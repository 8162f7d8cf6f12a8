/*
 * Turns a colour payload into an operation and a list of set, query and reset requests. `parse`
 * derives the operation from the parser's state through `opFor`, and `read` picks the reader for
 * it. The readers draw on a shared `Tokens` cursor, so the order of calls to `next` decides what a
 * token means. Unreadable input only shortens the list, while a failed allocation travels up as an
 * error to `parse`, which releases the list and still returns the command.
 */
#include "parser/osc/parsers/color.h"

#include "lib/log.h"
#include "parser/osc/osc.h"
#include "parser/osc/parsers/scan.h"

namespace brivant::terminal::osc::parsers::color {
namespace {

constexpr auto kLog = log::scoped("osc_color");

using Tag = Request::Tag;
using TargetTag = ColorTarget::Tag;

// A number token: digits only, below 512.
std::optional<uint16_t> number(std::string_view token) {
  // The bound lies above the highest index in use, 260, so callers must still deal with 261 to 511
  // themselves.
  const auto v = scan::parseDecimal(token, 512);
  if (!v || *v >= 512) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

Result<void> add(List& list, Allocator alloc, Request r) {
  Request* slot = BRIVANT_TRY(list.addOne(alloc));
  *slot = r;
  return {};
}

// A colour that does not parse is not an error: nothing is added, `stop` is set and the call
// succeeds, so the caller keeps its earlier requests. `stop` is never cleared here, so the caller
// must start it at false.
Result<void> addSetOrQuery(List& list, Allocator alloc, ColorTarget target, std::string_view token,
                           bool& stop) {
  if (token == "?") return add(list, alloc, Request{Tag::query, target, {}});
  auto rgb = terminal::color::RGB::parse(token);
  if (!rgb) {
    stop = true;
    return {};
  }
  return add(list, alloc, Request{Tag::set, target, *rgb});
}

// OSC 4 (palette and specials 256-260) and OSC 5 (specials 0-4): index/colour pairs, read up to
// the first bad pair.
Result<void> readPairs(List& list, Allocator alloc, Tokens& tokens, bool special_only) {
  std::string_view index_token, color_token;
  while (tokens.next(index_token)) {
    const auto index = number(index_token);
    // Requests already read stay in the list: "1;?;300;?;2;?" yields only the query for palette
    // colour 1.
    if (!index) return {};
    ColorTarget target;
    if (special_only) {
      if (*index > 4) return {};
      target = {TargetTag::special, static_cast<uint8_t>(*index)};
    } else if (*index < 256) {
      target = {TargetTag::palette, static_cast<uint8_t>(*index)};
    } else if (*index <= 260) {
      // Renumbered to the 0-4 that OSC 5 uses, so 258 becomes special 2.
      target = {TargetTag::special, static_cast<uint8_t>(*index - 256)};
    } else {
      return {};
    }
    // An index without a colour after it is dropped.
    if (!tokens.next(color_token)) return {};
    bool stop = false;
    BRIVANT_TRY(addSetOrQuery(list, alloc, target, color_token, stop));
    if (stop) return {};
  }
  return {};
}

// OSC 104 and OSC 105: every good index resets one colour; none at all resets them all.
Result<void> readResets(List& list, Allocator alloc, Tokens& tokens, bool special_only) {
  std::string_view token;
  while (tokens.next(token)) {
    const auto index = number(token);
    // Unlike in `readPairs`, a bad index is passed over and the later ones still count.
    if (!index) continue;
    if (special_only) {
      if (*index <= 4) {
        BRIVANT_TRY(
            add(list, alloc, {Tag::reset, {TargetTag::special, static_cast<uint8_t>(*index)}, {}}));
      }
    } else if (*index < 256) {
      BRIVANT_TRY(
          add(list, alloc, {Tag::reset, {TargetTag::palette, static_cast<uint8_t>(*index)}, {}}));
    } else if (*index <= 260) {
      BRIVANT_TRY(add(list, alloc,
                      {Tag::reset, {TargetTag::special, static_cast<uint8_t>(*index - 256)}, {}}));
    }
  }
  // The list is tested, not the tokens, so "300" alone, which adds nothing, also resets them all.
  if (list.empty()) {
    BRIVANT_TRY(add(list, alloc, {special_only ? Tag::reset_special : Tag::reset_palette, {}, {}}));
  }
  return {};
}

Result<void> read(List& list, Allocator alloc, Op op, std::string_view payload) {
  Tokens tokens(payload);
  const auto o = static_cast<uint8_t>(op);
  if (op == Op::osc_4) return readPairs(list, alloc, tokens, false);
  if (op == Op::osc_5) return readPairs(list, alloc, tokens, true);
  if (op == Op::osc_104) return readResets(list, alloc, tokens, false);
  if (op == Op::osc_105) return readResets(list, alloc, tokens, true);
  if (o >= static_cast<uint8_t>(Op::osc_10) && o <= static_cast<uint8_t>(Op::osc_19)) {
    // Op values run on from osc_10, so osc_12 (value 4) gives 10 + 4 - 2 = 12, the dynamic
    // colour's number.
    const auto first = static_cast<uint8_t>(10 + o - static_cast<uint8_t>(Op::osc_10));
    list = BRIVANT_TRY(parseGetSetDynamicColor(alloc, first, tokens));
    return {};
  }
  // OSC 110 to 119: a reset only without any token.
  std::string_view token;
  if (!tokens.next(token)) {
    const auto n = static_cast<uint8_t>(10 + o - static_cast<uint8_t>(Op::osc_110));
    BRIVANT_TRY(add(list, alloc, {Tag::reset, {TargetTag::dynamic, n}, {}}));
  }
  return {};
}

// The four named states are mapped by hand; the rest by their distance from n10 or n110. This
// needs State and Op to list 10-19 and 110-119 in the same unbroken order, with n110 to n119 above
// n10 to n19.
Op opFor(State s) {
  switch (s) {
    case State::n4:
      return Op::osc_4;
    case State::n5:
      return Op::osc_5;
    case State::n104:
      return Op::osc_104;
    case State::n105:
      return Op::osc_105;
    default:
      break;
  }
  const auto v = static_cast<uint8_t>(s);
  if (v >= static_cast<uint8_t>(State::n110)) {
    return static_cast<Op>(static_cast<uint8_t>(Op::osc_110) + v -
                           static_cast<uint8_t>(State::n110));
  }
  return static_cast<Op>(static_cast<uint8_t>(Op::osc_10) + v - static_cast<uint8_t>(State::n10));
}

}  // namespace

// Consumes the payload from the front: "a;;b" gives "a", then "b", then false. `token` points into
// the payload, and may have been overwritten with an empty view when the result is false.
bool Tokens::next(std::string_view& token) {
  while (!rest_.empty()) {
    const size_t at = rest_.find(';');
    token = rest_.substr(0, at);
    rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + 1);
    if (!token.empty()) return true;
  }
  return false;
}

Result<List> parseGetSetDynamicColor(Allocator alloc, uint8_t first, Tokens& tokens) {
  List list;
  std::string_view token;
  // The range test comes before `next`, so no token is consumed once n passes 19: starting at 18,
  // a third token stays unread.
  for (uint8_t n = first; n <= 19 && tokens.next(token); n++) {
    bool stop = false;
    auto added = addSetOrQuery(list, alloc, {TargetTag::dynamic, n}, token, stop);
    if (!added) {
      // Released here because the caller receives only the error and could not free the list.
      list.deinit(alloc);
      return fail(added.error());
    }
    if (stop) break;
  }
  return list;
}

OscCommand* parse(Parser& parser, Terminator terminator) {
  const Allocator alloc = *parser.allocator();
  std::string_view payload;
  // Without a capture the payload stays empty and is still read, so a bare OSC 104 resets the
  // palette. Null is never returned.
  if (Capture* c = parser.capture()) payload = asText(c->written());
  OscCommand& cmd = parser.command();
  auto& op = cmd.emplace<&OscCommand::color_operation>(Kind::color_operation);
  op.op = opFor(parser.state());
  op.terminator = terminator;
  if (auto ok = read(op.requests, alloc, op.op, payload); !ok) {
    op.requests.deinit(alloc);
    kLog.info("failed to parse OSC ", stateName(parser.state()),
              " color request err=", log::ErrorDot{ok.error()}, " data=", payload);
  }
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::color
