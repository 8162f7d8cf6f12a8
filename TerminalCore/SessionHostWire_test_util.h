// Comparison of decoded messages for the wire tests and fuzz target.
#pragma once

#include "TerminalCore/SessionHostWire.h"

namespace vesk::test {

// Equal, and of the same type in every value (== holds 1 and 1u equal).
inline bool identicalMessages(const SessionHostMessage& a, const SessionHostMessage& b) {
  if (a.type() != b.type() || a != b) return false;
  if (!a.is_object()) return true;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia.key() != ib.key() || !identicalMessages(*ia, *ib)) return false;
  }
  return true;
}

}  // namespace vesk::test
