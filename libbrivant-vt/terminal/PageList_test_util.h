// Test helpers for page lists: a fixture with failing allocators, an invariant check after every
// operation, and plain text in and out of rows.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/FailingAllocator.h"
#include "terminal/PageList.h"

namespace brivant::terminal::testing_util {

using Pin = PageList::Pin;
using Node = PageList::Node;

#define EXPECT_VALID(list)                                 \
  do {                                                     \
    const char* brivant_verify_ = (list).verify();         \
    EXPECT_EQ(brivant_verify_, nullptr) << brivant_verify_; \
  } while (0)

struct PageListTest : ::testing::Test {
  lib::FailingAllocator general;
  lib::FailingAllocator pages;

  PageList make(uint16_t cols, uint16_t rows, std::optional<uint64_t> max_bytes = std::nullopt,
                std::optional<uint64_t> max_rows = std::nullopt) {
    auto r = PageList::init(general.allocator(), pages.allocator(), cols, rows, max_bytes,
                            max_rows);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

inline size_t nodeCount(const PageList& l) {
  size_t n = 0;
  for (const Node* node = l.first; node != nullptr; node = node->next) n++;
  return n;
}

inline Node* nthNode(const PageList& l, size_t i) {
  Node* n = l.first;
  while (i-- > 0) n = n->next;
  return n;
}

// Writes ASCII text into the row at a pin, starting at column 0.
inline void writeRow(Pin p, std::string_view text) {
  page::Page& page = p.node->restore();
  page::Row* row = page.getRow(p.y);
  page::Cell* cells = row->cells().ptr(page.base());
  for (size_t i = 0; i < text.size() && i < page.size.cols; i++) {
    cells[i] = page::Cell::init(static_cast<uint8_t>(text[i]));
  }
}

// The row's text with trailing blanks dropped (a blank cell reads as a space).
inline std::string rowText(Pin p) {
  page::Page& page = p.node->restore();
  const page::Row* row = page.getRow(p.y);
  const page::Cell* cells = row->cells().ptr(page.base());
  std::string s;
  for (size_t i = 0; i < page.size.cols; i++) {
    const uint32_t cp = cells[i].hasText() ? cells[i].codepoint() : ' ';
    s.push_back(cp < 128 ? static_cast<char>(cp) : '?');
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Every row of the list, top to bottom.
inline std::vector<std::string> screenText(const PageList& l) {
  std::vector<std::string> out;
  auto it = l.rowIterator(PageList::Direction::down);
  while (auto p = it.next()) out.push_back(rowText(*p));
  return out;
}

inline uint32_t absRow(const PageList& l, Pin p) {
  auto pt = l.pointFromPin(PointTag::screen, p);
  EXPECT_TRUE(pt.has_value());
  return pt ? pt->coord.y : UINT32_MAX;
}

inline Pin pinAt(const PageList& l, PointTag tag, uint16_t x, uint32_t y) {
  auto p = l.pin(Point{tag, {x, y}});
  EXPECT_TRUE(p.has_value()) << "no pin at " << x << "," << y;
  return *p;
}

}  // namespace brivant::terminal::testing_util
