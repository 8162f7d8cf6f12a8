/* Uses the public header as a C11 program would, against the shared library alone. */
#include <brivant/vt.h>
#include <stdalign.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Both counts go back to zero just before the terminal is made, so the comparison at the end of
   main covers the blocks of every object created after that point. */
static int allocs, frees;

/* The alignment arrives as a power of two exponent: 0 means 1 byte, 4 means 16. posix_memalign
   takes no alignment below the size of a pointer, so small ones are raised. A zero length asks for
   one byte, because posix_memalign may answer NULL for zero, which the caller would read as a
   failure. Only a successful allocation is counted. */
static void* count_alloc(void* ctx, size_t len, uint8_t alignment, size_t ret_addr) {
  (void)ctx, (void)ret_addr;
  size_t align = (size_t)1 << alignment;
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = NULL;
  if (posix_memalign(&p, align, len == 0 ? 1 : len) != 0) return NULL;
  allocs++;
  return p;
}
/* Refusing to resize in place, like the NULL from count_remap, leaves both counts alone, so a
   block is counted once when allocated and once when freed. */
static bool count_resize(void* ctx, void* p, size_t len, uint8_t a, size_t n, size_t r) {
  (void)ctx, (void)p, (void)len, (void)a, (void)n, (void)r;
  return false;
}
static void* count_remap(void* ctx, void* p, size_t len, uint8_t a, size_t n, size_t r) {
  (void)ctx, (void)p, (void)len, (void)a, (void)n, (void)r;
  return NULL;
}
/* The count goes up even for a NULL pointer, which lets main notice a call that should not have
   happened. Plain free is the right partner for posix_memalign. */
static void count_free(void* ctx, void* p, size_t len, uint8_t a, size_t r) {
  (void)ctx, (void)len, (void)a, (void)r;
  frees++;
  free(p);
}

/* The initializers are positional, so their order has to match the slots of the struct. */
static const BrivantCAllocatorVTable vtable = {count_alloc, count_resize, count_remap, count_free};

/* A C caller compiles these sizes into its own binary, so a layout change has to stop the build
   here. The numbers belong to a target with 8-byte pointers and size_t. */
_Static_assert(sizeof(BrivantGridRef) == 24, "GridRef");
_Static_assert(sizeof(BrivantSelectionRange) == 64, "SelectionRange");
_Static_assert(sizeof(BrivantStyle) == 72, "Style");
_Static_assert(sizeof(BrivantDeviceAttributes) == 160, "DeviceAttributes");
_Static_assert(sizeof(BrivantSemanticPromptEvent) == 56, "SemanticPromptEvent");
_Static_assert(sizeof(BrivantProgramStatusReport) == 88, "ProgramStatusReport");
_Static_assert(sizeof(BrivantUnknownSequence) == 136, "UnknownSequence");
_Static_assert(sizeof(BrivantClipboardReadRequest) == 80, "ClipboardReadRequest");
_Static_assert(sizeof(BrivantClipboardWriteRequest) == 72, "ClipboardWriteRequest");
_Static_assert(sizeof(BrivantMemoryUsage) == 112, "MemoryUsage");
_Static_assert(sizeof(BrivantMouseEncoderSize) == 40, "MouseEncoderSize");
/* An offset check catches what a size check cannot: two fields of equal size trading places.
   Offset 36 in a struct of 40 bytes makes this the last 4-byte field, the order the positional
   initializer in main relies on. */
_Static_assert(offsetof(BrivantMouseEncoderSize, padding_left) == 36, "MouseEncoderSize");
_Static_assert(sizeof(BrivantMousePosition) == 8, "MousePosition");
_Static_assert(sizeof(BrivantSelectionGestureGeometry) == 16, "SelectionGestureGeometry");
_Static_assert(sizeof(BrivantSelectionGestureWordBoundaries) == 16, "WordBoundaries");
/* Key codes are plain numbers in compiled callers, so inserting a key in the middle of the enum
   would shift the later ones. Two spot checks catch that. */
_Static_assert(BRIVANT_KEY_PASTE == 175 && BRIVANT_KEY_ESCAPE == 120, "Key numbering");
_Static_assert(sizeof(BrivantRenderCursor) == 24, "RenderCursor");
_Static_assert(offsetof(BrivantRenderCursor, visual_style) == 20, "RenderCursor style");
_Static_assert(sizeof(BrivantRenderColors) == 792, "RenderColors");
_Static_assert(offsetof(BrivantRenderColors, palette) == 18, "RenderColors palette");
_Static_assert(sizeof(BrivantRenderRowSelection) == 16, "RenderRowSelection");
_Static_assert(sizeof(BrivantRenderPlacement) == 80, "RenderPlacement");
_Static_assert(sizeof(BrivantRenderPlaceholder) == 80, "RenderPlaceholder");
_Static_assert(sizeof(BrivantRenderKittyIterator) == 160, "RenderKittyIterator");
_Static_assert(sizeof(BrivantSearchMatchList) == 24, "SearchMatchList");

static const char* paste_text = "echo hi\n";
/* Hands over the whole text in one call and returns the sink's own answer, so a refusal by the
   sink reaches the library. The requested type can be ignored because main offers only text/plain. */
static bool paste_read(void* userdata, const uint8_t* mime, size_t mime_len,
                       BrivantPasteSinkFn sink, void* sink_context) {
  (void)userdata;
  (void)mime;
  (void)mime_len;
  return sink(sink_context, (const uint8_t*)paste_text, strlen(paste_text));
}

/* Replies pile up here one after another. A check either sets replies_len to zero first or
   remembers the length before its own step. */
static char replies[256];
static size_t replies_len;

/* The userdata is the int that main registered, and it counts calls, not bytes. A reply that does
   not fit is dropped whole but still counted; the strict comparison fills at most 255 of the 256
   bytes. */
static void write_pty(BrivantTerminal* t, void* userdata, const uint8_t* data, size_t len) {
  (void)t;
  *(int*)userdata += 1;
  if (replies_len + len < sizeof replies) {
    memcpy(replies + replies_len, data, len);
    replies_len += len;
  }
}

/* The do/while wrapper makes the macro a single statement, so it can follow an if without braces,
   as in the search loop. It returns 1 from the enclosing function, which therefore has to return
   int, and skips the cleanup after it. */
#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
      return 1;                                                         \
    }                                                                   \
  } while (0)

/* The sections share one terminal and run in a fixed order: the rows written at the start are
   scrolled, selected, drawn and searched later, and the search expects exactly 100 of them. Adding
   or removing output in one section can change the numbers checked further down. */
int main(void) {
  BrivantCAllocator allocator = {NULL, &vtable};

  /* NULL or zero length: the allocator is not touched. */
  brivant_free(&allocator, NULL, 10);
  /* This byte lives on the stack, so passing it on to count_free would hand free a pointer that
     never came from the heap. */
  uint8_t byte = 0;
  brivant_free(&allocator, &byte, 0);
  CHECK(frees == 0);

  /* A buffer from the caller's allocator goes back through its free slot. */
  uint8_t* buf = count_alloc(NULL, 32, 0, 0);
  brivant_free(&allocator, buf, 32);
  CHECK(allocs == 1 && frees == 1);

  /* NULL allocator: the C heap. */
  brivant_free(NULL, malloc(8), 8);

  /* Many checks below compare with a bare 0, which holds only while success is zero. */
  CHECK(BRIVANT_SUCCESS == 0 && BRIVANT_UNSAFE_PASTE == -7);

  /* A terminal: create, configure, feed, read replies, resize, free. */
  allocs = frees = 0;
  BrivantTerminal* t = NULL;
  /* Zero columns must be rejected, and the handle must stay NULL. */
  CHECK(brivant_terminal_new(&allocator, &t, 0, 24) == BRIVANT_INVALID_VALUE && t == NULL);
  CHECK(brivant_terminal_new(&allocator, &t, 80, 24) == BRIVANT_SUCCESS && t != NULL);
  int calls = 0;
  CHECK(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_USERDATA, &calls) == BRIVANT_SUCCESS);
  /* Callback options take the function pointer itself; ISO C has no cast from a function
   * pointer to void *, so copy its bytes. */
  BrivantWritePtyFn fn = write_pty;
  void* fn_value;
  memcpy(&fn_value, &fn, sizeof fn_value);
  CHECK(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_WRITE_PTY, fn_value) == BRIVANT_SUCCESS);
  /* Unlike the callback, these options take the address of a 64-bit value. Both limits have to
     leave room for the 78 rows that scroll off the 24-row screen, or the total of 102 below would
     come out smaller. */
  const uint64_t scrollback = 16777216, rows = 10000;
  CHECK(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &scrollback) == 0);
  CHECK(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &rows) == 0);
  const BrivantModeValue grapheme = {2027, true};
  CHECK(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_MODE_DEFAULT, &grapheme) == 0);
  CHECK(brivant_terminal_set(t, 48, NULL) == BRIVANT_INVALID_VALUE);

  /* Two queries end this string: ESC [ c asks for the device attributes and ESC [ 6 n for the
     cursor position. They account for the two calls to write_pty, as the text and colors need no
     answer. */
  const char* out = "hello \xe4\xb8\xad\r\n\x1b[31mred\x1b[0m\x1b[c\x1b[6n";
  for (int i = 0; i < 100; i++) brivant_terminal_vt_write(t, (const uint8_t*)"line\r\n", 6);
  brivant_terminal_vt_write(t, (const uint8_t*)out, strlen(out));
  CHECK(calls == 2);
  /* The lengths are compared first, so memcmp never reads past the expected string. The position
     reply counts from one, so column 4 is the cursor x of 3 read below, right after "red". */
  CHECK(replies_len == strlen("\x1b[?62;22c\x1b[24;4R"));
  CHECK(memcmp(replies, "\x1b[?62;22c\x1b[24;4R", replies_len) == 0);
  uint16_t x = 0;
  CHECK(brivant_terminal_get(t, BRIVANT_TERMINAL_DATA_CURSOR_X, &x) == 0 && x == 3);
  uint64_t total = 0;
  /* 100 rows of "line", one of "hello" and one of "red" make 102. */
  CHECK(brivant_terminal_get(t, BRIVANT_TERMINAL_DATA_TOTAL_ROWS, &total) == 0 && total == 102);

  replies_len = 0;
  /* Mode 2048 turns on size reports within the output stream. The length is cleared again
     afterwards so that a report sent on enabling does not mix with the one for the resize. */
  brivant_terminal_vt_write(t, (const uint8_t*)"\x1b[?2048h", 8);
  replies_len = 0;
  CHECK(brivant_terminal_resize(t, 100, 30, 9, 20) == BRIVANT_SUCCESS);
  /* The report gives rows, columns, then height and width in pixels: 30 * 20 = 600 and 100 * 9 =
     900. */
  CHECK(replies_len == 20 && memcmp(replies, "\x1b[48;30;100;600;900t", 20) == 0);

  BrivantPoint point;
  memset(&point, 0, sizeof point);
  point.tag = BRIVANT_POINT_ACTIVE;
  /* Coordinates count from zero, so 99 and 29 name the last cell of the new 100 by 30 grid. */
  point.value.coord.x = 99;
  point.value.coord.y = 29;
  BrivantGridRef ref;
  CHECK(brivant_terminal_grid_ref(t, &ref, point) == 0 && ref.size == 24 && ref.x == 99);
  BrivantSelectionRange all;
  CHECK(brivant_terminal_select_all(t, &all) == 0 && all.size == 64);
  BrivantScrollViewport top;
  memset(&top, 0, sizeof top);
  top.tag = BRIVANT_SCROLL_VIEWPORT_TOP;
  brivant_terminal_scroll_viewport(t, top);
  /* Starts as true so that a getter that writes nothing fails the check. */
  bool at_bottom = true;
  CHECK(brivant_terminal_get(t, BRIVANT_TERMINAL_DATA_VIEWPORT_AT_BOTTOM, &at_bottom) == 0);
  CHECK(!at_bottom);

  /* Keys and the mouse, through the caller's allocator, following the terminal's modes. */
  const char* modes = "\x1b[?1h\x1b[?1000h\x1b[?1006h";
  brivant_terminal_vt_write(t, (const uint8_t*)modes, strlen(modes));
  BrivantKeyEvent* key = NULL;
  BrivantKeyEncoder* keys = NULL;
  CHECK(brivant_key_event_new(&allocator, &key) == 0 &&
        brivant_key_encoder_new(&allocator, &keys) == 0);
  brivant_key_event_set_key(key, BRIVANT_KEY_ARROW_UP);
  /* Follows the write of the modes: with mode 1 set, the up arrow is ESC O A and not ESC [ A. */
  brivant_key_encoder_setopt_from_terminal(keys, t);
  uint8_t bytes[64];
  size_t len = 0;
  /* A buffer of 2 bytes is too small, and the call still reports the 3 bytes needed, so a caller
     can retry with the right size. */
  CHECK(brivant_key_encoder_encode(keys, key, bytes, 2, &len) == BRIVANT_OUT_OF_SPACE && len == 3);
  CHECK(brivant_key_encoder_encode(keys, key, bytes, sizeof bytes, &len) == 0);
  CHECK(len == 3 && memcmp(bytes, "\x1bOA", 3) == 0);
  brivant_key_event_free(key);
  brivant_key_encoder_free(keys);

  BrivantMouseEvent* mouse = NULL;
  BrivantMouseEncoder* mice = NULL;
  CHECK(brivant_mouse_event_new(&allocator, &mouse) == 0);
  CHECK(brivant_mouse_encoder_new(&allocator, &mice) == 0);
  brivant_mouse_encoder_setopt_from_terminal(mice, t);
  const BrivantMouseEncoderSize size = {
      sizeof(BrivantMouseEncoderSize), 900, 600, 9, 20, 0, 0, 0, 0};
  brivant_mouse_encoder_setopt(mice, BRIVANT_MOUSE_ENCODER_OPT_SIZE, &size);
  brivant_mouse_event_set_button(mouse, BRIVANT_MOUSE_BUTTON_LEFT);
  /* With cells of 9 by 20 pixels and no padding, x = 20 falls in column 20 / 9 = 2 and y = 45 in
     row 45 / 20 = 2, counted from zero. The SGR report counts from one, hence 3;3. */
  const BrivantMousePosition pos = {20.0f, 45.0f};
  brivant_mouse_event_set_position(mouse, pos);
  CHECK(brivant_mouse_encoder_encode(mice, mouse, bytes, sizeof bytes, &len) == 0);
  CHECK(len == 9 && memcmp(bytes, "\x1b[<0;3;3M", 9) == 0);
  brivant_mouse_event_free(mouse);
  brivant_mouse_encoder_free(mice);

  /* A paste with a line break is refused unless allowed, then typed with CR. */
  BrivantString text_mime = {(const uint8_t*)"text/plain", 10};
  BrivantPasteOptions paste;
  /* Clearing the struct leaves allow_unsafe at zero, which the first attempt depends on to be
     refused. */
  memset(&paste, 0, sizeof paste);
  paste.size = sizeof paste;
  paste.mime_types = &text_mime;
  paste.mime_type_count = 1;
  paste.read = paste_read;
  bool pasted = true;
  CHECK(brivant_terminal_paste(t, &paste, &pasted) == BRIVANT_UNSAFE_PASTE && !pasted);
  paste.allow_unsafe = 1;
  /* Earlier replies are still in the buffer, so the pasted bytes are looked up from this offset. */
  const size_t before_paste = replies_len;
  CHECK(brivant_terminal_paste(t, &paste, &pasted) == BRIVANT_SUCCESS && pasted);
  CHECK(replies_len == before_paste + 8 && memcmp(replies + before_paste, "echo hi\r", 8) == 0);

  /* A double click selects a word. */
  const char* words = "\x1b[Hword here";
  brivant_terminal_vt_write(t, (const uint8_t*)words, strlen(words));
  BrivantSelectionGesture* gesture = NULL;
  BrivantSelectionGestureEvent* press = NULL;
  CHECK(brivant_selection_gesture_new(&allocator, &gesture) == 0);
  CHECK(brivant_selection_gesture_event_new(&allocator, &press, BRIVANT_SELECTION_GESTURE_PRESS) ==
        0);
  point.tag = BRIVANT_POINT_ACTIVE;
  /* Column 1 is the "o" of "word", so the selection has to reach out both ways, to columns 0 and
     3. */
  point.value.coord.x = 1;
  point.value.coord.y = 0;
  CHECK(brivant_terminal_grid_ref(t, &ref, point) == 0);
  CHECK(brivant_selection_gesture_event_set(press, BRIVANT_SELECTION_GESTURE_OPT_CELL, &ref) == 0);
  /* The presses are 200 apart, within the interval of 500, so the second counts as a double click.
     The first alone selects nothing and yields BRIVANT_NO_VALUE. */
  const uint64_t interval = 500, first = 1000, second = 1200;
  CHECK(brivant_selection_gesture_event_set(press, BRIVANT_SELECTION_GESTURE_OPT_REPEAT_INTERVAL,
                                            &interval) == 0);
  CHECK(brivant_selection_gesture_event_set(press, BRIVANT_SELECTION_GESTURE_OPT_TIME, &first) ==
        0);
  BrivantSelectionRange word;
  CHECK(brivant_selection_gesture_event(gesture, t, press, &word) == BRIVANT_NO_VALUE);
  CHECK(brivant_selection_gesture_event_set(press, BRIVANT_SELECTION_GESTURE_OPT_TIME, &second) ==
        0);
  CHECK(brivant_selection_gesture_event(gesture, t, press, &word) == 0);
  CHECK(word.size == 64 && word.start.x == 0 && word.end.x == 3 && !word.rectangle);
  brivant_selection_gesture_event_free(press);
  /* Takes the terminal as well, so it has to run while the terminal is still alive. */
  brivant_selection_gesture_free(gesture, t);

  /* A frame as an embedder draws it: the grid, then the text of every cell. */
  BrivantRenderState *rs = NULL;
  BrivantRenderRowIterator *row_it = NULL;
  BrivantRenderRowCells *cells = NULL;
  CHECK(brivant_render_state_new(&allocator, &rs) == 0);
  CHECK(brivant_render_state_row_iterator_new(&allocator, &row_it) == 0);
  CHECK(brivant_render_state_row_cells_new(&allocator, &cells) == 0);
  CHECK(brivant_render_state_update(rs, t) == 0);
  uint32_t dirty = 0;
  CHECK(brivant_render_state_get(rs, BRIVANT_RENDER_STATE_DATA_DIRTY, &dirty) == 0);
  CHECK(dirty == BRIVANT_RENDER_DIRTY_FULL);
  BrivantRenderColors colors;
  /* The size is filled in before the call; the rest of the struct is left for the getter to write. */
  colors.size = sizeof colors;
  CHECK(brivant_render_state_get(rs, BRIVANT_RENDER_STATE_DATA_COLORS, &colors) == 0);
  CHECK(brivant_render_state_get(rs, BRIVANT_RENDER_STATE_DATA_ROW_ITERATOR, &row_it) == 0);
  int row_count = 0, text_cells = 0;
  while (brivant_render_state_row_iterator_next(row_it)) {
    row_count++;
    CHECK(brivant_render_state_row_get(row_it, BRIVANT_RENDER_ROW_DATA_CELLS, &cells) == 0);
    while (brivant_render_state_row_cells_next(cells)) {
      uint8_t text[16];
      /* Set up anew for each cell, with the length at zero, so no text carries over from the cell
         before. */
      BrivantRenderUtf8 u = {text, sizeof text, 0};
      CHECK(brivant_render_state_row_cells_get(cells, BRIVANT_RENDER_CELL_DATA_UTF8, &u) == 0);
      if (u.len > 0) text_cells++;
    }
  }
  CHECK(row_count == 30 && text_cells > 0);
  /* After a clean, an update with no terminal output in between must report nothing dirty. */
  CHECK(brivant_render_state_clean(rs) == 0);
  CHECK(brivant_render_state_update(rs, t) == 0);
  CHECK(brivant_render_state_get(rs, BRIVANT_RENDER_STATE_DATA_DIRTY, &dirty) == 0 && dirty == 0);
  brivant_render_state_row_cells_free(cells);
  brivant_render_state_row_iterator_free(row_it);
  brivant_render_state_free(rs);

  /* A search through the caller's allocator: 100 rows of "line" (the top row, which the word
   * selection above rewrote, reads "line" again). */
  brivant_terminal_vt_write(t, (const uint8_t*)"\x1b[Hline", 7);
  BrivantSearch* search = NULL;
  CHECK(brivant_search_new(&allocator, &search, t) == BRIVANT_SUCCESS && search != NULL);
  /* Upper case on purpose: the rows hold "line", so the 100 matches also show that case is
     ignored. */
  const BrivantString query = {(const uint8_t*)"LINE", 4};
  CHECK(brivant_search_set(search, BRIVANT_SEARCH_OPT_QUERY, &query) == BRIVANT_SUCCESS);
  BrivantSearchStatus status = BRIVANT_SEARCH_RUNNING;
  /* The limit of 100 rounds turns a search that never completes into a failed check instead of a
     hang. The first round feeds the search before any tick, later ones only when the status asks
     for it. */
  for (int i = 0; i < 100 && status != BRIVANT_SEARCH_COMPLETE; i++) {
    if (status == BRIVANT_SEARCH_FEED_REQUIRED || i == 0) CHECK(brivant_search_feed(search) == 0);
    CHECK(brivant_search_tick(search, &status) == BRIVANT_SUCCESS);
  }
  CHECK(status == BRIVANT_SEARCH_COMPLETE);
  uint64_t matches = 0;
  CHECK(brivant_search_get(search, BRIVANT_SEARCH_DATA_TOTAL, &matches) == 0 && matches == 100);
  CHECK(brivant_search_set(search, BRIVANT_SEARCH_OPT_SELECT_NEXT, NULL) == BRIVANT_SUCCESS);
  BrivantSelectionRange found;
  CHECK(brivant_search_get(search, BRIVANT_SEARCH_DATA_SELECTED_MATCH, &found) == 0);
  /* The end column is inclusive, so four letters span a difference of 3. */
  CHECK(found.size == 64 && found.end.x == found.start.x + 3);
  /* A list without room makes the call fail, yet count still tells how many entries to allocate. */
  BrivantSearchMatchList list = {NULL, 0, 0};
  CHECK(brivant_search_get(search, BRIVANT_SEARCH_DATA_ALL_MATCHES, &list) ==
            BRIVANT_OUT_OF_SPACE &&
        list.count == 100);

  /* Freeing the terminal first detaches the search. */
  brivant_terminal_free(t);
  /* The search outlives its terminal: feeding it reports an error, and its own memory still has to
     be freed. */
  CHECK(brivant_search_feed(search) == BRIVANT_INVALID_VALUE);
  brivant_search_free(search);
  /* The first half proves that the caller's allocator was used at all, the second that every block
     went back. */
  CHECK(allocs > 0 && allocs == frees);
  puts("c api ok");
  return 0;
}
