// Compression of history pages into LZ4 blocks (the decoder side is Node::restore).
#include <algorithm>
#include <cstring>

#include "lib/log.h"
#include "os/TaggedPageAllocator.h"
#include "os/mem.h"
#include "page/PageList.h"
#include "page/lz4.h"

namespace brivant::terminal {

namespace {

constexpr auto kMemLog = log::scoped("terminal_mem");
constexpr uint8_t kPageAlign = lib::allocator::alignLog2(4096);
// The largest input the LZ4 block format allows.
constexpr size_t kMaxInput = 0x7E000000;
// A block must save at least this much to be kept.
constexpr size_t kMinSaving = 33;

// Where the compressor writes: a standard page buffer borrowed from the pool, or a dedicated
// 4096-aligned allocation for larger pages.
struct CompressionScratch {
  uint8_t* buf = nullptr;
  size_t len = 0;
  bool owned = false;

  // Gives the buffer back; a pool buffer is zeroed over the bytes that may have been written.
  void deinit(PageList& list, size_t used) {
    if (buf == nullptr) return;
    if (owned) {
      list.pool.pages.backing().rawFree(buf, len, kPageAlign);
    } else {
      std::memset(buf, 0, std::min(used, PageList::kStdSize));
      (void)mem::freeReusable(buf, PageList::kStdSize);
      list.pool.pages.destroy(buf);
    }
    buf = nullptr;
  }
};

}  // namespace

bool PageList::compressPage(Node* node) {
  if (node->isCompressed()) return false;
  const std::span<uint8_t> memory = node->page.memory;
  const size_t n = memory.size();
  if (n < kMinSaving || n > kMaxInput) return false;
  const size_t capacity = n - kMinSaving;

  CompressionScratch scratch;
  if (n <= kStdSize + kMinSaving) {
    settleRetired();
    bool never_used = false;
    auto b = pool.pages.create(&never_used);
    if (!b) return false;
    scratch = {static_cast<uint8_t*>(*b), kStdSize, false};
    mem::recommit(scratch.buf, kStdSize);
    // The pool takes the buffer back as one that was handed out, which it holds to be zero
    // beyond what its page wrote: a buffer never handed out starts as the backing gave it.
    if (never_used && !os::TaggedPageAllocator::returnsZeroedMemory(pool.pages.backing())) {
      std::memset(scratch.buf, 0, kStdSize);
    }
  } else {
    auto* b = static_cast<uint8_t*>(pool.pages.backing().rawAlloc(n, kPageAlign));
    if (b == nullptr) return false;
    scratch = {b, n, true};
  }

  const auto len = compress::lz4::compress(memory, {scratch.buf, capacity});
  if (!len) {
    scratch.deinit(*this, capacity);
    return false;
  }
  auto* block = static_cast<uint8_t*>(pool.alloc.rawAlloc(*len, 0));
  if (block == nullptr) {
    scratch.deinit(*this, capacity);
    return false;
  }
  std::memcpy(block, scratch.buf, *len);
  scratch.deinit(*this, *len);

  if (!mem::freeReusable(memory.data(), n)) {
    kMemLog.warn("madvise(FREE_REUSABLE) failed err=", "InvalidArgument");
    pool.alloc.rawFree(block, *len, 0);
    return false;
  }
  node->compressed = {block, *len, pool.alloc};
  node->memory = Node::Memory::compressed;
  // Restoring the page writes its whole buffer.
  node->untouched_from = Node::kTouched;
  return true;
}

}  // namespace brivant::terminal
