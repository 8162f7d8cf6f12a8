// What every exported C function shares: the mapping from library errors to result codes.
// Each family maps only the errors its own work can raise; anything else is a library fault.
#pragma once

#include <brivant/vt.h>

#include "lib/error.h"

namespace brivant::terminal::c {

constexpr BrivantResultCode resultCode(Error e) {
  switch (e) {
    case Error::OutOfMemory:
    case Error::WriteFailed:
      return BRIVANT_OUT_OF_MEMORY;
    case Error::OutOfSpace:
      return BRIVANT_OUT_OF_SPACE;
    case Error::NoValue:
      return BRIVANT_NO_VALUE;
    case Error::ReadFailed:
      return BRIVANT_READ_FAILED;
    case Error::ContinuationLimitExceeded:
      return BRIVANT_LIMIT_EXCEEDED;
    case Error::UnsafePaste:
      return BRIVANT_UNSAFE_PASTE;
    default:
      return BRIVANT_INVALID_VALUE;
  }
}

}  // namespace brivant::terminal::c
