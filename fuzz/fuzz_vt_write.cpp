// Drives arbitrary bytes through brivant_terminal_vt_write on a small terminal with a writePty
// callback and a log sink installed (so every reply and message is produced and formatted),
// in pieces whose sizes come from the input, with a resize in between. The terminal's page
// list must stay consistent and every reply must carry its 0 byte.
#include <brivant/vt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "c/terminal.h"
#include "lib/log_sink.h"
#include "set_callback.h"

namespace {

void discard(void*, uint32_t, const uint8_t*, size_t, const uint8_t* msg, size_t len) {
  if (len == 0 || len > 2048 || msg == nullptr) std::abort();
}

size_t reply_bytes = 0;

void writePty(BrivantTerminal*, void*, const uint8_t* data, size_t len) {
  if (data == nullptr || data[len] != 0) std::abort();
  reply_bytes += len;
}

bool sizeReport(BrivantTerminal*, void*, BrivantSizeReport* out) {
  *out = BrivantSizeReport{6, 12, 8, 16};
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brivant::terminal::c::sys::setLogSink(discard, nullptr);
  BrivantTerminal* t = nullptr;
  if (brivant_terminal_new(nullptr, &t, 12, 6) != BRIVANT_SUCCESS) std::abort();
  setCallback(t, BRIVANT_TERMINAL_OPT_WRITE_PTY, &writePty);
  setCallback(t, BRIVANT_TERMINAL_OPT_SIZE, &sizeReport);
  const uint64_t scrollback = 1 << 20;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &scrollback);
  const uint64_t capture = 256;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_UNKNOWN_CAPTURE_LIMIT, &capture);

  // The first byte picks the piece size, so split sequences are explored too.
  const size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
  size_t off = size == 0 ? 0 : 1;
  bool resized = false;
  while (off < size) {
    const size_t n = size - off < piece ? size - off : piece;
    brivant_terminal_vt_write(t, data + off, n);
    off += n;
    if (!resized && off > size / 2) {
      resized = true;
      brivant_terminal_resize(t, 7, 9, 9, 18);
    }
  }
  const auto& list = brivant::terminal::c::terminal::fromC(t)->terminal->screen().page_list;
  if (const char* err = list.verify()) {
    (void)err;
    std::abort();
  }
  BrivantSelectionRange all;
  brivant_terminal_select_all(t, &all);
  brivant_terminal_free(t);
  brivant::terminal::c::sys::setLogSink(nullptr, nullptr);
  return 0;
}
