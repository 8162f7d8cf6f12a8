// Session checkpoint records come from another process (attach replies, reset events, saved
// panes): restoring one must never crash, a refused record must leave the engine as it was, and
// a restored engine must write a record that restores to the same screen.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>

#include "TerminalCore/BrivantEngine.h"

namespace {

bool restore(vesk::BrivantEngine& engine, std::span<const uint8_t> data) {
  try {
    engine.restoreSnapshot(data);
    return true;
  } catch (const vesk::TerminalError&) {
  } catch (const std::invalid_argument&) {  // metadata that is not an activity record
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk::BrivantEngine engine(vesk::TerminalSize(20, 5));
  const std::string kept = "kept\r\n\033[1mbold";
  engine.feed(std::span(reinterpret_cast<const uint8_t*>(kept.data()), kept.size()));
  const std::string before = engine.frame().text();
  if (!restore(engine, std::span(data, size))) {
    if (engine.frame().text() != before) std::abort();
    return 0;
  }
  const std::string restored = engine.frame().text();
  vesk::BrivantEngine again(vesk::TerminalSize(1, 1));
  if (!restore(again, engine.snapshot()) || again.frame().text() != restored) std::abort();
  return 0;
}
