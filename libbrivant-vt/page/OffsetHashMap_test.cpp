/*
 * Tests the map over a plain zeroed byte vector standing in for a page buffer. Fixed cases cover
 * the load limits, a map of capacity 0 and removal from the middle of a probe cluster. A seeded
 * random run then compares the map with a standard one after each step.
 */
#include "page/OffsetHashMap.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace brivant::terminal::hash_map {
namespace {

// Owns the buffer and the header together. map() makes a new view on each call, valid because buf
// is not resized after construction.
template <class MapT>
struct Fixture {
  explicit Fixture(uint32_t capacity) {
    const Layout l = MapT::layout(capacity);
    buf.assign(l.total_size + 8, 0);
    header = MapT::initAssumeZeroed(0, l);
  }
  typename MapT::Map map() { return header.map(buf.data()); }
  std::vector<uint8_t> buf;
  MapT header;
};

using LinkMap = OffsetHashMap<uint16_t, 80>;
using FullMap = OffsetHashMap<uint64_t, 100>;

TEST(OffsetHashMap, LoadLimits) {
  Fixture<LinkMap> f(128);
  auto m = f.map();
  // 128 slots at 80 percent give 102.4, cut to 102 entries, so the next new key is refused.
  for (uint32_t k = 0; k < 102; k++) {
    auto r = m.getOrPut(k * 8);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->found_existing);
    *r->value_ptr = static_cast<uint16_t>(k);
  }
  EXPECT_EQ(m.count(), 102u);
  EXPECT_EQ(m.getOrPut(9999).error(), Error::OutOfMemory);
  // A full map still finds a key it holds: 40 was stored as 5 * 8 with value 5.
  auto existing = m.getOrPut(40);
  ASSERT_TRUE(existing.has_value());
  EXPECT_TRUE(existing->found_existing);
  EXPECT_EQ(*existing->value_ptr, 5);

  Fixture<FullMap> g(16);
  auto fm = g.map();
  for (uint32_t k = 0; k < 16; k++) ASSERT_TRUE(fm.putNoClobber(k, k).has_value());
  EXPECT_EQ(fm.putNoClobber(100, 0).error(), Error::OutOfMemory);
  for (uint32_t k = 0; k < 16; k++) EXPECT_EQ(*fm.get(k), k);
  // With all 16 slots used there is no free one to end the probe, so the search for an absent key
  // must stop after one full round.
  EXPECT_EQ(fm.get(100), nullptr);
}

TEST(OffsetHashMap, EmptyMapFindsNothing) {
  // Even with no slots the layout keeps the four-byte count, which the map reads as 0.
  Fixture<LinkMap> f(0);
  auto m = f.map();
  EXPECT_EQ(m.get(0), nullptr);
  EXPECT_EQ(m.getOrPut(0).error(), Error::OutOfMemory);
}

TEST(OffsetHashMap, RemovalInsideClusterKeepsOthersFindable) {
  // Keys sharing a home slot form one cluster; remove from its middle.
  Fixture<FullMap> f(64);
  auto m = f.map();
  std::vector<uint32_t> keys;
  // The home slot is the low six bits of the hash. Key 0 is itself the first match, and the six
  // keys fill six neighbouring slots.
  const uint32_t home = static_cast<uint32_t>(hashKey(0)) & 63;
  for (uint32_t k = 0; keys.size() < 6; k++)
    if ((static_cast<uint32_t>(hashKey(k)) & 63) == home) keys.push_back(k);
  for (uint32_t k : keys) ASSERT_TRUE(m.putNoClobber(k, k + 1).has_value());
  m.removeByPtr(m.getEntry(keys[2])->key_ptr);
  EXPECT_EQ(m.get(keys[2]), nullptr);
  // The entries after the hole must have moved back, or a probe would stop at the gap and miss
  // them.
  for (size_t i = 0; i < keys.size(); i++)
    if (i != 2) {
      EXPECT_EQ(*m.get(keys[i]), keys[i] + 1u);
    }
  EXPECT_EQ(m.count(), 5u);
}

TEST(OffsetHashMap, RandomOperationsMatchModel) {
  std::mt19937 rng(9);
  Fixture<FullMap> f(256);
  auto m = f.map();
  std::unordered_map<uint32_t, uint64_t> model;
  for (int iter = 0; iter < 20000; iter++) {
    // 600 possible keys for 256 slots, with insertion picked twice as often as removal, press the
    // map towards its limit.
    const uint32_t key = rng() % 600;
    switch (rng() % 3) {
      case 0:
      case 1: {
        // putNoClobber needs an absent key, so a present one is overwritten through get().
        if (model.count(key)) {
          *m.get(key) = iter;
          model[key] = iter;
        } else {
          auto r = m.putNoClobber(key, iter);
          ASSERT_EQ(r.has_value(), model.size() < 256);
          if (r) model[key] = iter;
        }
        break;
      }
      default: {
        auto v = m.fetchRemove(key);
        ASSERT_EQ(v.has_value(), model.count(key) == 1);
        if (v) {
          EXPECT_EQ(*v, model[key]);
          model.erase(key);
        }
      }
    }
    ASSERT_EQ(m.count(), model.size());
    // The full sweep is costly, so it runs on one step in 97; it also catches entries that should
    // be gone.
    if (iter % 97 == 0) {
      for (uint32_t k = 0; k < 600; k++) {
        const uint64_t* v = m.get(k);
        ASSERT_EQ(v != nullptr, model.count(k) == 1);
        if (v) {
          ASSERT_EQ(*v, model[k]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace brivant::terminal::hash_map
