// Advice to the system about page buffers that are idle or about to be used again.
#pragma once

#include <cstddef>

namespace brivant::terminal::mem {

// Declares that [address, address + len) is about to be reused; len is a positive multiple of
// 4096. On Linux memory given up with MADV_FREE needs no advice before reuse (writing to it
// cancels the pending free), so this only checks its arguments.
void recommit(void* address, size_t len);

// Hands the physical memory of an idle range back to the system while keeping the address
// range (MADV_FREE). The contents become undefined until written. Returns false when the
// system refused the advice.
bool freeReusable(void* address, size_t len);

}  // namespace brivant::terminal::mem
