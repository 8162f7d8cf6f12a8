// The byte stream through the stream handler into a real terminal, with every effect installed
// and every report allowed: nothing crashes, hangs or leaks, every reply handed to writePty is
// followed by its 0 byte, and feeding one byte at a time (the parser's table for every sequence,
// the pen never held) gives the same replies, cells, cell styles and pen as feeding the input at
// once (whole sequences taken in one step, the pen held through SGR runs).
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

// Every stored row's cells as code points and style values, then the cursor and its pen.
std::vector<uint64_t> contents(Terminal& t) {
  Screen& s = t.screen();
  std::vector<uint64_t> out;
  for (uint64_t y = 0; y < s.page_list.total_rows; y++) {
    auto p = s.page_list.pin(Point{PointTag::screen, {0, static_cast<uint32_t>(y)}});
    if (!p) std::abort();
    page::Page& page = Screen::pageOf(p->node);
    for (const page::Cell& c : page.getCells(page.getRow(p->y))) {
      style::Style st{};
      if (c.style_id() != style::default_id) st = page.styles.get(page.base(), c.style_id());
      out.push_back(c.codepoint());
      out.push_back(st.hash());
    }
  }
  out.push_back(s.cursor.x);
  out.push_back(s.cursor.y);
  out.push_back(s.cursor.style.hash());
  return out;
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
  if (contents(*bytes.term) != contents(*whole.term)) std::abort();
  return 0;
}
