// Finds a query in the text of a run of pages. Pages are appended in the order they are
// searched; each is formatted as plain text (soft-wrapped rows joined, trailing blanks trimmed)
// with one cell coordinate per text byte. next() returns each match as a Flattened and drops
// the text it no longer needs, keeping a query-length tail so that a match continuing into the
// next page is still found. A reverse window holds each page's text and the query reversed, so
// it searches pages appended from the bottom up. ASCII letters match without regard to case,
// every other byte exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "datastruct/ArrayList.h"
#include "datastruct/circ_buf.h"
#include "format/Writer.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "page/PageList.h"
#include "page/point.h"
#include "search/highlight.h"

namespace brivant::terminal::search::sliding_window {

enum class Direction : uint8_t { forward = 0, reverse = 1 };

// ASCII case folding: 'A' to 'Z' become 'a' to 'z', every other byte stays.
constexpr uint8_t foldAscii(uint8_t b) { return (b >= 'A' && b <= 'Z') ? (b | 0x20) : b; }

// The first occurrence of `needle` in `hay` under ASCII case folding; none when absent.
std::optional<size_t> findFolded(std::span<const uint8_t> hay, std::span<const uint8_t> needle);

class SlidingWindow {
 public:
  struct Meta {
    PageList::Node* node = nullptr;
    uint64_t serial = 0;
    std::span<point::Coordinate> cell_map;  // owned; one entry per text byte
    uint16_t rows = 0;
  };

  struct Appended {
    size_t bytes = 0;
    bool wrapped = false;
  };

  SlidingWindow(Allocator alloc, Direction direction)
      : alloc_(alloc),
        data_(alloc),
        meta_(alloc),
        chunks_(alloc),
        text_(alloc),
        map_(alloc),
        direction_(direction) {}
  SlidingWindow(const SlidingWindow&) = delete;
  SlidingWindow& operator=(const SlidingWindow&) = delete;
  ~SlidingWindow() { deinit(); }

  // Copies the query (reversed for a reverse window) and allocates the overlap buffer.
  [[nodiscard]] Result<void> init(std::span<const uint8_t> query);
  void deinit();

  // Drops every page, keeping the storage.
  void clear();

  // Appends the node's page (read without changing the node).
  [[nodiscard]] Result<Appended> append(PageList::Node* node);
  // As append, only when the page's last row soft-wraps; none otherwise.
  [[nodiscard]] Result<std::optional<size_t>> appendIfWrapped(PageList::Node* node);
  // Appends a page whose contents are at hand.
  [[nodiscard]] Result<Appended> appendPage(PageList::Node* node, const page::Page& page,
                                            bool wrapped);

  // Appends, top page first, the run of pages directly above `node` whose last rows soft-wrap,
  // walking up until a page does not wrap or the text gathered reaches `bytes` (with
  // `per_page`, until one page's own text does). A match that ends on `node` can begin there.
  [[nodiscard]] Result<void> appendWrappedAbove(PageList::Node* node, size_t bytes, bool per_page);

  // The next match, borrowed until the window next changes.
  std::optional<highlight::Flattened> next();

  Direction direction() const { return direction_; }
  std::span<const uint8_t> query() const { return query_; }
  size_t dataLength() const { return data_.len(); }
  size_t dataOffset() const { return data_offset_; }
  size_t metaCount() const { return meta_.len(); }
  const Meta& meta(size_t i) const { return meta_.at(i); }

 private:
  highlight::Flattened highlight(size_t start, size_t length);
  void deleteOldestMetas(size_t n);

  Allocator alloc_;
  datastruct::circ_buf::CircBuf<uint8_t, true> data_;
  datastruct::circ_buf::CircBuf<Meta, false> meta_;
  datastruct::ArrayList<highlight::Flattened::Chunk> chunks_;
  // Scratch for formatting one page, kept between appends.
  formatter::BufferWriter text_;
  datastruct::ArrayList<point::Coordinate> map_;
  size_t data_offset_ = 0;
  std::span<uint8_t> query_;
  std::span<uint8_t> overlap_;
  Direction direction_;
};

// The last row of a page soft-wraps into the next page.
bool lastRowWraps(const page::Page& page);

}  // namespace brivant::terminal::search::sliding_window
