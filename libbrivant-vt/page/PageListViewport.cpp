// The viewport: which `rows` rows a renderer shows, and scrolling it.
#include "page/PageList.h"

namespace brivant::terminal {

namespace {

using Pin = PageList::Pin;

// A continuation row counts too, so a step down that begins in the middle of a multi-row prompt
// still gets past the rest of it.
bool isPromptRow(const Pin& p) {
  const page::RowPromptKind k = p.row()->semantic_prompt();
  return k == page::RowPromptKind::prompt || k == page::RowPromptKind::prompt_continuation;
}

// The n-th result of the iterator, or its last one when it yields fewer.
std::optional<Pin> nthOrLast(PageList::PromptIterator it, uint64_t n) {
  // Stays empty when n is 0 or the iterator yields nothing, which the caller takes as "do not
  // move". The iterator is a by-value copy, so stepping it leaves the caller's untouched.
  std::optional<Pin> result;
  for (uint64_t i = 0; i < n; i++) {
    std::optional<Pin> next = it.next();
    if (!next) break;
    result = next;
  }
  return result;
}

}  // namespace

// Every path that enters pin mode here either sets viewport_offset to the exact row or clears it.
// A value left over in active or top mode does no harm, because the offset is read only in pin
// mode.
void PageList::scroll(ScrollRequest req) {
  if (limits.max_bytes == 0) {
    viewport = Viewport::active;
    return;
  }

  // The active check comes first: without history the first row is also an active row, and active
  // has to win over top. The offset is cleared because the pin's distance from the first row has
  // not been counted.
  auto placeAt = [&](Pin p) {
    if (pinIsActive(p)) {
      viewport = Viewport::active;
    } else if (p.node == first && p.y == 0) {
      viewport = Viewport::top;
    } else {
      p.garbage = false;
      *viewport_pin = p;
      viewport = Viewport::pin;
      viewport_offset.reset();
    }
  };

  switch (req.kind) {
    case ScrollRequest::Kind::active:
      viewport = Viewport::active;
      break;
    case ScrollRequest::Kind::top:
      viewport = Viewport::top;
      break;
    case ScrollRequest::Kind::row: {
      uint64_t n = req.row;
      if (n == 0) {
        viewport = Viewport::top;
        break;
      }
      // The active area starts at row total_rows - rows. With 60 rows in total and 10 shown, row
      // 50 and anything beyond it mean active.
      if (n >= total_rows - rows) {
        viewport = Viewport::active;
        break;
      }
      // With a known offset the move is relative, which saves walking from an end of the list:
      // offset 30 and target 12 give a delta of -18. Both values are at most INT64_MAX, so neither
      // the casts nor the subtraction can overflow.
      if (viewport == Viewport::pin && viewport_offset && n <= INT64_MAX &&
          *viewport_offset <= INT64_MAX) {
        const int64_t delta = static_cast<int64_t>(n) - static_cast<int64_t>(*viewport_offset);
        scroll(ScrollRequest::deltaRow(delta));
        break;
      }
      std::optional<Pin> found;
      // Walks from the nearer end. n shrinks as pages are passed, which is why the offset is later
      // taken from req.row.
      if (n < total_rows / 2) {
        for (Node* node = first; node != nullptr; node = node->next) {
          if (n < node->page.size.rows) {
            found = Pin{node, static_cast<uint16_t>(n), 0, false};
            break;
          }
          n -= node->page.size.rows;
        }
      } else {
        // r counts rows from the end, at least 1. For row 40 of 60 it is 20, and a last page
        // holding all 60 rows gives y = 60 - 20 = 40.
        uint64_t r = total_rows - n;
        for (Node* node = last; node != nullptr; node = node->prev) {
          if (r <= node->page.size.rows) {
            found = Pin{node, static_cast<uint16_t>(node->page.size.rows - r), 0, false};
            break;
          }
          r -= node->page.size.rows;
        }
      }
      if (!found) {
        viewport = Viewport::active;
        break;
      }
      *viewport_pin = *found;
      viewport = Viewport::pin;
      viewport_offset = req.row;
      break;
    }
    case ScrollRequest::Kind::delta_row: {
      const int64_t n = req.delta;
      switch (viewport) {
        case Viewport::active:
          if (n >= 0) break;
          // Negating as unsigned keeps INT64_MIN well defined. A move past the first row ends on
          // it, so placeAt picks top.
          placeAt(activeTop().upOverflow(0 - static_cast<uint64_t>(n)).pin);
          break;
        case Viewport::top:
          if (n <= 0) break;
          placeAt(Pin{first, 0, 0, false}.downOverflow(static_cast<uint64_t>(n)).pin);
          break;
        case Viewport::pin:
          if (n > 0) {
            const Pin::Moved m = viewport_pin->downOverflow(static_cast<uint64_t>(n));
            if (m.overflowed() || pinIsActive(m.pin)) {
              viewport = Viewport::active;
            } else {
              *viewport_pin = m.pin;
              if (viewport_offset) *viewport_offset += static_cast<uint64_t>(n);
            }
          } else if (n < 0) {
            const uint64_t up = 0 - static_cast<uint64_t>(n);
            const Pin::Moved m = viewport_pin->upOverflow(up);
            // Landing exactly on row 0 does not overflow, so the mode stays pin with offset 0;
            // only a further step up turns it into top.
            if (m.overflowed()) {
              viewport = Viewport::top;
            } else {
              *viewport_pin = m.pin;
              if (viewport_offset) *viewport_offset -= up;
            }
          }
          break;
      }
      break;
    }
    case ScrollRequest::Kind::delta_prompt: {
      const int64_t n = req.delta;
      if (n == 0) break;
      const Pin top = viewport == Viewport::active ? activeTop()
                      : viewport == Viewport::top  ? Pin{first, 0, 0, false}
                                                   : *viewport_pin;
      std::optional<Pin> result;
      if (n < 0) {
        // Starts one row above the viewport's top, so a prompt already sitting there is not found
        // again.
        std::optional<Pin> start = top.up(1);
        if (!start) break;
        result = nthOrLast(PromptIterator{start, std::nullopt, Direction::up},
                           0 - static_cast<uint64_t>(n));
      } else {
        std::optional<Pin> start = top.down(1);
        if (!start) break;
        // Without this skip the iterator would report the rest of the current prompt as a new one.
        // With a prompt at row 30 and its continuation at 31, the search starts at row 32.
        if (isPromptRow(top)) {
          while (start->row()->semantic_prompt() == page::RowPromptKind::prompt_continuation) {
            std::optional<Pin> next = start->down(1);
            if (!next) break;
            start = next;
          }
        }
        result = nthOrLast(PromptIterator{start, std::nullopt, Direction::down},
                           static_cast<uint64_t>(n));
      }
      if (!result) break;
      if (pinIsActive(*result)) {
        viewport = Viewport::active;
      } else {
        *viewport_pin = *result;
        viewport = Viewport::pin;
        viewport_offset.reset();
      }
      break;
    }
    case ScrollRequest::Kind::pin:
      placeAt(req.pin);
      break;
  }
  // Also reached when the request left the viewport where it was, for example when no prompt was
  // found.
  bumpGeneration();
}

// Brings the viewport back in line after `removed` rows have gone from the top of the list. An
// offset of 12 with 5 rows removed becomes 7; an offset of 3 means the pinned row itself was
// removed, so the viewport falls back to top.
void PageList::fixupViewport(uint64_t removed) {
  viewport_pin->garbage = false;
  switch (viewport) {
    case Viewport::active:
      break;
    case Viewport::top:
      // Once the first row lies in the active area there is nothing above it to show, so top and
      // active would be the same view.
      if (pinIsActive(Pin{first, 0, 0, false})) viewport = Viewport::active;
      break;
    case Viewport::pin:
      if (pinIsActive(*viewport_pin)) {
        viewport = Viewport::active;
      } else if (viewport_offset) {
        if (*viewport_offset < removed) {
          viewport = Viewport::top;
          viewport_offset.reset();
        } else {
          *viewport_offset -= removed;
        }
      }
      break;
  }
}

}  // namespace brivant::terminal
