// A bounded record of the raw bytes a pane's shell wrote, read in pages with byte cursors that
// stay meaningful while the oldest bytes are discarded. A cursor counts the bytes captured
// since the history was made; the retained bytes cover the cursors from `start()` to
// `latestCursor()`. Memory only, never saved.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

namespace vesk {

class TerminalOutputHistory {
 public:
  // The largest page one read returns.
  static constexpr int64_t maximumPageBytes = 32768;

  // A capacity below 1 keeps one byte.
  explicit TerminalOutputHistory(int64_t capacity);

  // Adds output at the end, dropping the oldest bytes beyond the capacity.
  void append(std::span<const uint8_t> data);

  // The page after cursor `after` of at most `limit` bytes (at least 1, at most 32768), as the
  // nine-key object the agent bridge replies with. Never fails.
  nlohmann::json read(uint64_t after, int64_t limit) const;

  uint64_t start() const { return start_; }
  uint64_t latestCursor() const { return start_ + size_; }
  int64_t capacity() const { return capacity_; }

 private:
  // The retained bytes in a ring of `capacity_` bytes; the oldest at `head_`.
  std::vector<uint8_t> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  uint64_t start_ = 0;
  int64_t capacity_;
};

}  // namespace vesk
