/*
 * Puts a C interface around a terminal: a handle joins the terminal to the stream that parses its
 * input, the embedder's callbacks and the searches attached to it. Creation builds the terminal
 * first and then wraps it; from then on the handle owns it, and destroying the handle takes both
 * down in a fixed order. Input enters through the stream, while resizing, scrolling and cell
 * queries go straight to the terminal. The stream can also record the bytes of an unfinished
 * sequence, which are read out here and fed back into another handle to resume it.
 */
#include "c/terminal.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "c/result.h"
#include "lib/FixedWriter.h"
#include "lib/TinyIo.h"
#include "c/result.h"
#include "parser/stream_continuation.h"
#include "screen/size_report.h"

namespace brivant::terminal::c::terminal {

using ::brivant::terminal::Terminal;

// Record layouts are part of the C interface.
static_assert(sizeof(BrivantGridRef) == 24 && offsetof(BrivantGridRef, node) == 8 &&
              offsetof(BrivantGridRef, x) == 16 && offsetof(BrivantGridRef, y) == 18);
// The two grid refs of 24 bytes follow the size field: 8 + 24 = 32 and 32 + 24 = 56. The bool at
// 56 is padded to 64.
static_assert(sizeof(BrivantSelectionRange) == 64 && offsetof(BrivantSelectionRange, start) == 8 &&
              offsetof(BrivantSelectionRange, end) == 32 &&
              offsetof(BrivantSelectionRange, rectangle) == 56);
// The union sits at offset 4, so no member of it may need 8-byte alignment, which would push it to
// 8. In the coordinate, y at 4 leaves padding after the 16-bit x.
static_assert(offsetof(BrivantPoint, value) == 4 && sizeof(BrivantPoint::value) == 16 &&
              offsetof(BrivantPointCoordinate, y) == 4);
static_assert(sizeof(BrivantScrollViewport::value) == 16);

// The handler has no owner and no effects yet after this; wrap() adds them, so a handle should be
// made there.
TerminalHandle::TerminalHandle(Allocator a, Terminal* t)
    : alloc(a), terminal(t), stream(a, t), searches(a) {}

// Takes over the terminal only on success. Creating the handle is the one step that can fail, and
// the terminal then still belongs to the caller, who must destroy it.
Result<TerminalHandle*> wrap(Allocator alloc, Terminal* t, uint64_t continuation_max_bytes) {
  TerminalHandle* h = BRIVANT_TRY(alloc.create<TerminalHandle>(alloc, t));
  Handler& handler = h->handler();
  // The handle's address is final only now that it is allocated, so the link back from the handler
  // is set here and not in the constructor.
  handler.owner = h;
  Effects::install(handler);
  setContinuationMaxBytes(*h, continuation_max_bytes);
  return h;
}

// May be called at any time, even between two halves of a sequence. The tail is told whether one
// is under way, because its earlier bytes have already been consumed.
void setContinuationMaxBytes(TerminalHandle& h, uint64_t max_bytes) {
  // Both checks are needed: after the first byte of a multi-byte UTF-8 character the parser is
  // still in its ground state, yet the input is incomplete.
  const bool mid_sequence =
      h.stream.parser.state != brivant::terminal::ParserState::ground || h.stream.utf8.pending();
  h.stream.continuation.setLimit(max_bytes, mid_sequence);
  h.continuation_max_bytes = max_bytes;
}

// Returns the recorded bytes of the unfinished sequence in canonical form, in memory from `alloc`
// that the caller frees with the same allocator. Disabled recording and an overflowed tail give
// different errors, so a caller can tell "never recorded" from "too long to keep".
Result<std::span<uint8_t>> continuationAllocIo(TerminalHandle* h, Allocator alloc,
                                               bool only_when_needed) {
  if (h == nullptr) return fail(Error::InvalidValue);
  const auto& tail = h->stream.continuation;
  const bool idle =
      h->stream.parser.state == brivant::terminal::ParserState::ground && !h->stream.utf8.pending();
  // With recording off and nothing unfinished there is nothing to lose, so a caller that passed
  // only_when_needed gets an empty span. In the middle of a sequence the same caller gets
  // ContinuationDisabled.
  if (only_when_needed && !tail.enabled() && idle) return std::span<uint8_t>();
  if (!tail.enabled()) return fail(Error::ContinuationDisabled);
  if (tail.overflowed) return fail(Error::ContinuationUnavailable);
  datastruct::ArrayList<uint8_t> out(alloc);
  if (!stream_continuation::writeCanonical(tail.pending.items(), out)) {
    out.deinit();
    return fail(Error::OutOfMemory);
  }
  // The list gives up its memory only when this succeeds; on failure it still owns the bytes and
  // must be released here.
  auto owned = out.toOwnedSlice();
  if (!owned) {
    out.deinit();
    return fail(Error::OutOfMemory);
  }
  return *owned;
}

// Feeds the bytes and accepts them only if the recorded tail reads back byte for byte. Recording
// must be enabled beforehand, as the read passes only_when_needed as false. The bytes have gone
// through the stream even when this fails, so the terminal may have changed.
Result<void> restoreContinuation(TerminalHandle* h, std::span<const uint8_t> bytes) {
  if (h == nullptr) return fail(Error::InvalidContinuation);
  h->stream.feed(bytes);
  const auto back = BRIVANT_TRY(continuationAllocIo(h, h->alloc, false));
  // The sizes are compared first, which keeps std::equal from reading past the end of the shorter
  // `bytes`.
  const bool same =
      back.size() == bytes.size() && std::equal(back.begin(), back.end(), bytes.begin());
  h->alloc.free(back);
  if (!same) return fail(Error::InvalidContinuation);
  return {};
}

// Appends without looking for duplicates; detachSearch removes one entry per call, the first that
// matches.
Result<void> attachSearch(TerminalHandle& h, AttachedSearch search) {
  return h.searches.append(search);
}

// Fills the gap with the last entry, so the order is not kept: removing A from A, B, C leaves C,
// B. An object that isn't attached changes nothing. The entry's detach callback is not called.
void detachSearch(TerminalHandle& h, void* object) {
  auto items = h.searches.items();
  for (size_t i = 0; i < items.size(); i++) {
    if (items[i].object == object) {
      items[i] = items.back();
      h.searches.pop();
      return;
    }
  }
}

void destroy(TerminalHandle* h) {
  if (h == nullptr) return;
  // Searches are told first, while the terminal still exists. The loop walks the list itself, so a
  // callback must not call detachSearch, which would change the list during the walk.
  for (const AttachedSearch& s : h->searches.items()) s.detach(s.object);
  h->searches.deinit();
  h->stream.osc_parser.reset();
  h->stream.apc.state.deinit();
  // The handler is torn down before the terminal, which the stream was given a pointer to at
  // construction.
  h->handler().deinit();
  Terminal::destroy(h->terminal);
  h->terminal = nullptr;
  // The allocator lives inside the handle, so it is copied out before the handle's own memory is
  // given back.
  const Allocator alloc = h->alloc;
  alloc.free(h->kitty_temp_dir);
  alloc.destroy(h);
}

}  // namespace brivant::terminal::c::terminal

namespace ct = brivant::terminal::c::terminal;
using brivant::Error;
using brivant::terminal::PageList;
using brivant::terminal::Terminal;
using brivant::terminal::c::resultCode;

namespace {

// Settings brivant_terminal_new gives every terminal.
brivant::terminal::TerminalOptions newTerminalOptions(uint16_t cols, uint16_t rows) {
  brivant::terminal::TerminalOptions o;
  o.cols = cols;
  o.rows = rows;
  // Below one page: until the embedder raises it the page list keeps only its minimum.
  o.max_scrollback_bytes = 10000;
  // No row limit is set, which leaves the byte limit as the only bound given on the scrollback.
  o.max_scrollback_rows = std::nullopt;
  o.image_limit = 10000000;
  o.default_modes = brivant::terminal::modes::kBuiltinDefaults;
  o.cursor_style = 1;
  o.cursor_blink = false;
  o.checksum_extensions = 0;
  return o;
}

// Tells whether select-all may trim a cell at either end. A cell that holds only a background
// color counts as blank, so a colored but textless margin is trimmed too.
bool isBlank(const brivant::terminal::page::Cell& cell) {
  using brivant::terminal::page::ContentTag;
  const ContentTag tag = cell.content_tag();
  if (tag == ContentTag::background_palette || tag == ContentTag::background_rgb) return true;
  const uint32_t cp = cell.codepoint();
  return cp == 0 || cp == '\t' || cp == ' ';
}

// The reference carries the raw node pointer, so it is meaningful only as long as that page node
// exists.
BrivantGridRef gridRef(const PageList::Pin& p) {
  return BrivantGridRef{sizeof(BrivantGridRef), p.node, p.x, p.y};
}

}  // namespace

extern "C" {

BRIVANT_API BrivantResultCode brivant_terminal_new(const BrivantCAllocator* allocator,
                                                   BrivantTerminal** out, uint16_t columns,
                                                   uint16_t rows) {
  if (out == nullptr) return BRIVANT_INVALID_VALUE;
  *out = nullptr;
  // *out is already null here, so a rejected size or a later failure leaves the caller with a null
  // handle.
  if (columns == 0 || rows == 0) return BRIVANT_INVALID_VALUE;
  const brivant::Allocator alloc = brivant::lib::allocator::fromC(allocator);
  auto t = Terminal::create(brivant::lib::TinyIo::io(), alloc, newTerminalOptions(columns, rows));
  if (!t) return resultCode(t.error());
  // As OSC 133 with redraw=0: the shell does not redraw its prompt.
  (*t)->setShellRedraw(1);
  // The limit of 0 is what a new terminal starts with; setContinuationMaxBytes can change it
  // later.
  auto h = ct::wrap(alloc, *t, 0);
  if (!h) {
    // The failed wrap did not take the terminal over, so it is released here.
    Terminal::destroy(*t);
    return BRIVANT_OUT_OF_MEMORY;
  }
  *out = ct::toC(*h);
  return BRIVANT_SUCCESS;
}

BRIVANT_API void brivant_terminal_free(BrivantTerminal* terminal) {
  ct::destroy(ct::fromC(terminal));
}

BRIVANT_API void brivant_terminal_vt_write(BrivantTerminal* terminal, const uint8_t* bytes,
                                           size_t len) {
  // A null handle, null bytes and a zero length are quietly ignored, as there is no result to
  // report them with.
  if (terminal == nullptr || bytes == nullptr || len == 0) return;
  // The stream cuts the input into chunks of 4096 bytes itself.
  ct::fromC(terminal)->stream.feed(std::span<const uint8_t>(bytes, len));
}

BRIVANT_API BrivantResultCode brivant_terminal_resize(BrivantTerminal* terminal, uint16_t columns,
                                                      uint16_t rows, uint32_t cell_width_px,
                                                      uint32_t cell_height_px) {
  if (terminal == nullptr) return BRIVANT_INVALID_VALUE;
  ct::TerminalHandle& h = *ct::fromC(terminal);
  Terminal& t = *h.terminal;
  using brivant::terminal::modes::Mode;
  // Read before the resize, so that the decision below rests on the mode as it was, whatever the
  // resize does to it.
  const bool was_synchronized = t.modes.get(Mode::synchronized_output);
  brivant::terminal::ResizeSize size;
  size.cols = columns;
  size.rows = rows;
  size.cell = brivant::terminal::ResizeSize::CellSize{cell_width_px, cell_height_px};
  // Returning here skips the hold release and the size report, so the program in the terminal is
  // not told of a size that was not applied.
  if (auto r = t.resize(h.alloc, size); !r) {
    return r.error() == Error::OutOfMemory ? BRIVANT_OUT_OF_MEMORY : BRIVANT_INVALID_VALUE;
  }
  ct::Handler& handler = h.handler();
  // Ends a render hold left by synchronized output, so the new size can be drawn without waiting
  // for the program.
  if (was_synchronized && handler.effects.renderHold != nullptr) {
    handler.effects.renderHold(handler, false);
  }
  if (t.modes.get(Mode::in_band_size_reports) && h.callbacks.write_pty != nullptr) {
    // One byte spare for the 0 that follows the bytes handed to writePty.
    std::array<char, 128> buf;
    // The writer gets 127 of the 128 bytes, so index w.size() is at most 127 and the closing 0
    // always fits. The length passed on does not count that 0.
    brivant::lib::FixedWriter w(std::span<char>(buf.data(), buf.size() - 1));
    const brivant::terminal::size_report::Size s{rows, columns, cell_width_px, cell_height_px};
    if (brivant::terminal::size_report::encode(w, brivant::terminal::size_report::Style::mode_2048,
                                               s)) {
      buf[w.size()] = 0;
      h.callbacks.write_pty(terminal, h.userdata, reinterpret_cast<const uint8_t*>(buf.data()),
                            w.size());
    }
  }
  return BRIVANT_SUCCESS;
}

// Translates the tagged C record into the terminal's own scroll target. The tag decides which
// union member is read, and an unknown tag leaves the viewport where it is.
BRIVANT_API void brivant_terminal_scroll_viewport(BrivantTerminal* terminal,
                                                  BrivantScrollViewport scroll) {
  if (terminal == nullptr) return;
  using Kind = brivant::terminal::ScrollViewport::Kind;
  brivant::terminal::ScrollViewport target;
  switch (scroll.tag) {
    case BRIVANT_SCROLL_VIEWPORT_TOP:
      target.kind = Kind::top;
      break;
    case BRIVANT_SCROLL_VIEWPORT_BOTTOM:
      target.kind = Kind::bottom;
      break;
    case BRIVANT_SCROLL_VIEWPORT_DELTA:
      target.kind = Kind::delta_row;
      target.delta = scroll.value.delta;
      break;
    case BRIVANT_SCROLL_VIEWPORT_ROW:
      target.kind = Kind::row;
      target.row = scroll.value.row;
      break;
    case BRIVANT_SCROLL_VIEWPORT_PROMPT:
      // Shares the delta member with row scrolling, but here the count is in prompts.
      target.kind = Kind::delta_prompt;
      target.delta = scroll.value.delta;
      break;
    default:
      return;
  }
  ct::fromC(terminal)->terminal->scrollViewport(target);
}

BRIVANT_API BrivantResultCode brivant_terminal_grid_ref(BrivantTerminal* terminal,
                                                        BrivantGridRef* out, BrivantPoint point) {
  // The tag is checked before it is cast to PointTag, so the cast gets no number above the last
  // known kind.
  if (terminal == nullptr || point.tag > BRIVANT_POINT_HISTORY) return BRIVANT_INVALID_VALUE;
  brivant::terminal::Screen& s = ct::fromC(terminal)->terminal->screen();
  const uint16_t x = point.value.coord.x;
  if (x >= s.cols()) return BRIVANT_INVALID_VALUE;
  const PageList::Pin top =
      s.page_list.getTopLeft(static_cast<brivant::terminal::PointTag>(point.tag));
  // y counts down from the top of the chosen area, so 0 is its first row. Running past the last
  // row is reported as overflow and rejected.
  const auto moved = top.downOverflow(point.value.coord.y);
  if (moved.overflowed()) return BRIVANT_INVALID_VALUE;
  PageList::Pin p = moved.pin;
  // A page can be narrower than the screen: with 80 screen columns and a page of 60, x = 70 passes
  // the first check and is stopped here.
  if (x >= brivant::terminal::Screen::pageOf(p.node).size.cols) return BRIVANT_INVALID_VALUE;
  p.x = x;
  // A null `out` is allowed and turns the call into a plain test of whether the point exists.
  if (out != nullptr) *out = gridRef(p);
  return BRIVANT_SUCCESS;
}

// Finds the first non-blank cell from the top and the last one from the bottom and returns the
// range between them. Blanks inside the range stay: the cells " a b " give a start on a and an end
// on b. With one non-blank cell both ends are the same.
BRIVANT_API BrivantResultCode brivant_terminal_select_all(BrivantTerminal* terminal,
                                                          BrivantSelectionRange* out) {
  if (terminal == nullptr || out == nullptr) return BRIVANT_INVALID_VALUE;
  const PageList& list = ct::fromC(terminal)->terminal->screen().page_list;
  std::optional<PageList::Pin> first;
  auto fwd = list.cellIterator(PageList::Direction::down);
  while (auto p = fwd.next()) {
    if (!isBlank(*p->cell())) {
      first = *p;
      break;
    }
  }
  // Nothing but blanks means there is no selection, and *out is left untouched.
  if (!first) return BRIVANT_NO_VALUE;
  std::optional<PageList::Pin> last;
  auto back = list.cellIterator(PageList::Direction::up);
  while (auto p = back.next()) {
    if (!isBlank(*p->cell())) {
      last = *p;
      break;
    }
  }
  // The forward walk found a non-blank cell, so the backward one finds one too.
  *out = BrivantSelectionRange{};
  out->size = sizeof(BrivantSelectionRange);
  out->start = gridRef(*first);
  out->end = gridRef(last.value_or(*first));
  out->rectangle = false;
  return BRIVANT_SUCCESS;
}

}  // extern "C"
