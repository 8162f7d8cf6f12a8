// The glyph registration protocol (APC "25a1;"): support and glossary queries, registering a
// glyph outline for a Private Use Area codepoint, and clearing registrations.
#include "handler/Reply.h"
#include "handler/stream_terminal.h"
#include "kitty/glyph_request.h"

namespace brivant::terminal::stream_terminal {

namespace glyph = apc::glyph::request;
using glyph::GlyphError;

namespace {

// Digits are taken from the low end and stored from the back of the buffer, so they come out in
// reading order without a reversal. Eight places hold any uint32_t, and the do-while prints 0 as
// "0". 0xe000 gives 0, 0, 0, e and is written as "e000".
template <class W>
Result<void> writeHex(W& w, uint32_t v) {
  char tmp[8];
  size_t n = 0;
  do {
    tmp[sizeof tmp - 1 - n++] = "0123456789abcdef"[v & 15];
    v >>= 4;
  } while (v != 0);
  return w.writeAll(std::string_view(tmp + sizeof tmp - n, n));
}

}  // namespace

void Handler::glyphRequest(std::span<const uint8_t> request, bool terminated) {
  std::string_view req(reinterpret_cast<const char*>(request.data()), request.size());
  // A lone verb such as "s" is rewritten as "s;" so that both forms pass the same framing test.
  // req then points into this array, which therefore has to live as long as req does.
  const char one[2] = {req.empty() ? '\0' : req[0], ';'};
  if (req.size() == 1) req = std::string_view(one, 2);
  const char verb = req.size() >= 2 ? req[0] : '\0';
  const std::string_view body = req.size() >= 2 ? req.substr(2) : std::string_view();
  // A registration needs a second ';' between its options and its payload, so "r;cp=e000" is
  // dropped here with a warning and no reply.
  const bool framed = req.size() >= 2 && req[1] == ';' &&
                      (verb == 's' || verb == 'q' || verb == 'c' ||
                       (verb == 'r' && body.find(';') != std::string_view::npos));
  if (!framed) return apc::kLog.warn("glyph protocol error: ", Error::InvalidFormat);
  // A string that was cut off is dropped before the glossary is touched.
  if (!terminated) return;

  Terminal& t = *terminal;
  const Allocator alloc = t.alloc;
  FixedReply<1024> out;
  bool send = true;
  // Carries out the request and builds its reply in one pass; an error returned from here means
  // that nothing is sent.
  auto write = [&]() -> Result<void> {
    BRIVANT_TRY(out.writeAll("\x1b_25a1;"));
    switch (verb) {
      case 's':
        BRIVANT_TRY(out.writeAll("s;fmt=glyf"));
        break;
      case 'q': {
        auto v = glyph::optionValue(body, "cp");
        auto cp = v ? glyph::parseNumber(*v, 16, 0x1FFFFF) : std::nullopt;
        if (!cp) {
          // Without a usable cp there is nothing to echo back, so the half-built reply is
          // discarded without a warning.
          send = false;
          return {};
        }
        BRIVANT_TRY(out.writeAll("q;cp="));
        BRIVANT_TRY(writeHex(out, static_cast<uint32_t>(*cp)));
        BRIVANT_TRY(out.writeAll(";status="));
        // The status stays empty for an unregistered codepoint: "q;cp=e000;status=".
        if (t.glossary.get(static_cast<uint32_t>(*cp)) != nullptr) {
          BRIVANT_TRY(out.writeAll("glossary"));
        }
        break;
      }
      case 'c': {
        std::optional<GlyphError> err;
        // Only a missing cp clears the whole glossary. A cp that is present but unreadable removes
        // nothing and is answered as an error.
        if (auto v = glyph::optionValue(body, "cp"); !v) {
          t.glossary.clearAndFree(alloc);
        } else if (auto cp = glyph::parseNumber(*v, 16, 0x1FFFFF); !cp) {
          err = GlyphError::MalformedPayload;
        } else if (!glyph::inNamespace(static_cast<uint32_t>(*cp))) {
          err = GlyphError::OutOfNamespace;
        } else {
          t.glossary.remove(alloc, static_cast<uint32_t>(*cp));
        }
        t.glossary_changed = true;
        BRIVANT_TRY(out.writeAll(err ? "c;status=1;reason=" : "c;status=0"));
        if (err) BRIVANT_TRY(out.writeAll(glyph::reason(*err)));
        break;
      }
      default: {  // 'r'
        // The payload follows the last ';', so "cp=e000;reply=2;AAAA" has the options
        // "cp=e000;reply=2". The mode is read apart from parseRegister so that it is known even
        // when parsing fails.
        const std::string_view options = body.substr(0, body.rfind(';'));
        const std::optional<std::string_view> mode = glyph::optionValue(options, "reply");
        const char reply_mode = mode && (*mode == "0" || *mode == "2") ? (*mode)[0] : '1';
        uint32_t cp = 0;
        auto reg = glyph::parseRegister(body, cp);
        std::optional<GlyphError> err;
        if (!reg) {
          err = reg.error();
        } else if (auto outline = glyph::decodeGlyfPayload(alloc, reg->payload); !outline) {
          err = outline.error();
        } else {
          // The entry holds the outline from here on. Both failures below must release it, while a
          // successful put leaves it with the glossary.
          reg->entry.outline = *outline;
          if (!glyph::inNamespace(cp)) {
            err = GlyphError::OutOfNamespace;
            reg->entry.deinit(alloc);
          } else if (!t.glossary.put(alloc, cp, reg->entry)) {
            err = GlyphError::OutOfMemory;
            reg->entry.deinit(alloc);
          }
        }
        t.glossary_changed = true;
        // Mode 1 sends every result, mode 2 only failures and mode 0 nothing; other values were
        // turned into 1 above.
        send = reply_mode == '1' || (reply_mode == '2' && err);
        BRIVANT_TRY(out.writeAll("r;cp="));
        BRIVANT_TRY(writeHex(out, cp));
        BRIVANT_TRY(out.writeAll(err ? ";status=1;reason=" : ";status=0"));
        if (err) BRIVANT_TRY(out.writeAll(glyph::reason(*err)));
        break;
      }
    }
    return out.writeAll("\x1b\\");
  };
  if (auto r = write(); !r) return kLog.warn("error writing glyph reply err=", r.error());
  if (send) writePty(out.terminated());
}

}  // namespace brivant::terminal::stream_terminal
