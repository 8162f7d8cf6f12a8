// The glyph glossary: glyph outlines a program registered for Private Use Area codepoints,
// kept per terminal in insertion order (at most 1024 entries). This header holds the data and
// its lifetime; the request protocol that fills it lives beside it.
#pragma once

#include <cstdint>
#include <span>

#include "datastruct/ArrayList.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::apc::glyph {

class Glossary {
 public:
  static constexpr size_t kMaxEntries = 1024;

  struct Point {
    int32_t x;
    int32_t y;
    bool on_curve;
  };

  struct Outline {
    std::span<uint16_t> contour_end_points;
    std::span<Point> points;
  };

  // How the glyph is laid out in its cells.
  struct Constraint {
    uint8_t size = 0;
    uint8_t align_vertical = 3;
    uint8_t align_horizontal = 3;
    double pad[4] = {0, 0, 0, 0};
    double scale[2] = {1.0, 1.0};
    double offset[4] = {0, 0, 0, 0};
    uint16_t max_width = 2;
  };

  struct Entry {
    Outline outline;
    Constraint constraint;
    uint32_t upm = 1000;
    uint32_t aw = 1000;
    uint32_t lh = 1000;
    uint8_t width = 1;

    // Frees the outline's two arrays.
    void deinit(Allocator alloc);
  };

  explicit Glossary(Allocator alloc) : entries_(alloc) {}

  size_t count() const { return entries_.size(); }
  // The codepoint of the i-th oldest entry.
  uint32_t codepointAt(size_t i) const { return entries_[i].cp; }
  const Entry* get(uint32_t cp) const;

  // Stores an entry as the newest, taking ownership of its outline: an entry already
  // registered for the codepoint is freed and its slot moves to the end; a new codepoint in a
  // full glossary pushes out the oldest entry. OutOfMemory (the caller keeps the outline) when
  // a new slot cannot be had.
  [[nodiscard]] Result<void> put(Allocator alloc, uint32_t cp, const Entry& entry);
  // Frees and removes one entry, keeping the order of the rest; false when none was there.
  bool remove(Allocator alloc, uint32_t cp);

  // Frees every entry and the map's storage; the glossary is empty and usable afterwards.
  void clearAndFree(Allocator alloc);
  void deinit(Allocator alloc) { clearAndFree(alloc); }

 private:
  struct Slot {
    uint32_t cp;
    Entry entry;
  };
  datastruct::ArrayList<Slot> entries_;
};

}  // namespace brivant::terminal::apc::glyph
