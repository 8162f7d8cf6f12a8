// The terminal handle behind every brivant_terminal_* call: one terminal with the byte stream
// and handler that feed it, the embedder's C callbacks, and the trampolines (Effects) that turn
// the handler's effects into calls of those callbacks. The exported functions live in
// terminal.cpp (handle, feeding, resizing, grid references), terminal_effects.cpp (callbacks)
// and terminal_options.cpp (brivant_terminal_set and _get).
#pragma once

#include <brivant/vt.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "datastruct/ArrayList.h"
#include "handler/stream_terminal.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/log.h"
#include "parser/stream.h"
#include "screen/Terminal.h"

namespace brivant::terminal::c::terminal {

inline constexpr log::Logger kLog = log::scoped("terminal_c");

using Handler = ::brivant::terminal::stream_terminal::Handler;
using Stream = ::brivant::terminal::stream::Stream<Handler>;

// The embedder's callbacks, one per callback option; all empty at start.
struct Callbacks {
  BrivantWritePtyFn write_pty = nullptr;
  BrivantNotifyFn bell = nullptr;
  BrivantStringFn enquiry = nullptr;
  BrivantStringFn xtversion = nullptr;
  BrivantNotifyFn title_changed = nullptr;
  BrivantSizeFn size = nullptr;
  BrivantColorSchemeFn color_scheme = nullptr;
  BrivantDeviceAttributesFn device_attributes = nullptr;
  BrivantNotifyFn pwd_changed = nullptr;
  BrivantClipboardWriteFn clipboard_write = nullptr;
  BrivantDesktopNotificationFn desktop_notification = nullptr;
  BrivantProgressReportFn progress_report = nullptr;
  BrivantUnknownSequenceFn unknown_sequence = nullptr;
  BrivantClipboardReadFn clipboard_read = nullptr;
  BrivantRenderHoldFn render_hold = nullptr;
  BrivantSemanticPromptFn semantic_prompt = nullptr;
  BrivantNotifyFn reset = nullptr;
  BrivantProgramStatusFn program_status = nullptr;
  BrivantResizeWindowFn resize_window = nullptr;
};

// A search object attached to this terminal: on the terminal's free, `detach` clears the
// object's link back to it.
struct AttachedSearch {
  void* object = nullptr;
  void (*detach)(void* object) = nullptr;
};

struct TerminalHandle {
  TerminalHandle(Allocator alloc, ::brivant::terminal::Terminal* t);
  TerminalHandle(const TerminalHandle&) = delete;
  TerminalHandle& operator=(const TerminalHandle&) = delete;

  Allocator alloc;
  ::brivant::terminal::Terminal* terminal;
  // The handle's copy of the kitty temporary directory (option 17), which every screen's image
  // storage points at; empty at start.
  std::span<uint8_t> kitty_temp_dir;
  Stream stream;
  // Byte limit of the stream continuation; 0: tracking off.
  uint64_t continuation_max_bytes = 0;
  void* userdata = nullptr;
  Callbacks callbacks;
  datastruct::ArrayList<AttachedSearch> searches;
  // The features of the last device-attributes answer; the DA reply reads them.
  std::array<uint16_t, 64> da_features{};
  bool terminal_flag = true;  // option 40

  Handler& handler() { return stream.handler; }
};

inline BrivantTerminal* toC(TerminalHandle* h) { return reinterpret_cast<BrivantTerminal*>(h); }
inline TerminalHandle* fromC(BrivantTerminal* t) { return reinterpret_cast<TerminalHandle*>(t); }

// Wraps an initialised terminal made with `alloc`, taking ownership of it: the stream, the
// handler with every effect slot filled, empty callbacks. A non-zero continuation limit
// switches continuation tracking on. OutOfMemory leaves the terminal to the caller.
[[nodiscard]] Result<TerminalHandle*> wrap(Allocator alloc, ::brivant::terminal::Terminal* t,
                                           uint64_t continuation_max_bytes);

// Frees the handle and its terminal.
void destroy(TerminalHandle* h);

// Switches continuation tracking on with that limit, or off with 0.
void setContinuationMaxBytes(TerminalHandle& h, uint64_t max_bytes);

// The canonical continuation of the handle's stream as a new buffer from `alloc` (the caller
// frees it). Empty when only_when_needed is set, tracking is off and nothing is pending.
// ContinuationDisabled (tracking off), ContinuationUnavailable (the tail overflowed),
// OutOfMemory.
[[nodiscard]] Result<std::span<uint8_t>> continuationAllocIo(TerminalHandle* h, Allocator alloc,
                                                             bool only_when_needed);

// Replays a canonical continuation into a rebuilt terminal whose tracking is on, and checks
// that the handle's tail then reads back as exactly those bytes (InvalidContinuation).
[[nodiscard]] Result<void> restoreContinuation(TerminalHandle* h, std::span<const uint8_t> bytes);

// Registers and unregisters a search object (see AttachedSearch).
[[nodiscard]] Result<void> attachSearch(TerminalHandle& h, AttachedSearch search);
void detachSearch(TerminalHandle& h, void* object);

// The trampolines from the handler's effect slots to the embedder's C callbacks.
struct Effects {
  // Fills the handler's slots (those that exist only while a callback is set stay empty).
  static void install(Handler& handler);
  // Sets or clears the slots that follow a callback: clipboardWrite, clipboardRead,
  // programStatus and unknownSequence.
  static void sync(TerminalHandle& h);

  static void writePtyTrampoline(Handler& h, std::span<const uint8_t> data);
  static void bellTrampoline(Handler& h);
  static std::string_view enquiryTrampoline(Handler& h);
  static std::string_view xtversionTrampoline(Handler& h);
  static void titleChangedTrampoline(Handler& h);
  static void pwdChangedTrampoline(Handler& h);
  static std::optional<size_report::Size> sizeTrampoline(Handler& h);
  static std::optional<uint32_t> colorSchemeTrampoline(Handler& h);
  static stream_terminal::DeviceAttributes deviceAttributesTrampoline(Handler& h);
  static void desktopNotificationTrampoline(Handler& h, std::string_view title,
                                            std::string_view body);
  static void progressReportTrampoline(Handler& h, const osc::ProgressReport& r);
  static void programStatusTrampoline(Handler& h, const stream_terminal::ProgramStatusReport& r);
  static void semanticPromptTrampoline(Handler& h, const stream_terminal::SemanticPromptEvent& e);
  static void resetTrampoline(Handler& h);
  static void resizeWindowTrampoline(Handler& h, uint16_t rows, uint16_t cols);
  static void renderHoldTrampoline(Handler& h, bool hold);
  static void unknownSequenceTrampoline(Handler& h, const stream_terminal::UnknownSequence& u);
  static void clipboardWriteTrampoline(Handler& h, const stream_terminal::ClipboardWriteRequest& r);
  static void clipboardReadTrampoline(Handler& h, const stream_terminal::ClipboardReadRequest& r);
};

// The fields of an OSC 7501 report payload as the programStatus callback receives them. The
// texts point into `title_buf` and `message_buf` or into the payload.
struct ProgramStatusFields {
  uint32_t kind = 0;
  int8_t progress = -1;
  std::string_view id;
  std::string_view app;
  std::string_view title;
  std::string_view message;
  std::array<uint8_t, 2048> title_buf;
  std::array<uint8_t, 2048> message_buf;
};
void decodeProgramStatus(osc::ProgramStatus::State state, std::string_view payload,
                         ProgramStatusFields& out);

}  // namespace brivant::terminal::c::terminal
