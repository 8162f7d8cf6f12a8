/*
 * Turns a request for selected text into a formatter run and a buffer the caller owns. The
 * exported entry copies the C options record into its internal twin and unwraps the terminal
 * handle. The allocating step then clears the outputs, formats into a growing buffer and
 * translates internal errors into result codes. The selection is either a range record supplied by
 * the caller or the one held by the terminal's current screen.
 */
#include "c/selection.h"

#include <cstddef>
#include <cstring>

#include "c/result.h"
#include "c/terminal.h"
#include "format/formatter.h"
#include "lib/panic.h"
#include "screen/Terminal.h"

namespace brivant::terminal::c::selection {

namespace {

// A grid reference inside a SelectionRange record, read at the record's fixed offsets.
PageList::Pin readRef(const uint8_t* rec, size_t node_at, size_t x_at, size_t y_at) {
  PageList::Pin p;
  std::memcpy(&p.node, rec + node_at, sizeof p.node);
  std::memcpy(&p.x, rec + x_at, sizeof p.x);
  std::memcpy(&p.y, rec + y_at, sizeof p.y);
  return p;
}

}  // namespace

Result<void> formatSelection(::brivant::terminal::Terminal& terminal,
                             const SelectionFormatOptions& options, formatter::Writer& writer) {
  // A size larger than this struct is accepted, a smaller one is not. The limit on kind is what
  // makes the later cast to FormatKind valid.
  if (options.size < sizeof(SelectionFormatOptions) || options.kind > 2) {
    return fail(Error::InvalidValue);
  }
  std::optional<Selection> sel;
  if (options.selection != nullptr) {
    const auto* rec = static_cast<const uint8_t*>(options.selection);
    // The record starts with an 8-byte size, so the start reference begins at 8 and the end
    // reference at 32. Inside a reference the node is at 8, x at 16 and y at 18: the start's node
    // is at 8 + 8 = 16, the end's y at 32 + 18 = 50.
    const PageList::Pin start = readRef(rec, 16, 24, 26);
    const PageList::Pin end = readRef(rec, 40, 48, 50);
    if (start.node == nullptr || end.node == nullptr) return fail(Error::InvalidValue);
    sel = Selection::init(start, end, (rec[56] & 1) != 0);
  } else {
    // Stale selections are dropped before the read, so that one ends as NoValue instead of being
    // formatted.
    terminal.screen().dropStaleSelection();
    sel = terminal.screen().selection;
    if (!sel) return fail(Error::NoValue);
  }
  formatter::FormatOptions fo;
  fo.kind = static_cast<formatter::FormatKind>(options.kind);
  fo.joinWrapped = (options.joinWrapped & 1) != 0;
  fo.trimTrailing = (options.trimTrailing & 1) != 0;
  const formatter::TerminalFormatter f{
      terminal, fo, formatter::Content::of(*sel), std::nullopt,
      formatter::TerminalExtras{formatter::TerminalExtras::palette |
                                formatter::TerminalExtras::penStyle |
                                formatter::TerminalExtras::cursorHyperlink}};
  if (auto r = f.format(writer); !r) {
    // Without a pin map the formatter fails only when the writer does.
    BRIVANT_ASSERT(r.error() == Error::WriteFailed);
    return r;
  }
  return {};
}

BrivantResultCode formatSelectionAlloc(::brivant::terminal::Terminal* terminal,
                                       const BrivantCAllocator* allocator, uint8_t** out,
                                       size_t* out_len, const SelectionFormatOptions& options) {
  if (out != nullptr) *out = nullptr;
  if (out_len != nullptr) *out_len = 0;
  if (terminal == nullptr || out == nullptr || out_len == nullptr) return BRIVANT_INVALID_VALUE;
  formatter::BufferWriter w(lib::allocator::fromC(allocator));
  if (auto r = formatSelection(*terminal, options, w); !r) {
    // The writer here is a memory buffer, so a failed write is reported as out of memory.
    switch (r.error()) {
      case Error::InvalidValue:
        return BRIVANT_INVALID_VALUE;
      case Error::NoValue:
        return BRIVANT_NO_VALUE;
      case Error::WriteFailed:
        return BRIVANT_OUT_OF_MEMORY;
      default:
        panic("unexpected selection format error");
    }
  }
  // Empty text is a success that leaves the outputs at NULL and 0, so callers must not take a NULL
  // pointer for a failure.
  if (w.list.empty()) return BRIVANT_SUCCESS;
  auto owned = w.list.toOwnedSlice();
  if (!owned) return BRIVANT_OUT_OF_MEMORY;
  *out = owned->data();
  *out_len = owned->size();
  return BRIVANT_SUCCESS;
}

}  // namespace brivant::terminal::c::selection

// The entry below copies the options bytewise and readRef uses fixed offsets; these checks stop
// the build if the public structs move away from that layout.
static_assert(sizeof(BrivantSelectionFormatOptions) == 24);
static_assert(offsetof(BrivantSelectionFormatOptions, kind) == 8);
static_assert(offsetof(BrivantSelectionFormatOptions, join_wrapped) == 12);
static_assert(offsetof(BrivantSelectionFormatOptions, selection) == 16);
static_assert(sizeof(BrivantSelectionRange) == 64 &&
              offsetof(BrivantSelectionRange, rectangle) == 56);

extern "C" BRIVANT_API BrivantResultCode brivant_terminal_selection_format_alloc(
    BrivantTerminal* terminal, const BrivantCAllocator* allocator, uint8_t** out, size_t* out_len,
    BrivantSelectionFormatOptions options) {
  using namespace brivant::terminal::c;
  selection::SelectionFormatOptions o;
  std::memcpy(&o, &options, sizeof o);
  brivant::terminal::Terminal* t =
      terminal == nullptr ? nullptr : terminal::fromC(terminal)->terminal;
  return selection::formatSelectionAlloc(t, allocator, out, out_len, o);
}
