// The snapshot container: a 10-byte stream head ("BRIVTSNP", u16 version 1) and framed
// records {u16 tag, u32 payload length, u32 CRC-32C of those 6 bytes and the payload, payload}.
// All integers little-endian. The writer assembles each payload in memory so that a header
// always carries its exact length; the reader checks every record's length and CRC, and skips
// record types it does not know.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "datastruct/ArrayList.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "lib/panic.h"

namespace brivant::terminal::snapshot::record {

enum class SnapshotRecordTag : uint16_t {
  terminal = 1,
  screen = 2,
  page = 3,
  history = 4,
  ready = 5,
  end = 6,
  continuation = 7,
  kitty_state = 8,
  kitty_payload = 9,
  kitty_placements = 10,
};

inline constexpr std::array<uint8_t, 8> kMagic = {'B', 'R', 'I', 'V', 'T', 'S', 'N', 'P'};
inline constexpr uint16_t kVersion = 1;
inline constexpr size_t kHeaderSize = 10;

// Where finished records go: a fixed caller buffer (WriteFailed once full), a sink that only
// counts, or a growable buffer.
class Sink {
 public:
  static Sink fixed(std::span<uint8_t> buf) { return Sink(Kind::fixed, buf, nullptr); }
  static Sink counting() { return Sink(Kind::counting, {}, nullptr); }
  static Sink growing(datastruct::ArrayList<uint8_t>* out) { return Sink(Kind::growing, {}, out); }

  [[nodiscard]] Result<void> write(std::span<const uint8_t> bytes);
  size_t written() const { return written_; }

 private:
  enum class Kind : uint8_t { fixed, counting, growing };
  Sink(Kind k, std::span<uint8_t> buf, datastruct::ArrayList<uint8_t>* out)
      : kind_(k), buf_(buf), out_(out) {}
  Kind kind_;
  std::span<uint8_t> buf_;
  datastruct::ArrayList<uint8_t>* out_;
  size_t written_ = 0;
};

// Builds one record at a time. The payload buffer starts in a 512-byte area of the writer and
// grows from the allocator; it is kept between records.
class Writer {
 public:
  Writer(Allocator alloc, Sink* out) : out_(out), alloc_(alloc) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { deinit(); }

  void start(SnapshotRecordTag tag);
  // Emits the open record (header, then payload) and closes it, also on failure.
  // PayloadTooLarge, or the sink's error.
  [[nodiscard]] Result<void> finish();
  // Closes the open record without emitting it.
  void discard();
  void deinit();
  bool isOpen() const { return open_; }

  // Inline: a page's encoding makes several calls per cell.
  [[nodiscard]] Result<void> bytes(std::span<const uint8_t> b) {
    BRIVANT_ASSERT(open_);
    if (cap_ - len_ < b.size()) BRIVANT_TRY(reserve(b.size()));
    if (!b.empty()) std::memcpy(data_ + len_, b.data(), b.size());
    len_ += b.size();
    return {};
  }
  [[nodiscard]] Result<void> u8(uint8_t v) { return bytes({&v, 1}); }
  [[nodiscard]] Result<void> u16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    return bytes(b);
  }
  [[nodiscard]] Result<void> u32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    return bytes(b);
  }
  [[nodiscard]] Result<void> u64(uint64_t v) {
    BRIVANT_TRY(u32(static_cast<uint32_t>(v)));
    return u32(static_cast<uint32_t>(v >> 32));
  }
  [[nodiscard]] Result<void> i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }

  // Bytes directly to the sink, outside any record (the stream head).
  [[nodiscard]] Result<void> raw(std::span<const uint8_t> b) { return out_->write(b); }

 private:
  [[nodiscard]] Result<void> reserve(size_t extra);

  Sink* out_;
  Allocator alloc_;
  std::array<uint8_t, 512> stack_{};
  uint8_t* data_ = stack_.data();
  size_t len_ = 0;
  size_t cap_ = 512;
  bool heap_ = false;
  SnapshotRecordTag tag_{};
  bool open_ = false;
};

// A snapshot held in one buffer.
struct Source {
  std::span<const uint8_t> bytes;
  size_t pos = 0;

  size_t remaining() const { return bytes.size() - pos; }
  [[nodiscard]] Result<std::span<const uint8_t>> take(size_t n);
};

struct Header {
  uint16_t tag = 0;
  uint32_t length = 0;
  uint32_t crc = 0;
};

// Reads the next header, skipping (after checking their CRC) records of unknown tags.
[[nodiscard]] Result<Header> nextHeader(Source& src);

// The payload of one record, read in place. Reads past the bytes the source holds fail with
// EndOfStream.
class Reader {
 public:
  static Reader initHeader(Source& src, const Header& h);

  const Header& header() const { return header_; }
  size_t remaining() const { return header_.length - pos_; }
  // Checks that the payload was consumed exactly (PayloadNotExhausted) and its CRC
  // (InvalidChecksum), then moves the source past it.
  [[nodiscard]] Result<void> finish();
  // Reads and drops the rest of the payload.
  [[nodiscard]] Result<void> skipRest() { return skip(remaining()); }

  [[nodiscard]] Result<std::span<const uint8_t>> take(size_t n);
  [[nodiscard]] Result<void> skip(size_t n) {
    BRIVANT_TRY(take(n));
    return {};
  }
  [[nodiscard]] Result<uint8_t> u8();
  [[nodiscard]] Result<uint16_t> u16();
  [[nodiscard]] Result<uint32_t> u32();
  [[nodiscard]] Result<uint64_t> u64();
  [[nodiscard]] Result<int32_t> i32() {
    const uint32_t v = BRIVANT_TRY(u32());
    return static_cast<int32_t>(v);
  }

 private:
  Source* src_ = nullptr;
  Header header_;
  std::span<const uint8_t> avail_;  // the payload bytes the source holds
  size_t pos_ = 0;
};

// Opens the next known record and requires its tag (UnexpectedRecordTag otherwise).
[[nodiscard]] Result<Reader> expect(Source& src, const Header& h, SnapshotRecordTag tag);

}  // namespace brivant::terminal::snapshot::record
