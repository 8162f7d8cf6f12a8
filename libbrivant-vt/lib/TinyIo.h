// The library's minimal I/O backend as the screens receive it: a context and an operation
// table. Screens only store it; the backend's operations are defined with the C interface.
#pragma once

namespace brivant::lib {

struct TinyIo {
  void* ctx = nullptr;
  const void* vtable = nullptr;
};

}  // namespace brivant::lib
