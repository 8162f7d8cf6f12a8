// Selected text for embedders: checks the C options of a selection-format request, builds the
// terminal formatter for it, and hands the text over in a buffer from the caller's allocator.
#pragma once

#include <brivant/vt.h>

#include <cstddef>
#include <cstdint>

#include "format/Writer.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal {
class Terminal;
}

namespace brivant::terminal::c::selection {

// The C record, passed by value (24 bytes).
struct SelectionFormatOptions {
  uint64_t size;
  uint32_t kind;
  uint8_t joinWrapped;   // bit 0
  uint8_t trimTrailing;  // bit 0
  uint8_t reserved[2];
  const void* selection;  // a BrivantSelectionRange, or NULL for the current selection
};
static_assert(sizeof(SelectionFormatOptions) == 24);

// InvalidValue (bad options, a NULL node), NoValue (no selection), WriteFailed (the writer's).
[[nodiscard]] Result<void> formatSelection(::brivant::terminal::Terminal& terminal,
                                           const SelectionFormatOptions& options,
                                           formatter::Writer& writer);

// The whole C entry behind the handle: the out values are NULL and 0 unless it succeeds.
BrivantResultCode formatSelectionAlloc(::brivant::terminal::Terminal* terminal,
                                       const BrivantCAllocator* allocator, uint8_t** out,
                                       size_t* out_len, const SelectionFormatOptions& options);

}  // namespace brivant::terminal::c::selection
