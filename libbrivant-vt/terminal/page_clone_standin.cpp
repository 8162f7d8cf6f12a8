// Temporary stand-in for row copying until the page's own lands: weak, so the real definition
// replaces it at link time. Copies cells whose rows hold no managed memory.
#include <algorithm>
#include <cstring>

#include "terminal/page.h"

namespace brivant::terminal::page {

__attribute__((weak)) Result<void> Page::clonePartialRowFrom(const Page& src, Row* dst_row,
                                                             const Row* src_row, size_t x_start,
                                                             size_t x_end) {
  const size_t end = std::min({x_end, static_cast<size_t>(size.cols),
                               static_cast<size_t>(src.size.cols)});
  if (src_row->managedMemory()) return fail(Error::StyleSetOutOfMemory);
  Cell* d = dst_row->cells().ptr(base());
  const Cell* s = src_row->cells().ptr(src.base());
  std::memcpy(static_cast<void*>(d + x_start), s + x_start, (end - x_start) * sizeof(Cell));
  const uint64_t keep = dst_row->bits & 0xFFFFFFFFu;
  if (end - x_start >= size.cols) dst_row->bits = keep | (src_row->bits & ~uint64_t{0xFFFFFFFF});
  return {};
}

}  // namespace brivant::terminal::page
