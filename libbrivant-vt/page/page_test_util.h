// Test helpers: pages over zeroed aligned buffers, and values to put in them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "page/page.h"

namespace brivant::terminal::page::test {

// A page laid out over its own zeroed, 4096-aligned buffer.
struct TestPage {
  explicit TestPage(Capacity cap) {
    len = Page::layout(cap).total_size;
    buf.reset(static_cast<uint8_t*>(std::aligned_alloc(4096, len)));
    std::memset(buf.get(), 0, len);
    page = Page::init({buf.get(), len}, cap);
  }
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  Page* operator->() { return &page; }
  size_t len;
  std::unique_ptr<uint8_t, Free> buf;
  Page page;
};

// A distinct style for every n (colours and flags derived from n).
inline style::Style styleN(uint64_t n) {
  style::Style s;
  s.fg_color = style::Color::rgb(
      {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16)});
  s.flags.bits = static_cast<uint16_t>((n >> 24) & 0xFF);
  if (n >> 32) s.bg_color = style::Color::palette(static_cast<uint8_t>(n >> 32));
  return s;
}

// The first n at or after *next whose style's home bucket is home; *next moves past it.
inline style::Style styleWithHome(uint64_t home, uint16_t mask, uint64_t* next) {
  for (;; (*next)++) {
    const style::Style s = styleN(*next);
    if ((s.hash() & mask) == home) {
      (*next)++;
      return s;
    }
  }
}

// Copies bytes into the page's string allocator.
inline std::optional<size::Offset<uint8_t>::Slice> putString(Page& p, std::string_view s) {
  auto r = p.string_alloc.alloc<uint8_t>(p.base(), s.size());
  if (!r) return std::nullopt;
  std::memcpy(r->data(), s.data(), s.size());
  return size::Offset<uint8_t>::Slice{.len = s.size(),
                                      .offset = size::getOffset(p.base(), r->data())};
}

// A page entry whose strings are in the page (explicit id when id is non-empty).
inline std::optional<hyperlink::PageEntry> makeEntry(Page& p, std::string_view uri,
                                                     std::string_view id = {},
                                                     uint32_t implicit = 1) {
  auto u = putString(p, uri);
  if (!u) return std::nullopt;
  if (id.empty()) return hyperlink::PageEntry::makeImplicit(implicit, *u);
  auto i = putString(p, id);
  if (!i) {
    p.string_alloc.free(p.base(), u->slice(p.base()));
    return std::nullopt;
  }
  return hyperlink::PageEntry::makeExplicit(*i, *u);
}

}  // namespace brivant::terminal::page::test
