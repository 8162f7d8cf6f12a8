/*
 * Frames payloads as records with a 10-byte header of tag, length and CRC-32C, all little-endian.
 * A Writer gathers the payload between start and finish, since length and checksum must be known
 * before the header goes to the Sink. On the way back nextHeader finds a record, a Reader walks
 * its payload, and Reader::finish checks it and moves the Source on.
 */
#include "snapshot/record.h"

#include <cstring>

#include "lib/panic.h"
#include "simd/crc32c.h"

namespace brivant::terminal::snapshot::record {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The register over the tag and length bytes.
uint32_t headerRegister(uint16_t tag, uint32_t length) {
  // The checksum covers tag and length as well as the payload, so a damaged header is noticed too.
  uint8_t h[6];
  put16(h, tag);
  put32(h + 2, length);
  uint32_t reg = 0xFFFFFFFF;
  crc32c::Crc32c::update(&reg, h);
  return reg;
}

bool knownTag(uint16_t tag) { return tag >= 1 && tag <= 10; }

}  // namespace

Result<void> Sink::write(std::span<const uint8_t> b) {
  switch (kind_) {
    case Kind::fixed:
      if (buf_.size() - written_ < b.size()) {
        // Fill what fits, as a byte writer would before failing.
        const size_t room = buf_.size() - written_;
        if (room > 0) std::memcpy(buf_.data() + written_, b.data(), room);
        written_ = buf_.size();
        return fail(Error::WriteFailed);
      }
      if (!b.empty()) std::memcpy(buf_.data() + written_, b.data(), b.size());
      break;
    case Kind::counting:
      break;
    case Kind::growing:
      // If the list cannot grow, written_ keeps its old value.
      BRIVANT_TRY(out_->appendSlice(b));
      break;
  }
  written_ += b.size();
  return {};
}

void Writer::start(SnapshotRecordTag tag) {
  BRIVANT_ASSERT(!open_ && len_ == 0);
  tag_ = tag;
  open_ = true;
}

Result<void> Writer::reserve(size_t extra) {
  if (cap_ - len_ >= extra) return {};
  // Keeps the growth below from overflowing. A capacity of 1000 grows to 1000 + 500 + 512 = 2012,
  // repeated until the extra bytes fit.
  if (extra > SIZE_MAX / 2 - len_) return fail(Error::OutOfMemory);
  size_t cap = cap_;
  while (cap - len_ < extra) cap = cap + cap / 2 + 512;
  auto* p = static_cast<uint8_t*>(alloc_.rawAlloc(cap, 0));
  if (p == nullptr) return fail(Error::OutOfMemory);
  std::memcpy(p, data_, len_);
  // The first buffer is an array inside the writer and must not be freed.
  if (heap_) alloc_.rawFree(data_, cap_, 0);
  data_ = p;
  cap_ = cap;
  heap_ = true;
  return {};
}

void Writer::discard() {
  len_ = 0;
  tag_ = {};
  open_ = false;
}

Result<void> Writer::finish() {
  BRIVANT_ASSERT(open_);
  const size_t n = len_;
  const uint16_t tag = static_cast<uint16_t>(tag_);
  // Resets the state but leaves the bytes in data_, so they can still be sent, and the writer
  // accepts a new start even if sending fails.
  discard();
  if (n > 0xFFFFFFFF) return fail(Error::PayloadTooLarge);
  uint32_t reg = headerRegister(tag, static_cast<uint32_t>(n));
  crc32c::Crc32c::update(&reg, {data_, n});
  uint8_t h[kHeaderSize];
  put16(h, tag);
  put32(h + 2, static_cast<uint32_t>(n));
  put32(h + 6, reg ^ 0xFFFFFFFF);
  BRIVANT_TRY(out_->write(h));
  return out_->write({data_, n});
}

void Writer::deinit() {
  if (heap_) alloc_.rawFree(data_, cap_, 0);
  heap_ = false;
  data_ = stack_.data();
  cap_ = stack_.size();
  len_ = 0;
  open_ = false;
}

Result<std::span<const uint8_t>> Source::take(size_t n) {
  if (remaining() < n) {
    // Moving to the end makes later non-empty reads fail as well.
    pos = bytes.size();
    return fail(Error::EndOfStream);
  }
  const auto out = bytes.subspan(pos, n);
  pos += n;
  return out;
}

Reader Reader::initHeader(Source& src, const Header& h) {
  Reader r;
  r.src_ = &src;
  r.header_ = h;
  // Clipped to what the source has, so a truncated record fails in take. The source itself does
  // not move yet.
  r.avail_ = src.bytes.subspan(src.pos, std::min<size_t>(h.length, src.remaining()));
  return r;
}

Result<std::span<const uint8_t>> Reader::take(size_t n) {
  if (avail_.size() - pos_ < n) return fail(Error::EndOfStream);
  const auto out = avail_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<uint8_t> Reader::u8() {
  const auto b = BRIVANT_TRY(take(1));
  return b[0];
}
Result<uint16_t> Reader::u16() {
  const auto b = BRIVANT_TRY(take(2));
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
Result<uint32_t> Reader::u32() {
  const auto b = BRIVANT_TRY(take(4));
  return get32(b.data());
}
Result<uint64_t> Reader::u64() {
  const auto b = BRIVANT_TRY(take(8));
  return uint64_t{get32(b.data())} | uint64_t{get32(b.data() + 4)} << 32;
}

Result<void> Reader::finish() {
  if (pos_ < header_.length) return fail(Error::PayloadNotExhausted);
  uint32_t reg = headerRegister(header_.tag, header_.length);
  crc32c::Crc32c::update(&reg, avail_);
  // The header stores the inverted register, so a match gives all ones.
  if ((header_.crc ^ reg) != 0xFFFFFFFF) return fail(Error::InvalidChecksum);
  // The source advances only past a fully read record with a good checksum.
  src_->pos += header_.length;
  return {};
}

Result<Header> nextHeader(Source& src) {
  for (;;) {
    const auto b = BRIVANT_TRY(src.take(kHeaderSize));
    Header h{static_cast<uint16_t>(b[0] | b[1] << 8), get32(b.data() + 2), get32(b.data() + 6)};
    if (knownTag(h.tag)) return h;
    // Records with an unknown tag are passed over, but their checksum still has to match.
    Reader r = Reader::initHeader(src, h);
    BRIVANT_TRY(r.skipRest());
    BRIVANT_TRY(r.finish());
  }
}

Result<Reader> expect(Source& src, const Header& h, SnapshotRecordTag tag) {
  if (h.tag != static_cast<uint16_t>(tag)) return fail(Error::UnexpectedRecordTag);
  return Reader::initHeader(src, h);
}

}  // namespace brivant::terminal::snapshot::record
