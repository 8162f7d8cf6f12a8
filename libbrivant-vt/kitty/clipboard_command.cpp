/*
 * Turns the text of a clipboard request into typed values in two stages: the metadata is split
 * into views of the caller's text, then single values are decoded from base64 into buffers that
 * the caller must free. The views are valid only while the metadata text lives. Both decoders
 * share one helper, which works out the length before it allocates and frees its buffer when
 * decoding fails.
 */
#include "kitty/clipboard_command.h"

#include "lib/utf8.h"
#include "simd/base64.h"

namespace brivant::terminal::kitty::clipboard_command {

bool isTextMime(std::span<const uint8_t> mime) {
  const std::string_view m(reinterpret_cast<const char*>(mime.data()), mime.size());
  return m == "text/plain" || m == "text/plain;charset=utf-8" || m == "UTF8_STRING" ||
         m == "TEXT" || m == "STRING";
}

std::optional<Metadata::Raw> Metadata::Raw::parse(std::string_view metadata) {
  Raw raw;
  size_t at = 0;
  while (true) {
    const size_t colon = metadata.find(':', at);
    const std::string_view item =
        metadata.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at);
    // Only the first '=' splits, so "id=a=b" gives the value "a=b" and base64 padding stays in the
    // value.
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (key == "type")
      raw.type = value;
    else if (key == "loc")
      raw.loc = value;
    else if (key == "id")
      raw.id = value;
    else if (key == "mime")
      raw.mime = value;
    else if (key == "pw")
      raw.pw = value;
    else if (key == "name")
      raw.name = value;
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  return raw;
}

std::optional<Operation> Metadata::operation(const Raw& raw) {
  if (raw.type == "read") return Operation::read;
  if (raw.type == "walias") return Operation::walias;
  if (raw.type == "wdata") return Operation::wdata;
  if (raw.type == "write") return Operation::write;
  return std::nullopt;
}

namespace {

// Padded base64 into a fresh buffer; the padding warning is logged by the decoder.
Result<std::span<uint8_t>> decodePadded(Allocator alloc, std::string_view text) {
  auto len = simd::base64::decodedLength(text);
  if (!len) {
    (void)simd::base64::decode({}, text);  // logs the padding warning
    return fail(Error::Base64Invalid);
  }
  auto buf = BRIVANT_TRY(alloc.alloc<uint8_t>(*len));
  auto out = simd::base64::decodeStrict(buf, text, false);
  if (!out) {
    alloc.free(buf);
    return fail(Error::Base64Invalid);
  }
  return buf;
}

}  // namespace

Result<std::span<uint8_t>> Metadata::decodeValue(Allocator alloc, std::string_view value,
                                                 size_t max) {
  // Four characters carry three bytes, so this is the padded length of max bytes: for 128 it is 4
  // * (130 / 3) = 172 characters. Rounding up to a whole group lets through up to 2 bytes too
  // many, which the size check after decoding catches.
  if (value.size() > 4 * ((max + 2) / 3)) return fail(Error::Overflow);
  auto buf = BRIVANT_TRY(decodePadded(alloc, value));
  if (!lib::utf8::valid(buf)) {
    alloc.free(buf);
    return fail(Error::InvalidText);
  }
  if (buf.size() > max) {
    alloc.free(buf);
    return fail(Error::Overflow);
  }
  return buf;
}

Result<std::span<uint8_t>> Payload::init(Allocator alloc, std::string_view payload) {
  return decodePadded(alloc, payload);
}

}  // namespace brivant::terminal::kitty::clipboard_command
