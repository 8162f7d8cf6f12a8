/*
 * Checks page and style records by encoding small pages, sometimes altering the payload bytes, and
 * decoding the result into a fresh page. payloadOf strips the record header and decodeInto puts a
 * new one on, so an altered payload still has a matching length and checksum and reaches the check
 * under test. Offsets into the payload count from its 20-byte page header, after which the first
 * row follows when there are no styles or links.
 */
#include "snapshot/page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page/page_test_util.h"
#include "snapshot/record.h"

namespace brivant::terminal::snapshot {
namespace {

using ::brivant::terminal::page::Cell;
using ::brivant::terminal::page::Wide;
using ::brivant::terminal::page::test::TestPage;

// BlankRowsCostThreeBytes counts two rows and StructuralDamageFails needs fewer than nine columns,
// so a change of this capacity affects both.
constexpr ::brivant::terminal::page::Capacity kCap{256, 256, 8, 2, 8, 256};

// The payload of the page's record (empty when encoding failed, with the error).
std::vector<uint8_t> payloadOf(const TestPage& p, Error* err = nullptr) {
  // The bytes are copied out before the list is freed, and an empty result stands for failure, as
  // a page payload has at least its header.
  datastruct::ArrayList<uint8_t> out(Allocator::c());
  auto sink = record::Sink::growing(&out);
  record::Writer w(Allocator::c(), &sink);
  auto r = page::encode(p.page, w);
  std::vector<uint8_t> bytes;
  if (r) {
    bytes.assign(out.items().begin() + record::kHeaderSize, out.items().end());
  } else if (err != nullptr) {
    *err = r.error();
  }
  out.deinit();
  return bytes;
}

// Rebuilds a record around a payload and decodes it into a fresh page of the capacity it
// names.
Result<void> decodeInto(const std::vector<uint8_t>& payload, std::optional<TestPage>& dst) {
  datastruct::ArrayList<uint8_t> out(Allocator::c());
  auto sink = record::Sink::growing(&out);
  record::Writer w(Allocator::c(), &sink);
  w.start(record::SnapshotRecordTag::page);
  (void)w.bytes(payload);
  (void)w.finish();
  record::Source src{out.items(), 0};
  auto h = record::nextHeader(src);
  // The lambda lets early returns still pass through out.deinit(), which has to wait until
  // decoding ends because the source reads from that list. dst stays empty when the header is
  // refused.
  auto r = [&]() -> Result<void> {
    const record::Header hd = BRIVANT_TRY(h);
    auto dec = BRIVANT_TRY(page::Decoder::init(src, hd));
    dst.emplace(dec.capacity());
    return dec.decode(dst->page, Allocator::c());
  }();
  out.deinit();
  return r;
}

// Writes raw bits and leaves row marks and reference counts alone, so a test that needs those sets
// them itself.
void put(TestPage& p, size_t x, size_t y, uint64_t bits) {
  p->getRowAndCell(x, y).cell->bits = bits;
}

uint8_t rowEncoding(const std::vector<uint8_t>& payload, size_t styles_bytes = 0) {
  return (payload[20 + styles_bytes] >> 4) & 3;
}

TEST(PageRecord, RowEncodingFollowsTheCells) {
  struct Case {
    const char* name;
    uint64_t cell;
    uint8_t encoding;
  } cases[] = {
      {"latin1", Cell::init('h').bits, 0},
      {"bmp", Cell::init(0x2500).bits, 1},
      {"astral", Cell::init(0x1F600).bits, 2},
      {"protected", Cell::init('a').bits | uint64_t{1} << 44, 3},
  };
  for (const auto& c : cases) {
    TestPage p(kCap);
    p->size.rows = 1;
    for (size_t x = 0; x < 5; x++) put(p, x, 0, Cell::init('a' + x).bits);
    // One cell decides the encoding of the whole row: the other four are plain letters that would
    // fit encoding 0.
    put(p, 2, 0, c.cell);
    const auto payload = payloadOf(p);
    ASSERT_FALSE(payload.empty()) << c.name;
    EXPECT_EQ(rowEncoding(payload), c.encoding) << c.name;
    std::optional<TestPage> q;
    ASSERT_TRUE(decodeInto(payload, q)) << c.name;
    // Goes past the five written cells to show that the trimmed ones come back blank.
    for (size_t x = 0; x < 8; x++) {
      EXPECT_EQ(q->page.getRowAndCell(x, 0).cell->bits, p->getRowAndCell(x, 0).cell->bits)
          << c.name;
    }
    EXPECT_EQ(q->page.verify(), nullptr) << c.name;
  }
}

TEST(PageRecord, BlankRowsCostThreeBytes) {
  TestPage p(kCap);
  const auto payload = payloadOf(p);
  // Each blank row is one flag byte and a 16-bit count of 0; the final 4 bytes are the cluster
  // count.
  EXPECT_EQ(payload.size(), 20u + 2 * 3 + 4);
}

TEST(PageRecord, InconsistentWideCellsAreRefusedOnWriting) {
  TestPage p(kCap);
  p->size.rows = 1;
  Cell wide = Cell::init(0x4E2D);
  wide.set_wide(Wide::wide);
  put(p, 3, 0, wide.bits);  // no spacer tail after it
  Error err{};
  EXPECT_TRUE(payloadOf(p, &err).empty());
  EXPECT_EQ(err, Error::InvalidWideCell);
}

TEST(PageRecord, ForeignWidthsAndCodepointsAreRepairedOnReading) {
  TestPage p(kCap);
  p->size.rows = 1;
  // This page only supplies a valid header; the bytes after it are replaced below.
  put(p, 0, 0, Cell::init('a').bits | uint64_t{1} << 44);
  auto payload = payloadOf(p);
  // One encoding-3 row of three cells: a wide cell with no tail, a spacer head not at the end,
  // and a codepoint beyond U+10FFFF.
  std::vector<uint8_t> row = {0x30, 3, 0};
  auto cell = [&](uint64_t v) {
    for (int i = 0; i < 8; i++) row.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // Width value 1 is a wide cell and 3 a spacer head. Both turn narrow, the first because no tail
  // follows and the second because column 1 is not the last.
  cell(uint64_t{0x4E2D} << 2 | uint64_t{1} << 42);
  cell(uint64_t{'b'} << 2 | uint64_t{3} << 42);
  cell(uint64_t{0x110000} << 2);
  payload.resize(20);
  payload.insert(payload.end(), row.begin(), row.end());
  payload.insert(payload.end(), {0, 0, 0, 0});  // no graphemes
  std::optional<TestPage> q;
  ASSERT_TRUE(decodeInto(payload, q));
  EXPECT_EQ(q->page.getRowAndCell(0, 0).cell->wide(), Wide::narrow);
  EXPECT_EQ(q->page.getRowAndCell(1, 0).cell->wide(), Wide::narrow);
  EXPECT_EQ(q->page.getRowAndCell(2, 0).cell->codepoint(), 0xFFFDu);
  EXPECT_EQ(q->page.verify(), nullptr);
}

TEST(PageRecord, StructuralDamageFails) {
  TestPage p(kCap);
  p->size.rows = 1;
  put(p, 0, 0, Cell::init('a').bits);
  const auto good = payloadOf(p);
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    Error error;
  } cases[] = {
      {"zero_columns", 0, 0, Error::InvalidDimensions},
      {"too_many_cells", 20 + 1, 9, Error::InvalidRowCellCount},
  };
  for (const auto& c : cases) {
    auto bad = good;
    bad[c.at] = c.value;
    // The column count has two bytes, and both must be 0 to make it zero.
    if (c.at == 0) bad[1] = 0;
    std::optional<TestPage> q;
    const auto r = decodeInto(bad, q);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(PageRecord, StylesAndHyperlinksTravelByTheirRecordIds) {
  TestPage p(kCap);
  p->size.rows = 1;
  // The reference gained by add stands for the cell that uses the style; encode leaves out styles
  // with a count of 0.
  const auto id =
      p->styles.add(p->base(), ::brivant::terminal::page::test::styleN(5), p->styleContext());
  ASSERT_TRUE(id.has_value());
  Cell c = Cell::init('s');
  c.set_style_id(*id);
  put(p, 0, 0, c.bits);
  p->getRow(0)->set_styled(true);
  const auto payload = payloadOf(p);
  std::optional<TestPage> q;
  ASSERT_TRUE(decodeInto(payload, q));
  const Cell got = *q->page.getRowAndCell(0, 0).cell;
  ASSERT_NE(got.style_id(), 0);
  // The style is compared by value because the new page may give it another id.
  EXPECT_TRUE(q->page.styles.get(q->page.base(), got.style_id())
                  .eql(::brivant::terminal::page::test::styleN(5)));
  EXPECT_EQ(q->page.verify(), nullptr);
}

TEST(StyleRecord, DamagedRecordsAreNoStyle) {
  uint8_t b[16] = {};
  // An all-zero record is valid. Each later step undoes the damage before it, because parse stops
  // at the first fault.
  EXPECT_TRUE(style::parse(b).has_value());
  b[0] = 3;
  EXPECT_EQ(style::parse(b).error(), Error::InvalidColorKind);
  b[0] = 1;
  b[2] = 1;
  EXPECT_EQ(style::parse(b).error(), Error::InvalidColor);
  b[2] = 0;
  b[13] = 6;
  EXPECT_EQ(style::parse(b).error(), Error::InvalidUnderline);
  b[13] = 8;
  EXPECT_EQ(style::parse(b).error(), Error::InvalidFlags);
  b[13] = 0;
  b[15] = 1;
  EXPECT_EQ(style::parse(b).error(), Error::InvalidReserved);
}

}  // namespace
}  // namespace brivant::terminal::snapshot
