// The OSC parser: turns the body of one operating system command (the bytes between ESC ] and
// the terminator) into one OscCommand. While the number is read, each byte steps a small trie
// over the numbers the library knows and nothing is stored; at the ';' after a known number a
// capture starts, and at the end the number picks the sub-parser (parser/osc/parsers/) that
// reads the captured payload. Unknown bodies are captured whole under their own limit so the
// embedder can be told about them. Commands that fit in 2048 bytes allocate nothing.
//
// The stream drives one parser per terminal: reset() at ESC ], next() per body byte until
// capturing() (then captureSlice() for whole runs), end(terminator byte) for the command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

#include "lib/allocator.h"
#include "lib/error.h"
#include "parser/osc/Terminator.h"
#include "parser/osc/kitty_color_command.h"
#include "parser/osc/parsers/color.h"
#include "parser/osc/parsers/semantic_prompt.h"

namespace brivant::terminal::osc {

// The trie state. A number state means exactly those digits were read and either no ';' yet or
// the payload after the ';' is being captured.
enum class State : uint8_t {
  start,
  invalid,
  unknown,
  unknown_truncated,
  n0,
  n1,
  n2,
  n3,
  n4,
  n5,
  n6,
  n7,
  n8,
  n9,
  n30,
  n300,
  n3008,
  n10,
  n11,
  n12,
  n13,
  n14,
  n15,
  n16,
  n17,
  n18,
  n19,
  n21,
  n22,
  n52,
  n55,
  n66,
  n72,
  n75,
  n750,
  n7501,
  n77,
  n99,
  n104,
  n105,
  n110,
  n111,
  n112,
  n113,
  n114,
  n115,
  n116,
  n117,
  n118,
  n119,
  n133,
  n552,
  n777,
  n1337,
  n5522,
};
inline constexpr size_t kStateCount = static_cast<size_t>(State::n5522) + 1;

// The state as log lines print it: "start", "invalid", ..., or its digits ("1337").
std::string_view stateName(State s);

// The digits a state stands for ("" for the non-number states).
std::string_view stateDigits(State s);

// One trie step for a digit or ';' in a state before any capture. For a digit: the next state,
// or nothing when no known number continues with it. Exposed for the stream's own copy of the
// trie and the continuation scanner.
std::optional<State> trieDigit(State s, uint8_t digit);

// What a ';' does in a number state.
enum class SemicolonAction : uint8_t {
  unknown,             // not a command: the ';' is an unexpected byte
  fixed_capture,       // capture into the 2048-byte buffer
  allocator_required,  // as fixed_capture, but refused without an allocator
  allocating_capture,  // growable capture up to max_bytes
};
SemicolonAction trieSemicolon(State s);

enum class Kind : uint32_t {
  invalid = 0,
  change_window_title = 1,
  change_window_icon = 2,
  semantic_prompt = 3,
  clipboard_contents = 4,
  report_pwd = 5,
  mouse_shape = 6,
  color_operation = 7,
  kitty_color_protocol = 8,
  show_desktop_notification = 9,
  hyperlink_start = 10,
  hyperlink_end = 11,
  conemu_sleep = 12,
  conemu_show_message_box = 13,
  conemu_change_tab_title = 14,
  conemu_progress_report = 15,
  conemu_wait_input = 16,
  conemu_guimacro = 17,
  conemu_run_process = 18,
  conemu_output_environment_variable = 19,
  conemu_xterm_emulation = 20,
  conemu_comment = 21,
  kitty_text_sizing = 22,
  kitty_clipboard_protocol = 23,
  kitty_dnd_protocol = 24,
  hierarchical_context = 25,
  kitty_desktop_notification = 26,
  unknown = 27,
  program_status = 28,
};

std::string_view kindName(Kind k);

// Payloads, one per kind. A "text" is a view into the capture followed there by a 0 byte (so
// data() is also a C string); every other view ("slice") has no such byte. Nothing is checked
// for UTF-8 unless the field says so.
struct ChangeWindowTitle {
  std::string_view title;  // text
};
struct ChangeWindowIcon {
  std::string_view icon;  // text
};
struct ClipboardContents {
  uint8_t selection;
  std::string_view data;  // text: base64 or "?", not decoded
  Terminator terminator;
};
struct ReportPwd {
  std::string_view value;  // text
};
struct MouseShape {
  std::string_view name;  // text
};
struct ColorOperation {
  parsers::color::Op op;
  parsers::color::List requests;  // owned; freed by Parser::reset
  Terminator terminator;
};
struct ShowDesktopNotification {
  std::string_view title;  // text (empty for OSC 9)
  std::string_view body;   // text
};
struct HyperlinkStart {
  std::optional<std::string_view> id;  // text
  std::string_view uri;                // text, never empty
};
struct ConemuSleep {
  uint16_t duration_ms;
};
struct ConemuText {
  std::string_view text;  // text
};
struct ConemuChangeTabTitle {
  enum class Tag : uint8_t { reset = 0, value = 1 };
  Tag tag;
  std::string_view value;  // text, when tag is value
};
struct ProgressReport {
  enum class State : uint8_t { remove = 0, set = 1, error = 2, indeterminate = 3, pause = 4 };
  State state;
  std::optional<uint8_t> progress;  // 0 to 100
};
struct ConemuXtermEmulation {
  std::optional<bool> primary;
  std::optional<bool> secondary;
};
struct KittyTextSizing {
  enum class VerticalAlign : uint32_t { top = 0, bottom = 1, center = 2 };
  enum class HorizontalAlign : uint32_t { left = 0, right = 1, center = 2 };
  std::string_view text;  // text, escape-safe UTF-8
  uint8_t scale;          // 1 to 7
  uint8_t width;          // 0 to 7
  uint8_t numerator;      // 0 to 15
  uint8_t denominator;    // 0 to 15
  VerticalAlign vertical_align;
  HorizontalAlign horizontal_align;
};
// OSC 5522 and OSC 72: the raw metadata and payload, read by the kitty protocol code.
struct KittyMetadataPayload {
  std::string_view metadata;                // slice
  std::optional<std::string_view> payload;  // slice; present (maybe empty) after a ';'
  Terminator terminator;
};
struct HierarchicalContext {
  enum class Action : uint8_t { start = 0, end = 1 };
  Action action;
  std::string_view id;      // slice
  std::string_view params;  // slice
};
struct KittyDesktopNotification {
  std::string_view metadata;  // slice
  std::string_view payload;   // slice, escape-safe UTF-8
  Terminator terminator;
};
struct Unknown {
  std::string_view data;  // slice: the captured body, leading digits included
  bool truncated;
  Terminator terminator;
};
struct ProgramStatus {
  enum class Tag : uint8_t { query = 0, report = 1 };
  enum class State : uint32_t {
    idle = 0,
    working = 1,
    done = 2,
    blocked = 3,
    error = 4,
    clear = 5
  };
  Tag tag;
  Terminator terminator;     // query
  std::string_view payload;  // report: the whole payload (slice)
  State state;               // report
};

// The parsed command: `kind` says which member of the union is live. Only color_operation and
// kitty_color_protocol own memory (their request lists); the parser frees them on reset.
struct OscCommand {
  Kind kind = Kind::invalid;
  union {
    std::monostate none_;
    ChangeWindowTitle change_window_title;
    ChangeWindowIcon change_window_icon;
    parsers::semantic_prompt::Command semantic_prompt;
    ClipboardContents clipboard_contents;
    ReportPwd report_pwd;
    MouseShape mouse_shape;
    ColorOperation color_operation;
    kitty::color::OSC kitty_color_protocol;
    ShowDesktopNotification show_desktop_notification;
    HyperlinkStart hyperlink_start;
    ConemuSleep conemu_sleep;
    ConemuText conemu_show_message_box;
    ConemuChangeTabTitle conemu_change_tab_title;
    ProgressReport conemu_progress_report;
    ConemuText conemu_guimacro;
    ConemuText conemu_run_process;
    ConemuText conemu_output_environment_variable;
    ConemuXtermEmulation conemu_xterm_emulation;
    ConemuText conemu_comment;
    KittyTextSizing kitty_text_sizing;
    KittyMetadataPayload kitty_clipboard_protocol;
    KittyMetadataPayload kitty_dnd_protocol;
    HierarchicalContext hierarchical_context;
    KittyDesktopNotification kitty_desktop_notification;
    Unknown unknown;
    ProgramStatus program_status;
  };

  OscCommand() : none_() {}

  // Makes `member` the live payload (value-initialised) for kind k and returns it.
  template <auto Member>
  auto& emplace(Kind k) {
    kind = k;
    return *std::construct_at(&(this->*Member));
  }
};

// A byte writer over the parser's fixed buffer or a growable buffer of the parser's allocator,
// bounded by `limit` bytes.
class Capture {
 public:
  static Capture fixed(std::span<uint8_t> buffer, uint64_t limit);
  static Capture growable(Allocator alloc, std::span<uint8_t> buffer, uint64_t limit);

  bool isGrowable() const { return alloc_.has_value(); }
  size_t size() const { return len_; }
  size_t capacity() const { return buf_.size(); }
  uint64_t limit() const { return limit_; }
  std::span<uint8_t> written() { return buf_.first(len_); }
  std::span<const uint8_t> written() const { return {buf_.data(), len_}; }

  // Appends one byte; WriteFailed when it does not fit under the limit or growing fails.
  [[nodiscard]] Result<void> writeByte(uint8_t b);
  // Appends a run. WriteFailed when not all of it fitted; whatever fitted stays.
  [[nodiscard]] Result<void> writeSlice(std::span<const uint8_t> bytes);

 private:
  friend class Parser;
  Capture() = default;
  [[nodiscard]] bool grow(size_t new_capacity);
  void deinit();

  std::optional<Allocator> alloc_;
  std::span<uint8_t> buf_;
  size_t len_ = 0;
  uint64_t limit_ = 0;
};

class Parser {
 public:
  static constexpr size_t kFixedBufferSize = 2048;

  // Without an allocator the colour commands are refused and every capture uses the fixed
  // buffer.
  explicit Parser(std::optional<Allocator> allocator = std::nullopt) : allocator_(allocator) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() { reset(); }

  // Limit of the captures that allocate (OSC 52, 66, 72, 99, 5522, 7501).
  uint64_t max_bytes = 8388608;
  // Limit of an unknown command's capture; 0 means unknown commands end invalid.
  uint64_t max_unknown_bytes = 0;

  const std::optional<Allocator>& allocator() const { return allocator_; }
  State state() const { return state_; }
  bool capturing() const { return capture_.has_value(); }
  Capture* capture() { return capture_ ? &*capture_ : nullptr; }
  OscCommand& command() { return command_; }

  // Ends the previous sequence (freeing what it held) and starts a new one.
  void reset();

  // Consumes one body byte.
  void next(uint8_t byte);

  // Consumes a run of body bytes once capturing() (the stream's fast path): one writeSlice,
  // then the overflow rule when the run did not fit. Dropped in state invalid.
  void captureSlice(std::span<const uint8_t> bytes);

  // The overflow rule, for callers that write to capture() themselves: an unknown command is
  // truncated to what it holds, any other goes invalid.
  void overflow();

  // Switches to capturing an unknown command (or to invalid when max_unknown_bytes is 0): the
  // digits read so far are captured, then `byte` when include_byte.
  void unknownOrInvalid(uint8_t byte, bool include_byte);

  // Finishes the sequence. `terminator` is the byte that ended it (CAN and SUB cancel it).
  // The command and the views in it stay valid until the next reset.
  OscCommand* end(std::optional<uint8_t> terminator);

  // For sub-parsers. Appends the 0 byte that ends the payload's texts and returns the payload
  // (without it); nothing, and state invalid, when there is no capture or no room.
  std::optional<std::span<uint8_t>> payloadWithNul();
  // The captured payload as it stands; nothing (state invalid) without a capture.
  std::optional<std::span<uint8_t>> payload();

 private:
  void startFixedCapture(uint64_t limit);
  void releaseCommand();
  void captureByte(uint8_t byte);
  void onSemicolon();
  OscCommand* endColor(Terminator terminator);

  std::optional<Allocator> allocator_;
  State state_ = State::start;
  std::optional<Capture> capture_;
  OscCommand command_;
  uint8_t fixed_buffer_[kFixedBufferSize];
};

// Views into a payload, as the sub-parsers use them.
inline std::string_view asText(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

}  // namespace brivant::terminal::osc
