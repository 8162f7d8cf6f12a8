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

template <class T, class Context>
class RefCountedSet {
 public:
  // In the buffer: the value, then bucket, psl and ref (u16 each). The in_table word occupies
  // what would otherwise be padding: it tells whether the item is in the table independently of
  // the bucket field, whose marker value 0xFFFF is also a real bucket of a 65536-bucket table.
  struct Item {
    T value;
    uint16_t bucket;
    uint16_t psl;
    uint16_t ref;
    uint16_t in_table;
  };

  // requested: the wanted bucket count before rounding (0 gives an empty set of 0 bytes).
  static constexpr Layout layoutFor(uint64_t requested) {
    Layout l;
    if (requested == 0) return l;
    l.table_cap = ceilPow2(requested);
    l.cap = static_cast<uint64_t>(static_cast<double>(l.table_cap) * 0.8125);
    l.table_mask = static_cast<uint16_t>(l.table_cap - 1);
    l.table_start = 0;
    l.items_start = (2 * l.table_cap + alignof(Item) - 1) / alignof(Item) * alignof(Item);
    l.total_size = l.items_start + sizeof(Item) * l.cap;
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
  // fetched the home bucket and the items of the first probe steps ahead (prefetchBucket and
  // prefetchItems), so the walk fetches none of its own. release_first: an id (0 for none) whose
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
    const uint64_t cap = layout.cap;
    const Id top = next_id;
    const uint64_t longest = max_psl;
    if (release_first != 0) {
      BRIVANT_ASSERT(release_first < cap);
      Item& old = its[release_first];
      BRIVANT_ASSERT(old.ref > 0);
      if (old.ref != kRefPinned) {
        old.ref--;
        if (old.ref == 0) living--;
      }
    }
    // The walk below places a new value itself only with an id free, no dead top id to trim and
    // no probe length that could overflow (max_psl + 1 < kPslCounters; then no item is at the
    // longest counted length either, which addNew refuses). A set with no table has no ids
    // (cap 0); item 0 is never used (count 0), so a set that has handed out no id goes the general
    // way too.
    if (top >= cap || longest >= kPslCounters - 1 || its[top - 1].ref == 0) [[unlikely]]
      return addGeneral(base, value, h, ctx);
    Id* const tab = tableAt(base);
    const uint64_t mask = layout.table_mask;
    // Every step reads its item's probe length, and in a large set each item is a cache miss
    // of its own: the items of the first steps are fetched at once rather than one after
    // another (id 0, an empty bucket, fetches the unused item 0). An empty home bucket ends the
    // walk at once (for a new value, about half the time in a set filling up with unique
    // values): nothing to fetch then.
    if (!kHinted && longest != 0 && tab[h & mask] != 0) {
      static_assert(kPrefetchSteps == 4);
      __builtin_prefetch(&its[tab[h & mask]].psl);
      __builtin_prefetch(&its[tab[(h + 1) & mask]].psl);
      __builtin_prefetch(&its[tab[(h + 2) & mask]].psl);
      __builtin_prefetch(&its[tab[(h + 3) & mask]].psl);
    }
    // One walk looks the value up and finds where an insertion would start: the first step at
    // which it could place, reclaim or displace anything. Every bucket before that step holds a
    // living item at least as far from home as the step, which the insertion's walk passes
    // unchanged. The walk needs no bound of its own: no item is farther from home than max_psl,
    // so at step max_psl + 1 at the latest it meets an empty bucket or a nearer item.
    for (uint64_t i = 0;; i++) {
      const uint64_t b = (h + i) & mask;
      const Id id = tab[b];
      if (id == 0) {
        // The insertion's walk would place the value here and move nothing.
        BRIVANT_ASSERT(i < kPslCounters);
        fillNew(its[top], tab, top, value, b, i, 1);
        psl_stats[i]++;
        if (i > longest) max_psl = static_cast<uint16_t>(i);
        living++;
        next_id = static_cast<Id>(top + 1);
        return top;
      }
      Item& it = its[id];
      if (it.psl != i) {
        // A nearer item: the insertion starts here (it reclaims the item if dead, else displaces
        // it).
        if (it.psl < i) return insertCarrying(base, value, h, i, ctx);
        continue;
      }
      // The insertion would reclaim this dead item; the walk goes on for an equal value.
      if (it.ref == 0) [[unlikely]]
        return addPastDead(base, value, h, i, ctx);
      if (ctx.eql(it.value, value)) {
        refUp(it, 1);
        ctx.freeValue(value);
        return id;
      }
    }
  }

  // add() as separate lookup, fit check and insertion walks from the home bucket, the fit
  // always checked by its walk: the plain form the single walk must match, for tests.
  [[nodiscard]] Result<Id> addPlain(uint8_t* base, const T& value, const Context& ctx) {
    trim(base, ctx);
    const uint64_t h = ctx.hash(value);
    if (layout.table_cap != 0) {
      if (const std::optional<Id> found = lookupHashed(base, value, h, ctx)) {
        refUp(itemAt(base, *found), 1);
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
      Item& it = itemAt(base, wanted);
      if (it.ref > 0 && ctx.eql(it.value, value)) {
        refUp(it, 1);
        ctx.freeValue(value);
        return kWanted;
      }
      if (it.ref == 0) {
        const uint64_t h = ctx.hash(value);
        if (const std::optional<Id> found = lookupHashed(base, value, h, ctx)) {
          refUp(itemAt(base, *found), 1);
          ctx.freeValue(value);
          return found;
        }
        if (psl_stats[kPslCounters - 1] != 0) return fail(Error::OutOfMemory);
        // Dropping the dead item changes nothing visible even if the insert is then refused.
        deleteItem(base, wanted, ctx);
        if (!insertFits(base, h)) return fail(Error::OutOfMemory);
        const Id id = insert(base, value, wanted, h, ctx);
        itemAt(base, id).ref = 1;
        living++;
        return id == wanted ? kWanted : std::optional<Id>(id);
      }
    }
    const Id id = BRIVANT_TRY(add(base, value, ctx));
    return std::optional<Id>(id);
  }

  // Hints for an add of a value of hash h that is coming soon: its home bucket, and later,
  // once that is in the cache, the items of the first steps of its probe sequence, fetched
  // ahead of the walk. They change nothing. Always inline: a call of its own, holding nothing but
  // prefetches, would be taken for a call without effect and dropped.
  [[gnu::always_inline]] void prefetchBucket(const uint8_t* base, uint64_t h) const {
    // No check for a set with no table (mask 0): a prefetch reads nothing.
    __builtin_prefetch(table.ptr(base) + (h & layout.table_mask));
  }
  [[gnu::always_inline]] void prefetchItems(const uint8_t* base, uint64_t h) const {
    if (layout.table_cap == 0) return;
    const Id* tab = table.ptr(base);
    const Item* its = items.ptr(base);
    // The walk and an insertion after it stop at the first empty bucket; in a full table an
    // insertion moves items along several buckets.
    const Id home = tab[h & layout.table_mask];
    if (home == 0) return;
    __builtin_prefetch(&its[home].value);
    __builtin_prefetch(&its[home].psl);
    for (uint64_t i = 1; i < kHintSteps; i++) {
      const Id id = tab[(h + i) & layout.table_mask];
      if (id == 0) return;
      __builtin_prefetch(&its[id].psl);
    }
  }

  void use(uint8_t* base, Id id) { refUp(living_item(base, id), 1); }
  void useMultiple(uint8_t* base, Id id, uint64_t n) { refUp(living_item(base, id), n); }

  void release(uint8_t* base, Id id) {
    Item& it = living_item(base, id);
    if (it.ref == kRefPinned) return;
    it.ref--;
    if (it.ref == 0) living--;
  }

  // The stored value of a living id.
  const T& get(const uint8_t* base, Id id) const { return living_item(base, id).value; }

  uint16_t refCount(const uint8_t* base, Id id) const { return itemAt(base, id).ref; }

  // Raw access for consistency checks and tests.
  const Item& itemAt(const uint8_t* base, Id id) const { return items.ptr(base)[id]; }
  Item& itemAt(uint8_t* base, Id id) { return items.ptr(base)[id]; }
  Id bucketAt(const uint8_t* base, uint64_t b) const { return table.ptr(base)[b]; }

  uint64_t living = 0;
  Layout layout;
  size::Offset<Id> table;
  size::Offset<Item> items;
  uint16_t max_psl = 0;
  uint16_t psl_stats[kPslCounters] = {};
  Id next_id = 1;

 private:
  Id* tableAt(uint8_t* base) { return table.ptr(base); }

  Item& living_item(uint8_t* base, Id id) {
    BRIVANT_ASSERT(id != 0 && id < layout.cap);
    Item& it = itemAt(base, id);
    BRIVANT_ASSERT(it.ref > 0);
    return it;
  }
  const Item& living_item(const uint8_t* base, Id id) const {
    BRIVANT_ASSERT(id != 0 && id < layout.cap);
    const Item& it = itemAt(base, id);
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
    const Id* tab = table.ptr(base);
    for (uint64_t i = from; i <= max_psl; i++) {
      const Id id = tab[(h + i) & layout.table_mask];
      if (id == 0) return std::nullopt;
      const Item& it = itemAt(base, id);
      if (it.psl < i) return std::nullopt;
      if (it.psl > i || it.ref == 0) continue;
      if (ctx.eql(it.value, value)) return id;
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
    const Id* tab = tableAt(base);
    const Item* its = items.ptr(base);
    const uint64_t mask = layout.table_mask;
    const uint64_t longest = max_psl;
    uint64_t dead_step = UINT64_MAX;
    uint64_t i = 0;
    for (; i <= longest; i++) {
      const Id id = tab[(h + i) & mask];
      if (id == 0) break;
      const Item& it = its[id];
      if (it.psl < i) break;
      if (it.psl > i) continue;
      if (it.ref == 0) {
        if (dead_step == UINT64_MAX) dead_step = i;
        continue;
      }
      if (ctx.eql(it.value, value)) return found(base, id, value, ctx);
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
    refUp(itemAt(base, id), 1);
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
      itemAt(base, id).ref = 1;
      living++;
      if (id == next_id) next_id++;
      return id;
    }
    const auto full = static_cast<uint16_t>(static_cast<double>(layout.cap) * 0.9);
    if (living >= full) return fail(Error::OutOfMemory);
    return fail(Error::NeedsRehash);
  }

  // Steps of the probe sequence whose items prefetchItems fetches.
  static constexpr uint64_t kHintSteps = 6;

  // Steps of the probe sequence whose items the lookup walk fetches ahead.
  static constexpr uint64_t kPrefetchSteps = 4;

  // Returns the top of the id range to the set as its items die.
  [[gnu::noinline]] void trim(uint8_t* base, const Context& ctx) {
    while (next_id >= 2 && itemAt(base, static_cast<Id>(next_id - 1)).ref == 0) {
      next_id--;
      deleteItem(base, next_id, ctx);
    }
  }

  // A dead item's bucket may be reclaimed by the held element only when that keeps the Robin
  // Hood order: the dead item must not be farther from its home than the held element is.
  static bool reclaimable(const Item& r, uint16_t held_psl) {
    return r.ref == 0 && r.psl <= held_psl;
  }

  // Whether every insertion fits, with no walk: along the insertion walk each element held is
  // at most one step farther than the element it meets, so no probe length exceeds max_psl + 1,
  // and the walk ends at an empty bucket, which there always is (fewer items than buckets).
  bool insertCannotOverflow() const { return max_psl + 1u < kPslCounters; }

  // Whether inserting a value of hash h would place every element within the counted probe
  // lengths. Walks exactly as insert does, without changing anything.
  bool insertFits(const uint8_t* base, uint64_t h, uint64_t start = 0) const {
    const Id* tab = table.ptr(base);
    uint64_t b = (h + start) & layout.table_mask;
    auto held_psl = static_cast<uint32_t>(start);
    uint16_t held_ref = 0;
    for (uint64_t step = start; step < layout.table_cap; step++) {
      const Id rid = tab[b];
      if (rid == 0) return held_psl < kPslCounters;
      const Item& r = itemAt(base, rid);
      if (reclaimable(r, static_cast<uint16_t>(held_psl))) return held_psl < kPslCounters;
      if (r.psl < held_psl || (r.psl == held_psl && r.ref < held_ref)) {
        if (held_psl >= kPslCounters) return false;
        held_psl = r.psl;
        held_ref = r.ref;
      }
      held_psl++;
      b = (b + 1) & layout.table_mask;
    }
    return false;
  }

  struct Held {
    Id id;
    uint16_t psl;
    uint16_t ref;
    bool is_new;
  };

  // Inserts value (not in the set) under new_id, or under a lower dead id it reclaims on the
  // way; returns the id used. The new value's item is written last, with ref 0. The walk may
  // start at a later step of the probe sequence when the steps before it change nothing.
  Id insert(uint8_t* base, const T& value, Id new_id, uint64_t h, const Context& ctx,
            uint64_t start = 0) {
    Id* tab = tableAt(base);
    uint64_t b = (h + start) & layout.table_mask;
    Held held{0, static_cast<uint16_t>(start), 0, true};
    uint16_t new_bucket = 0;
    uint16_t new_psl = 0;
    auto place = [&](const Held& e, uint64_t at) {
      if (e.is_new) {
        new_bucket = static_cast<uint16_t>(at);
        new_psl = e.psl;
        tab[at] = new_id;  // rewritten below once the id is final
      } else {
        Item& it = itemAt(base, e.id);
        it.bucket = static_cast<uint16_t>(at);
        it.psl = e.psl;
        tab[at] = e.id;
      }
      psl_stats[e.psl]++;
      if (e.psl > max_psl) max_psl = e.psl;
    };
    bool placed = false;
    for (uint64_t step = start; step < layout.table_cap && !placed; step++) {
      const Id rid = tab[b];
      if (rid == 0) {
        place(held, b);
        placed = true;
        break;
      }
      Item& r = itemAt(base, rid);
      if (reclaimable(r, held.psl)) {
        psl_stats[r.psl]--;
        ctx.deleted(r.value);
        clearItem(r);
        if (rid < new_id) new_id = rid;
        place(held, b);
        placed = true;
        break;
      }
      if (r.psl < held.psl || (r.psl == held.psl && r.ref < held.ref)) {
        const Held out{rid, r.psl, r.ref, false};
        psl_stats[r.psl]--;
        place(held, b);
        held = out;
      }
      held.psl++;
      b = (b + 1) & layout.table_mask;
    }
    BRIVANT_ASSERT(placed);
    fillNew(itemAt(base, new_id), tab, new_id, value, new_bucket, new_psl, 0);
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
    Id* const tab = tableAt(base);
    Item* const its = items.ptr(base);
    const uint64_t mask = layout.table_mask;
    const Id top = next_id;
    Id new_id = top;
    // max_psl in a local, stored once at the end: the stores into the buffer could alias it.
    uint16_t longest = max_psl;
    uint64_t b = (h + start) & mask;
    auto psl = static_cast<uint16_t>(start);
    // Steps left before the walk would have gone round the whole table (it cannot: there are
    // fewer items than buckets).
    uint64_t steps_left = layout.table_cap - start;
    // A dead item the walk may take: its bucket is the held element's, the item cleared and its
    // id the new value's when lower.
    const auto reclaim = [&](Id rid, Item& r) {
      psl_stats[r.psl]--;
      ctx.deleted(r.value);
      clearItem(r);
      if (rid < new_id) new_id = rid;
    };
    const auto counted = [&](uint16_t p) {
      psl_stats[p]++;
      if (p > longest) longest = p;
    };
    Id carried = 0;
    for (;; b = (b + 1) & mask, psl++) {
      BRIVANT_ASSERT(steps_left-- != 0);
      const Id rid = tab[b];
      if (rid == 0) break;
      Item& r = its[rid];
      if (r.psl <= psl && r.ref == 0) {
        reclaim(rid, r);
        break;
      }
      if (r.psl < psl) {
        carried = rid;
        break;
      }
    }
    const auto new_bucket = static_cast<uint16_t>(b);
    const uint16_t new_psl = psl;
    counted(new_psl);
    if (carried != 0) {
      // The displaced item, one step farther on: the new value's bucket holds its id for now.
      Item* held = &its[carried];
      Id held_id = carried;
      uint16_t held_psl = held->psl;
      uint16_t ref = held->ref;
      psl_stats[held_psl]--;
      for (;;) {
        b = (b + 1) & mask;
        held_psl++;
        BRIVANT_ASSERT(steps_left-- != 0);
        const Id rid = tab[b];
        if (rid == 0) break;
        Item& r = its[rid];
        const uint16_t r_psl = r.psl;
        const uint16_t r_ref = r.ref;
        // Both a dead item the held one may reclaim and an item it displaces are at most as far
        // from home as the held one.
        if (r_psl > held_psl) continue;
        if (r_ref == 0) {
          reclaim(rid, r);
          break;
        }
        if (r_psl < held_psl || r_ref < ref) {
          psl_stats[r_psl]--;
          held->bucket = static_cast<uint16_t>(b);
          held->psl = held_psl;
          tab[b] = held_id;
          counted(held_psl);
          held = &r;
          held_id = rid;
          held_psl = r_psl;
          ref = r_ref;
        }
      }
      held->bucket = static_cast<uint16_t>(b);
      held->psl = held_psl;
      tab[b] = held_id;
      counted(held_psl);
    }
    fillNew(its[new_id], tab, new_id, value, new_bucket, new_psl, 1);
    max_psl = longest;
    living++;
    if (new_id == top) next_id = static_cast<Id>(top + 1);
    return new_id;
  }

  // A new item `id` of `value` in bucket `b` at probe length `psl` with `ref` references, and
  // the bucket holding its id.
  [[gnu::always_inline]] static void fillNew(Item& it, Id* tab, Id id, const T& value, uint64_t b,
                                             uint64_t psl, uint16_t ref) {
    std::memcpy(&it.value, &value, sizeof(T));
    it.bucket = static_cast<uint16_t>(b);
    it.psl = static_cast<uint16_t>(psl);
    it.ref = ref;
    it.in_table = 1;
    tab[b] = id;
  }

  static void clearItem(Item& it) {
    std::memset(static_cast<void*>(&it), 0, sizeof(Item));
    it.bucket = kNoBucket;
  }

  void deleteItem(uint8_t* base, Id id, const Context& ctx) {
    Item& it = itemAt(base, id);
    if (it.in_table == 0) return;
    Id* tab = tableAt(base);
    psl_stats[it.psl]--;
    uint64_t hole = it.bucket;
    tab[hole] = 0;
    ctx.deleted(it.value);
    clearItem(it);
    for (uint64_t step = 1; step < layout.table_cap; step++) {
      const uint64_t n = (hole + 1) & layout.table_mask;
      const Id rid = tab[n];
      if (rid == 0) break;
      Item& r = itemAt(base, rid);
      if (r.psl == 0) break;
      tab[hole] = rid;
      tab[n] = 0;
      r.bucket = static_cast<uint16_t>(hole);
      psl_stats[r.psl]--;
      r.psl--;
      psl_stats[r.psl]++;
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
