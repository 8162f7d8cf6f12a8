/*
 * Stores password grants in a list that is searched from the front for the exact bytes; granting
 * merges into a match or appends, and using one reads its right and removes it if it is one-shot.
 * The entries own their password copies, which have to be freed before an entry leaves the list.
 */
#include "kitty/clipboard_grants.h"

#include <algorithm>
#include <cstring>

namespace brivant::terminal::kitty::clipboard_grants {

namespace {
bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
}  // namespace

Result<void> Grants::grant(Allocator alloc, std::span<const uint8_t> password, bool write,
                           bool one_shot) {
  if (password.empty() || password.size() > kMaxPassword) return {};
  for (Grant& g : list_) {
    if (!same(g.password, password)) continue;
    (write ? g.write : g.read) = true;
    // One permanent grant makes the entry permanent, and a later one-shot grant can't turn it
    // back.
    g.one_shot = g.one_shot && one_shot;
    return {};
  }
  auto copy = BRIVANT_TRY(alloc.alloc<uint8_t>(password.size()));
  std::memcpy(copy.data(), password.data(), password.size());
  if (list_.size() < kMaxGrants) {
    if (auto r = list_.ensureUnusedCapacity(1); !r) {
      alloc.free(copy);
      return r;
    }
  } else {
    alloc.free(list_[0].password);
    list_.orderedRemove(0);
  }
  Grant g;
  g.password = copy;
  (write ? g.write : g.read) = true;
  g.one_shot = one_shot;
  list_.appendAssumeCapacity(g);
  return {};
}

bool Grants::use(Allocator alloc, std::span<const uint8_t> password, bool write) {
  if (password.empty()) return false;
  for (size_t i = 0; i < list_.size(); i++) {
    Grant& g = list_[i];
    if (!same(g.password, password)) continue;
    // The answer is read before the removal, because g refers to the slot that swapRemove changes.
    const bool ok = write ? g.write : g.read;
    if (g.one_shot) {
      alloc.free(g.password);
      list_.swapRemove(i);
    }
    return ok;
  }
  return false;
}

void Grants::clear(Allocator alloc) {
  for (Grant& g : list_) alloc.free(g.password);
  list_.clear();
}

}  // namespace brivant::terminal::kitty::clipboard_grants
