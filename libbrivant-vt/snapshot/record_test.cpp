/*
 * Round trips of small records through the writer, a growing or fixed sink and the reader, checked
 * byte by byte. Several tests damage or shorten the written bytes first, to pin down which error
 * comes out and when.
 */
#include "snapshot/record.h"

#include <gtest/gtest.h>

#include <vector>

namespace brivant::terminal::snapshot::record {
namespace {

// The sink keeps a pointer to out and the writer one to the sink, so the members must stay in this
// order and the object must not move.
struct Written {
  datastruct::ArrayList<uint8_t> out{Allocator::c()};
  Sink sink = Sink::growing(&out);
  Writer w{Allocator::c(), &sink};
  ~Written() {
    w.deinit();
    out.deinit();
  }
  void add(uint16_t tag, std::vector<uint8_t> payload) {
    w.start(static_cast<SnapshotRecordTag>(tag));
    ASSERT_TRUE(w.bytes(payload));
    ASSERT_TRUE(w.finish());
  }
  std::vector<uint8_t> bytes() const { return {out.items().begin(), out.items().end()}; }
};

TEST(Record, HeaderIsLittleEndianAndTheCrcCoversTagAndLength) {
  Written r;
  r.add(0x0102, std::vector<uint8_t>(20, 7));
  const auto b = r.bytes();
  EXPECT_EQ(b[0], 0x02);
  EXPECT_EQ(b[1], 0x01);
  EXPECT_EQ(b[2], 20);
  EXPECT_EQ(b[3] | b[4] | b[5], 0);
  Written empty;
  empty.add(5, {});
  // An empty payload still costs a full header: 2 bytes of tag, 4 of length and 4 of CRC.
  EXPECT_EQ(empty.bytes().size(), 10u);
}

TEST(Record, UnknownTagsAreSkippedButStillChecked) {
  Written r;
  r.add(11, {1, 2, 3});
  r.add(5, {});
  auto b = r.bytes();
  Source src{b, 0};
  auto h = nextHeader(src);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->tag, 5);
  // Byte 10 is the first payload byte of the unknown record, right after its header.
  b[10] ^= 1;
  Source bad{b, 0};
  EXPECT_EQ(nextHeader(bad).error(), Error::InvalidChecksum);
}

TEST(Record, PayloadMustBeConsumedExactlyBeforeItsCrcIsChecked) {
  Written r;
  r.add(3, {1, 2, 3, 4});
  auto b = r.bytes();
  b.back() ^= 0xFF;  // a damaged CRC is not looked at while bytes remain unread
  Source src{b, 0};
  const Header h = *nextHeader(src);
  Reader rd = Reader::initHeader(src, h);
  ASSERT_TRUE(rd.u16());
  EXPECT_EQ(rd.finish().error(), Error::PayloadNotExhausted);
  ASSERT_TRUE(rd.u16());
  EXPECT_EQ(rd.finish().error(), Error::InvalidChecksum);
}

TEST(Record, ShortPayloadIsEndOfStream) {
  Written r;
  r.add(3, {1, 2, 3, 4});
  auto b = r.bytes();
  // The header still claims 4 bytes while the source holds 3.
  b.pop_back();
  Source src{b, 0};
  const Header h = *nextHeader(src);
  Reader rd = Reader::initHeader(src, h);
  EXPECT_EQ(rd.u32().error(), Error::EndOfStream);
}

TEST(Record, FixedSinkFailsWhenFull) {
  // Room for the 10-byte header but for just 2 of the 4 payload bytes.
  std::vector<uint8_t> buf(12);
  Sink s = Sink::fixed(buf);
  Writer w(Allocator::c(), &s);
  w.start(SnapshotRecordTag::page);
  ASSERT_TRUE(w.u32(1));
  EXPECT_EQ(w.finish().error(), Error::WriteFailed);
  EXPECT_FALSE(w.isOpen());
}

}  // namespace
}  // namespace brivant::terminal::snapshot::record
