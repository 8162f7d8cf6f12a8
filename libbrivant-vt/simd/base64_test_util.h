// Test helpers for code that writes base64 or any text through a writer: a writer into a
// std::string, and the padded base64 of some bytes. Header only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "simd/base64.h"

namespace brivant::simd::base64::testing {

// A writer (writeAll) that keeps everything in `out`.
struct StringWriter {
  std::string out;
  Result<void> writeAll(std::string_view s) {
    out.append(s);
    return {};
  }
};

inline std::string encoded(std::span<const uint8_t> bytes) {
  StringWriter w;
  (void)encode(w, bytes);
  return w.out;
}
inline std::string encoded(std::string_view text) {
  return encoded(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace brivant::simd::base64::testing
