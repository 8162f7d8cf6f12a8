/*
 * Checks who owns a link's id and URI bytes as entries are added to a page's hyperlink set,
 * shared, released, copied to another page or refused. Entries are built in the page's string
 * allocator first and then handed to the set, so counting used chunks shows whether a step leaked
 * or freed strings. The set tests end with the page's own verify(), and the last test covers links
 * held on the heap.
 */
#include "page/hyperlink.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/FailingAllocator_test_util.h"
#include "page/page_test_util.h"

namespace brivant::terminal::hyperlink {
namespace {

using page::std_capacity;
using page::test::makeEntry;
using page::test::TestPage;

class HyperlinkSetTest : public testing::Test {
 protected:
  HyperlinkSetTest() : t_(std_capacity) {}
  page::Page& page() { return t_.page; }
  Set& set() { return t_.page.hyperlink_set; }
  uint8_t* base() { return t_.page.base(); }
  // The set stores entries whose strings are offsets, so each add needs the page base and a
  // context that can read those strings.
  Result<Id> add(const PageEntry& e) { return set().add(base(), e, page().hyperlinkContext()); }
  size_t stringChunks() { return page().string_alloc.usedChunks(base()); }
  TestPage t_;
};

TEST_F(HyperlinkSetTest, StandardSetHoldsTwoDistinctLinks) {
  const Id a = *add(*makeEntry(page(), "https://a.example/"));
  const Id b = *add(*makeEntry(page(), "https://b.example/", "explicit-id"));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  const PageEntry third = *makeEntry(page(), "https://c.example/");
  // Ids 1 and 2 fill the set at standard capacity, so a third distinct link is refused.
  EXPECT_EQ(add(third).error(), Error::OutOfMemory);
  // A refused value still owns its strings.
  third.free(page());
  EXPECT_EQ(page().verify(), nullptr);
}

TEST_F(HyperlinkSetTest, EqualEntryFreesItsStringsAndSharesTheId) {
  const Id a = *add(*makeEntry(page(), "https://a.example/", "x"));
  // Counted after the first add, so strings kept from the equal entry would raise the number.
  const size_t chunks = stringChunks();
  EXPECT_EQ(*add(*makeEntry(page(), "https://a.example/", "x")), a);
  EXPECT_EQ(stringChunks(), chunks);
  EXPECT_EQ(set().refCount(base(), a), 2);
  // Same URI, different id kind or id: a different link.
  const Id b = *add(*makeEntry(page(), "https://a.example/", "", 7));
  EXPECT_NE(b, a);
  EXPECT_EQ(page().verify(), nullptr);
}

TEST_F(HyperlinkSetTest, TrimmingFreesDeadEntriesStrings) {
  const Id a = *add(*makeEntry(page(), "https://a.example/"));
  const Id b = *add(*makeEntry(page(), std::string(100, 'u')));
  set().release(base(), b);
  set().release(base(), a);
  EXPECT_EQ(page().verify(), nullptr);
  // Id 1 is handed out again and one chunk remains, so both dead entries are gone; the 100-byte
  // URI alone took four 32-byte chunks.
  EXPECT_EQ(*add(*makeEntry(page(), "https://n.example/")), 1);
  EXPECT_EQ(stringChunks(), 1u);
  EXPECT_EQ(page().verify(), nullptr);
}

TEST(PageEntry, DupeHashAndEqualityAcrossPages) {
  TestPage src(std_capacity), dst(std_capacity);
  const PageEntry e = *makeEntry(src.page, "https://example.com/x", "id-1");
  const PageEntry d = *e.dupe(src.page, dst.page);
  // Offsets in two pages may be equal, so the resolved addresses are compared.
  EXPECT_NE(d.uri.offset.ptr(dst.page.base()), e.uri.offset.ptr(src.page.base()));
  EXPECT_TRUE(d.eql(dst.page, e, src.page));
  EXPECT_EQ(d.hash(dst.page), e.hash(src.page));
  // Same page: unchanged, nothing allocated.
  const size_t chunks = src.page.string_alloc.usedChunks(src.page.base());
  const PageEntry same = *e.dupe(src.page, src.page);
  EXPECT_EQ(same.uri.offset, e.uri.offset);
  EXPECT_EQ(src.page.string_alloc.usedChunks(src.page.base()), chunks);

  const PageEntry implicit = *makeEntry(src.page, "https://example.com/x", "", 5);
  EXPECT_FALSE(implicit.eql(src.page, e, src.page));
  EXPECT_NE(implicit.hash(src.page), e.hash(src.page));
}

TEST(PageEntry, FailedDupeLeavesNothingInDestination) {
  TestPage src(std_capacity), dst(std_capacity);
  // Room for the URI (two chunks) but not the id after it.
  const PageEntry e = *makeEntry(src.page, std::string(40, 'u'), std::string(64, 'i'));
  // Takes 62 chunks of 32 bytes. The count must be back at 62 after the failure, which means the
  // URI copy was undone.
  auto filler = dst.page.string_alloc.alloc<uint8_t>(dst.page.base(), 62 * 32);
  ASSERT_TRUE(filler.has_value());
  EXPECT_EQ(e.dupe(src.page, dst.page).error(), Error::OutOfMemory);
  EXPECT_EQ(dst.page.string_alloc.usedChunks(dst.page.base()), 62u);
}

TEST(HeapHyperlink, DeinitFreesWhatItOwns) {
  lib::FailingAllocator fa;
  Allocator a = fa.allocator();
  Hyperlink h;
  // The kind must be explicit for deinit to free the id bytes.
  h.id_kind = IdKind::explicit_;
  h.explicit_id = *a.alloc<uint8_t>(3);
  h.uri = *a.alloc<uint8_t>(10);
  EXPECT_EQ(fa.liveBlocks(), 2u);
  h.deinit(a);
  EXPECT_EQ(fa.liveBlocks(), 0u);
  // Both spans are empty here, so there is nothing to free.
  Hyperlink empty;
  empty.deinit(a);
}

}  // namespace
}  // namespace brivant::terminal::hyperlink
