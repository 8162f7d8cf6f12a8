// The style set: a RefCountedSet of styles inside a page, checked with the page's verify()
// after every operation.
#include "page/style.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "page/page_test_util.h"

namespace brivant::terminal::style {
namespace {

using page::Capacity;
using page::test::styleN;
using page::test::styleWithHome;
using page::test::TestPage;

Capacity withStyles(uint16_t styles) { return Capacity{0, 0, 4, 2, styles, 0}; }

TEST(StyleValue, EqualityIgnoresUnusedColourBytes) {
  Style a, b;
  a.fg_color = Color::palette(7);
  b.fg_color = Color::palette(7);
  b.fg_color.value |= 0xAB00;  // bytes a palette colour does not use
  EXPECT_TRUE(a.eql(b));
  EXPECT_EQ(a.hash(), b.hash());
  b.fg_color = Color::rgb({7, 0, 0});
  EXPECT_FALSE(a.eql(b));
  EXPECT_TRUE(Style{}.isDefault());
  Style u;
  u.flags.set_underline(Underline::curly);
  EXPECT_EQ(u.flags.bits, 3u << 8);
  EXPECT_FALSE(u.eql(Style{}));
}

// The hash as a 112-bit packing folded to 64 bits, computed with 128-bit arithmetic: the
// plain form of Style::hash, which stored style tables depend on.
uint64_t packedHash(const Style& s) {
  const unsigned __int128 p =
      static_cast<unsigned __int128>(static_cast<uint8_t>(s.fg_color.tag)) |
      static_cast<unsigned __int128>(static_cast<uint8_t>(s.bg_color.tag)) << 8 |
      static_cast<unsigned __int128>(static_cast<uint8_t>(s.underline_color.tag)) << 16 |
      static_cast<unsigned __int128>(s.fg_color.usedValue()) << 24 |
      static_cast<unsigned __int128>(s.bg_color.usedValue()) << 48 |
      static_cast<unsigned __int128>(s.underline_color.usedValue()) << 72 |
      static_cast<unsigned __int128>(s.flags.bits) << 96;
  constexpr uint64_t K = 0xbea225f9eb34556d;
  uint64_t x = static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
  x ^= x >> 32;
  x *= K;
  x ^= x >> 29;
  x *= K;
  x ^= x >> 32;
  x *= K;
  x ^= x >> 29;
  return x;
}

// Style tables that outlive a build (snapshots of pages) hold these hashes: they must not change.
TEST(StyleValue, HashKeepsItsValues) {
  Style fg;
  fg.fg_color = Color::rgb({1, 2, 3});
  Style bg;
  bg.bg_color = Color::palette(200);
  Style all;
  all.fg_color = Color::palette(7);
  all.bg_color = Color::rgb({0xFF, 0x80, 0x00});
  all.underline_color = Color::rgb({9, 8, 7});
  all.flags.set_bold(true);
  all.flags.set_underline(Underline::curly);
  Style junk;  // value bits a tag does not use are left out of the hash
  junk.bg_color.value = 0xABCDEF12;
  junk.bg_color.tag = Color::Tag::palette;
  const struct {
    const char* name;
    Style style;
    uint64_t hash;
  } cases[] = {
      {"default", Style{}, 0x0ull},
      {"rgb foreground", fg, 0xda19343136fc0c10ull},
      {"palette background", bg, 0x2358ba135eb8f750ull},
      {"every field", all, 0x1156a7f2e3c3bb76ull},
      {"unused value bits", junk, 0x7e52c677c06392f4ull},
  };
  for (const auto& c : cases) EXPECT_EQ(c.style.hash(), c.hash) << c.name;
}

TEST(StyleValue, HashMatchesThePackedForm) {
  std::mt19937_64 rng(3);
  EXPECT_EQ(Style{}.hash(), packedHash(Style{}));
  for (int iter = 0; iter < 100000; iter++) {
    Style s;
    for (Color* c : {&s.fg_color, &s.bg_color, &s.underline_color}) {
      const uint64_t r = rng();
      c->value = static_cast<uint32_t>(r);
      // Mostly real tags; sometimes a byte no tag has, which uses no colour bits.
      const auto t = static_cast<uint8_t>(r >> 32);
      c->tag = static_cast<Color::Tag>(t < 240 ? t % 3 : t);
      c->padding_[0] = static_cast<uint8_t>(r >> 40);
    }
    s.flags.bits = static_cast<uint16_t>(rng());
    ASSERT_EQ(s.hash(), packedHash(s)) << iter;
    const uint32_t masks[] = {0, 0xFF, 0xFFFFFF};
    const auto t = static_cast<uint8_t>(s.fg_color.tag);
    ASSERT_EQ(s.fg_color.usedValue(), t <= 2 ? s.fg_color.value & masks[t] : 0u);
  }
}

class StyleSetTest : public testing::Test {
 protected:
  explicit StyleSetTest(uint16_t styles = 128) : t_(withStyles(styles)) {}
  Set& set() { return t_.page.styles; }
  uint8_t* base() { return t_.page.base(); }
  const uint8_t* cbase() { return t_.page.base(); }
  Result<Id> add(const Style& s) { return set().add(base(), s, {}); }
  void check() { ASSERT_EQ(t_.page.verify(), nullptr); }
  TestPage t_;
};

TEST_F(StyleSetTest, StandardSetHandsOutIds1To103ThenFails) {
  for (uint64_t i = 1; i <= 103; i++) ASSERT_EQ(*add(styleN(i)), i);
  check();
  // All living: full.
  EXPECT_EQ(add(styleN(1000)).error(), Error::OutOfMemory);
  // 92 living, id 103 still referenced: the ids are spent but a rebuild would help.
  for (Id id = 1; id <= 11; id++) set().release(base(), id);
  EXPECT_EQ(set().count(), 92u);
  EXPECT_EQ(add(styleN(1000)).error(), Error::NeedsRehash);
  // A dead value that is not the top id cannot come back while the ids are spent.
  EXPECT_EQ(add(styleN(1)).error(), Error::NeedsRehash);
  check();
  // Once id 103 dies it is trimmed and handed out again.
  set().release(base(), 103);
  EXPECT_EQ(*add(styleN(1000)), 103);
  check();
}

TEST_F(StyleSetTest, ReleasedStyleComesBackUnderItsId) {
  const Id a = *add(styleN(1));
  const Id b = *add(styleN(2));
  ASSERT_TRUE(add(styleN(3)).has_value());
  set().release(base(), b);
  EXPECT_EQ(set().lookup(base(), styleN(2), {}), std::nullopt);
  EXPECT_EQ(*add(styleN(2)), b);
  EXPECT_EQ(*add(styleN(1)), a);
  EXPECT_EQ(set().refCount(base(), a), 2);
  check();
}

TEST_F(StyleSetTest, DeadItemAtHomeBucketIsReclaimed) {
  uint64_t n = 1;
  const Style a = styleWithHome(5, set().layout.table_mask, &n);
  const Style filler = styleWithHome(40, set().layout.table_mask, &n);
  const Style c = styleWithHome(5, set().layout.table_mask, &n);
  const Id ia = *add(a);
  ASSERT_TRUE(add(filler).has_value());
  set().release(base(), ia);
  const Id next = set().next_id;
  EXPECT_EQ(*add(c), ia);
  EXPECT_EQ(set().next_id, next);
  EXPECT_EQ(set().itemAt(base(), ia).bucket, 5);
  check();
}

TEST_F(StyleSetTest, EqualProbeLengthHigherCountKeepsEarlierBucket) {
  const uint16_t mask = set().layout.table_mask;
  uint64_t n = 1;
  const Style a = styleWithHome(10, mask, &n);
  const Style p = styleWithHome(11, mask, &n);
  const Style q = styleWithHome(11, mask, &n);
  const Style fresh = styleWithHome(10, mask, &n);
  ASSERT_TRUE(add(a).has_value());
  const Id ip = *add(p);
  set().useMultiple(base(), ip, 4);
  const Id iq = *add(q);
  ASSERT_EQ(set().itemAt(base(), iq).bucket, 12);
  const Id in = *add(fresh);
  EXPECT_EQ(set().itemAt(base(), in).bucket, 11);
  EXPECT_EQ(set().itemAt(base(), ip).bucket, 12);  // ref 5 beats q's ref 1 at psl 1
  EXPECT_EQ(set().itemAt(base(), iq).bucket, 13);
  check();
}

// A dead item displaced from an earlier home must not be reclaimed by a value that is nearer
// its own home: the living item behind it would become unreachable.
TEST_F(StyleSetTest, DeadBucketReuseKeepsRobinHoodOrder) {
  const uint16_t mask = set().layout.table_mask;
  uint64_t n = 1;
  const Style a = styleWithHome(20, mask, &n);
  const Style b = styleWithHome(20, mask, &n);
  const Style e = styleWithHome(20, mask, &n);
  const Style c = styleWithHome(21, mask, &n);
  ASSERT_TRUE(add(a).has_value());
  const Id ib = *add(b);
  const Id ie = *add(e);
  ASSERT_EQ(set().itemAt(base(), ie).bucket, 22);
  set().release(base(), ib);
  ASSERT_TRUE(add(styleN(999999)).has_value());  // keeps b from being the top id
  const Id ic = *add(c);
  check();
  EXPECT_EQ(set().lookup(base(), e, {}), std::optional<Id>(ie));
  EXPECT_EQ(set().lookup(base(), c, {}), std::optional<Id>(ic));
}

TEST_F(StyleSetTest, DeletingShiftsTheClusterBack) {
  const uint16_t mask = set().layout.table_mask;
  uint64_t n = 1;
  const Style x = styleWithHome(30, mask, &n);
  const Style y = styleWithHome(30, mask, &n);
  const Style z = styleWithHome(31, mask, &n);
  const Style far = styleWithHome(90, mask, &n);
  const Id ix = *add(x);
  const Id iy = *add(y);
  const Id iz = *add(z);
  ASSERT_EQ(set().itemAt(base(), iz).bucket, 32);
  // Reusing x's dead id deletes x first: y and z move back one bucket each.
  set().release(base(), ix);
  EXPECT_EQ(*set().addWithId(base(), far, ix, {}), std::nullopt);
  EXPECT_EQ(set().itemAt(base(), iy).bucket, 30);
  EXPECT_EQ(set().itemAt(cbase(), iy).psl, 0);
  EXPECT_EQ(set().itemAt(base(), iz).bucket, 31);
  EXPECT_EQ(set().itemAt(cbase(), iz).psl, 0);
  EXPECT_EQ(set().itemAt(base(), ix).bucket, 90);
  EXPECT_EQ(set().max_psl, 0);
  check();
}

TEST_F(StyleSetTest, AddWithIdKeepsOrChoosesId) {
  const Id a = *add(styleN(1));
  const Id b = *add(styleN(2));
  // Living and equal: the wanted id, one more reference.
  EXPECT_EQ(*set().addWithId(base(), styleN(1), a, {}), std::nullopt);
  EXPECT_EQ(set().refCount(base(), a), 2);
  // Living with another value: the set chooses.
  const auto other = *set().addWithId(base(), styleN(3), b, {});
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, b);
  // Dead: the wanted id is reused for the new value.
  set().release(base(), b);
  EXPECT_EQ(*set().addWithId(base(), styleN(4), b, {}), std::nullopt);
  EXPECT_TRUE(set().get(base(), b).eql(styleN(4)));
  // At or above next_id: like add.
  const auto high = *set().addWithId(base(), styleN(5), 50, {});
  EXPECT_EQ(high, std::optional<Id>(set().next_id - 1));
  check();
}

TEST_F(StyleSetTest, PinnedCountNeverWraps) {
  const Id a = *add(styleN(1));
  set().useMultiple(base(), a, 70000);
  EXPECT_EQ(set().refCount(base(), a), ref_counted_set::kRefPinned);
  for (int i = 0; i < 70000; i++) set().release(base(), a);
  EXPECT_EQ(set().refCount(base(), a), ref_counted_set::kRefPinned);
  EXPECT_EQ(set().lookup(base(), styleN(1), {}), std::optional<Id>(a));
  check();
}

class SmallStyleSet : public StyleSetTest {
 protected:
  SmallStyleSet() : StyleSetTest(16) {}
};

// Random adds, wanted-id adds and releases against a model of counts, with every invariant
// checked after each step.
TEST_F(SmallStyleSet, RandomOperationsMatchModel) {
  std::mt19937 rng(1);
  std::map<uint64_t, std::pair<Id, uint32_t>> model;  // value n -> id, references
  for (int iter = 0; iter < 20000; iter++) {
    const uint64_t v = rng() % 30;
    const unsigned op = rng() % 3;
    if (op < 2) {
      Result<Id> r;
      if (op == 0) {
        r = add(styleN(v));
      } else {
        const Id wanted = static_cast<Id>(1 + rng() % 14);
        auto w = set().addWithId(base(), styleN(v), wanted, {});
        r = w ? Result<Id>(w->value_or(wanted)) : Result<Id>(fail(w.error()));
      }
      auto it = model.find(v);
      if (it != model.end() && it->second.second > 0) {
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(*r, it->second.first);
        it->second.second++;
      } else if (r) {
        for (auto& [k, e] : model) {
          if (e.second > 0) {
            ASSERT_NE(e.first, *r);
          }
        }
        model[v] = {*r, 1};
      } else {
        ASSERT_TRUE(r.error() == Error::OutOfMemory || r.error() == Error::NeedsRehash);
      }
    } else {
      std::vector<uint64_t> living;
      for (auto& [k, e] : model)
        if (e.second > 0) living.push_back(k);
      if (living.empty()) continue;
      auto& e = model[living[rng() % living.size()]];
      set().release(base(), e.first);
      e.second--;
    }
    ASSERT_EQ(t_.page.verify(), nullptr) << "iteration " << iter;
    uint64_t live = 0;
    for (auto& [k, e] : model) {
      if (e.second == 0) {
        ASSERT_EQ(set().lookup(base(), styleN(k), {}), std::nullopt);
        continue;
      }
      live++;
      ASSERT_EQ(set().lookup(base(), styleN(k), {}), std::optional<Id>(e.first));
      ASSERT_EQ(set().refCount(base(), e.first), e.second);
    }
    ASSERT_EQ(set().count(), live);
  }
}

// add() walks the probe sequence once; addPlain() looks up, checks the fit and inserts in
// three walks from the home bucket. Random operations on two equal sets, one through each,
// must give the same results and leave the same bytes and counters. Part of the values share a
// few home buckets so that long clusters, displacement and dead-bucket reclaim all occur.
TEST(StyleSetSingleWalk, MatchesPlainAdd) {
  struct Case {
    uint16_t styles;
    uint64_t values;
    uint64_t homes;
    int iters;
  };
  for (const Case c :
       {Case{16, 20, 3, 6000}, Case{128, 140, 6, 20000}, Case{1024, 1100, 40, 40000}}) {
    SCOPED_TRACE(c.styles);
    TestPage fast(withStyles(c.styles));
    TestPage plain(withStyles(c.styles));
    Set& fs = fast.page.styles;
    Set& ps = plain.page.styles;
    const uint16_t mask = fs.layout.table_mask;
    std::vector<Style> pool;
    uint64_t n = 1;
    for (uint64_t i = 0; i < c.values; i++) {
      pool.push_back(i % 2 == 0 ? styleN(n++) : styleWithHome((i * 7) % c.homes, mask, &n));
    }
    std::vector<Id> held;  // one entry per reference taken
    uint16_t peak_psl = 0;
    std::mt19937 rng(c.styles);
    for (int iter = 0; iter < c.iters; iter++) {
      const unsigned op = rng() % 8;
      if (op < 4 || held.empty()) {
        const Style& v = pool[rng() % pool.size()];
        Result<Id> a;
        Result<Id> b;
        if (op == 3 && fs.next_id > 1) {
          const Id wanted = static_cast<Id>(1 + rng() % (fs.next_id - 1));
          auto wa = fs.addWithId(fast.page.base(), v, wanted, {});
          auto wb = ps.addWithId(plain.page.base(), v, wanted, {});
          a = wa ? Result<Id>(wa->value_or(wanted)) : Result<Id>(fail(wa.error()));
          b = wb ? Result<Id>(wb->value_or(wanted)) : Result<Id>(fail(wb.error()));
        } else {
          a = fs.add(fast.page.base(), v, {});
          b = ps.addPlain(plain.page.base(), v, {});
        }
        ASSERT_EQ(a.has_value(), b.has_value()) << "iteration " << iter;
        if (a) {
          ASSERT_EQ(*a, *b) << "iteration " << iter;
          held.push_back(*a);
        } else {
          ASSERT_EQ(a.error(), b.error()) << "iteration " << iter;
        }
      } else {
        const size_t k = rng() % held.size();
        fs.release(fast.page.base(), held[k]);
        ps.release(plain.page.base(), held[k]);
        held[k] = held.back();
        held.pop_back();
      }
      ASSERT_EQ(fs.living, ps.living);
      ASSERT_EQ(fs.next_id, ps.next_id);
      ASSERT_EQ(fs.max_psl, ps.max_psl);
      peak_psl = std::max(peak_psl, fs.max_psl);
      ASSERT_EQ(0, std::memcmp(fs.psl_stats, ps.psl_stats, sizeof(fs.psl_stats)));
      ASSERT_EQ(0, std::memcmp(fast.page.base(), plain.page.base(), fast.len))
          << "iteration " << iter;
      if (iter % 64 == 0) {
        ASSERT_EQ(fast.page.verify(), nullptr) << "iteration " << iter;
      }
    }
    EXPECT_GT(peak_psl, 3);
    // The larger sets reach the longest probe length, where add must check the fit by walking.
    if (c.styles >= 128) {
      EXPECT_EQ(peak_psl, ref_counted_set::kPslCounters - 1);
    }
  }
}

// With styles 65535 the table has 65536 buckets, so bucket 65535 is a real bucket.
TEST(LargeStyleSet, MoreThan32768StylesAndTheLastBucket) {
  TestPage t(withStyles(65535));
  Set& set = t.page.styles;
  uint8_t* b = t.page.base();
  ASSERT_EQ(set.layout.table_cap, 65536u);
  uint64_t n = 1;
  const Style last = styleWithHome(65535, set.layout.table_mask, &n);
  const Id id = *set.add(b, last, {});
  ASSERT_EQ(set.itemAt(b, id).bucket, 65535);
  set.release(b, id);
  // The next add trims the dead top id out of bucket 65535.
  ASSERT_EQ(*set.add(b, styleN(1ull << 40), {}), id);
  ASSERT_EQ(t.page.verify(), nullptr);
  EXPECT_EQ(set.bucketAt(b, 65535) == 0 || set.itemAt(b, set.bucketAt(b, 65535)).bucket == 65535,
            true);

  for (uint64_t i = 0; i < 40000; i++) {
    auto r = set.add(b, styleN((1ull << 33) + i), {});
    ASSERT_TRUE(r.has_value()) << i << " " << errorName(r.error());
  }
  EXPECT_EQ(set.count(), 40001u);
  ASSERT_EQ(t.page.verify(), nullptr);
  for (uint64_t i = 0; i < 40000; i += 7)
    ASSERT_TRUE(set.lookup(b, styleN((1ull << 33) + i), {}).has_value());
  // Release everything; adding again trims the whole range and starts over.
  for (Id i = 1; i < set.next_id; i++)
    if (set.refCount(b, i) > 0) set.release(b, i);
  EXPECT_EQ(*set.add(b, styleN(5), {}), 1);
  ASSERT_EQ(t.page.verify(), nullptr);
}

}  // namespace
}  // namespace brivant::terminal::style
