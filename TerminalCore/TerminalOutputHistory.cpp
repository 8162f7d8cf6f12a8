/*
 * Stores output in a ring that grows on demand and, once at capacity, overwrites its oldest bytes
 * while the start cursor advances by the number lost. Reads turn a cursor into an offset from that
 * start and copy a page without changing anything.
 */
#include "TerminalCore/TerminalOutputHistory.h"

#include <algorithm>
#include <string>

#include "TerminalCore/utf8_repair.h"
#include "platform/base64.h"

namespace vesk {

TerminalOutputHistory::TerminalOutputHistory(int64_t capacity)
    : capacity_(std::max<int64_t>(capacity, 1)) {}

void TerminalOutputHistory::append(std::span<const uint8_t> data) {
  const auto cap = static_cast<size_t>(capacity_);
  // At least doubling keeps the number of copies low as small appends accumulate.
  if (ring_.size() != cap && size_ + data.size() > ring_.size()) {
    // Grow the ring up to the capacity, oldest byte first.
    std::vector<uint8_t> grown(std::min(cap, std::max(size_ + data.size(), ring_.size() * 2)));
    for (size_t i = 0; i < size_; i++) grown[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(grown);
    head_ = 0;
  }
  // The ring already has its full size here, because the growth step ran if it was smaller. With
  // capacity 10, appending 25 bytes to an empty history moves the start to 15.
  if (data.size() >= cap) {
    // Only the last `cap` bytes of this append stay.
    start_ += size_ + (data.size() - cap);
    std::copy(data.end() - static_cast<ptrdiff_t>(cap), data.end(), ring_.begin());
    head_ = 0;
    size_ = cap;
    return;
  }
  for (const uint8_t b : data) {
    if (size_ == cap) {
      ring_[head_] = b;
      head_ = (head_ + 1) % cap;
      start_++;
    } else {
      ring_[(head_ + size_) % ring_.size()] = b;
      size_++;
    }
  }
}

nlohmann::json TerminalOutputHistory::read(uint64_t after, int64_t limit) const {
  const uint64_t latest = latestCursor();
  // A cursor whose bytes are gone starts at the oldest one kept; a cursor past the end gives an
  // empty page.
  const uint64_t position = std::clamp(after, start_, latest);
  const auto offset = static_cast<size_t>(position - start_);
  const size_t length = std::min<size_t>({static_cast<size_t>(std::max<int64_t>(limit, 1)),
                                          size_ - offset, static_cast<size_t>(maximumPageBytes)});
  std::vector<uint8_t> page(length);
  for (size_t i = 0; i < length; i++) page[i] = ring_[(head_ + offset + i) % ring_.size()];
  const uint64_t next = position + length;
  return nlohmann::json{
      {"text", decodeReplacing(page)},
      {"data_base64", base64Encode(page)},
      {"next_cursor", next},
      {"oldest_cursor", start_},
      {"latest_cursor", latest},
      {"truncated", after < start_},
      {"has_more", next < latest},
      {"scope", "raw PTY output captured while MCP is enabled; byte cursor; not persisted"},
      {"untrusted", true},
  };
}

}  // namespace vesk
