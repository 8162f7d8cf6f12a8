// Test helpers for snapshots: terminals driven through the C interface, their snapshots, and a
// fingerprint of everything a snapshot must carry, so that two terminals can be compared.
#pragma once

#include <brivant/vt.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "c/terminal.h"
#include "format/Writer.h"
#include "format/formatter.h"

namespace brivant::terminal::snapshot::test {

namespace ct = ::brivant::terminal::c::terminal;

inline void write(BrivantTerminal* t, std::string_view s) {
  // The length goes along with the pointer, so the text may hold zero bytes and needs no
  // terminator.
  brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The snapshot of a terminal; empty when encoding failed (the result in *rc).
inline std::vector<uint8_t> encode(BrivantTerminal* t, BrivantResultCode* rc = nullptr) {
  size_t len = 0;
  // With no buffer the call can only report the length it needs, and BRIVANT_OUT_OF_SPACE is the
  // expected answer here. With any other result the second call is skipped, the vector stays empty
  // and that result goes to *rc.
  BrivantResultCode r = brivant_snapshot_encode_buf(t, nullptr, 0, &len);
  std::vector<uint8_t> out;
  if (r == BRIVANT_OUT_OF_SPACE) {
    out.resize(len);
    r = brivant_snapshot_encode_buf(t, out.data(), out.size(), &len);
    // On success the vector is cut to the length actually written. On failure it is emptied, so
    // half-written bytes never reach the caller.
    out.resize(r == BRIVANT_SUCCESS ? len : 0);
  }
  if (rc != nullptr) *rc = r;
  return out;
}

// Settings for decode(), which hands each of them to the decoder before it runs.
struct DecodeOptions {
  bool keep_continuation = false;
  bool compress = false;
  uint64_t continuation_limit = 0x4100000;
};

// Runs one decoder from creation to release over the given bytes and returns the first failing
// result of creating or decoding. A null allocator is passed on as it is. On success the terminal
// in *out belongs to the caller.
inline BrivantResultCode decode(const std::vector<uint8_t>& bytes, BrivantTerminal** out,
                                DecodeOptions o = {}, const BrivantCAllocator* a = nullptr) {
  BrivantSnapshotDecoder* d = nullptr;
  BrivantResultCode rc = brivant_snapshot_decoder_new_buf(a, &d, bytes.data(), bytes.size());
  if (rc != BRIVANT_SUCCESS) return rc;
  // The setter takes an untyped address, so the variable behind it must have the option's own
  // type: bool for these two, uint64_t for the limit. They must be set before the decode call to
  // affect it.
  const bool keep = o.keep_continuation, compress = o.compress;
  brivant_snapshot_decoder_set(d, BRIVANT_SNAPSHOT_DECODER_KEEP_CONTINUATION, &keep);
  brivant_snapshot_decoder_set(d, BRIVANT_SNAPSHOT_DECODER_COMPRESS_HISTORY, &compress);
  brivant_snapshot_decoder_set(d, BRIVANT_SNAPSHOT_DECODER_CONTINUATION_LIMIT,
                               &o.continuation_limit);
  rc = brivant_snapshot_decoder_decode(d, out);
  // Released on success and on failure alike; only a failed creation returns earlier, when there
  // is no decoder to free.
  brivant_snapshot_decoder_free(d);
  return rc;
}

// Renders the whole screen in the given format with the six screen extras switched on. A failed
// format gives a marker text in place of the content, so the fingerprint still gets built.
inline std::string formatScreen(Screen& s, formatter::FormatKind kind) {
  formatter::FormatOptions o;
  o.kind = kind;
  formatter::BufferWriter w(Allocator::c());
  formatter::ScreenFormatter f{s,
                               o,
                               formatter::Content::whole(),
                               std::nullopt,
                               0,
                               0,
                               formatter::ScreenExtras{true, true, true, true, true, true}};
  if (!f.format(w)) return "<format failed>";
  // The bytes are copied into a string because the writer that holds them goes away on return.
  return std::string(w.written());
}

// A screen's kitty images (with their pixels), placements and transmission in progress.
inline std::string kittyState(Screen& s) {
  auto& st = s.image_storage;
  // One line is built for each image and each placement and they are joined only after sorting.
  std::vector<std::string> lines;
  for (auto& e : st.images) {
    const auto& img = e.value;
    std::string l = "img " + std::to_string(img.id) + " n" + std::to_string(img.number) + " " +
                    std::to_string(img.width) + "x" + std::to_string(img.height) + " f" +
                    std::to_string(static_cast<int>(img.format)) + " pc" +
                    std::to_string(img.placementCount()) + " pending" +
                    std::to_string(img.data.pending) + " ";
    // Pixels go in as decimal bytes, so two images of equal size but different content differ: the
    // bytes 255 and 0 give "255,0,".
    for (uint8_t b : img.data.bytes) l += std::to_string(b) + ",";
    if (img.animation != nullptr) {
      l += " frames" + std::to_string(img.animation->frames.size()) + " cur" +
           std::to_string(img.animation->current_frame);
      // A frame is described by its gap, its pending count and its byte count; the pixels
      // themselves are left out, unlike those of the image above.
      for (const auto& f : img.animation->frames.items()) {
        l += " [" + std::to_string(f.gap) + ":" + std::to_string(f.data.pending) + ":" +
             std::to_string(f.data.bytes.size()) + "]";
      }
    }
    lines.push_back(l);
  }
  for (auto& e : st.placements) {
    const auto& p = e.value;
    std::string l = "pl " + std::to_string(e.key.image_id) + "/" +
                    std::to_string(e.key.placement_id) + " loc" +
                    std::to_string(static_cast<int>(p.location));
    // A placement without a pin gets no " at" part, which keeps it distinct from one pinned at
    // 0,0.
    if (p.pin != nullptr) {
      // The pin is turned into screen coordinates because its node pointer differs between two
      // terminals even when the position is the same. A pin that has no such point gives "?".
      const auto pt = s.page_list.pointFromPin(PointTag::screen, *p.pin);
      l += " at " + (pt ? std::to_string(pt->coord.x) + "," + std::to_string(pt->coord.y)
                        : std::string("?"));
    }
    l += " c" + std::to_string(p.columns) + " r" + std::to_string(p.rows) + " z" +
         std::to_string(p.z) + " parent " + std::to_string(p.parent.image_id) + "/" +
         std::to_string(p.parent.placement_id) + " off " + std::to_string(p.horizontal_offset);
    lines.push_back(l);
  }
  // The order in which the storage yields its entries need not agree between two terminals.
  // Sorting as text removes that difference; "img 10" then comes before "img 2", which does no
  // harm as both sides sort alike.
  std::sort(lines.begin(), lines.end());
  // The id counters travel in the screen's kitty record, which a storage with no image and no
  // transmission in progress does not get: its restore starts them afresh.
  std::string out = "\nkitty";
  if (st.images.size() != 0 || st.loading != nullptr) {
    out += " next " + std::to_string(st.next_image_id) + " " +
           std::to_string(st.next_internal_placement_id);
  }
  out += " bytes " + std::to_string(st.total_bytes);
  for (const auto& l : lines) out += "\n" + l;
  // For an unfinished transmission the image id and the number of bytes received so far are
  // recorded, not the bytes.
  if (st.loading != nullptr) {
    out += "\nloading " + std::to_string(st.loading->image.id) + " " +
           std::to_string(st.loading->data.size());
  }
  return out;
}

// Everything of a terminal that a snapshot restores, as text.
inline std::string fingerprint(BrivantTerminal* ct_term) {
  ct::TerminalHandle& h = *ct::fromC(ct_term);
  Terminal& t = *h.terminal;
  std::string out;
  {
    formatter::FormatOptions o;
    o.kind = formatter::FormatKind::vt;
    formatter::BufferWriter w(Allocator::c());
    formatter::TerminalFormatter f{t, o, formatter::Content::whole(), std::nullopt,
                                   formatter::TerminalExtras{formatter::TerminalExtras::all}};
    std::string vt = f.format(w) ? std::string(w.written()) : "<format failed>";
    // The palette it starts with is listed below, entry by entry.
    const size_t end = vt.rfind("\x1b]4;255;");
    if (end != std::string::npos) vt = vt.substr(vt.find("\x1b\\", end) + 2);
    out += vt;
  }
  // The header is written before the null check, so a terminal without a second screen yields a
  // bare "--screen 1" and differs from one whose second screen exists but is empty.
  for (size_t k = 0; k < 2; k++) {
    Screen* s = t.screens.screens[k];
    out += "\n--screen " + std::to_string(k) + "\n";
    if (s == nullptr) continue;
    // The screen is taken in both forms, as plain text and as escape sequences with the extras.
    out += formatScreen(*s, formatter::FormatKind::plain);
    out += "\n";
    out += formatScreen(*s, formatter::FormatKind::vt);
    const auto& c = s->cursor;
    // A pending wrap is listed beside the position because x alone can't show it: the cursor stays
    // in the last column while the wrap waits.
    out += "\ncursor " + std::to_string(c.x) + "," + std::to_string(c.y) + " wrap " +
           std::to_string(c.pending_wrap) + " shape " +
           std::to_string(static_cast<int>(c.visual_style)) + " sem " +
           std::to_string(static_cast<int>(c.semantic_content)) + " link " +
           (c.hyperlink ? std::string(c.hyperlink->uri.begin(), c.hyperlink->uri.end()) : "-") +
           " next " + std::to_string(c.next_link_id);
    out += "\nrows " + std::to_string(s->page_list.total_rows);
    // The alternate screen's limits are its floors alone, however they were written down.
    if (k == 0) {
      out += " limits " + std::to_string(s->page_list.limits.max_bytes) + "/" +
             std::to_string(s->page_list.limits.max_rows);
    }
    if (s->saved_cursor) {
      out += "\nsaved " + std::to_string(s->saved_cursor->x) + "," +
             std::to_string(s->saved_cursor->y) + " origin " +
             std::to_string(s->saved_cursor->origin);
    }
    out += kittyState(*s);
    // Of the keyboard flags the stack index and the entry it points at are taken: index 2 holding
    // 5 gives "kb 2:5". Lower entries are not listed, and of the charsets only slot 0 is.
    out += "\ngl " + std::to_string(static_cast<int>(s->charset.gl)) + " g0 " +
           std::to_string(static_cast<int>(s->charset.charsets[0])) + " prompt " +
           std::to_string(s->prompt_settings.seen) + " kb " +
           std::to_string(s->keyboard_flags.idx) + ":" +
           std::to_string(s->keyboard_flags.stack[s->keyboard_flags.idx]);
  }
  out += "\nactive " + std::to_string(static_cast<int>(t.screens.active_key));
  out += "\nmodes " + std::to_string(t.modes.values) + " " + std::to_string(t.modes.saved) + " " +
         std::to_string(t.modes.defaults);
  out += "\nregion " + std::to_string(t.scrolling_region.top) + " " +
         std::to_string(t.scrolling_region.bottom) + " " + std::to_string(t.scrolling_region.left) +
         " " + std::to_string(t.scrolling_region.right);
  out += "\ntitle " + std::string(t.title.items().begin(), t.title.items().end());
  out += "\npwd " + std::string(t.pwd.items().begin(), t.pwd.items().end());
  out += "\ntabs ";
  // One character per column: with 10 columns and a single stop at column 8 the text is
  // "........|.".
  for (size_t c = 0; c < t.cols; c++) out += t.tabstops.get(c) ? '|' : '.';
  out += "\npalette ";
  for (size_t i = 0; i < 256; i++) {
    const auto& c = t.colors.palette.current[i];
    const auto& d = color::builtinPalette()[i];
    // Entries equal to the built-in color are skipped unless masked, so an entry explicitly set to
    // its built-in value still shows. Entry 1 set to 255,0,0 appears as "1=255.0.0".
    if (c == d && !t.colors.palette.isMasked(static_cast<uint8_t>(i))) continue;
    out += std::to_string(i) + "=" + std::to_string(c.r) + "." + std::to_string(c.g) + "." +
           std::to_string(c.b) + " ";
  }
  // Override and default are kept apart, since two terminals can show the same color for different
  // reasons. The red channel stands for each color: an override with red 30 and no default gives
  // "dyn 30 -".
  for (const auto* d : {&t.colors.background, &t.colors.foreground, &t.colors.cursor}) {
    out += "\ndyn " + (d->override ? std::to_string(d->override->r) : std::string("-")) + " " +
           (d->default_ ? std::to_string(d->default_->r) : std::string("-"));
  }
  // Status bits 0-13 (bits above are redraw requests for the renderer).
  out += "\nflags " + std::to_string(t.flags) + " " + std::to_string(t.status_flags & 0x3FFF) +
         " shape " + std::to_string(static_cast<int>(t.mouse_shape)) + " prev " +
         std::to_string(t.previous_char.value_or(0xFFFFFFFF));
  return out;
}

}  // namespace brivant::terminal::snapshot::test
