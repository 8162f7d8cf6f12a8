// The activity JSON of a session checkpoint comes from another process: decoding must never
// crash, and whatever decodes must encode and decode back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TerminalCore/TerminalActivity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = vesk::TerminalActivity::decode(text);
  if (decoded) {
    auto again = vesk::TerminalActivity::decode(decoded->encode());
    if (!again || *again != *decoded) std::abort();
  }
  return 0;
}
