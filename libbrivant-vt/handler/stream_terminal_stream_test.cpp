// The stream handler behind the real byte stream: input bytes -> reply bytes and -> terminal
// state, and feeding one byte at a time giving the same replies and screen as feeding at once.
#include "parser/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "handler/stream_terminal.h"
#include "handler/stream_terminal_test_util.h"
#include "parser/stream_test_util.h"

namespace brivant::terminal::stream_terminal {
namespace {

using terminal::testing::activeText;
using terminal::testing::check;
using terminal::testing::TestTerminal;
using testing::Recorder;

struct Fed {
  explicit Fed(uint16_t cols = 80, uint16_t rows = 24)
      : term(cols, rows), s(Allocator::c(), term.term) {
    rec.install(s.handler);
    rec.size = size_report::Size{24, 80, 8, 16};
  }
  ~Fed() { s.handler.deinit(); }
  TestTerminal term;
  stream::Stream<Handler> s;
  Recorder rec;
};

struct BytesCase {
  const char* name;
  std::string input;
  std::vector<std::string> replies;
};
void PrintTo(const BytesCase& c, std::ostream* os) { *os << c.name; }

const BytesCase kBytesCases[] = {
    {"da1", "\x1b[c", {"\x1b[?62;22c"}},
    {"da1_zero", "\x1b[0c", {"\x1b[?62;22c"}},
    {"decid", "\x1bZ", {"\x1b[?62;22c"}},
    {"da2", "\x1b[>c", {"\x1b[>1;0;0c"}},
    {"da3", "\x1b[=c", {"\x1bP!|00000000\x1b\\"}},
    {"dsr_cpr", "ab\x1b[5n\x1b[6n", {"\x1b[0n", "\x1b[1;3R"}},
    {"decxcpr", "\x1b[2;4H\x1b[?6n", {"\x1b[?2;4;1R"}},
    {"decrqm",
     "\x1b[?2004h\x1b[?2004$p\x1b[4$p\x1b[?9999$p",
     {"\x1b[?2004;1$y", "\x1b[4;2$y", "\x1b[?9999;0$y"}},
    {"xtversion", "\x1b[>q", {"\x1bP>|libbrivant\x1b\\"}},
    {"xtwinops",
     "\x1b[14t\x1b[16t\x1b[18t\x1b[19t\x1b[21t",
     {"\x1b[4;384;640t", "\x1b[6;16;8t", "\x1b[8;24;80t", "\x1b[9;24;80t"}},
    {"kitty_keyboard", "\x1b[>3u\x1b[?u", {"\x1b[?3u"}},
    {"decrqss",
     "\x1b[1;31m\x1bP$qm\x1b\\\x1bP$qr\x1b\\",
     {"\x1bP1$r0;1;31m\x1b\\", "\x1bP1$r1;24r\x1b\\"}},
    {"xtgettcap",
     "\x1bP+q436f;524742\x1b\\",
     {"\x1bP1+r436F=323536\x1b\\", "\x1bP1+r524742=38\x1b\\"}},
    {"osc4_queries_bel",
     "\x1b]4;1;?;2;?\x07",
     {"\x1b]4;1;rgb:cccc/6666/6666\x07\x1b]4;2;rgb:b5b5/bdbd/6868\x07"}},
    {"osc4_query_st", "\x1b]4;1;?\x1b\\", {"\x1b]4;1;rgb:cccc/6666/6666\x1b\\"}},
    {"osc21", "\x1b]21;foreground=?\x07", {"\x1b]21;foreground=\x07"}},
    {"mode_2048", "\x1b[?2048h", {"\x1b[48;24;80;384;640t"}},
    {"split_everywhere_ignored", "\x1b[?62$p", {"\x1b[?62;0$y"}},
};

class FedBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(FedBytes, RepliesAtOnceAndByteByByte) {
  Fed whole;
  whole.s.feed(GetParam().input);
  EXPECT_EQ(whole.rec.replies, GetParam().replies);
  Fed bytes;
  for (char c : GetParam().input) bytes.s.feed(std::string_view(&c, 1));
  EXPECT_EQ(bytes.rec.replies, GetParam().replies);
  EXPECT_FALSE(whole.s.handler.failed);
}

INSTANTIATE_TEST_SUITE_P(StreamHandler, FedBytes, ::testing::ValuesIn(kBytesCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FedBytes, StateThroughTheStream) {
  Fed f(20, 5);
  f.s.feed(
      "\x1b]2;Title\x07\x1b]7;file:///tmp\x1b\\hello\r\n\x1b]133;A\x07$ "
      "\x1b]133;C;cmdline=ls\x07\x1b]133;D;3\x07\x1b]9;done\x07\x07");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.term->title.data())), "Title");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.term->pwd.data())), "file:///tmp");
  EXPECT_EQ(activeText(*f.term), "hello\n$ ");
  ASSERT_EQ(f.rec.prompts.size(), 3u);
  EXPECT_EQ(f.rec.prompt_texts[1], "ls|");
  EXPECT_EQ(f.rec.prompts[2].exit_code, 3);
  EXPECT_EQ(f.rec.events, (std::vector<std::string>{"title", "pwd", "prompt", "prompt", "prompt",
                                                    "notify |done", "bell"}));
  f.s.feed(
      "\x1b"
      "c");
  EXPECT_EQ(f.rec.events.back(), "reset");
  EXPECT_EQ(activeText(*f.term), "");
  check(*f.term);
}

TEST(FedBytes, OneByteAtATimeGivesTheSameScreen) {
  const std::string input =
      "\x1b[31mred\x1b[0m \xe4\xb8\xad\xe6\x96\x87\r\n\x1b[2;5r\x1b[?6h\x1b[3;3Hx\x1b[?6l"
      "\x1b#8\x1b[1;1H\x1b[3P\x1b[2X\x1b[5b\x1b[?1049h alt\x1b[?1049l\x1b]8;;http://a\x1b\\l"
      "\x1b]8;;\x1b\\\x1b[>1u\x1b[?u\x1bP$q m\x1b\\\x1b[6n";
  Fed whole(20, 6), bytes(20, 6);
  whole.s.feed(input);
  for (char c : input) bytes.s.feed(std::string_view(&c, 1));
  EXPECT_EQ(activeText(*whole.term), activeText(*bytes.term));
  EXPECT_EQ(whole.rec.replies, bytes.rec.replies);
  EXPECT_EQ(whole.term->screen().cursor.x, bytes.term->screen().cursor.x);
  EXPECT_EQ(whole.term->screen().cursor.y, bytes.term->screen().cursor.y);
  check(*whole.term);
  check(*bytes.term);
}

// What a test compares after feeding: every row's text, the cursor and its pending wrap.
std::string screenState(Terminal& t) {
  const Screen::Cursor& c = t.screen().cursor;
  return activeText(t) + "\n@" + std::to_string(c.x) + "," + std::to_string(c.y) +
         (c.pending_wrap ? " wrap" : "");
}

// A 20x10 screen whose cells all differ from their neighbours, so any move of a row or cell
// shows, with the cursor and margins of one case.
struct ZeroCountSetup {
  const char* name;
  std::string bytes;
};

std::string filledScreen() {
  std::string out;
  for (int y = 0; y < 10; y++) {
    out += "\x1b[" + std::to_string(y + 1) + ";1H";
    for (int x = 0; x < 20; x++) out += static_cast<char>('A' + (y * 7 + x) % 26);
  }
  return out;
}

const ZeroCountSetup kZeroCountSetups[] = {
    {"full_screen", filledScreen() + "\x1b[5;10H"},
    {"full_screen_pending_wrap", filledScreen() + "\x1b[5;20Hz"},
    {"top_bottom_region", filledScreen() + "\x1b[3;8r\x1b[5;10H"},
    {"region_from_row_0", filledScreen() + "\x1b[1;6r\x1b[4;10H"},
    {"cursor_on_top_margin", filledScreen() + "\x1b[3;8r\x1b[3;10H"},
    {"left_right_margins", filledScreen() + "\x1b[3;8r\x1b[?69h\x1b[5;15s\x1b[5;10H"},
    {"left_right_margins_only", filledScreen() + "\x1b[?69h\x1b[5;15s\x1b[5;10H"},
    {"origin_mode_in_margins", filledScreen() + "\x1b[3;8r\x1b[?69h\x1b[5;15s\x1b[?6h\x1b[3;4H"},
};

// Every control that takes a count, by final byte.
constexpr std::string_view kCountedFinals = "SLTM@PXIZbaeABCDEFGd`jk";

using ZeroCountCase = std::tuple<ZeroCountSetup, char>;

class ZeroCount : public ::testing::TestWithParam<ZeroCountCase> {};

// CSI 0 x does what CSI 1 x does, on the bulk path (the whole write at once, the sequence
// parsed in one step) and byte by byte (the parser's states).
TEST_P(ZeroCount, ActsAsOne) {
  const auto& [setup, final] = GetParam();
  const std::string zero = std::string("\x1b[0") + final, one = std::string("\x1b[1") + final;
  // Enough bytes after the sequence for the block scan of the bulk path.
  const std::string after = "\x1b[m\x1b[m\x1b[m\x1b[m\x1b[m\x1b[m\x1b[m\x1b[m";
  Fed want(20, 10);
  want.s.feed(setup.bytes + one + after);
  Fed whole(20, 10);
  whole.s.feed(setup.bytes + zero + after);
  EXPECT_EQ(screenState(*whole.term), screenState(*want.term));
  Fed bytes(20, 10);
  bytes.s.feed(setup.bytes);
  for (char c : zero) bytes.s.feed(std::string_view(&c, 1));
  EXPECT_EQ(screenState(*bytes.term), screenState(*want.term));
  check(*whole.term);
  check(*bytes.term);
}

INSTANTIATE_TEST_SUITE_P(StreamHandler, ZeroCount,
                         ::testing::Combine(::testing::ValuesIn(kZeroCountSetups),
                                            ::testing::ValuesIn(kCountedFinals.begin(),
                                                                kCountedFinals.end())),
                         [](const auto& info) {
                           const char f = std::get<1>(info.param);
                           std::string name = std::get<0>(info.param).name;
                           name += "_";
                           if ((f >= 'A' && f <= 'Z') || (f >= 'a' && f <= 'z')) {
                             name += f;
                           } else {
                             name += f == '@' ? "at" : "grave";
                           }
                           return name + (f >= 'a' && f <= 'z' ? "_lower" : "");
                         });

// DEL in text leaves the screen and cursor as the same text without it, and REP after it still
// repeats the character before it.
TEST(FedBytes, DelInTextIsIgnored) {
  const std::string kRun = "0123456789abcdefghijklmnopqrstuvwxyz0123456789";
  const std::pair<std::string, std::string> kCases[] = {
      {"ab\x7f"
       "c",
       "abc"},
      {"\x7f", ""},
      {"\x7f\x7f\x7f"
       "x\x7f",
       "x"},
      {"a\x7f\x1b[2b", "aaa"},
      {"\xC3\xA9\x7f\xE4\xB8\xAD", "\xC3\xA9\xE4\xB8\xAD"},
      {kRun.substr(0, 17) + "\x7f" + kRun.substr(17), kRun},
      {kRun.substr(0, 33) + "\x7f\r\n" + kRun, kRun.substr(0, 33) + "\r\n" + kRun},
  };
  for (const auto& [with_del, without] : kCases) {
    Fed a(20, 6), b(20, 6);
    a.s.feed(with_del);
    b.s.feed(without);
    EXPECT_EQ(screenState(*a.term), screenState(*b.term)) << with_del;
    Fed bytes(20, 6);
    for (char c : with_del) bytes.s.feed(std::string_view(&c, 1));
    EXPECT_EQ(screenState(*bytes.term), screenState(*b.term)) << with_del;
  }
}

// Every stored cell of the screen, scrollback included: its codepoint and its style's value
// (ids may differ between two terminals that hold the same styles).
struct StoredCell {
  uint32_t cp;
  style::Style style;
};
std::vector<StoredCell> storedCells(Terminal& t) {
  Screen& s = t.screen();
  std::vector<StoredCell> out;
  for (uint64_t y = 0; y < s.page_list.total_rows; y++) {
    auto p = s.page_list.pin(Point{PointTag::screen, {0, static_cast<uint32_t>(y)}});
    if (!p) break;
    page::Page& page = Screen::pageOf(p->node);
    for (const page::Cell& c : page.getCells(page.getRow(p->y))) {
      style::Style st{};
      if (c.style_id() != style::default_id) st = page.styles.get(page.base(), c.style_id());
      out.push_back({c.codepoint(), st});
    }
  }
  return out;
}

// A pen held by SGR is interned before an unknown sequence reaches the embedder, whose callback
// may look at the terminal.
TEST(FedBytes, HeldPenIsInternedBeforeAnUnknownSequence) {
  Fed f;
  f.s.osc_parser.max_unknown_bytes = 64;
  f.s.handler.effects.unknownSequence = [](Handler& h, const UnknownSequence&) {
    const Screen& s = h.terminal->screen();
    const bool interned = s.cursor.style_id != style::default_id &&
                          s.cursor.page_pin->node->page.styles
                              .get(s.cursor.page_pin->node->page.base(), s.cursor.style_id)
                              .eql(s.cursor.style);
    Recorder::of(h).events.push_back(interned ? "interned" : "stale");
  };
  f.s.feed("\x1b[38;2;1;2;3m\x1b[48;5;9m\x1b]9999;x\x07 and some text after it");
  EXPECT_EQ(f.rec.events, std::vector<std::string>{"interned"});
  check(*f.term);
}

// An APC string of no known kind reaches the embedder, captured within its limit, only when it
// ended with ST; one cancelled by CAN or SUB is dropped.
TEST(FedBytes, UnknownApcGoesToTheEmbedderWhenEndedBySt) {
  Fed f;
  f.s.apc.unknown_capture_limit = 8;
  f.s.handler.effects.unknownSequence = [](Handler& h, const UnknownSequence& u) {
    Recorder::of(h).events.push_back(
        std::to_string(static_cast<uint32_t>(u.kind)) + " " +
        std::string(reinterpret_cast<const char*>(u.data.data()), u.data.size()) +
        (u.truncated ? " truncated" : ""));
  };
  f.s.feed("\x1b_xyz\x1b\\\x1b_abc\x18\x1b_def\x1a\x1b_0123456789\x1b\\");
  EXPECT_EQ(f.rec.events, (std::vector<std::string>{"0 xyz", "0 01234567 truncated"}));
  f.s.handler.effects.unknownSequence = nullptr;
  f.s.feed("\x1b_xyz\x1b\\");
  EXPECT_EQ(f.rec.events.size(), 2u);
  EXPECT_TRUE(f.rec.replies.empty());
}

// An unknown OSC reaches the embedder with the terminator it ended with, so that an answer can
// end the same way.
TEST(FedBytes, UnknownOscKeepsItsTerminator) {
  Fed f;
  f.s.osc_parser.max_unknown_bytes = 64;
  f.s.handler.effects.unknownSequence = [](Handler& h, const UnknownSequence& u) {
    Recorder::of(h).events.push_back(
        std::string(reinterpret_cast<const char*>(u.data.data()), u.data.size()) +
        (u.terminator == osc::Terminator::bel ? " bel" : " st"));
  };
  f.s.feed("\x1b]9999;x\x07\x1b]9999;y\x1b\\\x1b]3;z\x07");
  EXPECT_EQ(f.rec.events, (std::vector<std::string>{"9999;x bel", "9999;y st", "3;z bel"}));
}

// Runs of back-to-back SGR sequences fed whole hold the pen and intern its style once; fed one
// byte at a time every attribute is interned as it comes. Random colour-heavy output, with
// sequences the whole-sequence path refuses, prints, erases that use the background, and writes
// cut anywhere, must leave the same cells, styles and pen.
TEST(FedBytes, HeldPenGivesTheSameCellsAsByteByByte) {
  static const char* const kSgr[] = {
      "0",
      "1",
      "22",
      "3",
      "4:3",
      "7",
      "27",
      "31",
      "39",
      "42",
      "49",
      "93",
      "104",
      "38;5;",
      "48;5;",
      "38;2;",
      "48;2;",
      "58;2;",
      "1;31;42",
      "0;7",
      "38:5:",
      "48:2::",
      "1;2;3;4;5;6;7;8;9;1;2;3;4;5;6;7;8",
  };
  for (uint32_t seed = 1; seed <= 12; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::string input;
    while (input.size() < 6000) {
      const unsigned op = rng() % 16;
      if (op < 8) {
        std::string p = kSgr[rng() % std::size(kSgr)];
        const bool indexed = p.ends_with("5;") || p.ends_with("5:");
        const bool direct = p.ends_with("2;") || p.ends_with(":");
        if (indexed) p += std::to_string(rng() % 256);
        if (direct) {
          const char sep = p.back() == ':' ? ':' : ';';
          p += std::to_string(rng() % 256) + sep + std::to_string(rng() % 256) + sep +
               std::to_string(rng() % 256);
        }
        input += "\x1b[" + p + (rng() % 23 == 0 ? "$m" : "m");
      } else if (op < 12) {
        input += static_cast<char>('a' + rng() % 26);
      } else if (op == 12) {
        input += "\r\n";
      } else if (op == 13) {
        input +=
            "\x1b[" + std::to_string(1 + rng() % 6) + ";" + std::to_string(1 + rng() % 20) + "H";
      } else if (op == 14) {
        static const char* const kErase[] = {"\x1b[K", "\x1b[1K", "\x1b[3X", "\x1b[J", "\x1b[2P"};
        input += kErase[rng() % std::size(kErase)];
      } else {
        input += "\xe4\xb8\xad";
      }
    }
    Fed whole(20, 6), bytes(20, 6);
    for (size_t off = 0; off < input.size();) {
      const size_t n = std::min<size_t>(1 + rng() % 700, input.size() - off);
      whole.s.feed(std::string_view(input).substr(off, n));
      off += n;
    }
    for (char c : input) bytes.s.feed(std::string_view(&c, 1));
    const std::vector<StoredCell> a = storedCells(*whole.term);
    const std::vector<StoredCell> b = storedCells(*bytes.term);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
      ASSERT_EQ(a[i].cp, b[i].cp) << "cell " << i;
      ASSERT_TRUE(a[i].style.eql(b[i].style)) << "cell " << i;
    }
    EXPECT_TRUE(whole.term->screen().cursor.style.eql(bytes.term->screen().cursor.style));
    EXPECT_EQ(activeText(*whole.term), activeText(*bytes.term));
    check(*whole.term);
    check(*bytes.term);
  }
}

// Cursor-addressed output that writes a few cells at a time (a CUP and some text, repeated) goes
// to the terminal in runs when it is fed whole; fed one byte at a time it takes the parser's
// table and one action at a time. Both must store exactly the same: every cell and its style,
// the row flags (dirty included), the cursor, its pin and pending wrap, the last character, the
// style references and the parser's fields. The streams mix CUPs with edge, missing, saturated
// and malformed coordinates with what the run must stop at or keep: margins and origin mode,
// wide and combining characters under the cursor, a held or coloured pen, the print modes,
// character sets, links, protected cells and line feeds across pages of the scrollback.
struct CursorRunCase {
  const char* name;
  uint16_t cols;
  uint16_t rows;
  // Share (of 16) of the operations that are something else than a CUP and its character.
  unsigned other;
  bool modes;   // margins, origin, print modes, charsets, links, status line, protection
  bool scroll;  // bursts of line feeds, which move the screen across pages
  // Fed first: kMargins sets margins (columns 3-12, rows 2-8) whose edges the CUPs then aim at.
  std::string setup = {};
};
void PrintTo(const CursorRunCase& c, std::ostream* os) { *os << c.name; }

const std::string kMargins = "\x1b[?69h\x1b[3;12s\x1b[2;8r";

const CursorRunCase kCursorRunCases[] = {
    {"plain_80x24", 80, 24, 0, false, false},
    {"pen_and_text_80x24", 80, 24, 5, false, false},
    {"modes_40x12", 40, 12, 6, true, false},
    {"scroll_20x6", 20, 6, 6, false, true},
    {"everything_9x5", 9, 5, 8, true, true},
    {"everything_1x3", 1, 3, 8, true, true},
    {"margins_30x10", 30, 10, 5, false, false, kMargins},
    {"origin_margins_30x10", 30, 10, 5, false, false, kMargins + "\x1b[?6h"},
};

// Margins, origin, print modes, charsets, links, status line and protection, set and reset.
const char* const kModeChanges[] = {
    "\x1b[?6h",           "\x1b[?6l",   "\x1b[2;4r", "\x1b[r",
    "\x1b[?69h\x1b[2;5s", "\x1b[?69l",  "\x1b[4h",   "\x1b[4l",
    "\x1b[?7l",           "\x1b[?7h",   "\x1b(0",    "\x1b(B",
    "\x1b)0\x0e",         "\x0f",       "\x1bN",     "\x1b]8;;http://x\x1b\\",
    "\x1b]8;;\x1b\\",     "\x1b[1\"q",  "\x1b[0\"q", "\x1b[1$}",
    "\x1b[0$}",           "\x1b[?2027l"};

// A cursor motion, or with `modes` one of kModeChanges.
std::string motionOrModeChange(std::mt19937& rng, bool modes) {
  static const char* const kMotions[] = {"q", "\x1b[5C", "\x1b[2A"};
  if (!modes) return kMotions[rng() % std::size(kMotions)];
  return kModeChanges[rng() % std::size(kModeChanges)];
}

// What follows a sequence in the run streams: nothing, one of `breaks` (what a run leaves to the
// general path), 1 to 16 printable characters (up to one past the most a run entry takes), or
// most often one character from `one`.
template <class One>
std::string textAfter(std::mt19937& rng, std::initializer_list<const char*> breaks, One one) {
  std::string out;
  switch (rng() % 16) {
    case 0:
      break;
    case 1:
      out = breaks.begin()[rng() % breaks.size()];
      break;
    case 2:
    case 3:
      for (unsigned n = 1 + rng() % 16; n > 0; n--) out += static_cast<char>(0x20 + rng() % 0x5F);
      break;
    default:
      out += one();
  }
  return out;
}

std::string cursorRunStream(std::mt19937& rng, const CursorRunCase& c) {
  const auto pick = [&](std::initializer_list<const char*> list) {
    return std::string(list.begin()[rng() % list.size()]);
  };
  const auto coordinate = [&](uint16_t size) -> std::string {
    switch (rng() % 12) {
      case 0:
        return "0";
      case 1:
        return std::to_string(size);
      case 2:
        return std::to_string(size + 1);
      case 3:
        return std::to_string(size > 1 ? size - 1 : 1);
      case 4:
        return pick({"65535", "99999", "00000000007", "0012", "00013", "1"});
      case 5:
      case 6:
        if (!c.setup.empty()) return pick({"2", "3", "7", "8", "9", "10", "11", "12", "13"});
        [[fallthrough]];
      default:
        return std::to_string(1 + rng() % size);
    }
  };
  std::string out = c.setup;
  while (out.size() < 12000) {
    if (rng() % 16 >= c.other) {
      const std::string row = coordinate(c.rows), col = coordinate(c.cols);
      switch (rng() % 26) {
        case 0:
          out += "\x1b[;" + col + "H";
          break;
        case 1:
          out += "\x1b[" + row + ";H";
          break;
        case 2:
          out += "\x1b[" + row + "H";
          break;
        case 3:
          out += "\x1b[H";
          break;
        case 4:
          out += "\x1b[" + row + ":" + col + "H";
          break;
        case 5:
          out += "\x1b[" + row + ";" + col + ";1H";
          break;
        case 6:
          out += "\x1b[?" + row + ";" + col + "H";
          break;
        case 7:
          out += "\x1b[" + row + ";" + col + "f";
          break;
        case 8:
          // What a CUP looks like after another escape, or with an intermediate.
          out += pick({"\x1b"
                       "7",
                       "\x1bM"}) +
                 row + ";" + col + "H";
          break;
        case 9:
          out += "\x1b[" + row + ";" + col + pick({" H", "$H"});
          break;
        default:
          out += "\x1b[" + row + ";" + col + "H";
      }
      out += textAfter(rng, {"\x7f", "\xc3\xa9", "\xe4\xb8\xad", "\xcc\x81", "\r", "\b", "a\r"},
                       [&] { return static_cast<char>(0x20 + rng() % 0x5F); });
      continue;
    }
    switch (rng() % 8) {
      case 0:
        out += pick({"\x1b[31m", "\x1b[0m", "\x1b[1;44m", "\x1b[38;2;1;2;3m", "\x1b[48;5;9m"});
        break;
      case 1:
        // Wide characters and clusters under later CUPs.
        out += pick({"\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81", "\xf0\x9f\x98\x80", "ab"});
        break;
      case 2:
        out += pick({"\x1b[K", "\x1b[2J", "\x1b[3X", "\x1b[2P", "\x1b[2@"});
        break;
      case 3:
        if (c.scroll) {
          out += std::string(1 + rng() % 300, '\n');
        } else {
          out += "\r\n";
        }
        break;
      default:
        out += motionOrModeChange(rng, c.modes);
    }
  }
  return out;
}

// What a renderer reads and then clears: the dirty flag of every stored row, in order.
std::vector<bool> takeDirtyRows(Terminal& t) {
  std::vector<bool> out;
  for (PageList::Node* n = t.screen().page_list.first; n != nullptr; n = n->next) {
    page::Page& page = Screen::pageOf(n);
    for (uint16_t y = 0; y < page.size.rows; y++) {
      out.push_back(page.getRow(y)->dirty());
      page.getRow(y)->set_dirty(false);
    }
  }
  return out;
}

// Feeds `input` to two terminals of the given size, whole (in writes of random sizes) and one
// byte at a time in lockstep, and expects the same of both after every write (cursor, last
// character, parser fields and, half the time, the rows' dirty flags) and at the end (every
// stored row exactly, pen, failure flag, screen, invariants).
void expectWholeMatchesByteAtATime(const std::string& input, uint16_t cols, uint16_t rows,
                                   std::mt19937& rng) {
  Fed whole(cols, rows), bytes(cols, rows);
  for (size_t off = 0; off < input.size();) {
    // Writes of every size: the runs stop at the end of each.
    const unsigned size = rng() % 4;
    const size_t n = std::min<size_t>(size == 0   ? 4096
                                      : size == 1 ? 1 + rng() % 30
                                                  : 1 + rng() % 300,
                                      input.size() - off);
    const std::string_view write = std::string_view(input).substr(off, n);
    // Fed from a heap buffer of exactly the write's size, so that the address checker sees any
    // read past its end.
    const std::unique_ptr<char[]> exact(new char[n]);
    std::memcpy(exact.get(), write.data(), n);
    whole.s.feed(std::string_view(exact.get(), n));
    for (char ch : write) bytes.s.feed(std::string_view(&ch, 1));
    off += n;
    // What the next byte sees, after every write.
    const Screen::Cursor &cw = whole.term->screen().cursor, &cb = bytes.term->screen().cursor;
    ASSERT_EQ(std::tuple(cw.x, cw.y, cw.pending_wrap), std::tuple(cb.x, cb.y, cb.pending_wrap))
        << "at " << off;
    ASSERT_EQ(whole.term->previous_char, bytes.term->previous_char) << "at " << off;
    ASSERT_EQ(stream::testing::parserState(whole.s.parser),
              stream::testing::parserState(bytes.s.parser))
        << "at " << off;
    if (rng() % 2 == 0) {
      ASSERT_EQ(takeDirtyRows(*whole.term), takeDirtyRows(*bytes.term)) << "at " << off;
    }
  }
  ASSERT_NO_FATAL_FAILURE(terminal::testing::expectSameStoredRows(*whole.term, *bytes.term));
  EXPECT_TRUE(whole.term->screen().cursor.style.eql(bytes.term->screen().cursor.style));
  EXPECT_EQ(whole.s.handler.failed, bytes.s.handler.failed);
  EXPECT_EQ(whole.term->screens.active_key, bytes.term->screens.active_key);
  check(*whole.term);
  check(*bytes.term);
}

class CursorRuns : public ::testing::TestWithParam<CursorRunCase> {};

// expectWholeMatchesByteAtATime over the streams of eight seeds for a case.
template <class Case>
void expectEverySeedMatches(const Case& c, std::string (*stream)(std::mt19937&, const Case&)) {
  for (uint32_t seed = 1; seed <= 8; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const std::string input = stream(rng, c);
    ASSERT_NO_FATAL_FAILURE(expectWholeMatchesByteAtATime(input, c.cols, c.rows, rng));
  }
}

TEST_P(CursorRuns, WholeMatchesByteAtATime) { expectEverySeedMatches(GetParam(), cursorRunStream); }

INSTANTIATE_TEST_SUITE_P(StreamHandler, CursorRuns, ::testing::ValuesIn(kCursorRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Colour output that sets the pen for every cell or few (SGR colour changes in their short form,
// then a few characters) goes to the terminal in runs when it is fed whole; fed one byte at a
// time each SGR is interned as it comes and each character printed alone. Both must store
// exactly the same. The streams mix the records with colour changes the run must stop at or
// refuse (two foregrounds in one record, colons, saturated, long and empty values, other
// attributes) and text it must leave to the general path (none, too long, wide, combining,
// controls, line ends), and with what moves the cursor or changes how text lands: row ends and
// wraps, CUPs, erases, line feeds across pages, margins, print modes, charsets and links. The
// colours are drawn from a small set or at random, so that a cell often keeps the pen's style
// and the style sets both reuse styles and fill up and grow.
struct SgrRunCase {
  const char* name;
  uint16_t cols;
  uint16_t rows;
  unsigned other;  // share (of 16) of the operations that are something else than a record
  bool modes;      // margins, origin, print modes, charsets, links
  bool scroll;     // bursts of line feeds
  // Records that are whole but for about one in 300, so that runs go on past the most records
  // the handler takes in one call.
  bool long_runs = false;
};
void PrintTo(const SgrRunCase& c, std::ostream* os) { *os << c.name; }

const SgrRunCase kSgrRunCases[] = {
    {"records_80x24", 80, 24, 0, false, false},
    {"mixed_80x24", 80, 24, 4, false, false},
    {"modes_40x12", 40, 12, 6, true, false},
    {"scroll_20x6", 20, 6, 5, false, true},
    {"everything_9x5", 9, 5, 8, true, true},
    {"everything_1x3", 1, 3, 8, true, true},
    {"long_runs_80x24", 80, 24, 0, false, false, true},
};

std::string sgrRunStream(std::mt19937& rng, const SgrRunCase& c) {
  const auto pick = [&](std::initializer_list<const char*> list) {
    return std::string(list.begin()[rng() % list.size()]);
  };
  const auto value = [&]() -> std::string {
    switch (rng() % 16) {
      case 0:
        return pick({"0", "255", "256", "65535", "99999", "007", "0000000000001", ""});
      case 1:
      case 2:
      case 3:
        return std::to_string(rng() % 256);
      default:
        return std::to_string(rng() % 3);  // colours that repeat
    }
  };
  const auto colour = [&]() -> std::string {
    switch (rng() % 24) {
      case 0:
        return "\x1b[38:2:" + value() + ":" + value() + ":" + value() + "m";
      case 1:
        return pick({"\x1b[1m", "\x1b[0m", "\x1b[1;31m", "\x1b[38;5m", "\x1b[48;2;1;2m",
                     "\x1b[38;2;1;2;3;4m", "\x1b[58;2;1;2;3m", "\x1b[38;5;1$m"});
      default: {
        const bool fg = rng() % 2 == 0;
        if (rng() % 2 == 0)
          return std::string("\x1b[") + (fg ? "38" : "48") + ";5;" + value() + "m";
        return std::string("\x1b[") + (fg ? "38" : "48") + ";2;" + value() + ";" + value() + ";" +
               value() + "m";
      }
    }
  };
  // A whole record: a foreground, a background or both, each in either short form, with
  // values of 1 to 3 digits, then 1 to 15 printable characters (mostly one). Stretches of
  // records without the 2;r;g;b form (the one that writes the last parameter slots) alternate
  // with stretches that mix both forms.
  bool palette_only = false;
  const auto whole_record = [&] {
    std::string r;
    if (rng() % 40 == 0) palette_only = !palette_only;
    const unsigned which = 1 + rng() % 3;
    for (const char* kind : {"38", "48"}) {
      if ((which & (kind[0] == '3' ? 1 : 2)) == 0) continue;
      r += std::string("\x1b[") + kind;
      if (palette_only || rng() % 2 == 0) {
        r += ";5;" + std::to_string(rng() % 1000) + "m";
      } else {
        r += ";2;" + std::to_string(rng() % 1000) + ";" + std::to_string(rng() % 256) + ";" +
             std::to_string(rng() % 3) + "m";
      }
    }
    const unsigned len = rng() % 8 == 0 ? 1 + rng() % 15 : 1;
    for (unsigned k = 0; k < len; k++) r += static_cast<char>(0x21 + rng() % 0x5E);
    return r;
  };
  std::string out;
  while (out.size() < 12000) {
    if (c.long_runs) {
      out += rng() % 300 == 0 ? colour() + "\r\n" : whole_record();
      continue;
    }
    if (rng() % 16 >= c.other) {
      for (unsigned n = 1 + (rng() % 4 == 0) + (rng() % 16 == 0); n > 0; n--) out += colour();
      out += textAfter(rng, {"\x7f", "\xc3\xa9", "\xe4\xb8\xad", "\xcc\x81", "\r\n", "\b", "a\r"},
                       [&] { return static_cast<char>('a' + rng() % 26); });
      continue;
    }
    switch (rng() % 8) {
      case 0:
        out += "\x1b[0m\r\n";
        break;
      case 1:
        out += pick({"\xe4\xb8\xad\xe6\x96\x87", "e\xcc\x81", "\xf0\x9f\x98\x80", "ab"});
        break;
      case 2:
        if (rng() % 2 == 0) {
          out += pick({"\x1b[K", "\x1b[2J", "\x1b[3X", "\x1b[2P", "\x1b[2@", "\x1b[1;1H"});
        } else {
          out += "\x1b[" + std::to_string(1 + rng() % c.rows) + ";" +
                 std::to_string(1 + rng() % c.cols) + "H";
        }
        break;
      case 3:
        out += c.scroll ? std::string(1 + rng() % 300, '\n') : std::string("\r\n");
        break;
      default:
        out += motionOrModeChange(rng, c.modes);
    }
  }
  return out;
}

class SgrRuns : public ::testing::TestWithParam<SgrRunCase> {};

TEST_P(SgrRuns, WholeMatchesByteAtATime) { expectEverySeedMatches(GetParam(), sgrRunStream); }

INSTANTIATE_TEST_SUITE_P(StreamHandler, SgrRuns, ::testing::ValuesIn(kSgrRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivant::terminal::stream_terminal
