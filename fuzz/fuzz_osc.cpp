// Feeds an arbitrary OSC body and terminator to the OSC parser under settings chosen by the
// first two input bytes: once byte by byte and once in runs (the stream's fast path). Both must
// give the same command, every view in it must lie inside the capture (texts followed by their
// 0 byte), and nothing may stay allocated after reset, also when allocations fail.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/FailingAllocator_test_util.h"
#include "parser/osc/osc.h"
#include "parser/osc/osc_test_util.h"

using namespace brivant;
using namespace brivant::terminal::osc;

namespace {

constexpr uint64_t kMaxUnknown[] = {0, 4, 2048, 5000};
constexpr uint64_t kMaxBytes[] = {0, 100, 4096, 8388608};
constexpr int kEnds[] = {0x07, 0x1B, 0x18, -1};

struct Run {
  std::string command;
  std::string fault;
};

Run parse(std::string_view body, uint8_t config, uint8_t knob, size_t run) {
  lib::FailingAllocator fa;
  const bool with_alloc = config & 1;
  const bool failing = config & 0x20;
  Run out;
  {
    Parser p(with_alloc ? std::optional<Allocator>(fa.allocator()) : std::nullopt);
    p.max_unknown_bytes = kMaxUnknown[(config >> 1) & 3];
    p.max_bytes = kMaxBytes[(config >> 3) & 3];
    if (failing) fa.failAt(knob & 7, knob & 8);
    const int end = kEnds[(config >> 6) & 3];
    const std::optional<uint8_t> term =
        end < 0 ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(end));
    OscCommand* cmd =
        run == 0 ? testing::feedBytes(p, body, term) : testing::feedRuns(p, body, term, run);
    out.command = testing::describe(cmd);
    out.fault = testing::checkViews(p, cmd);
    p.reset();
    if (fa.liveBlocks() != 0) out.fault += "leak";
  }
  if (fa.liveBlocks() != 0) out.fault += "leak after destruction";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t config = data[0];
  const uint8_t knob = data[1];
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const Run bytes = parse(body, config, knob, 0);
  const Run runs = parse(body, config, knob, 1 + knob % 97);
  if (!bytes.fault.empty() || !runs.fault.empty()) std::abort();
  // With failing allocations the growth steps differ between the two paths; otherwise they
  // must agree exactly.
  if (!(config & 0x20) && bytes.command != runs.command) std::abort();
  return 0;
}
