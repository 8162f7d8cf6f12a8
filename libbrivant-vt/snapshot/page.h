// Page records: one page of a screen's page list with its size and capacity, the styles and
// hyperlinks its cells use, every row (each in the narrowest of four cell encodings, trailing
// blanks left out) and the extra codepoints of grapheme clusters. Also the 16-byte style record
// and the hyperlink record, which the screen record uses for the cursor.
//
// The writer refuses pages it cannot express (inconsistent wide cells, oversized clusters);
// the reader fails only on framing, size and structure, and repairs or drops what is damaged
// locally (styles, hyperlinks, codepoints, wide pairs).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "page/hyperlink.h"
#include "page/page.h"
#include "page/style.h"
#include "snapshot/record.h"

namespace brivant::terminal::snapshot {

namespace style {
using ::brivant::terminal::style::Style;
[[nodiscard]] Result<void> encode(const Style& s, record::Writer& w);
// InvalidColorKind, InvalidColor, InvalidFlags, InvalidUnderline, InvalidReserved.
[[nodiscard]] Result<Style> parse(std::span<const uint8_t, 16> b);
// Reads 16 bytes; a record that does not parse is no style.
[[nodiscard]] Result<std::optional<Style>> decodeOrNull(record::Reader& r);
}  // namespace style

namespace hyperlink {
// The hyperlink record: kind 1 implicit {u32 number} or 2 explicit {u32 length, id}, then
// {u32 length, URI}. InvalidUri, InvalidExplicitId, StringTooLong.
[[nodiscard]] Result<void> encode(bool implicit, uint32_t number, std::span<const uint8_t> id,
                                  std::span<const uint8_t> uri, record::Writer& w);
}  // namespace hyperlink

namespace page {

using ::brivant::terminal::page::Capacity;
using ::brivant::terminal::page::Page;

// Writes one whole tag-3 record for the page (a resident page or a decoded copy).
[[nodiscard]] Result<void> encode(const Page& p, record::Writer& w);

struct Header {
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint16_t style_count = 0;
  uint16_t hyperlink_count = 0;
  uint16_t cap_styles = 0;
  uint16_t cap_hyperlink_bytes = 0;
  uint32_t cap_grapheme_bytes = 0;
  uint32_t cap_string_bytes = 0;

  // InvalidDimensions, PageTooLarge.
  [[nodiscard]] Result<Capacity> pageCapacity() const;
};

class Decoder {
 public:
  // Opens a tag-3 record and reads its header. A header that claims more than its payload can
  // hold (rows, styles, hyperlinks) fails with EndOfStream before any page memory is taken.
  [[nodiscard]] static Result<Decoder> init(record::Source& src, const record::Header& h);

  const Header& header() const { return header_; }
  const Capacity& capacity() const { return capacity_; }

  // Fills a fresh page of exactly capacity() (InvalidDestinationCapacity otherwise) and
  // finishes the record. After an error the page must not be used.
  [[nodiscard]] Result<void> decode(Page& dst, Allocator alloc);

  // Reads and drops the body, checking length and CRC.
  [[nodiscard]] Result<void> skip();

 private:
  record::Reader reader_;
  Header header_;
  Capacity capacity_;
};

// Whether a row of the page has a prompt mark or a cell holds prompt text.
bool hasSemanticPrompt(const Page& p);

}  // namespace page

}  // namespace brivant::terminal::snapshot
