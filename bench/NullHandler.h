// A stream handler that only counts the actions it gets: the stream front end's decoding alone.
#pragma once

#include <cstdint>

#include "parser/stream.h"

namespace brivant::terminal::bench {

struct NullHandler {
  uint64_t count = 0;
  template <stream::ActionTag tag>
  void vt(stream::ActionPayloadT<tag>) {
    count++;
  }
  void apcEnd(apc::Handler&, bool) { count++; }
  void unknownSequence(const apc::UnknownSequence&) { count++; }
};

}  // namespace brivant::terminal::bench
