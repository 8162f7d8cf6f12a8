/*
 * Decodes base64 through a 256-entry lookup table, one group of up to four characters at a time.
 * The lenient decode strips trailing padding, sizes the result with decodedLength and then runs
 * the groups; decodeStrict checks the padding and length first and hands the same text to decode.
 */
#include "simd/base64.h"

#include <array>

#include "lib/log.h"
#include "lib/panic.h"

namespace brivant::simd::base64 {
namespace {

constexpr auto kLog = log::scoped("simd_base64");

// Alphabet values are 0 to 63, so the top two bits of an entry are set only for characters outside
// it.
constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); i++) t[static_cast<uint8_t>(alphabet[i])] = uint8_t(i);
  return t;
}
constexpr std::array<uint8_t, 256> kTable = makeTable();

std::string_view stripPadding(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return text;
}

// Decodes n characters (2, 3 or 4) into n - 1 bytes; false on a character outside the
// alphabet. Reads all input before writing so that in-place decoding is safe.
inline bool decodeGroup(const char* in, size_t n, uint8_t* out) {
  uint32_t acc = 0;
  uint8_t bad = 0;
  for (size_t i = 0; i < n; i++) {
    const uint8_t v = kTable[static_cast<uint8_t>(in[i])];
    // Errors are gathered and tested once after the loop, without a branch per character.
    bad |= v;
    acc = (acc << 6) | (v & 0x3F);
  }
  if ((bad & 0xC0) != 0) return false;
  // Moves a short group up to where a full one would sit. For "aGk" the values 26, 6 and 36 give
  // 0x686900 after the shift by 6, whose top two bytes are "hi".
  acc <<= 6 * (4 - n);
  out[0] = uint8_t(acc >> 16);
  if (n > 2) out[1] = uint8_t(acc >> 8);
  if (n > 3) out[2] = uint8_t(acc);
  return true;
}

}  // namespace

Result<size_t> decodedLength(std::string_view text) {
  text = stripPadding(text);
  const size_t rem = text.size() % 4;
  if (rem == 1) return fail(Error::InvalidPadding);
  // Seven characters, as in "aGVsbG8", give 1 * 3 + 2 = 5 bytes.
  return text.size() / 4 * 3 + (rem == 0 ? 0 : rem - 1);
}

Result<size_t> decode(std::span<uint8_t> out, std::string_view text) {
  text = stripPadding(text);
  auto len = decodedLength(text);
  if (!len) {
    kLog.warn("failed to calculate base64 size for payload: ", len.error());
    // A success with 0 bytes, which the caller cannot tell from empty input by the result alone.
    return 0;
  }
  BRIVANT_ASSERT(out.size() >= *len);
  const char* in = text.data();
  size_t left = text.size();
  uint8_t* dst = out.data();
  // Groups of 16 characters into 12 bytes, then of 4, then the tail.
  while (left >= 16) {
    for (size_t g = 0; g < 4; g++) {
      // Groups before the bad one are already written, so on failure an in-place text is partly
      // overwritten.
      if (!decodeGroup(in + 4 * g, 4, dst + 3 * g)) return fail(Error::Base64Invalid);
    }
    in += 16;
    dst += 12;
    left -= 16;
  }
  while (left >= 4) {
    if (!decodeGroup(in, 4, dst)) return fail(Error::Base64Invalid);
    in += 4;
    dst += 3;
    left -= 4;
  }
  // Two or three characters remain here, since decodedLength has refused a remainder of one.
  if (left > 0 && !decodeGroup(in, left, dst)) return fail(Error::Base64Invalid);
  return *len;
}

Result<std::span<uint8_t>> decodeStrict(std::span<uint8_t> out, std::string_view text,
                                        bool allow_unpadded) {
  size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') pads++;
  if (allow_unpadded && pads == 0) {
    if (text.size() % 4 == 1) return fail(Error::Base64Invalid);
  } else if (text.size() % 4 != 0) {
    return fail(Error::Base64Invalid);
  }
  const size_t rem = text.size() % 4;
  // For "aGk=" this is 3 - 1 = 2, for "aGk" 0 + 3 - 1 = 2. A remainder occurs only without
  // padding.
  const size_t expected = rem == 0 ? text.size() / 4 * 3 - pads : text.size() / 4 * 3 + rem - 1;
  auto needed = decodedLength(text);
  // Catches padding beyond the two counted: "====" promises 1 byte but strips to 0, and "a==="
  // strips to one character, which has no length.
  if (!needed || *needed != expected || out.size() < expected) return fail(Error::Base64Invalid);
  auto n = decode(out, text);
  if (!n || *n != expected) return fail(Error::Base64Invalid);
  return out.first(*n);
}

}  // namespace brivant::simd::base64
