/*
 * Checks who owns memory in the glyph glossary and in the drag-and-drop drop state. Three of the
 * tests run on an allocator that counts live blocks and can be told to fail, and they expect that
 * count to be back at zero once the object has been cleared or destroyed. The remaining one uses
 * the C allocator and looks at the order in which a full glossary gives up its entries.
 */
#include "kitty/glyph.h"

#include <gtest/gtest.h>

#include "kitty/dnd_drop.h"
#include "lib/FailingAllocator_test_util.h"

namespace brivant::terminal {
namespace {

// Both allocation results are dereferenced unchecked, so call this before the allocator is told to
// fail.
apc::glyph::Glossary::Entry makeEntry(Allocator a, size_t points) {
  apc::glyph::Glossary::Entry e;
  e.outline.contour_end_points = *a.alloc<uint16_t>(1);
  e.outline.points = *a.alloc<apc::glyph::Glossary::Point>(points);
  return e;
}

TEST(Glossary, PutReplaceRemoveAndClearFreeEverything) {
  lib::FailingAllocator fa;
  const Allocator a = fa.allocator();
  apc::glyph::Glossary g(a);
  ASSERT_TRUE(g.put(a, 0xE000, makeEntry(a, 3)));
  ASSERT_TRUE(g.put(a, 0xE001, makeEntry(a, 4)));
  ASSERT_TRUE(g.put(a, 0xE000, makeEntry(a, 5)));  // replaces, frees the old outline
  EXPECT_EQ(g.count(), 2u);
  EXPECT_EQ(g.get(0xE000)->outline.points.size(), 5u);
  EXPECT_TRUE(g.remove(a, 0xE001));
  // The first removal already took the entry out, so a second one reports false.
  EXPECT_FALSE(g.remove(a, 0xE001));
  EXPECT_EQ(g.get(0xE001), nullptr);
  g.clearAndFree(a);
  EXPECT_EQ(g.count(), 0u);
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(Glossary, HoldsAtMost1024EntriesEvictingTheOldest) {
  apc::glyph::Glossary g(Allocator::c());
  for (uint32_t i = 0; i < apc::glyph::Glossary::kMaxEntries; i++) {
    ASSERT_TRUE(g.put(Allocator::c(), 0xF0000 + i, {}));
  }
  ASSERT_TRUE(g.put(Allocator::c(), 0xF0000, {}));  // replacing moves it to the newest place
  EXPECT_EQ(g.codepointAt(g.count() - 1), 0xF0000u);
  ASSERT_TRUE(g.put(Allocator::c(), 0xE000, {}));  // a new one pushes out the oldest
  EXPECT_EQ(g.count(), apc::glyph::Glossary::kMaxEntries);
  // The refreshed 0xF0000 left 0xF0001 as the oldest, so the put of 0xE000 evicts that one.
  EXPECT_EQ(g.get(0xF0001), nullptr);
  EXPECT_NE(g.get(0xF0000), nullptr);
  g.deinit(Allocator::c());
}

TEST(Glossary, PutFailingToGrowKeepsTheCallersOutline) {
  lib::FailingAllocator fa;
  const Allocator a = fa.allocator();
  apc::glyph::Glossary g(a);
  apc::glyph::Glossary::Entry e = makeEntry(a, 2);
  // Armed only after makeEntry has taken its two blocks, so the failure lands inside put.
  fa.failAt(0);
  EXPECT_EQ(g.put(a, 0xE000, e).error(), Error::OutOfMemory);
  fa.neverFail();
  // A failed put takes no ownership, so the caller still has to free the outline.
  e.deinit(a);
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(DndDrop, DestroyFreesEverything) {
  lib::FailingAllocator fa;
  const Allocator a = fa.allocator();
  auto st = kitty::dnd_drop::State::create(a);
  ASSERT_TRUE(st);
  kitty::dnd_drop::State& s = **st;
  ASSERT_TRUE(s.registered.append('x'));
  ASSERT_TRUE(s.accepted.append('y'));
  s.drag.emplace(kitty::dnd_drop::State::DragMetadata{
      datastruct::ArrayList<std::span<const uint8_t>>(a), datastruct::ArrayList<uint8_t>(a)});
  ASSERT_TRUE(s.drag->bytes.append('t'));
  ASSERT_TRUE(s.drop_data.append({*a.alloc<uint8_t>(4), *a.alloc<uint8_t>(8)}));
  s.pending = true;
  s.freeDragData(a);
  EXPECT_FALSE(s.drag);
  EXPECT_TRUE(s.drop_data.empty());
  // Refilled after freeDragData, so destroy has an entry of its own to free.
  ASSERT_TRUE(s.drop_data.append({*a.alloc<uint8_t>(4), {}}));
  kitty::dnd_drop::State::destroy(*st, a);
  EXPECT_EQ(fa.liveBlocks(), 0u);

  fa.failAt(0);
  EXPECT_EQ(kitty::dnd_drop::State::create(a).error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace brivant::terminal
