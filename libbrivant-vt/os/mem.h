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

// Makes the first access to each system page of [address, address + len) a write, leaving every
// byte as it is; address is 8-byte aligned and len a multiple of 8. A fresh anonymous mapping
// that is read before it is written maps the shared zero page, so the write that follows faults
// a second time to replace it and, in a process whose other threads run on other processors,
// flushes their TLBs through interprocessor interrupts. Touching for a write first costs one
// fault and no flush. Memory already in use is left unchanged (a compare-and-swap of zero). A
// range of several system pages is faulted in by one request to the system where it can.
void touchForWrite(void* address, size_t len);

}  // namespace brivant::terminal::mem
