// A reference-counted hash set with Robin Hood probing whose bucket table and item array live
// inside a page buffer. Cells, the cursor and map entries refer to items by a 16-bit id; equal
// values share one item. An item whose count drops to zero stays in the table as a dead item,
// invisible to lookups, until an insertion reclaims it or the top of the id range is trimmed.
// The set never grows: when it cannot take a new value it reports OutOfMemory (full) or
// NeedsRehash (ids used up but enough items dead that rebuilding the page would help).
//
// Context supplies, for values of T:
//   uint64_t hash(const T& value) const;
//   bool eql(const T& stored, const T& value) const;
//   void deleted(const T& stored) const;     // a stored value is discarded
//   void freeValue(const T& value) const;    // a passed value was not stored (an equal one was)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>

#include "lib/error.h"
#include "lib/panic.h"
#include "page/size.h"

namespace brivant::terminal::ref_counted_set {

using Id = uint16_t;

// Probe lengths 0..31 are counted; no item is ever placed at a longer one.
inline constexpr size_t kPslCounters = 32;

// A reference count that reached this value is pinned there: the item stays living for the
// rest of the page's life instead of wrapping to zero while still referenced.
inline constexpr uint16_t kRefPinned = 0xFFFF;

// The bucket field of an item that is not in the table.
inline constexpr uint16_t kNoBucket = 0xFFFF;

// A set's bucket table holds one of two forms of bucket. Narrow: the item's id (u16, 0 for an
// empty bucket), the item holding its probe length and whether it is in the table. Wide (u32):
// the id in bits 0-15, the probe length in bits 16-20, bit 21 set once the item's count reached
// 0, and the top 10 bits of its value's hash in bits 22-31; the item holds only its value, its
// bucket and its count. A set takes the wide form where its items then shrink enough that the
// set fits in the bytes of the narrow form: the probe walks and insertions decide on the
// buckets alone, reading an item only for a value whose hash bits match (to compare it) and for
// a tie of equal probe lengths (broken by count), so a walk stays in the table, a fraction of
// the item array's size. Either way the set takes the narrow form's bytes: page capacities are
// worked out from them.
inline constexpr uint32_t kBucketId = 0xFFFF;
inline constexpr unsigned kBucketPslShift = 16;
inline constexpr uint32_t kBucketPsl = uint32_t{0x1F} << kBucketPslShift;
inline constexpr uint32_t kBucketDead = uint32_t{1} << 21;
inline constexpr unsigned kBucketTagShift = 22;
static_assert((kPslCounters - 1) << kBucketPslShift == kBucketPsl);

struct Layout {
  uint64_t cap = 0;        // items, id 0 included (never used)
  uint64_t table_cap = 0;  // buckets, a power of two
  uint16_t table_mask = 0;
  uint64_t table_start = 0;
  uint64_t items_start = 0;
  uint64_t total_size = 0;
};

constexpr uint64_t ceilPow2(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

// The item of a set of narrow buckets. The in_table word occupies what would otherwise be
// padding: it tells whether the item is in the table independently of the bucket field, whose
// marker value 0xFFFF is also a real bucket of a 65536-bucket table.
template <class T>
struct NarrowItem {
  T value;
  uint16_t bucket;
  uint16_t psl;
  uint16_t ref;
  uint16_t in_table;
};

// The item of a set of wide buckets: it is in the table when its bucket holds its id.
template <class T>
struct WideItem {
  T value;
  uint16_t bucket;
  uint16_t ref;
};

template <class T, class Context>
class RefCountedSet {
 public:
  // Wide also needs a context that holds nothing: a value's hash depends on the value alone, so a
  // check can work out a bucket's hash bits from its item.
  static constexpr bool kWide =
      sizeof(WideItem<T>) + sizeof(uint32_t) <= sizeof(NarrowItem<T>) && std::is_empty_v<Context>;
  using Item = std::conditional_t<kWide, WideItem<T>, NarrowItem<T>>;
  using Bucket = std::conditional_t<kWide, uint32_t, uint16_t>;

  // requested: the wanted bucket count before rounding (0 gives an empty set of 0 bytes).
  static constexpr Layout layoutFor(uint64_t requested) {
    Layout l;
    if (requested == 0) return l;
    l.table_cap = ceilPow2(requested);
    l.cap = static_cast<uint64_t>(static_cast<double>(l.table_cap) * 0.8125);
    l.table_mask = static_cast<uint16_t>(l.table_cap - 1);
    l.table_start = 0;
    l.items_start = alignItems(sizeof(Bucket) * l.table_cap);
    // Wide buckets take 2 bytes more per bucket and items 4 bytes less, at most the narrow
    // form's bytes (0.8125 items per bucket, at least one item from two buckets on).
    l.total_size = alignItems(sizeof(uint16_t) * l.table_cap) + sizeof(NarrowItem<T>) * l.cap;
    BRIVANT_ASSERT(l.items_start + sizeof(Item) * l.cap <= l.total_size);
    return l;
  }

  static RefCountedSet initAssumeZeroed(size::OffsetInt start, const Layout& l) {
    RefCountedSet s;
    s.layout = l;
    s.table = {static_cast<size::OffsetInt>(start + l.table_start)};
    s.items = {static_cast<size::OffsetInt>(start + l.items_start)};
    return s;
  }

  // Number of living items.
  uint64_t count() const { return living; }

  // The id of a living item equal to value.
  std::optional<Id> lookup(const uint8_t* base, const T& value, const Context& ctx) const {
    if (layout.table_cap == 0) return std::nullopt;
    return lookupHashed(base, value, ctx.hash(value), ctx);
  }

  // Interns value; the returned id holds one new reference. One walk over the probe sequence
  // both looks the value up and finds where an insertion would start, so the buckets and
  // items it reads are in cache for the insertion.
  [[nodiscard]] Result<Id> add(uint8_t* base, const T& value, const Context& ctx) {
    return addHashed(base, value, ctx.hash(value), ctx);
  }

  // add() of a value whose hash h (ctx.hash(value)) the caller worked out. kHinted: the caller
  // fetched what the walk reads ahead (prefetchBucket and prefetchItems); the walk fetches
  // nothing of its own either way. release_first: an id (0 for none) whose
  // reference the caller gives up first, exactly as release() would, for a holder that swaps one
  // value for another. Inline; the rarer cases (a dead top id to trim, a set out of ids or near
  // its longest probe length, a dead item on the walk, an insertion that reclaims or moves items)
  // are calls.
  template <bool kHinted = false>
  [[nodiscard, gnu::always_inline]] Result<Id> addHashed(uint8_t* base, const T& value, uint64_t h,
                                                         const Context& ctx, Id release_first = 0) {
    // The set's fields in locals, read once: the stores into the buffer below could otherwise
    // alias them.
    Item* const its = items.ptr(base);
    Bucket* const tab = tableAt(base);
    const uint64_t cap = layout.cap;
    const Id top = next_id;
    const uint64_t longest = max_psl;
    if (release_first != 0) {
      BRIVANT_ASSERT(release_first < cap);
      Item& old = its[release_first];
      BRIVANT_ASSERT(old.ref > 0);
      if (old.ref != kRefPinned) {
        old.ref--;
        if (old.ref == 0) {
          living--;
          markDead(tab, old);
        }
      }
    }
    // The walk below places a new value itself only with an id free, no dead top id to trim and
    // no probe length that could overflow (max_psl + 1 < kPslCounters; then no item is at the
    // longest counted length either, which addNew refuses). A set with no table has no ids
    // (cap 0); item 0 is never used (count 0), so a set that has handed out no id goes the general
    // way too.
    if (top >= cap || longest >= kPslCounters - 1 || its[top - 1].ref == 0) [[unlikely]]
      return addGeneral(base, value, h, ctx);
    const uint64_t mask = layout.table_mask;
    const Bucket tag = tagOf(h);
    // One walk looks the value up and finds where an insertion would start: the first step at
    // which it could place, reclaim or displace anything. Every bucket before that step holds a
    // living item at least as far from home as the step, which the insertion's walk passes
    // unchanged. The walk needs no bound of its own: no item is farther from home than max_psl,
    // so at step max_psl + 1 at the latest it meets an empty bucket or a nearer item.
    for (uint64_t i = 0;; i++) {
      const uint64_t b = (h + i) & mask;
      const Bucket w = tab[b];
      if (w == 0) {
        // The insertion's walk would place the value here and move nothing.
        BRIVANT_ASSERT(i < kPslCounters);
        fillNew(its, tab, top, value, b, i, 1, tag);
        psl_stats[i]++;
        if (i > longest) max_psl = static_cast<uint16_t>(i);
        living++;
        next_id = static_cast<Id>(top + 1);
        return top;
      }
      if (candidate(its, w, tag, i)) {
        Item& it = its[idOf(w)];
        if (ctx.eql(it.value, value)) {
          refUp(it, 1);
          ctx.freeValue(value);
          return idOf(w);
        }
        continue;
      }
      const uint64_t psl = pslOf(its, w);
      // A nearer item: the insertion starts here (it reclaims the item if dead, else displaces
      // it).
      if (psl < i) return insertCarrying(base, value, h, i, ctx);
      // The insertion would reclaim this dead item; the walk goes on for an equal value.
      if (psl == i && deadOf(its, w)) [[unlikely]]
        return addPastDead(base, value, h, i, ctx);
    }
  }

  // add() as separate lookup, fit check and insertion walks from the home bucket, the fit
  // always checked by its walk: the plain form the single walk must match, for tests.
  [[nodiscard]] Result<Id> addPlain(uint8_t* base, const T& value, const Context& ctx) {
    trim(base, ctx);
    const uint64_t h = ctx.hash(value);
    if (layout.table_cap != 0) {
      if (const std::optional<Id> found = lookupPlain(base, value, h, ctx)) {
        refUp(item(base, *found), 1);
        ctx.freeValue(value);
        return *found;
      }
    }
    return addNew(base, value, h, 0, ctx, /*plain=*/true);
  }

  // addWithId's answer when the wanted id was used.
  static constexpr std::optional<Id> kWanted = std::nullopt;

  // Interns value, preferring the id wanted (not 0). Absent: stored under the wanted id;
  // present: the id actually used. Either holds one new reference.
  [[nodiscard]] Result<std::optional<Id>> addWithId(uint8_t* base, const T& value, Id wanted,
                                                    const Context& ctx) {
    BRIVANT_ASSERT(wanted != 0);
    if (wanted < next_id) {
      Item& it = item(base, wanted);
      if (it.ref > 0 && ctx.eql(it.value, value)) {
        refUp(it, 1);
        ctx.freeValue(value);
        return kWanted;
      }
      if (it.ref == 0) {
        const uint64_t h = ctx.hash(value);
        if (const std::optional<Id> found = lookupHashed(base, value, h, ctx)) {
          refUp(item(base, *found), 1);
          ctx.freeValue(value);
          return found;
        }
        if (psl_stats[kPslCounters - 1] != 0) return fail(Error::OutOfMemory);
        // Dropping the dead item changes nothing visible even if the insert is then refused.
        deleteItem(base, wanted, ctx);
        if (!insertFits(base, h)) return fail(Error::OutOfMemory);
        const Id id = insert(base, value, wanted, h, ctx);
        item(base, id).ref = 1;
        living++;
        return id == wanted ? kWanted : std::optional<Id>(id);
      }
    }
    const Id id = BRIVANT_TRY(add(base, value, ctx));
    return std::optional<Id>(id);
  }

  // Hints for an add of a value of hash h that is coming soon: its home bucket, and later,
  // once that is in the cache, what the walk reads on the first steps of its probe sequence,
  // fetched ahead of it. They change nothing. Always inline: a call of its own, holding nothing
  // but prefetches, would be taken for a call without effect and dropped.
  [[gnu::always_inline]] void prefetchBucket(const uint8_t* base, uint64_t h) const {
    // No check for a set with no table (mask 0): a prefetch reads nothing.
    __builtin_prefetch(table.ptr(base) + (h & layout.table_mask));
  }
  [[gnu::always_inline]] void prefetchItems(const uint8_t* base, uint64_t h) const {
    const Bucket* tab = table.ptr(base);
    if constexpr (kWide) {
      // The walk reads buckets only (and an item only for a value with the same hash bits, rare):
      // the buckets of the first steps, where they run into the next line.
      __builtin_prefetch(tab + ((h + kHintSteps - 1) & layout.table_mask));
    } else {
      if (layout.table_cap == 0) return;
      const Item* its = items.ptr(base);
      // The walk and an insertion after it stop at the first empty bucket.
      for (uint64_t i = 0; i < kHintSteps; i++) {
        const Id id = tab[(h + i) & layout.table_mask];
        if (id == 0) return;
        __builtin_prefetch(&its[id]);
      }
    }
  }

  void use(uint8_t* base, Id id) { refUp(living_item(base, id), 1); }
  void useMultiple(uint8_t* base, Id id, uint64_t n) { refUp(living_item(base, id), n); }

  void release(uint8_t* base, Id id) {
    Item& it = living_item(base, id);
    if (it.ref == kRefPinned) return;
    it.ref--;
    if (it.ref == 0) {
      living--;
      markDead(tableAt(base), it);
    }
  }

  // The stored value of a living id.
  const T& get(const uint8_t* base, Id id) const { return living_item(base, id).value; }

  uint16_t refCount(const uint8_t* base, Id id) const { return item(base, id).ref; }

  // An item as consistency checks and tests read it, whatever the form of the buckets: its
  // value, bucket and count, and what the bucket says of it (in_table: its bucket holds its id;
  // psl: its probe length there, 0 when not in the table).
  struct ItemView {
    const T& value;
    uint16_t bucket;
    uint16_t psl;
    uint16_t ref;
    uint16_t in_table;
  };
  ItemView itemAt(const uint8_t* base, Id id) const {
    const Item& it = item(base, id);
    if constexpr (kWide) {
      const bool in = inTable(base, id);
      const Bucket w = in ? table.ptr(base)[it.bucket] : 0;
      return {it.value, it.bucket, static_cast<uint16_t>(pslOf(items.ptr(base), w)), it.ref, in};
    } else {
      return {it.value, it.bucket, it.psl, it.ref, it.in_table};
    }
  }
  // Raw access for tests.
  Item& itemAt(uint8_t* base, Id id) { return item(base, id); }
  // The id in bucket b; for a wide bucket that disagrees with its item (dead when the item is
  // living or the other way round, or other hash bits than the value's), an id no set hands out
  // (kBucketId), so that a check reading buckets sees it.
  Id bucketAt(const uint8_t* base, uint64_t b) const {
    const Bucket w = table.ptr(base)[b];
    const Id id = idOf(w);
    if constexpr (kWide) {
      if (id == 0) return w == 0 ? 0 : kBucketId;
      if (id >= layout.cap) return id;
      const Item& it = item(base, id);
      if (((w & kBucketDead) != 0) != (it.ref == 0)) return kBucketId;
      if ((w & ~(kBucketId | kBucketPsl | kBucketDead)) != tagOf(Context{}.hash(it.value)))
        return kBucketId;
    }
    return id;
  }
  // The bucket's stored form, for tests.
  Bucket bucketWord(const uint8_t* base, uint64_t b) const { return table.ptr(base)[b]; }

  uint64_t living = 0;
  Layout layout;
  size::Offset<Bucket> table;
  size::Offset<Item> items;
  uint16_t max_psl = 0;
  uint16_t psl_stats[kPslCounters] = {};
  Id next_id = 1;

 private:
  static constexpr uint64_t alignItems(uint64_t n) {
    return (n + alignof(Item) - 1) / alignof(Item) * alignof(Item);
  }

  Bucket* tableAt(uint8_t* base) { return table.ptr(base); }
  Item& item(uint8_t* base, Id id) { return items.ptr(base)[id]; }
  const Item& item(const uint8_t* base, Id id) const { return items.ptr(base)[id]; }

  // What a bucket says, in either form (`its`: the item array, read only for narrow buckets).
  [[gnu::always_inline]] static Id idOf(Bucket w) { return static_cast<Id>(w & kBucketId); }
  [[gnu::always_inline]] static uint64_t pslOf(const Item* its, Bucket w) {
    if constexpr (kWide) {
      return (w & kBucketPsl) >> kBucketPslShift;
    } else {
      return its[w].psl;
    }
  }
  [[gnu::always_inline]] static bool deadOf(const Item* its, Bucket w) {
    if constexpr (kWide) {
      return (w & kBucketDead) != 0;
    } else {
      return its[w].ref == 0;
    }
  }
  // The hash bits a wide bucket keeps of a value of hash h (none for narrow buckets).
  [[gnu::always_inline]] static constexpr Bucket tagOf(uint64_t h) {
    if constexpr (kWide) {
      return static_cast<Bucket>(h >> (64 - (32 - kBucketTagShift))) << kBucketTagShift;
    } else {
      return 0;
    }
  }
  // Whether the (non-empty) bucket's item is living, at probe length i and, for a wide bucket,
  // of the hash bits `tag`: a value that may equal the one looked up.
  [[gnu::always_inline]] static bool candidate(const Item* its, Bucket w, Bucket tag, uint64_t i) {
    if constexpr (kWide) {
      return (w & ~kBucketId) == (tag | static_cast<Bucket>(i) << kBucketPslShift);
    } else {
      return its[w].psl == i && its[w].ref != 0;
    }
  }
  // The bucket of id at probe length psl, of a value with hash bits tag.
  [[gnu::always_inline]] static Bucket wordOf(Id id, uint64_t psl, Bucket tag) {
    if constexpr (kWide) {
      return static_cast<Bucket>(id | tag | psl << kBucketPslShift);
    } else {
      return id;
    }
  }
  // Moves the item of bucket word w to bucket b at probe length psl.
  [[gnu::always_inline]] static void moveTo(Item* its, Bucket* tab, Bucket w, uint64_t b,
                                            uint64_t psl) {
    Item& it = its[idOf(w)];
    it.bucket = static_cast<uint16_t>(b);
    if constexpr (kWide) {
      tab[b] = static_cast<Bucket>((w & ~kBucketPsl) | psl << kBucketPslShift);
    } else {
      it.psl = static_cast<uint16_t>(psl);
      tab[b] = w;
    }
  }
  // An item whose count just reached 0.
  [[gnu::always_inline]] static void markDead(Bucket* tab, const Item& it) {
    if constexpr (kWide) tab[it.bucket] |= kBucketDead;
  }
  bool inTable(const uint8_t* base, Id id) const {
    const Item& it = item(base, id);
    if constexpr (kWide) {
      return it.bucket < layout.table_cap && idOf(table.ptr(base)[it.bucket]) == id;
    } else {
      return it.in_table != 0;
    }
  }

  Item& living_item(uint8_t* base, Id id) {
    BRIVANT_ASSERT(id != 0 && id < layout.cap);
    Item& it = item(base, id);
    BRIVANT_ASSERT(it.ref > 0);
    return it;
  }
  const Item& living_item(const uint8_t* base, Id id) const {
    BRIVANT_ASSERT(id != 0 && id < layout.cap);
    const Item& it = item(base, id);
    BRIVANT_ASSERT(it.ref > 0);
    return it;
  }

  // n: a count of references (a pinned count stays pinned: it is already the most).
  static void refUp(Item& it, uint64_t n) {
    const uint64_t r = it.ref + n;
    it.ref = r >= kRefPinned ? kRefPinned : static_cast<uint16_t>(r);
  }

  // The lookup from step `from` of the probe sequence of h on.
  std::optional<Id> lookupHashed(const uint8_t* base, const T& value, uint64_t h,
                                 const Context& ctx, uint64_t from = 0) const {
    const Bucket* tab = table.ptr(base);
    const Item* its = items.ptr(base);
    const Bucket tag = tagOf(h);
    for (uint64_t i = from; i <= max_psl; i++) {
      const Bucket w = tab[(h + i) & layout.table_mask];
      if (w == 0 || pslOf(its, w) < i) return std::nullopt;
      if (candidate(its, w, tag, i) && ctx.eql(its[idOf(w)].value, value)) return idOf(w);
    }
    return std::nullopt;
  }

  // lookupHashed from the home bucket comparing every living value at the step's distance (no
  // hash bits), for addPlain.
  std::optional<Id> lookupPlain(const uint8_t* base, const T& value, uint64_t h,
                                const Context& ctx) const {
    const Bucket* tab = table.ptr(base);
    const Item* its = items.ptr(base);
    for (uint64_t i = 0; i <= max_psl; i++) {
      const Bucket w = tab[(h + i) & layout.table_mask];
      if (w == 0) return std::nullopt;
      const uint64_t psl = pslOf(its, w);
      if (psl < i) return std::nullopt;
      if (psl > i || its[idOf(w)].ref == 0) continue;
      if (ctx.eql(its[idOf(w)].value, value)) return idOf(w);
    }
    return std::nullopt;
  }

  // addHashed's general way, for every set: trims a dead top id first, and looks the value up
  // and finds where an insertion would start in one walk, keeping the first dead item it may
  // reclaim.
  [[gnu::noinline]] Result<Id> addGeneral(uint8_t* base, const T& value, uint64_t h,
                                          const Context& ctx) {
    trim(base, ctx);
    if (layout.table_cap == 0) return addNew(base, value, h, 0, ctx);
    const Bucket* tab = tableAt(base);
    const Item* its = items.ptr(base);
    const uint64_t mask = layout.table_mask;
    const uint64_t longest = max_psl;
    const Bucket tag = tagOf(h);
    uint64_t dead_step = UINT64_MAX;
    uint64_t i = 0;
    for (; i <= longest; i++) {
      const Bucket w = tab[(h + i) & mask];
      if (w == 0) break;
      const uint64_t psl = pslOf(its, w);
      if (psl < i) break;
      if (psl > i) continue;
      if (deadOf(its, w)) {
        if (dead_step == UINT64_MAX) dead_step = i;
        continue;
      }
      if (candidate(its, w, tag, i) && ctx.eql(its[idOf(w)].value, value))
        return found(base, idOf(w), value, ctx);
    }
    return addNew(base, value, h, dead_step < i ? dead_step : i, ctx);
  }

  // addHashed's walk on from a dead item at step `dead` of the probe sequence of h that an
  // insertion would reclaim: the value is looked up on the rest of the walk, then inserted from
  // there.
  [[gnu::noinline]] Result<Id> addPastDead(uint8_t* base, const T& value, uint64_t h, uint64_t dead,
                                           const Context& ctx) {
    if (const std::optional<Id> id = lookupHashed(base, value, h, ctx, dead + 1)) {
      return found(base, *id, value, ctx);
    }
    return addNew(base, value, h, dead, ctx);
  }

  // The answer of an add that found an equal living item: one more reference to it.
  Id found(uint8_t* base, Id id, const T& value, const Context& ctx) {
    refUp(item(base, id), 1);
    ctx.freeValue(value);
    return id;
  }

  // Inserts value, known not to be in the set, under a new id; the insertion walk starts at
  // step `start` of the probe sequence of h (see addHashed). The fit check walks only when a probe
  // length could overflow. `plain`: the fit always checked by its walk, and the insertion done
  // by insert() rather than insertCarrying().
  [[gnu::noinline]] Result<Id> addNew(uint8_t* base, const T& value, uint64_t h, uint64_t start,
                                      const Context& ctx, bool plain = false) {
    if (psl_stats[kPslCounters - 1] != 0) return fail(Error::OutOfMemory);
    if (next_id < layout.cap) {
      if ((plain || !insertCannotOverflow()) && !insertFits(base, h, start)) {
        return fail(Error::OutOfMemory);
      }
      if (!plain) return insertCarrying(base, value, h, start, ctx);
      const Id id = insert(base, value, next_id, h, ctx, start);
      item(base, id).ref = 1;
      living++;
      if (id == next_id) next_id++;
      return id;
    }
    const auto full = static_cast<uint16_t>(static_cast<double>(layout.cap) * 0.9);
    if (living >= full) return fail(Error::OutOfMemory);
    return fail(Error::NeedsRehash);
  }

  // Steps of the probe sequence prefetchItems fetches for.
  static constexpr uint64_t kHintSteps = 6;

  // Returns the top of the id range to the set as its items die.
  [[gnu::noinline]] void trim(uint8_t* base, const Context& ctx) {
    while (next_id >= 2 && item(base, static_cast<Id>(next_id - 1)).ref == 0) {
      next_id--;
      deleteItem(base, next_id, ctx);
    }
  }

  // A dead item's bucket may be reclaimed by the held element only when that keeps the Robin
  // Hood order: the dead item must not be farther from its home than the held element is.
  static bool reclaimable(const Item& r, uint64_t r_psl, uint64_t held_psl) {
    return r.ref == 0 && r_psl <= held_psl;
  }

  // Whether every insertion fits, with no walk: along the insertion walk each element held is
  // at most one step farther than the element it meets, so no probe length exceeds max_psl + 1,
  // and the walk ends at an empty bucket, which there always is (fewer items than buckets).
  bool insertCannotOverflow() const { return max_psl + 1u < kPslCounters; }

  // Whether inserting a value of hash h would place every element within the counted probe
  // lengths. Walks exactly as insert does, without changing anything.
  bool insertFits(const uint8_t* base, uint64_t h, uint64_t start = 0) const {
    const Bucket* tab = table.ptr(base);
    const Item* its = items.ptr(base);
    uint64_t b = (h + start) & layout.table_mask;
    uint64_t held_psl = start;
    uint16_t held_ref = 0;
    for (uint64_t step = start; step < layout.table_cap; step++) {
      const Bucket w = tab[b];
      if (w == 0) return held_psl < kPslCounters;
      const Item& r = its[idOf(w)];
      const uint64_t r_psl = pslOf(its, w);
      if (reclaimable(r, r_psl, held_psl)) return held_psl < kPslCounters;
      if (r_psl < held_psl || (r_psl == held_psl && r.ref < held_ref)) {
        if (held_psl >= kPslCounters) return false;
        held_psl = r_psl;
        held_ref = r.ref;
      }
      held_psl++;
      b = (b + 1) & layout.table_mask;
    }
    return false;
  }

  struct Held {
    Bucket word;  // its bucket (for the new value, the one it will have)
    uint64_t psl;
    uint16_t ref;
    bool is_new;
  };

  // Inserts value (not in the set) under new_id, or under a lower dead id it reclaims on the
  // way; returns the id used. The new value's item is written last, with ref 0. The walk may
  // start at a later step of the probe sequence when the steps before it change nothing.
  Id insert(uint8_t* base, const T& value, Id new_id, uint64_t h, const Context& ctx,
            uint64_t start = 0) {
    Bucket* tab = tableAt(base);
    Item* its = items.ptr(base);
    uint64_t b = (h + start) & layout.table_mask;
    Held held{0, start, 0, true};
    uint64_t new_bucket = 0;
    uint64_t new_psl = 0;
    auto place = [&](const Held& e, uint64_t at) {
      if (e.is_new) {
        new_bucket = at;
        new_psl = e.psl;
        tab[at] = new_id;  // rewritten below once the id is final
      } else {
        moveTo(its, tab, e.word, at, e.psl);
      }
      psl_stats[e.psl]++;
      if (e.psl > max_psl) max_psl = static_cast<uint16_t>(e.psl);
    };
    bool placed = false;
    for (uint64_t step = start; step < layout.table_cap && !placed; step++) {
      const Bucket w = tab[b];
      if (w == 0) {
        place(held, b);
        placed = true;
        break;
      }
      const Id rid = idOf(w);
      Item& r = its[rid];
      const uint64_t r_psl = pslOf(its, w);
      if (reclaimable(r, r_psl, held.psl)) {
        psl_stats[r_psl]--;
        ctx.deleted(r.value);
        clearItem(r);
        if (rid < new_id) new_id = rid;
        place(held, b);
        placed = true;
        break;
      }
      if (r_psl < held.psl || (r_psl == held.psl && r.ref < held.ref)) {
        const Held out{w, r_psl, r.ref, false};
        psl_stats[r_psl]--;
        place(held, b);
        held = out;
      }
      held.psl++;
      b = (b + 1) & layout.table_mask;
    }
    BRIVANT_ASSERT(placed);
    fillNew(its, tab, new_id, value, new_bucket, new_psl, 0, tagOf(h));
    return new_id;
  }

  // insert() in two tight walks, with the same result, and the new item's reference and id
  // counted as addNew does: first to the bucket the new value takes (an empty one, a dead item
  // it may reclaim, or an item nearer its home, which it displaces; the new value, count 0,
  // never displaces an item as far from home as itself), then carrying the displaced items on,
  // each to the first bucket it may take in turn. The walk starts at step `start` of the probe
  // sequence of h (see addHashed). An id must be free and the insertion must fit (checked by
  // addNew, or by addHashed before its walk).
  [[gnu::noinline]] Id insertCarrying(uint8_t* base, const T& value, uint64_t h, uint64_t start,
                                      const Context& ctx) {
    Bucket* const tab = tableAt(base);
    Item* const its = items.ptr(base);
    const uint64_t mask = layout.table_mask;
    const Id top = next_id;
    Id new_id = top;
    // max_psl in a local, stored once at the end: the stores into the buffer could alias it.
    uint16_t longest = max_psl;
    uint64_t b = (h + start) & mask;
    uint64_t psl = start;
    // Steps left before the walk would have gone round the whole table (it cannot: there are
    // fewer items than buckets).
    uint64_t steps_left = layout.table_cap - start;
    // A dead item (bucket w, probe length p) the walk may take: its bucket is the held
    // element's, the item cleared and its id the new value's when lower.
    const auto reclaim = [&](Bucket w, uint64_t p) {
      const Id rid = idOf(w);
      Item& r = its[rid];
      psl_stats[p]--;
      ctx.deleted(r.value);
      clearItem(r);
      if (rid < new_id) new_id = rid;
    };
    const auto counted = [&](uint64_t p) {
      psl_stats[p]++;
      if (p > longest) longest = static_cast<uint16_t>(p);
    };
    Bucket carried = 0;
    for (;; b = (b + 1) & mask, psl++) {
      BRIVANT_ASSERT(steps_left-- != 0);
      const Bucket w = tab[b];
      if (w == 0) break;
      const uint64_t p = pslOf(its, w);
      if (p <= psl && deadOf(its, w)) {
        reclaim(w, p);
        break;
      }
      if (p < psl) {
        carried = w;
        break;
      }
    }
    const uint64_t new_bucket = b;
    const uint64_t new_psl = psl;
    counted(new_psl);
    if (carried != 0) {
      // The displaced item, one step farther on: the new value's bucket holds its id for now.
      Bucket held = carried;
      uint64_t held_psl = pslOf(its, carried);
      psl_stats[held_psl]--;
      for (;;) {
        b = (b + 1) & mask;
        held_psl++;
        BRIVANT_ASSERT(steps_left-- != 0);
        const Bucket w = tab[b];
        if (w == 0) break;
        const uint64_t p = pslOf(its, w);
        // Both a dead item the held one may reclaim and an item it displaces are at most as far
        // from home as the held one.
        if (p > held_psl) continue;
        if (deadOf(its, w)) {
          reclaim(w, p);
          break;
        }
        // Of two living items at the same distance, the one of fewer references moves on.
        if (p < held_psl || its[idOf(w)].ref < its[idOf(held)].ref) {
          psl_stats[p]--;
          moveTo(its, tab, held, b, held_psl);
          counted(held_psl);
          held = w;
          held_psl = p;
        }
      }
      moveTo(its, tab, held, b, held_psl);
      counted(held_psl);
    }
    fillNew(its, tab, new_id, value, new_bucket, new_psl, 1, tagOf(h));
    max_psl = longest;
    living++;
    if (new_id == top) next_id = static_cast<Id>(top + 1);
    return new_id;
  }

  // A new item `id` of `value` (of hash bits `tag`) in bucket `b` at probe length `psl` with
  // `ref` references, and the bucket.
  [[gnu::always_inline]] static void fillNew(Item* its, Bucket* tab, Id id, const T& value,
                                             uint64_t b, uint64_t psl, uint16_t ref, Bucket tag) {
    Item& it = its[id];
    std::memcpy(&it.value, &value, sizeof(T));
    it.bucket = static_cast<uint16_t>(b);
    it.ref = ref;
    if constexpr (!kWide) {
      it.psl = static_cast<uint16_t>(psl);
      it.in_table = 1;
    }
    tab[b] = wordOf(id, psl, tag);
  }

  static void clearItem(Item& it) {
    std::memset(static_cast<void*>(&it), 0, sizeof(Item));
    it.bucket = kNoBucket;
  }

  void deleteItem(uint8_t* base, Id id, const Context& ctx) {
    if (!inTable(base, id)) return;
    Bucket* tab = tableAt(base);
    Item* its = items.ptr(base);
    Item& it = its[id];
    uint64_t hole = it.bucket;
    psl_stats[pslOf(its, tab[hole])]--;
    tab[hole] = 0;
    ctx.deleted(it.value);
    clearItem(it);
    for (uint64_t step = 1; step < layout.table_cap; step++) {
      const uint64_t n = (hole + 1) & layout.table_mask;
      const Bucket w = tab[n];
      if (w == 0) break;
      const uint64_t p = pslOf(its, w);
      if (p == 0) break;
      moveTo(its, tab, w, hole, p - 1);
      tab[n] = 0;
      psl_stats[p]--;
      psl_stats[p - 1]++;
      hole = n;
    }
    while (max_psl > 0 && psl_stats[max_psl] == 0) max_psl--;
  }

 public:
  // How far from the set's start its storage may have been written: the table and the items up
  // to the highest id ever handed out. Ids at or past next_id that were handed out were cleared
  // (bucket kNoBucket) when trimmed; beyond them the storage is as it was laid out.
  uint64_t writtenBytes(const uint8_t* base) const {
    if (layout.cap == 0) return 0;
    uint64_t end = next_id;
    while (end < layout.cap && itemAt(base, static_cast<Id>(end)).bucket == kNoBucket) end++;
    return layout.items_start + end * sizeof(Item);
  }
};

}  // namespace brivant::terminal::ref_counted_set
