// Feeds the input through the VT parser and the C0, ESC, CSI and SGR dispatchers twice: every
// byte through the parser's table, and with CSI final bytes handed to csiDispatchFinal as the
// stream's bulk parameter path does. Both must produce the same actions; the parser must stay
// within its limits after every byte. A log sink is installed so every message is formatted.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <vector>

#include "lib/log_sink.h"
#include "parser/EventRouter.h"
#include "parser/Parser.h"
#include "parser/csi_dispatch.h"
#include "parser/esc_dispatch.h"

namespace {

using namespace brivant::terminal;
using stream::ActionTag;

void discard(void*, uint32_t, const uint8_t*, size_t, const uint8_t* msg, size_t len) {
  if (len == 0 || len > 2048 || msg == nullptr) std::abort();
}

struct TraceHandler {
  std::vector<uint64_t> trace;
  template <ActionTag tag>
  void vt(stream::ActionPayloadT<tag> payload) {
    uint64_t v = static_cast<uint64_t>(tag) << 32;
    using P = stream::ActionPayloadT<tag>;
    if constexpr (std::is_integral_v<P> || std::is_enum_v<P>) v |= static_cast<uint32_t>(payload);
    if constexpr (std::is_same_v<P, SgrAttribute>) {
      v |= static_cast<uint32_t>(payload.tag) << 24 | payload.index;
      if (payload.tag == sgr::AttributeTag::unknown &&
          (payload.unknown.partial.empty() ||
           payload.unknown.partial.data() + payload.unknown.partial.size() >
               payload.unknown.full.data() + payload.unknown.full.size()))
        std::abort();
    }
    trace.push_back(v);
  }
};

struct NoOsc {
  void reset() {}
  void next(uint8_t) {}
  std::optional<int> end(uint8_t) { return std::nullopt; }
};

using Router = stream::EventRouter<TraceHandler>;

void checkLimits(const Parser& p) {
  if (p.intermediates_count > Parser::kMaxIntermediates || p.params_count > Parser::kMaxParams ||
      static_cast<size_t>(p.state) >= kParserStateCount ||
      (p.params_sep >> Parser::kMaxParams) != 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  c::sys::setLogSink(discard, nullptr);
  NoOsc osc;

  TraceHandler table_trace;
  {
    Parser parser;
    Router router{table_trace};
    for (size_t i = 0; i < size; i++) {
      parser.next(data[i], osc, router);
      checkLimits(parser);
    }
  }

  TraceHandler bulk_trace;
  {
    Parser parser;
    Router router{bulk_trace};
    for (size_t i = 0; i < size; i++) {
      const uint8_t c = data[i];
      const bool params =
          parser.state == ParserState::csi_entry || parser.state == ParserState::csi_param;
      if (params && c >= 0x40 && c <= 0x7E) {
        stream::csiDispatchFinal(parser, bulk_trace, c);
      } else {
        parser.next(c, osc, router);
      }
      checkLimits(parser);
    }
  }

  if (table_trace.trace != bulk_trace.trace) std::abort();
  return 0;
}
