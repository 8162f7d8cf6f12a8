// A stream handler that counts the actions it receives and does nothing else, so that the
// parser and the stream front end are measured without a terminal behind them.
#pragma once

#include <cstdint>

#include "parser/Action.h"
#include "parser/apc.h"

namespace brivant::bench {

struct NullHandler {
  uint64_t count = 0;
  template <terminal::stream::ActionTag tag>
  void vt(terminal::stream::ActionPayloadT<tag>) {
    count++;
  }
  void apcEnd(terminal::apc::Handler&, bool) { count++; }
  void unknownSequence(const terminal::apc::UnknownSequence&) { count++; }
};

}  // namespace brivant::bench
