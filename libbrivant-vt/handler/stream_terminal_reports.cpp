// The stream handler's answers to questions: device attributes, status reports, XTVERSION,
// size and title reports, the kitty keyboard query, DECRQCRA checksums, and the two DCS
// requests (DECRQSS and XTGETTCAP). Each reply is one writePty call; nothing here changes
// terminal state or sets the failure flag.
#include <algorithm>

#include "handler/Reply.h"
#include "handler/stream_terminal.h"
#include "handler/xtgettcap.h"

namespace brivant::terminal::stream_terminal {

using modes::Mode;

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Fills the buffer from the lowest nibble backwards, so the text has a fixed width: 0x41 with four
// digits becomes "0041". Bits above the requested width are dropped, and digits must not exceed
// 16, the size of the buffer.
template <class W>
Result<void> writeHex(W& w, uint64_t v, unsigned digits) {
  char buf[16];
  for (unsigned i = 0; i < digits; i++) buf[digits - 1 - i] = kHexUpper[(v >> (4 * i)) & 0xF];
  return w.writeAll(std::string_view(buf, digits));
}

template <class W>
Result<void> writeDec(W& w, uint64_t v) {
  return lib::writeDecimal(w, v);
}

// The DcsHook in its debug form: .{ .intermediates = { 36 }, .params = {  }, .final = 112 }
template <class T>
void writeList(log::LogEmitter& e, std::span<const T> items) {
  e.write("{ ");
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) e.write(", ");
    log::logWrite(e, static_cast<uint64_t>(items[i]));
  }
  // With no items the opening and closing pieces meet, which gives "{  }" with two spaces. The log
  // test expects that exact text.
  e.write(" }");
}
// Holds a reference, so the hook must outlive the wrapper. Here it is built inside the log call
// itself.
struct HookDebug {
  const DcsHook& hook;
};
void logWrite(log::LogEmitter& e, const HookDebug& d) {
  e.write(".{ .intermediates = ");
  writeList(e, d.hook.intermediates);
  e.write(", .params = ");
  writeList(e, d.hook.params);
  e.write(", .final = ");
  // The cast makes the final byte print as a number, so 'p' comes out as 112.
  log::logWrite(e, static_cast<unsigned>(d.hook.final));
  e.write(" }");
}

// The colour part of the DECRQSS SGR text; `base` is 3 (foreground) or 4 (background).
template <class W>
Result<void> writeSgrColor(W& w, const style::Color& c, unsigned base) {
  using Tag = style::Color::Tag;
  // Palette colours take the shortest SGR form for their range. As a foreground, index 1 gives
  // ";31", index 9 gives ";91" and index 200 gives ";38:5:200".
  if (c.tag == Tag::palette) {
    const uint8_t i = c.paletteIndex();
    if (i < 8) {
      BRIVANT_TRY(w.writeAll(base == 3 ? ";3" : ";4"));
      return writeDec(w, i);
    }
    if (i < 16) {
      BRIVANT_TRY(w.writeAll(base == 3 ? ";9" : ";10"));
      // The bright range restarts at zero, so index 9 as a background is ";10" followed by "1".
      return writeDec(w, i - 8);
    }
    BRIVANT_TRY(w.writeAll(base == 3 ? ";38:5:" : ";48:5:"));
    return writeDec(w, i);
  }
  if (c.tag == Tag::rgb) {
    const color::RGB rgb = c.rgbValue();
    // The doubled colon leaves the colour space field empty; 10, 20, 30 as a background reads
    // ";48:2::10:20:30".
    BRIVANT_TRY(w.writeAll(base == 3 ? ";38:2::" : ";48:2::"));
    BRIVANT_TRY(writeDec(w, rgb.r));
    BRIVANT_TRY(w.writeAll(":"));
    BRIVANT_TRY(writeDec(w, rgb.g));
    BRIVANT_TRY(w.writeAll(":"));
    return writeDec(w, rgb.b);
  }
  // Any other tag adds nothing, because the leading "0" from writeSgr already stands for the
  // default colours.
  return {};
}

// Starts from a reset and lets every later piece bring its own leading semicolon, so no separator
// has to be tracked. Bold with palette foreground 1 yields "0;1;31m".
template <class W>
Result<void> writeSgr(W& w, const style::Style& s) {
  const style::Flags f = s.flags;
  BRIVANT_TRY(w.writeAll("0"));
  if (f.bold()) BRIVANT_TRY(w.writeAll(";1"));
  if (f.faint()) BRIVANT_TRY(w.writeAll(";2"));
  if (f.italic()) BRIVANT_TRY(w.writeAll(";3"));
  // A single underline keeps the plain "4". The other kinds send the enum's numeric value as a
  // sub-parameter, as in "4:3" for curly, so those values must stay equal to the SGR numbers.
  if (f.underline() == style::Underline::single) {
    BRIVANT_TRY(w.writeAll(";4"));
  } else if (f.underline() != style::Underline::none) {
    BRIVANT_TRY(w.writeAll(";4:"));
    BRIVANT_TRY(writeDec(w, static_cast<uint8_t>(f.underline())));
  }
  if (f.overline()) BRIVANT_TRY(w.writeAll(";53"));
  if (f.blink()) BRIVANT_TRY(w.writeAll(";5"));
  if (f.inverse()) BRIVANT_TRY(w.writeAll(";7"));
  if (f.invisible()) BRIVANT_TRY(w.writeAll(";8"));
  if (f.strikethrough()) BRIVANT_TRY(w.writeAll(";9"));
  BRIVANT_TRY(writeSgrColor(w, s.fg_color, 3));
  BRIVANT_TRY(writeSgrColor(w, s.bg_color, 4));
  return w.writeAll("m");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Device attributes, status, version

void Handler::deviceAttributes(stream::DeviceAttributeReq req) {
  // Without the attributes callback there is no default answer here; the request goes unanswered.
  if (effects.deviceAttributes == nullptr || effects.writePty == nullptr) return;
  const DeviceAttributes da = effects.deviceAttributes(*this);
  // The feature list has no fixed length, so the buffer may have to grow through the terminal's
  // allocator. Level 62 with 64 five-digit features already needs 390 bytes.
  GrowReply<128> buf(terminal->alloc);
  auto build = [&]() -> Result<void> {
    switch (req) {
      case stream::DeviceAttributeReq::primary:
        BRIVANT_TRY(buf.writeAll("\x1b[?"));
        BRIVANT_TRY(writeDec(buf, da.conformance_level));
        for (uint16_t f : da.features) {
          BRIVANT_TRY(buf.writeAll(";"));
          BRIVANT_TRY(writeDec(buf, f));
        }
        return buf.writeAll("c");
      case stream::DeviceAttributeReq::secondary:
        BRIVANT_TRY(buf.writeAll("\x1b[>"));
        BRIVANT_TRY(writeDec(buf, da.device_type));
        BRIVANT_TRY(buf.writeAll(";"));
        BRIVANT_TRY(writeDec(buf, da.firmware_version));
        BRIVANT_TRY(buf.writeAll(";"));
        BRIVANT_TRY(writeDec(buf, da.rom_cartridge));
        return buf.writeAll("c");
      case stream::DeviceAttributeReq::tertiary:
        BRIVANT_TRY(buf.writeAll("\x1bP!|"));
        // Padded to eight digits: 0xABC12 is sent as 000ABC12.
        BRIVANT_TRY(writeHex(buf, da.unit_id, 8));
        return buf.writeAll("\x1b\\");
    }
    return {};
  };
  // A reply that could not be completed is discarded whole, so the program never receives half a
  // sequence.
  if (!build()) return;
  writePty(buf.terminated());
}

// Bit 0x8000 in the request marks the form with a question mark, which lets plain 6 and private 6
// share a switch without clashing. Unknown numbers get no answer.
void Handler::deviceStatus(uint16_t request) {
  if (effects.writePty == nullptr) return;
  constexpr uint16_t kDec = 0x8000;
  switch (request) {
    case 5:
      return writePty("\x1b[0n");
    case 6:
    case kDec | 6: {
      const Screen& s = screen();
      const bool origin = terminal->modes.get(Mode::origin);
      const ScrollingRegion& r = terminal->scrolling_region;
      uint64_t y = s.cursor.y, x = s.cursor.x;
      // In origin mode the position counts from the region's corner. A cursor above or left of the
      // region is reported as 1 instead of letting the unsigned subtraction wrap. With top at 4, a
      // cursor at y 4 gives 0 and is sent as row 1.
      if (origin) {
        y = y >= r.top ? y - r.top : 0;
        x = x >= r.left ? x - r.left : 0;
      }
      // Even two 20-digit numbers with the longer framing take 47 bytes, so the fixed size is
      // enough.
      FixedReply<64> buf;
      const bool dec = request != 6;
      auto build = [&]() -> Result<void> {
        BRIVANT_TRY(buf.writeAll(dec ? "\x1b[?" : "\x1b["));
        BRIVANT_TRY(writeDec(buf, y + 1));
        BRIVANT_TRY(buf.writeAll(";"));
        BRIVANT_TRY(writeDec(buf, x + 1));
        // The private form carries a third field, the page, which is always 1 here.
        return buf.writeAll(dec ? ";1R" : "R");
      };
      if (build()) writePty(buf.terminated());
      return;
    }
    case kDec | 996: {
      if (effects.colorScheme == nullptr) return;
      const std::optional<uint32_t> scheme = effects.colorScheme(*this);
      // The callback's numbers do not match the reply's: 1 is sent as 1, but 0 is sent as 2. No
      // value, or any other value, sends nothing.
      if (scheme == 1u) return writePty("\x1b[?997;1n");
      if (scheme == 0u) return writePty("\x1b[?997;2n");
      return;
    }
    case kDec | 998:
      return sendVisibilityReport();
    default:
      return;
  }
}

void Handler::xtversion() {
  if (effects.writePty == nullptr) return;
  std::string_view name;
  if (effects.xtversion != nullptr) name = effects.xtversion(*this);
  // Covers both a missing callback and one that returns an empty name.
  if (name.empty()) name = "libbrivant";
  // Four bytes of prefix, two of terminator and the closing 0 byte leave room for a name of 281
  // bytes.
  FixedReply<288> buf;
  auto build = [&]() -> Result<void> {
    BRIVANT_TRY(buf.writeAll("\x1bP>|"));
    BRIVANT_TRY(buf.writeAll(name));
    return buf.writeAll("\x1b\\");
  };
  // A name too long for the buffer is dropped, not cut.
  if (build()) writePty(buf.terminated());
}

void Handler::sizeReport(stream::SizeReport kind) {
  if (effects.writePty == nullptr) return;
  // The title request is handled before the size callback is looked at, so it can be answered by a
  // host that provides no size. It has its own permission flag, and an empty title still gets a
  // reply with nothing between the framing.
  if (kind == stream::SizeReport::csi_21_t) {
    if (!title_reports_allowed) return;
    const auto stored = Terminal::storedText(terminal->title);
    const std::string_view title(reinterpret_cast<const char*>(stored.data()), stored.size());
    GrowReply<256> buf(terminal->alloc);
    auto build = [&]() -> Result<void> {
      BRIVANT_TRY(buf.writeAll("\x1b]l"));
      BRIVANT_TRY(buf.writeAll(title));
      return buf.writeAll("\x1b\\");
    };
    if (build()) writePty(buf.terminated());
    return;
  }
  if (effects.size == nullptr) return;
  const std::optional<size_report::Size> size = effects.size(*this);
  if (!size) return;
  GrowReply<256> buf(terminal->alloc);
  // The two enums are matched by number, with Style one ahead of SizeReport. Inserting or
  // reordering an entry in either one would change which report is sent.
  const auto style = static_cast<size_report::Style>(static_cast<uint8_t>(kind) + 1);
  // An encoding error is logged and nothing is sent, since the buffer may hold part of a report.
  if (auto r = size_report::encode(buf, style, *size); !r) {
    return kLog.warn("error encoding size report err=", r.error());
  }
  writePty(buf.terminated());
}

void Handler::kittyKeyboardQuery() {
  if (effects.writePty == nullptr) return;
  const auto& k = screen().keyboard_flags;
  FixedReply<32> buf;
  auto build = [&]() -> Result<void> {
    BRIVANT_TRY(buf.writeAll("\x1b[?"));
    // The entry at idx is the one in force, so a query after a pop reports the restored flags. The
    // mask keeps the five flag bits.
    BRIVANT_TRY(writeDec(buf, k.stack[k.idx] & 0x1F));
    return buf.writeAll("u");
  };
  if (build()) writePty(buf.terminated());
}

// ---------------------------------------------------------------------------------------------
// DECRQCRA

void Handler::rectangleChecksum(const stream::RectangleChecksum& req) {
  if (!checksum_reports_allowed || effects.writePty == nullptr) return;
  Terminal& t = *terminal;
  Screen& s = screen();
  const bool origin = t.modes.get(Mode::origin);
  // In origin mode the request's coordinates are relative to the scrolling region, so its corner
  // is added before clamping to the screen.
  const uint32_t row_off = origin ? t.scrolling_region.top : 0;
  const uint32_t col_off = origin ? t.scrolling_region.left : 0;
  // Adds in 32 bits so that a large coordinate plus the offset cannot wrap around 16 bits, then
  // clamps to the screen edge.
  auto coord = [](uint32_t v, uint32_t off, uint16_t limit) -> uint32_t {
    return std::min<uint32_t>(std::min<uint32_t>(v + off, 65535), limit);
  };
  // Coordinates are 1-based. A zero top or left counts as 1, while a zero bottom or right below
  // means the last row or column, so four zeros select the whole screen when origin mode is off.
  const uint32_t top = coord(std::max<uint16_t>(req.top, 1), row_off, t.rows);
  const uint32_t left = coord(std::max<uint16_t>(req.left, 1), col_off, t.cols);
  const uint32_t bottom = coord(req.bottom != 0 ? req.bottom : t.rows, row_off, t.rows);
  const uint32_t right = coord(req.right != 0 ? req.right : t.cols, col_off, t.cols);

  // Bit 0 sends the sum without negating it, and bit 1 leaves the attributes out. Bit 2 adds every
  // value and also counts empty cells as spaces, bit 3 does just the latter, and bit 4 takes the
  // code points as they are.
  const uint8_t ext = t.checksumExtensions();
  const bool no_attrs = (ext & 2) != 0, add_all = (ext & 4) != 0, blank32 = (ext & 12) != 0,
             raw = (ext & 16) != 0;
  uint32_t sum = 0;
  // A reversed rectangle skips the loop but is still answered, with checksum 0000.
  if (bottom >= top && right >= left) {
    bool free_pass = true;  // the first value of the first row is always added
    for (uint32_t y = top; y <= bottom; y++) {
      auto pin = s.page_list.pin(Point{PointTag::active, {0, static_cast<uint16_t>(y - 1)}});
      if (!pin) continue;
      page::Page& page = Screen::pageOf(pin->node);
      const page::Row* row = page.getRow(pin->y);
      std::span<const page::Cell> cells = page.getCells(row);
      // Limits the column to the cells this row really has, so the index below stays in bounds.
      const uint32_t end = std::min<uint32_t>(right, static_cast<uint32_t>(cells.size()));
      for (uint32_t x = left; x <= end; x++) {
        const page::Cell& c = cells[x - 1];
        uint32_t v;
        // The right half of a wide character counts as 27 on its own, except in raw mode, where it
        // is skipped.
        if (c.wide() == page::Wide::spacer_tail) {
          if (raw) continue;
          v = 27;
        } else if (!c.hasText()) {
          if (!blank32) continue;
          v = 32;
        } else {
          const uint32_t cp = c.codepoint();
          if (raw) {
            v = cp & 0xFFFF;
          } else if (cp == 0x7F || cp == 0xFF) {
            v = 0;
          } else if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0x80 && cp <= 0x9F) ||
                     (cp >= 0xA1 && cp <= 0xFE)) {
            // Folds the upper half onto the lower: 0xE9 gives 233 - 128 = 105, the same value as
            // the letter i.
            v = cp % 128;
          } else {
            // Everything else lands here, including 0xA0 and code points above 0xFF.
            v = 27;
          }
        }
        style::Style st{};
        // The style is fetched even when attributes are left out of the sum, because the blank
        // check below still reads it.
        if (c.hasStyling()) st = page.styles.get(page.base(), c.style_id());
        // Attributes add fixed weights to the character: a bold, inverse A is 65 + 128 + 32 = 225.
        // Protection is read from the cell, not from its style.
        if (!no_attrs) {
          if (st.flags.bold()) v += 0x80;
          if (st.flags.blink()) v += 0x40;
          if (st.flags.inverse()) v += 0x20;
          if (st.flags.underline() != style::Underline::none) v += 0x10;
          if (st.flags.invisible()) v += 0x08;
          if (c.protected_()) v += 0x04;
        }
        if (add_all) {
          sum += v;
          // Combining code points add their low 16 bits each, without attribute weights.
          if (!raw && c.hasGrapheme()) {
            if (auto extra = page.lookupGrapheme(&c)) {
              for (uint32_t e : *extra) sum += e & 0xFFFF;
            }
          }
        } else if (free_pass) {
          sum += v;
        } else {
          // Compares the value after weighting, so an inverse space is 64 and still counts.
          // Italic, faint and strikethrough have no weight and are checked by hand. For a space,
          // the double underline check matters when attributes are left out, since otherwise the
          // underline has already raised the value to 48.
          const bool plain_blank = v == 32 && !st.flags.italic() && !st.flags.faint() &&
                                   !st.flags.strikethrough() &&
                                   st.flags.underline() != style::Underline::double_;
          if (!plain_blank) sum += v;
        }
        free_pass = false;
      }
      // The exemption ends with the row, even if none of its cells contributed a value.
      free_pass = false;
    }
  }
  sum &= 0xFFFF;
  // Sends the two's complement by default: a sum of 65 becomes 65471, or FFBF. The mask turns
  // 65536 back into 0 for an empty sum.
  const uint32_t checksum = (ext & 1) != 0 ? sum : (65536 - sum) & 0xFFFF;
  // With a five-digit id the reply is 15 bytes, which together with the 0 byte fills the buffer
  // exactly.
  FixedReply<16> buf;
  auto build = [&]() -> Result<void> {
    BRIVANT_TRY(buf.writeAll("\x1bP"));
    BRIVANT_TRY(writeDec(buf, req.id));
    BRIVANT_TRY(buf.writeAll("!~"));
    BRIVANT_TRY(writeHex(buf, checksum, 4));
    return buf.writeAll("\x1b\\");
  };
  if (build()) writePty(buf.terminated());
}

// ---------------------------------------------------------------------------------------------
// DCS: DECRQSS and XTGETTCAP

void Handler::dcsHook(const DcsHook& hook) {
  // Selects the state that dcsPut and dcsUnhook go by. An unknown request leaves the tag as it
  // was, so after a finished sequence its bytes are ignored and its end is silent.
  if (hook.intermediates.size() == 1 && hook.final == 'q') {
    if (hook.intermediates[0] == '$') {
      dcs.tag = DcsState::Tag::decrqss;
      dcs.decrqss_len = 0;
      return;
    }
    if (hook.intermediates[0] == '+') {
      dcs.xtgettcap = datastruct::ArrayList<uint8_t>(screen().alloc);
      // The tag is set after the memory is secured. On failure it stays as it was, and the
      // sequence's bytes are not collected.
      if (auto r = dcs.xtgettcap.ensureTotalCapacityPrecise(128); !r) {
        return kDcsLog.info("error initializing DCS hook, will ignore hook err=", r.error());
      }
      dcs.tag = DcsState::Tag::xtgettcap;
      return;
    }
  }
  kDcsLog.info("unknown DCS hook: ", HookDebug{hook});
}

void Handler::dcsPut(uint8_t byte) {
  Result<void> r;
  switch (dcs.tag) {
    case DcsState::Tag::inactive:
    case DcsState::Tag::ignore:
      return;
    case DcsState::Tag::decrqss:
      // The longest setting name answered is two bytes, " q", so a third byte rules out a match
      // and ends the collection.
      if (dcs.decrqss_len == 2) {
        r = fail(Error::OutOfMemory);
      } else {
        dcs.decrqss[dcs.decrqss_len++] = byte;
      }
      break;
    case DcsState::Tag::xtgettcap:
      if (dcs.xtgettcap.size() >= dcs_byte_limit) {
        r = fail(Error::OutOfMemory);
      } else {
        r = dcs.xtgettcap.append(byte);
      }
      break;
  }
  if (r) return;
  kDcsLog.info("error putting byte into DCS handler err=", r.error());
  // Gives up on the whole sequence: the collected bytes are freed, and the ignore tag makes later
  // bytes return early, so the error is logged once.
  dcs.xtgettcap.deinit();
  dcs.tag = DcsState::Tag::ignore;
}

void Handler::dcsUnhook() {
  const DcsState::Tag tag = dcs.tag;
  // Reset before anything else, so each early return below leaves the handler ready for the next
  // sequence.
  dcs.tag = DcsState::Tag::inactive;
  if (tag == DcsState::Tag::xtgettcap) {
    // The local list takes over the collected bytes and the member gets a fresh empty one, so the
    // bytes live just for this call.
    datastruct::ArrayList<uint8_t> names = std::move(dcs.xtgettcap);
    dcs.xtgettcap = datastruct::ArrayList<uint8_t>(terminal->alloc);
    if (effects.writePty == nullptr) return;
    // Names are matched as upper-case hex, so 436f and 436F are the same request.
    for (uint8_t& b : names) {
      if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 'a' + 'A');
    }
    std::string_view rest(reinterpret_cast<const char*>(names.data()), names.size());
    // Takes one name per pass. Every recognised name gets its own writePty call, while empty and
    // unknown names are passed over.
    while (true) {
      const size_t semi = rest.find(';');
      const std::string_view name = rest.substr(0, semi);
      // 544E is TN in hex. Its value depends on the handler, so it comes from terminalName and not
      // from the table.
      if (name == "544E") {
        const std::string_view tn = terminalName();
        if (!tn.empty()) {
          // Ten bytes of prefix, 256 hex digits for a name of 128 bytes, two bytes of terminator
          // and the 0 byte make 269.
          FixedReply<269> buf;
          auto build = [&]() -> Result<void> {
            BRIVANT_TRY(buf.writeAll("\x1bP1+r544E="));
            for (char c : tn) BRIVANT_TRY(writeHex(buf, static_cast<uint8_t>(c), 2));
            return buf.writeAll("\x1b\\");
          };
          if (build()) writePty(buf.terminated());
        }
      } else if (!name.empty()) {
        const std::string_view reply = xtgettcap::lookup(name);
        if (!reply.empty()) {
          // The table's replies are not 0-terminated: copy before sending.
          GrowReply<512> buf(terminal->alloc);
          if (buf.writeAll(reply)) writePty(buf.terminated());
        }
      }
      // Has to come before the prefix is removed: npos + 1 is 0, and the loop would never move on.
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    return;
  }
  // An ignored or never recognised sequence ends here without a reply.
  if (tag != DcsState::Tag::decrqss) return;

  const std::string_view req(reinterpret_cast<const char*>(dcs.decrqss.data()), dcs.decrqss_len);
  Terminal& t = *terminal;
  FixedReply<257> buf;
  // Writes the setting's text and returns true, or returns false for a request that gets the
  // negative reply. Margins are stored from 0 and sent from 1.
  auto setting = [&]() -> Result<bool> {
    if (req == "m") {
      BRIVANT_TRY(writeSgr(buf, screen().cursor.style));
      return true;
    }
    if (req == "r") {
      BRIVANT_TRY(writeDec(buf, t.scrolling_region.top + 1u));
      BRIVANT_TRY(buf.writeAll(";"));
      BRIVANT_TRY(writeDec(buf, t.scrolling_region.bottom + 1u));
      BRIVANT_TRY(buf.writeAll("r"));
      return true;
    }
    if (req == "s") {
      if (!t.modes.get(Mode::enable_left_and_right_margin)) return false;
      BRIVANT_TRY(writeDec(buf, t.scrolling_region.left + 1u));
      BRIVANT_TRY(buf.writeAll(";"));
      BRIVANT_TRY(writeDec(buf, t.scrolling_region.right + 1u));
      BRIVANT_TRY(buf.writeAll("s"));
      return true;
    }
    if (req == " q") {
      unsigned digit;
      switch (screen().cursor.visual_style) {
        case CursorStyle::bar:
          digit = 5;
          break;
        case CursorStyle::underline:
          digit = 3;
          break;
        default:
          digit = 1;
          break;
      }
      // Blinking shapes are the odd numbers and the steady one follows, so a steady bar is 5 + 1 =
      // 6.
      if (!t.modes.get(Mode::cursor_blinking)) digit++;
      BRIVANT_TRY(writeDec(buf, digit));
      BRIVANT_TRY(buf.writeAll(" q"));
      return true;
    }
    return false;
  };
  auto build = [&]() -> Result<void> {
    BRIVANT_TRY(buf.writeAll("\x1bP1$r"));
    const bool valid = BRIVANT_TRY(setting());
    if (!valid) {
      // The positive prefix is already in the buffer and has to go before the negative one is
      // written.
      buf.reset();
      BRIVANT_TRY(buf.writeAll("\x1bP0$r"));
    }
    return buf.writeAll("\x1b\\");
  };
  if (auto r = build(); !r) return failure(ActionTag::dcs_unhook, r.error());
  writePty(buf.terminated());
}

}  // namespace brivant::terminal::stream_terminal
