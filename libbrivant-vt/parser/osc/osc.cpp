/*
 * Reads an OSC byte by byte and turns it into a command. The leading digits walk a trie held in
 * state_, the first semicolon decides how the payload is stored, and later bytes go to the
 * capture. Then end builds the command from state and capture, itself for titles and unknown
 * numbers, otherwise through a parser for that number. Once the state is invalid, further bytes
 * are dropped. Since end leaves state and capture in place, reset has to run before the next
 * sequence.
 */
#include "parser/osc/osc.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/log.h"
#include "parser/osc/parsers/change_window_icon.h"
#include "parser/osc/parsers/clipboard_operation.h"
#include "parser/osc/parsers/hierarchical_context.h"
#include "parser/osc/parsers/hyperlink.h"
#include "parser/osc/parsers/iterm2.h"
#include "parser/osc/parsers/kitty_clipboard_protocol.h"
#include "parser/osc/parsers/kitty_color.h"
#include "parser/osc/parsers/kitty_desktop_notification.h"
#include "parser/osc/parsers/kitty_dnd_protocol.h"
#include "parser/osc/parsers/kitty_text_sizing.h"
#include "parser/osc/parsers/mouse_shape.h"
#include "parser/osc/parsers/osc9.h"
#include "parser/osc/parsers/program_status.h"
#include "parser/osc/parsers/report_pwd.h"
#include "parser/osc/parsers/rxvt_extension.h"

namespace brivant::terminal::osc {
namespace {

constexpr auto kLog = log::scoped("osc");

// Indexed by State value, so the order must match the enum. From "0" on, an entry is also the
// number's digits, from which unknownOrInvalid rebuilds the text already consumed.
constexpr std::array<std::string_view, kStateCount> kStateNames = {
    "start", "invalid", "unknown", "unknown_truncated",
    "0",     "1",       "2",       "3",
    "4",     "5",       "6",       "7",
    "8",     "9",       "30",      "300",
    "3008",  "10",      "11",      "12",
    "13",    "14",      "15",      "16",
    "17",    "18",      "19",      "21",
    "22",    "52",      "55",      "66",
    "72",    "75",      "750",     "7501",
    "77",    "99",      "104",     "105",
    "110",   "111",     "112",     "113",
    "114",   "115",     "116",     "117",
    "118",   "119",     "133",     "552",
    "777",   "1337",    "5522",
};

constexpr std::array<std::string_view, 29> kKindNames = {
    "invalid",
    "change_window_title",
    "change_window_icon",
    "semantic_prompt",
    "clipboard_contents",
    "report_pwd",
    "mouse_shape",
    "color_operation",
    "kitty_color_protocol",
    "show_desktop_notification",
    "hyperlink_start",
    "hyperlink_end",
    "conemu_sleep",
    "conemu_show_message_box",
    "conemu_change_tab_title",
    "conemu_progress_report",
    "conemu_wait_input",
    "conemu_guimacro",
    "conemu_run_process",
    "conemu_output_environment_variable",
    "conemu_xterm_emulation",
    "conemu_comment",
    "kitty_text_sizing",
    "kitty_clipboard_protocol",
    "kitty_dnd_protocol",
    "hierarchical_context",
    "kitty_desktop_notification",
    "unknown",
    "program_status",
};

// Works only for runs of ten neighbouring states: 0 to 9, 10 to 19 and 110 to 119. From n110,
// offset 4 gives n114.
constexpr State add(State base, uint8_t offset) {
  return static_cast<State>(static_cast<uint8_t>(base) + offset);
}

// Consulted both at the semicolon and in end; a colour number missing here would be taken as
// unknown once a payload follows.
constexpr bool isColorState(State s) {
  switch (s) {
    case State::n4:
    case State::n5:
    case State::n10:
    case State::n11:
    case State::n12:
    case State::n13:
    case State::n14:
    case State::n15:
    case State::n16:
    case State::n17:
    case State::n18:
    case State::n19:
    case State::n104:
    case State::n105:
    case State::n110:
    case State::n111:
    case State::n112:
    case State::n113:
    case State::n114:
    case State::n115:
    case State::n116:
    case State::n117:
    case State::n118:
    case State::n119:
      return true;
    default:
      return false;
  }
}

// Number states that are only the start of longer numbers.
constexpr bool isPrefixState(State s) {
  switch (s) {
    case State::n3:
    case State::n6:
    case State::n30:
    case State::n300:
    case State::n55:
    case State::n75:
    case State::n750:
    case State::n77:
    case State::n552:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string_view stateName(State s) { return kStateNames[static_cast<size_t>(s)]; }

std::string_view stateDigits(State s) {
  return static_cast<uint8_t>(s) < static_cast<uint8_t>(State::n0) ? std::string_view()
                                                                   : stateName(s);
}

std::string_view kindName(Kind k) {
  const auto i = static_cast<size_t>(k);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view("invalid");
}

// Takes one step through the known numbers: 1, 3, 3, 7 passes n1, n13 and n133 to reach n1337. An
// empty result means no known number goes on with this digit, as with 3 after 2.
std::optional<State> trieDigit(State s, uint8_t d) {
  if (d > 9) return std::nullopt;
  switch (s) {
    case State::start:
      return add(State::n0, d);
    case State::n1:
      return add(State::n10, d);
    case State::n11:
      return add(State::n110, d);
    case State::n2:
      if (d == 1) return State::n21;
      if (d == 2) return State::n22;
      break;
    case State::n3:
      if (d == 0) return State::n30;
      break;
    case State::n30:
      if (d == 0) return State::n300;
      break;
    case State::n300:
      if (d == 8) return State::n3008;
      break;
    case State::n5:
      if (d == 2) return State::n52;
      if (d == 5) return State::n55;
      break;
    case State::n55:
      if (d == 2) return State::n552;
      break;
    case State::n552:
      if (d == 2) return State::n5522;
      break;
    case State::n6:
      if (d == 6) return State::n66;
      break;
    case State::n7:
      if (d == 2) return State::n72;
      if (d == 5) return State::n75;
      if (d == 7) return State::n77;
      break;
    case State::n75:
      if (d == 0) return State::n750;
      break;
    case State::n750:
      if (d == 1) return State::n7501;
      break;
    case State::n77:
      if (d == 7) return State::n777;
      break;
    case State::n9:
      if (d == 9) return State::n99;
      break;
    case State::n10:
      if (d == 4) return State::n104;
      if (d == 5) return State::n105;
      break;
    case State::n13:
      if (d == 3) return State::n133;
      break;
    case State::n133:
      if (d == 7) return State::n1337;
      break;
    default:
      break;
  }
  return std::nullopt;
}

// Chooses how the payload is stored. Numbers with allocating_capture take heap storage if there is
// an allocator; those with allocator_required still use the fixed buffer but are refused without
// one. Prefixes such as n30 fall to unknown.
SemicolonAction trieSemicolon(State s) {
  switch (s) {
    case State::n0:
    case State::n1:
    case State::n2:
    case State::n7:
    case State::n8:
    case State::n9:
    case State::n22:
    case State::n133:
    case State::n777:
    case State::n1337:
    case State::n3008:
      return SemicolonAction::fixed_capture;
    case State::n52:
    case State::n66:
    case State::n72:
    case State::n99:
    case State::n7501:
    case State::n5522:
      return SemicolonAction::allocating_capture;
    case State::n21:
      return SemicolonAction::allocator_required;
    default:
      return isColorState(s) ? SemicolonAction::allocator_required : SemicolonAction::unknown;
  }
}

// ---- Capture ----------------------------------------------------------------------------

Capture Capture::fixed(std::span<uint8_t> buffer, uint64_t limit) {
  Capture c;
  c.buf_ = buffer;
  // The limit cannot exceed the buffer, since there is no allocator to grow it.
  c.limit_ = std::min<uint64_t>(limit, buffer.size());
  return c;
}

// Takes over the buffer, which must come from alloc because grow and deinit hand it back there.
// The limit may be larger than the buffer.
Capture Capture::growable(Allocator alloc, std::span<uint8_t> buffer, uint64_t limit) {
  Capture c;
  c.alloc_ = alloc;
  c.buf_ = buffer;
  c.limit_ = limit;
  return c;
}

// Does not shrink: after overflow has lowered the limit, writeSlice may ask for less than is
// already there. On failure buf_ is left as it was.
bool Capture::grow(size_t new_capacity) {
  if (new_capacity <= buf_.size()) return true;
  auto grown = alloc_->realloc(buf_, new_capacity);
  if (!grown) return false;
  buf_ = *grown;
  return true;
}

void Capture::deinit() {
  if (alloc_) alloc_->free(buf_);
  buf_ = {};
  len_ = 0;
}

Result<void> Capture::writeByte(uint8_t b) {
  if (len_ >= limit_) return fail(Error::WriteFailed);
  if (len_ == buf_.size()) {
    if (!alloc_) return fail(Error::WriteFailed);
    // Doubles, but not past the limit: a buffer of 4 with a limit of 6 grows to 6, and the seventh
    // byte fails above. The floor of 1 lets an empty buffer grow.
    const uint64_t want = std::max<uint64_t>(1, uint64_t{2} * buf_.size());
    if (!grow(static_cast<size_t>(std::min(limit_, want)))) return fail(Error::WriteFailed);
  }
  buf_[len_++] = b;
  return {};
}

// Writes as much as fits and still fails if something was left out. With limit 10, 6 bytes stored
// in a buffer of 8 and 7 more to add, room is 4, the buffer grows to 10, 4 bytes are copied and
// the result is WriteFailed.
Result<void> Capture::writeSlice(std::span<const uint8_t> bytes) {
  const size_t room = static_cast<size_t>(limit_ - len_);
  size_t n = std::min(bytes.size(), room);
  bool ok = n == bytes.size();
  if (alloc_ && bytes.size() > buf_.size() - len_) {
    const uint64_t want = std::max<uint64_t>(len_ + bytes.size(), uint64_t{2} * buf_.size());
    if (!grow(static_cast<size_t>(std::min(limit_, want)))) {
      // Keep what fits in the buffer as it is, as byte-by-byte writing would.
      n = std::min(n, buf_.size() - len_);
      ok = false;
    }
  }
  if (n > 0) std::memcpy(buf_.data() + len_, bytes.data(), n);
  len_ += n;
  if (!ok) return fail(Error::WriteFailed);
  return {};
}

// ---- Parser -----------------------------------------------------------------------------

void Parser::releaseCommand() {
  if (allocator_) {
    if (command_.kind == Kind::color_operation) {
      command_.color_operation.requests.deinit(*allocator_);
    } else if (command_.kind == Kind::kitty_color_protocol) {
      command_.kitty_color_protocol.deinit(*allocator_);
    }
  }
  // Set last, because the checks above need the old kind; it also keeps a second call from freeing
  // the same list again.
  command_.kind = Kind::invalid;
}

// A command returned by end must not be used after this: its request list is freed and its kind
// cleared.
void Parser::reset() {
  if (capture_) capture_->deinit();
  capture_.reset();
  releaseCommand();
  state_ = State::start;
}

void Parser::startFixedCapture(uint64_t limit) {
  capture_ = Capture::fixed(std::span<uint8_t>(fixed_buffer_), limit);
}

// A known command that does not fit is dropped whole; an unknown one is kept and marked as cut.
void Parser::overflow() {
  switch (state_) {
    case State::unknown:
      // Pins the limit at what is stored. If growing had failed, a later write might succeed and
      // leave a gap in the text.
      if (capture_) capture_->limit_ = capture_->len_;
      state_ = State::unknown_truncated;
      break;
    case State::unknown_truncated:
      break;
    default:
      state_ = State::invalid;
      break;
  }
}

void Parser::captureByte(uint8_t byte) {
  if (!capture_->writeByte(byte)) overflow();
}

void Parser::captureSlice(std::span<const uint8_t> bytes) {
  if (state_ == State::invalid || bytes.empty()) return;
  if (!capture_) {
    // The number may still be incomplete, so each byte must go through the trie. In 0;abc the
    // semicolon starts the capture, and next then stores a, b and c.
    for (uint8_t b : bytes) next(b);
    return;
  }
  if (!capture_->writeSlice(bytes)) overflow();
}

void Parser::onSemicolon() {
  switch (trieSemicolon(state_)) {
    case SemicolonAction::unknown:
      // Unknown text keeps its semicolon, while for known numbers it is dropped.
      unknownOrInvalid(';', true);
      return;
    case SemicolonAction::fixed_capture:
      startFixedCapture(kFixedBufferSize);
      return;
    case SemicolonAction::allocator_required:
      if (allocator_) {
        startFixedCapture(kFixedBufferSize);
      } else {
        kLog.warn("An allocator is required to process OSC ", stateName(state_),
                  " but none was provided.");
        state_ = State::invalid;
      }
      return;
    case SemicolonAction::allocating_capture: {
      if (!allocator_) {
        startFixedCapture(kFixedBufferSize);
        return;
      }
      const size_t initial = static_cast<size_t>(std::min<uint64_t>(max_bytes, kFixedBufferSize));
      auto buf = allocator_->alloc<uint8_t>(initial);
      if (!buf) {
        // Without heap storage the command still works, up to the size of the fixed buffer.
        startFixedCapture(kFixedBufferSize);
        return;
      }
      capture_ = Capture::growable(*allocator_, *buf, max_bytes);
      return;
    }
  }
}

void Parser::next(uint8_t byte) {
  if (state_ == State::invalid) return;
  if (capture_) {
    captureByte(byte);
    return;
  }
  if (byte >= '0' && byte <= '9') {
    if (auto to = trieDigit(state_, static_cast<uint8_t>(byte - '0'))) {
      state_ = *to;
      return;
    }
  } else if (byte == ';') {
    onSemicolon();
    return;
  }
  // Reached by a digit that no known number continues with, or by a byte that is neither digit nor
  // semicolon. 23 ends up here and, if unknown commands are kept, is stored as 23.
  unknownOrInvalid(byte, true);
}

// Switches to collecting an unknown command from its first digit on. The digits were walked but
// not captured, so they are restored from the state: in state n300 with a limit of 2, 30 is kept
// and the state becomes unknown_truncated. A limit of 0 turns this off and drops the sequence.
void Parser::unknownOrInvalid(uint8_t byte, bool include_byte) {
  if (max_unknown_bytes == 0) {
    state_ = State::invalid;
    return;
  }
  // Must be read before state_ changes below; the view points into kStateNames and stays valid.
  const std::string_view digits = stateDigits(state_);
  if (capture_) capture_->deinit();
  capture_.reset();
  state_ = State::unknown;
  if (max_unknown_bytes > kFixedBufferSize && allocator_) {
    auto buf = allocator_->alloc<uint8_t>(kFixedBufferSize);
    if (buf) {
      capture_ = Capture::growable(*allocator_, *buf, max_unknown_bytes);
    } else {
      startFixedCapture(kFixedBufferSize);
    }
  } else {
    startFixedCapture(std::min<uint64_t>(max_unknown_bytes, kFixedBufferSize));
  }
  if (!capture_->writeSlice({reinterpret_cast<const uint8_t*>(digits.data()), digits.size()})) {
    overflow();
  }
  if (include_byte) captureByte(byte);
}

// Having no capture means the sequence ended without a semicolon after its number.
std::optional<std::span<uint8_t>> Parser::payload() {
  if (!capture_) {
    state_ = State::invalid;
    return std::nullopt;
  }
  return capture_->written();
}

// Puts a NUL behind the text without counting it: abc is stored as 4 bytes and returned as 3. The
// NUL needs room too, so a capture already at its limit makes the command invalid.
std::optional<std::span<uint8_t>> Parser::payloadWithNul() {
  if (!capture_ || !capture_->writeByte(0)) {
    state_ = State::invalid;
    return std::nullopt;
  }
  // Fetched after the write, which may have moved the buffer by growing it.
  std::span<uint8_t> w = capture_->written();
  return w.first(w.size() - 1);
}

OscCommand* Parser::end(std::optional<uint8_t> terminator) {
  // CAN and SUB cancel the sequence; state and capture stay as they are until reset.
  if (terminator && (*terminator == 0x18 || *terminator == 0x1A)) return nullptr;
  releaseCommand();
  const Terminator term = terminatorFrom(terminator);

  // After a semicolon these states would already have become unknown, so this is a bare number
  // such as 30, with no further byte to add.
  if (isPrefixState(state_)) {
    unknownOrInvalid(0, false);
    if (state_ == State::invalid) return nullptr;
  }
  if (isColorState(state_)) {
    // Repeats the check in onSemicolon, which a number without a payload, such as a bare 104, has
    // not passed.
    if (!allocator_) {
      state_ = State::invalid;
      return nullptr;
    }
    return parsers::color::parse(*this, term);
  }

  switch (state_) {
    case State::start:
    case State::invalid:
      return nullptr;
    case State::unknown:
    case State::unknown_truncated: {
      // unknownOrInvalid sets up a capture whenever it enters the unknown state, so it is read
      // here without a check.
      auto& u = command_.emplace<&OscCommand::unknown>(Kind::unknown);
      u.data = asText(capture_->written());
      u.truncated = state_ == State::unknown_truncated;
      u.terminator = term;
      return &command_;
    }
    case State::n0:
    case State::n2: {
      auto text = payloadWithNul();
      if (!text) return nullptr;
      command_.emplace<&OscCommand::change_window_title>(Kind::change_window_title).title =
          asText(*text);
      return &command_;
    }
    case State::n1:
      return parsers::change_window_icon::parse(*this, term);
    case State::n7:
      return parsers::report_pwd::parse(*this, term);
    case State::n8:
      return parsers::hyperlink::parse(*this, term);
    case State::n9:
      return parsers::osc9::parse(*this, term);
    case State::n22:
      return parsers::mouse_shape::parse(*this, term);
    case State::n52:
      return parsers::clipboard_operation::parse(*this, term);
    case State::n133:
      return parsers::semantic_prompt::parse(*this, term);
    case State::n777:
      return parsers::rxvt_extension::parse(*this, term);
    case State::n1337:
      return parsers::iterm2::parse(*this, term);
    case State::n21:
      return parsers::kitty_color::parse(*this, term);
    case State::n66:
      return parsers::kitty_text_sizing::parse(*this, term);
    case State::n72:
      return parsers::kitty_dnd_protocol::parse(*this, term);
    case State::n99:
      return parsers::kitty_desktop_notification::parse(*this, term);
    case State::n3008:
      return parsers::hierarchical_context::parse(*this, term);
    case State::n5522:
      return parsers::kitty_clipboard_protocol::parse(*this, term);
    case State::n7501:
      return parsers::program_status::parse(*this, term);
    default:
      return nullptr;
  }
}

}  // namespace brivant::terminal::osc
