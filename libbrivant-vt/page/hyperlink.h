// OSC 8 hyperlinks. Inside a page a hyperlink is a PageEntry in the page's hyperlink set whose
// id and URI bytes live in the page's string allocator; the hyperlink map names the entry for
// each linked cell. Outside pages (the cursor's current link) it is a heap Hyperlink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lib/allocator.h"
#include "lib/error.h"
#include "page/ref_counted_set.h"
#include "page/size.h"

namespace brivant::terminal::page {
struct Page;
}

namespace brivant::terminal::hyperlink {

using Id = ref_counted_set::Id;

enum class IdKind : uint8_t { explicit_ = 0, implicit = 1 };

// 40 bytes: the id (explicit: a string slice; implicit: a u32 number at 0), the id kind at 16,
// the URI slice at 24. Owns its string bytes in the page's string allocator.
struct PageEntry {
  union IdValue {
    size::Offset<uint8_t>::Slice explicit_;
    uint32_t implicit;
  };

  IdValue id{.explicit_ = {}};
  IdKind id_kind = IdKind::explicit_;
  uint8_t padding_[7] = {};
  size::Offset<uint8_t>::Slice uri;

  static PageEntry makeImplicit(uint32_t number, size::Offset<uint8_t>::Slice uri);
  static PageEntry makeExplicit(size::Offset<uint8_t>::Slice id, size::Offset<uint8_t>::Slice uri);

  // The same entry with its strings copied into dst's string allocator (unchanged when src and
  // dst are one page); OutOfMemory leaves nothing allocated in dst.
  [[nodiscard]] Result<PageEntry> dupe(const page::Page& src, page::Page& dst) const;

  // Frees the entry's strings in the page's string allocator.
  void free(page::Page& page) const;

  // Hash and equality; each entry's strings are read from the page given for it.
  uint64_t hash(const page::Page& page) const;
  bool eql(const page::Page& page, const PageEntry& other, const page::Page& other_page) const;
};
static_assert(sizeof(PageEntry) == 40);
static_assert(offsetof(PageEntry, id_kind) == 16 && offsetof(PageEntry, uri) == 24);

// Operations on a page's hyperlink set: page holds the set and the stored entries' strings;
// src, when set, holds the strings of the value passed in (lookups of another page's entry).
struct SetContext {
  page::Page* page = nullptr;
  const page::Page* src = nullptr;

  uint64_t hash(const PageEntry& e) const;
  bool eql(const PageEntry& stored, const PageEntry& e) const;
  void deleted(const PageEntry& stored) const;
  void freeValue(const PageEntry& e) const;
};

using Set = ref_counted_set::RefCountedSet<PageEntry, SetContext>;
static_assert(sizeof(Set::Item) == 48);
static_assert(offsetof(Set::Item, bucket) == 40 && offsetof(Set::Item, psl) == 42);
static_assert(offsetof(Set::Item, ref) == 44);

// A hyperlink held outside pages; its bytes belong to the holder's allocator.
struct Hyperlink {
  IdKind id_kind = IdKind::implicit;
  uint32_t implicit_id = 0;
  std::span<uint8_t> explicit_id;  // explicit ids only
  std::span<uint8_t> uri;

  // Frees the URI and an explicit id (each only when non-empty).
  void deinit(lib::allocator::Allocator alloc);
};

}  // namespace brivant::terminal::hyperlink
