// Temporary stand-in until the page list's resize lands: weak, so the real definition replaces
// it at link time. Refuses every resize.
#include "terminal/PageList.h"

namespace brivant::terminal {

__attribute__((weak)) Result<void> PageList::resize(const ResizeRequest&) {
  return fail(Error::OutOfMemory);
}

}  // namespace brivant::terminal
