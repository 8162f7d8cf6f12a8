/*
 * Turns a saved checkpoint into one string of escape sequences that redraws it on a terminal. The
 * snapshot inside is decoded into a temporary engine terminal, resized to the size asked for and
 * written out as VT text. A step that fails throws, so a caller never gets half a painting.
 */
#include "VeskWindow/screen_paint.h"

#include <brivant/vt.h>

#include <memory>

#include "TerminalCore/TerminalCheckpoint.h"
#include "TerminalCore/TerminalError.h"
#include "c/terminal.h"
#include "format/Writer.h"
#include "format/formatter.h"

namespace vesk::window {

namespace {

namespace fmt = brivant::terminal::formatter;

// Frees the restored terminal on each way out of paint(), exceptions included.
struct TerminalFree {
  void operator()(BrivantTerminal* t) const { brivant_terminal_free(t); }
};

std::unique_ptr<BrivantTerminal, TerminalFree> restore(std::span<const uint8_t> snapshot) {
  BrivantSnapshotDecoder* decoder = nullptr;
  if (brivant_snapshot_decoder_new_buf(nullptr, &decoder, snapshot.data(), snapshot.size()) !=
      BRIVANT_SUCCESS) {
    throw TerminalError::engine("snapshot restore");
  }
  BrivantTerminal* terminal = nullptr;
  const BrivantResultCode rc = brivant_snapshot_decoder_decode(decoder, &terminal);
  // The decoder is freed before its result is checked, so that success and failure both release
  // it. On success the new terminal passes to the returned pointer.
  brivant_snapshot_decoder_free(decoder);
  if (rc != BRIVANT_SUCCESS) throw TerminalError::engine("snapshot restore");
  return std::unique_ptr<BrivantTerminal, TerminalFree>(terminal);
}

}  // namespace

std::string paint(std::span<const uint8_t> checkpoint, TerminalSize size, uint32_t cellWidth,
                  uint32_t cellHeight) {
  const auto record = TerminalCheckpoint::read(checkpoint);
  const auto terminal = restore(record.snapshot);
  // Resized before formatting, so that the text is laid out for the requested columns and rows and
  // not for those of the snapshot.
  if (brivant_terminal_resize(terminal.get(), size.columns, size.rows, cellWidth, cellHeight) !=
      BRIVANT_SUCCESS) {
    throw TerminalError::engine("resize");
  }

  fmt::FormatOptions options;
  options.kind = fmt::FormatKind::vt;
  fmt::BufferWriter writer(brivant::Allocator::c());
  // Covers the whole content with every extra but the palette, whose flag is masked out.
  const fmt::TerminalFormatter formatter{
      *brivant::terminal::c::terminal::fromC(terminal.get())->terminal,
      options,
      fmt::Content::whole(),
      std::nullopt,
      {fmt::TerminalExtras::all & ~fmt::TerminalExtras::palette},
  };
  if (!formatter.format(writer)) throw TerminalError::engine("format");
  // RIS first: the formatter writes only what differs from a terminal's initial state.
  std::string out = "\033c";
  out += writer.written();
  return out;
}

}  // namespace vesk::window
