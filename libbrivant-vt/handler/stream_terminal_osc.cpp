// The stream handler's OSC commands: title and working directory, hyperlinks, semantic prompt
// marks, the xterm and kitty colour protocols, and program status. The same code runs for the
// live stream and for a replayed continuation.
#include <algorithm>
#include <cstring>

#include "handler/Reply.h"
#include "handler/stream_terminal.h"

namespace brivant::terminal::stream_terminal {

namespace {

using osc::Terminator;

// Replies end in the same way as the request did, with BEL or with ESC and a backslash.
std::string_view terminatorBytes(Terminator t) { return t == Terminator::bel ? "\x07" : "\x1b\\"; }

// Stores text followed by a 0 byte (an empty text leaves the buffer empty). On OutOfMemory the
// old text stays.
Result<void> storeText(datastruct::ArrayList<uint8_t>& buf, std::string_view text) {
  if (text.empty()) {
    buf.clear();
    return {};
  }
  const size_t len = text.size();
  // The test is <= because the 0 byte needs one place beyond the text. Growing is the only step
  // that can fail, so it comes before the clear. The new size leaves room for later texts: 10
  // bytes ask for 10 + 5 + 129 = 144.
  if (buf.capacity() <= len) BRIVANT_TRY(buf.ensureTotalCapacityPrecise(len + (len + 1) / 2 + 129));
  buf.clear();
  (void)buf.appendSlice(std::span(reinterpret_cast<const uint8_t*>(text.data()), len));
  (void)buf.append(0);  // capacity is there
  return {};
}

// The longest prefix of valid UTF-8 `text` that ends on a character boundary and holds at most
// `max` bytes.
size_t utf8Cut(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  // text[n] is the first byte to be left out. While it is a continuation byte the cut would split
  // a character, so n moves back to the start of that character. The bytes 61 C3 A9 with max 2
  // stop at A9, step back to C3 and keep only "a".
  size_t n = max;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) n--;
  return n;
}

// The value of the first ';'-separated item whose key (the text before its first '=') is
// `key`; items without '=' are skipped.
std::optional<std::string_view> optionValue(std::string_view options, std::string_view key) {
  while (true) {
    const size_t semi = options.find(';');
    const std::string_view item = options.substr(0, semi);
    const size_t eq = item.find('=');
    // Only the first '=' separates key and value, so "cmdline=a=b" gives "a=b".
    if (eq != std::string_view::npos && item.substr(0, eq) == key) return item.substr(eq + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    options.remove_prefix(semi + 1);
  }
}

// A shell-quoted command line ($'...', '...' or bare) with backslash escapes, decoded into
// out (at least as long as value). Anything malformed gives an empty result.
size_t decodeCmdline(std::string_view v, uint8_t* out) {
  std::string_view body;
  if (v.starts_with("$'")) {
    // In these two characters the opening quote would also pass as the closing one, so this length
    // is turned away first. The single quote alone is handled likewise below.
    if (v.size() == 2) return 0;
    if (!v.ends_with('\'')) return 0;
    // Three characters are not part of the body: "$'a b'" has 6, and the 3 after the first two are
    // taken.
    body = v.substr(2, v.size() - 3);
  } else if (v.starts_with('\'')) {
    if (v.size() < 2 || !v.ends_with('\'')) return 0;
    body = v.substr(1, v.size() - 2);
  } else {
    body = v;
  }
  // Each step reads at least one character and writes one byte, which is why a buffer as long as
  // the input is enough.
  size_t n = 0;
  for (size_t i = 0; i < body.size(); i++) {
    const char c = body[i];
    if (c != '\\') {
      out[n++] = static_cast<uint8_t>(c);
      continue;
    }
    // A backslash at the very end has nothing to escape, so the whole line is rejected.
    if (++i == body.size()) return 0;
    switch (body[i]) {
      case ' ':
      case '"':
      case '$':
      case '\'':
      case '\\':
        out[n++] = static_cast<uint8_t>(body[i]);
        break;
      case 'e':
        out[n++] = 0x1B;
        break;
      case 'n':
        out[n++] = '\n';
        break;
      case 'r':
        out[n++] = '\r';
        break;
      case 't':
        out[n++] = '\t';
        break;
      case 'v':
        out[n++] = 0x0B;
        break;
      // One unknown escape discards everything decoded so far; a command line is reported whole or
      // not at all.
      default:
        return 0;
    }
  }
  return n;
}

// Accepts both cases and gives -1 for anything else, which the caller must test before using the
// value.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX and copies all other bytes as they are, so "a%20b" becomes "a b" and a '+' stays a
// '+'. A bad escape gives 0, the same as an empty text. The output is never longer than the input.
size_t decodePercent(std::string_view v, uint8_t* out) {
  size_t n = 0;
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] != '%') {
      out[n++] = static_cast<uint8_t>(v[i]);
      continue;
    }
    if (i + 2 >= v.size()) return 0;  // fewer than two bytes follow
    const int hi = hexDigit(v[i + 1]), lo = hexDigit(v[i + 2]);
    if (hi < 0 || lo < 0) return 0;
    out[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return n;
}

// A signed 32-bit decimal: optional sign, then digits only.
std::optional<int32_t> parseExitCode(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Wider than the result, so that the digits of -2147483648 fit before the sign is applied. The
  // limit is tested after each digit, so a long run of digits cannot overflow it; 2147483648
  // without a minus passes that test and is refused at the end.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Two digits per channel, as in rgb:ff/80/00. The 4 leading characters, 6 digits and 2 slashes
// fill the 12 bytes exactly.
template <class W>
Result<void> writeRgb8(W& w, color::RGB c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[12] = {'r', 'g', 'b', ':'};
  size_t n = 4;
  for (uint8_t v : {c.r, c.g, c.b}) {
    if (n > 4) buf[n++] = '/';
    buf[n++] = kHex[v >> 4];
    buf[n++] = kHex[v & 15];
  }
  return w.writeAll(std::string_view(buf, n));
}

}  // namespace

void Handler::windowTitle(std::string_view title) {
  if (title.size() > kTitleMax) {
    kLog.warn("title length ", title.size(), " exceeds max length ", "1024", ", truncating");
    // The cut moves back to a character boundary, so the stored title may be a little shorter than
    // the limit.
    title = title.substr(0, utf8Cut(title, kTitleMax));
  }
  if (auto r = storeText(terminal->title, title); !r) {
    return failure(ActionTag::window_title, r.error());
  }
  // Called after the new title is stored, so the callback can read it from the terminal; a failed
  // store returns above without a call.
  if (effects.titleChanged != nullptr) effects.titleChanged(*this);
}

void Handler::reportPwd(std::string_view pwd) {
  if (pwd.size() > kPwdMax) {
    kLog.warn("pwd url length ", pwd.size(), " exceeds max length ", "4096", ", truncating");
    pwd = pwd.substr(0, kPwdMax);
  }
  if (auto r = storeText(terminal->pwd, pwd); !r) {
    return failure(ActionTag::report_pwd, r.error());
  }
  if (effects.pwdChanged != nullptr) effects.pwdChanged(*this);
}

void Handler::startHyperlink(const stream::StartHyperlink& link) {
  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  std::optional<std::span<const uint8_t>> id;
  // An empty id is passed on as no id at all.
  if (!link.id.empty()) id = bytes(link.id);
  if (auto r = screen().startHyperlink(bytes(link.uri), id); !r) {
    failure(ActionTag::start_hyperlink, r.error());
  }
}

void Handler::semanticPrompt(const osc::parsers::semantic_prompt::Command& cmd) {
  using Action = osc::parsers::semantic_prompt::Command::Action;
  // The action is converted by its number, so the two enums must keep their values in step.
  const SemanticPromptCommand tc{static_cast<SemanticPromptCommand::Mark>(cmd.action), cmd.options};
  // The terminal is updated before the callback runs, and a failure here suppresses the event.
  // Without a callback the terminal still follows the marks.
  if (auto r = terminal->semanticPrompt(tc); !r) {
    return failure(ActionTag::semantic_prompt, r.error());
  }
  if (effects.semanticPrompt == nullptr) return;
  SemanticPromptEvent ev;
  switch (cmd.action) {
    case Action::L:
      // This mark changes the terminal but is not reported.
      return;
    case Action::A:
    case Action::N:
    case Action::P:
      ev.kind = SemanticPromptEvent::Kind::prompt_start;
      if (auto k = cmd.readOption()) ev.prompt_kind = static_cast<uint32_t>(*k);
      break;
    case Action::B:
    case Action::I:
      ev.kind = SemanticPromptEvent::Kind::input_start;
      break;
    case Action::C: {
      ev.kind = SemanticPromptEvent::Kind::command_start;
      std::span<uint8_t> work;
      if (!cmd.options.empty()) {
        // Decoding never lengthens the text, so the size of all the options is enough for either
        // form. If the allocation fails, the event is still sent, without a command line.
        auto buf = terminal->alloc.alloc<uint8_t>(cmd.options.size());
        if (!buf) {
          kLog.warn("error allocating semantic prompt command line err=", "OutOfMemory");
        } else {
          work = *buf;
        }
      }
      if (!work.empty()) {
        size_t n = 0;
        // The quoted form wins when both are given; the percent-encoded one is read only if
        // cmdline is absent.
        if (auto v = optionValue(cmd.options, "cmdline")) {
          n = decodeCmdline(*v, work.data());
        } else if (auto u = optionValue(cmd.options, "cmdline_url")) {
          n = decodePercent(*u, work.data());
        }
        ev.command = std::string_view(reinterpret_cast<const char*>(work.data()), n);
      }
      // ev.command points into the work buffer, which is overwritten and freed right after this
      // call, so the callback must copy what it wants to keep. This is also why the event is sent
      // here and not at the common end.
      effects.semanticPrompt(*this, ev);
      if (!work.empty()) {
        std::memset(work.data(), 0xAA, work.size());
        terminal->alloc.free(work);
      }
      return;
    }
    case Action::D: {
      ev.kind = SemanticPromptEvent::Kind::command_end;
      // The exit code is the first item and has no key: "1;err=x" gives 1. Text that is not a
      // number leaves the code unset.
      ev.exit_code = parseExitCode(cmd.options.substr(0, cmd.options.find(';')));
      ev.error = optionValue(cmd.options, "err").value_or(std::string_view{});
      break;
    }
  }
  effects.semanticPrompt(*this, ev);
}

void Handler::colorOperation(const osc::ColorOperation& op) {
  using Req = osc::parsers::color::Request;
  using Target = osc::parsers::color::ColorTarget;
  Terminal& t = *terminal;
  TerminalColors& colors = t.colors;
  const bool can_reply = effects.writePty != nullptr;
  GrowReply<1024> reply(t.alloc);
  // Keeps the first write error. Later queries are then skipped, while sets and resets still take
  // effect.
  Result<void> written;
  const std::string_view term = terminatorBytes(op.terminator);
  auto dynamic = [&](uint8_t n) -> color::DynamicRGB* {
    switch (n) {
      case 10:
        return &colors.foreground;
      case 11:
        return &colors.background;
      case 12:
        return &colors.cursor;
      default:
        return nullptr;
    }
  };
  // Requests run in order, so a query that follows a set in the same command reports the new
  // colour.
  for (size_t i = 0; i < op.requests.size(); i++) {
    const Req& r = op.requests.at(i);
    switch (r.tag) {
      case Req::Tag::set:
        if (r.target.tag == Target::Tag::palette) {
          colors.palette.set(r.target.value, r.color);
          t.status_flags |= Terminal::kStatusColorsChanged;
        } else if (r.target.tag == Target::Tag::dynamic) {
          // Numbers other than 10, 11 and 12 have no colour here and are passed over.
          if (auto* d = dynamic(r.target.value)) d->override = r.color;
        }
        break;
      case Req::Tag::query: {
        if (!can_reply || !written) break;
        if (r.target.tag == Target::Tag::palette) {
          written = [&]() -> Result<void> {
            BRIVANT_TRY(reply.writeAll("\x1b]4;"));
            BRIVANT_TRY(lib::writeDecimal(reply, r.target.value));
            BRIVANT_TRY(reply.writeAll(";"));
            BRIVANT_TRY(colors.palette.current[r.target.value].encodeRgb16(reply));
            return reply.writeAll(term);
          }();
        } else if (r.target.tag == Target::Tag::dynamic) {
          std::optional<color::RGB> c;
          switch (r.target.value) {
            case 10:
              c = colors.foreground.get();
              break;
            case 11:
              c = colors.background.get();
              break;
            case 12:
              c = colors.cursor.get();
              // A cursor without a colour of its own is reported with the foreground colour.
              if (!c) c = colors.foreground.get();
              break;
            default:
              break;
          }
          // A colour that is not known gets no answer, and the next request goes on.
          if (!c) break;
          written = [&]() -> Result<void> {
            BRIVANT_TRY(reply.writeAll("\x1b]"));
            BRIVANT_TRY(lib::writeDecimal(reply, r.target.value));
            BRIVANT_TRY(reply.writeAll(";"));
            BRIVANT_TRY(c->encodeRgb16(reply));
            return reply.writeAll(term);
          }();
        }
        break;
      }
      case Req::Tag::reset:
        if (r.target.tag == Target::Tag::palette) {
          colors.palette.reset(r.target.value);
          t.status_flags |= Terminal::kStatusColorsChanged;
        } else if (r.target.tag == Target::Tag::dynamic) {
          if (auto* d = dynamic(r.target.value)) d->override.reset();
        }
        break;
      case Req::Tag::reset_palette:
        for (unsigned idx = 0; idx < 256; idx++) {
          // Only entries marked in the mask are put back; the mask is emptied after the loop, so
          // that it does not change while being read.
          if (colors.palette.isMasked(static_cast<uint8_t>(idx))) {
            colors.palette.reset(static_cast<uint8_t>(idx));
          }
        }
        colors.palette.mask = {};
        t.status_flags |= Terminal::kStatusColorsChanged;
        break;
      case Req::Tag::reset_special:
        break;
    }
  }
  // After an error the answers already gathered are dropped too, so a program never receives half
  // a reply.
  if (!written) return kLog.warn("error reporting OSC color err=", written.error());
  if (reply.size() > 0) writePty(reply.terminated());
}

void Handler::kittyColorReport(const kitty::color::OSC& cmd) {
  using Req = kitty::color::OSC::Request;
  using Key = kitty::color::KittyColorKey;
  using kitty::color::Special;
  Terminal& t = *terminal;
  TerminalColors& colors = t.colors;
  GrowReply<1024> reply(t.alloc);
  Result<void> written;
  // All answers share one sequence. The introducer is written with the first query and the
  // terminator once after the loop, so a command without queries writes nothing.
  bool answered = false;
  auto special = [&](uint8_t v) -> color::DynamicRGB* {
    switch (static_cast<Special>(v)) {
      case Special::foreground:
        return &colors.foreground;
      case Special::background:
        return &colors.background;
      case Special::cursor:
        return &colors.cursor;
      default:
        return nullptr;
    }
  };
  for (const Req& r : cmd.requests) {
    const bool palette = r.key.tag == Key::Tag::palette;
    color::DynamicRGB* dyn = palette ? nullptr : special(r.key.value);
    if (!palette && dyn == nullptr) continue;  // other special colours are not kept
    switch (r.tag) {
      case Req::Tag::set:
        if (palette) {
          colors.palette.set(r.key.value, r.color);
          t.status_flags |= Terminal::kStatusColorsChanged;
        } else {
          dyn->override = r.color;
        }
        break;
      case Req::Tag::reset:
        if (palette) {
          colors.palette.reset(r.key.value);
          t.status_flags |= Terminal::kStatusColorsChanged;
        } else {
          dyn->override.reset();
        }
        break;
      case Req::Tag::query: {
        if (!written) break;
        const std::optional<color::RGB> c =
            palette ? std::optional(colors.palette.current[r.key.value]) : dyn->get();
        written = [&]() -> Result<void> {
          if (!answered) BRIVANT_TRY(reply.writeAll("\x1b]21"));
          BRIVANT_TRY(reply.writeAll(";"));
          if (palette) {
            BRIVANT_TRY(lib::writeDecimal(reply, r.key.value));
          } else {
            BRIVANT_TRY(
                reply.writeAll(kitty::color::specialName(static_cast<Special>(r.key.value))));
          }
          BRIVANT_TRY(reply.writeAll("="));
          // A colour that is not set is answered by its name and '=' with nothing after it.
          if (c) BRIVANT_TRY(writeRgb8(reply, *c));
          return {};
        }();
        // Set even when the write failed; the test of written below keeps such a reply from being
        // sent.
        answered = true;
        break;
      }
    }
  }
  if (answered && written) written = reply.writeAll(terminatorBytes(cmd.terminator));
  if (!written) return kLog.warn("error reporting Kitty colors err=", written.error());
  if (answered) writePty(reply.terminated());
}

void Handler::programStatusRequest(const osc::ProgramStatus& cmd) {
  // Without a callback the support query goes unanswered as well, so a program is not told of a
  // feature that nobody handles.
  if (effects.programStatus == nullptr) return;
  if (cmd.tag == osc::ProgramStatus::Tag::report) {
    return effects.programStatus(*this, ProgramStatusReport{cmd.state, cmd.payload});
  }
  // Literals carry the 0 byte after their text.
  writePty(cmd.terminator == Terminator::bel
               ? "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,"
                 "auth\x07"
               : "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,"
                 "auth\x1b\\");
}

}  // namespace brivant::terminal::stream_terminal
