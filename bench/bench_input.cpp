// Encode rate of the input encoders through the C interface: a typed letter in the legacy
// encoding and under kitty flags, and a mouse motion in SGR. Events and encoders are made with a
// counting allocator; the "allocs" counter is the allocations made while encoding (always 0).
#include <benchmark/benchmark.h>
#include <brivant/vt.h>

#include <cstdlib>
#include <string>

#include "lib/FailingAllocator_test_util.h"

namespace {

using brivant::lib::FailingAllocator;

// Turns the loop's totals into counters. The caller takes `before` after its setup, so the
// difference leaves out the allocations that made the event and encoder. `bytes` is the length of
// one encoded sequence, multiplied here by the iterations.
void finish(benchmark::State& state, FailingAllocator& fa, size_t before, size_t bytes) {
  state.counters["allocs"] = static_cast<double>(fa.allocations() - before);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// Encodes one unchanging key event over and over, with `modes` as the terminal input that selects
// the encoding. The terminal gets a null allocator rather than `fa`, so its own allocations stay
// out of the count.
void keyLetter(benchmark::State& state, const char* modes) {
  FailingAllocator fa;
  BrivantTerminal* t = nullptr;
  BrivantKeyEvent* ev = nullptr;
  BrivantKeyEncoder* enc = nullptr;
  if (brivant_terminal_new(nullptr, &t, 80, 24) != 0 ||
      brivant_key_event_new(fa.cAllocator(), &ev) != 0 ||
      brivant_key_encoder_new(fa.cAllocator(), &enc) != 0) {
    std::abort();
  }
  brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(modes),
                            std::char_traits<char>::length(modes));
  // Comes after the write, so that the options taken from the terminal reflect `modes`.
  brivant_key_encoder_setopt_from_terminal(enc, t);
  brivant_key_event_set_key(ev, BRIVANT_KEY_KEY_A);
  brivant_key_event_set_unshifted_codepoint(ev, 'a');
  brivant_key_event_set_utf8(ev, reinterpret_cast<const uint8_t*>("a"), 1);
  uint8_t buf[256];
  size_t len = 0;
  // Read last before the loop, once all setup through `fa` is done.
  const size_t before = fa.allocations();
  for (auto _ : state) {
    brivant_key_encoder_encode(enc, ev, buf, sizeof buf, &len);
    benchmark::DoNotOptimize(buf);
    benchmark::DoNotOptimize(len);
  }
  // The event never changes, so the length left by the last encode stands for each iteration.
  finish(state, fa, before, len);
  brivant_key_event_free(ev);
  brivant_key_encoder_free(enc);
  brivant_terminal_free(t);
}

// An empty string writes zero bytes, which leaves the new terminal in its initial modes.
void BM_KeyLetterLegacy(benchmark::State& state) { keyLetter(state, ""); }
BENCHMARK(BM_KeyLetterLegacy);

// Disambiguate, all keys as escape codes and associated text: "\x1b[97;;97u".
void BM_KeyLetterKitty(benchmark::State& state) { keyLetter(state, "\x1b[>25u"); }
BENCHMARK(BM_KeyLetterKitty);

void BM_MouseMotionSgr(benchmark::State& state) {
  FailingAllocator fa;
  BrivantMouseEvent* ev = nullptr;
  BrivantMouseEncoder* enc = nullptr;
  if (brivant_mouse_event_new(fa.cAllocator(), &ev) != 0 ||
      brivant_mouse_encoder_new(fa.cAllocator(), &enc) != 0) {
    std::abort();
  }
  // Named variables, because the option setter takes the address of a value.
  const uint32_t tracking = BRIVANT_MOUSE_TRACKING_ANY, format = BRIVANT_MOUSE_FORMAT_SGR;
  brivant_mouse_encoder_setopt(enc, BRIVANT_MOUSE_ENCODER_OPT_TRACKING, &tracking);
  brivant_mouse_encoder_setopt(enc, BRIVANT_MOUSE_ENCODER_OPT_FORMAT, &format);
  // The first member carries the struct's own size.
  const BrivantMouseEncoderSize size{sizeof size, 1600, 1000, 9, 20, 4, 4, 4, 4};
  brivant_mouse_encoder_setopt(enc, BRIVANT_MOUSE_ENCODER_OPT_SIZE, &size);
  brivant_mouse_event_set_action(ev, BRIVANT_MOUSE_ACTION_MOTION);
  uint8_t buf[128];
  size_t len = 0;
  float x = 0;
  const size_t before = fa.allocations();
  for (auto _ : state) {
    // Moves the pointer on each iteration: 7.5, 15 and so on up to 1500 after 200 steps, then back
    // to 0. These values are exact in a float, so the cycle repeats without drift.
    x = x >= 1500 ? 0 : x + 7.5f;
    brivant_mouse_event_set_position(ev, BrivantMousePosition{x, 512.5f});
    brivant_mouse_encoder_encode(enc, ev, buf, sizeof buf, &len);
    benchmark::DoNotOptimize(buf);
    benchmark::DoNotOptimize(len);
  }
  finish(state, fa, before, len);
  brivant_mouse_event_free(ev);
  brivant_mouse_encoder_free(enc);
}
BENCHMARK(BM_MouseMotionSgr);

}  // namespace
