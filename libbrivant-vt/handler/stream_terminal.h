// The stream handler: the receiving end of the byte stream. It performs every stream action on
// its terminal, writes the replies programs ask for (device attributes, status, mode and
// capability reports, colour replies) through the writePty effect, and raises the embedder's
// effects for what the terminal cannot act on itself (bell, title, reset, prompts, ...).
//
// Effects are plain function pointers that receive the handler; an empty slot is never an
// error (each call site says what happens without it). The C layer fills the slots with its
// trampolines and finds its handle again through `owner`.
//
// Failure rule: a terminal operation that fails during an action sets the sticky `failed` flag
// and logs "error handling VT action action=.<tag> err=<name>"; the action is abandoned and the
// stream goes on.
//
// Every reply handed to writePty is followed in memory by a 0 byte that the length does not
// count.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "datastruct/ArrayList.h"
#include "kitty/clipboard_grants.h"
#include "kitty/clipboard_response.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/log.h"
#include "parser/Action.h"
#include "parser/apc.h"
#include "parser/osc/osc.h"
#include "parser/osc_actions.h"
#include "screen/Terminal.h"
#include "screen/modes.h"
#include "screen/size_report.h"

namespace brivant::terminal::stream_terminal {

inline constexpr log::Logger kLog = log::scoped("stream_terminal");
inline constexpr log::Logger kDcsLog = log::scoped("terminal_dcs");
inline constexpr log::Logger kApcLog = log::scoped("terminal_apc");

class Handler;

using stream::ActionPayloadT;
using stream::ActionTag;

// What the deviceAttributes effect answers. `features` must stay valid until the reply is
// written (the C layer keeps its own copy).
struct DeviceAttributes {
  uint16_t conformance_level = 62;
  std::span<const uint16_t> features = kDefaultFeatures;
  uint16_t device_type = 1;
  uint16_t firmware_version = 0;
  uint16_t rom_cartridge = 0;
  uint32_t unit_id = 0;

  static constexpr std::array<uint16_t, 1> kDefaultFeatureList = {22};
  static constexpr std::span<const uint16_t> kDefaultFeatures = kDefaultFeatureList;
};

// An OSC 133 mark as the semanticPrompt effect receives it.
struct SemanticPromptEvent {
  enum class Kind : uint32_t {
    prompt_start = 1,
    input_start = 2,
    command_start = 3,
    command_end = 4,
  };
  Kind kind = Kind::prompt_start;
  uint32_t prompt_kind = 0;  // prompt_start only: 0 initial, 1 right, 2 continuation, 3 secondary
  std::optional<int32_t> exit_code;  // command_end
  std::string_view command;          // command_start: the decoded command line
  std::string_view error;            // command_end: the err= value as received
};

// An OSC 7501 report: the raw payload (the C layer decodes it) with its state. A full reset
// sends state clear with an empty payload.
struct ProgramStatusReport {
  osc::ProgramStatus::State state = osc::ProgramStatus::State::clear;
  std::string_view payload;
};

// The captured body of an OSC or APC string the library does not know.
struct UnknownSequence {
  enum class Kind : uint32_t { apc = 0, osc = 1 };
  Kind kind = Kind::apc;
  std::span<const uint8_t> data;
  bool truncated = false;
  osc::Terminator terminator = osc::Terminator::st;  // OSC only
};

// One clipboard item: a MIME type and its bytes.
struct ClipboardEntry {
  std::span<const uint8_t> mime;
  std::span<const uint8_t> data;
};

// What the embedder answers to a clipboard read.
struct ClipboardReadResult {
  enum class Status : uint8_t { data, denied, unavailable, busy, failed };
  Status status = Status::unavailable;
  std::span<const ClipboardEntry> entries;                    // data
  std::span<const std::span<const uint8_t>> available_types;  // data, when types were listed
  bool remember = false;  // record the request's password as a read grant
};

// An OSC 52 query or OSC 5522 read as the clipboardRead effect receives it. The embedder
// answers by calling `reply(request, result)` at most once before the effect returns.
struct ClipboardReadRequest {
  uint32_t kind = 0;  // 0 clipboard, 1 selection, 2 primary
  std::span<const std::span<const uint8_t>> mime_types;
  bool list_types = false;
  std::span<const uint8_t> name;
  bool authorized = false;
  bool has_password = false;
  void (*reply)(const ClipboardReadRequest& request, const ClipboardReadResult& result) = nullptr;
  void* state = nullptr;  // the handler's continuation state
};

struct ClipboardWriteResult {
  enum class Status : uint8_t { done, denied, unavailable, busy, invalid, failed };
  Status status = Status::unavailable;
  bool remember = false;  // record the request's password as a write grant
};

// An OSC 52 or OSC 5522 write; no entries clears the clipboard. Answered like a read.
struct ClipboardWriteRequest {
  uint32_t kind = 0;
  std::span<const ClipboardEntry> entries;
  std::span<const uint8_t> name;
  bool authorized = false;
  bool has_password = false;
  void (*reply)(const ClipboardWriteRequest& request, const ClipboardWriteResult& result) = nullptr;
  void* state = nullptr;
};

// The pending OSC 5522 write transfer (stream_terminal_clipboard.cpp).
struct ClipboardWriteTransfer;

struct Effects {
  // The only road of replies to the program. data[data.size()] is a readable 0 byte.
  void (*writePty)(Handler&, std::span<const uint8_t> data) = nullptr;
  void (*bell)(Handler&) = nullptr;
  // The answerback of ENQ; empty for none.
  std::string_view (*enquiry)(Handler&) = nullptr;
  // The XTVERSION name; empty selects "libbrivant".
  std::string_view (*xtversion)(Handler&) = nullptr;
  void (*titleChanged)(Handler&) = nullptr;
  void (*pwdChanged)(Handler&) = nullptr;
  // No value: the embedder has no size to give and the request gets no reply.
  std::optional<size_report::Size> (*size)(Handler&) = nullptr;
  // 0 light, 1 dark; no value: no reply.
  std::optional<uint32_t> (*colorScheme)(Handler&) = nullptr;
  // Empty slot: DA requests are not answered (the C layer always fills it).
  DeviceAttributes (*deviceAttributes)(Handler&) = nullptr;
  void (*desktopNotification)(Handler&, std::string_view title, std::string_view body) = nullptr;
  void (*progressReport)(Handler&, const osc::ProgressReport&) = nullptr;
  void (*programStatus)(Handler&, const ProgramStatusReport&) = nullptr;
  void (*semanticPrompt)(Handler&, const SemanticPromptEvent&) = nullptr;
  void (*reset)(Handler&) = nullptr;
  void (*resizeWindow)(Handler&, uint16_t rows, uint16_t cols) = nullptr;
  void (*renderHold)(Handler&, bool hold) = nullptr;
  void (*clipboardWrite)(Handler&, const ClipboardWriteRequest&) = nullptr;
  void (*clipboardRead)(Handler&, const ClipboardReadRequest&) = nullptr;
  // A drag-and-drop change (0 registration, 1 accept status); the C layer installs nothing.
  void (*dndNotification)(Handler&, uint8_t kind) = nullptr;
  // Set only while the embedder wants unrecognised sequences.
  void (*unknownSequence)(Handler&, const UnknownSequence&) = nullptr;
};

// The DCS string being collected.
struct DcsState {
  enum class Tag : uint8_t { inactive, ignore, xtgettcap, decrqss };
  Tag tag = Tag::inactive;
  datastruct::ArrayList<uint8_t> xtgettcap;  // the requested names (xtgettcap)
  std::array<uint8_t, 2> decrqss{};          // the request bytes (decrqss)
  uint8_t decrqss_len = 0;

  explicit DcsState(Allocator alloc) : xtgettcap(alloc) {}
};

class Handler {
 public:
  static constexpr uint64_t kDefaultDcsByteLimit = 0x100000;
  static constexpr uint64_t kDefaultKittyClipboardLimit = 0x4000000;
  static constexpr size_t kTerminalNameMax = 128;
  static constexpr size_t kTitleMax = 1024;
  static constexpr size_t kPwdMax = 4096;

  explicit Handler(Terminal* t) : terminal(t), dcs(t->alloc), clipboard_grants(t->alloc) {}
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  Terminal* terminal;
  Effects effects;
  // The object that owns this handler (the C handle); the handler never reads it.
  void* owner = nullptr;
  DcsState dcs;
  // Most bytes an XTGETTCAP request may collect.
  uint64_t dcs_byte_limit = kDefaultDcsByteLimit;
  // Clipboard data limit of the kitty clipboard protocol (option 39).
  uint64_t kitty_clipboard_limit = kDefaultKittyClipboardLimit;
  // Passwords the embedder allowed to read or write the clipboard again.
  kitty::clipboard_grants::Grants clipboard_grants;
  // The OSC 5522 write being received, if any.
  ClipboardWriteTransfer* clipboard_transfer = nullptr;
  // Sticky: an action failed since the handler was made.
  bool failed = false;
  // Gates the XTWINOPS 21 title report.
  bool title_reports_allowed = false;
  // Gates DECRQCRA and XTCHECKSUM.
  bool checksum_reports_allowed = false;

  // The name answered for XTGETTCAP "TN"; empty: TN is not answered. InvalidValue above 128
  // bytes (the name is then unchanged).
  [[nodiscard]] Result<void> setTerminalName(std::string_view name);
  std::string_view terminalName() const {
    return std::string_view(reinterpret_cast<const char*>(terminal_name_.data()),
                            terminal_name_len_);
  }

  // Frees what the handler owns (the DCS buffer, the clipboard grants and transfer).
  void deinit();

  // One stream action.
  template <ActionTag tag>
  void vt(ActionPayloadT<tag> p);

  // The stream holds the pen at an SGR sequence: until it is released, SGR changes only the
  // pen's style, which is interned in its page's style set once, at releasePen, instead of once
  // per attribute (dense colour output sets two colours per cell, and the first style would be
  // interned only to die at the second). Any other action, the end of an APC string, an unknown
  // sequence and the end of the stream's write release the pen first.
  void holdPen() { pen_held_ = true; }
  // False when the held changes could not be interned (the pen is then as before them).
  bool releasePen() {
    pen_held_ = false;
    if (!pen_pending_) return true;
    pen_pending_ = false;
    // The held changes together are one style update, and fail as one.
    return screen().cursor.style.eql(pen_before_) || internPen();
  }

  // Runs of a CUP and the few printable ASCII characters after it, which the stream hands on
  // together: each entry the cursor_pos and print_slice actions in turn.
  using CursorPosText = terminal::CursorPosText;
  void cursorPosPrintRun(std::span<const CursorPosText> run) {
    if (pen_held_) [[unlikely]]
      releasePen();
    while (!run.empty()) {
      const size_t done = terminal->setCursorPosPrintRun(run);
      if (done == run.size()) [[likely]]
        return;
      const CursorPosText& e = run[done];
      terminal->setCursorPos(e.row, e.col);
      uint32_t cps[CursorPosText::kMaxText];
      std::copy(e.text, e.text + e.len, cps);
      check<ActionTag::print_slice>(terminal->printSlice(std::span<const uint32_t>(cps, e.len)));
      run = run.subspan(done + 1);
    }
  }

  // A record of colour output that the stream hands on in runs: the colour changes of one or
  // more SGR sequences in their short form (an RGB or 256-colour foreground or background, at most
  // one of each) and the `len` (1 to kMaxText) printable ASCII characters at `text` after them.
  // Collected in an array that is not cleared first (hence no member initializers).
  struct SgrPrintText {
    static constexpr unsigned kMaxText = 15;
    static constexpr size_t kMaxRun = 64;
    // No change of that colour.
    static constexpr uint64_t kNone = ~uint64_t{0};
    const uint8_t* text;
    uint64_t fg;  // colour words as the pen holds them (colorWord), or kNone
    uint64_t bg;
    uint8_t len;

    void clear() { fg = bg = kNone; }
    // Adds the colour of a short-form SGR; false when the record sets that colour already.
    bool add(const SgrAttribute& a) {
      const bool is_fg =
          a.tag == sgr::AttributeTag::direct_color_fg || a.tag == sgr::AttributeTag::fg_256;
      uint64_t& slot = is_fg ? fg : bg;
      if (slot != kNone) return false;
      slot = colorWord(a);
      return true;
    }
  };
  // Each record as its SGR actions, the pen held, and its print_slice action. The pens the
  // records will give are worked out first and their buckets and items in the cursor page's
  // style set fetched some records ahead, so that interning a record's style, one new value per
  // cell in colour-heavy output, rarely waits for memory.
  void sgrPrintRun(std::span<const SgrPrintText> run);

  // A mode set or reset with its side effect; errors of a resize or screen switch.
  [[nodiscard]] Result<void> setMode(modes::Mode mode, bool enabled);
  void sendModeReport(const modes::Report& report);
  void sendVisibilityReport();
  void reportMode2048();

  // The end of an APC string: the command is built from what was collected (a kitty graphics
  // command that does not complete is logged and dropped). A kitty graphics command that ended
  // with ST is run and answered; a glyph request runs with how its string ended; an unknown
  // string that ended with ST goes to the unknownSequence effect.
  template <class ApcHandler>
  void apcEnd(ApcHandler& apc, bool terminated_by_st) {
    if (pen_held_) releasePen();
    auto cmd = apc.takeCommand();
    if (!cmd) {
      kApcLog.warn("kitty graphics protocol error: ", cmd.error());
      return;
    }
    if (!*cmd) return;
    if (auto* k = std::get_if<kitty::graphics_command::Command>(&(*cmd)->value)) {
      if (terminated_by_st) kittyGraphics(*k);
    } else if (auto* g = std::get_if<apc::GlyphRequest>(&(*cmd)->value)) {
      glyphRequest(g->payload.items(), terminated_by_st);
    } else if (auto* u = std::get_if<apc::UnknownCapture>(&(*cmd)->value)) {
      if (terminated_by_st) {
        unknownSequence(apc::UnknownSequence{u->bytes.items().data(), u->bytes.size(), u->truncated,
                                             apc::UnknownSequence::Kind::apc});
      }
    }
    (*cmd)->deinit(terminal->alloc);
  }

  // Runs a finished kitty graphics command on the terminal and writes the reply its quiet level
  // allows.
  void kittyGraphics(kitty::graphics_command::Command& cmd);

  // Runs one completed glyph registration request (the bytes after "25a1;"); `terminated`: the
  // string ended with ST. Replies go through writePty (stream_terminal_glyph.cpp).
  void glyphRequest(std::span<const uint8_t> request, bool terminated);

  // OSC 52 and OSC 5522 (stream_terminal_clipboard.cpp).
  void clipboardContents(const stream::ClipboardContents& req);
  void kittyClipboard(const osc::KittyMetadataPayload& req);
  // Encodes one OSC 5522 reply and sends it; nothing without writePty.
  void kittyClipboardRespond(const kitty::clipboard_response::Response& r);
  // Frees the pending write transfer, without a reply.
  void kittyClipboardAbort();
  // Commits the pending transfer: the embedder gets every entry and alias.
  void kittyClipboardCommit(bool bel);
  // Sends a write reply with `status` and frees the transfer.
  void kittyClipboardFinish(std::string_view id, kitty::clipboard_response::Status status,
                            bool bel);

  // OSC 72 (stream_terminal_dnd.cpp).
  void kittyDnd(const osc::KittyMetadataPayload& req);

  // An OSC (or APC) the library does not know, captured by the stream.
  template <class Capture>
  void unknownSequence(const Capture& c) {
    if (pen_held_) releasePen();
    if (effects.unknownSequence == nullptr) return;
    UnknownSequence u;
    u.kind = static_cast<UnknownSequence::Kind>(static_cast<uint32_t>(c.kind));
    u.data = std::span<const uint8_t>(c.bytes, c.len);
    u.truncated = c.truncated;
    if constexpr (requires { c.terminator; }) u.terminator = c.terminator;
    effects.unknownSequence(*this, u);
  }

  // Hands a complete reply to writePty; bytes[size] must be a readable 0 byte.
  void writePty(std::span<const uint8_t> bytes) {
    if (effects.writePty != nullptr) effects.writePty(*this, bytes);
  }
  void writePty(std::string_view bytes) {
    writePty(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  // The failure rule.
  void failure(ActionTag tag, Error err);

 private:
  Screen& screen() { return terminal->screen(); }

  template <ActionTag tag>
  void check(Result<void> r) {
    if (!r) [[unlikely]]
      failure(tag, r.error());
  }

  // Actions (stream_terminal.cpp).
  void printRepeat(uint16_t n);
  void horizontalTab(uint16_t n);
  void horizontalTabBack(uint16_t n);
  // To the left margin (column 0 left of it outside origin mode), no pending wrap. Column 0
  // without margins is the cursor's cell moved along its row, without the page lookup.
  [[gnu::always_inline]] void carriageReturn() {
    Screen& s = screen();
    if (terminal->scrolling_region.left == 0 && !s.cursor.page_pin->node->isCompressed())
        [[likely]] {
      s.cursor.pending_wrap = false;
      s.cursorLeft(s.cursor.x);
      return;
    }
    carriageReturnGeneral();
  }
  void carriageReturnGeneral();
  void enquiry();
  void cursorDown(uint16_t n);
  void cursorRight(uint16_t n);
  void cursorCol(uint16_t n);
  void cursorRow(uint16_t n);
  void cursorColRelative(uint16_t n);
  void cursorRowRelative(uint16_t n);
  void cursorStyle(uint8_t v);
  void deleteChars(uint16_t n);
  void eraseChars(uint16_t n);
  void reverseIndex();
  void fullReset();
  void saveMode(modes::Mode m);
  void restoreMode(modes::Mode m);
  void requestMode(uint16_t number, bool ansi, bool known);
  void topAndBottomMargin(stream::TopAndBottomMargin m);
  void leftAndRightMargin(stream::LeftAndRightMargin m);
  void leftAndRightMarginAmbiguous();
  void kittyKeyboardPush(uint8_t flags);
  void kittyKeyboardPop(uint16_t n);
  void decaln();
  void setAttribute(const SgrAttribute& attr);
  // setAttribute's case of colour-heavy output, inline: while the pen is held, the foreground or
  // background set to an RGB or 256-colour value only changes the pen. False for any other
  // attribute or when the pen is not held, which setAttribute then handles.
  bool setHeldColor(const SgrAttribute& attr);
  // The colour of an RGB or 256-colour attribute as one word: the value in the low 32 bits and
  // the tag above, as a style::Color holds it.
  static uint64_t colorWord(const SgrAttribute& attr);
  // The held pen's colour at `slot` set to the word c, the pen noted as changed unless equal.
  void setHeldWord(style::Color* slot, uint64_t c);
  // Whether a pen colour of word prev equals the colour of word c (colorWord).
  static bool sameColorWord(uint64_t prev, uint64_t c);
  // After the pen's style changed from `old`: interns it, or while the pen is held notes that
  // it must be interned at release. On failure the pen goes back to `old`.
  void penChanged(const style::Style& old);
  // releasePen's update when the held pen changed: its style interned, or on failure (false)
  // the pen back at pen_before_ with the failure reported.
  bool internPen();
  // After a failed style update with the pen set back to its old style: re-interns that style
  // (the default one if even that fails) and reports the failure.
  void restoreStyleAfterFailure(Error err);
  void softReset();
  void applyDefaultCursorStyle();

  // Reports (stream_terminal_reports.cpp).
  void deviceAttributes(stream::DeviceAttributeReq req);
  void deviceStatus(uint16_t request);
  void xtversion();
  void sizeReport(stream::SizeReport kind);
  void kittyKeyboardQuery();
  void rectangleChecksum(const stream::RectangleChecksum& req);
  void dcsHook(const DcsHook& hook);
  void dcsPut(uint8_t byte);
  void dcsUnhook();

  // OSC commands (stream_terminal_osc.cpp).
  void windowTitle(std::string_view title);
  void reportPwd(std::string_view pwd);
  void startHyperlink(const stream::StartHyperlink& link);
  void semanticPrompt(const osc::parsers::semantic_prompt::Command& cmd);
  void colorOperation(const osc::ColorOperation& op);
  void kittyColorReport(const kitty::color::OSC& cmd);
  void programStatusRequest(const osc::ProgramStatus& cmd);

  std::array<uint8_t, kTerminalNameMax> terminal_name_{};
  size_t terminal_name_len_ = 0;
  bool pen_held_ = false;
  // While held: the pen's style differs from the one its style id holds, pen_before_.
  bool pen_pending_ = false;
  style::Style pen_before_{};
};

inline uint64_t Handler::colorWord(const SgrAttribute& a) {
  using A = sgr::AttributeTag;
  using style::Color;
  static_assert(offsetof(Color, tag) == 4 && std::endian::native == std::endian::little);
  return a.tag == A::direct_color_fg || a.tag == A::direct_color_bg
             ? (uint32_t{a.rgb.r} | uint32_t{a.rgb.g} << 8 | uint32_t{a.rgb.b} << 16 |
                uint64_t{static_cast<uint8_t>(Color::Tag::rgb)} << 32)
             : (uint64_t{a.index} | uint64_t{static_cast<uint8_t>(Color::Tag::palette)} << 32);
}

inline bool Handler::sameColorWord(uint64_t prev, uint64_t c) {
  using style::Color;
  // Equal colours: the same tag and the same value bits that tag uses.
  const bool rgb = (c >> 32) == static_cast<uint8_t>(Color::Tag::rgb);
  const uint64_t compared = uint64_t{0xFF} << 32 | (rgb ? 0xFFFFFFu : 0xFFu);
  return (prev & compared) == c;
}

inline void Handler::setHeldWord(style::Color* slot, uint64_t c) {
  uint64_t prev;
  std::memcpy(&prev, slot, sizeof prev);
  if (sameColorWord(prev, c)) return;
  Screen& s = screen();
  if (!pen_pending_) pen_before_ = s.cursor.style;
  pen_pending_ = true;
  std::memcpy(static_cast<void*>(slot), &c, sizeof c);
}

inline bool Handler::setHeldColor(const SgrAttribute& a) {
  using A = sgr::AttributeTag;
  const bool rgb = a.tag == A::direct_color_fg || a.tag == A::direct_color_bg;
  const bool fg = a.tag == A::direct_color_fg || a.tag == A::fg_256;
  if (!pen_held_ || !(rgb || fg || a.tag == A::bg_256)) return false;
  // As setAttribute's colour path: the colour as one word, value in the low 32 bits and the
  // tag above.
  Screen& s = screen();
  setHeldWord(fg ? &s.cursor.style.fg_color : &s.cursor.style.bg_color, colorWord(a));
  return true;
}

template <ActionTag tag>
inline void Handler::vt(ActionPayloadT<tag> p) {
  using T = ActionTag;
  if constexpr (tag != T::set_attribute) {
    if (pen_held_) [[unlikely]]
      releasePen();
  }
  Terminal& t = *terminal;
  if constexpr (tag == T::print) {
    check<tag>(t.print(p));
  } else if constexpr (tag == T::print_slice) {
    check<tag>(t.printSlice(p));
  } else if constexpr (tag == T::print_repeat) {
    printRepeat(p);
  } else if constexpr (tag == T::bell) {
    if (effects.bell != nullptr) effects.bell(*this);
  } else if constexpr (tag == T::backspace) {
    t.cursorLeft(1);
  } else if constexpr (tag == T::horizontal_tab) {
    horizontalTab(p);
  } else if constexpr (tag == T::horizontal_tab_back) {
    horizontalTabBack(p);
  } else if constexpr (tag == T::linefeed) {
    if (auto r = t.index(); !r) return failure(tag, r.error());
    if (t.modes.get(modes::Mode::linefeed)) carriageReturn();
  } else if constexpr (tag == T::carriage_return) {
    carriageReturn();
  } else if constexpr (tag == T::enquiry) {
    enquiry();
  } else if constexpr (tag == T::invoke_charset) {
    screen().charset.invoke(p.bank, p.slot, p.single);
  } else if constexpr (tag == T::cursor_up) {
    t.cursorUp(p);
  } else if constexpr (tag == T::cursor_down) {
    cursorDown(p);
  } else if constexpr (tag == T::cursor_left) {
    t.cursorLeft(p);
  } else if constexpr (tag == T::cursor_right) {
    cursorRight(p);
  } else if constexpr (tag == T::cursor_col) {
    cursorCol(p);
  } else if constexpr (tag == T::cursor_row) {
    cursorRow(p);
  } else if constexpr (tag == T::cursor_col_relative) {
    cursorColRelative(p);
  } else if constexpr (tag == T::cursor_row_relative) {
    cursorRowRelative(p);
  } else if constexpr (tag == T::cursor_pos) {
    t.setCursorPos(p.row, p.col);
  } else if constexpr (tag == T::cursor_style) {
    cursorStyle(p);
  } else if constexpr (tag == T::erase_display_below) {
    t.eraseDisplay(0, p);
  } else if constexpr (tag == T::erase_display_above) {
    t.eraseDisplay(1, p);
  } else if constexpr (tag == T::erase_display_complete) {
    t.eraseDisplay(2, p);
  } else if constexpr (tag == T::erase_display_scrollback) {
    t.eraseDisplay(3, p);
  } else if constexpr (tag == T::erase_display_scroll_complete) {
    t.eraseDisplay(22, p);
  } else if constexpr (tag == T::erase_line_right) {
    t.eraseLine(0, p);
  } else if constexpr (tag == T::erase_line_left) {
    t.eraseLine(1, p);
  } else if constexpr (tag == T::erase_line_complete) {
    t.eraseLine(2, p);
  } else if constexpr (tag == T::erase_line_right_unless_pending_wrap) {
    t.eraseLine(4, p);
  } else if constexpr (tag == T::delete_chars) {
    deleteChars(p);
  } else if constexpr (tag == T::erase_chars) {
    eraseChars(p);
  } else if constexpr (tag == T::insert_lines) {
    t.insertLines(p);
  } else if constexpr (tag == T::insert_blanks) {
    t.insertBlanks(p);
  } else if constexpr (tag == T::delete_lines) {
    t.deleteLines(p);
  } else if constexpr (tag == T::scroll_up) {
    check<tag>(t.scrollUp(p));
  } else if constexpr (tag == T::scroll_down) {
    t.scrollDown(p);
  } else if constexpr (tag == T::tab_clear_current) {
    t.tabstops.unset(screen().cursor.x);
  } else if constexpr (tag == T::tab_clear_all) {
    t.tabstops.clearAll();
  } else if constexpr (tag == T::tab_set) {
    t.tabstops.set(screen().cursor.x);
  } else if constexpr (tag == T::tab_reset) {
    t.tabstops.reset(8);
  } else if constexpr (tag == T::index) {
    check<tag>(t.index());
  } else if constexpr (tag == T::next_line) {
    if (auto r = t.index(); !r) return failure(tag, r.error());
    carriageReturn();
  } else if constexpr (tag == T::reverse_index) {
    reverseIndex();
  } else if constexpr (tag == T::full_reset) {
    fullReset();
  } else if constexpr (tag == T::set_mode) {
    check<tag>(setMode(p, true));
  } else if constexpr (tag == T::reset_mode) {
    check<tag>(setMode(p, false));
  } else if constexpr (tag == T::save_mode) {
    saveMode(p);
  } else if constexpr (tag == T::restore_mode) {
    restoreMode(p);
  } else if constexpr (tag == T::request_mode) {
    requestMode(modes::number(p), modes::isAnsi(p), true);
  } else if constexpr (tag == T::request_mode_unknown) {
    requestMode(p.mode, p.ansi, false);
  } else if constexpr (tag == T::top_and_bottom_margin) {
    topAndBottomMargin(p);
  } else if constexpr (tag == T::left_and_right_margin) {
    leftAndRightMargin(p);
  } else if constexpr (tag == T::left_and_right_margin_ambiguous) {
    leftAndRightMarginAmbiguous();
  } else if constexpr (tag == T::save_cursor) {
    t.saveCursor();
  } else if constexpr (tag == T::restore_cursor) {
    t.restoreCursor();
  } else if constexpr (tag == T::modify_key_format) {
    t.flags =
        p ? (t.flags | Terminal::kModifyOtherKeys2) : (t.flags & ~Terminal::kModifyOtherKeys2);
  } else if constexpr (tag == T::mouse_shift_capture) {
    t.setMouseShiftCapture(p ? Terminal::MouseShiftCapture::true_
                             : Terminal::MouseShiftCapture::false_);
  } else if constexpr (tag == T::protected_mode_off) {
    screen().cursor.protected_ = false;
  } else if constexpr (tag == T::protected_mode_iso) {
    screen().cursor.protected_ = true;
    screen().protection_mode = Screen::ProtectionMode::iso;
  } else if constexpr (tag == T::protected_mode_dec) {
    screen().cursor.protected_ = true;
    screen().protection_mode = Screen::ProtectionMode::dec;
  } else if constexpr (tag == T::size_report) {
    sizeReport(p);
  } else if constexpr (tag == T::title_push || tag == T::title_pop) {
    // Accepted without effect: titles are not stacked.
  } else if constexpr (tag == T::xtversion) {
    xtversion();
  } else if constexpr (tag == T::device_attributes) {
    deviceAttributes(p);
  } else if constexpr (tag == T::device_status) {
    deviceStatus(p);
  } else if constexpr (tag == T::kitty_keyboard_query) {
    kittyKeyboardQuery();
  } else if constexpr (tag == T::kitty_keyboard_push) {
    kittyKeyboardPush(p);
  } else if constexpr (tag == T::kitty_keyboard_pop) {
    kittyKeyboardPop(p);
  } else if constexpr (tag == T::kitty_keyboard_set) {
    auto& k = screen().keyboard_flags;
    k.stack[k.idx] = p & 0x1F;
  } else if constexpr (tag == T::kitty_keyboard_set_or) {
    auto& k = screen().keyboard_flags;
    k.stack[k.idx] = (k.stack[k.idx] | p) & 0x1F;
  } else if constexpr (tag == T::kitty_keyboard_set_not) {
    auto& k = screen().keyboard_flags;
    k.stack[k.idx] = k.stack[k.idx] & ~p & 0x1F;
  } else if constexpr (tag == T::dcs_hook) {
    dcsHook(p);
  } else if constexpr (tag == T::dcs_put) {
    dcsPut(p);
  } else if constexpr (tag == T::dcs_unhook) {
    dcsUnhook();
  } else if constexpr (tag == T::apc_start || tag == T::apc_put || tag == T::apc_put_slice ||
                       tag == T::apc_end) {
    // The stream keeps the APC state itself and calls apcEnd when a string ends.
  } else if constexpr (tag == T::end_hyperlink) {
    screen().endHyperlink();
  } else if constexpr (tag == T::active_status_display) {
    t.status_display = static_cast<uint32_t>(p);
  } else if constexpr (tag == T::decaln) {
    decaln();
  } else if constexpr (tag == T::window_title) {
    windowTitle(p);
  } else if constexpr (tag == T::report_pwd) {
    reportPwd(p);
  } else if constexpr (tag == T::show_desktop_notification) {
    if (effects.desktopNotification != nullptr) effects.desktopNotification(*this, p.title, p.body);
  } else if constexpr (tag == T::progress_report) {
    if (effects.progressReport != nullptr) effects.progressReport(*this, p);
  } else if constexpr (tag == T::start_hyperlink) {
    startHyperlink(p);
  } else if constexpr (tag == T::clipboard_contents) {
    clipboardContents(p);
  } else if constexpr (tag == T::kitty_clipboard_request) {
    kittyClipboard(p);
  } else if constexpr (tag == T::kitty_dnd_request) {
    kittyDnd(p);
  } else if constexpr (tag == T::mouse_shape) {
    t.mouse_shape = p;
  } else if constexpr (tag == T::configure_charset) {
    screen().charset.configure(p.slot, p.charset);
  } else if constexpr (tag == T::set_attribute) {
    if (!setHeldColor(p)) setAttribute(p);
  } else if constexpr (tag == T::kitty_color_report) {
    kittyColorReport(p);
  } else if constexpr (tag == T::color_operation) {
    colorOperation(p);
  } else if constexpr (tag == T::semantic_prompt) {
    semanticPrompt(p);
  } else if constexpr (tag == T::soft_reset) {
    softReset();
  } else if constexpr (tag == T::rectangle_checksum) {
    rectangleChecksum(p);
  } else if constexpr (tag == T::resize_window) {
    if (effects.resizeWindow != nullptr) effects.resizeWindow(*this, p.rows, p.cols);
  } else if constexpr (tag == T::checksum_extension) {
    if (checksum_reports_allowed) t.setChecksumExtensions(p);
  } else if constexpr (tag == T::program_status_request) {
    programStatusRequest(p);
  } else {
    static_assert(tag != tag, "unhandled stream action");
  }
}

// A byte writer whose sink is the handler's writePty, over a caller's buffer. The last byte of
// the buffer is never filled with data: it holds the 0 byte writePty promises after the bytes.
class PtyWriter {
 public:
  PtyWriter(Handler& h, std::span<uint8_t> buffer) : handler_(h), buf_(buffer) {}
  ~PtyWriter() { flush(); }
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;

  // Appends bytes, handing the buffer to writePty each time it fills.
  void write(std::span<const uint8_t> bytes);
  void write(std::string_view s) {
    write(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  // As write, but each piece copied into the buffer is then changed in place by
  // `transform(std::span<uint8_t>)` (no second copy of the bytes is made).
  template <class F>
  void writeTransformed(std::span<const uint8_t> bytes, F&& transform) {
    const size_t cap = buf_.size() - 1;
    while (!bytes.empty()) {
      if (len_ == cap) flush();
      const size_t n = std::min(cap - len_, bytes.size());
      std::copy_n(bytes.data(), n, buf_.data() + len_);
      transform(buf_.subspan(len_, n));
      len_ += n;
      bytes = bytes.subspan(n);
    }
  }
  // Always succeeds: the bytes are taken even when writePty is empty.
  [[nodiscard]] Result<void> writeAll(std::string_view s) {
    write(s);
    return {};
  }
  // Sends what is buffered.
  void flush();
  // The writer interface's drain: the buffered bytes, then each slice but the last, then the
  // last `splat` times. Returns the data bytes consumed (buffered bytes not counted); never
  // fails. Slices are copied through the buffer so that every write carries its 0 byte.
  size_t drain(std::span<const std::span<const uint8_t>> data, size_t splat);

  size_t buffered() const { return len_; }

 private:
  Handler& handler_;
  std::span<uint8_t> buf_;
  size_t len_ = 0;
};

}  // namespace brivant::terminal::stream_terminal
