// A selection: a range of one screen's cells between two pins, either the stream of cells in
// reading order or the rectangle they span. Selections made from the screen's contents are
// untracked; the screen's current selection may hold tracked pins that follow the page list.
#pragma once

#include <cstdint>
#include <optional>

#include "page/PageList.h"

namespace brivant::terminal {

class Screen;

enum class SelectionOrder : uint8_t {
  forward = 0,
  reverse = 1,
  mirrored_forward = 2,
  mirrored_reverse = 3,
};

class Selection {
 public:
  using Pin = PageList::Pin;

  static Selection init(Pin start, Pin end, bool rectangle) {
    Selection s;
    s.untracked_start_ = start;
    s.untracked_end_ = end;
    s.rectangle = rectangle;
    return s;
  }

  bool tracked() const { return tracked_start_ != nullptr; }
  Pin start() const { return tracked() ? *tracked_start_ : untracked_start_; }
  Pin end() const { return tracked() ? *tracked_end_ : untracked_end_; }
  Pin* trackedStart() const { return tracked_start_; }
  Pin* trackedEnd() const { return tracked_end_; }

  // Tracks both ends in the list; OutOfMemory leaves the selection untracked.
  [[nodiscard]] Result<void> track(PageList& list);
  // Untracks both ends; the selection keeps their values.
  void untrack(PageList& list);

  SelectionOrder order(const Screen& screen) const;
  Pin topLeft(const Screen& screen) const;
  Pin bottomRight(const Screen& screen) const;

  static bool eql(const Selection& a, const Selection& b);

  // The part of the selection on one row, from precomputed corners and their absolute rows.
  static std::optional<Selection> containedRowCached(bool rectangle, Pin top_left, Pin bottom_right,
                                                     Pin row_pin, uint16_t tl_x, uint64_t tl_row,
                                                     uint16_t br_x, uint64_t br_row, uint64_t row);

  bool rectangle = false;

 private:
  Pin untracked_start_{};
  Pin untracked_end_{};
  Pin* tracked_start_ = nullptr;
  Pin* tracked_end_ = nullptr;
};

// Codepoint lists for word and line selection.
namespace selection_codepoints {
inline constexpr uint32_t default_word_boundaries[] = {
    0,   ' ', '\t', '\'', '"', 0x2502, '`', '|', ':', ';',
    ',', '(', ')',  '[',  ']', '{',    '}', '<', '>', '$',
};
inline constexpr uint32_t default_line_whitespace[] = {0, ' ', '\t'};
}  // namespace selection_codepoints

}  // namespace brivant::terminal
