// brivant_terminal_paste: a paste delivered as a kitty clipboard paste event (announced with a
// one-time password the program reads the data with) or typed into the PTY as text.
#include <brivant/vt.h>

#include <cstring>

#include "c/result.h"
#include "c/terminal.h"
#include "datastruct/ArrayList.h"
#include "handler/Reply.h"
#include "input/paste_encode.h"
#include "kitty/clipboard_command.h"
#include "kitty/clipboard_response.h"
#include "simd/base64.h"

namespace brivant::terminal::c::paste {

using terminal::Handler;
using terminal::TerminalHandle;
namespace response = kitty::clipboard_response;

// The size of the record as this library knows it; larger ones are accepted.
constexpr size_t kOptionsSize = 56;

namespace {

constexpr size_t kPasswordLength = 22;
constexpr size_t kMaxAnnouncedTypes = 16;
constexpr std::string_view kPasswordAlphabet =
    "23456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
static_assert(kPasswordAlphabet.size() == 57);

static_assert(sizeof(BrivantPasteOptions) == 56 && offsetof(BrivantPasteOptions, clipboard) == 8 &&
              offsetof(BrivantPasteOptions, source) == 12 &&
              offsetof(BrivantPasteOptions, mime_types) == 16 &&
              offsetof(BrivantPasteOptions, mime_type_count) == 24 &&
              offsetof(BrivantPasteOptions, read) == 32 &&
              offsetof(BrivantPasteOptions, read_userdata) == 40 &&
              offsetof(BrivantPasteOptions, allow_unsafe) == 48);

std::span<const uint8_t> bytesOf(const BrivantString& s) {
  return s.ptr == nullptr || s.len == 0 ? std::span<const uint8_t>() : std::span(s.ptr, s.len);
}

// Collects what the read callback hands over.
struct Sink {
  datastruct::ArrayList<uint8_t> data;
  bool failed = false;

  static bool write(void* ctx, const uint8_t* bytes, size_t len) {
    auto& s = *static_cast<Sink*>(ctx);
    if (s.failed) return false;
    if (len == 0) return true;
    if (bytes == nullptr || !s.data.appendSlice(std::span(bytes, len))) {
      s.failed = true;
      return false;
    }
    return true;
  }
};

// The paste event: a one-shot read grant for a fresh password, announced in three OSC 5522
// replies.
Result<void> pasteEvent(TerminalHandle& th, const BrivantPasteOptions& o) {
  uint8_t password[kPasswordLength];
  size_t have = 0;
  while (have < kPasswordLength) {
    uint8_t random[44];
    th.terminal->io.ops().randomSecure(std::span<uint8_t>(random));
    for (uint8_t b : random) {
      if (b >= 228 || have == kPasswordLength) continue;
      password[have++] = static_cast<uint8_t>(kPasswordAlphabet[b % 57]);
    }
  }
  const std::span<const uint8_t> pw(password, kPasswordLength);
  Handler& h = th.handler();
  BRIVANT_TRY(h.clipboard_grants.grant(th.alloc, pw, false, true));

  stream_terminal::GrowReply<1024> out(th.alloc);
  response::Response r;
  r.type = response::Operation::read;
  r.pw = pw;
  auto write = [&]() -> Result<void> {
    r.status = response::Status::ok;
    r.loc_primary = o.clipboard != 0;
    BRIVANT_TRY(r.encode(out));
    r.loc_primary = false;
    r.status = response::Status::data;
    r.mime = response::bytesOf(".");
    // The type names joined by spaces and ended by LF, as the payload.
    char names[4096];
    size_t len = 0;
    const size_t count =
        std::min(o.mime_types == nullptr ? 0 : o.mime_type_count, kMaxAnnouncedTypes);
    for (size_t i = 0; i < count; i++) {
      const auto name = bytesOf(o.mime_types[i]);
      const size_t sep = i == 0 ? 0 : 1;
      if (len + sep + name.size() + 1 > sizeof names) break;
      if (sep) names[len++] = ' ';
      if (!name.empty()) std::memcpy(names + len, name.data(), name.size());
      len += name.size();
    }
    if (count > 0) names[len++] = '\n';
    r.payload = std::span(reinterpret_cast<const uint8_t*>(names), len);
    BRIVANT_TRY(r.encode(out));
    r.status = response::Status::done;
    r.mime.reset();
    r.payload = {};
    return r.encode(out);
  };
  if (auto e = write(); !e) {
    (void)h.clipboard_grants.use(th.alloc, pw, false);  // withdraws the one-shot grant
    return fail(Error::OutOfMemory);
  }
  h.writePty(out.terminated());
  return {};
}

BrivantResultCode paste(TerminalHandle& th, const BrivantPasteOptions& o, bool& pasted) {
  Handler& h = th.handler();
  const Terminal& t = *th.terminal;
  if (o.source == 0 && th.callbacks.clipboard_read != nullptr &&
      t.modes.get(modes::Mode::kitty_clipboard_events)) {
    if (auto r = pasteEvent(th, o); !r) return resultCode(r.error());
    pasted = true;
    return BRIVANT_SUCCESS;
  }
  const size_t count = o.mime_types == nullptr ? 0 : o.mime_type_count;
  const BrivantString* text_mime = nullptr;
  for (size_t i = 0; i < count; i++) {
    if (kitty::clipboard_command::isTextMime(bytesOf(o.mime_types[i]))) {
      text_mime = &o.mime_types[i];
      break;
    }
  }
  if (text_mime == nullptr) return BRIVANT_SUCCESS;
  static constexpr uint8_t kEmpty[1] = {0};
  Sink sink{datastruct::ArrayList<uint8_t>(th.alloc)};
  const bool ok = o.read(o.read_userdata, text_mime->ptr == nullptr ? kEmpty : text_mime->ptr,
                         text_mime->len, Sink::write, &sink);
  struct Free {
    Sink& s;
    ~Free() { s.data.deinit(); }
  } free_data{sink};
  if (sink.failed) return BRIVANT_OUT_OF_MEMORY;
  if (!ok) return BRIVANT_READ_FAILED;
  if (sink.data.empty()) return BRIVANT_SUCCESS;
  const bool bracketed = t.modes.get(modes::Mode::bracketed_paste);
  if ((o.allow_unsafe & 1) == 0 && input::paste::isUnsafe(sink.data.items(), bracketed)) {
    return BRIVANT_UNSAFE_PASTE;
  }
  uint8_t buf[4096];
  {
    stream_terminal::PtyWriter w(h, buf);
    if (bracketed) w.write("\x1b[200~");
    w.writeTransformed(sink.data.items(),
                       [&](std::span<uint8_t> piece) { input::paste::encode(piece, bracketed); });
    if (bracketed) w.write("\x1b[201~");
  }
  pasted = true;
  return BRIVANT_SUCCESS;
}

}  // namespace

}  // namespace brivant::terminal::c::paste

extern "C" BRIVANT_API BrivantResultCode brivant_terminal_paste(BrivantTerminal* terminal,
                                                                const BrivantPasteOptions* options,
                                                                bool* pasted) {
  using namespace brivant::terminal::c;
  if (pasted != nullptr) *pasted = false;
  if (terminal == nullptr || options == nullptr || options->size < paste::kOptionsSize) {
    return BRIVANT_INVALID_VALUE;
  }
  terminal::TerminalHandle& th = *terminal::fromC(terminal);
  if (th.callbacks.write_pty == nullptr || options->source > 1) return BRIVANT_INVALID_VALUE;
  if (options->mime_types != nullptr && options->mime_type_count > 0 && options->read == nullptr) {
    return BRIVANT_INVALID_VALUE;
  }
  bool delivered = false;
  const BrivantResultCode rc = paste::paste(th, *options, delivered);
  if (pasted != nullptr && rc == BRIVANT_SUCCESS) *pasted = delivered;
  return rc;
}
