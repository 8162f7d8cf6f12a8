// Whole-terminal snapshots: the encoder that writes a terminal as one snapshot stream, and the
// incremental decoder that rebuilds it. The stream's ready part (terminal record, each screen
// with its active pages, the stream continuation, ready marker) is enough to show and drive
// the terminal; the history part (scrollback newest first, end marker) follows and is restored
// one page per step, so a caller can use the terminal while history arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lib/TinyIo.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "screen/Terminal.h"
#include "snapshot/record.h"

namespace brivant::terminal::snapshot::snapshot {

// Writes one whole snapshot of the terminal. `continuation` is the canonical continuation of
// its stream (checked again here) or empty. The terminal is not changed.
[[nodiscard]] Result<void> encode(Allocator alloc, record::Sink& sink,
                                  const ::brivant::terminal::Terminal& t,
                                  std::span<const uint8_t> continuation);

struct ReadyOptions {
  uint64_t continuation_limit = 0x4100000;
  std::optional<uint64_t> image_limit;
  bool compress = false;
};

struct Summary {
  std::array<uint64_t, 2> rows_above_active = {0, 0};
  uint8_t restored = 0;  // bit per screen key
  // Per screen key: images in its kitty storage, and the image and frame payload bytes the
  // history steps are still to fill.
  std::array<uint64_t, 2> images = {0, 0};
  std::array<uint64_t, 2> pending_payload_bytes = {0, 0};
};

// What the ready phase hands back: the terminal and the continuation bytes, both owned.
struct Decoded {
  ::brivant::terminal::Terminal* terminal = nullptr;
  std::span<uint8_t> continuation;
  Summary summary;

  void deinit(Allocator alloc);
};

class Decoder {
 public:
  enum class State : uint8_t { start = 0, history = 1, finished = 2, failed = 3 };

  struct Step {
    bool more = false;
    bool image = false;              // an image payload step (else a history page or the end)
    std::optional<uint32_t> screen;  // history page: the screen key it went to
  };

  explicit Decoder(record::Source* src) : src_(src) {}

  State state() const { return state_; }

  // Reads the ready part into a new terminal. Only in state start; on failure everything built
  // is released and the decoder is failed.
  [[nodiscard]] Result<Decoded> ready(Allocator alloc, lib::Io io, const ReadyOptions& opts);

  // Restores one history page or image payload; more is false once the end marker is read.
  // DecoderNotReady before the ready phase, DecoderFailed after a failure.
  [[nodiscard]] Result<Step> next(Allocator alloc, ::brivant::terminal::Terminal& t);

 private:
  [[nodiscard]] Result<Decoded> readyInner(Allocator alloc, lib::Io io, const ReadyOptions& opts);
  [[nodiscard]] Result<Step> nextInner(Allocator alloc, ::brivant::terminal::Terminal& t);
  [[nodiscard]] Result<Step> historyPage(Allocator alloc, ::brivant::terminal::Terminal& t);
  ::brivant::terminal::Screen* restoredScreen(::brivant::terminal::Terminal& t, uint32_t key) const;

  struct Current {
    uint32_t key = 0;
    uint32_t pages_left = 0;
    bool usable = false;
  };

  record::Source* src_;
  State state_ = State::start;
  std::array<uint64_t, 2> generations_ = {0, 0};
  std::array<uint64_t, 2> image_generations_ = {0, 0};
  uint8_t restored_ = 0;
  uint64_t history_expected_ = 0;
  std::optional<Current> current_;
  std::optional<record::Header> pending_;
  uint16_t columns_ = 0;
  std::optional<Error> deferred_;
  uint8_t history_seen_ = 0;
  bool compress_ = false;
};

}  // namespace brivant::terminal::snapshot::snapshot
