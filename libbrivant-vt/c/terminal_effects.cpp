// The trampolines of terminal.c.terminal.Effects: each recovers the handle from the handler,
// converts the handler's request into the C record and calls the embedder's callback.
#include <cstddef>
#include <cstring>

#include "c/terminal.h"
#include "parser/osc/parsers/program_status.h"

namespace brivant::terminal::c::terminal {

// The embedder reads and writes these records through the C header, so their layout is a binary
// contract: moving, resizing or reordering a field stops the build here instead of shifting data
// at run time. The numbers hold for 8-byte pointers and lengths.
static_assert(sizeof(BrivantSizeReport) == 12 && offsetof(BrivantSizeReport, columns) == 2 &&
              offsetof(BrivantSizeReport, cell_width) == 4 &&
              offsetof(BrivantSizeReport, cell_height) == 8);
// The 64 two-byte features start at 2 and end at 130; padding then brings the 8-byte feature_count
// to 136.
static_assert(sizeof(BrivantDeviceAttributes) == 160 &&
              offsetof(BrivantDeviceAttributes, features) == 2 &&
              offsetof(BrivantDeviceAttributes, feature_count) == 136 &&
              offsetof(BrivantDeviceAttributes, device_type) == 144 &&
              offsetof(BrivantDeviceAttributes, firmware_version) == 146 &&
              offsetof(BrivantDeviceAttributes, rom_cartridge) == 148 &&
              offsetof(BrivantDeviceAttributes, unit_id) == 152);
// Each text takes a pointer and a length of 8 bytes each: title at 8 to 24, body at 24 to 40,
// which is the whole record.
static_assert(sizeof(BrivantDesktopNotification) == 40 &&
              offsetof(BrivantDesktopNotification, title) == 8 &&
              offsetof(BrivantDesktopNotification, body) == 24);
static_assert(sizeof(BrivantProgressReport) == 16 && offsetof(BrivantProgressReport, state) == 8 &&
              offsetof(BrivantProgressReport, progress) == 12);
static_assert(sizeof(BrivantSemanticPromptEvent) == 56 &&
              offsetof(BrivantSemanticPromptEvent, kind) == 8 &&
              offsetof(BrivantSemanticPromptEvent, prompt_kind) == 12 &&
              offsetof(BrivantSemanticPromptEvent, has_exit_code) == 16 &&
              offsetof(BrivantSemanticPromptEvent, exit_code) == 20 &&
              offsetof(BrivantSemanticPromptEvent, command) == 24 &&
              offsetof(BrivantSemanticPromptEvent, command_len) == 32 &&
              offsetof(BrivantSemanticPromptEvent, error) == 40 &&
              offsetof(BrivantSemanticPromptEvent, error_len) == 48);
static_assert(sizeof(BrivantProgramStatusReport) == 88 &&
              offsetof(BrivantProgramStatusReport, state) == 8 &&
              offsetof(BrivantProgramStatusReport, kind) == 12 &&
              offsetof(BrivantProgramStatusReport, progress) == 16 &&
              offsetof(BrivantProgramStatusReport, id) == 24 &&
              offsetof(BrivantProgramStatusReport, id_len) == 32 &&
              offsetof(BrivantProgramStatusReport, app) == 40 &&
              offsetof(BrivantProgramStatusReport, app_len) == 48 &&
              offsetof(BrivantProgramStatusReport, title) == 56 &&
              offsetof(BrivantProgramStatusReport, title_len) == 64 &&
              offsetof(BrivantProgramStatusReport, message) == 72 &&
              offsetof(BrivantProgramStatusReport, message_len) == 80);
static_assert(sizeof(BrivantUnknownSequence) == 136 &&
              offsetof(BrivantUnknownSequence, truncated) == 8 &&
              offsetof(BrivantUnknownSequence, data) == 16 &&
              offsetof(BrivantUnknownSequence, data_len) == 24 &&
              offsetof(BrivantUnknownSequence, terminator) == 32 &&
              offsetof(BrivantUnknownSequence, reserved) == 36);
static_assert(offsetof(BrivantResizeWindowRequest, rows) == 8 &&
              offsetof(BrivantResizeWindowRequest, columns) == 10);
static_assert(sizeof(BrivantClipboardEntry) == 32 && offsetof(BrivantClipboardEntry, data) == 16);
static_assert(sizeof(BrivantClipboardReadRequest) == 80 &&
              offsetof(BrivantClipboardReadRequest, kind) == 8 &&
              offsetof(BrivantClipboardReadRequest, mime_types) == 16 &&
              offsetof(BrivantClipboardReadRequest, mime_type_count) == 24 &&
              offsetof(BrivantClipboardReadRequest, list_types) == 32 &&
              offsetof(BrivantClipboardReadRequest, name) == 40 &&
              offsetof(BrivantClipboardReadRequest, name_len) == 48 &&
              offsetof(BrivantClipboardReadRequest, authorized) == 56 &&
              offsetof(BrivantClipboardReadRequest, has_password) == 57 &&
              offsetof(BrivantClipboardReadRequest, context) == 64 &&
              offsetof(BrivantClipboardReadRequest, reply) == 72);
static_assert(offsetof(BrivantClipboardReadReply, status) == 8 &&
              offsetof(BrivantClipboardReadReply, entries) == 16 &&
              offsetof(BrivantClipboardReadReply, entry_count) == 24 &&
              offsetof(BrivantClipboardReadReply, available_types) == 32 &&
              offsetof(BrivantClipboardReadReply, available_type_count) == 40 &&
              offsetof(BrivantClipboardReadReply, remember) == 48);
static_assert(sizeof(BrivantClipboardWriteRequest) == 72 &&
              offsetof(BrivantClipboardWriteRequest, kind) == 8 &&
              offsetof(BrivantClipboardWriteRequest, entries) == 16 &&
              offsetof(BrivantClipboardWriteRequest, entry_count) == 24 &&
              offsetof(BrivantClipboardWriteRequest, name) == 32 &&
              offsetof(BrivantClipboardWriteRequest, name_len) == 40 &&
              offsetof(BrivantClipboardWriteRequest, authorized) == 48 &&
              offsetof(BrivantClipboardWriteRequest, has_password) == 49 &&
              offsetof(BrivantClipboardWriteRequest, context) == 56 &&
              offsetof(BrivantClipboardWriteRequest, reply) == 64);
static_assert(offsetof(BrivantClipboardWriteReply, status) == 8 &&
              offsetof(BrivantClipboardWriteReply, remember) == 12);

namespace {

// Stands in for the data of an empty string or array. It has static storage, so the pointer stays
// valid after a callback returns; the length of 0 passed beside it is what marks the value as
// empty.
constexpr uint8_t kEmpty[1] = {0};

// The cast from `owner` is unchecked: it must hold the address of the TerminalHandle before the
// first effect fires, as every trampoline starts here.
TerminalHandle& handleOf(Handler& h) { return *static_cast<TerminalHandle*>(h.owner); }

// A string for a callback: never a NULL pointer.
const uint8_t* ptrOf(std::string_view s) {
  // An empty view may carry a null data pointer, as a default-constructed one does, hence the test
  // on length rather than on the pointer.
  return s.empty() ? kEmpty : reinterpret_cast<const uint8_t*>(s.data());
}

// The way back from the embedder: a NULL pointer or a zero length gives an empty view. Nothing is
// copied, so the embedder's bytes must stay valid until whoever called the effect has finished
// with the view.
std::string_view viewOf(BrivantString s) {
  if (s.ptr == nullptr || s.len == 0) return {};
  return std::string_view(reinterpret_cast<const char*>(s.ptr), s.len);
}

// Compares plain characters, so the result does not depend on the locale and bytes above 127 are
// never whitespace.
constexpr bool isWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result is a part of the same bytes, not a copy; text made of whitespace alone comes back
// empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isWhitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isWhitespace(s.back())) s.remove_suffix(1);
  return s;
}

constexpr bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// An empty value passes, so callers that need text must test for it. Whitespace inside a value
// fails: after trimming, " a b " is still refused.
bool isValueText(std::string_view v) {
  for (char c : v) {
    if (!isAlnum(c) && c != '+' && c != ',' && c != '-' && c != '.' && c != '/' && c != '=' &&
        c != '_') {
      return false;
    }
  }
  return true;
}

// Narrower than isValueText, without comma, slash and equals sign: "a/b" passes there and fails
// here. Empty text passes.
bool isAppText(std::string_view v) {
  for (char c : v) {
    if (!isAlnum(c) && c != '+' && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

}  // namespace

// Reads the payload twice: title and message go through the parser's own lookup and decoding, the
// short fields through the loop below. A field that is missing or refused keeps its default and
// does not spoil the others. Since the views in `out` may point into its own buffers, do not copy
// or move it while they are in use, and keep the payload alive as long.
void decodeProgramStatus(osc::ProgramStatus::State state, std::string_view payload,
                         ProgramStatusFields& out) {
  namespace ps = osc::parsers::program_status;
  using State = osc::ProgramStatus::State;
  // Clears what an earlier call left, so a field rejected below reads as kind 0, progress -1 or
  // empty text.
  out = ProgramStatusFields{};
  // A missing key, text that does not decode and text above `max` all give an empty view; overlong
  // text is dropped whole, not cut. The fixed-size span compiles only while kDecodedMax equals the
  // 2048 bytes of the buffer.
  auto decoded = [&](std::string_view key, std::array<uint8_t, 2048>& buf,
                     size_t max) -> std::string_view {
    const auto value = ps::lastValue(payload, key);
    if (!value) return {};
    auto text = ps::decodeText(*value, std::span<uint8_t, ps::kDecodedMax>(buf));
    if (!text || text->size() > max) return {};
    return *text;
  };
  // The limit of 192 applies to the decoded bytes, so the title is decoded into the full buffer
  // first and measured afterwards.
  out.title = decoded("title", out.title_buf, 192);
  out.message = decoded("msg", out.message_buf, 2048);

  // For a repeated key the last acceptable value wins: "id=a:id=b" gives b, but "id=a:id=b c"
  // keeps a, since the second value is refused before it is stored.
  std::optional<std::string_view> kind, progress, id, app;
  std::string_view rest = payload;
  while (true) {
    // For "kind=auth:progress=40" the colon is at 9, so the first item is "kind=auth" and 10
    // characters are removed for the next round. Without a colon, substr takes all that is left.
    const size_t colon = rest.find(':');
    const std::string_view item = rest.substr(0, colon);
    // The first equals sign splits the item, so "id=a=b" has the value "a=b". An item without one
    // is skipped.
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = trim(item.substr(0, eq));
      const std::string_view value = trim(item.substr(eq + 1));
      if (isValueText(value)) {
        if (key == "kind") kind = value;
        if (key == "progress") progress = value;
        if (key == "id") id = value;
        if (key == "app") app = value;
      }
    }
    // Tested after the item is handled, so the last item, which has no colon behind it, is still
    // read. An empty payload ends here after one round.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }

  // A kind counts only in the blocked state; in other states, or with an unlisted word, it stays
  // 0.
  if (state == State::blocked && kind) {
    if (*kind == "permission") out.kind = 1;
    if (*kind == "question") out.kind = 2;
    if (*kind == "auth") out.kind = 3;
  }
  // The test for empty text matters: with no digits the loop would leave `ok` true and report 0
  // instead of -1.
  if ((state == State::working || state == State::blocked) && progress && !progress->empty()) {
    unsigned v = 0;
    bool ok = true;
    for (char c : *progress) {
      // Signs and dots pass isValueText but end here, so "-1" and "5.5" leave progress at -1.
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps `v` at 1009 or less however long the text is, so it cannot
      // overflow, and an accepted value fits int8_t. "100" is accepted, "101" is refused and "007"
      // gives 7.
      if (v > 100) {
        ok = false;
        break;
      }
    }
    if (ok) out.progress = static_cast<int8_t>(v);
  }
  if (id) out.id = *id;
  // An app name that fails the stricter test is left empty, while the rest of the report still
  // goes out.
  if (app && isAppText(*app)) out.app = *app;
}

// The slots filled here can stay for the life of the handler, because their trampolines look up
// the callback on each call; setting or clearing such a callback needs no further step. The four
// slots set to null are left to sync, which has to run after this if their callbacks are already
// set.
void Effects::install(Handler& h) {
  stream_terminal::Effects& e = h.effects;
  e.writePty = writePtyTrampoline;
  e.bell = bellTrampoline;
  e.desktopNotification = desktopNotificationTrampoline;
  e.colorScheme = colorSchemeTrampoline;
  e.deviceAttributes = deviceAttributesTrampoline;
  e.enquiry = enquiryTrampoline;
  e.size = sizeTrampoline;
  e.titleChanged = titleChangedTrampoline;
  e.pwdChanged = pwdChangedTrampoline;
  e.progressReport = progressReportTrampoline;
  e.programStatus = nullptr;
  e.semanticPrompt = semanticPromptTrampoline;
  e.reset = resetTrampoline;
  e.resizeWindow = resizeWindowTrampoline;
  e.clipboardWrite = nullptr;
  e.clipboardRead = nullptr;
  e.xtversion = xtversionTrampoline;
  e.renderHold = renderHoldTrampoline;
  e.unknownSequence = nullptr;
}

// Run this after changing any of the four callbacks below. Until then a new callback is not
// reached through its empty slot, while a cleared one is still caught by the null test in its
// trampoline.
void Effects::sync(TerminalHandle& th) {
  stream_terminal::Effects& e = th.handler().effects;
  const Callbacks& c = th.callbacks;
  e.clipboardWrite = c.clipboard_write != nullptr ? clipboardWriteTrampoline : nullptr;
  e.clipboardRead = c.clipboard_read != nullptr ? clipboardReadTrampoline : nullptr;
  e.programStatus = c.program_status != nullptr ? programStatusTrampoline : nullptr;
  e.unknownSequence = c.unknown_sequence != nullptr ? unknownSequenceTrampoline : nullptr;
}

void Effects::writePtyTrampoline(Handler& h, std::span<const uint8_t> data) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.write_pty == nullptr) return;
  // The callback and userdata are read from the handle at the time of the call, so a change
  // applies from the next effect on. The bytes are lent for the call: an embedder that queues them
  // must copy them.
  th.callbacks.write_pty(toC(&th), th.userdata, data.empty() ? kEmpty : data.data(), data.size());
}

void Effects::bellTrampoline(Handler& h) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.bell != nullptr) th.callbacks.bell(toC(&th), th.userdata);
}

// No callback and an empty answer look the same to the handler: both give an empty view. The
// answer is not copied, so its bytes must outlive this call.
std::string_view Effects::enquiryTrampoline(Handler& h) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.enquiry == nullptr) return {};
  return viewOf(th.callbacks.enquiry(toC(&th), th.userdata));
}

std::string_view Effects::xtversionTrampoline(Handler& h) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.xtversion == nullptr) return {};
  return viewOf(th.callbacks.xtversion(toC(&th), th.userdata));
}

void Effects::titleChangedTrampoline(Handler& h) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.title_changed != nullptr) th.callbacks.title_changed(toC(&th), th.userdata);
}

void Effects::pwdChangedTrampoline(Handler& h) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.pwd_changed != nullptr) th.callbacks.pwd_changed(toC(&th), th.userdata);
}

std::optional<size_report::Size> Effects::sizeTrampoline(Handler& h) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.size == nullptr) return std::nullopt;
  // Zeroed first, so a field the callback leaves alone reads as 0.
  BrivantSizeReport r{};
  // A false return means that the embedder has no size to give, and whatever it wrote to `r` is
  // ignored.
  if (!th.callbacks.size(toC(&th), th.userdata, &r)) return std::nullopt;
  // The values go in by position, rows before columns, so their order must follow that of
  // size_report::Size.
  return size_report::Size{r.rows, r.columns, r.cell_width, r.cell_height};
}

std::optional<uint32_t> Effects::colorSchemeTrampoline(Handler& h) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.color_scheme == nullptr) return std::nullopt;
  // A callback that returns true without writing a value therefore reports light.
  uint32_t scheme = 0;
  if (!th.callbacks.color_scheme(toC(&th), th.userdata, &scheme)) return std::nullopt;
  // Only light (0) and dark (1) are reported.
  if (scheme > 1) return std::nullopt;
  return scheme;
}

stream_terminal::DeviceAttributes Effects::deviceAttributesTrampoline(Handler& h) {
  TerminalHandle& th = handleOf(h);
  // Without a callback, or when it returns false, the handler gets this default answer unchanged.
  stream_terminal::DeviceAttributes da;
  if (th.callbacks.device_attributes == nullptr) return da;
  BrivantDeviceAttributes r;
  // The record does not start from zero: a callback that returns true must fill in every field,
  // feature_count included, because an untouched 16-bit field reads as 0xAAAA and goes into the
  // answer.
  std::memset(&r, 0xAA, sizeof r);
  if (!th.callbacks.device_attributes(toC(&th), th.userdata, &r)) return da;
  // Both feature arrays hold 64 elements, so a count of 70 is cut to 64 before the copy.
  const size_t n = r.feature_count > 64 ? 64 : static_cast<size_t>(r.feature_count);
  // `r` is gone when this function returns, but the answer refers to its features by span. They
  // are kept in the handle for that reason, and the next answer overwrites them.
  std::memcpy(th.da_features.data(), r.features, n * sizeof(uint16_t));
  da.conformance_level = r.conformance_level;
  da.features = std::span<const uint16_t>(th.da_features.data(), n);
  da.device_type = r.device_type;
  da.firmware_version = r.firmware_version;
  da.rom_cartridge = r.rom_cartridge;
  da.unit_id = r.unit_id;
  return da;
}

void Effects::desktopNotificationTrampoline(Handler& h, std::string_view title,
                                            std::string_view body) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.desktop_notification == nullptr) return;
  // The first member gives the size of the record in bytes. The record is local and the texts are
  // borrowed, so the callback must copy what it wants to keep.
  const BrivantDesktopNotification n{sizeof(BrivantDesktopNotification), ptrOf(title), title.size(),
                                     ptrOf(body), body.size()};
  th.callbacks.desktop_notification(toC(&th), th.userdata, &n);
}

void Effects::progressReportTrampoline(Handler& h, const osc::ProgressReport& r) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.progress_report == nullptr) return;
  BrivantProgressReport c{};
  c.size = sizeof c;
  c.state = static_cast<uint32_t>(r.state);
  // -1 says that the report had no progress value, which keeps it apart from a real 0.
  c.progress = r.progress ? static_cast<int8_t>(*r.progress) : int8_t{-1};
  th.callbacks.progress_report(toC(&th), th.userdata, &c);
}

void Effects::programStatusTrampoline(Handler& h, const stream_terminal::ProgramStatusReport& r) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.program_status == nullptr) return;
  // Two 2048-byte buffers for the decoded title and message.
  ProgramStatusFields f;
  // The title and message handed to the callback may lie in the buffers of `f`, so `f` has to stay
  // in place until the callback returns.
  decodeProgramStatus(r.state, r.payload, f);
  BrivantProgramStatusReport c{};
  c.size = sizeof c;
  c.state = static_cast<uint32_t>(r.state);
  c.kind = f.kind;
  c.progress = f.progress;
  c.id = ptrOf(f.id);
  c.id_len = f.id.size();
  c.app = ptrOf(f.app);
  c.app_len = f.app.size();
  c.title = ptrOf(f.title);
  c.title_len = f.title.size();
  c.message = ptrOf(f.message);
  c.message_len = f.message.size();
  th.callbacks.program_status(toC(&th), th.userdata, &c);
}

void Effects::semanticPromptTrampoline(Handler& h, const stream_terminal::SemanticPromptEvent& e) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.semantic_prompt == nullptr) return;
  BrivantSemanticPromptEvent c{};
  c.size = sizeof c;
  c.kind = static_cast<uint32_t>(e.kind);
  c.prompt_kind = e.prompt_kind;
  // The flag separates "no exit code" (false, 0) from a command that ended with 0 (true, 0).
  c.has_exit_code = e.exit_code.has_value();
  c.exit_code = e.exit_code.value_or(0);
  c.command = ptrOf(e.command);
  c.command_len = e.command.size();
  c.error = ptrOf(e.error);
  c.error_len = e.error.size();
  th.callbacks.semantic_prompt(toC(&th), th.userdata, &c);
}

void Effects::resetTrampoline(Handler& h) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.reset != nullptr) th.callbacks.reset(toC(&th), th.userdata);
}

void Effects::resizeWindowTrampoline(Handler& h, uint16_t rows, uint16_t cols) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.resize_window == nullptr) return;
  BrivantResizeWindowRequest r{};
  r.kind = 0;
  r.rows = rows;
  r.columns = cols;
  th.callbacks.resize_window(toC(&th), th.userdata, &r);
}

void Effects::renderHoldTrampoline(Handler& h, bool hold) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.render_hold != nullptr) th.callbacks.render_hold(toC(&th), th.userdata, hold);
}

void Effects::unknownSequenceTrampoline(Handler& h, const stream_terminal::UnknownSequence& u) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.unknown_sequence == nullptr) return;
  BrivantUnknownSequence c;
  // Clears the reserved area and the padding as well, which the assignments below do not touch, so
  // the embedder never sees leftover stack bytes there.
  std::memset(&c, 0, sizeof c);
  c.kind = static_cast<uint32_t>(u.kind);
  c.truncated = u.truncated;
  c.data = u.data.empty() ? kEmpty : u.data.data();
  c.data_len = u.data.size();
  c.terminator = static_cast<uint32_t>(u.terminator);
  th.callbacks.unknown_sequence(toC(&th), th.userdata, &c);
}

namespace {

// A NULL pointer gives an empty span even when its length is not 0.
std::span<const uint8_t> spanOf(const uint8_t* p, size_t n) {
  return p == nullptr || n == 0 ? std::span<const uint8_t>() : std::span(p, n);
}
// The byte-span counterpart of the string version above, with the same promise of a non-NULL
// pointer.
const uint8_t* ptrOf(std::span<const uint8_t> s) { return s.empty() ? kEmpty : s.data(); }

// Room for small arrays on the stack, the rest from the terminal's allocator.
template <class T, size_t N>
struct LocalArray {
  explicit LocalArray(Allocator a) : alloc(a) {}
  // When the elements fitted into `local`, `heap` is still the empty span it started as.
  ~LocalArray() { alloc.free(heap); }
  // A copy would free the same heap block twice, and its `items` could point into the `local` of
  // another object.
  LocalArray(const LocalArray&) = delete;
  LocalArray& operator=(const LocalArray&) = delete;

  // False when the allocator cannot give n elements.
  bool reserve(size_t n) {
    // Exactly N elements still fit on the stack. Call reserve once per object, since `heap`
    // remembers a single block for the destructor.
    if (n <= N) {
      items = std::span<T>(local, n);
      return true;
    }
    auto r = alloc.alloc<T>(n);
    if (!r) return false;
    heap = *r;
    items = heap;
    return true;
  }

  Allocator alloc;
  T local[N];
  std::span<T> heap;
  std::span<T> items;
};

// Carries the handle and the original request through the C record's `context` to readReply. It
// lives on the stack of clipboardReadTrampoline, so the embedder must reply before its callback
// returns.
struct ReadContext {
  TerminalHandle* handle;
  const stream_terminal::ClipboardReadRequest* request;
};

struct WriteContext {
  TerminalHandle* handle;
  const stream_terminal::ClipboardWriteRequest* request;
};

// The embedder calls this from inside its clipboard_read callback, with the request it was given.
// It turns the C reply into a ClipboardReadResult and passes that to the reply function of the
// original request.
void readReply(const BrivantClipboardReadRequest* req, const BrivantClipboardReadReply* reply) {
  if (req == nullptr || reply == nullptr || req->context == nullptr) return;
  const auto& ctx = *static_cast<const ReadContext*>(req->context);
  using S = stream_terminal::ClipboardReadResult::Status;
  stream_terminal::ClipboardReadResult result;
  switch (reply->status) {
    case 0:
      result.status = S::data;
      break;
    case 1:
      result.status = S::denied;
      break;
    case 3:
      result.status = S::busy;
      break;
    case 4:
      result.status = S::failed;
      break;
    // Status 2 and any number not listed count as unavailable, so an unexpected value from the
    // embedder still yields an answer.
    default:
      result.status = S::unavailable;
      break;
  }
  result.remember = reply->remember;
  const Allocator alloc = ctx.handle->alloc;
  // 256 bytes of entries and type names on the stack.
  LocalArray<stream_terminal::ClipboardEntry, 8> entries(alloc);
  // Up to 8 entries and 16 type names need no allocation.
  LocalArray<std::span<const uint8_t>, 16> types(alloc);
  // A NULL array counts as empty whatever its count says, so the loops below never index through
  // it.
  const size_t entry_count = reply->entries == nullptr ? 0 : reply->entry_count;
  const size_t type_count = reply->available_types == nullptr ? 0 : reply->available_type_count;
  // Entries and types are converted only for a data reply; with any other status they are ignored
  // and the result carries none.
  if (result.status == S::data) {
    if (!entries.reserve(entry_count) || !types.reserve(type_count)) {
      return kLog.warn("out of memory converting clipboard read reply");
    }
    for (size_t i = 0; i < entry_count; i++) {
      const BrivantClipboardEntry& e = reply->entries[i];
      // Only pointers and lengths are converted. The bytes remain the embedder's, and the arrays
      // end with this function, so the result is good only during the reply call below.
      entries.items[i] = {spanOf(e.mime, e.mime_len), spanOf(e.data, e.data_len)};
    }
    for (size_t i = 0; i < type_count; i++) {
      types.items[i] = spanOf(reply->available_types[i].ptr, reply->available_types[i].len);
    }
    result.entries = entries.items;
    result.available_types = types.items;
  }
  ctx.request->reply(*ctx.request, result);
}

// Takes the same path as readReply, but the result is just a status and the remember flag, so
// there is nothing to convert or allocate.
void writeReply(const BrivantClipboardWriteRequest* req, const BrivantClipboardWriteReply* reply) {
  if (req == nullptr || reply == nullptr || req->context == nullptr) return;
  const auto& ctx = *static_cast<const WriteContext*>(req->context);
  using S = stream_terminal::ClipboardWriteResult::Status;
  stream_terminal::ClipboardWriteResult result;
  switch (reply->status) {
    case 0:
      result.status = S::done;
      break;
    case 1:
      result.status = S::denied;
      break;
    case 3:
      result.status = S::busy;
      break;
    // The numbering differs from the read reply: 4 means invalid here and failed there, and failed
    // is 5 here. The two switches cannot share a table.
    case 4:
      result.status = S::invalid;
      break;
    case 5:
      result.status = S::failed;
      break;
    default:
      result.status = S::unavailable;
      break;
  }
  result.remember = reply->remember;
  ctx.request->reply(*ctx.request, result);
}

}  // namespace

// Wraps the request for the embedder and leaves the answer to writeReply, which the callback
// reaches through `reply`. When the callback cannot be called at all, the request is answered
// here: unavailable without a callback, failed without memory.
void Effects::clipboardWriteTrampoline(Handler& h,
                                       const stream_terminal::ClipboardWriteRequest& r) {
  TerminalHandle& th = handleOf(h);
  using S = stream_terminal::ClipboardWriteResult::Status;
  if (th.callbacks.clipboard_write == nullptr) {
    return r.reply(r, stream_terminal::ClipboardWriteResult{S::unavailable, false});
  }
  LocalArray<BrivantClipboardEntry, 4> entries(th.alloc);
  if (!entries.reserve(r.entries.size())) {
    return r.reply(r, stream_terminal::ClipboardWriteResult{S::failed, false});
  }
  for (size_t i = 0; i < r.entries.size(); i++) {
    const auto& e = r.entries[i];
    entries.items[i] = {ptrOf(e.mime), e.mime.size(), ptrOf(e.data), e.data.size()};
  }
  // `ctx`, `c` and the entry array all end with this function, so writeReply may be called only
  // while the callback is running.
  WriteContext ctx{&th, &r};
  BrivantClipboardWriteRequest c;
  std::memset(&c, 0, sizeof c);
  c.size = sizeof c;
  c.kind = r.kind;
  // With no entries the pointer still refers to the local array, so the embedder gets a non-NULL
  // pointer with a count of 0.
  c.entries = entries.items.empty() ? entries.local : entries.items.data();
  c.entry_count = entries.items.size();
  c.name = ptrOf(r.name);
  c.name_len = r.name.size();
  c.authorized = r.authorized;
  c.has_password = r.has_password;
  c.context = &ctx;
  c.reply = writeReply;
  th.callbacks.clipboard_write(toC(&th), th.userdata, &c);
}

// Offers the wanted MIME types as C strings and leaves the answer to readReply. As with writing,
// the request, its context and the type array last only as long as the callback.
void Effects::clipboardReadTrampoline(Handler& h, const stream_terminal::ClipboardReadRequest& r) {
  TerminalHandle& th = handleOf(h);
  if (th.callbacks.clipboard_read == nullptr) return;
  LocalArray<BrivantString, 8> types(th.alloc);
  if (!types.reserve(r.mime_types.size())) {
    return kLog.warn("out of memory converting clipboard read request");
  }
  for (size_t i = 0; i < r.mime_types.size(); i++) {
    // Only the descriptors are new; the type names themselves stay in the handler's request.
    types.items[i] = {ptrOf(r.mime_types[i]), r.mime_types[i].size()};
  }
  ReadContext ctx{&th, &r};
  BrivantClipboardReadRequest c;
  std::memset(&c, 0, sizeof c);
  c.size = sizeof c;
  c.kind = r.kind;
  c.mime_types = types.items.empty() ? types.local : types.items.data();
  c.mime_type_count = types.items.size();
  c.list_types = r.list_types;
  c.name = ptrOf(r.name);
  c.name_len = r.name.size();
  c.authorized = r.authorized;
  c.has_password = r.has_password;
  // readReply finds the request through this pointer and does nothing if it is NULL, so the
  // embedder has to hand it back unchanged.
  c.context = &ctx;
  c.reply = readReply;
  th.callbacks.clipboard_read(toC(&th), th.userdata, &c);
}

}  // namespace brivant::terminal::c::terminal
