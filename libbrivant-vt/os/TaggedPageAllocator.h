// The page allocator: whole pages straight from anonymous memory mappings, for page buffers.
// Its context value is a memory tag (0-255) rather than a pointer. On Linux the tag cannot be
// attached to the mapping itself; mappings are named with PR_SET_VMA_ANON_NAME instead where
// the kernel allows it. Consecutive mappings are placed next to each other through one
// process-wide placement hint, read atomically and replaced with a compare-and-swap.
#pragma once

#include <cstdint>

#include "lib/allocator.h"

namespace brivant::os::mach::TaggedPageAllocator {

// The tag of terminal page buffers (the first application-specific memory tag).
inline constexpr uint8_t kPageListTag = 240;

// The allocator for the given tag. alloc returns memory aligned to the requested power of two
// (at least 4096), resize and remap only ever keep the address (shrinking unmaps the tail,
// growing fails), free unmaps the length rounded up to 4096.
Allocator allocator(uint8_t tag = kPageListTag);

// Whether a is one of these allocators. Their alloc always returns a fresh anonymous mapping,
// which reads as zero until written.
bool returnsZeroedMemory(Allocator a);

}  // namespace brivant::os::mach::TaggedPageAllocator

namespace brivant::os {
namespace TaggedPageAllocator = mach::TaggedPageAllocator;
}
