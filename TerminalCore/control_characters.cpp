/*
 * Scans UTF-8 text one scalar at a time and tests each against the C0, DEL and C1 ranges, then
 * against a table of format characters. The table is searched by bisection, so its ranges must
 * stay sorted and must not overlap.
 */
#include "TerminalCore/control_characters.h"

#include <algorithm>
#include <array>

#include "lib/utf8.h"

namespace vesk {

namespace {

struct Range {
  uint32_t first;
  uint32_t last;
};

// General category Cf, Unicode 17.0.
constexpr std::array<Range, 21> kFormat = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

}  // namespace

bool isControlCharacter(uint32_t scalar) {
  if (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F)) return true;
  // Finds the first range that ends at or after scalar. For 0x2065 that is 0x2066 to 0x206F, which
  // starts too late, so the result is false.
  auto it = std::lower_bound(kFormat.begin(), kFormat.end(), scalar,
                             [](const Range& r, uint32_t value) { return r.last < value; });
  return it != kFormat.end() && it->first <= scalar;
}

bool containsControlCharacter(std::string_view text, std::string_view allowed) {
  namespace utf8 = brivant::lib::utf8;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t at = 0; at < text.size();) {
    const utf8::Step step = utf8::decode(p + at, text.size() - at);
    if (step.kind != utf8::Step::Kind::ok) return true;
    // Without the 0x80 test the cast could cut U+200D down to 0x0D and match an allowed carriage
    // return.
    if (isControlCharacter(step.cp) &&
        !(step.cp < 0x80 && allowed.find(static_cast<char>(step.cp)) != allowed.npos))
      return true;
    at += step.len;
  }
  return false;
}

}  // namespace vesk
