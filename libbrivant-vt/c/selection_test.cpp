#include "c/selection.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/FailingAllocator_test_util.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal::c::selection {
namespace {

using testing::TestTerminal;

// The C selection record at its fixed offsets (64 bytes).
struct RangeRecord {
  uint8_t bytes[64] = {};
  RangeRecord(PageList::Pin s, PageList::Pin e, bool rect) {
    const uint64_t size = 64, ref = 24;
    std::memcpy(bytes, &size, 8);
    std::memcpy(bytes + 8, &ref, 8);
    std::memcpy(bytes + 16, &s.node, 8);
    std::memcpy(bytes + 24, &s.x, 2);
    std::memcpy(bytes + 26, &s.y, 2);
    std::memcpy(bytes + 32, &ref, 8);
    std::memcpy(bytes + 40, &e.node, 8);
    std::memcpy(bytes + 48, &e.x, 2);
    std::memcpy(bytes + 50, &e.y, 2);
    bytes[56] = rect;
  }
};

SelectionFormatOptions opts(uint32_t kind, bool join, bool trim, const void* sel,
                            uint64_t size = 24) {
  return SelectionFormatOptions{size, kind, join, trim, {}, sel};
}

PageList::Pin pin(TestTerminal& t, uint16_t x, uint32_t y) {
  return *t.screen().page_list.pin(Point{PointTag::screen, {x, y}});
}

struct Result {
  BrivantResultCode rc;
  std::string text;
  bool null_out;
};

Result run(TestTerminal& t, const SelectionFormatOptions& o,
           const BrivantCAllocator* alloc = nullptr) {
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t len = 99;
  const BrivantResultCode rc = formatSelectionAlloc(t.term, alloc, &out, &len, o);
  Result r{rc, out ? std::string(reinterpret_cast<char*>(out), len) : "", out == nullptr};
  if (rc != BRIVANT_SUCCESS) {
    EXPECT_TRUE(out == nullptr && len == 0);
  }
  brivant_free(alloc, out, len);
  return r;
}

TEST(SelectionFormat, RejectedRequests) {
  TestTerminal t(10, 3);
  t.print("text");
  RangeRecord good(pin(t, 0, 0), pin(t, 3, 0), false);
  RangeRecord no_end(pin(t, 0, 0), PageList::Pin{}, false);
  EXPECT_EQ(run(t, opts(0, false, false, good.bytes, 16)).rc, BRIVANT_INVALID_VALUE);
  EXPECT_EQ(run(t, opts(3, false, false, good.bytes)).rc, BRIVANT_INVALID_VALUE);
  EXPECT_EQ(run(t, opts(0, false, false, no_end.bytes)).rc, BRIVANT_INVALID_VALUE);
  EXPECT_EQ(run(t, opts(0, false, false, nullptr)).rc, BRIVANT_NO_VALUE);
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(formatSelectionAlloc(nullptr, nullptr, &out, &len, opts(0, false, false, nullptr)),
            BRIVANT_INVALID_VALUE);
}

TEST(SelectionFormat, EmptyAndCurrentSelections) {
  TestTerminal t(10, 3);
  RangeRecord blank(pin(t, 0, 1), pin(t, 9, 2), false);
  const Result empty = run(t, opts(0, false, false, blank.bytes));
  EXPECT_EQ(empty.rc, BRIVANT_SUCCESS);
  EXPECT_TRUE(empty.null_out);

  t.print("abc\ndef");
  t.screen().selection = Selection::init(pin(t, 1, 0), pin(t, 1, 1), false);
  EXPECT_EQ(run(t, opts(0, false, false, nullptr)).text, "bc\nde");
  t.screen().selection.reset();
}

TEST(SelectionFormat, EngineCopyJoinsWrappedRowsAndTrims) {
  TestTerminal t(6, 4);
  t.print("wrapped text  \nnext  ");
  RangeRecord all(pin(t, 0, 0), pin(t, 5, 3), false);
  EXPECT_EQ(run(t, opts(0, true, true, all.bytes)).text, "wrapped text\nnext");
  EXPECT_EQ(run(t, opts(0, false, true, all.bytes)).text, "wrappe\nd text\n\nnext");
}

TEST(SelectionFormat, VtAndHtmlCarryThePaletteAndPen) {
  TestTerminal t(10, 2);
  t.print("hi");
  t.screen().cursor.style.flags.set_bold(true);
  ASSERT_TRUE(t.screen().manualStyleUpdate());
  RangeRecord sel(pin(t, 0, 0), pin(t, 1, 0), false);
  const std::string vt = run(t, opts(1, false, false, sel.bytes)).text;
  EXPECT_EQ(vt.rfind("\033]4;0;rgb:", 0), 0u);
  EXPECT_NE(vt.find("\033]4;255;rgb:eeeeee"), 0u);
  const std::string tail = "\033\\hi\033[0m\033[1m";
  EXPECT_EQ(vt.substr(vt.size() - tail.size()), tail);
  const std::string html = run(t, opts(2, false, false, sel.bytes)).text;
  EXPECT_EQ(html.rfind("<style>:root{--vt-palette-0: #", 0), 0u);
  const std::string body =
      "}</style><div style=\"font-family: monospace; white-space: pre;\">hi</div>";
  EXPECT_EQ(html.substr(html.size() - body.size()), body);
}

TEST(SelectionFormat, CallersAllocatorForBufferAndFree) {
  TestTerminal t(10, 2);
  t.print("hello");
  RangeRecord sel(pin(t, 0, 0), pin(t, 4, 0), false);
  lib::FailingAllocator fa;
  const Result ok = run(t, opts(0, false, false, sel.bytes), fa.cAllocator());
  EXPECT_EQ(ok.text, "hello");
  EXPECT_GT(fa.allocations(), 0u);
  EXPECT_EQ(fa.liveBlocks(), 0u);
  // Every allocation failing in turn gives -1 and leaves nothing behind.
  for (size_t i = 0;; i++) {
    fa.failAt(i);
    const Result r = run(t, opts(1, false, false, sel.bytes), fa.cAllocator());
    fa.neverFail();
    EXPECT_EQ(fa.liveBlocks(), 0u);
    if (r.rc == BRIVANT_SUCCESS) break;
    EXPECT_EQ(r.rc, BRIVANT_OUT_OF_MEMORY);
  }
}

}  // namespace
}  // namespace brivant::terminal::c::selection

namespace brivant::terminal::c::selection {
namespace {

// Through the exported interface, as the engine copies a selection.
TEST(SelectionFormatC, EngineCopyThroughTheHandle) {
  BrivantTerminal* t = nullptr;
  ASSERT_EQ(brivant_terminal_new(nullptr, &t, 8, 4), BRIVANT_SUCCESS);
  const std::string text = "joined across rows  \r\nsecond   ";
  brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  BrivantSelectionRange all{};
  all.size = sizeof all;
  ASSERT_EQ(brivant_terminal_select_all(t, &all), BRIVANT_SUCCESS);

  BrivantSelectionFormatOptions o{};
  o.size = sizeof o;
  o.kind = BRIVANT_FORMAT_PLAIN;
  o.join_wrapped = true;
  o.trim_trailing = true;
  o.selection = &all;
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(brivant_terminal_selection_format_alloc(t, nullptr, &out, &len, o), BRIVANT_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "joined across rows\nsecond");
  brivant_free(nullptr, out, len);

  // No selection given and none active.
  o.selection = nullptr;
  out = reinterpret_cast<uint8_t*>(1);
  len = 5;
  EXPECT_EQ(brivant_terminal_selection_format_alloc(t, nullptr, &out, &len, o), BRIVANT_NO_VALUE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);
  // The terminal's own selection.
  ASSERT_EQ(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_SELECTION, &all), BRIVANT_SUCCESS);
  o.join_wrapped = false;
  ASSERT_EQ(brivant_terminal_selection_format_alloc(t, nullptr, &out, &len, o), BRIVANT_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), "joined a\ncross ro\nws\nsecond");
  brivant_free(nullptr, out, len);

  o.size = 16;
  EXPECT_EQ(brivant_terminal_selection_format_alloc(t, nullptr, &out, &len, o),
            BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_selection_format_alloc(nullptr, nullptr, &out, &len, o),
            BRIVANT_INVALID_VALUE);
  brivant_terminal_free(t);
}

}  // namespace
}  // namespace brivant::terminal::c::selection
