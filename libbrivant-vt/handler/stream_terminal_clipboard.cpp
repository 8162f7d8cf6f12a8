// Clipboard requests: OSC 52 (one text value per request) and the kitty clipboard protocol
// OSC 5522 (MIME types, chunked writes, aliases, password grants). Both reach the embedder
// through the clipboardRead and clipboardWrite effects, whose answers must come back while the
// effect runs; the replies leave through writePty.
#include <algorithm>
#include <cstring>
#include <utility>

#include "handler/Reply.h"
#include "handler/stream_terminal.h"
#include "kitty/clipboard_command.h"
#include "lib/utf8.h"
#include "simd/base64.h"

namespace brivant::terminal::stream_terminal {

using kitty::clipboard_command::Metadata;
using kitty::clipboard_command::Operation;
using kitty::clipboard_command::Payload;
using kitty::clipboard_response::DataEntry;
using kitty::clipboard_response::ReadSuccess;
using kitty::clipboard_response::Response;
using kitty::clipboard_response::Status;

namespace {

// A read finishes inside one call: the request is decoded into buffers that call owns, the
// embedder answers from within the effect through a state struct on the stack, and a read left
// unanswered gets a default reply. A kitty write spans several calls: `write` creates a transfer,
// `wdata` and `walias` add to it, and a `wdata` without a MIME type commits it. The handler's
// clipboard_transfer holds that pending state, one write at a time, and finishing replies first
// and frees it second. Grants recorded under a password by one answer can authorize a later
// request.
constexpr auto kKittyLog = log::scoped("kitty_clipboard");

constexpr size_t kMaxId = 512;
constexpr size_t kMaxMime = 256;
constexpr size_t kMaxPassword = 128;
// Sizes the stack arrays of a read. Requested types past the fourth are dropped, and since a reply
// picks at most one entry per requested type, the same bound fits the entries sent back.
constexpr size_t kMaxReadTypes = 4;
constexpr size_t kMaxEntries = 64;
constexpr size_t kMaxAliases = 64;

std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::string_view textOf(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}
bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Spelled out rather than taken from the C library, so the locale cannot change where a token
// ends.
bool isSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Calls f(token) for each run of non-whitespace bytes.
template <class F>
void forEachToken(std::span<const uint8_t> text, F&& f) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) i++;
    const size_t start = i;
    while (i < text.size() && !isSpace(text[i])) i++;
    // Trailing whitespace leaves an empty run at the end, which is not passed on. f returns false
    // to stop the walk early.
    if (i > start && !f(text.subspan(start, i - start))) return;
  }
}

// The OSC 5522 id with every character outside A-Z a-z 0-9 + - . _ dropped, at most 512 kept.
struct SanitizedId {
  char buf[kMaxId];
  size_t len = 0;

  explicit SanitizedId(std::string_view raw) {
    for (char c : raw) {
      // The limit counts characters kept, not characters read, so dropped ones do not use it up:
      // "a b;c" becomes "abc" with a length of 3.
      if (len == kMaxId) break;
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '-' || c == '.' || c == '_';
      if (ok) buf[len++] = c;
    }
  }
  // Points into this object, so the view must not outlive it; the replies and read states that
  // carry the id rely on that.
  std::string_view view() const { return std::string_view(buf, len); }
};

// An owned buffer freed on scope exit.
struct Owned {
  Owned(Allocator a, std::span<uint8_t> b) : alloc(a), bytes(b) {}
  // The source is left with an empty span, so one owner frees the buffer. Freeing an empty span
  // must therefore do nothing, which values that were never given rely on too.
  Owned(Owned&& o) noexcept : alloc(o.alloc), bytes(std::exchange(o.bytes, {})) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { alloc.free(bytes); }

  Allocator alloc;
  std::span<uint8_t> bytes;
};

// Overwrites decoded clipboard bytes before they are freed.
void scrub(std::span<uint8_t> bytes) {
  // The check keeps memset from being handed the null pointer of an empty span.
  if (!bytes.empty()) std::memset(bytes.data(), 0xAA, bytes.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OSC 52

namespace {

// Lives on the stack of clipboardContents while the effect runs, and is reached from the callback
// through the request's state pointer. A callback made after the effect has returned would use a
// dead object.
struct ClipboardReadState {
  Handler* handler;
  uint32_t kind;
  osc::Terminator terminator;
  bool replied = false;

  void respond(std::span<const uint8_t> data) {
    GrowReply<512> out(handler->terminal->alloc);
    // Undoes the mapping made in clipboardContents, so the reply names the clipboard that was
    // asked for; a letter other than 's' or 'p' comes back as 'c'.
    const char letter = kind == 1 ? 's' : kind == 2 ? 'p' : 'c';
    auto r = [&]() -> Result<void> {
      BRIVANT_TRY(out.writeAll("\x1b]52;"));
      BRIVANT_TRY(out.writeAll(std::string_view(&letter, 1)));
      BRIVANT_TRY(out.writeAll(";"));
      BRIVANT_TRY(simd::base64::encode(out, data));
      return out.writeAll(terminator == osc::Terminator::bel ? "\x07" : "\x1b\\");
    }();
    // The sequence is built completely before it is written, so a failure part way sends nothing
    // instead of an unterminated escape sequence.
    if (!r) return kLog.warn("error replying to clipboard read err=", r.error());
    handler->writePty(out.terminated());
  }

  static void reply(const ClipboardReadRequest& req, const ClipboardReadResult& result) {
    auto& st = *static_cast<ClipboardReadState*>(req.state);
    if (st.replied) return kLog.warn("clipboard read replied more than once, ignoring");
    st.replied = true;
    // Stays empty when the answer is not `data` or has no text entry. The program still gets a
    // well-formed reply with an empty value, such as ESC ] 52 ; c ; and the terminator, and is not
    // left waiting.
    std::span<const uint8_t> data;
    if (result.status == ClipboardReadResult::Status::data) {
      for (const ClipboardEntry& e : result.entries) {
        if (kitty::clipboard_command::isTextMime(e.mime)) {
          data = e.data;
          break;
        }
      }
    }
    st.respond(data);
  }
};

}  // namespace

void Handler::clipboardContents(const stream::ClipboardContents& req) {
  const uint32_t kind = req.kind == 's' ? 1 : req.kind == 'p' ? 2 : 0;
  if (req.data == "?") {
    if (effects.clipboardRead == nullptr) return;
    static constexpr std::string_view kPlain = "text/plain";
    const std::span<const uint8_t> types[] = {bytesOf(kPlain)};
    ClipboardReadState st{this, kind, req.terminator};
    ClipboardReadRequest r;
    r.kind = kind;
    r.mime_types = types;
    r.reply = ClipboardReadState::reply;
    r.state = &st;
    effects.clipboardRead(*this, r);
    // The effect returned without answering, and st is about to go out of scope, so the empty
    // reply has to be sent here.
    if (!st.replied) st.respond({});
    return;
  }
  if (effects.clipboardWrite == nullptr) return;
  ClipboardWriteRequest w;
  w.kind = kind;
  // An OSC 52 write sends no status back, but the embedder may still call reply, so it needs a
  // function that does nothing.
  w.reply = [](const ClipboardWriteRequest&, const ClipboardWriteResult&) {};
  // An empty value reaches the embedder as a write with no entries, which differs from a write
  // holding one empty text entry.
  if (req.data.empty()) {
    effects.clipboardWrite(*this, w);
    return;
  }
  const Allocator alloc = terminal->alloc;
  auto len = simd::base64::decodedLength(req.data);
  if (!len) {
    (void)simd::base64::decode({}, req.data);  // logs the padding warning
    return kLog.warn("OSC 52 clipboard write is not valid base64, ignoring");
  }
  auto buf = alloc.alloc<uint8_t>(*len);
  if (!buf) return kLog.warn("error handling clipboard operation err=", buf.error());
  Owned owned{alloc, *buf};
  auto decoded = simd::base64::decodeStrict(*buf, req.data, true);
  if (!decoded) {
    // A failed decode may already have written some of the text into the buffer, so it is wiped on
    // this path as well.
    scrub(*buf);
    return kLog.warn("OSC 52 clipboard write is not valid base64, ignoring");
  }
  static constexpr std::string_view kPlain = "text/plain";
  const ClipboardEntry entry{bytesOf(kPlain), *decoded};
  w.entries = std::span(&entry, 1);
  effects.clipboardWrite(*this, w);
  // The entry given to the effect points into this buffer, so wiping has to wait until the effect
  // has returned.
  scrub(*buf);
}

// ---------------------------------------------------------------------------------------------
// OSC 5522

struct ClipboardWriteTransfer {
  explicit ClipboardWriteTransfer(Allocator a)
      : id(a), pw(a), name(a), data(a), strings(a), entries(a), aliases(a) {}

  // Places are kept as offsets, not pointers, because `strings` and `data` may move when they grow
  // during the transfer.
  struct Entry {
    size_t mime_at, mime_len;  // in `strings`
    size_t data_at, data_len;  // in `data`
  };
  struct Alias {
    size_t name_at, name_len;      // in `strings`
    size_t target_at, target_len;  // in `strings`
  };

  datastruct::ArrayList<uint8_t> id;
  datastruct::ArrayList<uint8_t> pw;
  datastruct::ArrayList<uint8_t> name;
  bool has_pw = false;
  // Decoded bytes of the entries, back to back. Bytes are appended for the open entry alone, which
  // keeps each entry's data one contiguous range.
  datastruct::ArrayList<uint8_t> data;
  datastruct::ArrayList<uint8_t> strings;
  datastruct::ArrayList<Entry> entries;
  datastruct::ArrayList<Alias> aliases;
  // Compared with the size of `data` as a whole, so it covers the entries together and also bytes
  // that a restarted entry no longer refers to.
  uint64_t limit = 0;
  // An index into `entries`, meaningful only while has_open is true.
  size_t open = 0;
  bool has_open = false;
  bool padded = false;  // the open entry's base64 has ended with '='
  uint32_t kind = 0;
  // The one to three base64 characters left over when a chunk ends inside a quad. They wait here
  // for the next chunk of the same entry.
  char carry[3] = {};
  uint8_t carry_len = 0;

  // The span is valid until `strings` next grows.
  std::span<const uint8_t> str(size_t at, size_t len) const {
    return strings.items().subspan(at, len);
  }
  std::span<const uint8_t> entryMime(const Entry& e) const { return str(e.mime_at, e.mime_len); }

  // Has to run before the transfer is destroyed, as both places that destroy one do.
  void deinit() {
    for (auto* l : {&id, &pw, &name, &data, &strings}) l->deinit();
    entries.deinit();
    aliases.deinit();
  }

  // Closes the open entry; false when base64 characters are still carried.
  bool closeEntry() {
    // Read before the reset below. Leftover characters mean the entry's base64 stopped inside a
    // quad: "TWFuTQ" decodes "TWFu" but still carries "TQ", so closing then reports failure.
    const bool ok = carry_len == 0;
    has_open = false;
    padded = false;
    carry_len = 0;
    return ok;
  }

  enum class Append { ok, invalid, too_big, no_memory };

  // Takes whole quads only, so the length is a multiple of four and the last two characters can be
  // read once the text is known not to be empty. On success the bytes go to the end of `data` and
  // are counted to the open entry.
  Append appendDecoded(std::string_view quads) {
    if (quads.empty()) return Append::ok;
    // Padding ends an entry's base64, so more quads after it are an error until the entry is
    // closed or another is opened.
    if (padded) return Append::invalid;
    const size_t n = quads.size() / 4 * 3;
    // Each '=' stands for one byte less: "TWE=" has n = 3 but counts as 2, so a value that exactly
    // reaches the limit is accepted. The check comes before any memory is reserved.
    if (data.size() + n - (quads.back() == '=') - (quads[quads.size() - 2] == '=') > limit) {
      return Append::too_big;
    }
    if (!data.ensureUnusedCapacity(n)) return Append::no_memory;
    // Decodes straight into the spare capacity past the list's end. The list's size changes only
    // after success, so a failed decode adds nothing to it.
    std::span<uint8_t> out(data.data() + data.size(), n);
    auto r = simd::base64::decodeStrict(out, quads, false);
    if (!r) return Append::invalid;
    (void)data.resize(data.size() + r->size());  // within capacity
    entries[open].data_len += r->size();
    if (quads.back() == '=') padded = true;
    return Append::ok;
  }

  // Appends a base64 chunk that may split a quad anywhere.
  Append appendBase64(std::string_view text) {
    // Completes the carried quad first. With "TWF" carried and "uTWE=" arriving, take is 1, "TWFu"
    // decodes to "Man", and "TWE=" is left for the whole-quad step below.
    if (carry_len > 0) {
      const size_t take = std::min<size_t>(4 - carry_len, text.size());
      char quad[4];
      std::memcpy(quad, carry, carry_len);
      std::memcpy(quad + carry_len, text.data(), take);
      text.remove_prefix(take);
      // The chunk was too short to fill the quad, so it is stored back with the new characters
      // added. An empty chunk ends here and changes nothing.
      if (carry_len + take < 4) {
        std::memcpy(carry, quad, carry_len + take);
        carry_len = static_cast<uint8_t>(carry_len + take);
        return Append::ok;
      }
      // Cleared before decoding, since these characters are now used up and the remainder below
      // sets the carry anew.
      carry_len = 0;
      if (Append a = appendDecoded(std::string_view(quad, 4)); a != Append::ok) return a;
    }
    const size_t whole = text.size() / 4 * 4;
    if (Append a = appendDecoded(text.substr(0, whole)); a != Append::ok) return a;
    const std::string_view rest = text.substr(whole);
    if (!rest.empty() && padded) return Append::invalid;
    // Checks the leftovers now, so a bad character fails the chunk that brought it. '=' is let
    // through because a chunk may end between two padding characters, as in "TQ=" followed by "=".
    for (char c : rest) {
      if (c != '=' && simd::base64::kAlphabet.find(c) == std::string_view::npos) {
        return Append::invalid;
      }
    }
    std::memcpy(carry, rest.data(), rest.size());
    carry_len = static_cast<uint8_t>(rest.size());
    return Append::ok;
  }
};

namespace {

// The id is stored as a view, so the caller has to keep its text alive until the response has been
// encoded.
Response makeReply(Operation type, Status status, std::string_view id, bool bel) {
  Response r;
  r.type = type;
  r.status = status;
  r.id = id;
  r.bel = bel;
  return r;
}

// Holds views of the id, password and types that belong to the running kittyClipboard call, so an
// answer is usable only while the effect runs.
struct KittyReadState {
  Handler* handler;
  std::string_view id;
  std::span<const uint8_t> pw;  // empty: none
  std::span<const std::span<const uint8_t>> mimes;
  bool primary;
  bool list_types;
  bool bel;
  bool replied = false;

  void sendStatus(Status s) {
    handler->kittyClipboardRespond(makeReply(Operation::read, s, id, bel));
  }

  static void reply(const ClipboardReadRequest& req, const ClipboardReadResult& result) {
    auto& st = *static_cast<KittyReadState*>(req.state);
    if (st.replied) return kLog.warn("clipboard read replied more than once, ignoring");
    st.replied = true;
    Handler& h = *st.handler;
    using S = ClipboardReadResult::Status;
    switch (result.status) {
      case S::denied: return st.sendStatus(Status::denied);
      case S::unavailable: return st.sendStatus(Status::unsupported);
      case S::busy: return st.sendStatus(Status::busy);
      case S::failed: return st.sendStatus(Status::io);
      case S::data: break;
    }
    const Allocator alloc = h.terminal->alloc;
    // Without a password there is nothing to file the grant under. A grant that cannot be recorded
    // is only logged: the data was allowed this time, so the reply still goes out.
    if (result.remember && !st.pw.empty()) {
      if (auto g = h.clipboard_grants.grant(alloc, st.pw, false, false); !g) {
        kLog.warn("error recording clipboard grant err=", g.error());
      }
    }
    // Comes after the grant, so the user's choice is remembered even when no reply can be written.
    if (h.effects.writePty == nullptr) return;
    DataEntry picked[kMaxReadTypes];
    size_t n = 0;
    // Walks the requested types, not the embedder's entries, so the reply follows the order of the
    // request. A type with no match is left out, and of several entries with one type the first is
    // taken.
    for (std::span<const uint8_t> mime : st.mimes) {
      for (const ClipboardEntry& e : result.entries) {
        if (same(e.mime, mime)) {
          picked[n++] = DataEntry{e.mime, e.data};
          break;
        }
      }
    }
    ReadSuccess rs;
    rs.id = st.id;
    if (!st.pw.empty()) rs.pw = st.pw;
    if (st.list_types) rs.mime_types = result.available_types;
    rs.entries = std::span<const DataEntry>(picked, n);
    rs.loc_primary = st.primary;
    rs.list_types = st.list_types;
    rs.bel = st.bel;
    GrowReply<4096> out(alloc);
    if (auto r = rs.encode(out); !r) {
      return kLog.warn("error replying to clipboard read err=", r.error());
    }
    h.writePty(out.terminated());
  }
};

struct KittyWriteReplyState {
  // What the program is told when the effect returns without calling reply.
  Status status = Status::denied;
  bool replied = false;
  std::span<const uint8_t> pw;
  Handler* handler;

  // Only records the outcome. The commit sends the status after the effect returns, because
  // sending it also frees the transfer whose memory the request's entries point into.
  static void reply(const ClipboardWriteRequest& req, const ClipboardWriteResult& result) {
    auto& st = *static_cast<KittyWriteReplyState*>(req.state);
    if (st.replied) return kLog.warn("clipboard write replied more than once, ignoring");
    st.replied = true;
    using S = ClipboardWriteResult::Status;
    switch (result.status) {
      case S::done:
        st.status = Status::done;
        if (result.remember && !st.pw.empty()) {
          Handler& h = *st.handler;
          if (auto g = h.clipboard_grants.grant(h.terminal->alloc, st.pw, true, false); !g) {
            kLog.warn("error recording clipboard grant err=", g.error());
          }
        }
        break;
      case S::denied: st.status = Status::denied; break;
      case S::unavailable: st.status = Status::unsupported; break;
      case S::busy: st.status = Status::busy; break;
      case S::invalid: st.status = Status::invalid; break;
      case S::failed: st.status = Status::io; break;
    }
  }
};

}  // namespace

// Does nothing without a writePty effect, and writes nothing when encoding fails, so a partial
// reply does not leave the terminal.
void Handler::kittyClipboardRespond(const Response& r) {
  if (effects.writePty == nullptr) return;
  GrowReply<1024> out(terminal->alloc);
  if (auto e = r.encode(out); !e) return kLog.warn("error handling kitty clipboard err=", e.error());
  writePty(out.terminated());
}

// Drops a pending write without telling the program; with none pending it does nothing. A new
// `write` uses it to replace an unfinished one.
void Handler::kittyClipboardAbort() {
  if (clipboard_transfer == nullptr) return;
  clipboard_transfer->deinit();
  terminal->alloc.destroy(clipboard_transfer);
  clipboard_transfer = nullptr;
}

// The reply must come first: id may be a view into the transfer's own memory, as it is for errors
// in `wdata` and `walias`.
void Handler::kittyClipboardFinish(std::string_view id, Status status, bool bel) {
  kittyClipboardRespond(makeReply(Operation::write, status, id, bel));
  kittyClipboardAbort();
}

namespace {

// A decoded metadata value; `invalid` when it was given but could not be used.
struct Value {
  Owned owned;
  bool invalid = false;
  std::span<const uint8_t> bytes() const { return owned.bytes; }
};

// An empty raw value counts as not given and is valid. The out-of-memory flag is set but not
// cleared, so one flag can serve several calls in a row and be checked once at the end.
Value decodeItem(Allocator alloc, std::string_view raw, size_t max, bool* out_of_memory) {
  Value v{Owned{alloc, {}}};
  if (raw.empty()) return v;
  auto r = Metadata::decodeValue(alloc, raw, max);
  if (r) {
    v.owned.bytes = *r;
  } else if (r.error() == Error::OutOfMemory) {
    *out_of_memory = true;
  } else {
    v.invalid = true;
  }
  return v;
}

}  // namespace

void Handler::kittyClipboard(const osc::KittyMetadataPayload& req) {
  auto raw = Metadata::Raw::parse(req.metadata);
  if (!raw) return;
  auto op = Metadata::operation(*raw);
  if (!op) return;
  const Allocator alloc = terminal->alloc;
  const bool bel = req.terminator == osc::Terminator::bel;
  const bool primary = raw->loc == "primary";
  const uint32_t kind = primary ? 2 : 0;
  // Taken from this sequence. Errors in a pending write answer with the id stored when the write
  // began, not with this one.
  const SanitizedId id(raw->id);
  bool oom = false;
  Value mime = decodeItem(alloc, raw->mime, kMaxMime, &oom);
  Value name = decodeItem(alloc, raw->name, kMaxMime, &oom);
  Value pw{Owned{alloc, {}}};
  if (!raw->pw.empty()) {
    auto r = Metadata::decodeValue(alloc, raw->pw, kMaxPassword);
    if (r) pw.owned.bytes = *r;
    else if (r.error() == Error::OutOfMemory) oom = true;
    else if (r.error() != Error::Overflow) pw.invalid = true;  // too long: no password
  }
  ClipboardWriteTransfer* t = clipboard_transfer;
  // A chunk of a pending write whose fields cannot be read ends the write: otherwise its data
  // would be missing from what the last chunk commits, and the write reported done.
  const bool chunk = t != nullptr && (*op == Operation::wdata || *op == Operation::walias);
  // Checked before the invalid flags, so running out of memory is reported as an io error and not
  // blamed on the program's input.
  if (oom) {
    if (chunk) kittyClipboardFinish(textOf(t->id.items()), Status::io, bel);
    return kLog.warn("error handling kitty clipboard err=", Error::OutOfMemory);
  }
  if (mime.invalid || name.invalid || pw.invalid) {
    if (chunk) kittyClipboardFinish(textOf(t->id.items()), Status::invalid, bel);
    return;
  }
  // A password counts only together with a name.
  const std::span<const uint8_t> password = name.bytes().empty() ? std::span<const uint8_t>()
                                                                 : pw.bytes();
  const std::string_view payload = req.payload.value_or("");

  switch (*op) {
    case Operation::read: {
      auto decoded = Payload::init(alloc, payload);
      if (!decoded) {
        if (decoded.error() == Error::OutOfMemory) {
          kLog.warn("error handling kitty clipboard err=", decoded.error());
        }
        return;
      }
      Owned body{alloc, *decoded};
      // The types are passed to the embedder as text, so a body that is not UTF-8 is refused
      // before it is split.
      if (!lib::utf8::valid(body.bytes)) return;
      if (effects.clipboardRead == nullptr) {
        return kittyClipboardRespond(makeReply(Operation::read, Status::denied, id.view(), bel));
      }
      std::span<const uint8_t> types[kMaxReadTypes];
      size_t ntypes = 0;
      bool list_types = false;
      forEachToken(body.bytes, [&](std::span<const uint8_t> tok) {
        // A lone "." asks for the list of available types and does not take one of the four slots.
        if (tok.size() == 1 && tok[0] == '.') list_types = true;
        else if (ntypes < kMaxReadTypes) types[ntypes++] = tok;
        return true;
      });
      const auto mimes = std::span<const std::span<const uint8_t>>(types, ntypes);
      KittyReadState st{this, id.view(), password, mimes, primary, list_types, bel};
      ClipboardReadRequest r;
      r.kind = kind;
      r.mime_types = mimes;
      r.list_types = list_types;
      r.name = name.bytes();
      // A request that only lists types does not consult the grants, since it asks for no
      // clipboard data. The last argument is false for reads and true for writes, matching how the
      // grants are recorded.
      r.authorized = ntypes > 0 && clipboard_grants.use(alloc, password, false);
      r.has_password = !password.empty();
      r.reply = KittyReadState::reply;
      r.state = &st;
      effects.clipboardRead(*this, r);
      if (!st.replied) st.sendStatus(Status::denied);
      return;
    }
    case Operation::write: {
      // Comes before the checks below, so a new write ends the previous one even when it cannot
      // start itself.
      kittyClipboardAbort();
      if (effects.clipboardWrite == nullptr) {
        return kittyClipboardRespond(makeReply(Operation::write, Status::unsupported, id.view(), bel));
      }
      auto created = alloc.create<ClipboardWriteTransfer>(alloc);
      if (!created) return kLog.warn("error handling kitty clipboard err=", created.error());
      ClipboardWriteTransfer& nt = **created;
      const std::string_view idv = id.view();
      // The fields are copied because the metadata buffers are freed when this call returns, while
      // the transfer waits for later sequences.
      if (!nt.id.appendSlice(bytesOf(idv)) || !nt.pw.appendSlice(password) ||
          !nt.name.appendSlice(name.bytes())) {
        nt.deinit();
        alloc.destroy(&nt);
        return kLog.warn("error handling kitty clipboard err=", Error::OutOfMemory);
      }
      nt.has_pw = !password.empty();
      nt.kind = kind;
      // Copied at the start, so a later change of the handler's limit does not affect a write
      // already under way.
      nt.limit = kitty_clipboard_limit;
      clipboard_transfer = &nt;
      return;
    }
    case Operation::wdata: {
      if (t == nullptr) return;
      const std::string_view tid = textOf(t->id.items());
      // A chunk without a type is the end of the write; its payload is not read.
      if (mime.bytes().empty()) return kittyClipboardCommit(bel);
      // A chunk for the open type simply continues it. Naming another type closes the open one
      // first, and that fails the whole write if its base64 was cut inside a quad.
      if (!t->has_open || !same(t->entryMime(t->entries[t->open]), mime.bytes())) {
        if (t->has_open && !t->closeEntry()) return kittyClipboardFinish(tid, Status::invalid, bel);
        size_t found = t->entries.size();
        for (size_t i = 0; i < t->entries.size(); i++) {
          if (same(t->entryMime(t->entries[i]), mime.bytes())) found = i;
        }
        if (found < t->entries.size()) {
          // Coming back to an earlier type replaces its data. With 5 bytes of text/plain and then
          // 8 of text/html, a new text/plain chunk starts at offset 13 with length 0; the old 5
          // bytes stay in `data` and still count toward the limit.
          t->entries[found].data_at = t->data.size();
          t->entries[found].data_len = 0;
        } else {
          // The extra type is skipped and the write goes on. No entry is open at this point, so
          // further chunks of that type come back here and are skipped too.
          if (t->entries.size() >= kMaxEntries) {
            kKittyLog.warn("clipboard write has too many MIME types, ignoring mime=",
                           textOf(mime.bytes()));
            return;
          }
          // The type's offset is taken before the append, since that is where its bytes will
          // begin.
          const size_t at = t->strings.size();
          if (!t->strings.appendSlice(mime.bytes()) ||
              !t->entries.append({at, mime.bytes().size(), t->data.size(), 0})) {
            kittyClipboardFinish(tid, Status::io, bel);
            return kLog.warn("error handling kitty clipboard err=", Error::OutOfMemory);
          }
        }
        t->open = found < t->entries.size() ? found : t->entries.size() - 1;
        t->has_open = true;
      }
      switch (t->appendBase64(payload)) {
        case ClipboardWriteTransfer::Append::ok: return;
        case ClipboardWriteTransfer::Append::invalid:
          return kittyClipboardFinish(tid, Status::invalid, bel);
        case ClipboardWriteTransfer::Append::too_big:
          return kittyClipboardFinish(tid, Status::too_big, bel);
        case ClipboardWriteTransfer::Append::no_memory:
          kittyClipboardFinish(tid, Status::io, bel);
          return kLog.warn("error handling kitty clipboard err=", Error::OutOfMemory);
      }
      return;
    }
    case Operation::walias: {
      if (t == nullptr) return;
      const std::string_view tid = textOf(t->id.items());
      if (mime.bytes().empty()) return kittyClipboardFinish(tid, Status::invalid, bel);
      auto decoded = Payload::init(alloc, payload);
      if (!decoded) {
        const bool no_mem = decoded.error() == Error::OutOfMemory;
        return kittyClipboardFinish(tid, no_mem ? Status::io : Status::invalid, bel);
      }
      Owned body{alloc, *decoded};
      if (!lib::utf8::valid(body.bytes)) return kittyClipboardFinish(tid, Status::invalid, bel);
      bool failed_alloc = false;
      forEachToken(body.bytes, [&](std::span<const uint8_t> tok) {
        // An overlong name is passed over, and the names after it are still handled.
        if (tok.size() > kMaxMime) return true;
        // Every alias owns a target slot of kMaxMime bytes, rewritten in place when the alias
        // is named again, so retargeting never grows the transfer.
        for (auto& a : t->aliases) {
          if (same(t->str(a.name_at, a.name_len), tok)) {
            std::memcpy(t->strings.data() + a.target_at, mime.bytes().data(), mime.bytes().size());
            a.target_len = mime.bytes().size();
            return true;
          }
        }
        if (t->aliases.size() >= kMaxAliases) {
          kKittyLog.warn("clipboard write has too many aliases, ignoring");
          return false;
        }
        const size_t at = t->strings.size();
        // A 10-byte name added at offset 30 has its target slot at 40, and `strings` grows to 296.
        // The full slot is reserved even for a short target, so a longer one fits later.
        const size_t target_at = at + tok.size();
        if (!t->strings.appendSlice(tok) || !t->strings.resize(target_at + kMaxMime) ||
            !t->aliases.append({at, tok.size(), target_at, mime.bytes().size()})) {
          failed_alloc = true;
          return false;
        }
        std::memcpy(t->strings.data() + target_at, mime.bytes().data(), mime.bytes().size());
        return true;
      });
      if (failed_alloc) {
        kittyClipboardFinish(tid, Status::io, bel);
        return kLog.warn("error handling kitty clipboard err=", Error::OutOfMemory);
      }
      return;
    }
  }
}

void Handler::kittyClipboardCommit(bool bel) {
  ClipboardWriteTransfer& t = *clipboard_transfer;
  const Allocator alloc = terminal->alloc;
  // The id is copied out: the transfer goes before the reply is written.
  const SanitizedId id(textOf(t.id.items()));
  // The last entry is still open when the commit arrives, so a quad left unfinished there is
  // caught here.
  if (t.has_open && !t.closeEntry()) return kittyClipboardFinish(id.view(), Status::invalid, bel);
  if (effects.clipboardWrite == nullptr) {
    return kittyClipboardFinish(id.view(), Status::unsupported, bel);
  }
  datastruct::ArrayList<ClipboardEntry> list(alloc);
  auto build = [&]() -> Result<void> {
    // Reserves room for the most entries there can be. The appends below then do not move the
    // list, so they need no failure path.
    BRIVANT_TRY(list.ensureTotalCapacity(t.entries.size() + t.aliases.size()));
    for (const auto& e : t.entries) {
      list.appendAssumeCapacity({t.entryMime(e), t.data.items().subspan(e.data_at, e.data_len)});
    }
    for (const auto& a : t.aliases) {
      const auto target = t.str(a.target_at, a.target_len);
      const auto alias = t.str(a.name_at, a.name_len);
      const ClipboardEntry* src = nullptr;
      // The list already holds the aliases handled before this one, so an alias may point to an
      // earlier alias. One whose target is not found is skipped.
      for (const ClipboardEntry& e : list) {
        if (same(e.mime, target)) {
          src = &e;
          break;
        }
      }
      if (src == nullptr) continue;
      const std::span<const uint8_t> data = src->data;
      ClipboardEntry* existing = nullptr;
      for (ClipboardEntry& e : list) {
        if (same(e.mime, alias)) {
          existing = &e;
          break;
        }
      }
      // An alias named like an existing entry replaces that entry's data, which keeps each type
      // once in the list.
      if (existing != nullptr) existing->data = data;
      else list.appendAssumeCapacity({alias, data});
    }
    return {};
  };
  if (!build()) {
    list.deinit();
    kittyClipboardFinish(id.view(), Status::io, bel);
    return kLog.warn("error handling kitty clipboard err=", Error::OutOfMemory);
  }
  KittyWriteReplyState st;
  st.pw = t.pw.items();
  st.handler = this;
  ClipboardWriteRequest w;
  w.kind = t.kind;
  w.entries = list.items();
  w.name = t.name.items();
  // Looked up under the password given when the write began, and as a write grant: one recorded
  // for reading is asked for separately.
  w.authorized = clipboard_grants.use(alloc, t.pw.items(), true);
  w.has_password = t.has_pw;
  w.reply = KittyWriteReplyState::reply;
  w.state = &st;
  effects.clipboardWrite(*this, w);
  // Freed after the effect, which reads the entries through it, and before the finish, which frees
  // the bytes those entries point to.
  list.deinit();
  kittyClipboardFinish(id.view(), st.status, bel);
}

}  // namespace brivant::terminal::stream_terminal
