/* Uses the public header as a C11 program would, against the shared library alone. */
#include <brivant/vt.h>

#include <stdio.h>
#include <stdlib.h>

static int allocs, frees;

static void *count_alloc(void *ctx, size_t len, uint8_t alignment, size_t ret_addr) {
  (void)ctx, (void)alignment, (void)ret_addr;
  allocs++;
  return malloc(len);
}
static bool count_resize(void *ctx, void *p, size_t len, uint8_t a, size_t n, size_t r) {
  (void)ctx, (void)p, (void)len, (void)a, (void)n, (void)r;
  return false;
}
static void *count_remap(void *ctx, void *p, size_t len, uint8_t a, size_t n, size_t r) {
  (void)ctx, (void)p, (void)len, (void)a, (void)n, (void)r;
  return NULL;
}
static void count_free(void *ctx, void *p, size_t len, uint8_t a, size_t r) {
  (void)ctx, (void)len, (void)a, (void)r;
  frees++;
  free(p);
}

static const BrivantCAllocatorVTable vtable = {count_alloc, count_resize, count_remap, count_free};

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond); \
      return 1;                                                  \
    }                                                            \
  } while (0)

int main(void) {
  BrivantCAllocator allocator = {NULL, &vtable};

  /* NULL or zero length: the allocator is not touched. */
  brivant_free(&allocator, NULL, 10);
  uint8_t byte = 0;
  brivant_free(&allocator, &byte, 0);
  CHECK(frees == 0);

  /* A buffer from the caller's allocator goes back through its free slot. */
  uint8_t *buf = count_alloc(NULL, 32, 0, 0);
  brivant_free(&allocator, buf, 32);
  CHECK(allocs == 1 && frees == 1);

  /* NULL allocator: the C heap. */
  brivant_free(NULL, malloc(8), 8);

  CHECK(BRIVANT_SUCCESS == 0 && BRIVANT_UNSAFE_PASTE == -7);
  puts("c api ok");
  return 0;
}
