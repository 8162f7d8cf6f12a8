/*
 * Holds outlines in one list, oldest first, with at most one slot per codepoint. Lookup scans it
 * linearly, and replacing an entry moves it to the newest end. Each removal frees the outline
 * arrays before the slot goes, so the allocator passed in must be the one they came from.
 */
#include "kitty/glyph.h"

namespace brivant::terminal::apc::glyph {

void Glossary::Entry::deinit(Allocator alloc) {
  alloc.free(outline.contour_end_points);
  alloc.free(outline.points);
  outline = {};
}

// The pointer leads into the list, so don't keep it across put, remove or clearAndFree.
const Glossary::Entry* Glossary::get(uint32_t cp) const {
  for (const Slot& s : entries_) {
    if (s.cp == cp) return &s.entry;
  }
  return nullptr;
}

Result<void> Glossary::put(Allocator alloc, uint32_t cp, const Entry& entry) {
  for (size_t i = 0; i < entries_.size(); i++) {
    if (entries_[i].cp != cp) continue;
    entries_[i].entry.deinit(alloc);
    entries_.orderedRemove(i);
    // The slot just removed leaves room, so a replacement needs no allocation and cannot fail.
    entries_.appendAssumeCapacity(Slot{cp, entry});
    return {};
  }
  if (entries_.size() < kMaxEntries) {
    BRIVANT_TRY(entries_.ensureUnusedCapacity(1));
  } else {
    entries_[0].entry.deinit(alloc);
    entries_.orderedRemove(0);
  }
  entries_.appendAssumeCapacity(Slot{cp, entry});
  return {};
}

bool Glossary::remove(Allocator alloc, uint32_t cp) {
  for (size_t i = 0; i < entries_.size(); i++) {
    if (entries_[i].cp != cp) continue;
    entries_[i].entry.deinit(alloc);
    for (size_t j = i + 1; j < entries_.size(); j++) entries_[j - 1] = entries_[j];
    entries_.shrinkRetainingCapacity(entries_.size() - 1);
    return true;
  }
  return false;
}

void Glossary::clearAndFree(Allocator alloc) {
  for (Slot& s : entries_) s.entry.deinit(alloc);
  entries_.deinit();
}

}  // namespace brivant::terminal::apc::glyph
