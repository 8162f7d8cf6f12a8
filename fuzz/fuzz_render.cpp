// Drives arbitrary bytes into a small terminal in pieces (with viewport scrolls and a resize
// chosen by the input) and updates one render state after each piece. After every update the
// state must match the terminal's viewport and a state built from scratch.
#include <brivant/vt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "c/terminal.h"
#include "render/RenderState.h"
#include "render/RenderState_test_util.h"

namespace {

void check(const char* diff) {
  if (diff != nullptr) {
    std::fprintf(stderr, "render state differs: %s\n", diff);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brivant::terminal::render::RenderState;
  namespace rt = brivant::terminal::render::testing;
  BrivantTerminal* t = nullptr;
  if (brivant_terminal_new(nullptr, &t, 12, 6) != BRIVANT_SUCCESS) std::abort();
  const uint64_t scrollback = 1 << 16;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &scrollback);
  brivant::terminal::Terminal& term = *brivant::terminal::c::terminal::fromC(t)->terminal;
  RenderState state(brivant::Allocator::c());

  // Each piece: a control byte (its low 5 bits the piece length, bit 5 a viewport scroll, bit 6
  // a resize, bit 7 a clean after the update), then the bytes written.
  size_t off = 0;
  while (off < size) {
    const uint8_t control = data[off++];
    const size_t n = std::min<size_t>(control & 31, size - off);
    brivant_terminal_vt_write(t, data + off, n);
    off += n;
    if (control & 32) {
      BrivantScrollViewport sv{};
      sv.tag = BRIVANT_SCROLL_VIEWPORT_DELTA;
      sv.value.delta = static_cast<int64_t>(control % 7) - 4;
      brivant_terminal_scroll_viewport(t, sv);
    }
    if (control & 64) {
      brivant_terminal_resize(t, static_cast<uint16_t>(4 + control % 13),
                              static_cast<uint16_t>(2 + control % 7), 8, 16);
    }
    if (!state.update(term)) std::abort();
    check(rt::checkAgainstTerminal(state, term));
    RenderState fresh(brivant::Allocator::c());
    if (!fresh.update(term)) std::abort();
    check(rt::checkSameRows(state, fresh));
    if (control & 128) state.clean();
  }
  brivant_terminal_free(t);
  return 0;
}
