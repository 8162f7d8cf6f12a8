/*
 * Exercises the terminal through its C functions and checks result codes, stored state, replies
 * and callbacks. Many tests build a Fixture, which owns one terminal and registers itself as the
 * user data; bytes go in through write, state comes back through get and mode, and replies and
 * events collect in its two vectors. Callbacks are plain functions without captures, so they find
 * their Fixture through the user data pointer. Tables of cases cover option values and program
 * status payloads, while a failing allocator checks error paths and leaks. Where the C functions
 * show too little, tests look at the C++ objects through handle.
 */
#include "c/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "c/terminal_test_util.h"
#include "kitty/graphics_image_test_util.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "screen/Terminal_test_util.h"

namespace {

namespace ct = brivant::terminal::c::terminal;
using brivant::lib::FailingAllocator;
using brivant::lib::LogCapture;

// A terminal with a writePty callback that records every reply.
struct Fixture {
  // The terminal keeps the address of this object as its user data, so a Fixture must stay where
  // it was built and cannot be copied or moved. The checks are EXPECT and not ASSERT because
  // ASSERT returns from the function, which a constructor does not allow.
  explicit Fixture(uint16_t cols = 80, uint16_t rows = 24, const BrivantCAllocator* a = nullptr) {
    EXPECT_EQ(brivant_terminal_new(a, &t, cols, rows), BRIVANT_SUCCESS);
    EXPECT_EQ(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_USERDATA, this), BRIVANT_SUCCESS);
    // The option takes the function's address as the value itself, not a pointer to a variable
    // holding it.
    EXPECT_EQ(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_WRITE_PTY,
                                   reinterpret_cast<const void*>(&writePty)),
              BRIVANT_SUCCESS);
  }
  // Freeing null does nothing, so a test that frees the terminal itself sets t to null to avoid a
  // second free.
  ~Fixture() { brivant_terminal_free(t); }

  // Each call adds one entry, so tests can check how replies are divided as well as their bytes.
  // The data is copied because it is used after the callback has returned.
  static void writePty(BrivantTerminal*, void* ud, const uint8_t* data, size_t len) {
    EXPECT_EQ(data[len], 0) << "writePty promises a 0 byte after the data";
    static_cast<Fixture*>(ud)->replies.emplace_back(reinterpret_cast<const char*>(data), len);
  }

  // Passes the length along, so the input needs no terminator and may hold 0 bytes.
  void write(std::string_view s) {
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // T must have the width that the query writes, because the C function cannot see the size of v.
  // With a T that is too small it would write past v; with one that is too large the upper bytes
  // would keep the zeros from the initialiser.
  template <class T>
  T get(uint32_t kind) {
    T v{};
    // A failed query is recorded and the zeroed value returned, so the test goes on and may report
    // further mismatches.
    EXPECT_EQ(brivant_terminal_get(t, kind, &v), BRIVANT_SUCCESS) << "kind " << kind;
    return v;
  }
  // The record goes in with the mode number and comes back with the value. Add 0x8000 to ask for
  // an ANSI mode.
  bool mode(uint16_t m) {
    BrivantModeValue mv{m, false};
    EXPECT_EQ(brivant_terminal_get(t, BRIVANT_TERMINAL_DATA_MODE, &mv), BRIVANT_SUCCESS);
    return mv.value;
  }
  // Callers put a unary plus before their lambda to turn it into a function pointer, since a
  // closure object cannot be cast to const void*.
  template <class Fn>
  void callback(uint32_t option, Fn fn) {
    // ASSERT works here because the function returns void; it ends this helper but not the calling
    // test.
    ASSERT_EQ(brivant_terminal_set(t, option, reinterpret_cast<const void*>(fn)), BRIVANT_SUCCESS);
  }
  ct::TerminalHandle& handle() { return *ct::fromC(t); }

  BrivantTerminal* t = nullptr;
  // One string for each writePty call. Tests clear it between steps so that earlier replies do not
  // count.
  std::vector<std::string> replies;
  // Lines that the callbacks add in the order they run, so comparing the vector checks the order
  // too.
  std::vector<std::string> events;
};

// Brings a callback's untyped user data back to its Fixture.
Fixture& fx(void* ud) { return *static_cast<Fixture*>(ud); }

// Everything a program can observe of the active screen: every cell's codepoint, graphemes and
// style, the cursor, the modes and the texts.
std::string dump(BrivantTerminal* t) {
  auto& term = *ct::fromC(t)->terminal;
  auto& s = term.screen();
  std::string out;
  auto it = s.page_list.rowIterator(brivant::terminal::PageList::Direction::down);
  while (auto pin = it.next()) {
    const auto& page = brivant::terminal::Screen::pageOf(pin->node);
    const auto* row = pin->row();
    for (const auto& cell : page.getCells(row)) {
      out += std::to_string(cell.codepoint());
      // Writes out what the style id stands for and not the id itself, so two terminals that
      // numbered the same style differently still compare equal. Id 0 is the default style and
      // adds nothing.
      if (cell.style_id() != 0) {
        const auto& st = page.styles.get(page.base(), cell.style_id());
        out += "s" + std::to_string(st.flags.bits) + ":" + std::to_string(st.fg_color.value);
      }
      out += ",";
    }
    // Marks a row that runs on into the next, so wrapped text and text ended by a line break give
    // different dumps even when the cells match.
    out += row->wrap() ? "W\n" : "\n";
  }
  // The pending wrap is part of the state: the cursor sits in the last column both before and
  // after that cell is written, and the next character lands differently.
  out += "cursor " + std::to_string(s.cursor.x) + "," + std::to_string(s.cursor.y) +
         (s.cursor.pending_wrap ? " wrap" : "") + " modes " + std::to_string(term.modes.values);
  out += " title " + std::string(term.title.items().begin(), term.title.items().end());
  return out;
}

TEST(CTerminalNew, RefusesBadArguments) {
  // Starts from a non-null junk pointer, so the null checks below prove that a refused call
  // overwrites the result.
  BrivantTerminal* t = reinterpret_cast<BrivantTerminal*>(1);
  EXPECT_EQ(brivant_terminal_new(nullptr, nullptr, 80, 24), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_new(nullptr, &t, 0, 24), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(t, nullptr);
  // Set again because the call before has already made it null.
  t = reinterpret_cast<BrivantTerminal*>(1);
  EXPECT_EQ(brivant_terminal_new(nullptr, &t, 80, 0), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(t, nullptr);
  brivant_terminal_free(nullptr);
}

// Fails allocation 0, then 1, then 2, and so on, until i is past the last allocation that creation
// makes and the call succeeds. Each point of failure must report out of memory, return null and
// give back the blocks taken before it.
TEST(CTerminalNew, EveryAllocationFailureLeavesNothing) {
  FailingAllocator fa;
  for (size_t i = 0;; i++) {
    fa.failAt(i);
    BrivantTerminal* t = reinterpret_cast<BrivantTerminal*>(1);
    const BrivantResultCode rc = brivant_terminal_new(fa.cAllocator(), &t, 80, 24);
    if (rc == BRIVANT_SUCCESS) {
      // Success at i = 0 would mean that creation never asked this allocator for memory, and the
      // loop would have tested nothing.
      ASSERT_GT(i, 0u);
      brivant_terminal_free(t);
      // The finished terminal must return its blocks to the same allocator as well.
      EXPECT_EQ(fa.liveBlocks(), 0u);
      break;
    }
    // ASSERT stops the test at the first bad index; without it an unexpected code could keep the
    // loop going for ever.
    ASSERT_EQ(rc, BRIVANT_OUT_OF_MEMORY) << "failing allocation " << i;
    ASSERT_EQ(t, nullptr);
    ASSERT_EQ(fa.liveBlocks(), 0u) << "failing allocation " << i;
  }
}

TEST(CTerminalNew, Defaults) {
  Fixture f;
  EXPECT_TRUE(f.mode(7));
  EXPECT_TRUE(f.mode(25));
  // Number 12 is asked for twice, here as the private mode and below with 0x8000 as the ANSI mode.
  // The answers differ, which shows that the flag selects between two separate modes.
  EXPECT_FALSE(f.mode(12));
  EXPECT_FALSE(f.mode(2027));
  EXPECT_TRUE(f.mode(0x8000 | 12));
  const auto palette = f.get<BrivantRgbPalette>(BRIVANT_TERMINAL_DATA_PALETTE);
  EXPECT_EQ(palette.colors[1].r, 0xCC);
  EXPECT_EQ(palette.colors[1].g, 0x66);
  EXPECT_EQ(palette.colors[1].b, 0x66);
  EXPECT_EQ(palette.colors[255].r, 0xEE);
  EXPECT_EQ(palette.colors[255].b, 0xEE);
  EXPECT_EQ(f.get<uint64_t>(BRIVANT_TERMINAL_DATA_CONTINUATION_LIMIT), 0u);
  EXPECT_EQ(f.get<uint16_t>(BRIVANT_TERMINAL_DATA_COLUMNS), 80);
  EXPECT_EQ(f.get<uint16_t>(BRIVANT_TERMINAL_DATA_ROWS), 24);
  EXPECT_EQ(f.get<uint32_t>(BRIVANT_TERMINAL_DATA_MOUSE_SHAPE), 8u);
  EXPECT_EQ(f.get<uint64_t>(BRIVANT_TERMINAL_DATA_SCROLLBACK_BYTE_LIMIT), 10000u);
  EXPECT_TRUE(f.get<bool>(BRIVANT_TERMINAL_DATA_STREAM_IDLE));
  const auto title = f.get<BrivantString>(BRIVANT_TERMINAL_DATA_TITLE);
  // An empty title still has a valid pointer, so an embedder may pass it on without a null check.
  EXPECT_NE(title.ptr, nullptr);
  EXPECT_EQ(title.len, 0u);
  // With no deviceAttributes callback DA1 still answers.
  f.write("\x1b[c");
  EXPECT_EQ(f.replies, std::vector<std::string>{"\x1b[?62;22c"});
}

// ---- Options and queries --------------------------------------------------------------------

struct SetCase {
  const char* name;
  uint32_t option;
  std::vector<uint8_t> value;  // empty: NULL
  // The table writes the codes as numbers: 0 is success, -1 out of memory and -2 an invalid value.
  BrivantResultCode rc;
};
// Makes a failure print the case's name; without it the test library would have to show the
// struct's raw bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class CTerminalSetValue : public testing::TestWithParam<SetCase> {};

// Each case gets a fresh terminal, so no option set by one case can affect another.
TEST_P(CTerminalSetValue, Result) {
  const SetCase& c = GetParam();
  Fixture f;
  // Aligned storage for the value.
  alignas(8) uint8_t buf[1100] = {};
  // The cases hold raw bytes of different types, and copying them into the aligned buffer lets the
  // option read any of them. A case must fit in 1100 bytes; the largest in the table is the
  // 64-byte selection range.
  if (!c.value.empty()) std::memcpy(buf, c.value.data(), c.value.size());
  EXPECT_EQ(brivant_terminal_set(f.t, c.option, c.value.empty() ? nullptr : buf), c.rc);
}

// Gives the bytes in the machine's own order, as a caller passing the address of a uint32_t would.
std::vector<uint8_t> u32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
std::vector<uint8_t> u64(uint64_t v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}
std::vector<uint8_t> modeValue(uint16_t m, bool v) {
  BrivantModeValue mv{m, v};
  std::vector<uint8_t> b(sizeof mv);
  std::memcpy(b.data(), &mv, sizeof mv);
  return b;
}
// Encodes the record of pointer and length, not the text. The text is static because the table is
// built before the tests run and the pointer must still be good then. Lengths that get read have
// to stay within its 2000 bytes; SIZE_MAX is refused before anything is read.
std::vector<uint8_t> byteString(size_t len) {
  static const std::vector<uint8_t> text(2000, 'x');
  BrivantString s{text.data(), len};
  std::vector<uint8_t> b(sizeof s);
  std::memcpy(b.data(), &s, sizeof s);
  return b;
}

// Limits come in pairs, the last value taken and the first refused: style 3 and 4, checksum 31 and
// 32, name 128 and 129, directory 1024 and 1025. Mode 1049 is refused as a default but accepted as
// a current value. Sixty-four zero bytes form a range without nodes, an error, while a missing
// value clears the selection.
INSTANTIATE_TEST_SUITE_P(
    Options, CTerminalSetValue,
    testing::Values(
        SetCase{"style_bar", 22, u32(0), 0}, SetCase{"style_fourth", 22, u32(3), 0},
        SetCase{"style_4", 22, u32(4), -2}, SetCase{"style_null", 22, {}, 0},
        SetCase{"checksum_31", 45, {31}, 0}, SetCase{"checksum_32", 45, {32}, -2},
        SetCase{"name_128", 37, byteString(128), 0}, SetCase{"name_129", 37, byteString(129), -2},
        SetCase{"text_1024", 17, byteString(1024), 0},
        SetCase{"text_1025", 17, byteString(1025), -1},
        SetCase{"title_max", 9, byteString(SIZE_MAX), -1}, SetCase{"title", 9, byteString(10), 0},
        SetCase{"mode_default_1049", 33, modeValue(1049, true), -2},
        SetCase{"mode_default_2027", 33, modeValue(2027, true), 0},
        SetCase{"mode_default_ansi4", 33, modeValue(0x8000 | 4, true), 0},
        SetCase{"mode_default_unknown", 33, modeValue(1234, true), -2},
        SetCase{"mode_default_null", 33, {}, -2},
        SetCase{"mode_1049", 34, modeValue(1049, true), 0},
        SetCase{"mode_unknown", 34, modeValue(0x8000 | 3, true), -2},
        SetCase{"mode_null", 34, {}, -2}, SetCase{"scrollback", 27, u64(1 << 24), 0},
        SetCase{"selection_null_nodes", 21, std::vector<uint8_t>(64, 0), -2},
        SetCase{"selection_clear", 21, {}, 0}, SetCase{"continuation", 31, u64(1 << 24), 0},
        SetCase{"option_48", 48, {}, -2}, SetCase{"option_huge", 0xFFFFFFFF, {}, -2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CTerminalSet, InvalidKindsWarn) {
  Fixture f;
  // Capturing starts after the terminal exists, so messages from its creation would not be
  // counted.
  LogCapture log;
  EXPECT_EQ(brivant_terminal_set(f.t, 48, nullptr), BRIVANT_INVALID_VALUE);
  uint64_t out = 0;
  EXPECT_EQ(brivant_terminal_get(f.t, 0, &out), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_get(f.t, 43, &out), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_get(f.t, 1, nullptr), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_get(nullptr, 1, &out), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_set(nullptr, 1, nullptr), BRIVANT_INVALID_VALUE);
  // Six calls are refused but two warn: option 48 and query 43. Query 0, a null result pointer and
  // null handles return without a message.
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].scope, "terminal_c");
  EXPECT_EQ(log.lines()[0].level, 1u);
  EXPECT_EQ(log.lines()[0].message, "terminal_set invalid option value=48");
  EXPECT_EQ(log.lines()[1].message, "terminal_get invalid data value=43");
}

// Follows one refused and one accepted default through a full reset. The option changes the stored
// bit of mode 1049 without switching screens, which is why the active screen is still 0.
TEST(CTerminalSet, ModesAndDefaults) {
  Fixture f;
  BrivantModeValue alt{1049, true};
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_MODE, &alt), BRIVANT_SUCCESS);
  EXPECT_TRUE(f.mode(1049));
  EXPECT_EQ(f.get<uint32_t>(BRIVANT_TERMINAL_DATA_ACTIVE_SCREEN), 0u);
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_MODE_DEFAULT, &alt),
            BRIVANT_INVALID_VALUE);
  BrivantModeValue grapheme{2027, true};
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_MODE_DEFAULT, &grapheme),
            BRIVANT_SUCCESS);
  // Setting a default also changes the current value at once, before any reset.
  EXPECT_TRUE(f.mode(2027));
  // The literal is split because "\x1bc" would be read as one hexadecimal escape that swallows the
  // c.
  f.write(
      "\x1b"
      "c");
  EXPECT_TRUE(f.mode(2027)) << "a full reset restores the default";
  // No default was accepted for 1049, so the reset turns it off.
  EXPECT_FALSE(f.mode(1049));
}

TEST(CTerminalSet, Colours) {
  Fixture f;
  BrivantRgb rgb;
  // A new terminal has no foreground colour of its own, and the query says so instead of returning
  // black.
  EXPECT_EQ(brivant_terminal_get(f.t, BRIVANT_TERMINAL_DATA_FOREGROUND, &rgb), BRIVANT_NO_VALUE);
  const BrivantRgb fg{220, 224, 232};
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_FOREGROUND, &fg), BRIVANT_SUCCESS);
  rgb = f.get<BrivantRgb>(BRIVANT_TERMINAL_DATA_FOREGROUND);
  EXPECT_EQ(rgb.r, 220);
  EXPECT_EQ(rgb.b, 232);
  // A program overrides the colour. The current colour becomes 1, 2, 3 while the embedder's
  // default stays 220, 224, 232, so the two queries now disagree.
  f.write("\x1b]10;rgb:01/02/03\x07");
  rgb = f.get<BrivantRgb>(BRIVANT_TERMINAL_DATA_FOREGROUND);
  EXPECT_EQ(rgb.r, 1);
  EXPECT_EQ(rgb.b, 3);
  rgb = f.get<BrivantRgb>(BRIVANT_TERMINAL_DATA_DEFAULT_FOREGROUND);
  EXPECT_EQ(rgb.r, 220);

  // A new default palette keeps the entries a program changed.
  f.write("\x1b]4;1;rgb:11/22/33\x07");
  BrivantRgbPalette grey;
  for (auto& c : grey.colors) c = BrivantRgb{9, 9, 9};
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_PALETTE, &grey), BRIVANT_SUCCESS);
  auto cur = f.get<BrivantRgbPalette>(BRIVANT_TERMINAL_DATA_PALETTE);
  // Entry 1 was set by the program and survives the new default; entry 2 was not and turns grey.
  EXPECT_EQ(cur.colors[1].r, 0x11);
  EXPECT_EQ(cur.colors[2].r, 9);
  // NULL brings the built-in palette back as the default. The program's entry 1 still wins in the
  // current palette, while the default palette shows the built-in colour for it.
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_PALETTE, nullptr), BRIVANT_SUCCESS);
  cur = f.get<BrivantRgbPalette>(BRIVANT_TERMINAL_DATA_PALETTE);
  EXPECT_EQ(cur.colors[1].r, 0x11);
  auto def = f.get<BrivantRgbPalette>(BRIVANT_TERMINAL_DATA_DEFAULT_PALETTE);
  EXPECT_EQ(def.colors[1].r, 0xCC);
  EXPECT_EQ(def.colors[2].r, 0xB5);
}

TEST(CTerminalSet, ScrollbackLimits) {
  Fixture f(80, 5);
  uint64_t bytes = 1 << 24, rows = 10000;
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &bytes), 0);
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, &rows), 0);
  EXPECT_EQ(f.get<uint64_t>(BRIVANT_TERMINAL_DATA_SCROLLBACK_ROW_LIMIT), 10000u);
  // Each line break moves the cursor on, so 50 lines leave it on row 51. With 5 rows visible, 46
  // lie in the scrollback, which is also the offset at the bottom.
  for (int i = 0; i < 50; i++) f.write("line\r\n");
  EXPECT_EQ(f.get<uint64_t>(BRIVANT_TERMINAL_DATA_TOTAL_ROWS), 51u);
  EXPECT_EQ(f.get<uint64_t>(BRIVANT_TERMINAL_DATA_SCROLLBACK_ROWS), 46u);
  auto bar = f.get<BrivantScrollbar>(BRIVANT_TERMINAL_DATA_SCROLLBAR);
  EXPECT_EQ(bar.total, 51u);
  EXPECT_EQ(bar.offset, 46u);
  EXPECT_EQ(bar.len, 5u);

  BrivantScrollViewport up{BRIVANT_SCROLL_VIEWPORT_DELTA, {}};
  // Negative moves towards older rows: 46 - 10 = 36.
  up.value.delta = -10;
  brivant_terminal_scroll_viewport(f.t, up);
  EXPECT_FALSE(f.get<bool>(BRIVANT_TERMINAL_DATA_VIEWPORT_AT_BOTTOM));
  EXPECT_EQ(f.get<BrivantScrollbar>(BRIVANT_TERMINAL_DATA_SCROLLBAR).offset, 36u);
  brivant_terminal_scroll_viewport(f.t, BrivantScrollViewport{BRIVANT_SCROLL_VIEWPORT_TOP, {}});
  EXPECT_EQ(f.get<BrivantScrollbar>(BRIVANT_TERMINAL_DATA_SCROLLBAR).offset, 0u);
  // The unknown kind 9 must leave the viewport at the top, where the step before put it.
  brivant_terminal_scroll_viewport(f.t, BrivantScrollViewport{9, {}});  // ignored
  EXPECT_FALSE(f.get<bool>(BRIVANT_TERMINAL_DATA_VIEWPORT_AT_BOTTOM));
  brivant_terminal_scroll_viewport(f.t, BrivantScrollViewport{BRIVANT_SCROLL_VIEWPORT_BOTTOM, {}});
  EXPECT_TRUE(f.get<bool>(BRIVANT_TERMINAL_DATA_VIEWPORT_AT_BOTTOM));

  // Goes to the top first, so that turning scrollback off has to bring the viewport back from rows
  // that are about to vanish.
  brivant_terminal_scroll_viewport(f.t, BrivantScrollViewport{BRIVANT_SCROLL_VIEWPORT_TOP, {}});
  uint64_t zero = 0;
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &zero), 0);
  // Just the visible rows are left.
  EXPECT_EQ(f.get<uint64_t>(BRIVANT_TERMINAL_DATA_TOTAL_ROWS), 5u);
  EXPECT_EQ(f.get<uint64_t>(BRIVANT_TERMINAL_DATA_SCROLLBACK_BYTE_LIMIT), 0u);
  EXPECT_TRUE(f.get<bool>(BRIVANT_TERMINAL_DATA_VIEWPORT_AT_BOTTOM));
  // NULL means unlimited, which the query reports as having no value rather than as a huge number.
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, nullptr), 0);
  uint64_t v;
  EXPECT_EQ(brivant_terminal_get(f.t, BRIVANT_TERMINAL_DATA_SCROLLBACK_BYTE_LIMIT, &v),
            BRIVANT_NO_VALUE);
  // verify returns null when the page list is consistent, here after its history was erased.
  EXPECT_EQ(ct::fromC(f.t)->terminal->screen().page_list.verify(), nullptr);
}

// Kitty images from files, temporary files and shared memory, end to end: refused until the
// embedder allows each medium, then read (and the temporary file and the object removed).
TEST(CTerminalKitty, MediaAreOffUntilAllowed) {
  namespace fs = std::filesystem;
  using brivant::terminal::kitty::testing::base64;
  using brivant::terminal::kitty::testing::reply;
  // The process id in this name, and in the shared memory name, keeps test runs going on at the
  // same time apart.
  const fs::path dir = fs::current_path() / ("kitty-c-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Four bytes are one RGBA pixel, matching s=1 and v=1 in the commands.
  const std::string pixels(4, '\x40');
  const fs::path file = dir / "pixel.rgba";
  // The kitty protocol deletes a temporary file only if its path contains "tty-graphics-protocol",
  // so the name is not free to change.
  const fs::path temp = dir / "tty-graphics-protocol-c";
  std::ofstream(file, std::ios::binary) << pixels;
  std::ofstream(temp, std::ios::binary) << pixels;
  const std::string shm = "/brivant-c-kitty-" + std::to_string(getpid());
  const int fd = shm_open(shm.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, pixels.data(), 4), 4);
  // Closing the descriptor leaves the shared memory object in place under its name, for the
  // terminal to open.
  close(fd);
  // The payload is the base64 form of a path or object name, and t says how to read it: f for a
  // file, t for a temporary file, s for shared memory.
  auto cmd = [](int id, char medium, const std::string& name) {
    return "\x1b_Ga=t,i=" + std::to_string(id) + ",s=1,v=1,t=" + medium + ";" + base64(name) +
           "\x1b\\";
  };
  const std::string all =
      cmd(1, 'f', file.string()) + cmd(2, 't', temp.string()) + cmd(3, 's', shm);

  Fixture f;
  // The same three commands are sent again later and succeed then, which also shows that a refusal
  // neither reads nor removes the temporary file or the object.
  f.write(all);
  const std::string refused = "EINVAL: unsupported medium";
  EXPECT_EQ(f.replies, (std::vector<std::string>{reply("i=1", refused), reply("i=2", refused),
                                                 reply("i=3", refused)}));
  f.replies.clear();
  const bool yes = true;
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_KITTY_FILE_MEDIUM, &yes), 0);
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_KITTY_SHM_MEDIUM, &yes), 0);
  const std::string d = dir.string();
  BrivantString s{reinterpret_cast<const uint8_t*>(d.data()), d.size()};
  // There is no separate switch for temporary files; naming a directory is what allows them.
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_KITTY_TEMP_DIR, &s), 0);
  f.write(all);
  EXPECT_EQ(f.replies,
            (std::vector<std::string>{reply("i=1", "OK"), reply("i=2", "OK"), reply("i=3", "OK")}));
  // A plain file belongs to the user and stays, while the temporary file and the shared memory
  // object are removed once read. Opening the object again therefore fails.
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_LT(shm_open(shm.c_str(), O_RDONLY, 0), 0);
  EXPECT_EQ(f.handle().terminal->screen().image_storage.images.size(), 3u);
  fs::remove_all(dir);
}

TEST(CTerminalSet, TextsAndKittyMedia) {
  Fixture f;
  const std::string title = "hello";
  BrivantString s{reinterpret_cast<const uint8_t*>(title.data()), title.size()};
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_TITLE, &s), 0);
  auto got = f.get<BrivantString>(BRIVANT_TERMINAL_DATA_TITLE);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.ptr), got.len), "hello");
  // The byte after the text is 0, so the title can be used as a C string.
  EXPECT_EQ(got.ptr[got.len], 0);
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_TITLE, nullptr), 0);
  EXPECT_EQ(f.get<BrivantString>(BRIVANT_TERMINAL_DATA_TITLE).len, 0u);

  // Uses the same record as a directory name. No such directory has to exist, since setting the
  // option just stores the name.
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_KITTY_TEMP_DIR, &s), 0);
  const bool yes = true;
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_KITTY_FILE_MEDIUM, &yes), 0);
  got = f.get<BrivantString>(BRIVANT_TERMINAL_DATA_KITTY_TEMP_DIR);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.ptr), got.len), "hello");
  EXPECT_TRUE(f.get<bool>(BRIVANT_TERMINAL_DATA_KITTY_FILE_MEDIUM));
  // Allowing files must not allow shared memory as well.
  EXPECT_FALSE(f.get<bool>(BRIVANT_TERMINAL_DATA_KITTY_SHM_MEDIUM));
  // They are the image storage's own, kept through a full reset; an alternate screen made
  // afterwards takes the primary's.
  const auto& medium = f.handle().terminal->screen().image_storage.medium;
  EXPECT_TRUE(medium.file);
  EXPECT_EQ(medium.temp_dir, "hello");
  f.write(
      "\x1b"
      "c");
  EXPECT_TRUE(f.get<bool>(BRIVANT_TERMINAL_DATA_KITTY_FILE_MEDIUM));
  // The alternate screen is created here, after the options were set, so what it reports must have
  // been copied from the primary.
  f.write("\x1b[?1049h");
  EXPECT_EQ(f.get<uint32_t>(BRIVANT_TERMINAL_DATA_ACTIVE_SCREEN), 1u);
  got = f.get<BrivantString>(BRIVANT_TERMINAL_DATA_KITTY_TEMP_DIR);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.ptr), got.len), "hello");
  EXPECT_TRUE(f.get<bool>(BRIVANT_TERMINAL_DATA_KITTY_FILE_MEDIUM));
  // Set while the alternate is active, and checked again after the return to the primary: with
  // both screens in existence the option has to reach both.
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_KITTY_SHM_MEDIUM, &yes), 0);
  EXPECT_TRUE(f.get<bool>(BRIVANT_TERMINAL_DATA_KITTY_SHM_MEDIUM));
  f.write("\x1b[?1049l");
  EXPECT_TRUE(f.get<bool>(BRIVANT_TERMINAL_DATA_KITTY_SHM_MEDIUM));
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_KITTY_TEMP_DIR, nullptr), 0);
  EXPECT_EQ(f.get<BrivantString>(BRIVANT_TERMINAL_DATA_KITTY_TEMP_DIR).len, 0u);
  // The screens held a view of the freed directory name, so it must be empty now.
  EXPECT_TRUE(medium.temp_dir.empty());
}

TEST(CTerminalSet, CursorDefaults) {
  Fixture f;
  // Style 0 is the bar and style 1, used below, the block.
  const uint32_t bar = 0;
  const bool blink = true;
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_CURSOR_STYLE, &bar), 0);
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_CURSOR_BLINK, &blink), 0);
  auto& term = *f.handle().terminal;
  EXPECT_EQ(term.screen().cursor.visual_style, brivant::terminal::CursorStyle::bar);
  // The blink default shows up as private mode 12, which applyDefaultCursor sets.
  EXPECT_TRUE(f.mode(12));
  // A program's own style is kept until it asks for the default again.
  f.write("\x1b[4 q");
  const uint32_t block = 1;
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_CURSOR_STYLE, &block), 0);
  EXPECT_EQ(term.screen().cursor.visual_style, brivant::terminal::CursorStyle::underline);
  f.write("\x1b[0 q");
  EXPECT_EQ(term.screen().cursor.visual_style, brivant::terminal::CursorStyle::block);
}

// The terminal name back to the default (NULL) or set empty, then read through XTGETTCAP TN
// (no reply while the name is empty).
TEST(CTerminalSet, TerminalNameEmptyAndDefault) {
  Fixture f;
  // Names and values travel as hexadecimal: 544E is "TN", and the answer 7665736B is "vesk".
  const std::string query = "\x1bP+q544E\x1b\\";
  const char text[] = "vesk";
  const BrivantString named{reinterpret_cast<const uint8_t*>(text), 4};
  // Length 0 means empty even with a usable pointer, and a null pointer is accepted as long as the
  // length is 0.
  const BrivantString empty_with_ptr{reinterpret_cast<const uint8_t*>(text), 0};
  const BrivantString empty_null{nullptr, 0};
  struct Step {
    const BrivantString* value;
    const char* reply;  // nullptr: none
  };
  // The name is set again after NULL, so that NULL and the first empty string each have a name to
  // clear.
  const Step steps[] = {{&named, "\x1bP1+r544E=7665736B\x1b\\"},
                        {nullptr, nullptr},
                        {&named, "\x1bP1+r544E=7665736B\x1b\\"},
                        {&empty_with_ptr, nullptr},
                        {&empty_null, nullptr}};
  for (const Step& st : steps) {
    // Cleared in each round, so the check below sees the reply to this query alone.
    f.replies.clear();
    ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_TERMINAL_NAME, st.value),
              BRIVANT_SUCCESS);
    f.write(query);
    if (st.reply == nullptr) {
      EXPECT_TRUE(f.replies.empty());
    } else {
      EXPECT_EQ(f.replies, std::vector<std::string>{st.reply});
    }
  }
}

TEST(CTerminalGet, SelectionAndMemory) {
  Fixture f(10, 3);
  BrivantSelectionRange r;
  EXPECT_EQ(brivant_terminal_get(f.t, BRIVANT_TERMINAL_DATA_SELECTION, &r), BRIVANT_NO_VALUE);
  // The blanks around the text are left out: "a" is in column 2 and "b" in column 4, while the
  // space between them is kept.
  f.write("  a b  ");
  ASSERT_EQ(brivant_terminal_select_all(f.t, &r), BRIVANT_SUCCESS);
  EXPECT_EQ(r.size, 64u);
  EXPECT_EQ(r.start.size, 24u);
  EXPECT_EQ(r.start.x, 2);
  EXPECT_EQ(r.end.x, 4);
  EXPECT_EQ(r.start.y, r.end.y);
  EXPECT_FALSE(r.rectangle);
  // The failed query leaves r alone, so it still holds the range from select-all for use below.
  EXPECT_EQ(brivant_terminal_get(f.t, BRIVANT_TERMINAL_DATA_SELECTION, &r), BRIVANT_NO_VALUE)
      << "select-all does not select";
  const size_t pins = f.handle().terminal->screen().page_list.countTrackedPins();
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_SELECTION, &r), BRIVANT_SUCCESS);
  // One pin each for the start and the end. The count falls back once the selection is cleared,
  // which shows that no pin leaks.
  EXPECT_EQ(f.handle().terminal->screen().page_list.countTrackedPins(), pins + 2);
  BrivantSelectionRange got;
  ASSERT_EQ(brivant_terminal_get(f.t, BRIVANT_TERMINAL_DATA_SELECTION, &got), BRIVANT_SUCCESS);
  EXPECT_EQ(got.start.node, r.start.node);
  EXPECT_EQ(got.end.x, 4);
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_SELECTION, nullptr), 0);
  EXPECT_EQ(brivant_terminal_get(f.t, BRIVANT_TERMINAL_DATA_SELECTION, &got), BRIVANT_NO_VALUE);
  EXPECT_EQ(f.handle().terminal->screen().page_list.countTrackedPins(), pins);

  BrivantMemoryUsage m{};
  // Eight bytes short of the record, so the query must refuse rather than write past the end.
  m.size = 104;
  EXPECT_EQ(brivant_terminal_get(f.t, BRIVANT_TERMINAL_DATA_MEMORY_USAGE, &m),
            BRIVANT_INVALID_VALUE);
  m.size = 112;
  ASSERT_EQ(brivant_terminal_get(f.t, BRIVANT_TERMINAL_DATA_MEMORY_USAGE, &m), 0);
  EXPECT_TRUE(m.valid);
  EXPECT_EQ(m.size, 112u);
  EXPECT_GE(m.primary.pages, 1u);
  // The alternate screen has not been created, and its part is zero.
  EXPECT_EQ(m.alternate.pages, 0u);
}

TEST(CTerminalGet, CursorStyleRecord) {
  Fixture f;
  BrivantStyle st;
  // Filled with 0xFF so that any byte the query fails to write, padding included, shows up in the
  // memcmp.
  std::memset(&st, 0xFF, sizeof st);
  ASSERT_EQ(brivant_terminal_get(f.t, BRIVANT_TERMINAL_DATA_CURSOR_STYLE, &st), 0);
  BrivantStyle zero;
  std::memset(&zero, 0, sizeof zero);
  // The default style is all zeros apart from the leading size field.
  zero.size = 72;
  EXPECT_EQ(std::memcmp(&st, &zero, sizeof st), 0);
  // Bold, underline style 3, a direct foreground colour of 1, 2, 3 and palette entry 7 as
  // background.
  f.write("\x1b[1;4:3;38;2;1;2;3;48;5;7m");
  st = f.get<BrivantStyle>(BRIVANT_TERMINAL_DATA_CURSOR_STYLE);
  EXPECT_TRUE(st.bold);
  EXPECT_FALSE(st.italic);
  EXPECT_EQ(st.underline, 3u);
  EXPECT_EQ(st.fg.tag, 2u);
  // Red is in the lowest byte: 1 + 2 * 256 + 3 * 65536 = 0x030201. Tag 2 marks such a direct
  // colour, tag 1 a palette entry.
  EXPECT_EQ(st.fg.value, 0x030201u);
  EXPECT_EQ(st.bg.tag, 1u);
  EXPECT_EQ(st.bg.value, 7u);
}

// ---- Feeding, resizing, grid references -----------------------------------------------------

TEST(CTerminalWrite, SplitsNeverChangeTheResult) {
  std::string input = "plain\r\n\x1b[31mred\x1b[0m \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\r\n";
  input += "\x1b]2;title\x07\x1b[5;3H\x1b[?7l" + std::string(100, 'w') + "\x1b[?7h\x1b[2J";
  // A fixed seed gives the same input on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 12000; i++) {
    // Out of 100: 70 printable characters, 10 line breaks, 8 style changes, 6 two-byte characters
    // and 6 cursor moves.
    const uint32_t r = rng() % 100;
    if (r < 70) {
      // Gives the codes from 0x20 to 0x7E, so no control character slips in by chance.
      input += static_cast<char>(' ' + rng() % 95);
    } else if (r < 80) {
      input += "\r\n";
    } else if (r < 88) {
      input += "\x1b[" + std::to_string(rng() % 110) + "m";
    } else if (r < 94) {
      input += "\xce\xbb";
    } else {
      // Rows run to 29 and columns to 89 on a screen of 24 by 80, so moves past the edge are
      // covered too.
      input += "\x1b[" + std::to_string(rng() % 30) + ";" + std::to_string(rng() % 90) + "H";
    }
  }
  ASSERT_GT(input.size(), 10000u);
  Fixture whole, bytes, chunks;
  whole.write(input);
  // One byte at a time puts a split inside each escape sequence and each multibyte character.
  for (char c : input) bytes.write(std::string_view(&c, 1));
  // Pieces of 1000 bytes keep long runs of text together, yet still cut wherever the boundary
  // falls.
  for (size_t off = 0; off < input.size(); off += 1000) chunks.write(input.substr(off, 1000));
  const std::string expect = dump(whole.t);
  EXPECT_EQ(dump(bytes.t), expect);
  EXPECT_EQ(dump(chunks.t), expect);
  // Replies have to match as well as the screen.
  EXPECT_EQ(bytes.replies, whole.replies);
  EXPECT_EQ(whole.handle().terminal->screen().page_list.verify(), nullptr);

  // A write of nothing changes nothing.
  brivant_terminal_vt_write(whole.t, nullptr, 5);
  brivant_terminal_vt_write(whole.t, reinterpret_cast<const uint8_t*>("x"), 0);
  brivant_terminal_vt_write(nullptr, reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_EQ(dump(whole.t), expect);
}

TEST(CTerminalWrite, StreamIdleBetweenSequences) {
  Fixture f;
  // Stops inside a sequence. The next write completes it as "\x1b[31m" and then leaves a
  // three-byte character after its first byte, so the stream is busy for a different reason.
  f.write("\x1b[3");
  EXPECT_FALSE(f.get<bool>(BRIVANT_TERMINAL_DATA_STREAM_IDLE));
  f.write("1m\xe4");
  EXPECT_FALSE(f.get<bool>(BRIVANT_TERMINAL_DATA_STREAM_IDLE));
  f.write("\xb8\xad");
  EXPECT_TRUE(f.get<bool>(BRIVANT_TERMINAL_DATA_STREAM_IDLE));
  // Palette colour 1 shows that the split sequence was applied, and the cursor at column 2 that
  // the split character became one wide character.
  EXPECT_EQ(f.get<BrivantStyle>(BRIVANT_TERMINAL_DATA_CURSOR_STYLE).fg.value, 1u);
  EXPECT_EQ(f.get<uint16_t>(BRIVANT_TERMINAL_DATA_CURSOR_X), 2);
}

TEST(CTerminalResize, InBandSizeReport) {
  Fixture f;
  std::vector<bool> holds;
  f.callback(
      BRIVANT_TERMINAL_OPT_RENDER_HOLD, +[](BrivantTerminal*, void* ud, bool hold) {
        fx(ud).events.push_back(hold ? "hold" : "release");
      });
  // Turns on size reports inside the stream (2048) and synchronized output (2026). Whatever these
  // two cause is cleared before the resize.
  f.write("\x1b[?2048h\x1b[?2026h");
  f.replies.clear();
  f.events.clear();
  ASSERT_EQ(brivant_terminal_resize(f.t, 100, 30, 9, 20), BRIVANT_SUCCESS);
  // Rows, columns, then height and width in pixels: 30 * 20 = 600 and 100 * 9 = 900.
  EXPECT_EQ(f.replies, std::vector<std::string>{"\x1b[48;30;100;600;900t"});
  // A resize ends synchronized output, so a renderer that was holding back is released and mode
  // 2026 reads off.
  EXPECT_EQ(f.events, std::vector<std::string>{"release"});
  EXPECT_FALSE(f.mode(2026));
  EXPECT_EQ(f.get<uint16_t>(BRIVANT_TERMINAL_DATA_COLUMNS), 100);
  EXPECT_EQ(f.get<uint32_t>(BRIVANT_TERMINAL_DATA_WIDTH_PX), 900u);
  EXPECT_EQ(f.get<uint32_t>(BRIVANT_TERMINAL_DATA_HEIGHT_PX), 600u);

  f.replies.clear();
  EXPECT_EQ(brivant_terminal_resize(f.t, 0, 30, 9, 20), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_resize(f.t, 10, 0, 9, 20), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_resize(nullptr, 10, 10, 9, 20), BRIVANT_INVALID_VALUE);
  // A refused resize sends no report and keeps the size of 100 columns.
  EXPECT_TRUE(f.replies.empty());
  EXPECT_EQ(f.get<uint16_t>(BRIVANT_TERMINAL_DATA_COLUMNS), 100);

  // Without mode 2048 nothing is reported.
  f.write("\x1b[?2048l");
  f.replies.clear();
  ASSERT_EQ(brivant_terminal_resize(f.t, 80, 24, 0xFFFFFFFF, 0xFFFFFFFF), BRIVANT_SUCCESS);
  EXPECT_TRUE(f.replies.empty());
  // 80 times the largest 32-bit cell width does not fit in 32 bits; the result stays at the
  // maximum instead of wrapping.
  EXPECT_EQ(f.get<uint32_t>(BRIVANT_TERMINAL_DATA_WIDTH_PX), 0xFFFFFFFFu);
}

TEST(CTerminalGridRef, Points) {
  Fixture f(10, 4);
  // Builds a point from its tag, column and row. The record is zeroed first, so unused parts of
  // the union have a known value.
  auto point = [](uint32_t tag, uint16_t x, uint32_t y) {
    BrivantPoint p{};
    p.tag = tag;
    p.value.coord.x = x;
    p.value.coord.y = y;
    return p;
  };
  BrivantGridRef g{};
  // Column 10 and row 4 are each one past the end of a 10 by 4 grid, and tag 4 is one past the
  // known kinds.
  EXPECT_EQ(brivant_terminal_grid_ref(f.t, &g, point(0, 10, 0)), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_grid_ref(f.t, &g, point(0, 0, 4)), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_grid_ref(f.t, &g, point(4, 0, 0)), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_grid_ref(nullptr, &g, point(0, 0, 0)), BRIVANT_INVALID_VALUE);
  // A null result pointer is allowed, which lets a caller ask whether a point is valid without
  // taking the reference.
  EXPECT_EQ(brivant_terminal_grid_ref(f.t, nullptr, point(0, 9, 3)), BRIVANT_SUCCESS);
  ASSERT_EQ(brivant_terminal_grid_ref(f.t, &g, point(0, 9, 3)), BRIVANT_SUCCESS);
  EXPECT_EQ(g.size, 24u);
  EXPECT_EQ(g.x, 9);
  const auto& list = f.handle().terminal->screen().page_list;
  // The last cell must come out as the same node and row that the page list gives for its own
  // bottom right corner.
  const auto bottom = list.getBottomRight(brivant::terminal::PointTag::active);
  ASSERT_TRUE(bottom);
  EXPECT_EQ(g.node, bottom->node);
  EXPECT_EQ(g.y, bottom->y);
  // With no scrollback the origin exists under all four kinds of coordinates.
  for (uint32_t tag = 0; tag < 4; tag++) {
    EXPECT_EQ(brivant_terminal_grid_ref(f.t, &g, point(tag, 0, 0)), BRIVANT_SUCCESS) << tag;
  }
}

TEST(CTerminalSelectAll, Blank) {
  Fixture f(10, 3);
  BrivantSelectionRange r;
  EXPECT_EQ(brivant_terminal_select_all(f.t, &r), BRIVANT_NO_VALUE);
  f.write("\x1b[44m\x1b[2J \t ");  // background-only cells, spaces and a tab are blank
  // Finding nothing to select is an answer of its own, kept apart from the invalid arguments
  // below.
  EXPECT_EQ(brivant_terminal_select_all(f.t, &r), BRIVANT_NO_VALUE);
  EXPECT_EQ(brivant_terminal_select_all(f.t, nullptr), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_select_all(nullptr, &r), BRIVANT_INVALID_VALUE);
}

// ---- Callbacks ------------------------------------------------------------------------------

TEST(CTerminalCallbacks, DeviceAttributes) {
  Fixture f;
  f.callback(
      BRIVANT_TERMINAL_OPT_DEVICE_ATTRIBUTES,
      +[](BrivantTerminal*, void*, BrivantDeviceAttributes* out) {
        out->conformance_level = 64;
        for (uint16_t i = 0; i < 64; i++) out->features[i] = i + 1;
        // Claims 100 features although the array has 64. The reply must stop at 64 and not read
        // beyond the array.
        out->feature_count = 100;
        out->device_type = 41;
        out->firmware_version = 7;
        out->rom_cartridge = 0;
        out->unit_id = 0xABCD;
        return true;
      });
  // Asks for the primary, secondary and tertiary attributes in turn, which gives three replies in
  // the same order.
  f.write("\x1b[c\x1b[>c\x1b[=c");
  ASSERT_EQ(f.replies.size(), 3u);
  std::string da1 = "\x1b[?64";
  for (int i = 1; i <= 64; i++) da1 += ";" + std::to_string(i);
  EXPECT_EQ(f.replies[0], da1 + "c");
  EXPECT_EQ(f.replies[1], "\x1b[>41;7;0c");
  // The unit id is written as eight hexadecimal digits, so 0xABCD gets four leading zeros.
  EXPECT_EQ(f.replies[2], "\x1bP!|0000ABCD\x1b\\");
  f.replies.clear();
  f.callback(
      BRIVANT_TERMINAL_OPT_DEVICE_ATTRIBUTES,
      +[](BrivantTerminal*, void*, BrivantDeviceAttributes*) { return false; });
  f.write("\x1b[c");
  EXPECT_EQ(f.replies, std::vector<std::string>{"\x1b[?62;22c"});
}

TEST(CTerminalCallbacks, AnswerbackAndVersion) {
  Fixture f;
  // Static because the callback cannot capture, and because the bytes must outlive its return: it
  // hands back a pointer, not a copy.
  static std::string answer;
  f.callback(
      BRIVANT_TERMINAL_OPT_ENQUIRY, +[](BrivantTerminal*, void*) {
        return BrivantString{reinterpret_cast<const uint8_t*>(answer.data()), answer.size()};
      });
  f.callback(
      BRIVANT_TERMINAL_OPT_XTVERSION, +[](BrivantTerminal*, void*) {
        return BrivantString{nullptr, 0};
      });
  answer = std::string(255, 'a');
  f.write("\x05");
  // One byte more than the longest answer sent. The 256-byte answer produces no reply, which is
  // why two replies come from three requests.
  answer = std::string(256, 'b');
  f.write("\x05");
  f.write("\x1b[>q");
  ASSERT_EQ(f.replies.size(), 2u);
  EXPECT_EQ(f.replies[0], std::string(255, 'a'));
  // An empty version from the callback falls back to the library's own text.
  EXPECT_NE(f.replies[1].find("libbrivant"), std::string::npos);
}

TEST(CTerminalCallbacks, SizeAndColorScheme) {
  Fixture f;
  // Lets the test switch both callbacks between declining and answering.
  static bool answer = false;
  f.callback(
      BRIVANT_TERMINAL_OPT_SIZE, +[](BrivantTerminal*, void*, BrivantSizeReport* out) {
        *out = BrivantSizeReport{24, 80, 10, 20};
        return answer;
      });
  f.callback(
      BRIVANT_TERMINAL_OPT_COLOR_SCHEME, +[](BrivantTerminal*, void*, uint32_t* out) {
        *out = 1;
        return answer;
      });
  f.write("\x1b[18t\x1b[?996n");
  // A callback that fills in its record but returns false must still lead to silence.
  EXPECT_TRUE(f.replies.empty());
  answer = true;
  f.write("\x1b[18t\x1b[14t\x1b[?996n");
  // The pixel size follows from the cells: 24 rows of 20 give 480 and 80 columns of 10 give 800.
  EXPECT_EQ(f.replies,
            (std::vector<std::string>{"\x1b[8;24;80t", "\x1b[4;480;800t", "\x1b[?997;1n"}));
}

TEST(CTerminalCallbacks, Notifications) {
  Fixture f;
  f.callback(
      BRIVANT_TERMINAL_OPT_BELL,
      +[](BrivantTerminal*, void* ud) { fx(ud).events.push_back("bell"); });
  f.callback(
      BRIVANT_TERMINAL_OPT_TITLE_CHANGED, +[](BrivantTerminal* t, void* ud) {
        BrivantString s;
        // Queries the terminal from within a callback, in the middle of a write. The new title
        // must already be stored by then.
        brivant_terminal_get(t, BRIVANT_TERMINAL_DATA_TITLE, &s);
        fx(ud).events.push_back("title " +
                                std::string(reinterpret_cast<const char*>(s.ptr), s.len));
      });
  f.callback(
      BRIVANT_TERMINAL_OPT_PWD_CHANGED,
      +[](BrivantTerminal*, void* ud) { fx(ud).events.push_back("pwd"); });
  f.callback(
      BRIVANT_TERMINAL_OPT_DESKTOP_NOTIFICATION,
      +[](BrivantTerminal*, void* ud, const BrivantDesktopNotification* n) {
        EXPECT_EQ(n->size, 40u);
        // The notification sent below has no title, yet the pointer must not be null.
        EXPECT_NE(n->title, nullptr);
        fx(ud).events.push_back(
            "notify " + std::string(reinterpret_cast<const char*>(n->title), n->title_len) + "|" +
            std::string(reinterpret_cast<const char*>(n->body), n->body_len));
      });
  f.callback(
      BRIVANT_TERMINAL_OPT_PROGRESS_REPORT,
      +[](BrivantTerminal*, void* ud, const BrivantProgressReport* r) {
        fx(ud).events.push_back("progress " + std::to_string(r->state) + " " +
                                std::to_string(r->progress));
      });
  f.callback(
      BRIVANT_TERMINAL_OPT_RESIZE_WINDOW,
      +[](BrivantTerminal*, void* ud, const BrivantResizeWindowRequest* r) {
        fx(ud).events.push_back("resize " + std::to_string(r->rows) + "x" +
                                std::to_string(r->columns));
      });
  f.callback(
      BRIVANT_TERMINAL_OPT_RESET,
      +[](BrivantTerminal*, void* ud) { fx(ud).events.push_back("reset"); });
  // Each sequence triggers one callback. The two that begin with OSC 9 go different ways: plain
  // text is a notification, while "4;1;50" is a progress report.
  f.write("\x07\x1b]2;hi\x07\x1b]7;file:///tmp\x07\x1b]9;body\x07\x1b]9;4;1;50\x07\x1b[8;30;100t");
  f.write(
      "\x1b"
      "c");
  // The full reset first takes back the progress, as state 0 with -1 for no percentage, and then
  // reports itself.
  EXPECT_EQ(f.events,
            (std::vector<std::string>{"bell", "title hi", "pwd", "notify |body", "progress 1 50",
                                      "resize 30x100", "progress 0 -1", "reset"}));
}

TEST(CTerminalCallbacks, SemanticPrompt) {
  Fixture f;
  f.callback(
      BRIVANT_TERMINAL_OPT_SEMANTIC_PROMPT,
      +[](BrivantTerminal*, void* ud, const BrivantSemanticPromptEvent* e) {
        EXPECT_EQ(e->size, 56u);
        // Both texts are non-null even when empty, so the callback may build strings from them
        // without a check.
        EXPECT_NE(e->command, nullptr);
        EXPECT_NE(e->error, nullptr);
        fx(ud).events.push_back(std::to_string(e->kind) + ":" + std::to_string(e->prompt_kind) +
                                ":" + (e->has_exit_code ? std::to_string(e->exit_code) : "-") +
                                ":" +
                                std::string(reinterpret_cast<const char*>(e->error), e->error_len));
      });
  // The marks A, B, C and D arrive as kinds 1 to 4. Just D carries an exit code, here 2, and a
  // dash stands for its absence in the other three.
  f.write("\x1b]133;A\x07$ \x1b]133;B\x07ls\x1b]133;C\x07out\r\n\x1b]133;D;2\x07");
  ASSERT_EQ(f.events.size(), 4u);
  EXPECT_EQ(f.events[0], "1:0:-:");
  EXPECT_EQ(f.events[1], "2:0:-:");
  EXPECT_EQ(f.events[2], "3:0:-:");
  EXPECT_EQ(f.events[3], "4:0:2:");
}

TEST(CTerminalCallbacks, UnknownSequenceOnlyWhileSet) {
  Fixture f;
  // Long enough for the 6 bytes of "4242;x", so the content arrives whole.
  uint64_t limit = 64;
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_UNKNOWN_CAPTURE_LIMIT, &limit), 0);
  f.callback(
      BRIVANT_TERMINAL_OPT_UNKNOWN_SEQUENCE,
      +[](BrivantTerminal*, void* ud, const BrivantUnknownSequence* u) {
        fx(ud).events.push_back(std::to_string(u->kind) + " " +
                                std::string(reinterpret_cast<const char*>(u->data), u->data_len));
      });
  f.write("\x1b]4242;x\x07");
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0], "1 4242;x");
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_UNKNOWN_SEQUENCE, nullptr), 0);
  // Removing the callback also empties the handler's slot, and the second sequence then adds no
  // event.
  EXPECT_EQ(f.handle().handler().effects.unknownSequence, nullptr);
  f.write("\x1b]4242;x\x07");
  EXPECT_EQ(f.events.size(), 1u);
}

TEST(CTerminalCallbacks, ClipboardSlotsFollowTheirOptions) {
  Fixture f;
  // A reference to the live slots, so later option calls show through it.
  auto& e = f.handle().handler().effects;
  EXPECT_EQ(e.clipboardRead, nullptr);
  EXPECT_EQ(e.clipboardWrite, nullptr);
  EXPECT_EQ(e.programStatus, nullptr);
  f.write("\x1b[?5522$p");
  // The reply value 0 means the mode is not recognised; that is the answer while no clipboard
  // callback is set.
  EXPECT_EQ(f.replies.back(), "\x1b[?5522;0$y");
  f.callback(
      BRIVANT_TERMINAL_OPT_CLIPBOARD_READ,
      +[](BrivantTerminal*, void*, const BrivantClipboardReadRequest*) {});
  f.callback(
      BRIVANT_TERMINAL_OPT_CLIPBOARD_WRITE,
      +[](BrivantTerminal*, void*, const BrivantClipboardWriteRequest*) {});
  EXPECT_NE(e.clipboardRead, nullptr);
  EXPECT_NE(e.clipboardWrite, nullptr);
  f.write("\x1b[?5522$p");
  // With both callbacks set the mode counts as known. The test leaves open which of the other
  // values is reported.
  EXPECT_NE(f.replies.back(), "\x1b[?5522;0$y");
  // Clearing an option must empty its slot again.
  ASSERT_EQ(brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_CLIPBOARD_READ, nullptr), 0);
  EXPECT_EQ(e.clipboardRead, nullptr);
}

struct StatusCase {
  const char* name;
  std::string payload;
  // Passed to the decoder separately from the payload, although the payload names the state as
  // well.
  brivant::terminal::osc::ProgramStatus::State state;
  uint32_t kind;
  // -1 stands for no progress.
  int8_t progress;
  std::string id, app, title;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class CProgramStatusDecode : public testing::TestWithParam<StatusCase> {};

// Calls the decoder directly, with no terminal, so the rules for payloads are tested apart from
// the stream.
TEST_P(CProgramStatusDecode, Fields) {
  const StatusCase& c = GetParam();
  ct::ProgramStatusFields f;
  ct::decodeProgramStatus(c.state, c.payload, f);
  EXPECT_EQ(f.kind, c.kind);
  EXPECT_EQ(f.progress, c.progress);
  EXPECT_EQ(f.id, c.id);
  EXPECT_EQ(f.app, c.app);
  EXPECT_EQ(f.title, c.title);
}

using PS = brivant::terminal::osc::ProgramStatus::State;
// Progress of 101 is dropped, as is progress on a finished state. A kind counts for a blocked
// state and is ignored for a working one. An app name with a space is dropped while an id with a
// slash is kept. When an id is repeated the last one wins, with the spaces around it trimmed. The
// title is base64: "aGk=" decodes to "hi".
INSTANTIATE_TEST_SUITE_P(
    Payloads, CProgramStatusDecode,
    testing::Values(
        StatusCase{"working_101", "state=working:progress=101", PS::working, 0, -1, "", "", ""},
        StatusCase{"working_50", "state=working:progress=50", PS::working, 0, 50, "", "", ""},
        StatusCase{"done_50", "state=done:progress=50", PS::done, 0, -1, "", "", ""},
        StatusCase{"blocked_question", "state=blocked:kind=question:progress=7", PS::blocked, 2, 7,
                   "", "", ""},
        StatusCase{"working_question", "state=working:kind=question", PS::working, 0, -1, "", "",
                   ""},
        StatusCase{"app_space", "state=idle:app=my app:id=a/b", PS::idle, 0, -1, "a/b", "", ""},
        StatusCase{"app_and_last_id", "state=idle:app=vim:id=x:id= y ", PS::idle, 0, -1, "y", "vim",
                   ""},
        StatusCase{"title", "state=idle:title=aGk=", PS::idle, 0, -1, "", "", "hi"},
        StatusCase{"clear", "", PS::clear, 0, -1, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CTerminalCallbacks, ProgramStatusOnReset) {
  Fixture f;
  f.callback(
      BRIVANT_TERMINAL_OPT_PROGRAM_STATUS,
      +[](BrivantTerminal*, void* ud, const BrivantProgramStatusReport* r) {
        EXPECT_EQ(r->size, 88u);
        EXPECT_NE(r->title, nullptr);
        // The three text lengths are added up, so a total of 0 shows that all of them are empty.
        fx(ud).events.push_back("status " + std::to_string(r->state) + " " +
                                std::to_string(r->kind) + " " + std::to_string(r->progress) + " " +
                                std::to_string(r->title_len + r->id_len + r->app_len));
      });
  f.callback(
      BRIVANT_TERMINAL_OPT_RESET,
      +[](BrivantTerminal*, void* ud) { fx(ud).events.push_back("reset"); });
  f.write(
      "\x1b"
      "c");
  // A reset withdraws the program's status before the embedder hears of the reset, even though no
  // status had been set.
  EXPECT_EQ(f.events, (std::vector<std::string>{"status 5 0 -1 0", "reset"}));
}

TEST(CTerminalFree, DetachesSearches) {
  Fixture f;
  // Static because the detach functions cannot capture. The second one adds 10, so the total tells
  // which of them ran.
  static int detached = 0;
  int object = 0;
  ASSERT_TRUE(ct::attachSearch(f.handle(), {&object, [](void*) { detached++; }}));
  int other = 0;
  ASSERT_TRUE(ct::attachSearch(f.handle(), {&other, [](void*) { detached += 10; }}));
  // Taken off before the free, so its function must not be called any more.
  ct::detachSearch(f.handle(), &other);
  brivant_terminal_free(f.t);
  // Stops the Fixture's destructor from freeing the terminal again.
  f.t = nullptr;
  // The remaining search was detached exactly once; 11 would mean that the removed one was called
  // too.
  EXPECT_EQ(detached, 1);
}

TEST(CTerminalFree, ReleasesEverythingAfterUse) {
  // Declared outside the block, so it outlives the terminal that uses it and can be asked
  // afterwards.
  FailingAllocator fa;
  {
    Fixture f(20, 5, fa.cAllocator());
    uint64_t big = 1 << 20;
    brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, &big);
    const std::string text = "t";
    BrivantString s{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_KITTY_TEMP_DIR, &s);
    brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_TITLE, &s);
    // Leaves different kinds of owned data behind: a title, a hyperlink, an alternate screen and a
    // status request that has to be answered.
    f.write("\x1b]2;a title\x07\x1b]8;;http://x\x07link\x1b]8;;\x07\x1b[?1049h\x1bP$qm\x1b\\");
    // Far more rows than the 5 on screen, in eight changing colours, so rows and styles are
    // replaced over and over.
    for (int i = 0; i < 200; i++) f.write("\x1b[1;3" + std::to_string(i % 8) + "mrow\r\n");
    f.write("\x1b]52;c;aGk=\x07\x1b_Gi=1;AAAA\x1b\\\x1b]4;1;rgb:1/2/3\x07");
  }
  // The Fixture is gone at this point, so a block still alive is a leak.
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

}  // namespace

namespace {

// Every option that allocates refuses with -1 and changes nothing when the allocation fails.
TEST(CTerminalSetOutOfMemory, LeavesTheHandleUnchanged) {
  FailingAllocator fa;
  // Built while allocations still succeed. Declared after the allocator, so it is destroyed first
  // and frees its memory into an allocator that still exists.
  Fixture f(10, 3, fa.cAllocator());
  const std::string text = "a text";
  BrivantString s{reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  for (uint32_t option : {BRIVANT_TERMINAL_OPT_TITLE, BRIVANT_TERMINAL_OPT_PWD,
                          BRIVANT_TERMINAL_OPT_KITTY_TEMP_DIR}) {
    // Failing starts at the next allocation and is lifted right after the call, so nothing else in
    // the loop is affected.
    fa.failAt(0, true);
    EXPECT_EQ(brivant_terminal_set(f.t, option, &s), BRIVANT_OUT_OF_MEMORY) << option;
    fa.neverFail();
  }
  // All three were empty before, and a refused call must not leave part of the text behind.
  EXPECT_EQ(f.get<BrivantString>(BRIVANT_TERMINAL_DATA_TITLE).len, 0u);
  EXPECT_EQ(f.get<BrivantString>(BRIVANT_TERMINAL_DATA_PWD).len, 0u);
  EXPECT_EQ(f.get<BrivantString>(BRIVANT_TERMINAL_DATA_KITTY_TEMP_DIR).len, 0u);

  f.write("abc");
  BrivantSelectionRange r;
  ASSERT_EQ(brivant_terminal_select_all(f.t, &r), BRIVANT_SUCCESS);
  const auto& list = f.handle().terminal->screen().page_list;
  // Taken before the attempt, to show that a half-finished selection releases the pin it already
  // had.
  const size_t pins = list.countTrackedPins();
  fa.failAt(0, true);
  const BrivantResultCode rc = brivant_terminal_set(f.t, BRIVANT_TERMINAL_OPT_SELECTION, &r);
  fa.neverFail();
  if (rc != BRIVANT_SUCCESS) {  // the pin pool may have room without allocating
    EXPECT_EQ(rc, BRIVANT_OUT_OF_MEMORY);
    EXPECT_EQ(list.countTrackedPins(), pins);
    EXPECT_EQ(brivant_terminal_get(f.t, BRIVANT_TERMINAL_DATA_SELECTION, &r), BRIVANT_NO_VALUE);
  }
  EXPECT_EQ(list.verify(), nullptr);
}

// A prompt and its typed input, reflowed to another width: its first row stays the prompt's
// start and every row after it continues it, however the rows are cut, so that a shell that
// redraws its prompt after a resize leaves nothing of the old one behind.
TEST(TerminalResize, APromptReflowedKeepsItsStartAndIsClearedWhole) {
  namespace tt = brivant::terminal::testing;
  using brivant::terminal::page::RowPromptKind;
  // The prompt with its input is 24 characters: one row at width 30, three at width 10 and three
  // at width 9. The pairs cover splitting one row, joining several, and cutting the rows at
  // different places.
  const std::pair<uint16_t, uint16_t> kWidths[] = {{30, 10}, {10, 30}, {10, 9}};
  for (const auto& [typed, resized] : kWidths) {
    for (const bool redraws : {false, true}) {
      SCOPED_TRACE(std::to_string(typed) + " to " + std::to_string(resized) +
                   (redraws ? " redrawn" : ""));
      ct::CTerminal c(typed, 6);
      // An earlier command with its output, above the prompt under test. These rows must survive
      // whatever happens to the prompt.
      c.write("$ ls\r\n\x1b]133;C\x07out\r\n\x1b]133;D;0\x07");
      // The redraw value tells the terminal whether the shell will paint its prompt again after a
      // resize, and so whether the old one should be cleared.
      c.write(std::string("\r\x1b]133;A;redraw=") + (redraws ? "1" : "0") +
              "\x07user@host:~$ \x1b]133;B\x07hello world");
      ASSERT_EQ(brivant_terminal_resize(c.t, resized, 6, 8, 16), BRIVANT_SUCCESS);
      brivant::terminal::Terminal& t = c.terminal();
      tt::check(t);
      // The row count serves as "not found", since it is one past the last row.
      uint16_t start = t.rows;
      for (uint16_t y = 0; y < t.rows && start == t.rows; y++) {
        if (tt::activeRow(t, y).starts_with("user@")) start = y;
      }
      // The shell is expected to paint a new prompt, so the terminal has to remove the whole old
      // one, input included.
      if (redraws) {
        EXPECT_EQ(start, t.rows) << "the old prompt is still on the screen";
        for (uint16_t y = 0; y < t.rows; y++) {
          const std::string row = tt::activeRow(t, y);
          // What remains may be the earlier command, its output or empty rows. Part of the old
          // prompt's later rows, such as the tail of "hello world", would fail here.
          EXPECT_TRUE(row.empty() || row == "out" || row.starts_with("$ ls")) << y << ": " << row;
        }
        // No prompt is left, so there are no marks to check.
        continue;
      }
      ASSERT_LT(start, t.rows);
      EXPECT_EQ(tt::rowAt(t, start).semantic_prompt(), RowPromptKind::prompt);
      // Follows the rows that continue the prompt's line, which is how the check covers one row at
      // width 30 and three at width 9 alike.
      for (uint16_t y = start + 1; y < t.rows && tt::rowAt(t, y).wrap_continuation(); y++) {
        EXPECT_EQ(tt::rowAt(t, y).semantic_prompt(), RowPromptKind::prompt_continuation) << y;
      }
    }
  }
}

}  // namespace
