// Engine glue: one library terminal with the render state, encoders, events, selection gesture
// and search the engine wrapper needs, behind one C function per operation. Everything goes
// through the library's public C interface; produced bytes and cells leave through the
// caller's callbacks, during the call.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstdint>

#include "brivant/vt.h"
#include "vesk/native.h"

namespace {

constexpr size_t kCommandCapacity = 4096;
// 64 MiB. vesk_engine_snapshot delivers no more and vesk_engine_restore_snapshot accepts no more,
// so lowering it would shut out larger snapshots that were already saved.
constexpr size_t kMaximumSnapshotBytes = 64u << 20;
constexpr uint64_t kContinuationLimit = 16u << 20;
constexpr uint64_t kScrollbackBytes = 16u << 20;
constexpr uint64_t kScrollbackRows = 10000;
constexpr size_t kMaximumNeedle = 4096;

}  // namespace

// Owns the library objects in it until vesk_engine_free. The terminal holds this struct's address
// as user data, so it must not move. bytes_callback and bytes_user are borrowed and set only
// inside a BytesScope. command_text has one byte beyond its capacity for the terminating NUL.
struct EngineHandle {
  BrivantTerminal* terminal;
  BrivantRenderState* render_state;
  BrivantRenderRowIterator* row_iterator;
  BrivantRenderRowCells* row_cells;
  BrivantKeyEncoder* key_encoder;
  BrivantKeyEvent* key_event;
  BrivantMouseEncoder* mouse_encoder;
  BrivantMouseEvent* mouse_event;
  BrivantSelectionGesture* selection_gesture;
  BrivantSearch* search;
  EngineBytesCallback bytes_callback;
  void* bytes_user;
  EngineActivityRecord activity;
  char command_text[kCommandCapacity + 1];
  uint64_t command_length;
};

namespace {

// Callback options take the function pointer's bytes as their value.
template <typename Fn>
void setCallback(BrivantTerminal* terminal, uint32_t option, Fn fn) {
  // The option takes the function pointer itself, not the address of a variable holding it.
  // Copying its bytes avoids a cast between function and object pointers, and works because the
  // assertion holds both to the same size.
  const void* value;
  static_assert(sizeof value == sizeof fn);
  memcpy(&value, &fn, sizeof value);
  brivant_terminal_set(terminal, option, value);
}

// Splits 0xRRGGBB into bytes; anything above bit 23 is dropped. 0x181B21 becomes {24, 27, 33}, and
// packed turns that back into 0x181B21.
BrivantRgb rgb(uint32_t color) {
  return {static_cast<uint8_t>(color >> 16), static_cast<uint8_t>(color >> 8),
          static_cast<uint8_t>(color)};
}

uint32_t packed(BrivantRgb c) { return uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b; }

// Forwards what the terminal writes for the program to the current call's bytes callback;
// outside feed, resize and paste there is none and the bytes are dropped.
void write_pty(BrivantTerminal*, void* user, const uint8_t* bytes, size_t length) {
  auto* engine = static_cast<EngineHandle*>(user);
  if (engine != nullptr && engine->bytes_callback != nullptr)
    engine->bytes_callback(engine->bytes_user, bytes, length);
}

// Replaces the stored command. A null text clears it and a text over 4096 bytes is cut, so the NUL
// always has room. Bytes of an older, longer command may remain behind the NUL; readers must go by
// command_length.
void setCommand(EngineHandle* engine, const uint8_t* text, size_t length) {
  const size_t kept = text == nullptr ? 0 : std::min(length, kCommandCapacity);
  if (kept > 0) memcpy(engine->command_text, text, kept);
  engine->command_text[kept] = '\0';
  engine->command_length = kept;
}

// Folds an OSC 133 mark into the activity record.
void semantic_prompt(BrivantTerminal*, void* user, const BrivantSemanticPromptEvent* event) {
  auto* engine = static_cast<EngineHandle*>(user);
  if (engine == nullptr || event == nullptr) return;
  const uint32_t kind = event->kind;
  if (kind < 1 || kind > 4) return;
  // Prompt starts of other kinds leave the whole record as it was, revision included.
  if (kind == BRIVANT_SEMANTIC_PROMPT_START && event->prompt_kind != BRIVANT_PROMPT_INITIAL) return;
  EngineActivityRecord& a = engine->activity;
  // Counts a prompt once, at whichever of the marks 1 and 2 comes first. From state 0, the
  // accepted marks 1, 2, 3, 4, 1 raise the count at the first and the last, by 2 in all; the mark
  // 2 finds state 1 and adds nothing. This has to be tested before state is overwritten.
  if ((kind == 1 || kind == 2) && (a.state == 0 || a.state == 3 || a.state == 4))
    a.promptGeneration++;
  a.state = static_cast<uint8_t>(kind);
  a.revision++;
  if (kind == BRIVANT_SEMANTIC_COMMAND_END) {
    // The exit code stays readable through the following prompt, until a command starts or the
    // terminal is reset. Neither of those clears exitCode itself, so it has a meaning only while
    // hasExitCode is true.
    a.hasExitCode = event->has_exit_code;
    a.exitCode = event->exit_code;
  } else if (kind == BRIVANT_SEMANTIC_COMMAND_START) {
    setCommand(engine, event->command, event->command_len);
    a.hasExitCode = false;
  }
}

// A full reset forgets what the shell reported, but not how many prompts there were.
void metadata_reset(BrivantTerminal*, void* user) {
  auto* engine = static_cast<EngineHandle*>(user);
  if (engine == nullptr) return;
  engine->activity.state = 0;
  engine->activity.hasExitCode = false;
  // Raised here as for an accepted mark, so a reader that compares revisions notices the reset.
  engine->activity.revision++;
  setCommand(engine, nullptr, 0);
}

// Has to run for every terminal the engine takes on: in vesk_engine_new, and again once
// vesk_engine_restore_snapshot has swapped in the decoded one. The engine's address goes in as
// user data, which the three callbacks cast back.
void installCallbacks(EngineHandle* engine) {
  brivant_terminal_set(engine->terminal, BRIVANT_TERMINAL_OPT_USERDATA, engine);
  setCallback(engine->terminal, BRIVANT_TERMINAL_OPT_WRITE_PTY, &write_pty);
  setCallback(engine->terminal, BRIVANT_TERMINAL_OPT_SEMANTIC_PROMPT, &semantic_prompt);
  setCallback(engine->terminal, BRIVANT_TERMINAL_OPT_RESET, &metadata_reset);
}

// Sets the bytes callback for the span of one library call that may write to the program.
class BytesScope {
 public:
  // Scopes must not nest: the destructor sets null, not the previous values, so an inner scope
  // would leave the rest of the outer call without a callback.
  BytesScope(EngineHandle* engine, EngineBytesCallback callback, void* user) : engine_(engine) {
    engine_->bytes_callback = callback;
    engine_->bytes_user = user;
  }
  ~BytesScope() {
    engine_->bytes_callback = nullptr;
    engine_->bytes_user = nullptr;
  }
  // The destructor of a copy would clear the callback while the first scope still needs it.
  BytesScope(const BytesScope&) = delete;
  BytesScope& operator=(const BytesScope&) = delete;

 private:
  EngineHandle* engine_;
};

// The library key of each macOS virtual key code 0x00 to 0x7E; 0 is unidentified.
constexpr uint8_t kVirtualKeys[127] = {
    20,  38,  23,  25,  27,  26,  45,  43,  22,  41, 0,   21, 36, 42,  24, 37,   // 0x00
    44,  39,  7,   8,   9,   10,  12,  11,  16,  15, 13,  46, 14, 6,   4,  34,   // 0x10
    40,  3,   28,  35,  58,  31,  29,  48,  30,  49, 2,   5,  50, 33,  32, 47,   // 0x20
    64,  63,  1,   53,  0,   120, 0,   0,   0,   0,  0,   0,  0,  0,   0,  0,    // 0x30
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  0,   0,  97, 0,   0,  0,    // 0x40
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  0,   0,  0,  0,   0,  0,    // 0x50
    125, 126, 127, 123, 128, 129, 0,   131, 0,   0,  0,   0,  0,  130, 0,  132,  // 0x60
    0,   0,   0,   71,  74,  68,  124, 69,  122, 73, 121, 76, 77, 75,  78,       // 0x70
};

// What paste_read receives as its user pointer. It borrows the caller's bytes and lives on the
// stack of vesk_engine_paste, so it is valid only during that call.
struct PasteText {
  const uint8_t* text;
  size_t length;
};

// Hands the whole paste, whatever MIME type the library asks for, to its sink in one piece.
bool paste_read(void* user, const uint8_t*, size_t, BrivantPasteSinkFn sink, void* sink_context) {
  const auto* paste = static_cast<const PasteText*>(user);
  return sink(sink_context, paste->text, paste->length);
}

BrivantSelectionRange emptyRange() {
  BrivantSelectionRange range{};
  range.size = sizeof range;
  return range;
}

// Pointer gestures, select all and search moves store their range through here; a null range
// removes the selection.
int32_t setSelection(EngineHandle* engine, const BrivantSelectionRange* range) {
  return brivant_terminal_set(engine->terminal, BRIVANT_TERMINAL_OPT_SELECTION, range);
}

// Style colour → 0xRRGGBB: RGB values carry r in the low byte.
uint32_t styleColor(const BrivantStyleColor& c, const BrivantRenderColors& colors,
                    uint32_t fallback) {
  switch (c.tag) {
    case BRIVANT_STYLE_COLOR_RGB:
      // For the value 0x332211, 0x11 moves up to the red place, 0x2200 stays and 0x33 comes down,
      // which gives 0x112233.
      return static_cast<uint32_t>((c.value & 0xFF) << 16 | (c.value & 0xFF00) |
                                   (c.value >> 16 & 0xFF));
    case BRIVANT_STYLE_COLOR_PALETTE:
      return packed(colors.palette[c.value & 0xFF]);
    default:
      return fallback;
  }
}

}  // namespace

extern "C" {

EngineHandle* vesk_engine_new(uint16_t columns, uint16_t rows) {
  // The memory must be zeroed: if a constructor below fails, the members not yet made are null,
  // not garbage, when vesk_engine_free reads them. It also makes the activity record and the
  // command start empty.
  auto* engine = static_cast<EngineHandle*>(calloc(1, sizeof(EngineHandle)));
  if (engine == nullptr) return nullptr;
  // The chain stops at the first failure. The terminal has to precede the search, which is made
  // with it.
  const bool made = brivant_terminal_new(nullptr, &engine->terminal, columns, rows) == 0 &&
                    brivant_render_state_new(nullptr, &engine->render_state) == 0 &&
                    brivant_render_state_row_iterator_new(nullptr, &engine->row_iterator) == 0 &&
                    brivant_render_state_row_cells_new(nullptr, &engine->row_cells) == 0 &&
                    brivant_key_encoder_new(nullptr, &engine->key_encoder) == 0 &&
                    brivant_key_event_new(nullptr, &engine->key_event) == 0 &&
                    brivant_mouse_encoder_new(nullptr, &engine->mouse_encoder) == 0 &&
                    brivant_mouse_event_new(nullptr, &engine->mouse_event) == 0 &&
                    brivant_selection_gesture_new(nullptr, &engine->selection_gesture) == 0 &&
                    brivant_search_new(nullptr, &engine->search, engine->terminal) == 0;
  if (!made) {
    vesk_engine_free(engine);
    return nullptr;
  }
  BrivantTerminal* t = engine->terminal;
  // These apply until vesk_engine_set_colors replaces them: 0xDCE0E8 on 0x181B21 in packed form.
  const BrivantRgb foreground{220, 224, 232};
  const BrivantRgb background{24, 27, 33};
  const BrivantModeValue mode2027{2027, true};
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT, &kContinuationLimit);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_FOREGROUND, &foreground);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_BACKGROUND, &background);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &kScrollbackBytes);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &kScrollbackRows);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_MODE_DEFAULT, &mode2027);
  installCallbacks(engine);
  return engine;
}

// The terminal is freed after the gesture and the search, because the gesture's free function
// takes it and the search was made with it. A null engine is ignored.
void vesk_engine_free(EngineHandle* engine) {
  if (engine == nullptr) return;
  brivant_mouse_event_free(engine->mouse_event);
  brivant_mouse_encoder_free(engine->mouse_encoder);
  brivant_search_free(engine->search);
  brivant_selection_gesture_free(engine->selection_gesture, engine->terminal);
  brivant_key_event_free(engine->key_event);
  brivant_key_encoder_free(engine->key_encoder);
  brivant_render_state_row_cells_free(engine->row_cells);
  brivant_render_state_row_iterator_free(engine->row_iterator);
  brivant_render_state_free(engine->render_state);
  brivant_terminal_free(engine->terminal);
  free(engine);
}

// Gives the terminal output from the program. Replies go to callback through write_pty before this
// returns, and neither callback nor user is kept afterwards.
void vesk_engine_feed(EngineHandle* engine, const uint8_t* bytes, size_t length,
                      EngineBytesCallback callback, void* user) {
  BytesScope scope(engine, callback, user);
  brivant_terminal_vt_write(engine->terminal, bytes, length);
}

int32_t vesk_engine_resize(EngineHandle* engine, uint16_t columns, uint16_t rows,
                           uint32_t cell_width, uint32_t cell_height, EngineBytesCallback callback,
                           void* user) {
  BytesScope scope(engine, callback, user);
  return brivant_terminal_resize(engine->terminal, columns, rows, cell_width, cell_height);
}

// Updates the render state from the terminal, fills the header, then runs callback once per cell,
// row by row. The code points handed to callback are borrowed for that one call. On a nonzero
// result the cells delivered so far may be only part of the frame.
int32_t vesk_engine_frame(EngineHandle* engine, EngineFrameHeader* header,
                          EngineCellCallback callback, void* user) {
  int32_t rc = brivant_render_state_update(engine->render_state, engine->terminal);
  if (rc != 0) return rc;
  BrivantRenderColors colors{};
  colors.size = sizeof colors;
  BrivantRenderCursor cursor{};
  cursor.size = sizeof cursor;
  uint16_t columns = 0;
  uint16_t rows = 0;
  BrivantRenderState* state = engine->render_state;
  // Everything is read before the header is written, so a failure here leaves the caller's header
  // untouched.
  if ((rc = brivant_render_state_get(state, BRIVANT_RENDER_STATE_DATA_COLORS, &colors)) != 0 ||
      (rc = brivant_render_state_get(state, BRIVANT_RENDER_STATE_DATA_CURSOR, &cursor)) != 0 ||
      (rc = brivant_render_state_get(state, BRIVANT_RENDER_STATE_DATA_COLS, &columns)) != 0 ||
      (rc = brivant_render_state_get(state, BRIVANT_RENDER_STATE_DATA_ROWS, &rows)) != 0 ||
      (rc = brivant_render_state_get(state, BRIVANT_RENDER_STATE_DATA_ROW_ITERATOR,
                                     &engine->row_iterator)) != 0)
    return rc;
  const uint32_t default_background = packed(colors.background);
  const uint32_t default_foreground = packed(colors.foreground);
  *header = {};
  header->columns = columns;
  header->rows = rows;
  header->background = default_background;
  header->foreground = default_foreground;
  // Without a viewport position the header keeps column 0 and row 0, and cursorVisible is false,
  // so these zeros are not to be taken for a position.
  if (cursor.has_viewport_position) {
    header->cursorColumn = cursor.viewport_x;
    header->cursorRow = cursor.viewport_y;
  }
  header->cursorVisible = cursor.visible && cursor.has_viewport_position;
  header->cursorBlinking = cursor.blinking;
  header->cursorStyle = static_cast<uint8_t>(cursor.visual_style);

  uint32_t stack_codepoints[32];
  for (uint16_t row = 0; brivant_render_state_row_iterator_next(engine->row_iterator); ++row) {
    rc = brivant_render_state_row_get(engine->row_iterator, BRIVANT_RENDER_ROW_DATA_CELLS,
                                      &engine->row_cells);
    if (rc != 0) return rc;
    BrivantRenderRowSelection selection{};
    selection.size = sizeof selection;
    // A failure here counts as a row without selection and does not end the frame.
    const bool has_selection =
        brivant_render_state_row_get(engine->row_iterator, BRIVANT_RENDER_ROW_DATA_SELECTION,
                                     &selection) == 0;
    for (uint16_t column = 0; brivant_render_state_row_cells_next(engine->row_cells); ++column) {
      BrivantRenderRowCells* cells = engine->row_cells;
      BrivantStyle style{};
      style.size = sizeof style;
      uint64_t raw = 0;
      uint32_t wide = 0;
      uint32_t count = 0;
      // Both start as the terminal's defaults, which remain if the getter writes no colour for
      // this cell.
      BrivantRgb fg = colors.foreground;
      BrivantRgb bg = colors.background;
      brivant_render_state_row_cells_get(cells, BRIVANT_RENDER_CELL_DATA_RAW, &raw);
      brivant_cell_get(raw, BRIVANT_CELL_DATA_WIDE, &wide);
      brivant_render_state_row_cells_get(cells, BRIVANT_RENDER_CELL_DATA_CODEPOINT_COUNT, &count);
      brivant_render_state_row_cells_get(cells, BRIVANT_RENDER_CELL_DATA_STYLE, &style);
      brivant_render_state_row_cells_get(cells, BRIVANT_RENDER_CELL_DATA_FOREGROUND, &fg);
      brivant_render_state_row_cells_get(cells, BRIVANT_RENDER_CELL_DATA_BACKGROUND, &bg);

      uint32_t* codepoints = stack_codepoints;
      uint32_t* heap = nullptr;
      // Up to 32 code points fit the shared stack buffer; 33 need the heap. If that allocation
      // fails, the frame stops with -1 although earlier cells have already been delivered.
      if (count > 32) {
        heap = static_cast<uint32_t*>(malloc(size_t{count} * sizeof(uint32_t)));
        if (heap == nullptr) return -1;
        codepoints = heap;
      }
      if (count > 0)
        brivant_render_state_row_cells_get(cells, BRIVANT_RENDER_CELL_DATA_CODEPOINTS, codepoints);
      uint32_t foreground = packed(fg);
      uint32_t background = packed(bg);
      // Swapped before the underline colour is worked out, so an underline without a colour of its
      // own follows the foreground as drawn. An inverse cell of 0xDCE0E8 on 0x181B21 goes out as
      // 0x181B21 on 0xDCE0E8, with 0x181B21 as that underline's colour.
      if (style.inverse) std::swap(foreground, background);
      // A wide value of 0 gives width 1 and 1 gives width 2; every other value gives 0.
      const uint8_t width = wide == 0 ? 1 : wide == 1 ? 2 : 0;
      // The receiver tells the flags apart by bit position, so existing bits must keep their
      // places. A bold, underlined and selected cell gets 1 + 4 + 64 = 69. The underline bit only
      // says that there is one; its style is passed separately.
      uint16_t flags = 0;
      if (style.bold) flags |= 1 << 0;
      if (style.italic) flags |= 1 << 1;
      if (style.underline != BRIVANT_UNDERLINE_NONE) flags |= 1 << 2;
      if (style.strikethrough) flags |= 1 << 3;
      if (style.faint) flags |= 1 << 4;
      if (style.invisible) flags |= 1 << 5;
      // Both ends are included: a selection from 3 to 5 marks columns 3, 4 and 5.
      if (has_selection && selection.start <= column && column <= selection.end) flags |= 1 << 6;
      if (style.blink) flags |= 1 << 7;
      if (style.overline) flags |= 1 << 8;
      const uint32_t underline_color = styleColor(style.underline_color, colors, foreground);
      callback(user, column, row, count > 0 ? codepoints : nullptr, count, width, foreground,
               background, flags, static_cast<uint8_t>(style.underline), underline_color);
      // Must follow the callback, which reads from heap for long cells. For the others heap is
      // null and free does nothing.
      free(heap);
    }
  }
  // Reached only after all rows were walked; every earlier return leaves the render state
  // uncleaned.
  return brivant_render_state_clean(engine->render_state);
}

// Encodes one key event and passes the bytes to callback, at most once. They do not come through
// write_pty, so no BytesScope is needed. An event that encodes to nothing returns 0 without a
// call.
int32_t vesk_engine_key(EngineHandle* engine, uint16_t code, uint16_t modifiers,
                        uint16_t consumed_modifiers, uint32_t unshifted, const uint8_t* text,
                        size_t text_length, bool repeat, bool release, EngineBytesCallback callback,
                        void* user) {
  // Output fed since the last key may have changed the terminal's modes, so the encoder's options
  // are taken from it anew each time.
  brivant_key_encoder_setopt_from_terminal(engine->key_encoder, engine->terminal);
  BrivantKeyEvent* event = engine->key_event;
  // The event object is reused, so each field is set again here; one left out would keep its value
  // from the previous key. Table entries are one byte, so sizeof is the number of entries: code
  // 0x7E is the last one looked up and 0x7F gives 0.
  brivant_key_event_set_key(event, code < sizeof kVirtualKeys ? kVirtualKeys[code] : 0);
  brivant_key_event_set_action(event, release  ? BRIVANT_KEY_ACTION_RELEASE
                                      : repeat ? BRIVANT_KEY_ACTION_REPEAT
                                               : BRIVANT_KEY_ACTION_PRESS);
  brivant_key_event_set_mods(event, modifiers);
  brivant_key_event_set_consumed_mods(event, consumed_modifiers);
  brivant_key_event_set_composing(event, false);
  brivant_key_event_set_utf8(event, text, text_length);
  brivant_key_event_set_unshifted_codepoint(event, unshifted);

  uint8_t stack[256];
  uint8_t* buffer = stack;
  uint8_t* heap = nullptr;
  size_t length = 0;
  int32_t rc = brivant_key_encoder_encode(engine->key_encoder, event, stack, sizeof stack, &length);
  // length now holds the size needed, and the second attempt gets a buffer of exactly that size.
  if (rc == BRIVANT_OUT_OF_SPACE) {
    heap = static_cast<uint8_t*>(malloc(length));
    if (heap == nullptr) return -1;
    buffer = heap;
    rc = brivant_key_encoder_encode(engine->key_encoder, event, heap, length, &length);
  }
  if (rc == 0 && length != 0) callback(user, buffer, length);
  free(heap);
  return rc;
}

// Returns 0 when the paste went through, 1 when the library refused the text as unsafe, and -1 for
// any other failure, so a caller can tell a refusal from an error.
int32_t vesk_engine_paste(EngineHandle* engine, const uint8_t* text, size_t length,
                          bool allow_unsafe, EngineBytesCallback callback, void* user) {
  static const uint8_t kPlain[] = "text/plain";
  const BrivantString mime{kPlain, sizeof kPlain - 1};
  // A null text becomes an empty paste whatever length says. kPlain then serves only as a non-null
  // address; with length 0 none of its bytes are pasted.
  PasteText paste{text != nullptr ? text : kPlain, text != nullptr ? length : 0};
  BrivantPasteOptions options{};  // clipboard and source 0: the standard clipboard
  options.size = sizeof options;
  options.mime_types = &mime;
  options.mime_type_count = 1;
  options.read = &paste_read;
  options.read_userdata = &paste;
  options.allow_unsafe = allow_unsafe ? 1 : 0;
  int32_t rc;
  {
    BytesScope scope(engine, callback, user);
    rc = brivant_terminal_paste(engine->terminal, &options, nullptr);
  }
  if (rc == 0) return 0;
  return rc == BRIVANT_UNSAFE_PASTE ? 1 : -1;
}

void vesk_engine_scroll(EngineHandle* engine, int32_t lines, int32_t to_bottom) {
  BrivantScrollViewport scroll{};
  // Only the value 1 jumps to the bottom, and lines is ignored then; any other value scrolls by
  // lines.
  if (to_bottom == 1) {
    scroll.tag = BRIVANT_SCROLL_VIEWPORT_BOTTOM;
  } else {
    scroll.tag = BRIVANT_SCROLL_VIEWPORT_DELTA;
    scroll.value.delta = lines;
  }
  brivant_terminal_scroll_viewport(engine->terminal, scroll);
}

// Runs one press, drag or release through the selection gesture and stores the selection that
// comes out. phase is passed on as the library's own event type. The gesture object lives in the
// engine, so the calls of one drag build on each other. Arguments refused here give -2.
int32_t vesk_engine_pointer(EngineHandle* engine, uint8_t phase, uint16_t column, uint16_t row,
                            double x, double y, uint64_t time, uint64_t repeat_interval,
                            uint32_t columns, uint32_t cell_width, uint32_t screen_height,
                            bool rectangle) {
  if (phase > 2 || columns == 0 || cell_width == 0 || screen_height == 0) return -2;
  BrivantGridRef cell{};
  cell.size = sizeof cell;
  BrivantPoint point{};
  point.tag = BRIVANT_POINT_VIEWPORT;
  point.value.coord = {column, row};
  int32_t rc = brivant_terminal_grid_ref(engine->terminal, &cell, point);
  if (rc != 0) return rc;
  BrivantSelectionGestureEvent* event = nullptr;
  rc = brivant_selection_gesture_event_new(nullptr, &event, phase);
  if (rc != 0) return rc;

  const BrivantSelectionGesturePosition position{x, y};
  const double click_distance = cell_width;
  const BrivantSelectionGestureGeometry geometry{columns, cell_width, 0, screen_height};
  const bool rect = rectangle;
  // What an event carries depends on its phase: the cell goes with all of them, the position with
  // all but a release, times and click distance with a press, geometry and rectangle with a drag.
  // From here failures are kept in rc, not returned, so that the event is freed at the end.
  rc = brivant_selection_gesture_event_set(event, BRIVANT_SELECTION_GESTURE_OPT_CELL, &cell);
  if (rc == 0 && phase != BRIVANT_SELECTION_GESTURE_RELEASE)
    rc = brivant_selection_gesture_event_set(event, BRIVANT_SELECTION_GESTURE_OPT_POSITION,
                                             &position);
  if (rc == 0 && phase == BRIVANT_SELECTION_GESTURE_PRESS) {
    rc = brivant_selection_gesture_event_set(event, BRIVANT_SELECTION_GESTURE_OPT_TIME, &time);
    if (rc == 0)
      rc = brivant_selection_gesture_event_set(event, BRIVANT_SELECTION_GESTURE_OPT_REPEAT_INTERVAL,
                                               &repeat_interval);
    if (rc == 0)
      rc = brivant_selection_gesture_event_set(event, BRIVANT_SELECTION_GESTURE_OPT_CLICK_DISTANCE,
                                               &click_distance);
  } else if (rc == 0 && phase == BRIVANT_SELECTION_GESTURE_DRAG) {
    rc = brivant_selection_gesture_event_set(event, BRIVANT_SELECTION_GESTURE_OPT_GEOMETRY,
                                             &geometry);
    if (rc == 0)
      rc = brivant_selection_gesture_event_set(event, BRIVANT_SELECTION_GESTURE_OPT_RECTANGLE,
                                               &rect);
  }
  if (rc == 0) {
    BrivantSelectionRange range = emptyRange();
    rc =
        brivant_selection_gesture_event(engine->selection_gesture, engine->terminal, event, &range);
    // The gesture selects nothing. On a press the old selection is dropped, so a plain click
    // clears it; on a drag or release the present one stays. The caller sees success in both
    // cases.
    if (rc == BRIVANT_NO_VALUE) {
      if (phase == BRIVANT_SELECTION_GESTURE_PRESS) setSelection(engine, nullptr);
      rc = 0;
    } else if (rc == 0) {
      rc = setSelection(engine, &range);
    }
  }
  brivant_selection_gesture_event_free(event);
  return rc;
}

int32_t vesk_engine_select_all(EngineHandle* engine) {
  BrivantSelectionRange range = emptyRange();
  const int32_t rc = brivant_terminal_select_all(engine->terminal, &range);
  // With nothing to select, the present selection is left alone and the call still succeeds.
  if (rc == BRIVANT_NO_VALUE) return 0;
  if (rc != 0) return rc;
  return setSelection(engine, &range);
}

// Only the success of the query matters and the range is discarded; a failed query reads as no
// selection.
int32_t vesk_engine_has_selection(EngineHandle* engine) {
  BrivantSelectionRange range = emptyRange();
  return brivant_terminal_get(engine->terminal, BRIVANT_TERMINAL_DATA_SELECTION, &range) == 0;
}

// The gesture is reset as well, so that a following drag or repeated click does not build on the
// selection just removed.
void vesk_engine_clear_selection(EngineHandle* engine) {
  setSelection(engine, nullptr);
  brivant_selection_gesture_reset(engine->selection_gesture, engine->terminal);
}

int32_t vesk_engine_selection_text(EngineHandle* engine, EngineBytesCallback callback, void* user) {
  BrivantSelectionFormatOptions options{};
  options.size = sizeof options;
  options.kind = BRIVANT_FORMAT_PLAIN;
  options.join_wrapped = true;
  options.trim_trailing = true;
  options.selection = nullptr;
  uint8_t* text = nullptr;
  size_t length = 0;
  const int32_t rc =
      brivant_terminal_selection_format_alloc(engine->terminal, nullptr, &text, &length, options);
  // 1 means that there is no selection. A selection whose text is empty returns 0 without a call
  // to callback.
  if (rc == BRIVANT_NO_VALUE) return 1;
  if (rc != 0) return -1;
  if (length != 0) callback(user, text, length);
  // The text was allocated by the library with the null, default allocator, so it goes back the
  // same way and not through free. callback must copy what it wants to keep.
  brivant_free(nullptr, text, length);
  return 0;
}

// Sets the query; vesk_engine_search_step does the searching. A needle of 4096 bytes is accepted,
// while 4097 gives -2 and leaves the earlier query in place.
int32_t vesk_engine_search_set(EngineHandle* engine, const uint8_t* needle, size_t length) {
  if (length > kMaximumNeedle) return -2;
  const BrivantString query{needle, length};
  return brivant_search_set(engine->search, BRIVANT_SEARCH_OPT_QUERY, &query);
}

// To be called repeatedly until state->complete is true. The state is written only when the result
// is 0; after an error it still holds the caller's old values.
int32_t vesk_engine_search_step(EngineHandle* engine, EngineSearchState* state) {
  int32_t rc = brivant_search_feed(engine->search);
  if (rc != 0) return rc;
  // A bounded amount of work per step keeps the caller's thread responsive on long scrollback.
  BrivantSearchStatus status = BRIVANT_SEARCH_RUNNING;
  for (int ticks = 0; ticks < 4 && status == BRIVANT_SEARCH_RUNNING; ticks++) {
    rc = brivant_search_tick(engine->search, &status);
    if (rc != 0) return rc;
  }
  uint64_t total = 0;
  rc = brivant_search_get(engine->search, BRIVANT_SEARCH_DATA_TOTAL, &total);
  if (rc != 0) return rc;
  uint64_t selected = 0;
  // A failure means that no match is selected. selected is then 0, which could also be a real
  // index, so hasSelected has to be read first.
  const bool has_selected =
      brivant_search_get(engine->search, BRIVANT_SEARCH_DATA_SELECTED_INDEX, &selected) == 0;
  *state = {};
  state->total = total;
  state->selected = selected;
  state->hasSelected = has_selected;
  state->complete = status == BRIVANT_SEARCH_COMPLETE;
  return 0;
}

int32_t vesk_engine_search_move(EngineHandle* engine, bool previous) {
  uint32_t status = 0;
  int32_t rc = brivant_search_get(engine->search, BRIVANT_SEARCH_DATA_STATUS, &status);
  if (rc != 0) return rc;
  // Until the search is complete the caller gets BRIVANT_NO_VALUE. When the move itself reports
  // that code there is no match to go to, and it becomes 0, which keeps the two cases apart.
  if (status != BRIVANT_SEARCH_COMPLETE) return BRIVANT_NO_VALUE;
  rc = brivant_search_set(
      engine->search, previous ? BRIVANT_SEARCH_OPT_SELECT_PREV : BRIVANT_SEARCH_OPT_SELECT_NEXT,
      nullptr);
  if (rc == BRIVANT_NO_VALUE) return 0;
  if (rc != 0) return rc;
  // The match becomes the terminal's ordinary selection: it replaces what the user had selected,
  // vesk_engine_frame marks it with bit 6, and vesk_engine_selection_text can copy it.
  BrivantSelectionRange range = emptyRange();
  rc = brivant_search_get(engine->search, BRIVANT_SEARCH_DATA_SELECTED_MATCH, &range);
  if (rc != 0) return rc;
  return setSelection(engine, &range);
}

// Both colours are 0xRRGGBB. If setting the foreground fails, the background is not tried; if only
// the background fails, the new foreground stays.
int32_t vesk_engine_set_colors(EngineHandle* engine, uint32_t foreground, uint32_t background) {
  const BrivantRgb fg = rgb(foreground);
  const BrivantRgb bg = rgb(background);
  const int32_t rc = brivant_terminal_set(engine->terminal, BRIVANT_TERMINAL_OPT_FOREGROUND, &fg);
  if (rc != 0) return rc;
  return brivant_terminal_set(engine->terminal, BRIVANT_TERMINAL_OPT_BACKGROUND, &bg);
}

// A failed query is reported as tracking being off.
int32_t vesk_engine_mouse_tracking(EngineHandle* engine) {
  bool on = false;
  if (brivant_terminal_get(engine->terminal, BRIVANT_TERMINAL_DATA_MOUSE_TRACKING, &on) != 0)
    return 0;
  return on ? 1 : 0;
}

int32_t vesk_engine_mouse(EngineHandle* engine, uint8_t action, uint8_t button, uint16_t modifiers,
                          float x, float y, uint32_t columns, uint32_t rows, uint32_t cell_width,
                          uint32_t cell_height, bool any_button_pressed,
                          EngineBytesCallback callback, void* user) {
  // The bounds keep the screen size computed below well within 32 bits: at most 1000 * 4096 =
  // 4,096,000 wide and 500 * 4096 = 2,048,000 high.
  if (cell_height == 0 || cell_height > 4096 || cell_width == 0 || cell_width > 4096 || rows == 0 ||
      columns == 0 || action > 2 || button > 11 || columns > 1000 || rows > 500)
    return -2;
  brivant_mouse_encoder_setopt_from_terminal(engine->mouse_encoder, engine->terminal);
  BrivantMouseEncoderSize size{};
  size.size = sizeof size;
  size.screen_width = columns * cell_width;
  size.screen_height = rows * cell_height;
  size.cell_width = cell_width;
  size.cell_height = cell_height;
  brivant_mouse_encoder_setopt(engine->mouse_encoder, BRIVANT_MOUSE_ENCODER_OPT_SIZE, &size);
  brivant_mouse_encoder_setopt(engine->mouse_encoder, BRIVANT_MOUSE_ENCODER_OPT_ANY_BUTTON_PRESSED,
                               &any_button_pressed);
  BrivantMouseEvent* event = engine->mouse_event;
  brivant_mouse_event_set_action(event, action);
  // The event object is reused, so button 0 has to clear the button explicitly, or the one from
  // the previous event would remain.
  if (button != 0)
    brivant_mouse_event_set_button(event, button);
  else
    brivant_mouse_event_clear_button(event);
  brivant_mouse_event_set_mods(event, modifiers);
  brivant_mouse_event_set_position(event, BrivantMousePosition{x, y});
  uint8_t buffer[128];
  size_t length = 0;
  const int32_t rc =
      brivant_mouse_encoder_encode(engine->mouse_encoder, event, buffer, sizeof buffer, &length);
  if (rc == 0 && length != 0) callback(user, buffer, length);
  return rc;
}

// Encodes twice, first without a buffer to learn the size and then into one of that size. callback
// runs once, only after the second pass succeeds, and must copy the bytes because the buffer is
// freed before the return.
int32_t vesk_engine_snapshot(EngineHandle* engine, EngineBytesCallback callback, void* user) {
  size_t length = 0;
  int32_t rc = brivant_snapshot_encode_buf(engine->terminal, nullptr, 0, &length);
  // Running out of space is the expected answer to an empty buffer, so it is no error in this
  // first pass.
  if (rc != 0 && rc != BRIVANT_OUT_OF_SPACE) return rc;
  if (length == 0 || length > kMaximumSnapshotBytes) return BRIVANT_LIMIT_EXCEEDED;
  auto* buffer = static_cast<uint8_t*>(malloc(length));
  if (buffer == nullptr) return -1;
  rc = brivant_snapshot_encode_buf(engine->terminal, buffer, length, &length);
  if (rc == 0) callback(user, buffer, length);
  free(buffer);
  return rc;
}

// Decodes the terminal first and then builds an engine around it. Returns null on failure, with
// nothing left allocated for the caller to free; otherwise the caller owns the engine.
EngineHandle* vesk_engine_restore_snapshot(const uint8_t* bytes, size_t length) {
  if (bytes == nullptr || length == 0 || length > kMaximumSnapshotBytes) return nullptr;
  BrivantSnapshotDecoder* decoder = nullptr;
  if (brivant_snapshot_decoder_new_buf(nullptr, &decoder, bytes, length) != 0) return nullptr;
  const bool on = true;
  brivant_snapshot_decoder_set(decoder, BRIVANT_SNAPSHOT_DECODER_CONTINUATION_LIMIT,
                               &kContinuationLimit);
  brivant_snapshot_decoder_set(decoder, BRIVANT_SNAPSHOT_DECODER_KEEP_CONTINUATION, &on);
  brivant_snapshot_decoder_set(decoder, BRIVANT_SNAPSHOT_DECODER_COMPRESS_HISTORY, &on);
  BrivantTerminal* terminal = nullptr;
  const int32_t rc = brivant_snapshot_decoder_decode(decoder, &terminal);
  brivant_snapshot_decoder_free(decoder);
  if (rc != 0) return nullptr;

  // The 1 by 1 terminal is a placeholder. This call is made for the render state, encoders and
  // events, which are kept, and its terminal is exchanged for the decoded one below.
  EngineHandle* engine = vesk_engine_new(1, 1);
  if (engine == nullptr) {
    // The decoded terminal does not belong to an engine yet, so it has to be freed separately.
    brivant_terminal_free(terminal);
    return nullptr;
  }
  // The search and the gesture are bound to the terminal they were made with: make both anew
  // for the decoded one.
  brivant_search_free(engine->search);
  // Set to null, like the gesture below, because vesk_engine_free would otherwise free it a second
  // time if making the new ones fails.
  engine->search = nullptr;
  brivant_selection_gesture_free(engine->selection_gesture, engine->terminal);
  engine->selection_gesture = nullptr;
  brivant_terminal_free(engine->terminal);
  // From here on the engine owns the decoded terminal, and vesk_engine_free releases it.
  engine->terminal = terminal;
  if (brivant_selection_gesture_new(nullptr, &engine->selection_gesture) != 0 ||
      brivant_search_new(nullptr, &engine->search, terminal) != 0) {
    vesk_engine_free(engine);
    return nullptr;
  }
  // The snapshot's own colours, limits and modes stay; only the callbacks are the glue's.
  installCallbacks(engine);
  // The engine starts without shell state. A caller that saved it puts it back afterwards with
  // vesk_engine_restore_activity.
  engine->activity = {};
  setCommand(engine, nullptr, 0);
  return engine;
}

// Copies the record. Its revision rises with each accepted mark and each reset, so comparing it
// with the last one seen shows whether something changed. The command text is not part of it and
// comes from vesk_engine_metadata.
void vesk_engine_activity(EngineHandle* engine, EngineActivityRecord* out) {
  *out = engine->activity;
}

// Replaces the whole record, counters included, so later marks count on from the saved values. The
// text is copied and cut as in setCommand, and null clears it.
void vesk_engine_restore_activity(EngineHandle* engine, EngineActivityRecord record,
                                  const uint8_t* text, size_t length) {
  engine->activity = record;
  setCommand(engine, text, length);
}

// Kind 0 is the title, 2 the last command, and every other kind the working directory. The bytes
// are not copied for callback, which may use them only during the call.
void vesk_engine_metadata(EngineHandle* engine, uint32_t kind, EngineBytesCallback callback,
                          void* user) {
  if (kind == 2) {
    // callback runs even when the command is empty, with length 0; an empty title or directory
    // causes no call.
    callback(user, reinterpret_cast<const uint8_t*>(engine->command_text), engine->command_length);
    return;
  }
  BrivantString value{};
  const uint32_t data = kind == 0 ? BRIVANT_TERMINAL_DATA_TITLE : BRIVANT_TERMINAL_DATA_PWD;
  if (brivant_terminal_get(engine->terminal, data, &value) == 0 && value.len != 0)
    callback(user, value.ptr, std::min(value.len, kCommandCapacity));
}

}  // extern "C"
