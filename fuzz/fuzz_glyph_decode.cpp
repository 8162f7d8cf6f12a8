// Decodes arbitrary glyph outline payloads: first as base64 text as a program sends it, then
// the input itself base64-encoded (so that the decoder behind the base64 layer sees arbitrary
// glyph bytes). Every outline must satisfy its own invariants, and nothing may stay allocated.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kitty/glyph_request.h"
#include "lib/FailingAllocator_test_util.h"
#include "simd/base64_test_util.h"

namespace {

namespace glyph = brivant::terminal::apc::glyph;

void decode(brivant::lib::FailingAllocator& fa, std::string_view payload) {
  auto o = glyph::request::decodeGlyfPayload(fa.allocator(), payload);
  if (o) {
    const auto& ends = o->contour_end_points;
    for (size_t i = 1; i < ends.size(); i++) {
      if (ends[i] <= ends[i - 1]) std::abort();
    }
    if (!ends.empty() && o->points.size() != size_t(ends.back()) + 1) std::abort();
    if (ends.empty() != o->points.empty()) std::abort();
    glyph::Glossary::Entry e;
    e.outline = *o;
    e.deinit(fa.allocator());
  }
  if (fa.liveBlocks() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brivant::lib::FailingAllocator fa;
  decode(fa, std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text = brivant::simd::base64::testing::encoded(std::span(data, size));
  decode(fa, text);
  // The same bytes with an allocation failing part-way.
  if (size > 0) {
    fa.failAt(data[0] % 4);
    decode(fa, text);
  }
  return 0;
}
