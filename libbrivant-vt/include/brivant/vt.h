/*
 * libbrivant-vt: a VT terminal emulator behind a C interface.
 *
 * Conventions shared by every function below:
 * - Fallible functions return a BrivantResultCode (BRIVANT_SUCCESS or a negative code) and
 *   nothing else.
 * - Objects are opaque handles made by a _new function, which takes an allocator (or NULL for
 *   the C heap) and an out-pointer, and released by the matching _free function, which accepts
 *   NULL. On any failure of _new the out-pointer receives NULL and nothing stays allocated.
 * - The library keeps the caller's BrivantCAllocator by pointer and reads it at every
 *   allocation: the record must outlive every object and buffer made with it.
 * - Records that may grow begin with a uint64_t size. For records the library produces whole it
 *   writes the size itself; for records the caller passes in or sizes, the caller sets it.
 * - Objects take no locks: each one is used by one thread at a time, and callbacks run on the
 *   calling thread inside the call that raised them.
 */
#ifndef BRIVANT_VT_H
#define BRIVANT_VT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BRIVANT_API __attribute__((visibility("default")))
#else
#define BRIVANT_API
#endif

/* ---- Result codes ------------------------------------------------------------------------ */

typedef int BrivantResultCode;

#define BRIVANT_SUCCESS 0
/* An allocation failed; nothing was changed. */
#define BRIVANT_OUT_OF_MEMORY (-1)
/* A NULL handle or out-pointer, an unknown kind or option, or a value out of range. */
#define BRIVANT_INVALID_VALUE (-2)
/* The caller's buffer is too small; the length needed is stored through the out-length. */
#define BRIVANT_OUT_OF_SPACE (-3)
/* There is nothing to report (no selection, colour not set, no cell). */
#define BRIVANT_NO_VALUE (-4)
/* The snapshot decoder's reader failed. */
#define BRIVANT_READ_FAILED (-5)
/* A size or count limit was exceeded. */
#define BRIVANT_LIMIT_EXCEEDED (-6)
/* A paste was refused as unsafe. */
#define BRIVANT_UNSAFE_PASTE (-7)

/* ---- Allocator --------------------------------------------------------------------------- */

/*
 * The four operations of a caller-supplied allocator. `alignment` is log2 of the byte
 * alignment; `ret_addr` is an opaque return address passed through for diagnostics.
 */
typedef struct BrivantCAllocatorVTable {
  /* At least `len` bytes with the alignment, or NULL. */
  void *(*alloc)(void *ctx, size_t len, uint8_t alignment, size_t ret_addr);
  /* Grow or shrink the block in place; false leaves it untouched. */
  bool (*resize)(void *ctx, void *memory, size_t memory_len, uint8_t alignment, size_t new_len,
                 size_t ret_addr);
  /* The block at its new length (possibly moved), or NULL when this allocator cannot do it. */
  void *(*remap)(void *ctx, void *memory, size_t memory_len, uint8_t alignment, size_t new_len,
                 size_t ret_addr);
  /* Release a block of `memory_len` bytes. */
  void (*free)(void *ctx, void *memory, size_t memory_len, uint8_t alignment, size_t ret_addr);
} BrivantCAllocatorVTable;

/* An allocator: `ctx` is passed unchanged as the first argument of every operation. */
typedef struct BrivantCAllocator {
  void *ctx;
  const BrivantCAllocatorVTable *vtable;
} BrivantCAllocator;

/*
 * Releases a byte buffer that a library call allocated for the caller, with the allocator the
 * caller passed to that call (NULL for the C heap). A NULL pointer or a zero length does nothing.
 */
BRIVANT_API void brivant_free(const BrivantCAllocator *allocator, uint8_t *ptr, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* BRIVANT_VT_H */
