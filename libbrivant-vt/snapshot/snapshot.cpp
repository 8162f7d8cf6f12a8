/*
 * Turns a live terminal into a stream of framed records and rebuilds a terminal from such a
 * stream. Encoding writes the terminal, each screen with its active pages, the parser continuation
 * and a ready record; scrollback and image payloads follow, so a reader has a usable terminal
 * before they arrive. Decoder::ready consumes everything through the ready record, and each
 * Decoder::next then takes in one image payload or one history page until the end record. The
 * masks and generations noted by ready tell next whether a screen is still the one it restored.
 */
#include "snapshot/snapshot.h"

#include <cstring>

#include "lib/panic.h"
#include "page/PageList.h"
#include "parser/stream_continuation.h"
#include "screen/Screen.h"
#include "snapshot/kitty.h"
#include "snapshot/page.h"

namespace brivant::terminal::snapshot::snapshot {

namespace {

using ::brivant::terminal::PageList;
using ::brivant::terminal::Screen;
using ::brivant::terminal::ScreenKey;
using ::brivant::terminal::Terminal;
using record::Reader;
using record::SnapshotRecordTag;
using record::Writer;
namespace color = ::brivant::terminal::color;
namespace cs = ::brivant::terminal::charsets;

// Bits 0 to 42. Applied both when mode words are written and when they are read, so higher bits in
// a stream cannot reach the terminal.
constexpr uint64_t kModeMask = (uint64_t{1} << 43) - 1;
constexpr uint32_t kFlagBit13 = 1u << 13;
// Used by readyInner for both screens when the caller's options give no image limit.
constexpr uint64_t kDefaultImageLimit = 10000000;

// The page holding the top row of the active area.
PageList::Node* activeTopPage(const PageList& list) { return list.activeTop().node; }

// Three states in one byte: 0 unset, 1 false, 2 true. The reading side takes any other byte, such
// as 3, as unset instead of failing.
uint8_t optionalBool(std::optional<bool> b) { return !b ? 0 : (*b ? 2 : 1); }
std::optional<bool> readOptionalBool(uint8_t v) {
  if (v == 1) return false;
  if (v == 2) return true;
  return std::nullopt;
}

// Packs the charset state into 16 bits: four 2-bit charsets in bits 0 to 7, gl in bits 8 and 9, gr
// in bits 10 and 11, and the single shift plus one from bit 12, where 0 means none. Charsets 0, 1,
// 0, 0 with gl 0, gr 2 and single shift 2 give 0x0004 + 0x0800 + 0x3000 = 0x3804. A value of 4 or
// more would spill into the neighbouring field, so it is refused.
Result<uint16_t> charsetWord(const cs::CharsetState& c) {
  uint16_t w = 0;
  for (size_t i = 0; i < 4; i++) {
    const auto v = static_cast<uint8_t>(c.charsets[i]);
    if (v >= 4) return fail(Error::InvalidCharsetState);
    w |= static_cast<uint16_t>(v << (2 * i));
  }
  const auto gl = static_cast<uint8_t>(c.gl);
  const auto gr = static_cast<uint8_t>(c.gr);
  if (gl >= 4 || gr >= 4) return fail(Error::InvalidCharsetState);
  w |= static_cast<uint16_t>(gl << 8 | gr << 10);
  if (c.single_shift) {
    const auto ss = static_cast<uint8_t>(*c.single_shift);
    if (ss >= 4) return fail(Error::InvalidCharsetState);
    w |= static_cast<uint16_t>((ss + 1) << 12);
  }
  return w;
}

cs::CharsetState readCharsetWord(uint16_t w) {
  cs::CharsetState c;
  for (size_t i = 0; i < 4; i++) c.charsets[i] = static_cast<cs::Charset>((w >> (2 * i)) & 3);
  c.gl = static_cast<cs::Slots>((w >> 8) & 3);
  c.gr = static_cast<cs::Slots>((w >> 10) & 3);
  // Adding 7 modulo 8 takes off the one that charsetWord added and turns 0 into 7, which the next
  // line reads as no shift. A nibble of 3 gives slot 2, while 5 gives 4 and so no shift. The
  // nibble's top bit drops out: 11 reads like 3.
  const unsigned ss = ((((w >> 12) & 0xF) + 7) % 8);
  if (ss < 4) c.single_shift = static_cast<cs::Slots>(ss);
  return c;
}

std::span<const uint8_t> textOf(const datastruct::ArrayList<uint8_t>& s) {
  return Terminal::storedText(s);
}

Result<void> rgb(Writer& w, color::RGB c) {
  const uint8_t b[3] = {c.r, c.g, c.b};
  return w.bytes(b);
}

// Takes 8 bytes whether or not the colours are set: flag and RGB for the default, then flag and
// RGB for the override. An absent colour is written as filler, which lets readDynamic take a fixed
// size.
Result<void> dynamicRgb(Writer& w, const color::DynamicRGB& d) {
  BRIVANT_TRY(w.u8(d.default_ ? 1 : 0));
  BRIVANT_TRY(rgb(w, d.default_.value_or(color::RGB{})));
  BRIVANT_TRY(w.u8(d.override ? 1 : 0));
  return rgb(w, d.override.value_or(color::RGB{}));
}

// --- Encoding ----------------------------------------------------------------------------

Result<void> checkTerminal(const Terminal& t) {
  // These checks run before encodeTerminal opens its record, so a terminal that cannot be
  // represented fails without a half-built payload.
  if (t.cols == 0 || t.rows == 0) return fail(Error::InvalidDimensions);
  const auto& r = t.scrolling_region;
  // Both ends of the region are inclusive: with 80 columns, right may be at most 79, and a region
  // of a single row or column is valid.
  if (r.bottom < r.top || r.bottom >= t.rows || r.right < r.left || r.right >= t.cols)
    return fail(Error::InvalidScrollingRegion);
  const bool has_alt = t.screens.get(ScreenKey::alternate) != nullptr;
  if (t.screens.active_key == ScreenKey::alternate && !has_alt)
    return fail(Error::InvalidActiveScreenKey);
  if (t.previous_char) {
    const uint32_t c = *t.previous_char;
    // Surrogates and values past the Unicode range are refused. The record uses 0xFFFFFFFF for "no
    // previous character", so a real value must never look like that.
    if (c >= 0x110000 || (c >= 0xD800 && c <= 0xDFFF)) return fail(Error::InvalidPreviousCodepoint);
  }
  // The tab stops are written as one bit per terminal column, so the two widths have to agree.
  if (t.tabstops.cols() != t.cols) return fail(Error::InvalidTabStops);
  if (textOf(t.pwd).size() > 0xFFFFFFFF || textOf(t.title).size() > 0xFFFFFFFF)
    return fail(Error::StringTooLong);
  const auto& p = t.colors.palette;
  for (size_t i = 0; i < 256; i++) {
    const auto idx = static_cast<uint8_t>(i);
    // An entry outside the mask is not written on its own; the reader fills it from the default
    // palette. If it differed from the default here, its colour would be lost without notice.
    if (!p.isMasked(idx) && !(p.current[i] == (*p.default_palette)[i]))
      return fail(Error::InvalidPalette);
  }
  return {};
}

// The order and width of these writes are the format: readTerminalFields and readTerminal read
// them back in the same sequence. readyInner also looks ahead to the screen count at payload
// offset 23 (2+2 for the size, 4+4 for pixels, 8 for the region, 1 for the status display, 2 for
// the active key), so a change to an earlier field must be made there as well.
Result<void> encodeTerminal(Writer& w, const Terminal& t) {
  BRIVANT_TRY(checkTerminal(t));
  w.start(SnapshotRecordTag::terminal);
  const PageList& primary = t.screens.get(ScreenKey::primary)->page_list;
  const bool has_alt = t.screens.get(ScreenKey::alternate) != nullptr;
  BRIVANT_TRY(w.u16(t.cols));
  BRIVANT_TRY(w.u16(t.rows));
  BRIVANT_TRY(w.u32(t.width_px));
  BRIVANT_TRY(w.u32(t.height_px));
  BRIVANT_TRY(w.u16(t.scrolling_region.top));
  BRIVANT_TRY(w.u16(t.scrolling_region.bottom));
  BRIVANT_TRY(w.u16(t.scrolling_region.left));
  BRIVANT_TRY(w.u16(t.scrolling_region.right));
  BRIVANT_TRY(w.u8(t.status_display == 1 ? 1 : 0));
  BRIVANT_TRY(w.u16(static_cast<uint16_t>(t.screens.active_key)));
  BRIVANT_TRY(w.u16(has_alt ? 2 : 1));
  BRIVANT_TRY(w.u32(t.previous_char.value_or(0xFFFFFFFF)));
  BRIVANT_TRY(w.u8(t.cursor_style_is_default ? 1 : 0));
  BRIVANT_TRY(w.u8(static_cast<uint8_t>(t.default_cursor_style)));
  BRIVANT_TRY(w.u8(optionalBool(t.default_cursor_blink)));
  BRIVANT_TRY(w.u8(t.shellRedraw()));
  BRIVANT_TRY(w.u8((t.flags & Terminal::kModifyOtherKeys2) ? 1 : 0));
  BRIVANT_TRY(w.u8(static_cast<uint8_t>(t.mouseEvent())));
  BRIVANT_TRY(w.u8(static_cast<uint8_t>(t.mouseFormat())));
  BRIVANT_TRY(w.u8(static_cast<uint8_t>(t.mouseShiftCapture())));
  BRIVANT_TRY(w.u8(static_cast<uint8_t>(t.mouse_shape)));
  BRIVANT_TRY(w.u8((t.status_flags & kFlagBit13) ? 1 : 0));
  BRIVANT_TRY(w.u64(t.modes.values & kModeMask));
  BRIVANT_TRY(w.u64(t.modes.saved & kModeMask));
  BRIVANT_TRY(w.u64(t.modes.defaults & kModeMask));
  BRIVANT_TRY(dynamicRgb(w, t.colors.background));
  BRIVANT_TRY(dynamicRgb(w, t.colors.foreground));
  BRIVANT_TRY(dynamicRgb(w, t.colors.cursor));
  // The primary screen's limits stand for the whole terminal, since readScreenGroup gives an
  // alternate screen no scrollback at all.
  BRIVANT_TRY(w.u64(primary.limits.max_bytes));
  BRIVANT_TRY(w.u64(primary.limits.max_rows));
  // One bit per column, lowest bit first, with the last byte padded by zeros. 80 columns take 10
  // bytes and 81 take 11; a stop at column 9 is bit 1 of byte 1.
  for (size_t c = 0; c < t.cols; c += 8) {
    uint8_t b = 0;
    for (size_t i = 0; i < 8 && c + i < t.cols; i++) {
      if (t.tabstops.get(c + i)) b |= static_cast<uint8_t>(1u << i);
    }
    BRIVANT_TRY(w.u8(b));
  }
  const auto& p = t.colors.palette;
  // The full default palette comes first (768 bytes), then the 256-bit mask, then an RGB triple
  // for each masked entry in index order. The mask tells the reader how many triples follow: two
  // set bits mean 6 bytes.
  for (const color::RGB& c : *p.default_palette) BRIVANT_TRY(rgb(w, c));
  for (uint64_t word : p.mask) BRIVANT_TRY(w.u64(word));
  for (size_t i = 0; i < 256; i++) {
    if (p.isMasked(static_cast<uint8_t>(i))) BRIVANT_TRY(rgb(w, p.current[i]));
  }
  for (const auto* s : {&t.pwd, &t.title}) {
    const auto text = textOf(*s);
    BRIVANT_TRY(w.u32(static_cast<uint32_t>(text.size())));
    BRIVANT_TRY(w.bytes(text));
  }
  return w.finish();
}

// Writes one screen record; the caller must follow it with exactly active_pages page records. The
// charset words are worked out before the record is opened, because they can be refused.
Result<void> encodeScreen(Writer& w, const Screen& s, uint16_t key, uint16_t active_pages) {
  const uint16_t cur_charset = BRIVANT_TRY(charsetWord(s.charset));
  std::optional<uint16_t> saved_charset;
  if (s.saved_cursor) saved_charset = BRIVANT_TRY(charsetWord(s.saved_cursor->charset));
  w.start(SnapshotRecordTag::screen);
  const auto& c = s.cursor;
  BRIVANT_TRY(w.u16(key));
  BRIVANT_TRY(w.u16(active_pages));
  // Rows above the active area: 1000 rows in total on a 24-row screen give 976.
  BRIVANT_TRY(w.u64(s.page_list.total_rows - s.page_list.rows));
  BRIVANT_TRY(w.u16(c.x));
  BRIVANT_TRY(w.u16(c.y));
  BRIVANT_TRY(w.u8(static_cast<uint8_t>(c.visual_style)));
  // Bit 0 is the pending wrap, bit 1 protection, bits 2 and 3 the semantic content and bit 4 its
  // end at a newline. A pending wrap with content 2 gives 1 + 8 = 9. The saved cursor's flag byte
  // below orders its bits differently: protection comes first there.
  BRIVANT_TRY(w.u8(static_cast<uint8_t>((c.pending_wrap ? 1 : 0) | (c.protected_ ? 2 : 0) |
                                        (static_cast<uint8_t>(c.semantic_content) & 3) << 2 |
                                        (c.semantic_ends_at_newline ? 16 : 0))));
  BRIVANT_TRY(style::encode(c.style, w));
  BRIVANT_TRY(w.u32(c.next_link_id));
  BRIVANT_TRY(w.u16(cur_charset));
  BRIVANT_TRY(w.u8(static_cast<uint8_t>(s.protection_mode)));
  BRIVANT_TRY(w.u8(s.keyboard_flags.idx));
  // The reader takes exactly eight of these bytes and applies the same 5-bit mask.
  for (uint8_t f : s.keyboard_flags.stack) BRIVANT_TRY(w.u8(f & 31));
  BRIVANT_TRY(w.u8(static_cast<uint8_t>(s.prompt_settings.click)));
  // Without a click mode the value means nothing, so a zero is written in its place.
  BRIVANT_TRY(w.u8(s.prompt_settings.click == Screen::PromptSettings::Click::none
                       ? 0
                       : static_cast<uint8_t>(s.prompt_settings.click_value)));
  BRIVANT_TRY(w.u8(s.saved_cursor ? 1 : 0));
  if (s.saved_cursor) {
    const auto& sc = *s.saved_cursor;
    BRIVANT_TRY(w.u16(sc.x));
    BRIVANT_TRY(w.u16(sc.y));
    BRIVANT_TRY(style::encode(sc.style, w));
    BRIVANT_TRY(w.u8(static_cast<uint8_t>((sc.protected_ ? 1 : 0) | (sc.pending_wrap ? 2 : 0) |
                                          (sc.origin ? 4 : 0))));
    BRIVANT_TRY(w.u16(*saved_charset));
  }
  // The link must stay the last field of the record: on a damaged link the reader throws away the
  // rest of the payload, and any field after it would go too.
  if (c.hyperlink == nullptr) {
    BRIVANT_TRY(w.u8(0));
  } else {
    const auto& l = *c.hyperlink;
    BRIVANT_TRY(hyperlink::encode(l.id_kind == ::brivant::terminal::hyperlink::IdKind::implicit,
                                  l.implicit_id, l.explicit_id, l.uri, w));
  }
  return w.finish();
}

Result<void> encodePage(Allocator alloc, Writer& w, const PageList::Node* n) {
  // The page is encoded from a preserved view that must be released afterwards. The result is kept
  // in a variable, so the release also happens when encoding fails.
  auto preserved = BRIVANT_TRY(n->pagePreservingState(alloc));
  auto r = page::encode(preserved.page, w);
  preserved.release();
  return r;
}

using Plans = std::array<std::optional<kitty::ScreenPlan>, 2>;

// Writes the whole stream. Both image plans are made before the first byte goes out, so a plan
// that fails leaves the sink untouched.
Result<void> encodeInner(Allocator alloc, Writer& w, const Terminal& t,
                         std::span<const uint8_t> continuation, Plans& plans) {
  for (uint16_t key = 0; key < 2; key++) {
    const Screen* s = t.screens.get(static_cast<ScreenKey>(key));
    if (s == nullptr) continue;
    plans[key].emplace(alloc, *s, key);
    BRIVANT_TRY(plans[key]->init());
    // From here on a filled plan means that the screen has graphics to write, which is what the
    // later tests rely on.
    if (!plans[key]->present) plans[key].reset();
  }
  BRIVANT_TRY(w.raw(record::kMagic));
  const uint8_t version[2] = {record::kVersion, 0};
  BRIVANT_TRY(w.raw(version));
  BRIVANT_TRY(encodeTerminal(w, t));
  for (uint16_t key = 0; key < 2; key++) {
    const Screen* s = t.screens.get(static_cast<ScreenKey>(key));
    if (s == nullptr) continue;
    const PageList::Node* top = activeTopPage(s->page_list);
    size_t count = 0;
    // Whole pages are written, from the one holding the top active row to the end of the list.
    // That first page may also hold history rows, so the pages can have more rows than the screen.
    // The count must fit the record's u16, hence the limit of 65535.
    for (const PageList::Node* n = top; n != nullptr; n = n->next) count++;
    if (count >= 65536) return fail(Error::PageCountOverflow);
    BRIVANT_TRY(encodeScreen(w, *s, key, static_cast<uint16_t>(count)));
    for (const PageList::Node* n = top; n != nullptr; n = n->next) {
      BRIVANT_TRY(encodePage(alloc, w, n));
    }
    if (plans[key]) BRIVANT_TRY(plans[key]->encodeState(w));
  }
  if (!continuation.empty()) BRIVANT_TRY(stream_continuation::validate(continuation));
  // Written even when the continuation is empty, because the decoder insists on this record before
  // the ready record.
  w.start(SnapshotRecordTag::continuation);
  BRIVANT_TRY(w.bytes(continuation));
  BRIVANT_TRY(w.finish());
  // Everything Decoder::ready needs lies before this point; what follows is read step by step by
  // Decoder::next.
  w.start(SnapshotRecordTag::ready);
  BRIVANT_TRY(w.finish());
  const auto active = static_cast<size_t>(t.screens.active_key);
  // The two screen keys are 0 and 1, so this picks the one that is not active.
  const size_t other = 1 - active;
  // The active screen's run 0 goes ahead of all history, the other screen's after it, and runs 1
  // and 2 of both come last. The decoder accepts payload records between any two history pages, so
  // this order affects what arrives early, not whether it can be read.
  if (plans[active]) BRIVANT_TRY(plans[active]->encodeRun(w, 0));
  for (uint16_t key = 0; key < 2; key++) {
    const Screen* s = t.screens.get(static_cast<ScreenKey>(key));
    if (s == nullptr) continue;
    const PageList::Node* top = activeTopPage(s->page_list);
    uint64_t count = 0;
    // History goes out from the page just above the active ones back to the oldest. The decoder
    // can then put each page at the front of its list, and when a limit is reached it is the
    // oldest pages that are left out.
    for (const PageList::Node* n = top->prev; n != nullptr; n = n->prev) count++;
    if (count >= (uint64_t{1} << 32)) return fail(Error::PageCountOverflow);
    // Each screen gets a history record even with no pages, since the decoder waits for one per
    // restored screen before it accepts the end record.
    w.start(SnapshotRecordTag::history);
    BRIVANT_TRY(w.u16(key));
    BRIVANT_TRY(w.u32(static_cast<uint32_t>(count)));
    BRIVANT_TRY(w.finish());
    for (const PageList::Node* n = top->prev; n != nullptr; n = n->prev) {
      BRIVANT_TRY(encodePage(alloc, w, n));
      // Has to come straight after its page: the decoder looks for placements only in the record
      // next to a page and ties them to that page.
      if (plans[key]) BRIVANT_TRY(plans[key]->encodeHistoryPage(w, n));
    }
  }
  if (plans[other]) BRIVANT_TRY(plans[other]->encodeRun(w, 0));
  for (size_t key : {active, other}) {
    if (!plans[key]) continue;
    BRIVANT_TRY(plans[key]->encodeRun(w, 1));
    BRIVANT_TRY(plans[key]->encodeRun(w, 2));
  }
  w.start(SnapshotRecordTag::end);
  return w.finish();
}

}  // namespace

// Records reach the sink one by one as they are finished, so after an error the sink may already
// hold the first part of a stream.
Result<void> encode(Allocator alloc, record::Sink& sink, const Terminal& t,
                    std::span<const uint8_t> continuation) {
  // The continuation is a single record payload, whose length field has 32 bits.
  if (continuation.size() > 0xFFFFFFFF) return fail(Error::Overflow);
  // Checked here too, so that a bad continuation is refused before any output.
  if (!continuation.empty()) BRIVANT_TRY(stream_continuation::validate(continuation));
  Writer w(alloc, &sink);
  Plans plans;
  auto r = encodeInner(alloc, w, t, continuation, plans);
  // A step that failed in the middle of a record leaves it open; it is dropped here, not emitted.
  if (w.isOpen()) w.discard();
  return r;
}

// --- Decoding ----------------------------------------------------------------------------

void Decoded::deinit(Allocator alloc) {
  // Must get the same allocator that was passed to Decoder::ready, which allocated the
  // continuation. Both members are cleared so that no stale pointer remains.
  if (terminal != nullptr) Terminal::destroy(terminal);
  terminal = nullptr;
  alloc.free(continuation);
  continuation = {};
}

namespace {

color::RGB readRgb(std::span<const uint8_t> b) { return {b[0], b[1], b[2]}; }

Result<color::DynamicRGB> readDynamic(Reader& r) {
  const auto b = BRIVANT_TRY(r.take(8));
  color::DynamicRGB d;
  // Only a flag of exactly 1 sets the colour. Otherwise the three bytes after it are filler and
  // are ignored.
  if (b[0] == 1) d.default_ = readRgb(b.subspan(1));
  if (b[4] == 1) d.override = readRgb(b.subspan(5));
  return d;
}

// The fields of the terminal record, in the order written.
struct TerminalRecord {
  uint16_t cols = 0, rows = 0;
  uint32_t width_px = 0, height_px = 0;
  ::brivant::terminal::ScrollingRegion region;
  uint8_t status_display = 0;
  uint16_t active_key = 0, screen_count = 0;
  uint32_t previous = 0;
  uint8_t style_default = 0, cursor_shape = 0, cursor_blink = 0, redraw = 0, mok2 = 0;
  uint8_t mouse_event = 0, mouse_format = 0, shift_capture = 0, pointer = 0, bit13 = 0;
  uint64_t modes = 0, saved = 0, defaults = 0;
  color::DynamicRGB bg, fg, cursor;
  uint64_t max_bytes = 0, max_rows = 0;
};

// Reads the fixed-size front of the record. It refuses a zero size and a screen count other than 1
// or 2; other values that are out of range are kept as read and replaced by readTerminal when it
// applies them.
Result<TerminalRecord> readTerminalFields(Reader& r) {
  TerminalRecord f;
  f.cols = BRIVANT_TRY(r.u16());
  f.rows = BRIVANT_TRY(r.u16());
  f.width_px = BRIVANT_TRY(r.u32());
  f.height_px = BRIVANT_TRY(r.u32());
  f.region.top = BRIVANT_TRY(r.u16());
  f.region.bottom = BRIVANT_TRY(r.u16());
  f.region.left = BRIVANT_TRY(r.u16());
  f.region.right = BRIVANT_TRY(r.u16());
  f.status_display = BRIVANT_TRY(r.u8());
  f.active_key = BRIVANT_TRY(r.u16());
  f.screen_count = BRIVANT_TRY(r.u16());
  f.previous = BRIVANT_TRY(r.u32());
  f.style_default = BRIVANT_TRY(r.u8());
  f.cursor_shape = BRIVANT_TRY(r.u8());
  f.cursor_blink = BRIVANT_TRY(r.u8());
  f.redraw = BRIVANT_TRY(r.u8());
  f.mok2 = BRIVANT_TRY(r.u8());
  f.mouse_event = BRIVANT_TRY(r.u8());
  f.mouse_format = BRIVANT_TRY(r.u8());
  f.shift_capture = BRIVANT_TRY(r.u8());
  f.pointer = BRIVANT_TRY(r.u8());
  f.bit13 = BRIVANT_TRY(r.u8());
  f.modes = BRIVANT_TRY(r.u64()) & kModeMask;
  f.saved = BRIVANT_TRY(r.u64()) & kModeMask;
  f.defaults = BRIVANT_TRY(r.u64()) & kModeMask;
  f.bg = BRIVANT_TRY(readDynamic(r));
  f.fg = BRIVANT_TRY(readDynamic(r));
  f.cursor = BRIVANT_TRY(readDynamic(r));
  f.max_bytes = BRIVANT_TRY(r.u64());
  f.max_rows = BRIVANT_TRY(r.u64());
  if (f.cols == 0 || f.rows == 0) return fail(Error::InvalidDimensions);
  if (f.screen_count != 1 && f.screen_count != 2) return fail(Error::InvalidScreenCount);
  return f;
}

// The stream writes "no limit" as the largest u64, while the options express it as an empty
// optional.
std::optional<uint64_t> limitOf(uint64_t v) {
  if (v == UINT64_MAX) return std::nullopt;
  return v;
}

// The terminal record's remaining fields go straight into the new terminal.
Result<Terminal*> readTerminal(Reader& r, Allocator alloc, lib::Io io, uint64_t image_limit) {
  const TerminalRecord f = BRIVANT_TRY(readTerminalFields(r));
  // Rounded up to whole bytes, as written: 81 columns need (81 + 7) / 8 = 11.
  const auto tabs = BRIVANT_TRY(r.take((size_t{f.cols} + 7) / 8));
  const auto pal = BRIVANT_TRY(r.take(768));
  color::Palette defaults;
  for (size_t i = 0; i < 256; i++) defaults[i] = readRgb(pal.subspan(3 * i));
  std::array<uint64_t, 4> mask{};
  for (auto& m : mask) m = BRIVANT_TRY(r.u64());

  ::brivant::terminal::TerminalOptions opts;
  opts.cols = f.cols;
  opts.rows = f.rows;
  opts.max_scrollback_bytes = limitOf(f.max_bytes);
  opts.max_scrollback_rows = limitOf(f.max_rows);
  opts.image_limit = image_limit;
  opts.default_modes = f.defaults;
  // An unknown cursor shape falls back to 1 and does not fail the whole restore.
  opts.cursor_style = f.cursor_shape <= 3 ? f.cursor_shape : 1;
  opts.cursor_blink = readOptionalBool(f.cursor_blink);
  auto made = Terminal::create(io, alloc, opts);
  if (!made)
    return fail(made.error() == Error::InvalidValue ? Error::InvalidDimensions : made.error());
  Terminal* t = *made;
  // The steps that can still fail once the terminal exists are gathered in one lambda, so that a
  // single place destroys the terminal when any of them does.
  auto rest = [&]() -> Result<void> {
    BRIVANT_TRY(t->colors.palette.changeDefault(alloc, defaults));
    for (size_t i = 0; i < 256; i++) {
      // Entry i is bit i mod 64 of word i / 64: entry 130 is bit 2 of word 2. The triples carry no
      // index, so this loop must go through the entries in the writer's order.
      if ((mask[i >> 6] >> (i & 63)) & 1) {
        const auto b = BRIVANT_TRY(r.take(3));
        t->colors.palette.set(static_cast<uint8_t>(i), readRgb(b));
      }
    }
    for (auto* s : {&t->pwd, &t->title}) {
      const uint32_t len = BRIVANT_TRY(r.u32());
      const auto bytes = BRIVANT_TRY(r.take(len));
      // An empty string leaves the list empty, without even the closing zero byte that other
      // strings get.
      if (len > 0) {
        BRIVANT_TRY(s->appendSlice(bytes));
        BRIVANT_TRY(s->append(0));
      }
    }
    return {};
  };
  if (auto ok = rest(); !ok) {
    Terminal::destroy(t);
    return fail(ok.error());
  }
  t->width_px = f.width_px;
  t->height_px = f.height_px;
  // Bad bounds are not an error. The vertical and the horizontal pair are judged separately, and a
  // pair that fails keeps what the new terminal started with.
  if (f.region.top <= f.region.bottom && f.region.bottom < f.rows) {
    t->scrolling_region.top = f.region.top;
    t->scrolling_region.bottom = f.region.bottom;
  }
  if (f.region.left <= f.region.right && f.region.right < f.cols) {
    t->scrolling_region.left = f.region.left;
    t->scrolling_region.right = f.region.right;
  }
  t->status_display = f.status_display == 1 ? 1 : 0;
  // The alternate screen can be active only if the stream has two screens. This sets just the key;
  // readyInner sets the matching screen pointer once the screens are in place.
  t->screens.active_key =
      (f.active_key == 1 && f.screen_count == 2) ? ScreenKey::alternate : ScreenKey::primary;
  // Also filters out the 0xFFFFFFFF that stands for no character.
  if (f.previous < 0x110000 && (f.previous < 0xD800 || f.previous > 0xDFFF)) {
    t->previous_char = f.previous;
  }
  t->cursor_style_is_default = f.style_default != 0;
  // Here and in the lines below, numbers outside an enum's range are replaced by a fallback before
  // the cast, so a newer or damaged stream cannot create a value that other code does not handle.
  t->setShellRedraw(f.redraw <= 2 ? f.redraw : 0);
  if (f.mok2 == 1) t->flags |= Terminal::kModifyOtherKeys2;
  t->setMouseEvent(static_cast<Terminal::MouseEvent>(f.mouse_event <= 4 ? f.mouse_event : 0));
  t->setMouseFormat(static_cast<Terminal::MouseFormat>(f.mouse_format <= 4 ? f.mouse_format : 0));
  t->setMouseShiftCapture(f.shift_capture == 1   ? Terminal::MouseShiftCapture::false_
                          : f.shift_capture == 2 ? Terminal::MouseShiftCapture::true_
                                                 : Terminal::MouseShiftCapture::unset);
  t->mouse_shape = static_cast<::brivant::terminal::mouse::Shape>(f.pointer <= 33 ? f.pointer : 8);
  if (f.bit13 == 1) t->status_flags |= kFlagBit13;
  // Written back after the terminal's own initialisation, which derives DEC 12 (cursor
  // blinking) from the blink default and would otherwise lose the restored value.
  t->modes.values = f.modes;
  t->modes.saved = f.saved;
  t->modes.defaults = f.defaults;
  t->colors.background = f.bg;
  t->colors.foreground = f.fg;
  t->colors.cursor = f.cursor;
  // Clears the stops the new terminal came with; otherwise they would mix with the recorded ones.
  t->tabstops.clearAll();
  for (size_t c = 0; c < f.cols; c++) {
    if ((tabs[c / 8] >> (c % 8)) & 1) t->tabstops.set(c);
  }
  return t;
}

// One screen record after reading, with doubtful values already replaced. The link fields at the
// end point into the source buffer, which must outlive this object until readScreenGroup has used
// them.
struct ScreenRecord {
  uint16_t key = 0;
  uint16_t active_pages = 0;
  uint64_t rows_above = 0;
  uint16_t cx = 0, cy = 0;
  uint8_t shape = 1, flags = 0;
  ::brivant::terminal::style::Style pen;
  uint32_t next_link = 0;
  cs::CharsetState charset;
  uint8_t protection = 0, kb_idx = 0;
  std::array<uint8_t, 8> kb{};
  Screen::PromptSettings::Click click = Screen::PromptSettings::Click::none;
  uint32_t click_value = 0;
  std::optional<Screen::SavedCursor> saved;
  // The cursor hyperlink, views into the record.
  uint8_t link_kind = 0;
  uint32_t link_number = 0;
  std::span<const uint8_t> link_id, link_uri;
};

// Reads the kind byte, then a number (kind 1) or an explicit id (kind 2), then the URI. The kind
// is stored last, so a link that breaks off halfway counts as no link.
Result<void> readCursorLink(Reader& r, ScreenRecord& s) {
  const uint8_t kind = BRIVANT_TRY(r.u8());
  if (kind == 0) return {};
  auto rest = [&]() -> Result<void> {
    if (kind > 2) return fail(Error::InvalidKind);
    if (kind == 1) {
      s.link_number = BRIVANT_TRY(r.u32());
    } else {
      const uint32_t n = BRIVANT_TRY(r.u32());
      s.link_id = BRIVANT_TRY(r.take(n));
      if (n == 0) return fail(Error::InvalidExplicitId);
    }
    const uint32_t n = BRIVANT_TRY(r.u32());
    s.link_uri = BRIVANT_TRY(r.take(n));
    if (n == 0) return fail(Error::InvalidUri);
    s.link_kind = kind;
    return {};
  };
  if (!rest()) {
    // A damaged cursor hyperlink is dropped with the rest of the payload.
    s.link_kind = 0;
    // Reading to the end keeps the caller's finish() working, so the CRC is still checked. If the
    // source itself is too short, this fails as well.
    BRIVANT_TRY(r.skipRest());
  }
  return {};
}

// Only an impossible key or a short or unreadable payload makes this fail. Cursor shape,
// protection mode and keyboard index fall back to 1, 0 and 0 when out of range, and keyboard flags
// are cut to 5 bits.
Result<ScreenRecord> readScreen(Reader& r) {
  ScreenRecord s;
  s.key = BRIVANT_TRY(r.u16());
  if (s.key >= 2) return fail(Error::InvalidKey);
  s.active_pages = BRIVANT_TRY(r.u16());
  s.rows_above = BRIVANT_TRY(r.u64());
  s.cx = BRIVANT_TRY(r.u16());
  s.cy = BRIVANT_TRY(r.u16());
  const uint8_t shape = BRIVANT_TRY(r.u8());
  s.shape = shape <= 3 ? shape : 1;
  s.flags = BRIVANT_TRY(r.u8());
  // A style that decodes to nothing becomes the default style, while a read error still ends the
  // function.
  s.pen = BRIVANT_TRY(style::decodeOrNull(r)).value_or(::brivant::terminal::style::Style{});
  s.next_link = BRIVANT_TRY(r.u32());
  s.charset = readCharsetWord(BRIVANT_TRY(r.u16()));
  const uint8_t prot = BRIVANT_TRY(r.u8());
  s.protection = prot <= 2 ? prot : 0;
  const uint8_t idx = BRIVANT_TRY(r.u8());
  s.kb_idx = idx <= 7 ? idx : 0;
  for (auto& f : s.kb) f = BRIVANT_TRY(r.u8()) & 31;
  const uint8_t click = BRIVANT_TRY(r.u8());
  const uint8_t value = BRIVANT_TRY(r.u8());
  // The value's range depends on the mode: 0 or 1 for mode 1, 0 to 3 for mode 2. A pair that does
  // not fit, such as mode 1 with value 2, leaves click handling off.
  if ((click == 1 && value <= 1) || (click == 2 && value <= 3)) {
    s.click = static_cast<Screen::PromptSettings::Click>(click);
    s.click_value = value;
  }
  if (BRIVANT_TRY(r.u8()) != 0) {
    Screen::SavedCursor sc;
    sc.x = BRIVANT_TRY(r.u16());
    sc.y = BRIVANT_TRY(r.u16());
    sc.style = BRIVANT_TRY(style::decodeOrNull(r)).value_or(::brivant::terminal::style::Style{});
    const uint8_t f = BRIVANT_TRY(r.u8());
    // These bits follow the saved cursor's own order: 1 protection, 2 pending wrap, 4 origin.
    sc.protected_ = f & 1;
    sc.pending_wrap = f & 2;
    sc.origin = f & 4;
    sc.charset = readCharsetWord(BRIVANT_TRY(r.u16()));
    s.saved = sc;
  }
  BRIVANT_TRY(readCursorLink(r, s));
  return s;
}

// Decodes one page record into a new, unlinked node of the list. The page must be as wide as
// the terminal: a page of another width would break every row operation on the screen.
Result<PageList::Node*> decodePageNode(record::Source& src, const record::Header& h, PageList& list,
                                       uint16_t cols, Allocator alloc) {
  auto dec = BRIVANT_TRY(page::Decoder::init(src, h));
  if (dec.header().cols != cols) return fail(Error::InvalidPageColumns);
  PageList::Node* node = BRIVANT_TRY(list.createPage(dec.capacity()));
  if (auto r = dec.decode(node->page, alloc); !r) {
    // The node is not linked anywhere yet, so nobody else would release it.
    list.destroyNode(node);
    return fail(r.error());
  }
  return node;
}

// Frees pages that are chained together but not yet part of the list. The next pointer is read
// before its node goes away, and a null start does nothing.
void destroyChain(PageList& list, PageList::Node* first) {
  while (first != nullptr) {
    PageList::Node* next = first->next;
    list.destroyNode(first);
    first = next;
  }
}

bool listHasSemanticPrompt(const PageList& list) {
  for (const PageList::Node* n = list.first; n != nullptr; n = n->next) {
    if (page::hasSemanticPrompt(n->page)) return true;
  }
  return false;
}

// Builds a screen from its record and pages (the records after its screen record).
Result<Screen*> readScreenGroup(record::Source& src, Allocator alloc, lib::Io io, Terminal& t,
                                const ScreenRecord& rec, uint64_t image_limit) {
  ::brivant::terminal::ScreenOptions so;
  so.cols = t.cols;
  so.rows = t.rows;
  so.image_limit = image_limit;
  // The primary screen still in the terminal was created from the terminal record and carries the
  // limits, so it must not be removed before this function has run.
  if (rec.key == 0) {
    const auto& lim = t.screens.get(ScreenKey::primary)->page_list.limits;
    so.max_scrollback_bytes = limitOf(lim.max_bytes);
    so.max_scrollback_rows = limitOf(lim.max_rows);
  } else {
    so.max_scrollback_bytes = 0;
    so.max_scrollback_rows = 0;
  }
  Screen* s = BRIVANT_TRY(Screen::create(io, alloc, so));
  PageList& list = s->page_list;
  PageList::Node* first = nullptr;
  PageList::Node* last = nullptr;
  uint64_t total = 0;
  // The pages are chained beside the list and not into it, so a failure can drop them while the
  // new screen is still whole.
  auto pages = [&]() -> Result<void> {
    for (uint32_t i = 0; i < rec.active_pages; i++) {
      const record::Header h = BRIVANT_TRY(record::nextHeader(src));
      PageList::Node* n = BRIVANT_TRY(decodePageNode(src, h, list, t.cols, alloc));
      n->prev = last;
      if (last != nullptr) {
        last->next = n;
      } else {
        first = n;
      }
      last = n;
      total += n->page.size.rows;
    }
    if (first == nullptr) return fail(Error::NoPages);
    // The active area needs a row for each line of the terminal: pages of 10 and 12 rows are too
    // few for 24 lines.
    if (total < t.rows) return fail(Error::InsufficientRows);
    return {};
  };
  if (auto r = pages(); !r) {
    destroyChain(list, first);
    Screen::destroy(s);
    return fail(r.error());
  }

  // The fresh pages take the place of the screen's initial ones.
  PageList::Node* old = list.first;
  // The new pages are already in the byte count, so the initial ones are taken off here. This has
  // to happen before they are released, because their sizes are read from the nodes.
  for (PageList::Node* n = old; n != nullptr; n = n->next) {
    const uint64_t b = PageList::bufferBytes(n);
    list.page_bytes = list.page_bytes >= b ? list.page_bytes - b : 0;
  }
  PageList::releasePages(list.pool, old);
  list.first = first;
  list.last = last;
  list.total_rows = total;
  list.viewport = PageList::Viewport::active;
  list.viewport_offset.reset();
  list.bumpGeneration();
  const PageList::Pin top = list.activeTop();
  // The tracked pins still point into the pages just released, so all of them move to the top of
  // the active area. The cursor's pin then gets its real place below.
  for (PageList::Pin* p : list.tracked_pins) *p = top;

  auto& c = s->cursor;
  // Positions outside the screen are pulled in: row 30 on a 24-line terminal becomes row 23.
  const uint16_t y = std::min<uint16_t>(rec.cy, static_cast<uint16_t>(t.rows - 1));
  PageList::Pin at = top.down(y).value_or(top);
  const uint16_t x = std::min<uint16_t>(rec.cx, static_cast<uint16_t>(at.node->page.size.cols - 1));
  at.x = x;
  *c.page_pin = at;
  s->cursorReload();
  // A pending wrap stays where it was recorded: output leaves one at a right margin, and a
  // back tab keeps it wherever it moves the cursor. Only a cursor the clamp moved loses it, unless
  // it lands on the last column.
  c.pending_wrap = (rec.flags & 1) && (x == t.cols - 1 || (x == rec.cx && y == rec.cy));
  c.protected_ = rec.flags & 2;
  // Two bits can hold 3, which is no valid content and is read as plain output.
  const uint8_t sem = (rec.flags >> 2) & 3;
  c.semantic_content = sem <= 2 ? static_cast<::brivant::terminal::page::SemanticContent>(sem)
                                : ::brivant::terminal::page::SemanticContent::output;
  c.semantic_ends_at_newline = rec.flags & 16;
  c.visual_style = static_cast<::brivant::terminal::CursorStyle>(rec.shape);
  c.next_link_id = rec.next_link;
  s->charset = rec.charset;
  s->protection_mode = static_cast<Screen::ProtectionMode>(rec.protection);
  s->keyboard_flags.idx = rec.kb_idx;
  s->keyboard_flags.stack = rec.kb;
  s->prompt_settings.click = rec.click;
  s->prompt_settings.click_value = rec.click_value;
  if (rec.saved) {
    Screen::SavedCursor sc = *rec.saved;
    // A saved cursor that had to be moved keeps its pending wrap only on the last column. On
    // 80x24, (100, 5) becomes (79, 5) and keeps it, while (5, 40) becomes (5, 23) and loses it.
    const bool clamped = sc.x > t.cols - 1 || sc.y > t.rows - 1;
    sc.x = std::min<uint16_t>(sc.x, static_cast<uint16_t>(t.cols - 1));
    sc.y = std::min<uint16_t>(sc.y, static_cast<uint16_t>(t.rows - 1));
    if (clamped && sc.x < t.cols - 1) sc.pending_wrap = false;
    s->saved_cursor = sc;
  }
  auto pen = [&]() -> Result<void> {
    c.style = rec.pen;
    BRIVANT_TRY(s->manualStyleUpdate());
    if (rec.link_kind == 1) {
      // The counter is lent to the link for one call so that the link gets its recorded number.
      // With number 7 and counter 12, the link starts with 7 and the counter then goes back to 12.
      // The result is checked only afterwards, so the counter is put back on failure too.
      const uint32_t keep = c.next_link_id;
      c.next_link_id = rec.link_number;
      auto r = s->startHyperlink(rec.link_uri, std::nullopt);
      c.next_link_id = keep;
      BRIVANT_TRY(r);
    } else if (rec.link_kind == 2) {
      BRIVANT_TRY(s->startHyperlink(rec.link_uri, rec.link_id));
    }
    return {};
  };
  if (auto r = pen(); !r) {
    Screen::destroy(s);
    return fail(r.error());
  }
  // Not stored in the stream but worked out from the cursor and the pages. historyPage may still
  // turn it on when an older page holds a prompt.
  s->prompt_settings.seen =
      c.semantic_content == ::brivant::terminal::page::SemanticContent::prompt ||
      listHasSemanticPrompt(list);
  return s;
}

}  // namespace

// May be called once per decoder. Whatever the outcome, the state leaves start, so a second call
// trips the assertion, and after a failure next reports DecoderFailed.
Result<Decoded> Decoder::ready(Allocator alloc, lib::Io io, const ReadyOptions& opts) {
  BRIVANT_ASSERT(state_ == State::start);
  auto r = readyInner(alloc, io, opts);
  state_ = r ? State::history : State::failed;
  return r;
}

Result<Decoded> Decoder::readyInner(Allocator alloc, lib::Io io, const ReadyOptions& opts) {
  record::Source& src = *src_;
  const auto magic = BRIVANT_TRY(src.take(8));
  if (std::memcmp(magic.data(), record::kMagic.data(), 8) != 0) return fail(Error::InvalidMagic);
  const auto version = BRIVANT_TRY(src.take(2));
  if ((version[0] | version[1] << 8) != record::kVersion) return fail(Error::UnsupportedVersion);

  const uint64_t image_limit = opts.image_limit.value_or(kDefaultImageLimit);
  Decoded out;
  // Fills out piece by piece. On any error the caller part below releases whatever has been built
  // so far.
  auto build = [&]() -> Result<void> {
    record::Header h = BRIVANT_TRY(record::nextHeader(src));
    Reader tr = BRIVANT_TRY(record::expect(src, h, SnapshotRecordTag::terminal));
    // The record's screen count decides the screen groups that follow.
    uint16_t screen_count = 0;
    {
      // A copy of the reader has its own position, and the source moves only at finish(), so
      // looking ahead does not disturb tr. After the columns and rows, the 19 bytes skipped are
      // pixel sizes (8), region (8), status display (1) and active key (2).
      Reader peek = tr;
      BRIVANT_TRY(peek.skip(2));
      const uint16_t rows = BRIVANT_TRY(peek.u16());
      BRIVANT_TRY(peek.skip(19));
      screen_count = BRIVANT_TRY(peek.u16());
      // The screens' pages must cover every row (3 bytes a row at the least) in what follows
      // the record: a record claiming more is refused before the terminal is built.
      const uint64_t after = src.remaining() - std::min<uint64_t>(h.length, src.remaining());
      // For 1000 rows and two screens, at least 6000 bytes must follow. A count above 2 is capped
      // here and refused later by readTerminalFields.
      if (uint64_t{rows} * 3 * std::min<uint16_t>(screen_count, 2) > after) {
        return fail(Error::EndOfStream);
      }
    }
    out.terminal = BRIVANT_TRY(readTerminal(tr, alloc, io, image_limit));
    // The CRC is compared only now, after the fields were used; a mismatch destroys the new
    // terminal through out.deinit.
    BRIVANT_TRY(tr.finish());
    Terminal& t = *out.terminal;
    const ScreenKey active_key = t.screens.active_key;
    if (screen_count == 2) {
      // A placeholder, replaced by its screen group below.
      ::brivant::terminal::ScreenOptions so;
      so.cols = t.cols;
      so.rows = t.rows;
      so.max_scrollback_bytes = 0;
      t.screens.screens[1] = BRIVANT_TRY(Screen::create(io, alloc, so));
    }
    // h always holds the header that has been read but not yet handled. Each pass of the loop
    // leaves the following one in it: another screen, or the continuation.
    h = BRIVANT_TRY(record::nextHeader(src));
    for (uint16_t i = 0; i < screen_count; i++) {
      Reader sr = BRIVANT_TRY(record::expect(src, h, SnapshotRecordTag::screen));
      const ScreenRecord rec = BRIVANT_TRY(readScreen(sr));
      BRIVANT_TRY(sr.finish());
      if (rec.active_pages == 0) return fail(Error::InvalidPageCount);
      const auto key = static_cast<ScreenKey>(rec.key);
      // With a single screen no placeholder was made, so a group for the alternate screen is
      // refused here.
      if (t.screens.get(key) == nullptr) return fail(Error::UnexpectedScreenKey);
      if (restored_ & (1u << rec.key)) return fail(Error::DuplicateScreen);
      // The replacement is complete before the old screen is removed, so an error leaves the
      // terminal with a screen that can still be destroyed normally.
      Screen* s = BRIVANT_TRY(readScreenGroup(src, alloc, io, t, rec, image_limit));
      t.screens.remove(key);
      t.screens.screens[rec.key] = s;
      restored_ |= static_cast<uint8_t>(1u << rec.key);
      out.summary.rows_above_active[rec.key] = rec.rows_above;
      h = BRIVANT_TRY(record::nextHeader(src));
      if (h.tag == static_cast<uint16_t>(SnapshotRecordTag::kitty_state)) {
        Reader kr = Reader::initHeader(src, h);
        const uint16_t kkey = BRIVANT_TRY(kr.u16());
        if (kkey >= 2 || kkey != rec.key) return fail(Error::UnexpectedKittyKey);
        BRIVANT_TRY(kitty::decodeState(kr, alloc, *s));
        BRIVANT_TRY(kr.finish());
        h = BRIVANT_TRY(record::nextHeader(src));
      }
    }
    // Looked up only now, because the groups above have replaced the screens that an earlier
    // pointer would refer to.
    t.screens.active = t.screens.get(active_key);

    if (h.tag != static_cast<uint16_t>(SnapshotRecordTag::continuation))
      return fail(Error::UnexpectedRecordTag);
    // Tested on the header alone, before anything is read or allocated.
    if (h.length > opts.continuation_limit) return fail(Error::ContinuationLimitExceeded);
    Reader cr = Reader::initHeader(src, h);
    const auto bytes = BRIVANT_TRY(cr.take(h.length));
    BRIVANT_TRY(cr.finish());
    if (!bytes.empty()) {
      // The bytes read are a view into the source, so they are copied for the caller to keep.
      out.continuation = BRIVANT_TRY(alloc.alloc<uint8_t>(bytes.size()));
      std::memcpy(out.continuation.data(), bytes.data(), bytes.size());
      BRIVANT_TRY(stream_continuation::validate(out.continuation));
    }
    h = BRIVANT_TRY(record::nextHeader(src));
    Reader rr = BRIVANT_TRY(record::expect(src, h, SnapshotRecordTag::ready));
    BRIVANT_TRY(rr.finish());

    // Taken once both screens are final. next compares these generations to notice a screen
    // replaced in the meantime, and the summary counts the payload bytes that images and animation
    // frames still wait for.
    for (uint32_t k = 0; k < 2; k++) {
      if (!(restored_ & (1u << k))) continue;
      const auto key = static_cast<ScreenKey>(k);
      generations_[k] = t.screens.generation(key);
      auto& storage = t.screens.get(key)->image_storage;
      image_generations_[k] = storage.generation;
      out.summary.images[k] = storage.images.size();
      for (auto& e : storage.images) {
        const auto& img = e.value;
        if (img.data.pending) out.summary.pending_payload_bytes[k] += img.data.pending_len;
        if (img.animation == nullptr) continue;
        for (const auto& f : img.animation->frames.items()) {
          if (f.data.pending) out.summary.pending_payload_bytes[k] += f.data.pending_len;
        }
      }
    }
    // One history record per restored screen: with both bits set the mask is 3 and the count is 2.
    history_expected_ = static_cast<uint64_t>(std::popcount(restored_));
    columns_ = t.cols;
    compress_ = opts.compress;
    out.summary.restored = restored_;
    return {};
  };
  if (auto r = build(); !r) {
    out.deinit(alloc);
    return fail(r.error());
  }
  return out;
}

// Gives null if the screen was not restored, is gone or has been replaced since ready, so late
// data never lands on a different screen.
Screen* Decoder::restoredScreen(Terminal& t, uint32_t key) const {
  if (key >= 2 || !(restored_ & (1u << key))) return nullptr;
  const auto k = static_cast<ScreenKey>(key);
  Screen* s = t.screens.get(k);
  if (s == nullptr || t.screens.generation(k) != generations_[key]) return nullptr;
  return s;
}

// A failure is final: later calls return DecoderFailed. After the end record, calls keep returning
// an empty step.
Result<Decoder::Step> Decoder::next(Allocator alloc, Terminal& t) {
  switch (state_) {
    case State::start:
      return fail(Error::DecoderNotReady);
    case State::failed:
      return fail(Error::DecoderFailed);
    case State::finished:
      return Step{};
    case State::history:
      break;
  }
  auto r = nextInner(alloc, t);
  if (!r) state_ = State::failed;
  return r;
}

// Handles records until one yields a step; a history record only sets up its page count and loops
// on. An error or a header left over from the previous step is used up before the source is read
// again.
Result<Decoder::Step> Decoder::nextInner(Allocator alloc, Terminal& t) {
  record::Source& src = *src_;
  for (;;) {
    if (deferred_) return fail(*deferred_);
    record::Header h;
    if (pending_) {
      h = *pending_;
      pending_.reset();
    } else {
      h = BRIVANT_TRY(record::nextHeader(src));
    }
    // Tested before the page count, so image payloads may stand between history pages without
    // counting as one of them.
    if (h.tag == static_cast<uint16_t>(SnapshotRecordTag::kitty_payload)) {
      Reader r = Reader::initHeader(src, h);
      const uint16_t key = BRIVANT_TRY(r.u16());
      if (key >= 2) return fail(Error::UnexpectedKittyKey);
      // No finish() follows here, so decodePayload has to complete the record itself, also when it
      // is handed a null screen.
      BRIVANT_TRY(kitty::decodePayload(r, alloc, restoredScreen(t, key), image_generations_[key]));
      if (!(restored_ & (1u << key))) return fail(Error::UnexpectedKittyKey);
      Step s;
      s.more = true;
      s.image = true;
      return s;
    }
    if (current_ && current_->pages_left > 0) {
      // historyPage takes its header from here, and it clears the slot before storing the one that
      // follows the page.
      pending_ = h;
      return historyPage(alloc, t);
    }
    if (history_expected_ > 0) {
      Reader r = BRIVANT_TRY(record::expect(src, h, SnapshotRecordTag::history));
      const uint16_t key = BRIVANT_TRY(r.u16());
      if (key >= 2) return fail(Error::InvalidKey);
      const uint32_t pages = BRIVANT_TRY(r.u32());
      BRIVANT_TRY(r.finish());
      if (!(restored_ & (1u << key))) return fail(Error::UnexpectedHistoryKey);
      if (history_seen_ & (1u << key)) return fail(Error::DuplicateHistory);
      history_seen_ |= static_cast<uint8_t>(1u << key);
      current_ = Current{key, pages, true};
      // Counts records and not pages. The end record is accepted only once this is zero and the
      // current record has no pages left.
      history_expected_--;
      continue;
    }
    Reader r = BRIVANT_TRY(record::expect(src, h, SnapshotRecordTag::end));
    BRIVANT_TRY(r.finish());
    state_ = State::finished;
    return Step{};
  }
}

Result<Decoder::Step> Decoder::historyPage(Allocator alloc, Terminal& t) {
  record::Source& src = *src_;
  const record::Header h = *pending_;
  pending_.reset();
  Current& cur = *current_;
  cur.pages_left--;
  // A change of width makes the remaining pages unfit for the screen. Once usable is false it
  // stays so for this history record, since a page added after a skipped one would leave a gap.
  Screen* s = cur.usable && t.cols == columns_ ? restoredScreen(t, cur.key) : nullptr;
  Step step;
  step.more = true;
  PageList::Node* applied = nullptr;
  if (s == nullptr) {
    cur.usable = false;
    Reader r = BRIVANT_TRY(record::expect(src, h, SnapshotRecordTag::page));
    // A skipped page is still read and its CRC checked, which keeps the source at the start of the
    // next record.
    BRIVANT_TRY(r.skipRest());
    BRIVANT_TRY(r.finish());
  } else {
    PageList& list = s->page_list;
    PageList::Node* node = BRIVANT_TRY(decodePageNode(src, h, list, columns_, alloc));
    // createPage counted the buffer already (wrapping if the count was near its limit); `base`
    // is the count without this page, restored when the page is refused.
    const uint64_t rows = node->page.size.rows;
    const uint64_t buffer = PageList::bufferBytes(node);
    // Unsigned subtraction undoes even a wrapped count: 10 below the maximum plus 30 wraps to 19,
    // and 19 minus 30 is 10 below the maximum again.
    const uint64_t base = list.page_bytes - buffer;
    auto refuse = [&](Error e) -> Result<Step> {
      list.destroyNodeExt(node, nullptr);
      list.page_bytes = base;
      return fail(e);
    };
    if (list.total_rows > UINT64_MAX - rows) return refuse(Error::RowCountOverflow);
    if (base > UINT64_MAX - buffer) return refuse(Error::PageSizeOverflow);
    // The byte count already includes this page but the row count does not, so only the latter
    // adds it. With 1020 rows on a 24-row screen and a limit of 1000, a 50-row page gives 1020 +
    // 50 - 24 = 1046 and is dropped.
    bool over = false;
    // History beyond the screen's scrollback limits is dropped, oldest pages last in the
    // stream: the rest of this history record is skipped.
    if (list.page_bytes > list.limits.effectiveBytes() ||
        list.total_rows + rows - list.rows > list.limits.effectiveRows()) {
      over = true;
    }
    if (over) {
      list.destroyNode(node);
      cur.usable = false;
    } else {
      // The list is never empty here, since ready refuses a screen without pages, so list.first
      // can be used directly.
      node->next = list.first;
      node->prev = nullptr;
      list.first->prev = node;
      list.first = node;
      list.total_rows += rows;
      // A stored offset counts rows from the top of the list. With 50 rows added above, offset 10
      // becomes 60 and the view stays on the same text.
      if (list.viewport == PageList::Viewport::pin && list.viewport_offset) {
        *list.viewport_offset += rows;
      }
      list.bumpGeneration();
      if (page::hasSemanticPrompt(node->page)) s->prompt_settings.seen = true;
      step.screen = cur.key;
      applied = node;
    }
  }
  // Compressed once its placements hold their pins (pins never need the page's contents).
  const auto compressApplied = [&] {
    // The page holding the top of the viewport is left uncompressed.
    if (applied != nullptr && compress_ &&
        s->page_list.getTopLeft(PointTag::viewport).node != applied) {
      s->page_list.compressPage(applied);
    }
  };
  // What follows this page: its kitty placements (not restored yet: checked and dropped) or
  // the next record, held for the next step.
  auto nh = record::nextHeader(src);
  if (!nh) {
    // The page has already been applied, so this step is still reported as done, and the error
    // comes out of the next call.
    deferred_ = nh.error();
    compressApplied();
    return step;
  }
  if (nh->tag == static_cast<uint16_t>(SnapshotRecordTag::kitty_placements)) {
    Reader r = Reader::initHeader(src, *nh);
    const uint16_t key = BRIVANT_TRY(r.u16());
    if (key >= 2 || key != cur.key) return fail(Error::UnexpectedKittyKey);
    // For a page that was dropped, null goes in for both screen and page, so the record is read
    // without being tied to anything.
    BRIVANT_TRY(kitty::decodeHistoryPlacements(r, alloc, applied != nullptr ? s : nullptr, applied,
                                               image_generations_[cur.key]));
    BRIVANT_TRY(r.finish());
  } else {
    // The source has already moved past this header, so it must be kept or the next step would
    // start inside the record.
    pending_ = *nh;
  }
  compressApplied();
  return step;
}

}  // namespace brivant::terminal::snapshot::snapshot
