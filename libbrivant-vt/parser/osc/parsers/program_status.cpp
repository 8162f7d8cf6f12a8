/*
 * Validates a program status payload and, if it passes, fills a program_status command from it. A
 * lone "?" becomes a query; anything else goes through validate, which walks the pieces several
 * times with forEachPiece before parse touches the command, so a refused report leaves it as it
 * was. Nothing decoded is kept: the command gets the raw payload and the state, and a consumer
 * calls lastValue and decodeText again, which makes both part of the validation and of the
 * reading.
 */
#include "parser/osc/parsers/program_status.h"

#include <array>

#include "lib/log.h"
#include "parser/osc/encoding.h"
#include "parser/osc/parsers/scan.h"

namespace brivant::terminal::osc::parsers::program_status {
namespace {

constexpr auto kLog = log::scoped("osc_program_status");
constexpr size_t kMaxPayload = 4087;
constexpr size_t kMaxKey = 16;
// Tighter than the segment limits together: eight segments of 32 bytes with their slashes would
// take 263 bytes.
constexpr size_t kMaxId = 128;
constexpr size_t kMaxIdSegments = 8;
constexpr size_t kMaxIdSegment = 32;
constexpr size_t kMaxApp = 32;
constexpr size_t kMaxTitle = 256;
// 2732 characters ending in one '=' decode to 683 * 3 - 1 = 2048 bytes, exactly kDecodedMax. The
// same length without padding gives 2049 and is refused by decodeText.
constexpr size_t kMaxMsg = 2732;

// validate casts the index of the matching name straight to ProgramStatus::State, so the order
// here must follow that enum's values.
constexpr std::array<std::string_view, 6> kStates = {"idle",    "working", "done",
                                                     "blocked", "error",   "clear"};

constexpr bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// An empty value passes, so "title=" counts as a present, empty title.
bool isUsable(std::string_view v) {
  for (char c : v) {
    if (!isAlnum(c) && c != '+' && c != ',' && c != '-' && c != '.' && c != '/' && c != '=' &&
        c != '_') {
      return false;
    }
  }
  return true;
}

bool isIdByte(char c) { return isAlnum(c) || c == '+' || c == '-' || c == '.' || c == '_'; }

// Calls f(key, value) for every piece with a '=', both trimmed; stops at the first error.
template <class F>
Result<void> forEachPiece(std::string_view payload, F&& f) {
  scan::Pieces pieces(payload, ':');
  std::string_view piece;
  while (pieces.next(piece)) {
    const scan::Split kv = scan::splitOnce(piece, '=');
    // A piece without '=' is skipped, not refused. Only the first '=' splits, so base64 padding
    // stays in the value: "title=aGk=" gives "aGk=".
    if (!kv.tail) continue;
    BRIVANT_TRY(f(scan::trimWhitespace(kv.head), scan::trimWhitespace(*kv.tail)));
  }
  return {};
}

// Sizes are checked over all segments before any byte is, so an id that is both too long and
// malformed reports TooLong. An empty id is one empty segment and fails with InvalidId, as does
// "a//b".
Result<void> checkId(std::string_view id) {
  if (id.size() > kMaxId) return fail(Error::TooLong);
  size_t segments = 0;
  scan::Pieces count(id, '/');
  std::string_view segment;
  while (count.next(segment)) {
    if (++segments > kMaxIdSegments || segment.size() > kMaxIdSegment) {
      return fail(Error::TooLong);
    }
  }
  scan::Pieces check(id, '/');
  while (check.next(segment)) {
    if (segment.empty()) return fail(Error::InvalidId);
    for (char c : segment) {
      if (!isIdByte(c)) return fail(Error::InvalidId);
    }
  }
  return {};
}

// Applies to every piece with the key, including those that lastValue would pass over.
Result<void> checkLength(std::string_view payload, std::string_view key, size_t max) {
  return forEachPiece(payload, [&](std::string_view k, std::string_view v) -> Result<void> {
    if (k == key && v.size() > max) return fail(Error::TooLong);
    return {};
  });
}

// The order of the checks decides which error is reported: key lengths, ids, value lengths, text
// decoding, then state. A usable but unknown last state is an error even after a good one:
// "state=idle:state=foo" gives InvalidState, as does a payload with no state.
Result<ProgramStatus::State> validate(std::string_view payload) {
  BRIVANT_TRY(forEachPiece(payload, [](std::string_view k, std::string_view) -> Result<void> {
    if (k.size() > kMaxKey) return fail(Error::TooLong);
    return {};
  }));
  BRIVANT_TRY(forEachPiece(payload, [](std::string_view k, std::string_view v) -> Result<void> {
    if (k == "id") BRIVANT_TRY(checkId(v));
    return {};
  }));
  BRIVANT_TRY(checkLength(payload, "app", kMaxApp));
  BRIVANT_TRY(checkLength(payload, "title", kMaxTitle));
  BRIVANT_TRY(checkLength(payload, "msg", kMaxMsg));
  // Only the success of decoding matters here; the bytes are dropped.
  std::array<uint8_t, kDecodedMax> scratch;
  if (auto title = lastValue(payload, "title")) BRIVANT_TRY(decodeText(*title, scratch));
  if (auto msg = lastValue(payload, "msg")) BRIVANT_TRY(decodeText(*msg, scratch));
  const std::optional<std::string_view> state = lastValue(payload, "state");
  if (state) {
    for (size_t i = 0; i < kStates.size(); i++) {
      if (*state == kStates[i]) return static_cast<ProgramStatus::State>(i);
    }
  }
  return fail(Error::InvalidState);
}

// Maps a byte to its 6-bit value, or -1 outside the alphabet. '=' is also -1, so padding among the
// data is refused.
constexpr std::array<int8_t, 256> kBase64 = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); i++) {
    t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}();

}  // namespace

std::optional<std::string_view> lastValue(std::string_view payload, std::string_view key) {
  std::optional<std::string_view> found;
  (void)forEachPiece(payload, [&](std::string_view k, std::string_view v) -> Result<void> {
    if (k == key && isUsable(v)) found = v;
    return {};
  });
  return found;
}

// The result is a view into `out`, so the buffer must outlive it. The decoded size is worked out
// from the length first, which keeps the writes below within `out`.
Result<std::string_view> decodeText(std::string_view value, std::span<uint8_t, kDecodedMax> out) {
  const size_t len = value.size();
  size_t decoded;
  size_t data_chars = len;
  if (len > 0 && value.back() == '=') {
    // Also guards the read of value[len - 2]: a lone "=" has length 1 and stops here.
    if (len % 4 != 0) return fail(Error::InvalidText);
    const size_t pads = 1 + (value[len - 2] == '=' ? 1 : 0);
    decoded = len / 4 * 3 - pads;
    data_chars = len - pads;
  } else {
    if (len % 4 == 1) return fail(Error::InvalidText);
    // A remainder of 2 characters adds one byte and 3 add two: "aGk" gives 0 + 2 bytes.
    decoded = len / 4 * 3 + (len % 4 == 0 ? 0 : len % 4 - 1);
  }
  if (decoded > kDecodedMax) return fail(Error::TooLong);
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (size_t i = 0; i < data_chars; i++) {
    const int8_t v = kBase64[static_cast<uint8_t>(value[i])];
    if (v < 0) return fail(Error::InvalidText);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The cast keeps the newest whole byte; older bits in acc do no harm. For "aGk" the 18 bits
      // give 'h', 'i' and two leftover bits, which are ignored.
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(out.data()), n);
  if (!encoding::isSafeUtf8(text)) return fail(Error::InvalidText);
  return text;
}

OscCommand* parse(Parser& parser, Terminator terminator) {
  auto bytes = parser.payload();
  if (!bytes) return nullptr;
  const std::string_view p = asText(*bytes);
  if (p.size() > kMaxPayload) {
    kLog.warn("OSC 7501 sequence too long len=", p.size());
    return nullptr;
  }
  OscCommand& cmd = parser.command();
  if (p == "?") {
    auto& q = cmd.emplace<&OscCommand::program_status>(Kind::program_status);
    q.tag = ProgramStatus::Tag::query;
    q.terminator = terminator;
    return &cmd;
  }
  // The command is emplaced only after this succeeds.
  auto state = validate(p);
  if (!state) {
    kLog.warn("invalid OSC 7501 report err=", log::ErrorDot{state.error()});
    return nullptr;
  }
  auto& r = cmd.emplace<&OscCommand::program_status>(Kind::program_status);
  r.tag = ProgramStatus::Tag::report;
  r.terminator = terminator;
  r.payload = p;
  r.state = *state;
  return &cmd;
}

}  // namespace brivant::terminal::osc::parsers::program_status
