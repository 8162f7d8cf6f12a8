// The whole public C interface driven by the input, as an embedder would use it: a terminal on a
// counting allocator, program output written in pieces, resizes (1x1 and 500x300 among them),
// the viewport moved with every tag, select-all and formatting in every kind, options set and
// read back, queries, grid references, and every callback installed and answering. Checks: no
// allocation outlives the terminal, every reply carries its 0 byte, options read back as set,
// formatted buffers are NULL exactly when empty.
#include <brivant/vt.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The trap ends the process on the spot, so the fuzzer keeps the input that led here, and unlike
// assert it stays active when NDEBUG is defined.
[[noreturn]] void fault() { __builtin_trap(); }
void check(bool ok) {
  if (!ok) fault();
}

// Reads the input front to back; past the end every byte is 0.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  // This is what ends the main loop. byte() cannot signal the end, since a real 0 and a read past
  // the end look alike.
  bool more() const { return at < size; }
  // An operation cut off by the end of the input still decodes, with zeros for its missing bytes,
  // so the callers need no end test of their own.
  uint8_t byte() { return at < size ? data[at++] : 0; }
  // Up to n bytes in place (fewer at the end).
  const uint8_t* bytes(size_t& n) {
    // n goes in as the wish and comes out as the length granted: with 3 bytes left, 10 becomes 3.
    // The subtraction cannot wrap, because byte() and bytes() never move at beyond size.
    if (n > size - at) n = size - at;
    const uint8_t* p = data + at;
    at += n;
    return p;
  }
};

// ---- A counting allocator behind the C record ----------------------------------------------

struct Counts {
  // Live blocks and the sum of their requested lengths. Both must be back at 0 once the terminal
  // is freed.
  size_t blocks = 0;
  size_t bytes = 0;
};

// The alignment arrives as a power of two exponent, so 4 means 16 bytes. Alignments that malloc
// already guarantees go to malloc, larger ones to posix_memalign.
void* cAlloc(void* ctx, size_t len, uint8_t alignment, size_t) {
  const size_t a = size_t{1} << alignment;
  void* p = nullptr;
  if (a <= alignof(std::max_align_t)) {
    // malloc(0) may return NULL, which would pass for an exhausted heap, so one byte is requested.
    // The count below still uses the real len of 0.
    p = std::malloc(len == 0 ? 1 : len);
  } else if (posix_memalign(&p, a, len == 0 ? a : len) != 0) {
    // The content of p is not relied on after a failed posix_memalign; NULL is the one failure
    // value the code below tests for.
    p = nullptr;
  }
  if (p != nullptr) {
    static_cast<Counts*>(ctx)->blocks++;
    // Counts the length asked for, not the padded one, because cFree subtracts the length it is
    // given and the two must cancel out.
    static_cast<Counts*>(ctx)->bytes += len;
  }
  return p;
}
// Shrinking leaves the block where it is and lowers only the byte count, so the later free has to
// pass new_len. Growing is refused, as malloc tells nothing about room behind the block.
bool cResize(void* ctx, void*, size_t len, uint8_t, size_t new_len, size_t) {
  if (new_len > len) return false;
  static_cast<Counts*>(ctx)->bytes -= len - new_len;
  return true;
}
// NULL declines the move, and the counts stay as they are.
void* cRemap(void*, void*, size_t, uint8_t, size_t, size_t) { return nullptr; }
void cFree(void* ctx, void* p, size_t len, uint8_t, size_t) {
  check(p != nullptr);
  auto& c = *static_cast<Counts*>(ctx);
  // Tested before the subtractions, so that a surplus free or too large a length traps here
  // instead of wrapping the counters round to huge values.
  check(c.blocks > 0 && c.bytes >= len);
  c.blocks--;
  c.bytes -= len;
  // free takes blocks from malloc and posix_memalign alike, so the alignment need not be known
  // here.
  std::free(p);
}
constexpr BrivantCAllocatorVTable kVTable{cAlloc, cResize, cRemap, cFree};

// ---- Callbacks -------------------------------------------------------------------------------

// What the callbacks answer, set by the input.
struct State {
  uint8_t answers = 0;  // bit 0 size, 1 colour scheme, 2 device attributes, 3 xtversion
  uint8_t enquiry_len = 0;
  uint8_t feature_count = 0;
  uint8_t clipboard_status = 0;
  size_t replies = 0;
  // volatile keeps the compiler from dropping the sums, and with them the reads that touch()
  // exists to make.
  volatile uint32_t touched = 0;
};

// Valid only while the userdata option holds the State of the running input. The entry point sets
// it before any callback is installed, and opSet never sets it to anything else.
State& stateOf(void* ud) { return *static_cast<State*>(ud); }

// Reads every byte handed out, so that the sanitizer sees a stale or short view.
void touch(void* ud, const uint8_t* p, size_t n) {
  // An empty view may carry any pointer, NULL included, so the pointer is checked only when there
  // are bytes to read.
  if (n == 0) return;
  check(p != nullptr);
  uint32_t sum = 0;
  for (size_t i = 0; i < n; i++) sum += p[i];
  stateOf(ud).touched = stateOf(ud).touched + sum;
}

constexpr char kText[] = "the answerback text of the terminal, long enough for any length...";

void writePty(BrivantTerminal*, void* ud, const uint8_t* data, size_t len) {
  // The 0 byte sits just behind the counted bytes and is not part of len.
  check(data != nullptr && data[len] == 0);
  touch(ud, data, len);
  stateOf(ud).replies++;
}
void notify(BrivantTerminal*, void*) {}
BrivantString enquiry(BrivantTerminal*, void* ud) {
  // sizeof kText counts the closing 0, so the remainder reaches at most the full text without it.
  // A length of 0 is answered with a NULL pointer.
  const size_t n = stateOf(ud).enquiry_len % sizeof kText;
  return BrivantString{n ? reinterpret_cast<const uint8_t*>(kText) : nullptr, n};
}
BrivantString xtversion(BrivantTerminal*, void* ud) {
  // Only the first 12 bytes, "the answerba", are handed out, so no 0 byte follows the view.
  if (stateOf(ud).answers & 8) return BrivantString{reinterpret_cast<const uint8_t*>(kText), 12};
  return BrivantString{nullptr, 0};
}
bool sizeReport(BrivantTerminal*, void* ud, BrivantSizeReport* out) {
  *out = BrivantSizeReport{24, 80, 9, 18};
  // The record is filled in either way; bit 0 decides only whether the answer counts.
  return stateOf(ud).answers & 1;
}
// Bit 4 is the value reported and bit 1 whether there is an answer: 0x12 gives 1 and true, 0x10
// gives 1 and false.
bool colorScheme(BrivantTerminal*, void* ud, uint32_t* out) {
  *out = stateOf(ud).answers >> 4 & 1;
  return stateOf(ud).answers & 2;
}
bool deviceAttributes(BrivantTerminal*, void* ud, BrivantDeviceAttributes* out) {
  const State& s = stateOf(ud);
  // Runs from 60 to 65; a feature_count of 255 gives 63.
  out->conformance_level = 60 + s.feature_count % 6;
  // All 64 slots are filled, with 1, 8, 15 up to 442, since the count below can be anything up to
  // 255.
  for (uint16_t i = 0; i < 64; i++) out->features[i] = static_cast<uint16_t>(i * 7 + 1);
  out->feature_count = s.feature_count;  // above 64 counts as 64
  out->device_type = 41;
  out->firmware_version = s.feature_count;
  out->rom_cartridge = 0;
  out->unit_id = 0xDEADBEEF;
  return s.answers & 4;
}
// Reads every view of the request, then answers through the request's own reply function before
// returning, so the local reply record is still alive during the call.
void clipboardWrite(BrivantTerminal*, void* ud, const BrivantClipboardWriteRequest* r) {
  check(r->entry_count == 0 || r->entries != nullptr);
  for (uint64_t i = 0; i < r->entry_count; i++) {
    touch(ud, r->entries[i].mime, r->entries[i].mime_len);
    touch(ud, r->entries[i].data, r->entries[i].data_len);
  }
  touch(ud, r->name, r->name_len);
  BrivantClipboardWriteReply reply{};
  // One byte feeds both fields: 0x15 is 21, which gives status 0 and, through bit 4, remember set.
  reply.status = stateOf(ud).clipboard_status % 7;
  reply.remember = stateOf(ud).clipboard_status & 0x10;
  r->reply(r, &reply);
}
// Answers with arrays that live on this stack frame, so the reply has to be made before returning.
// The fields share the bits of clipboard_status: 0xB0 gives status 2, one entry, one available
// type and remember set.
void clipboardRead(BrivantTerminal*, void* ud, const BrivantClipboardReadRequest* r) {
  for (uint64_t i = 0; i < r->mime_type_count; i++) {
    touch(ud, r->mime_types[i].ptr, r->mime_types[i].len);
  }
  touch(ud, r->name, r->name_len);
  static const uint8_t kMime[] = "text/plain";
  const BrivantClipboardEntry entries[2] = {
      {kMime, 10, reinterpret_cast<const uint8_t*>(kText), 20},
      {kMime, 10, nullptr, 0},
  };
  const BrivantString types[2] = {{kMime, 10}, {kMime, 4}};
  BrivantClipboardReadReply reply{};
  reply.status = stateOf(ud).clipboard_status % 6;
  reply.entries = entries;
  // Bits 5 and 6 give 0 to 3, and the next line cuts 3 down to 2, the length of entries.
  reply.entry_count = stateOf(ud).clipboard_status >> 5 & 3;
  if (reply.entry_count > 2) reply.entry_count = 2;
  reply.available_types = types;
  reply.available_type_count = stateOf(ud).clipboard_status >> 7;
  reply.remember = stateOf(ud).clipboard_status & 0x10;
  r->reply(r, &reply);
}
void desktopNotification(BrivantTerminal*, void* ud, const BrivantDesktopNotification* n) {
  touch(ud, n->title, n->title_len);
  touch(ud, n->body, n->body_len);
}
void progressReport(BrivantTerminal*, void*, const BrivantProgressReport* r) {
  // -1 is accepted besides 0 to 100, so progress has to be compared as a signed number.
  check(r->state <= BRIVANT_PROGRESS_PAUSE && r->progress >= -1 && r->progress <= 100);
}
void unknownSequence(BrivantTerminal*, void* ud, const BrivantUnknownSequence* s) {
  check(s->kind <= 1);
  touch(ud, s->data, s->data_len);
}
void renderHold(BrivantTerminal*, void*, bool) {}
void semanticPrompt(BrivantTerminal*, void* ud, const BrivantSemanticPromptEvent* e) {
  check(e->kind >= BRIVANT_SEMANTIC_PROMPT_START && e->kind <= BRIVANT_SEMANTIC_COMMAND_END);
  touch(ud, e->command, e->command_len);
  touch(ud, e->error, e->error_len);
}
void programStatus(BrivantTerminal*, void* ud, const BrivantProgramStatusReport* r) {
  touch(ud, r->id, r->id_len);
  touch(ud, r->app, r->app_len);
  touch(ud, r->title, r->title_len);
  touch(ud, r->message, r->message_len);
  check(r->title_len <= 192 && r->message_len <= 2048);
}
void resizeWindow(BrivantTerminal*, void*, const BrivantResizeWindowRequest*) {}

// The option setter takes a const void*, to which a function pointer does not convert implicitly.
// Its bytes are copied instead, which needs both pointer kinds to have the same size, hence the
// assertion.
template <class Fn>
const void* fnValue(Fn fn) {
  const void* value;
  static_assert(sizeof value == sizeof fn);
  std::memcpy(&value, &fn, sizeof value);
  return value;
}

// Every callback option with our function for it.
struct CallbackSlot {
  uint32_t option;
  const void* fn;
};
const CallbackSlot* callbackSlots(size_t& n) {
  // Built on the first call, as fnValue is not a constant expression. Being static, the table
  // outlives the call that returns it. opSet also uses it to tell callback options from the
  // others.
  static const CallbackSlot kSlots[] = {
      {BRIVANT_TERMINAL_OPT_WRITE_PTY, fnValue(&writePty)},
      {BRIVANT_TERMINAL_OPT_BELL, fnValue(&notify)},
      {BRIVANT_TERMINAL_OPT_ENQUIRY, fnValue(&enquiry)},
      {BRIVANT_TERMINAL_OPT_XTVERSION, fnValue(&xtversion)},
      {BRIVANT_TERMINAL_OPT_TITLE_CHANGED, fnValue(&notify)},
      {BRIVANT_TERMINAL_OPT_SIZE, fnValue(&sizeReport)},
      {BRIVANT_TERMINAL_OPT_COLOR_SCHEME, fnValue(&colorScheme)},
      {BRIVANT_TERMINAL_OPT_DEVICE_ATTRIBUTES, fnValue(&deviceAttributes)},
      {BRIVANT_TERMINAL_OPT_PWD_CHANGED, fnValue(&notify)},
      {BRIVANT_TERMINAL_OPT_CLIPBOARD_WRITE, fnValue(&clipboardWrite)},
      {BRIVANT_TERMINAL_OPT_DESKTOP_NOTIFICATION, fnValue(&desktopNotification)},
      {BRIVANT_TERMINAL_OPT_PROGRESS_REPORT, fnValue(&progressReport)},
      {BRIVANT_TERMINAL_OPT_UNKNOWN_SEQUENCE, fnValue(&unknownSequence)},
      {BRIVANT_TERMINAL_OPT_CLIPBOARD_READ, fnValue(&clipboardRead)},
      {BRIVANT_TERMINAL_OPT_RENDER_HOLD, fnValue(&renderHold)},
      {BRIVANT_TERMINAL_OPT_SEMANTIC_PROMPT, fnValue(&semanticPrompt)},
      {BRIVANT_TERMINAL_OPT_RESET, fnValue(&notify)},
      {BRIVANT_TERMINAL_OPT_PROGRAM_STATUS, fnValue(&programStatus)},
      {BRIVANT_TERMINAL_OPT_RESIZE_WINDOW, fnValue(&resizeWindow)},
  };
  n = sizeof kSlots / sizeof kSlots[0];
  return kSlots;
}

// ---- Operations ------------------------------------------------------------------------------

struct Session {
  // The session owns none of its three pointers; they belong to the entry point, which frees the
  // terminal itself.
  BrivantTerminal* t;
  const BrivantCAllocator* alloc;
  State* state;
};

// Sizes worth reaching on purpose; other resizes take their dimensions from the input.
constexpr uint16_t kSizes[][2] = {{1, 1},  {500, 300}, {80, 24}, {2, 1},
                                  {1, 40}, {132, 50},  {10, 5},  {300, 2}};

void opResize(Session& s, Reader& r) {
  const uint8_t a = r.byte();
  uint16_t cols, rows;
  // Half of the values of a pick from the table by their low three bits, the rest read 1 to 256
  // columns and 1 to 64 rows. With a = 33 the size is 500x300 and the last two arguments of the
  // resize are 3 and 6.
  if (a % 16 < 8) {
    cols = kSizes[a % 8][0];
    rows = kSizes[a % 8][1];
  } else {
    cols = static_cast<uint16_t>(1 + r.byte());
    rows = static_cast<uint16_t>(1 + r.byte() % 64);
  }
  const BrivantResultCode rc = brivant_terminal_resize(s.t, cols, rows, 1 + a / 16, 2 + a / 8);
  check(rc == BRIVANT_SUCCESS || rc == BRIVANT_OUT_OF_MEMORY);
  // The size is compared only after a success; nothing is demanded of it when memory ran out.
  if (rc == BRIVANT_SUCCESS) {
    uint16_t got = 0;
    check(brivant_terminal_get(s.t, BRIVANT_TERMINAL_DATA_COLUMNS, &got) == BRIVANT_SUCCESS);
    check(got == cols);
    check(brivant_terminal_get(s.t, BRIVANT_TERMINAL_DATA_ROWS, &got) == BRIVANT_SUCCESS);
    check(got == rows);
  }
}

void opScroll(Session& s, Reader& r) {
  const uint8_t tag = r.byte();
  const int8_t v = static_cast<int8_t>(r.byte());
  BrivantScrollViewport sv{};
  sv.tag = tag % 6 == 5 ? 77 : tag % 6;  // 77: an unknown tag does nothing
  if (sv.tag == BRIVANT_SCROLL_VIEWPORT_ROW) {
    // Bit 7 selects rows within 255 of the largest 64-bit number, to reach overflow in the row
    // arithmetic. Otherwise the row is 0 to 765 in steps of 3. The cast back to uint8_t keeps a
    // negative v from turning into a huge row by itself.
    sv.value.row = tag & 0x80 ? UINT64_MAX - static_cast<uint8_t>(v)
                              : static_cast<uint64_t>(static_cast<uint8_t>(v)) * 3;
  } else {
    // With bit 7 the delta reaches from -128000000 to 127000000, otherwise from -128 to 127.
    sv.value.delta = tag & 0x80 ? int64_t{v} * 1000000 : v;
  }
  brivant_terminal_scroll_viewport(s.t, sv);
  BrivantScrollbar bar{};
  check(brivant_terminal_get(s.t, BRIVANT_TERMINAL_DATA_SCROLLBAR, &bar) == BRIVANT_SUCCESS);
  // The visible part must lie inside the total wherever the scroll went, the extreme rows and
  // deltas included.
  check(bar.offset + bar.len <= bar.total);
  bool at_bottom = false;
  check(brivant_terminal_get(s.t, BRIVANT_TERMINAL_DATA_VIEWPORT_AT_BOTTOM, &at_bottom) ==
        BRIVANT_SUCCESS);
  if (sv.tag == BRIVANT_SCROLL_VIEWPORT_BOTTOM) check(at_bottom);
}

// Formats once and checks the outcome. A NULL sel leaves the choice to the terminal's own
// selection, so finding nothing to format is an accepted result.
void format(Session& s, uint32_t kind, bool join, bool trim, const BrivantSelectionRange* sel) {
  BrivantSelectionFormatOptions o{};
  o.size = sizeof o;
  o.kind = kind;
  o.join_wrapped = join;
  o.trim_trailing = trim;
  o.selection = sel;
  uint8_t* out = reinterpret_cast<uint8_t*>(&o);  // any non-NULL value: must be replaced
  // Like the pointer above, a marker that a failing call has to overwrite, here with 0.
  size_t len = 12345;
  const BrivantResultCode rc = brivant_terminal_selection_format_alloc(s.t, s.alloc, &out, &len, o);
  if (rc != BRIVANT_SUCCESS) {
    check(out == nullptr && len == 0);
    check(rc == BRIVANT_OUT_OF_MEMORY || rc == BRIVANT_NO_VALUE ||
          (rc == BRIVANT_INVALID_VALUE && kind > BRIVANT_FORMAT_HTML));
    return;
  }
  // Reached only on success, so an unknown kind such as 7 must not get this far.
  check(kind <= BRIVANT_FORMAT_HTML);
  check((out == nullptr) == (len == 0));
  touch(s.state, out, len);
  // Length and allocator are those of the allocation, or the counts would not cancel out. out is
  // NULL for an empty result, and cFree traps if that NULL is ever passed on to it.
  brivant_free(s.alloc, out, len);
}

void opSelectFormat(Session& s, Reader& r) {
  // Bits 0 and 1 are the kind, with 3 turned into the unknown 7, bit 2 is join, bit 3 trim, bits 4
  // and 5 the source and bit 6 the rectangle. 0x59 is kind 1, trimmed, source 1, as a rectangle.
  const uint8_t a = r.byte();
  const uint32_t kind = a % 4 == 3 ? 7 : a % 4;
  const bool join = a & 4, trim = a & 8;
  const unsigned source = a >> 4 & 3;
  BrivantSelectionRange all{};
  all.size = sizeof all;
  // Select-all reads every cell: only where its range is used.
  const BrivantResultCode rc =
      source < 2 ? brivant_terminal_select_all(s.t, &all) : BRIVANT_NO_VALUE;
  check(rc == BRIVANT_SUCCESS || rc == BRIVANT_NO_VALUE);
  // A range reported as found must name a cell at both ends, since it is passed back to the
  // terminal below.
  if (rc == BRIVANT_SUCCESS) check(all.start.node != nullptr && all.end.node != nullptr);
  switch (source) {
    case 0:
      if (rc == BRIVANT_SUCCESS) {
        all.rectangle = a & 0x40;
        format(s, kind, join, trim, &all);
      }
      break;
    case 1:
      // As the terminal's own selection, then formatted from it.
      if (rc == BRIVANT_SUCCESS) {
        all.rectangle = a & 0x40;
        const BrivantResultCode set =
            brivant_terminal_set(s.t, BRIVANT_TERMINAL_OPT_SELECTION, &all);
        check(set == BRIVANT_SUCCESS || set == BRIVANT_OUT_OF_MEMORY);
        if (set == BRIVANT_SUCCESS) {
          BrivantSelectionRange back{};
          back.size = sizeof back;
          // Only the presence of a selection is checked; the range read back is not compared with
          // the one set.
          check(brivant_terminal_get(s.t, BRIVANT_TERMINAL_DATA_SELECTION, &back) ==
                BRIVANT_SUCCESS);
        }
      }
      // Runs even if select-all found nothing or the set failed, and then works on whatever
      // selection the terminal holds.
      format(s, kind, join, trim, nullptr);
      break;
    case 2:
      format(s, kind, join, trim, nullptr);
      break;
    case 3:
      // NULL clears the selection, after which reading it must report no value rather than an
      // empty range.
      check(brivant_terminal_set(s.t, BRIVANT_TERMINAL_OPT_SELECTION, nullptr) == BRIVANT_SUCCESS);
      {
        BrivantSelectionRange back{};
        back.size = sizeof back;
        check(brivant_terminal_get(s.t, BRIVANT_TERMINAL_DATA_SELECTION, &back) ==
              BRIVANT_NO_VALUE);
      }
      format(s, kind, join, trim, nullptr);
      break;
  }
}

// A cell named by a point, optionally made the selection's other end.
void opGridRef(Session& s, Reader& r) {
  const uint8_t tag = r.byte();
  BrivantPoint p{};
  // A remainder of 4 becomes 9, so tags outside 0 to 3 are tried too.
  p.tag = tag % 5 == 4 ? 9 : tag % 5;
  p.value.coord.x = r.byte();
  p.value.coord.y = static_cast<uint32_t>(r.byte()) | static_cast<uint32_t>(r.byte()) << 8;
  BrivantGridRef ref{};
  ref.size = sizeof ref;
  const BrivantResultCode rc = brivant_terminal_grid_ref(s.t, &ref, p);
  check(rc == BRIVANT_SUCCESS || rc == BRIVANT_INVALID_VALUE);
  // The output is optional: without it the call must judge the point just the same.
  check(brivant_terminal_grid_ref(s.t, nullptr, p) == rc);
  if (rc != BRIVANT_SUCCESS) return;
  check(ref.node != nullptr);
  if (tag & 0x80) {
    BrivantSelectionRange all{};
    all.size = sizeof all;
    if (brivant_terminal_select_all(s.t, &all) != BRIVANT_SUCCESS) return;
    // Only the end is replaced; the start stays where select-all put it. ref is used before any
    // further write or resize can change the grid it points into.
    all.end = ref;
    all.rectangle = tag & 0x40;
    const BrivantResultCode set = brivant_terminal_set(s.t, BRIVANT_TERMINAL_OPT_SELECTION, &all);
    check(set == BRIVANT_SUCCESS || set == BRIVANT_OUT_OF_MEMORY);
  }
}

// opSet and opGet pick an entry with one byte modulo the length, so modes can be added freely up
// to 256 entries.
constexpr uint16_t kModes[] = {1,          6,           7,          25,         47,   1000, 1002,
                               1003,       1004,        1006,       1047,       1049, 2004, 2026,
                               2027,       2031,        2048,       69,         3,    5,    1234,
                               0x8000 | 4, 0x8000 | 20, 0x8000 | 2, 0x8000 | 99};

// Even an empty string must come back with a non-NULL pointer. memcmp is skipped for length 0,
// since p may then be NULL.
bool sameString(Session& s, uint32_t kind, const uint8_t* p, size_t n) {
  BrivantString got{};
  check(brivant_terminal_get(s.t, kind, &got) == BRIVANT_SUCCESS);
  check(got.ptr != nullptr);
  return got.len == n && (n == 0 || std::memcmp(got.ptr, p, n) == 0);
}

// Builds the value for one option in a raw buffer, sets it, and reads it back where a matching
// query is used. The cases must consume their input bytes even when NULL is passed, except the
// selection, which reads none.
void opSet(Session& s, Reader& r) {
  const uint32_t option = r.byte() % 50;  // 48 and 49 are unknown
  const uint8_t f = r.byte();
  // 0xFF passes NULL instead of a value. The userdata and callback cases assign arg themselves and
  // so override this.
  const bool null = f == 0xFF;
  // Large enough for the palette and aligned for 64-bit numbers and pointers. The zero fill gives
  // the options without a case of their own defined bytes to read.
  alignas(8) uint8_t value[sizeof(BrivantRgbPalette) + 8] = {};
  const void* arg = null ? nullptr : value;
  BrivantString str{};
  switch (option) {
    case BRIVANT_TERMINAL_OPT_USERDATA:
      arg = s.state;  // the callbacks need it
      break;
    case BRIVANT_TERMINAL_OPT_TITLE:
    case BRIVANT_TERMINAL_OPT_PWD:
    case BRIVANT_TERMINAL_OPT_SCREEN_TEXT:
    case BRIVANT_TERMINAL_OPT_TERMINAL_NAME: {
      size_t n = r.byte();
      // Allows up to 1275 bytes, more than a single length byte could ask for.
      if (option == BRIVANT_TERMINAL_OPT_SCREEN_TEXT) n *= 5;
      // The order matters: bytes() may shorten n, so the length is taken only afterwards.
      str.ptr = r.bytes(n);
      str.len = n;
      // Bit 6 forces an empty string, and bit 5 then chooses between a NULL pointer and a real
      // one, as both forms must be handled.
      if (f & 0x40) str = BrivantString{f & 0x20 ? nullptr : str.ptr, 0};
      std::memcpy(value, &str, sizeof str);
      break;
    }
    case BRIVANT_TERMINAL_OPT_FOREGROUND:
    case BRIVANT_TERMINAL_OPT_BACKGROUND:
    case BRIVANT_TERMINAL_OPT_CURSOR_COLOR: {
      // Braces evaluate their elements from left to right, so the three reads happen in a fixed
      // order and an input always replays the same colour.
      const BrivantRgb rgb{r.byte(), r.byte(), r.byte()};
      std::memcpy(value, &rgb, sizeof rgb);
      break;
    }
    case BRIVANT_TERMINAL_OPT_PALETTE: {
      const uint8_t seed = r.byte();
      BrivantRgbPalette pal;
      for (int i = 0; i < 256; i++) {
        // The casts wrap modulo 256: seed 3 and i = 100 give 44, 103 and 103. One input byte thus
        // yields a whole palette.
        pal.colors[i] = BrivantRgb{static_cast<uint8_t>(i * seed), static_cast<uint8_t>(i + seed),
                                   static_cast<uint8_t>(seed ^ i)};
      }
      std::memcpy(value, &pal, sizeof pal);
      break;
    }
    case BRIVANT_TERMINAL_OPT_IMAGE_LIMIT:
    case BRIVANT_TERMINAL_OPT_APC_LIMIT:
    case BRIVANT_TERMINAL_OPT_KITTY_APC_LIMIT:
    case BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES:
    case BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS:
    case BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT:
    case BRIVANT_TERMINAL_OPT_UNKNOWN_CAPTURE_LIMIT:
    case BRIVANT_TERMINAL_OPT_KITTY_CLIPBOARD_LIMIT: {
      // Widened before the shift, which goes up to 33. f = 54 shifts by 20, so a byte of 1 becomes
      // 1048576, and small, ordinary and very large limits are all reached.
      const uint64_t v = uint64_t{r.byte()} << (f % 34);
      std::memcpy(value, &v, sizeof v);
      break;
    }
    case BRIVANT_TERMINAL_OPT_CURSOR_STYLE: {
      const uint32_t v = f % 5;
      std::memcpy(value, &v, sizeof v);
      break;
    }
    case BRIVANT_TERMINAL_OPT_CHECKSUM_EXTENSIONS:
      value[0] = f % 40;
      break;
    case BRIVANT_TERMINAL_OPT_MODE_DEFAULT:
    case BRIVANT_TERMINAL_OPT_MODE: {
      const BrivantModeValue mv{kModes[r.byte() % (sizeof kModes / sizeof kModes[0])],
                                static_cast<bool>(f & 1)};
      std::memcpy(value, &mv, sizeof mv);
      break;
    }
    case BRIVANT_TERMINAL_OPT_SELECTION: {
      // arg is already NULL here, so this clears the selection without running select-all.
      if (null) break;
      BrivantSelectionRange all{};
      all.size = sizeof all;
      if (brivant_terminal_select_all(s.t, &all) != BRIVANT_SUCCESS) {
        // With nothing to select, the selection is cleared instead of passing a range that names
        // no cells.
        arg = nullptr;
      } else {
        all.rectangle = f & 1;
        std::memcpy(value, &all, sizeof all);
      }
      break;
    }
    default: {
      size_t n = 0;
      const CallbackSlot* slots = callbackSlots(n);
      bool is_callback = false;
      for (size_t i = 0; i < n; i++) {
        if (slots[i].option == option) {
          // Bit 0 installs or removes the callback. 0xFF has that bit set, so it installs too.
          arg = f & 1 ? slots[i].fn : nullptr;
          is_callback = true;
        }
      }
      if (!is_callback) value[0] = f & 1;  // the boolean options; the rest take anything
      break;
    }
  }
  const BrivantResultCode rc = brivant_terminal_set(s.t, option, arg);
  check(rc == BRIVANT_SUCCESS || rc == BRIVANT_INVALID_VALUE || rc == BRIVANT_OUT_OF_MEMORY);
  if (option >= 48) check(rc == BRIVANT_INVALID_VALUE);
  // Without a stored value there is nothing to compare, except that a title set to NULL must read
  // back as empty.
  if (rc != BRIVANT_SUCCESS || arg == nullptr) {
    if (rc == BRIVANT_SUCCESS && option == BRIVANT_TERMINAL_OPT_TITLE) {
      check(sameString(s, BRIVANT_TERMINAL_DATA_TITLE, nullptr, 0));
    }
    return;
  }
  // What can be read back must read back as set.
  switch (option) {
    case BRIVANT_TERMINAL_OPT_TITLE:
      check(sameString(s, BRIVANT_TERMINAL_DATA_TITLE, str.ptr, str.len));
      break;
    case BRIVANT_TERMINAL_OPT_PWD:
      check(sameString(s, BRIVANT_TERMINAL_DATA_PWD, str.ptr, str.len));
      break;
    case BRIVANT_TERMINAL_OPT_SCREEN_TEXT:
      check(sameString(s, BRIVANT_TERMINAL_DATA_SCREEN_TEXT, str.ptr, str.len));
      break;
    case BRIVANT_TERMINAL_OPT_FOREGROUND:
    case BRIVANT_TERMINAL_OPT_BACKGROUND:
    case BRIVANT_TERMINAL_OPT_CURSOR_COLOR: {
      BrivantRgb got{};
      // Relies on the three colour options and their three queries being numbered consecutively in
      // the same order; the distance from the foreground option carries over to the query.
      const uint32_t kind =
          BRIVANT_TERMINAL_DATA_DEFAULT_FOREGROUND + (option - BRIVANT_TERMINAL_OPT_FOREGROUND);
      check(brivant_terminal_get(s.t, kind, &got) == BRIVANT_SUCCESS);
      check(std::memcmp(&got, value, sizeof got) == 0);
      break;
    }
    case BRIVANT_TERMINAL_OPT_PALETTE: {
      BrivantRgbPalette got{};
      check(brivant_terminal_get(s.t, BRIVANT_TERMINAL_DATA_DEFAULT_PALETTE, &got) ==
            BRIVANT_SUCCESS);
      check(std::memcmp(&got, value, sizeof got) == 0);
      break;
    }
    case BRIVANT_TERMINAL_OPT_MODE:
    // A new default is expected to show in the current mode as well, so both options share this
    // check.
    case BRIVANT_TERMINAL_OPT_MODE_DEFAULT: {
      BrivantModeValue mv;
      std::memcpy(&mv, value, sizeof mv);
      const bool want = mv.value;
      // Starts from the opposite of the expected value, so a query that succeeds without writing
      // is caught. The mode number stays in the record, as it tells the query which mode to read.
      mv.value = !want;
      check(brivant_terminal_get(s.t, BRIVANT_TERMINAL_DATA_MODE, &mv) == BRIVANT_SUCCESS);
      check(mv.value == want);
      break;
    }
    case BRIVANT_TERMINAL_OPT_KITTY_CLIPBOARD_LIMIT: {
      uint64_t got = 0;
      check(brivant_terminal_get(s.t, BRIVANT_TERMINAL_DATA_KITTY_CLIPBOARD_LIMIT, &got) ==
            BRIVANT_SUCCESS);
      check(std::memcmp(&got, value, sizeof got) == 0);
      break;
    }
    default:
      break;
  }
}

void opGet(Session& s, Reader& r) {
  const uint32_t kind = r.byte() % 46;  // 0, 43, 44 and 45 are unknown
  // Serves as input as well as output: the kinds below read a mode number or a size from its start
  // before writing their result.
  alignas(8) uint8_t out[sizeof(BrivantRgbPalette) + 64] = {};
  if (kind == BRIVANT_TERMINAL_DATA_MODE) {
    const BrivantModeValue mv{kModes[r.byte() % (sizeof kModes / sizeof kModes[0])], false};
    std::memcpy(out, &mv, sizeof mv);
  } else if (kind == BRIVANT_TERMINAL_DATA_MEMORY_USAGE) {
    // An even byte gives 112, an odd one 120, as % and * bind before +.
    const uint64_t n = 112 + r.byte() % 2 * 8;
    std::memcpy(out, &n, sizeof n);
  } else if (kind == BRIVANT_TERMINAL_DATA_SELECTION) {
    const uint64_t n = sizeof(BrivantSelectionRange);
    std::memcpy(out, &n, sizeof n);
  }
  const BrivantResultCode rc = brivant_terminal_get(s.t, kind, out);
  check(rc == BRIVANT_SUCCESS || rc == BRIVANT_NO_VALUE || rc == BRIVANT_INVALID_VALUE);
  if (kind == 0 || kind > BRIVANT_TERMINAL_DATA_MEMORY_USAGE) check(rc == BRIVANT_INVALID_VALUE);
  // A missing output must be refused for known and unknown kinds alike.
  check(brivant_terminal_get(s.t, kind, nullptr) == BRIVANT_INVALID_VALUE);
  if (rc != BRIVANT_SUCCESS) return;
  if (kind == BRIVANT_TERMINAL_DATA_TITLE || kind == BRIVANT_TERMINAL_DATA_PWD ||
      kind == BRIVANT_TERMINAL_DATA_SCREEN_TEXT) {
    BrivantString str;
    std::memcpy(&str, out, sizeof str);
    check(str.ptr != nullptr);
    touch(s.state, str.ptr, str.len);
  }
}

void opConfig(Session& s, Reader& r) {
  const uint8_t a = r.byte();
  // The answers change on every call, even if a leaves the callbacks as they are, and apply from
  // the next callback on.
  s.state->answers = r.byte();
  s.state->enquiry_len = r.byte();
  s.state->feature_count = r.byte();
  s.state->clipboard_status = r.byte();
  size_t n = 0;
  const CallbackSlot* slots = callbackSlots(n);
  for (size_t i = 0; i < n; i++) {
    // Bit 0 installs every callback, bit 1 removes every one but write_pty.
    if (a & 1) check(brivant_terminal_set(s.t, slots[i].option, slots[i].fn) == BRIVANT_SUCCESS);
    // With both bits set each callback is installed and at once removed again, which leaves
    // writePty as the only one.
    if ((a & 2) && slots[i].option != BRIVANT_TERMINAL_OPT_WRITE_PTY) {
      check(brivant_terminal_set(s.t, slots[i].option, nullptr) == BRIVANT_SUCCESS);
    }
  }
}

}  // namespace

// Everything the run uses is local, so no input affects the next one. alloc, counts and state are
// declared outside the loop and must outlive the terminal, which holds pointers to them until it
// is freed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  Counts counts;
  const BrivantCAllocator alloc{&counts, &kVTable};
  State state;
  BrivantTerminal* t = nullptr;
  const uint16_t cols = static_cast<uint16_t>(1 + r.byte() % 120);
  const uint16_t rows = static_cast<uint16_t>(1 + r.byte() % 50);
  if (brivant_terminal_new(&alloc, &t, cols, rows) != BRIVANT_SUCCESS) fault();
  check(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_USERDATA, &state) == BRIVANT_SUCCESS);
  check(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_WRITE_PTY, fnValue(&writePty)) ==
        BRIVANT_SUCCESS);
  // Limits the scrollback to 1 MiB at the start; later opSet calls may change it.
  const uint64_t scrollback = 1 << 20;
  check(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &scrollback) ==
        BRIVANT_SUCCESS);
  Session s{t, &alloc, &state};
  int ops = 0;
  // At most 400 operations run, which bounds the time one input can take, since a single byte can
  // trigger a resize or a select-all over the whole grid.
  while (r.more() && ops++ < 400) {
    switch (r.byte() % 8) {
      case 0: {
        // Pieces of 0 to 255 bytes, so escape sequences and UTF-8 characters get split between
        // writes, with other operations in between.
        size_t n = r.byte();
        const uint8_t* p = r.bytes(n);
        brivant_terminal_vt_write(t, p, n);
        break;
      }
      case 1:
        opResize(s, r);
        break;
      case 2:
        opScroll(s, r);
        break;
      case 3:
        opSelectFormat(s, r);
        break;
      case 4:
        opSet(s, r);
        break;
      case 5:
        opGet(s, r);
        break;
      case 6:
        opGridRef(s, r);
        break;
      case 7:
        opConfig(s, r);
        break;
    }
  }
  brivant_terminal_free(t);
  // Only meaningful after the free above. Bytes are checked besides blocks, to catch a block
  // released with a length other than its own.
  check(counts.blocks == 0 && counts.bytes == 0);
  return 0;
}
