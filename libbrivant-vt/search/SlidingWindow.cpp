/*
 * Pages are formatted into one ring buffer of text bytes, with a queue of per-page records whose
 * cell maps tie each byte to a screen cell. The two stay in step: the cell map sizes add up to the
 * length of the text, and both drop their oldest pages together. Callers run init first, append
 * pages in search order, then call next until it returns none before appending more. A match
 * becomes row ranges per page, held in storage that the next match reuses.
 */
#include "search/SlidingWindow.h"

#include <algorithm>
#include <cstring>

#include "format/formatter.h"

namespace brivant::terminal::search::sliding_window {

using highlight::Flattened;
using point::Coordinate;

namespace {

// `needle` is already folded.
bool equalFolded(const uint8_t* hay, const uint8_t* needle, size_t n) {
  for (size_t k = 0; k < n; k++) {
    if (foldAscii(hay[k]) != needle[k]) return false;
  }
  return true;
}

// The position returned counts from base, not from `from`; SIZE_MAX stands for absent, so that
// std::min over two results picks a real position whenever there is one.
size_t find(const uint8_t* base, size_t from, size_t to, uint8_t b) {
  if (from >= to) return SIZE_MAX;
  const void* p = std::memchr(base + from, b, to - from);
  return p == nullptr ? SIZE_MAX : static_cast<size_t>(static_cast<const uint8_t*>(p) - base);
}

// findFolded with a folded needle.
std::optional<size_t> findFoldedNeedle(std::span<const uint8_t> hay,
                                       std::span<const uint8_t> needle) {
  // Candidates come from memchr on the first byte in either letter case, and the rest is compared
  // only there. For "hello" in "xxHeLLo", lower is SIZE_MAX and upper is 2, so the comparison
  // starts at byte 3.
  const size_t n = needle.size();
  if (n == 0) return 0;
  if (hay.size() < n) return std::nullopt;
  const uint8_t* h = hay.data();
  const uint8_t first = needle[0];
  // The size check above keeps this subtraction from wrapping. With 7 bytes of text and a needle
  // of 5, end is 3 and the possible starts are 0 to 2.
  const size_t end = hay.size() - n + 1;  // one past the last possible start
  const bool letter = first >= 'a' && first <= 'z';
  // The next position of each letter case at or after i; recomputed once passed.
  size_t lower = find(h, 0, end, first);
  // Clearing bit 5 gives the upper case only for letters; for '{' it would give '['. Other bytes
  // leave upper at SIZE_MAX, which never equals i below, so that search is never repeated for
  // them.
  size_t upper = letter ? find(h, 0, end, static_cast<uint8_t>(first & ~0x20)) : SIZE_MAX;
  while (true) {
    const size_t i = std::min(lower, upper);
    if (i == SIZE_MAX) return std::nullopt;
    if (equalFolded(h + i + 1, needle.data() + 1, n - 1)) return i;
    if (lower == i) lower = find(h, i + 1, end, first);
    if (upper == i) upper = find(h, i + 1, end, static_cast<uint8_t>(first & ~0x20));
  }
}

}  // namespace

std::optional<size_t> findFolded(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  // Short needles are folded on the stack; longer ones compared byte by byte.
  uint8_t buf[256];
  if (needle.size() <= sizeof buf) {
    for (size_t k = 0; k < needle.size(); k++) buf[k] = foldAscii(needle[k]);
    return findFoldedNeedle(hay, std::span<const uint8_t>(buf, needle.size()));
  }
  // Adding on the left instead of subtracting on the right keeps the test correct when the needle
  // is longer than the text.
  for (size_t i = 0; i + needle.size() <= hay.size(); i++) {
    size_t k = 0;
    while (k < needle.size() && foldAscii(hay[i + k]) == foldAscii(needle[k])) k++;
    if (k == needle.size()) return i;
  }
  return std::nullopt;
}

bool lastRowWraps(const page::Page& page) {
  return page.size.rows > 0 && page.getRow(page.size.rows - 1)->wrap();
}

Result<void> SlidingWindow::init(std::span<const uint8_t> query) {
  std::span<uint8_t> q = BRIVANT_TRY(alloc_.alloc<uint8_t>(query.size()));
  auto overlap = alloc_.alloc<uint8_t>(query.size() * 2);
  if (!overlap) {
    alloc_.free(q);
    return fail(Error::OutOfMemory);
  }
  // Folding once here lets next() fold only the page text. A reverse window given "AB" stores
  // "ba", matching page text that appendPage reverses too.
  for (size_t k = 0; k < query.size(); k++) q[k] = foldAscii(query[k]);
  if (direction_ == Direction::reverse) std::reverse(q.begin(), q.end());
  query_ = q;
  overlap_ = *overlap;
  return {};
}

void SlidingWindow::deinit() {
  // This comes first because the cell maps are reachable only through meta_, which is torn down
  // below.
  clear();
  alloc_.free(overlap_);
  overlap_ = {};
  alloc_.free(query_);
  query_ = {};
  chunks_.deinit();
  text_.list.deinit();
  map_.deinit();
  data_.deinit();
  meta_.deinit();
}

void SlidingWindow::clear() {
  while (!meta_.empty()) {
    alloc_.free(meta_.at(0).cell_map);
    meta_.deleteOldest(1);
  }
  meta_.clear();
  data_.clear();
  data_offset_ = 0;
}

Result<SlidingWindow::Appended> SlidingWindow::append(PageList::Node* node) {
  PageList::Node::PreservedPage pp = BRIVANT_TRY(node->pagePreservingState(alloc_));
  auto r = appendPage(node, pp.page, lastRowWraps(pp.page));
  // The preserved page is released on success and failure alike. That is possible because the
  // window holds copies of the text and coordinates, plus the node pointer and serial, but no
  // reference into the page.
  pp.release();
  return r;
}

Result<std::optional<size_t>> SlidingWindow::appendIfWrapped(PageList::Node* node) {
  PageList::Node::PreservedPage pp = BRIVANT_TRY(node->pagePreservingState(alloc_));
  std::optional<size_t> out;
  Result<void> ok;
  if (lastRowWraps(pp.page)) {
    auto r = appendPage(node, pp.page, true);
    if (r) {
      out = r->bytes;
    } else {
      ok = fail(r.error());
    }
  }
  pp.release();
  if (!ok) return fail(ok.error());
  return out;
}

Result<SlidingWindow::Appended> SlidingWindow::appendPage(PageList::Node* node,
                                                          const page::Page& page, bool wrapped) {
  datastruct::ArrayList<Coordinate>& map = map_;
  datastruct::ArrayList<uint8_t>& text = text_.list;
  map.clear();
  text.clear();
  formatter::FormatOptions options;
  options.kind = formatter::FormatKind::plain;
  options.joinWrapped = true;
  options.trimTrailing = true;
  formatter::PageFormatter pf(page, options);
  pf.pin_map = formatter::PagePinMap{&map, 0};
  const auto owed = pf.formatWithState(text_);
  if (!owed) return fail(Error::OutOfMemory);
  BRIVANT_ASSERT(map.size() == text.size());
  // The formatter reports the blanks it held back as line breaks and cells. The breaks take the
  // coordinate of the last written byte, the cells the final columns of the last row: with 20
  // columns and 3 cells owed, columns 17 to 19.
  if (wrapped && !text.empty()) {
    // The blanks that end a soft-wrapped page are written out: the text continues on the next
    // page, and words on either side of them must not join.
    const Coordinate last = map.back();
    for (size_t k = 0; k < owed->lineBreaks; k++) {
      BRIVANT_TRY(text.append('\n'));
      BRIVANT_TRY(map.append(last));
    }
    const uint16_t cols = page.size.cols;
    const size_t cells = std::min<size_t>(owed->cells, cols);
    for (size_t k = 0; k < cells; k++) {
      BRIVANT_TRY(text.append(' '));
      BRIVANT_TRY(map.append(Coordinate{static_cast<uint16_t>(cols - cells + k),
                                        static_cast<uint32_t>(page.size.rows - 1)}));
    }
  }
  // A page that does not wrap ends its line, so the break keeps words from joining across pages.
  // It maps to the last written cell, or to 0,0 on a blank page.
  if (!wrapped) {
    BRIVANT_TRY(text.append('\n'));
    BRIVANT_TRY(map.append(map.empty() ? Coordinate{0, 0} : map.back()));
  }
  const size_t n = text.size();
  // Only a wrapped page can get here without text, since any other has at least its line break. It
  // adds no record, so every record covers at least one byte.
  if (n == 0) return Appended{0, wrapped};
  if (direction_ == Direction::reverse) {
    std::reverse(text.begin(), text.end());
    std::reverse(map.begin(), map.end());
  }

  // All storage is obtained before the window changes, so a failed allocation leaves the
  // searchable text and its records as they were. The chunk list gets room for every record
  // because highlight() appends one chunk per page without checking capacity.
  if (data_.len() + n > data_.capacity()) BRIVANT_TRY(data_.growExact(data_.len() + n));
  if (meta_.len() == meta_.capacity()) BRIVANT_TRY(meta_.growExact(meta_.len() + 1));
  BRIVANT_TRY(chunks_.ensureTotalCapacityPrecise(meta_.capacity()));
  std::span<Coordinate> cell_map = BRIVANT_TRY(alloc_.alloc<Coordinate>(n));
  std::copy(map.begin(), map.end(), cell_map.begin());

  // Asking for a slice that starts at the current length extends the buffer by n bytes. The new
  // range may wrap around the end of the storage, hence the two copies.
  auto slices = data_.getPtrSlice(data_.len(), n);
  std::memcpy(slices.first.data(), text.data(), slices.first.size());
  if (!slices.second.empty()) {
    std::memcpy(slices.second.data(), text.data() + slices.first.size(), slices.second.size());
  }
  meta_.append(Meta{node, node->serial, cell_map, page.size.rows});
  return Appended{n, wrapped};
}

Result<void> SlidingWindow::appendWrappedAbove(PageList::Node* node, size_t bytes, bool per_page) {
  if (bytes == 0) return {};
  datastruct::ArrayList<PageList::Node*> above(alloc_);
  size_t gathered = 0;
  // With bytes at 4 and wrapped pages of 2 and 3 bytes above, the walk stops after both, having
  // gathered 5. With per_page it goes on, since neither page reaches 4 alone.
  for (PageList::Node* n = node->prev; n != nullptr && (per_page || gathered < bytes);
       n = n->prev) {
    PageList::Node::PreservedPage pp = BRIVANT_TRY(n->pagePreservingState(alloc_));
    const bool wraps = lastRowWraps(pp.page);
    size_t len = 0;
    Result<void> ok;
    if (wraps) {
      formatter::FormatOptions o;
      o.kind = formatter::FormatKind::plain;
      o.joinWrapped = true;
      o.trimTrailing = true;
      formatter::CountingWriter w;
      if (auto r = formatter::PageFormatter(pp.page, o).formatWithState(w); !r)
        ok = fail(r.error());
      len = w.count;
    }
    pp.release();
    if (!ok) return fail(Error::OutOfMemory);
    if (!wraps) break;
    BRIVANT_TRY(above.append(n));
    if (per_page && len >= bytes) break;
    gathered += len;
  }
  // The walk went upward, so the list is read backward to append the topmost page first. `node`
  // itself is not appended.
  for (size_t i = above.size(); i-- > 0;) BRIVANT_TRY(appendIfWrapped(above[i]));
  return {};
}

void SlidingWindow::deleteOldestMetas(size_t n) {
  for (size_t k = 0; k < n; k++) {
    // A copy of the record, since its cell map is still needed after the text is dropped.
    // data_offset_ is not adjusted here; callers set it afterwards.
    const Meta m = meta_.at(0);
    data_.deleteOldest(m.cell_map.size());
    alloc_.free(m.cell_map);
    meta_.deleteOldest(1);
  }
}

std::optional<Flattened> SlidingWindow::next() {
  const size_t q = query_.size();
  const size_t length = data_.len();
  if (q == 0 || length < q) return std::nullopt;
  const auto slices = data_.getPtrSlice(data_offset_, length - data_offset_);
  const std::span<const uint8_t> a = slices.first;
  const std::span<const uint8_t> b = slices.second;
  std::optional<size_t> at;
  if (const auto i = findFoldedNeedle(a, query_)) {
    at = data_offset_ + *i;
  } else if (!a.empty() && !b.empty()) {
    // At most q - 1 bytes are taken from each side, so a hit here must span both slices. Searching
    // the first slice, the seam and then the second keeps matches in text order. With q = 4 and 10
    // bytes in a, from_a is 3 and j = 1 means position 8.
    const size_t from_a = std::min(a.size(), q - 1);
    const size_t from_b = std::min(b.size(), q - 1);
    std::memcpy(overlap_.data(), a.data() + a.size() - from_a, from_a);
    std::memcpy(overlap_.data() + from_a, b.data(), from_b);
    if (const auto j = findFoldedNeedle(overlap_.first(from_a + from_b), query_)) {
      at = data_offset_ + (a.size() - from_a) + *j;
    }
  }
  if (!at && !b.empty()) {
    if (const auto k = findFoldedNeedle(b, query_)) at = data_offset_ + a.size() + *k;
  }
  if (at) return highlight(*at - data_offset_, q);

  // A single byte cannot continue into a later page, so no tail is needed.
  if (q == 1) {
    clear();
    return std::nullopt;
  }
  // Keep the newest pages that together hold at least q - 1 bytes.
  size_t total = 0;
  size_t keep = 0;
  const size_t count = meta_.len();
  while (keep < count) {
    total += meta_.at(count - 1 - keep).cell_map.size();
    keep++;
    if (total >= q - 1) break;
  }
  // With q = 4 and pages of 5, 2 and 2 bytes, the newest two hold 4 bytes, enough for the 3
  // needed. The oldest goes and the offset becomes 1.
  deleteOldestMetas(count - keep);
  data_offset_ = data_.len() - (q - 1);
  return std::nullopt;
}

Flattened SlidingWindow::highlight(size_t start, size_t length) {
  const size_t s = data_offset_ + start;
  const size_t e = s + length - 1;
  BRIVANT_ASSERT(e < data_.len());
  size_t m0 = 0;
  size_t g = 0;
  // Finds the page holding the first byte, with g the bytes before it. For pages of 5 and 4 bytes
  // and s = 6, m0 is 1 and g is 5.
  while (s >= g + meta_.at(m0).cell_map.size()) {
    g += meta_.at(m0).cell_map.size();
    m0++;
  }
  const Meta& first_meta = meta_.at(m0);
  const Coordinate first = first_meta.cell_map[s - g];
  Coordinate last;
  uint16_t last_rows = first_meta.rows;  // rows of the page holding the match's last byte
  chunks_.clear();
  auto row = [](uint32_t y) { return static_cast<uint16_t>(y); };
  if (e < g + first_meta.cell_map.size()) {
    last = first_meta.cell_map[e - g];
    chunks_.appendAssumeCapacity(
        {first_meta.node, first_meta.serial, row(first.y), static_cast<uint16_t>(last.y + 1)});
  } else {
    chunks_.appendAssumeCapacity(
        {first_meta.node, first_meta.serial, row(first.y), first_meta.rows});
    size_t mg = g + first_meta.cell_map.size();
    for (size_t k = m0 + 1;; k++) {
      const Meta& m = meta_.at(k);
      if (e < mg + m.cell_map.size()) {
        last = m.cell_map[e - mg];
        last_rows = m.rows;
        chunks_.appendAssumeCapacity({m.node, m.serial, 0, static_cast<uint16_t>(last.y + 1)});
        break;
      }
      chunks_.appendAssumeCapacity({m.node, m.serial, 0, m.rows});
      mg += m.cell_map.size();
    }
  }
  // Pages before the match are dropped, so the offset is now relative to its first page. It moves
  // one byte past the match's start, not past its end, so overlapping matches are found.
  deleteOldestMetas(m0);
  data_offset_ = s - g + 1;

  Flattened f{chunks_.items(), first.x, last.x};
  // In a reverse window the first byte found is the match's end on screen. Both the page order and
  // the row bounds are swapped; pages in the middle already cover all their rows.
  if (direction_ == Direction::reverse) {
    std::reverse(f.chunks.begin(), f.chunks.end());
    if (f.chunks.size() == 1) {
      f.chunks[0].start = row(last.y);
      f.chunks[0].end = static_cast<uint16_t>(first.y + 1);
    } else {
      // The text was reversed: the page of the last byte is the topmost on screen, and the
      // page of the first byte the bottom one.
      f.chunks.front().start = row(last.y);
      f.chunks.front().end = last_rows;
      f.chunks.back().start = 0;
      f.chunks.back().end = static_cast<uint16_t>(first.y + 1);
    }
    f.top_x = last.x;
    f.bot_x = first.x;
  }
  return f;
}

}  // namespace brivant::terminal::search::sliding_window
