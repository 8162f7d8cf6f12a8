// Formatting whatever a program can leave on a screen: the input is fed through the byte stream
// into a small terminal with scrollback, then the whole terminal is formatted in every form with
// the pin map. Checks: one map entry per byte, every entry resolves to a cell of the screen, and
// the run fast path gives the cell-by-cell bytes on every page.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "format/formatter.h"
#include "handler/stream_terminal.h"
#include "lib/TinyIo.h"
#include "parser/stream.h"
#include "screen/Terminal.h"

using brivant::Allocator;
namespace t = brivant::terminal;
namespace fmt = brivant::terminal::formatter;

namespace {

[[noreturn]] void fault(const char* what) {
  __builtin_trap();
  (void)what;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  t::TerminalOptions opts;
  opts.cols = 20;
  opts.rows = 6;
  opts.max_scrollback_rows = 200;
  auto term = t::Terminal::create(brivant::lib::TinyIo::io(), Allocator::c(), opts);
  if (!term) return 0;
  {
    t::stream::Stream<t::stream_terminal::Handler> s(Allocator::c(), *term);
    s.feed(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  }
  fmt::FormatOptions o;
  o.joinWrapped = flags & 1;
  o.trimTrailing = flags & 2;
  for (fmt::FormatKind k : {fmt::FormatKind::plain, fmt::FormatKind::vt, fmt::FormatKind::html}) {
    o.kind = k;
    fmt::BufferWriter w(Allocator::c());
    fmt::PinMap::Map map(Allocator::c());
    fmt::TerminalFormatter f{**term, o, fmt::Content::whole(), fmt::MapRef{Allocator::c(), &map},
                             fmt::TerminalExtras{fmt::TerminalExtras::all}};
    if (!f.format(w)) fault("format failed");
    if (map.coords.size() != w.written().size()) fault("pin map size");
    for (size_t i = 0; i < map.coords.size(); i++) {
      const auto pin = map.get(i);
      if (!pin) fault("unmapped byte");
      const t::page::Page& p = pin->node->restore();
      if (pin->x >= p.size.cols || pin->y >= p.size.rows) fault("pin outside its page");
    }
    for (t::PageList::Node* n = (*term)->screen().page_list.first; n; n = n->next) {
      const t::page::Page& p = n->restore();
      fmt::BufferWriter fast(Allocator::c()), slow(Allocator::c());
      fmt::PageFormatter pf(p, o);
      if (!pf.formatWithState(fast)) fault("page format failed");
      pf.runs = false;
      if (!pf.formatWithState(slow)) fault("page format failed");
      if (fast.written() != slow.written()) fault("run fast path differs");
    }
  }
  t::Terminal::destroy(*term);
  return 0;
}
