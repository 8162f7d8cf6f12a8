// The byte stream through the stream handler into a real terminal, with every effect installed
// and every report allowed: nothing crashes, hangs or leaks, every reply handed to writePty is
// followed by its 0 byte, and feeding one byte at a time (the parser's table for every sequence,
// the pen never held, the one-codepoint printer) gives the same replies, stored cells, cell
// styles and pen as feeding the input at once (whole sequences taken in one step, the pen held
// through SGR runs, the bulk printer).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "handler/stream_terminal.h"
#include "lib/TinyIo.h"
#include "parser/stream.h"
#include "screen/Terminal.h"

using namespace brivant;
using namespace brivant::terminal;
using stream_terminal::Handler;

namespace {

struct Sink {
  std::vector<std::string> replies;
};

Sink& sinkOf(Handler& h) { return *static_cast<Sink*>(h.owner); }

void install(Handler& h, Sink& sink) {
  h.owner = &sink;
  h.title_reports_allowed = true;
  h.checksum_reports_allowed = true;
  (void)h.setTerminalName("fuzz");
  auto& e = h.effects;
  e.writePty = [](Handler& h, std::span<const uint8_t> d) {
    if (d.data()[d.size()] != 0) std::abort();
    sinkOf(h).replies.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
  };
  e.size = [](Handler&) -> std::optional<size_report::Size> {
    return size_report::Size{24, 80, 8, 16};
  };
  e.colorScheme = [](Handler&) -> std::optional<uint32_t> { return 1; };
  e.deviceAttributes = [](Handler&) { return stream_terminal::DeviceAttributes{}; };
  e.enquiry = [](Handler&) -> std::string_view { return "answer"; };
  e.semanticPrompt = [](Handler&, const stream_terminal::SemanticPromptEvent& ev) {
    // Touch every byte handed out.
    volatile size_t n = 0;
    for (char c : ev.command) n += static_cast<uint8_t>(c);
    for (char c : ev.error) n += static_cast<uint8_t>(c);
  };
  e.programStatus = [](Handler&, const stream_terminal::ProgramStatusReport&) {};
  e.renderHold = [](Handler&, bool) {};
}

struct Run {
  explicit Run(const TerminalOptions& opts) {
    auto t = Terminal::create(lib::TinyIo::io(), Allocator::c(), opts);
    if (!t) std::abort();
    term = *t;
    s = new stream::Stream<Handler>(Allocator::c(), term);
    install(s->handler, sink);
  }
  ~Run() {
    s->handler.deinit();
    delete s;
    Terminal::destroy(term);
  }
  Terminal* term;
  stream::Stream<Handler>* s;
  Sink sink;
};

// Every stored row of the active screen, scrollback included, the same in both: each cell
// (style by value, as ids may differ), its extra codepoints, the row's wrap and dirty flags, the
// cursor, its pen and the last character printed.
bool sameStoredRows(Terminal& a, Terminal& b) {
  Screen& sa = a.screen();
  Screen& sb = b.screen();
  if (sa.page_list.total_rows != sb.page_list.total_rows || sa.cursor.x != sb.cursor.x ||
      sa.cursor.y != sb.cursor.y || sa.cursor.pending_wrap != sb.cursor.pending_wrap ||
      !sa.cursor.style.eql(sb.cursor.style) || a.previous_char != b.previous_char) {
    return false;
  }
  constexpr uint64_t kStyleBits = uint64_t{0xFFFF} << 26;
  for (uint32_t y = 0; y < sa.page_list.total_rows; y++) {
    const Point at{PointTag::screen, {0, y}};
    const auto pa = sa.page_list.pin(at), pb = sb.page_list.pin(at);
    if (!pa || !pb) return false;
    page::Page& ga = Screen::pageOf(pa->node);
    page::Page& gb = Screen::pageOf(pb->node);
    const page::Row* ra = ga.getRow(pa->y);
    const page::Row* rb = gb.getRow(pb->y);
    if (ra->wrap() != rb->wrap() || ra->wrap_continuation() != rb->wrap_continuation() ||
        ra->dirty() != rb->dirty()) {
      return false;
    }
    const std::span<page::Cell> ca = ga.getCells(ra), cb = gb.getCells(rb);
    for (size_t x = 0; x < ca.size(); x++) {
      if ((ca[x].bits & ~kStyleBits) != (cb[x].bits & ~kStyleBits)) return false;
      style::Style st_a{}, st_b{};
      if (ca[x].hasStyling()) st_a = ga.styles.get(ga.base(), ca[x].style_id());
      if (cb[x].hasStyling()) st_b = gb.styles.get(gb.base(), cb[x].style_id());
      if (!st_a.eql(st_b)) return false;
      const auto ea = ga.lookupGrapheme(&ca[x]), eb = gb.lookupGrapheme(&cb[x]);
      if (ea.has_value() != eb.has_value()) return false;
      if (ea && !std::equal(ea->begin(), ea->end(), eb->begin(), eb->end())) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  TerminalOptions opts;
  opts.cols = static_cast<uint16_t>(1 + data[0] % 40);
  opts.rows = static_cast<uint16_t>(1 + (data[0] >> 4) % 12);
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  Run whole(opts);
  whole.s->feed(input);

  Run bytes(opts);
  for (char c : input) bytes.s->feed(std::string_view(&c, 1));
  if (bytes.sink.replies != whole.sink.replies) std::abort();
  if (!sameStoredRows(*whole.term, *bytes.term)) std::abort();
  return 0;
}
