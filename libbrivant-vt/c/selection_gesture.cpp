// Selection gestures for embedders: the gesture and gesture-event objects, click counting, the
// anchor pin and autoscroll steps; the selections themselves come from the screen's word, line
// and output selection and SelectionGesture::drag.
//
// The anchor is tracked in the page list of the screen where the gesture started, together with
// that screen's key and generation. It is untracked there whenever that screen still exists
// (active or not); once the screen is gone its pins went with it and are never touched.
#include <brivant/vt.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>

#include "c/object.h"
#include "c/terminal.h"
#include "lib/allocator.h"
#include "lib/log.h"
#include "screen/Selection.h"
#include "screen/SelectionGesture.h"
#include "screen/Terminal.h"

namespace {

using brivant::Allocator;
using brivant::terminal::PageList;
using brivant::terminal::Screen;
using brivant::terminal::ScreenKey;
using brivant::terminal::Selection;
using brivant::terminal::SelectionGesture;
using brivant::terminal::SelectionGestureMode;
using brivant::terminal::Terminal;
using brivant::terminal::c::destroyObject;
using brivant::terminal::c::load;
using brivant::terminal::c::makeObject;
namespace codepoints = brivant::terminal::selection_codepoints;
using Pin = PageList::Pin;

constexpr brivant::log::Logger kLog = brivant::log::scoped("selection_gesture_c");

static_assert(sizeof(BrivantSelectionGesturePosition) == 16);
static_assert(sizeof(BrivantSelectionGestureWordBoundaries) == 16 &&
              offsetof(BrivantSelectionGestureWordBoundaries, count) == 8);
static_assert(sizeof(BrivantSelectionGestureClickModes) == 12);
static_assert(sizeof(BrivantSelectionGestureGeometry) == 16 &&
              offsetof(BrivantSelectionGestureGeometry, cell_width) == 4 &&
              offsetof(BrivantSelectionGestureGeometry, offset_x) == 8 &&
              offsetof(BrivantSelectionGestureGeometry, screen_height) == 12);

// The values are both the type numbers accepted by brivant_selection_gesture_event_new and the bit
// positions used in kOptionTypes, so a new type needs kMaxType and the table updated with it.
enum Type : uint32_t { press = 0, release = 1, drag = 2, autoscroll = 3, select_word = 4 };
constexpr uint32_t kMaxType = 4;
// Sizes kOptionTypes and bounds the option number before it is used as an index there.
constexpr uint32_t kMaxOption = 9;

// The event types each option applies to, one bit per type.
constexpr std::array<uint8_t, kMaxOption + 1> kOptionTypes = {
    1 << press | 1 << release | 1 << drag,                        // 0 cell
    1 << press | 1 << drag | 1 << autoscroll,                     // 1 position
    1 << press,                                                   // 2 click distance
    1 << press,                                                   // 3 time
    1 << press,                                                   // 4 repeat interval
    1 << press | 1 << drag | 1 << autoscroll | 1 << select_word,  // 5 word boundaries
    1 << press,                                                   // 6 click modes
    1 << drag | 1 << autoscroll,                                  // 7 rectangle
    1 << drag | 1 << autoscroll,                                  // 8 geometry
    1 << autoscroll,                                              // 9 viewport cell
};

struct GestureHandle {
  explicit GestureHandle(Allocator a) : alloc(a) {}
  Allocator alloc;
  SelectionGesture state;
};

// One reusable input record: setters fill it and each dispatch only reads it. Values stay in place
// between dispatches until they are set again or cleared with a null value.
struct EventHandle {
  EventHandle(Allocator a, uint32_t t) : alloc(a), type(t) {}

  Allocator alloc;
  uint32_t type;
  // A plain pin that nothing here tracks, so its node must still be part of the terminal's page
  // list when the event is dispatched.
  std::optional<Pin> cell;
  double x = 0;
  double y = 0;
  double click_distance = 0;
  // Without a time a press can neither continue a click sequence nor be continued by the next
  // press.
  std::optional<uint64_t> time;
  uint64_t repeat_interval = 0;
  // The event's own copy of custom word boundaries; the default table when not custom.
  std::span<uint32_t> boundary_copy;
  // Kept apart from the span because a custom set may be empty: with a count of 0 the event uses
  // no boundaries at all, not the default table.
  bool custom_boundaries = false;
  std::array<uint32_t, 3> click_modes = {0, 1, 2};
  bool rectangle = false;
  std::optional<BrivantSelectionGestureGeometry> geometry;
  std::optional<uint64_t> viewport_cell;

  std::span<const uint32_t> boundaries() const {
    if (custom_boundaries) return boundary_copy;
    return codepoints::default_word_boundaries;
  }
  // Clearing the span after the free lets this run again, on the next set or when the event is
  // freed, without releasing the same memory twice.
  void dropBoundaries() {
    alloc.free(boundary_copy);
    boundary_copy = {};
    custom_boundaries = false;
  }
};

GestureHandle* fromC(BrivantSelectionGesture* g) { return reinterpret_cast<GestureHandle*>(g); }
EventHandle* fromC(BrivantSelectionGestureEvent* e) { return reinterpret_cast<EventHandle*>(e); }

bool sameCell(const Pin& a, const Pin& b) { return a.node == b.node && a.y == b.y && a.x == b.x; }

// The screen that holds the anchor, when it still exists as the same instance.
Screen* anchorScreen(const SelectionGesture& g, const Terminal& t) {
  if (g.anchor == nullptr) return nullptr;
  const auto key = static_cast<ScreenKey>(g.anchor_screen);
  if (key != ScreenKey::primary && key != ScreenKey::alternate) return nullptr;
  if (t.screens.generation(key) != g.anchor_generation) return nullptr;
  return t.screens.get(key);
}

// The anchor counts only on the active screen it was set on, and not once a full reset has
// moved it to the top-left and marked it garbage (as for a drag).
bool anchorMatches(const SelectionGesture& g, const Terminal& t) {
  return anchorScreen(g, t) != nullptr &&
         static_cast<ScreenKey>(g.anchor_screen) == t.screens.active_key && !g.anchor->garbage;
}

// Forgets the anchor in every case, but releases the tracked pin only through the screen that
// still owns it. With a null terminal the pointer is just dropped.
void untrackAnchor(SelectionGesture& g, const Terminal* t) {
  if (g.anchor != nullptr && t != nullptr) {
    if (Screen* s = anchorScreen(g, *t)) s->page_list.untrackPin(g.anchor);
  }
  g.anchor = nullptr;
}

// Leaves the dragged flag, the anchor position and the anchor's screen key and generation as they
// are. Callers that need another dragged value set it after this call; the other fields mean
// nothing once the anchor is null and the click count is 0.
void endGesture(SelectionGesture& g, const Terminal* t) {
  g.previous_press = {};
  g.mode = SelectionGestureMode::cell;
  g.autoscroll = 0;
  g.click_count = 0;
  untrackAnchor(g, t);
}

// Cell mode gives no selection, so a plain single press starts a gesture and still reports no
// value.
std::optional<Selection> selectByMode(SelectionGestureMode mode, Terminal& t, const Pin& pin,
                                      std::span<const uint32_t> boundaries) {
  Screen& s = t.screen();
  switch (mode) {
    case SelectionGestureMode::cell:
      return std::nullopt;
    case SelectionGestureMode::word:
      return s.selectWord(pin, boundaries);
    case SelectionGestureMode::line:
      return s.selectLine(pin, std::span<const uint32_t>(codepoints::default_line_whitespace),
                          true);
    case SelectionGestureMode::output:
      return s.selectOutput(pin);
  }
  return std::nullopt;
}

BrivantGridRef gridRef(const Pin& p) {
  return BrivantGridRef{sizeof(BrivantGridRef), p.node, p.x, p.y};
}

// A null output is allowed: the caller then learns from the code alone whether there is a
// selection.
BrivantResultCode result(const std::optional<Selection>& sel, BrivantSelectionRange* out) {
  if (!sel) return BRIVANT_NO_VALUE;
  if (out != nullptr) {
    *out = BrivantSelectionRange{};
    out->size = sizeof(BrivantSelectionRange);
    out->start = gridRef(sel->start());
    out->end = gridRef(sel->end());
    out->rectangle = sel->rectangle;
  }
  return BRIVANT_SUCCESS;
}

BrivantResultCode onPress(SelectionGesture& g, Terminal& t, const EventHandle& e,
                          BrivantSelectionRange* out) {
  if (!e.cell) return BRIVANT_INVALID_VALUE;
  const Pin cell = *e.cell;
  // A press continues the sequence only if time has not run backwards, which also keeps the
  // unsigned subtraction from wrapping. With an interval of 500 and a distance of 5, a press at
  // time 100 followed by one at 400, moved by (3, 4), has a gap of 300 and hypot 5, so it counts
  // as a repeat.
  if (g.click_count != 0 && e.time && g.previous_press.present &&
      *e.time >= g.previous_press.time && *e.time - g.previous_press.time <= e.repeat_interval &&
      std::hypot(e.x - g.anchor_x, e.y - g.anchor_y) <= e.click_distance && anchorMatches(g, t)) {
    // Only the time moves forward. The interval is thus measured from the latest press, while
    // distance is still measured from the first one, so small shifts cannot add up over a
    // sequence.
    g.previous_press.time = *e.time;
    g.autoscroll = 0;
    g.dragged = false;
    // The count stops at 3, the number of click modes. A second press uses click_modes[1], and a
    // fourth stays on click_modes[2].
    if (g.click_count < 3) g.click_count++;
    g.mode = static_cast<SelectionGestureMode>(e.click_modes[g.click_count - 1]);
    // The selection is made at the cell of this press, which may differ from the anchor cell while
    // within the click distance.
    return result(selectByMode(g.mode, t, cell, e.boundaries()), out);
  }

  // A new gesture. The new anchor is tracked first so that a failure leaves the old gesture.
  auto anchor = t.screen().page_list.trackPin(cell);
  if (!anchor) return BRIVANT_OUT_OF_MEMORY;
  // This also untracks the old anchor on the screen it came from, which need not be the active
  // one. It must run before the fields below are filled, since it clears the anchor, mode and
  // click count.
  endGesture(g, &t);
  g.anchor = *anchor;
  g.anchor_screen = static_cast<uint32_t>(t.screens.active_key);
  g.anchor_generation = t.screens.generation(t.screens.active_key);
  g.click_count = 1;
  g.mode = static_cast<SelectionGestureMode>(e.click_modes[0]);
  g.anchor_x = e.x;
  g.anchor_y = e.y;
  // A missing time is stored as 0 with present false, so that 0 is not mistaken for a real time by
  // the next press.
  g.previous_press = SelectionGesture::PressTime{e.time.value_or(0), e.time.has_value()};
  g.dragged = false;
  g.autoscroll = 0;
  return result(selectByMode(g.mode, t, cell, e.boundaries()), out);
}

// Records whether the press ended on its own cell and stops autoscroll. The click count and anchor
// survive, because the next press needs them to recognize a repeat. It has no selection to report,
// hence the fixed no-value result.
BrivantResultCode onRelease(SelectionGesture& g, const Terminal& t, const EventHandle& e) {
  if (g.click_count != 0) {
    // The tracked anchor follows its content, so this compares cells and not pointer positions. An
    // event without a cell, or an anchor that no longer matches the active screen, counts as
    // dragged.
    const bool on_anchor =
        e.cell && g.anchor != nullptr && anchorMatches(g, t) && sameCell(*g.anchor, *e.cell);
    if (!on_anchor) g.dragged = true;
    g.autoscroll = 0;
  }
  return BRIVANT_NO_VALUE;
}

// Geometry must be set: it is read without a check here, and both callers refuse the event first
// when it is absent.
std::optional<Selection> dragTo(SelectionGesture& g, Terminal& t, const EventHandle& e,
                                const Pin& pin) {
  SelectionGesture::DragEvent d;
  d.pin = pin;
  d.x = e.x;
  d.y = e.y;
  d.word_boundaries = e.boundaries();
  d.columns = e.geometry->columns;
  d.cell_width = e.geometry->cell_width;
  d.offset_x = e.geometry->offset_x;
  d.screen_height = e.geometry->screen_height;
  d.rectangle = e.rectangle;
  return g.drag(t, d);
}

BrivantResultCode onAutoscroll(SelectionGesture& g, Terminal& t, const EventHandle& e,
                               BrivantSelectionRange* out) {
  if (!e.geometry || !e.viewport_cell) return BRIVANT_INVALID_VALUE;
  // The direction is the one left in the gesture state, not part of the event: 1 scrolls by -1 row
  // and 2 by +1. With any other value there is nothing to scroll.
  if (g.click_count == 0 || (g.autoscroll != 1 && g.autoscroll != 2)) return BRIVANT_NO_VALUE;
  if (!anchorMatches(g, t)) {
    endGesture(g, &t);
    return BRIVANT_NO_VALUE;
  }
  brivant::terminal::ScrollViewport scroll;
  scroll.kind = brivant::terminal::ScrollViewport::Kind::delta_row;
  scroll.delta = g.autoscroll == 1 ? -1 : 1;
  // Scrolling comes before the cell is resolved, so the viewport row below refers to the rows now
  // in view. The scroll stays in effect even if a later check returns no value.
  t.scrollViewport(scroll);

  // The column is in the low 16 bits and the row in the high 32; bits 16 to 31 are ignored. For
  // example, 0x0000000500000003 is column 3, row 5.
  const auto column = static_cast<uint16_t>(*e.viewport_cell & 0xFFFF);
  const uint64_t row = *e.viewport_cell >> 32;
  Screen& s = t.screen();
  if (column >= s.cols()) return BRIVANT_NO_VALUE;
  const auto moved =
      s.page_list.getTopLeft(brivant::terminal::PointTag::viewport).downOverflow(row);
  if (moved.overflowed()) return BRIVANT_NO_VALUE;
  Pin pin = moved.pin;
  // A page can have its own column count, so passing the screen's limit is not enough for x to be
  // valid in the page that holds this row.
  if (column >= Screen::pageOf(pin.node).size.cols) return BRIVANT_NO_VALUE;
  pin.x = column;
  return result(dragTo(g, t, e, pin), out);
}

BrivantResultCode onSelectWord(SelectionGesture& g, Terminal& t, const EventHandle& e,
                               BrivantSelectionRange* out) {
  if (g.click_count == 0 || !anchorMatches(g, t)) return BRIVANT_NO_VALUE;
  // The word is taken at the anchor, not at a cell of the event. It has to be found before
  // endGesture, which untracks the pin and sets it to null.
  const std::optional<Selection> sel = t.screen().selectWord(*g.anchor, e.boundaries());
  endGesture(g, &t);
  // Set after endGesture, which does not touch the flag; the gesture is over but still reads as
  // dragged.
  g.dragged = true;
  return result(sel, out);
}

// The old copy goes first, so after a null value or a refused one the event is back on the default
// table.
BrivantResultCode setBoundaries(EventHandle& e, const void* value) {
  e.dropBoundaries();
  if (value == nullptr) return BRIVANT_SUCCESS;
  const auto b = load<BrivantSelectionGestureWordBoundaries>(value);
  if (b.codepoints == nullptr && b.count != 0) return BRIVANT_INVALID_VALUE;
  // Keeps the byte size from overflowing and makes the narrowing of the 64-bit count to size_t
  // exact.
  if (b.count > SIZE_MAX / sizeof(uint32_t)) return BRIVANT_OUT_OF_MEMORY;
  for (uint64_t i = 0; i < b.count; i++) {
    // Values must fit in 21 bits; one too large refuses the whole list before anything is
    // allocated.
    if (b.codepoints[i] > 0x1FFFFF) return BRIVANT_INVALID_VALUE;
  }
  auto copy = e.alloc.alloc<uint32_t>(static_cast<size_t>(b.count));
  if (!copy) return BRIVANT_OUT_OF_MEMORY;
  for (size_t i = 0; i < copy->size(); i++) (*copy)[i] = b.codepoints[i];
  e.boundary_copy = *copy;
  e.custom_boundaries = true;
  return BRIVANT_SUCCESS;
}

}  // namespace

extern "C" {

BRIVANT_API BrivantResultCode brivant_selection_gesture_new(const BrivantCAllocator* allocator,
                                                            BrivantSelectionGesture** out) {
  return makeObject<GestureHandle>(allocator, out);
}

// The anchor must be untracked before the handle is destroyed, since the handle holds the only
// pointer to the pin kept here. Passing the terminal is what allows the pin to be released.
BRIVANT_API void brivant_selection_gesture_free(BrivantSelectionGesture* gesture,
                                                BrivantTerminal* terminal) {
  if (gesture == nullptr) return;
  GestureHandle* g = fromC(gesture);
  untrackAnchor(g->state, terminal == nullptr
                              ? nullptr
                              : brivant::terminal::c::terminal::fromC(terminal)->terminal);
  destroyObject(g);
}

BRIVANT_API void brivant_selection_gesture_reset(BrivantSelectionGesture* gesture,
                                                 BrivantTerminal* terminal) {
  if (gesture == nullptr || terminal == nullptr) return;
  SelectionGesture& g = fromC(gesture)->state;
  endGesture(g, brivant::terminal::c::terminal::fromC(terminal)->terminal);
  // Unlike the end of a gesture inside an event, a reset clears this flag too.
  g.dragged = false;
}

BRIVANT_API BrivantResultCode brivant_selection_gesture_event_new(
    const BrivantCAllocator* allocator, BrivantSelectionGestureEvent** out, uint32_t type) {
  // Cleared before the type check, so the caller sees null when the type is refused.
  if (out != nullptr) *out = nullptr;
  if (type > kMaxType) return BRIVANT_INVALID_VALUE;
  return makeObject<EventHandle>(allocator, out, type);
}

BRIVANT_API void brivant_selection_gesture_event_free(BrivantSelectionGestureEvent* event) {
  if (event == nullptr) return;
  EventHandle* e = fromC(event);
  e->dropBoundaries();
  destroyObject(e);
}

BRIVANT_API BrivantResultCode brivant_selection_gesture_event_set(
    BrivantSelectionGestureEvent* event, uint32_t option, const void* value) {
  if (event == nullptr) return BRIVANT_INVALID_VALUE;
  EventHandle& e = *fromC(event);
  if (option > kMaxOption) {
    kLog.warn("selection_gesture_event_set invalid option value=", option);
    return BRIVANT_INVALID_VALUE;
  }
  // Option 7 has bits 2 and 3 set, 0b1100, so it is accepted for drag and autoscroll, while a
  // press tests bit 0 and is refused.
  if ((kOptionTypes[option] & (1u << e.type)) == 0) return BRIVANT_INVALID_VALUE;
  switch (option) {
    case BRIVANT_SELECTION_GESTURE_OPT_CELL: {
      if (value == nullptr) {
        e.cell.reset();
        return BRIVANT_SUCCESS;
      }
      const auto g = load<BrivantGridRef>(value);
      if (g.node == nullptr) return BRIVANT_INVALID_VALUE;
      // Pin takes y before x, the reverse of the order in BrivantGridRef.
      e.cell = Pin{static_cast<PageList::Node*>(g.node), g.y, g.x};
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_SELECTION_GESTURE_OPT_POSITION: {
      const auto p = value ? load<BrivantSelectionGesturePosition>(value)
                           : BrivantSelectionGesturePosition{0, 0};
      e.x = p.x;
      e.y = p.y;
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_SELECTION_GESTURE_OPT_CLICK_DISTANCE:
      e.click_distance = value ? load<double>(value) : 0.0;
      return BRIVANT_SUCCESS;
    case BRIVANT_SELECTION_GESTURE_OPT_TIME:
      e.time = value ? std::optional<uint64_t>(load<uint64_t>(value)) : std::nullopt;
      return BRIVANT_SUCCESS;
    case BRIVANT_SELECTION_GESTURE_OPT_REPEAT_INTERVAL:
      e.repeat_interval = value ? load<uint64_t>(value) : 0;
      return BRIVANT_SUCCESS;
    case BRIVANT_SELECTION_GESTURE_OPT_WORD_BOUNDARIES:
      return setBoundaries(e, value);
    case BRIVANT_SELECTION_GESTURE_OPT_CLICK_MODES: {
      if (value == nullptr) {
        e.click_modes = {0, 1, 2};
        return BRIVANT_SUCCESS;
      }
      const auto m = load<BrivantSelectionGestureClickModes>(value);
      // All three modes are checked before any is stored, so a refused set leaves the earlier
      // modes whole. The bound also keeps the later cast to SelectionGestureMode within the four
      // modes that selectByMode handles.
      for (uint32_t v : m.modes) {
        if (v > 3) return BRIVANT_INVALID_VALUE;
      }
      e.click_modes = {m.modes[0], m.modes[1], m.modes[2]};
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_SELECTION_GESTURE_OPT_RECTANGLE:
      e.rectangle = value ? load<bool>(value) : false;
      return BRIVANT_SUCCESS;
    case BRIVANT_SELECTION_GESTURE_OPT_GEOMETRY: {
      if (value == nullptr) {
        e.geometry.reset();
        return BRIVANT_SUCCESS;
      }
      const auto g = load<BrivantSelectionGestureGeometry>(value);
      // Zero sizes are refused here, so a stored geometry has nonzero columns, cell width and
      // screen height when dragTo passes it on.
      if (g.columns == 0 || g.cell_width == 0 || g.screen_height == 0) {
        return BRIVANT_INVALID_VALUE;
      }
      e.geometry = g;
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_SELECTION_GESTURE_OPT_VIEWPORT_CELL:
      e.viewport_cell = value ? std::optional<uint64_t>(load<uint64_t>(value)) : std::nullopt;
      return BRIVANT_SUCCESS;
    default:
      return BRIVANT_INVALID_VALUE;
  }
}

// Dispatches on the type fixed when the event was created. The output range is written only when a
// selection results, so after any other code it holds what the caller put there.
BRIVANT_API BrivantResultCode brivant_selection_gesture_event(BrivantSelectionGesture* gesture,
                                                              BrivantTerminal* terminal,
                                                              BrivantSelectionGestureEvent* event,
                                                              BrivantSelectionRange* out) {
  if (gesture == nullptr || terminal == nullptr || event == nullptr) {
    return BRIVANT_INVALID_VALUE;
  }
  SelectionGesture& g = fromC(gesture)->state;
  Terminal& t = *brivant::terminal::c::terminal::fromC(terminal)->terminal;
  const EventHandle& e = *fromC(event);
  switch (e.type) {
    case press:
      return onPress(g, t, e, out);
    case release:
      return onRelease(g, t, e);
    case drag:
      if (!e.cell || !e.geometry) return BRIVANT_INVALID_VALUE;
      return result(dragTo(g, t, e, *e.cell), out);
    case autoscroll:
      return onAutoscroll(g, t, e, out);
    // Creation refuses types above 4, so select_word is the one type that gets here.
    default:
      return onSelectWord(g, t, e, out);
  }
}

}  // extern "C"
