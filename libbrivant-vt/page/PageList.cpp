// Page memory, nodes, pins, points, construction, reset and the invariant check.
#include "page/PageList.h"

#include <algorithm>
#include <cstring>

#include "lib/log.h"
#include "lib/panic.h"
#include "os/TaggedPageAllocator.h"
#include "os/mem.h"
#include "page/lz4.h"

namespace brivant::terminal {

namespace {

constexpr auto kLog = log::scoped("page_list");
constexpr uint8_t kPageAlign = lib::allocator::alignLog2(4096);

// Rounds up to whole 4096-byte pages: 5000 becomes 8192.
size_t alignPage(uint64_t n) { return static_cast<size_t>((n + 4095) & ~uint64_t{4095}); }

// Lays an empty page of `cap` out over a buffer it zeroes first unless the caller knows it is
// zero already, keeping a size the caller sets after.
page::Page blankPage(std::span<uint8_t> memory, const page::Capacity& cap,
                     bool known_zero = false) {
  if (!known_zero) std::memset(memory.data(), 0, memory.size());
  return page::Page::init(memory, cap);
}

// What stands for a page whose compressed copy cannot be decoded: an empty page of the same
// capacity and size over `memory`, dirty so that it is redrawn.
page::Page lostPage(std::span<uint8_t> memory, const page::Page& header) {
  page::Page p = blankPage(memory, header.capacity);
  p.size = header.size;
  p.dirty = true;
  return p;
}

}  // namespace

// --- Node memory -------------------------------------------------------------------------

page::Page& PageList::Node::restoreCompressed() {
  // While compressed, the node keeps its page header; only the buffer's bytes live in the copy.
  // Decompression therefore writes into the same buffer and the header's offsets fit again.
  mem::recommit(page.memory.data(), page.memory.size());
  auto r = compress::lz4::decompress({compressed.data, compressed.len}, page.memory);
  if (!r) {
    kLog.err("failed to restore compressed page err=", log::ErrorDot{r.error()});
    // The copy came from our own compressor, so this is a broken invariant. The page cannot be
    // recovered; keep the list usable with an empty page in its place.
    page = lostPage(page.memory, page);
  }
  // The copy is freed only after its last use, on success and failure alike, and the node is
  // resident either way.
  compressed.alloc.free(std::span<uint8_t>(compressed.data, compressed.len));
  compressed = {};
  memory = Memory::resident;
  return page;
}

// Makes the node resident without decoding its copy. The buffer's contents are then not the
// page's, so a caller must clear the buffer or give it away.
void PageList::Node::restoreDropping() {
  if (memory == Memory::resident) return;
  mem::recommit(page.memory.data(), page.memory.size());
  compressed.alloc.free(std::span<uint8_t>(compressed.data, compressed.len));
  compressed = {};
  memory = Memory::resident;
}

void PageList::Node::restoreDroppingZeroed() {
  if (memory == Memory::resident) {
    // A resident page knows what it wrote, so only that is cleared. After a dropped copy nothing
    // is known about the buffer, and all of it is cleared below.
    page.zeroWritten();
    return;
  }
  restoreDropping();
  std::memset(page.memory.data(), 0, page.memory.size());
}

void PageList::Node::PreservedPage::release() {
  // No owner means the page is a view of a resident node's own buffer, which must not be freed
  // here. Resetting the owner makes a second call harmless.
  if (!owner) return;
  owner->rawFree(page.memory.data(), page.memory.size(), kPageAlign);
  owner.reset();
}

Result<PageList::Node::PreservedPage> PageList::Node::pagePreservingState(Allocator alloc) const {
  // The resident case shares the node's memory, so the result is good only while the node keeps
  // that buffer. The other case decodes into a new buffer, leaves the node compressed, and needs
  // release().
  if (memory == Memory::resident) return PreservedPage{page, std::nullopt};
  const size_t len = page.memory.size();
  auto* buf = static_cast<uint8_t*>(alloc.rawAlloc(len, kPageAlign));
  if (buf == nullptr) return fail(Error::OutOfMemory);
  PreservedPage out{page, alloc};
  // The copied header still points at the node's buffer and must be redirected before decoding.
  out.page.memory = {buf, len};
  auto r = compress::lz4::decompress({compressed.data, compressed.len}, out.page.memory);
  if (!r) {
    kLog.err("failed to clone compressed page err=", log::ErrorDot{r.error()});
    // As restore() would: readers see the page empty.
    out.page = lostPage(out.page.memory, page);
  }
  return out;
}

// --- Pin pool ----------------------------------------------------------------------------

PageList::PinPool::PinPool(PinPool&& o) noexcept
    : alloc_(o.alloc_), blocks_(o.blocks_), free_(o.free_), next_block_(o.next_block_) {
  // The blocks now belong to the new pool; clearing these keeps the old one from freeing them.
  o.blocks_ = nullptr;
  o.free_ = nullptr;
}

Result<void> PageList::PinPool::grow() {
  const size_t n = next_block_;
  const size_t bytes = sizeof(Block) + n * sizeof(Pin);
  // The pins start right after the block header, so the header's size must keep them aligned.
  static_assert(sizeof(Block) % alignof(Pin) == 0);
  auto* raw = static_cast<uint8_t*>(alloc_.rawAlloc(bytes, lib::allocator::alignLog2(8)));
  if (raw == nullptr) return fail(Error::OutOfMemory);
  auto* block = reinterpret_cast<Block*>(raw);
  block->next = blocks_;
  block->count = n;
  blocks_ = block;
  auto* pins = reinterpret_cast<Pin*>(raw + sizeof(Block));
  // A free pin holds the link to the next free one in its node field. Threading from the back
  // makes pins[0] the first to be handed out.
  for (size_t i = n; i-- > 0;) {
    pins[i].node = reinterpret_cast<Node*>(free_);
    free_ = &pins[i];
  }
  // Block sizes double until they reach 1024 or more, then stay.
  if (next_block_ < 1024) next_block_ *= 2;
  return {};
}

Result<PageList::Pin*> PageList::PinPool::create() {
  if (free_ == nullptr) BRIVANT_TRY(grow());
  Pin* p = free_;
  // The link must be read before the pin is reset, which overwrites it.
  free_ = reinterpret_cast<Pin*>(p->node);
  *p = Pin{};
  return p;
}

// The pin must come from this pool. Its memory goes back to the allocator only in deinit(), with
// its whole block.
void PageList::PinPool::destroy(Pin* pin) {
  pin->node = reinterpret_cast<Node*>(free_);
  free_ = pin;
}

Result<void> PageList::PinPool::preheat(size_t n) {
  // grow() takes its size from next_block_ and may double it, so the normal size is put back
  // afterwards, also on failure.
  const size_t saved = next_block_;
  next_block_ = n;
  auto r = grow();
  next_block_ = saved;
  return r;
}

void PageList::PinPool::deinit() {
  while (blocks_ != nullptr) {
    // Read before the free, since the link lives inside the block.
    Block* next = blocks_->next;
    alloc_.rawFree(blocks_, sizeof(Block) + blocks_->count * sizeof(Pin),
                   lib::allocator::alignLog2(8));
    blocks_ = next;
  }
  // The free list ran through the blocks just released.
  free_ = nullptr;
}

// --- Memory pool -------------------------------------------------------------------------

Result<PageList::MemoryPool> PageList::MemoryPool::init(Allocator general, Allocator page_alloc) {
  MemoryPool pool(general, page_alloc);
  // On failure the pools' destructors give back whatever was made.
  BRIVANT_TRY(pool.nodes.preheat(1));
  BRIVANT_TRY(pool.pages.preheat(4));
  BRIVANT_TRY(pool.pins.preheat(2));
  return pool;
}

PageList::OversizedReserve::OversizedReserve(OversizedReserve&& o) noexcept
    : backing_(o.backing_), count_(o.count_), bytes_(o.bytes_) {
  for (size_t i = 0; i < count_; i++) {
    bufs_[i] = o.bufs_[i];
    lens_[i] = o.lens_[i];
  }
  // An empty source has nothing to free when it is destroyed.
  o.count_ = 0;
  o.bytes_ = 0;
}

uint8_t* PageList::OversizedReserve::take(size_t len) {
  // Searches from the newest buffer and accepts only an exact length. The contents are not cleared
  // here; newNode() zeroes such a buffer.
  for (size_t i = count_; i-- > 0;) {
    if (lens_[i] != len) continue;
    uint8_t* buf = bufs_[i];
    // Closing the gap keeps the buffers in order of age, which put() relies on when it evicts
    // index 0.
    for (size_t k = i + 1; k < count_; k++) {
      bufs_[k - 1] = bufs_[k];
      lens_[k - 1] = lens_[k];
    }
    count_--;
    bytes_ -= len;
    mem::recommit(buf, len);
    return buf;
  }
  return nullptr;
}

void PageList::OversizedReserve::put(uint8_t* buf, size_t len) {
  // A buffer above the whole budget can never be kept. Without this exit the loop below would
  // empty the reserve and still find no room.
  if (len > kMaxBytes) {
    backing_.rawFree(buf, len, kPageAlign);
    return;
  }
  while (count_ == kMaxBuffers || bytes_ + len > kMaxBytes) freeAt(0);
  // The one buffer kept of a size is the one the next page of that size takes (steady scrolling
  // through pages that grow cycles through the same few sizes, each taken soon after it is
  // given back): it stays resident without the advice, which costs a walk over all its pages
  // now and one more when it is zeroed for the next page. Further buffers of a size wait
  // longer and are advised.
  bool same_size = false;
  // Judged after the evictions, so a size whose last buffer was just freed counts as new.
  for (size_t i = 0; i < count_; i++) same_size = same_size || lens_[i] == len;
  if (same_size) (void)mem::freeReusable(buf, len);
  bufs_[count_] = buf;
  lens_[count_] = len;
  count_++;
  bytes_ += len;
}

void PageList::OversizedReserve::freeAt(size_t i) {
  backing_.rawFree(bufs_[i], lens_[i], kPageAlign);
  bytes_ -= lens_[i];
  for (size_t k = i + 1; k < count_; k++) {
    bufs_[k - 1] = bufs_[k];
    lens_[k - 1] = lens_[k];
  }
  count_--;
}

// Frees from the newest end, so no remaining entry has to be shifted.
void PageList::OversizedReserve::deinit() {
  while (count_ > 0) freeAt(count_ - 1);
}

void PageList::MemoryPool::deinit() {
  oversized.deinit();
  pages.deinit();
  nodes.deinit();
  pins.deinit();
}

// --- Nodes -------------------------------------------------------------------------------

page::Capacity PageList::capacityForCols(const page::Capacity& cap, uint16_t cols,
                                         uint16_t rows_if_none_fit) {
  // When the capacity cannot be adjusted to this width, it is kept but for the columns and the
  // caller's fallback row count.
  if (auto adjusted = cap.adjust(cols)) return *adjusted;
  page::Capacity wide = cap;
  wide.cols = cols;
  wide.rows = rows_if_none_fit;
  return wide;
}

uint16_t PageList::stdRowsFor(uint16_t cols) { return newPageCapacity(cols).rows; }

page::Capacity PageList::newPageCapacity(uint16_t cols) {
  return capacityForCols(page::std_capacity, cols, 215);
}

namespace {

// A node with an empty page of `cap` from the pools: a standard buffer when the layout fits one,
// else an exact buffer from the page allocator. Adds the buffer's size to `bytes`.
Result<PageList::Node*> newNode(PageList::MemoryPool& pool, const page::Capacity& cap,
                                uint64_t& serial, uint64_t& bytes) {
  const page::Page::Layout layout = page::Page::layout(cap);
  BRIVANT_ASSERT(layout.fits());
  const size_t size = alignPage(layout.total_size);
  // The node is taken before the buffer, so each later failure must hand it back to the pool.
  void* node_mem = BRIVANT_TRY(pool.nodes.create());
  const bool oversized = size > PageList::kStdSize;
  uint8_t* buf;
  size_t buf_len;
  bool known_zero = false;
  // Standard buffers come back to the pool zeroed (destroyNodeExt), so only one never handed out
  // can hold anything but zeros. A buffer never used is still the fresh mapping: zeroing it would
  // fault in all of it, a few percent of which an idle terminal's rows use.
  bool fresh = false;
  if (!oversized) {
    bool never_used = false;
    auto b = pool.pages.create(&never_used);
    if (!b) {
      pool.nodes.destroy(node_mem);
      return fail(b.error());
    }
    buf = static_cast<uint8_t*>(*b);
    buf_len = PageList::kStdSize;
    mem::recommit(buf, buf_len);
    fresh = never_used && os::TaggedPageAllocator::returnsZeroedMemory(pool.pages.backing());
    // This leaves one case to clear: a buffer never used before whose allocator does not promise
    // zeros.
    known_zero = fresh || !never_used;
  } else if ((buf = pool.oversized.take(size)) != nullptr) {
    // known_zero stays false, because the reserve keeps buffers with their old contents.
    buf_len = size;
  } else {
    buf = static_cast<uint8_t*>(pool.pages.backing().rawAlloc(size, kPageAlign));
    if (buf == nullptr) {
      pool.nodes.destroy(node_mem);
      return fail(Error::OutOfMemory);
    }
    buf_len = size;
    // A fresh mapping: zeroing it would only fault in pages the page may never use.
    fresh = os::TaggedPageAllocator::returnsZeroedMemory(pool.pages.backing());
    known_zero = fresh;
  }
  auto* node = ::new (node_mem) PageList::Node{};
  node->page = blankPage({buf, buf_len}, cap, known_zero);
  // Init wrote only the row headers, which come before the cells.
  if (fresh) node->untouched_from = static_cast<uint32_t>(layout.cells_start);
  node->serial = serial++;
  node->oversized = oversized;
  // Counted only once nothing can fail any more, so an error leaves the total as it was.
  bytes += buf_len;
  return node;
}

}  // namespace

uint64_t PageList::bufferBytes(const Node* node) {
  return node->oversized ? node->page.memory.size() : kStdSize;
}

Result<PageList::Node*> PageList::createPage(const page::Capacity& cap) {
  const page::Page::Layout layout = page::Page::layout(cap);
  // Tries the spare node, then the retired one, then the pools. The first two hold standard
  // buffers, so the layout must fit one.
  if (spare != nullptr && !spare->oversized && !spare->isCompressed() &&
      alignPage(layout.total_size) <= kStdSize) {
    Node* node = spare;
    spare = nullptr;
    // Saved first, because resetting the node drops its reference to the buffer. page_bytes stays
    // as it is: the spare is already counted there.
    const std::span<uint8_t> memory = node->page.memory;
    *node = Node{};
    node->page = blankPage(memory, cap);
    node->serial = serial_next++;
    return node;
  }
  if (retired != nullptr && alignPage(layout.total_size) <= kStdSize) {
    // As giving the buffer back zeroed and taking it from the pool again, in one step.
    Node* node = retired;
    retired = nullptr;
    node->restoreDroppingZeroed();
    const std::span<uint8_t> memory = node->page.memory;
    *node = Node{};
    node->page = blankPage(memory, cap, true);
    node->serial = serial_next++;
    // Unlike the spare, a retired node is left out of page_bytes, so its buffer is counted again
    // on reuse.
    page_bytes += kStdSize;
    return node;
  }
  return newNode(pool, cap, serial_next, page_bytes);
}

void PageList::destroyNodeExt(Node* node, uint64_t* bytes) {
  // The node retired earlier goes back to the pools before this one does.
  settleRetired();
  destroyNodeExt(pool, node, bytes);
}

void PageList::settleRetired() {
  if (retired == nullptr) return;
  Node* node = retired;
  retired = nullptr;
  // No byte count is passed, since a retired node's buffer is not part of page_bytes.
  destroyNodeExt(pool, node, nullptr);
}

void PageList::destroyNodeExt(MemoryPool& pool, Node* node, uint64_t* bytes) {
  // A null count is for buffers outside the total. The subtraction stops at 0 instead of wrapping.
  if (bytes != nullptr) {
    const uint64_t size = bufferBytes(node);
    *bytes = *bytes >= size ? *bytes - size : 0;
  }
  // Both are read while the node is alive; its destructor and the return to the pool come last.
  uint8_t* buf = node->page.memory.data();
  if (!node->oversized) {
    // A standard buffer goes back to the pool zeroed, only over what its page wrote: what the
    // page never wrote (most of a page whose styles outgrew it after a few rows) is neither
    // written nor faulted in, and the next page lays itself out over the buffer as it is.
    node->restoreDroppingZeroed();
    // A buffer given back to an empty free list is the one the next new page takes (steady
    // scrolling at a row limit prunes one page and soon makes one), so it is kept resident
    // without the advice, which would only make the system walk its pages twice; buffers that
    // pile up beyond it are advised (their contents read as zero either way).
    if (pool.pages.freeCount() > 0) (void)mem::freeReusable(buf, kStdSize);
    pool.pages.destroy(buf);
  } else {
    // Zeroed when a page of its size takes it (an oversized page that outgrows its buffer after
    // a few rows leaves most of it untouched, and the reserve may give it back unused).
    node->restoreDropping();
    pool.oversized.put(buf, node->page.memory.size());
  }
  node->~Node();
  pool.nodes.destroy(node);
}

// Takes a whole chain linked by next. Unlike destroyNodeExt(), it neither clears buffers nor puts
// oversized ones in the reserve, and it leaves page_bytes to the caller.
void PageList::releasePages(MemoryPool& pool, Node* node) {
  while (node != nullptr) {
    // Read before the node is destroyed.
    Node* next = node->next;
    node->restoreDropping();
    uint8_t* buf = node->page.memory.data();
    if (!node->oversized) {
      pool.pages.release(buf);
    } else {
      pool.pages.backing().rawFree(buf, node->page.memory.size(), kPageAlign);
    }
    node->~Node();
    pool.nodes.destroy(node);
    node = next;
  }
}

void PageList::releasePages(Node* node) { releasePages(pool, node); }

// Only the links and the list's ends change here and in the two methods below; row totals, byte
// totals and pins are left to the caller.
void PageList::insertAfter(Node* after, Node* node) {
  node->prev = after;
  node->next = after->next;
  if (after->next != nullptr) {
    after->next->prev = node;
  } else {
    last = node;
  }
  after->next = node;
}

void PageList::insertBefore(Node* before, Node* node) {
  node->next = before;
  node->prev = before->prev;
  if (before->prev != nullptr) {
    before->prev->next = node;
  } else {
    first = node;
  }
  before->prev = node;
}

void PageList::unlink(Node* node) {
  if (node->prev != nullptr) {
    node->prev->next = node->next;
  } else {
    first = node->next;
  }
  if (node->next != nullptr) {
    node->next->prev = node->prev;
  } else {
    last = node->prev;
  }
  // A node set aside must not keep old links: releasePages() follows next and would release its
  // former neighbours too.
  node->prev = node->next = nullptr;
}

void PageList::clearRow(page::Page& page, page::Row* row) {
  // Spans the capacity rather than the current width, so cells beyond the visible columns are
  // cleared as well.
  std::span<page::Cell> cells{row->cells().ptr(page.base()), page.capacity.cols};
  // Graphemes, hyperlinks and style references live outside the cells. They must be released
  // before the cells are zeroed, because the zeroing erases what leads to them.
  if (row->managedMemory()) {
    for (page::Cell& c : cells) {
      if (c.hasGrapheme()) page.clearGrapheme(&c);
      if (c.hyperlink()) page.clearHyperlink(&c);
      if (c.style_id() != style::default_id) page.styles.release(page.base(), c.style_id());
    }
  }
  std::memset(static_cast<void*>(cells.data()), 0, cells.size_bytes());
  // The row's cells stay where they are, so the offset must survive the reset of the row.
  const page::Offset<page::Cell> offset = row->cells();
  *row = page::Row{};
  row->set_cells(offset);
  row->set_dirty(true);
}

void PageList::Builder::deinit() {
  // Once the pages are taken over they are not the builder's to free. Setting the flag at the end
  // makes a second call do nothing.
  if (taken_over) return;
  for (Node* n = first; n != nullptr;) {
    Node* next = n->next;
    destroyNodeExt(pool, n, &page_bytes);
    n = next;
  }
  first = last = nullptr;
  pool.deinit();
  taken_over = true;
}

// --- Construction ------------------------------------------------------------------------

Result<PageList::InitPages> PageList::initPages(MemoryPool& pool, uint64_t& serial, uint16_t cols,
                                                uint16_t rows) {
  // Zero rows would create no node at all and leave the list without a first page.
  BRIVANT_ASSERT(rows >= 1);
  const page::Capacity cap = newPageCapacity(cols);
  InitPages out{nullptr, nullptr, 0};
  uint32_t remaining = rows;
  while (remaining > 0) {
    auto node = newNode(pool, cap, serial, out.bytes);
    if (!node) {
      // Releases the pages linked so far, so the caller gets either all pages or none.
      releasePages(pool, out.first);
      return fail(node.error());
    }
    Node* n = *node;
    // Full pages come first and the last takes the rest: 250 rows at 100 per page give 100, 100
    // and 50.
    n->page.size.rows = static_cast<uint16_t>(std::min<uint32_t>(remaining, cap.rows));
    n->prev = out.last;
    if (out.last != nullptr) {
      out.last->next = n;
    } else {
      out.first = n;
    }
    out.last = n;
    remaining -= n->page.size.rows;
  }
  return out;
}

Result<PageList> PageList::init(Allocator alloc, Allocator page_alloc, uint16_t cols, uint16_t rows,
                                std::optional<uint64_t> max_scrollback_bytes,
                                std::optional<uint64_t> max_scrollback_rows) {
  MemoryPool pool = BRIVANT_TRY(MemoryPool::init(alloc, page_alloc));
  uint64_t serial = 0;
  auto pages = initPages(pool, serial, cols, rows);
  if (!pages) {
    pool.deinit();
    return fail(pages.error());
  }
  // From here on the list owns the pages and the pools, and its destructor cleans up.
  PageList list(std::move(pool));
  list.first = pages->first;
  list.last = pages->last;
  list.serial_next = serial;
  list.page_bytes = pages->bytes;
  // An absent limit becomes the largest value, so comparisons need no special case.
  list.limits.max_bytes = max_scrollback_bytes.value_or(UINT64_MAX);
  list.limits.max_rows = max_scrollback_rows.value_or(UINT64_MAX);
  list.limits.resize(cols, rows);
  list.total_rows = rows;
  list.cols = cols;
  list.rows = rows;
  // The destructor releases the pages should tracking fail.
  list.viewport_pin = BRIVANT_TRY(list.trackPin(Pin{list.first, 0, 0, false}));
  return list;
}

Result<PageList> PageList::init(uint16_t cols, uint16_t rows,
                                std::optional<uint64_t> max_scrollback_bytes,
                                std::optional<uint64_t> max_scrollback_rows) {
  return init(Allocator::c(), os::TaggedPageAllocator::allocator(), cols, rows,
              max_scrollback_bytes, max_scrollback_rows);
}

PageList::PageList(PageList&& o) noexcept
    : pool(std::move(o.pool)),
      first(o.first),
      last(o.last),
      serial_next(o.serial_next),
      serial_floor(o.serial_floor),
      page_bytes(o.page_bytes),
      generation(o.generation),
      resizes(o.resizes),
      spare(o.spare),
      limits(o.limits),
      total_rows(o.total_rows),
      tracked_pins(std::move(o.tracked_pins)),
      viewport_pin(o.viewport_pin),
      viewport_offset(o.viewport_offset),
      cols(o.cols),
      rows(o.rows),
      viewport(o.viewport),
      retired(o.retired) {
  // The nodes and pins themselves do not move, so pointers to them stay valid. Clearing the old
  // list's pointers keeps its destructor from releasing them.
  o.first = o.last = o.spare = o.retired = nullptr;
  o.viewport_pin = nullptr;
}

PageList::~PageList() { deinit(); }

void PageList::deinit() {
  tracked_pins.deinit();
  viewport_pin = nullptr;
  releasePages(first);
  first = last = nullptr;
  if (spare != nullptr) {
    releasePages(spare);
    spare = nullptr;
  }
  if (retired != nullptr) {
    releasePages(retired);
    retired = nullptr;
  }
  // The pools go last, because the nodes and buffers above are handed back to them.
  pool.deinit();
}

Result<void> PageList::reset() {
  // New pages first, so that running out of memory leaves the list as it was.
  uint64_t serial = serial_next;
  const InitPages pages = BRIVANT_TRY(initPages(pool, serial, cols, rows));
  // Old nodes now all have serials below the floor, so a remembered serial can be told to be
  // stale. With serial_next at 7 and two new pages, the floor is 7, the pages get 7 and 8, and the
  // next is 9.
  serial_floor = serial_next;
  serial_next = serial;
  // Old and new pages exist side by side until here.
  releasePages(first);
  settleRetired();
  const uint16_t per_page = stdRowsFor(cols);
  // The number of pages the rows need, rounded up; the pools are trimmed to that many.
  const size_t n = (static_cast<size_t>(rows) + per_page - 1) / per_page;
  pool.pages.trimTo(n);
  pool.nodes.trimTo(n);
  first = pages.first;
  last = pages.last;
  // The spare survives a reset and still counts, while the retired node was settled above and
  // never did.
  page_bytes = pages.bytes + (spare != nullptr ? bufferBytes(spare) : 0);
  total_rows = rows;
  // The rows the pins pointed at are gone, so each pin goes to the top left, marked as garbage.
  // The pin objects stay, so their holders' pointers remain valid.
  for (Pin* p : tracked_pins) *p = Pin{first, 0, 0, true};
  garbage_marks++;
  // The viewport pin is the exception: verify() requires it to be free of the mark.
  viewport_pin->garbage = false;
  viewport = Viewport::active;
  viewport_offset.reset();
  return {};
}

// --- Pins --------------------------------------------------------------------------------

PageList::Pin::Moved PageList::Pin::downOverflow(uint64_t n) const {
  // The rows below y in this page. On row 7 of a 10-row page that is 2, so moving down 5 leaves 3
  // and lands on row 2 of the next page.
  const uint64_t left = node->page.size.rows - (static_cast<uint64_t>(y) + 1);
  if (n <= left) return {Pin{node, static_cast<uint16_t>(y + n), x, false}, 0};
  uint64_t remaining = n - left;
  Node* it = node->next;
  Node* end = node;
  while (it != nullptr) {
    const page::Page& p = it->page;
    // Pages may differ in width, so x is limited to the last column of the page reached.
    if (p.size.rows >= remaining) {
      return {Pin{it, static_cast<uint16_t>(remaining - 1),
                  std::min<uint16_t>(x, static_cast<uint16_t>(p.size.cols - 1)), false},
              0};
    }
    remaining -= p.size.rows;
    end = it;
    it = it->next;
  }
  const page::Page& p = end->page;
  const uint16_t ex =
      end == node ? x : std::min<uint16_t>(x, static_cast<uint16_t>(p.size.cols - 1));
  // Past the end, the pin rests on the last row and the second value says how many rows were
  // missing.
  return {Pin{end, static_cast<uint16_t>(p.size.rows - 1), ex, false}, remaining};
}

PageList::Pin::Moved PageList::Pin::upOverflow(uint64_t n) const {
  if (n <= y) return {Pin{node, static_cast<uint16_t>(y - n), x, false}, 0};
  // From row 2, moving up 5 uses two rows here and leaves 3; a previous page of 10 rows is then
  // entered at row 7.
  uint64_t remaining = n - y;
  Node* it = node->prev;
  Node* end = node;
  while (it != nullptr) {
    const page::Page& p = it->page;
    if (p.size.rows >= remaining) {
      return {Pin{it, static_cast<uint16_t>(p.size.rows - remaining),
                  std::min<uint16_t>(x, static_cast<uint16_t>(p.size.cols - 1)), false},
              0};
    }
    remaining -= p.size.rows;
    end = it;
    it = it->prev;
  }
  const uint16_t ex =
      end == node ? x : std::min<uint16_t>(x, static_cast<uint16_t>(end->page.size.cols - 1));
  return {Pin{end, 0, ex, false}, remaining};
}

std::optional<PageList::Pin> PageList::Pin::down(uint64_t n) const {
  Moved m = downOverflow(n);
  if (m.overflowed()) return std::nullopt;
  return m.pin;
}

std::optional<PageList::Pin> PageList::Pin::up(uint64_t n) const {
  Moved m = upOverflow(n);
  if (m.overflowed()) return std::nullopt;
  return m.pin;
}

std::optional<PageList::Pin> PageList::Pin::rightWrap() const {
  // At the last column the next cell is column 0 of the row below, or nothing at the end of the
  // list.
  if (x + 1 >= node->page.size.cols) {
    std::optional<Pin> next = down(1);
    if (!next) return std::nullopt;
    next->x = 0;
    return next;
  }
  Pin p = *this;
  p.x++;
  p.garbage = false;
  return p;
}

std::optional<PageList::Pin> PageList::Pin::leftWrap() const {
  if (x == 0) {
    std::optional<Pin> prev = up(1);
    if (!prev) return std::nullopt;
    // Takes the width of the page reached, which need not be that of the page left.
    prev->x = static_cast<uint16_t>(prev->node->page.size.cols - 1);
    return prev;
  }
  Pin p = *this;
  p.x--;
  p.garbage = false;
  return p;
}

page::Row* PageList::Pin::rowAndCell(page::Cell** cell) const {
  // Even through a const pin this may decompress the node, since a row or cell pointer needs the
  // bytes in the buffer. Such a pointer is good only while the node stays resident.
  page::Page& p = node->restore();
  page::Row* row = p.getRow(y);
  if (cell != nullptr) *cell = row->cells().ptr(p.base()) + x;
  return row;
}

page::Row* PageList::Pin::row() const { return rowAndCell(nullptr); }

page::Cell* PageList::Pin::cell() const {
  page::Cell* c;
  rowAndCell(&c);
  return c;
}

Result<PageList::Pin*> PageList::trackPin(Pin p) {
  Pin* obj = BRIVANT_TRY(pool.pins.create());
  *obj = p;
  if (auto r = tracked_pins.append(obj); !r) {
    // Without this the pin would be in use in the pool but unknown to the list.
    pool.pins.destroy(obj);
    return fail(r.error());
  }
  return obj;
}

void PageList::untrackPin(Pin* p) {
  // The viewport pin lives as long as the list and may not be given up. A pin that is not tracked
  // is ignored.
  BRIVANT_ASSERT(p != viewport_pin);
  for (size_t i = 0; i < tracked_pins.size(); i++) {
    if (tracked_pins[i] == p) {
      tracked_pins.orderedRemove(i);
      pool.pins.destroy(p);
      return;
    }
  }
}

PageList::Pin PageList::activeTop() const {
  Node* node = last;
  uint64_t remaining = rows;
  // Counts the active rows back from the end. With 24 rows, a last page of 10 and 30 before it, 14
  // remain and the top is row 16 of that earlier page.
  while (node->page.size.rows < remaining) {
    remaining -= node->page.size.rows;
    node = node->prev;
    BRIVANT_ASSERT(node != nullptr);
  }
  return Pin{node, static_cast<uint16_t>(node->page.size.rows - remaining), 0, false};
}

bool PageList::pinIsActive(Pin p) const {
  const Pin top = activeTop();
  if (p.node == top.node) return p.y >= top.y;
  // Other pages belong to the active area only if they come after the page holding its top, so the
  // links are followed from there.
  for (Node* n = top.node->next; n != nullptr; n = n->next) {
    if (n == p.node) return true;
  }
  return false;
}

// --- Points ------------------------------------------------------------------------------

PageList::Pin PageList::getTopLeft(PointTag tag) const {
  switch (tag) {
    case PointTag::active:
      return activeTop();
    case PointTag::viewport:
      switch (viewport) {
        case Viewport::active:
          return activeTop();
        case Viewport::top:
          return Pin{first, 0, 0, false};
        case Viewport::pin: {
          Pin p = *viewport_pin;
          // The caller gets a copy without the mark; the tracked pin itself is not changed.
          p.garbage = false;
          return p;
        }
      }
      break;
    case PointTag::screen:
    case PointTag::history:
      return Pin{first, 0, 0, false};
  }
  std::unreachable();
}

std::optional<PageList::Pin> PageList::getBottomRight(PointTag tag) const {
  switch (tag) {
    case PointTag::active:
    case PointTag::screen:
      return Pin{last, static_cast<uint16_t>(last->page.size.rows - 1),
                 static_cast<uint16_t>(last->page.size.cols - 1), false};
    case PointTag::viewport: {
      const Pin tl = getTopLeft(PointTag::viewport);
      // The viewport is as tall as the list, so its last row lies rows - 1 below its top; the
      // assertion demands that this row exists.
      std::optional<Pin> br = tl.down(static_cast<uint64_t>(rows) - 1);
      BRIVANT_ASSERT(br.has_value());
      br->x = static_cast<uint16_t>(br->node->page.size.cols - 1);
      return br;
    }
    case PointTag::history: {
      const Pin top = activeTop();
      // History ends right above the active area. If that area starts at the top of a page, the
      // end is the last row of the nearest earlier page with rows, and without one there is no
      // history.
      if (top.y > 0) {
        return Pin{top.node, static_cast<uint16_t>(top.y - 1),
                   static_cast<uint16_t>(top.node->page.size.cols - 1), false};
      }
      for (Node* n = top.node->prev; n != nullptr; n = n->prev) {
        if (n->page.size.rows == 0) continue;
        return Pin{n, static_cast<uint16_t>(n->page.size.rows - 1),
                   static_cast<uint16_t>(n->page.size.cols - 1), false};
      }
      return std::nullopt;
    }
  }
  std::unreachable();
}

std::optional<PageList::Pin> PageList::pin(Point pt) const {
  if (pt.coord.x >= cols) return std::nullopt;
  // The row is bounded by the end of the list, not by the tag: a history point with a large y can
  // land in the active area.
  std::optional<Pin> p = getTopLeft(pt.tag).down(pt.coord.y);
  if (!p) return std::nullopt;
  // The page found may be narrower than the list, so the column is checked again.
  if (pt.coord.x >= p->node->page.size.cols) return std::nullopt;
  p->x = pt.coord.x;
  p->garbage = false;
  return p;
}

std::optional<Point> PageList::pointFromPin(PointTag tag, Pin p) const {
  const Pin tl = getTopLeft(tag);
  uint64_t y;
  if (p.node == tl.node) {
    // A pin above the tag's top left has no coordinate there.
    if (p.y < tl.y) return std::nullopt;
    y = p.y - tl.y;
  } else {
    // Counts the rest of the first page, then whole pages. From row 5 of a 20-row page to row 3 of
    // the next gives 15 + 3 = 18.
    y = tl.node->page.size.rows - tl.y;
    Node* n = tl.node->next;
    while (n != nullptr && n != p.node) {
      y += n->page.size.rows;
      n = n->next;
    }
    // The walk only goes forward, so a page before the top left is not found either.
    if (n == nullptr) return std::nullopt;
    y += p.y;
  }
  return Point{tag, {p.x, static_cast<uint32_t>(y)}};
}

// --- Limits floors -----------------------------------------------------------------------

void PageList::Limits::resize(uint16_t cols, uint16_t rows) {
  const uint64_t s = stdRowsFor(cols);
  // One page more than the rows need: at 100 rows per page, 24 rows give 2 and 250 rows give 3 + 1
  // = 4.
  const uint64_t n = s >= rows ? 2 : (rows + s - 1) / s + 1;
  min_bytes = n * kStdSize;
  min_rows = s;
}

// --- Verification ------------------------------------------------------------------------

const char* PageList::verify() const {
  // Returns the first broken rule as text, or null when all hold. The links are checked first,
  // since the later walks depend on them.
  if (first == nullptr || last == nullptr) return "list without nodes";
  if (first->prev != nullptr) return "first node has a previous node";
  if (last->next != nullptr) return "last node has a next node";
  uint64_t rows_sum = 0;
  uint64_t bytes_sum = 0;
  const Node* prev = nullptr;
  for (const Node* n = first; n != nullptr; n = n->next) {
    if (n->prev != prev) return "broken prev link";
    if (n->next == nullptr && n != last) return "last is not the end of the list";
    const page::Page& p = n->page;
    if (p.size.cols != cols) return "page width differs from the list";
    if (p.size.rows > p.capacity.rows) return "page rows above capacity";
    if (p.size.cols > p.capacity.cols) return "page columns above capacity";
    // Ties each serial to the range set by creation and reset: from the floor up to, but not
    // including, the next one.
    if (n->serial < serial_floor || n->serial >= serial_next) return "node serial out of range";
    if (n->oversized != (p.memory.size() > kStdSize)) return "oversized flag wrong";
    if (!n->oversized && p.memory.size() != kStdSize) return "standard page with odd buffer";
    rows_sum += p.size.rows;
    bytes_sum += bufferBytes(n);
    // A compressed page's bytes are not in its buffer, so only its header can be checked.
    if (!n->isCompressed()) {
      if (const char* e = p.verify()) return e;
    }
    prev = n;
  }
  // The spare is outside the list but inside page_bytes; a retired node is outside both.
  if (spare != nullptr) bytes_sum += bufferBytes(spare);
  if (retired != nullptr && (retired->oversized || retired->isCompressed() ||
                             retired->page.memory.size() != kStdSize || retired == spare)) {
    return "retired node is not a standard resident one";
  }
  if (rows_sum != total_rows) return "total_rows differs from the pages";
  if (total_rows < rows) return "fewer rows than the active area";
  if (bytes_sum != page_bytes) return "page_bytes differs from the buffers";
  bool viewport_tracked = false;
  for (const Pin* p : tracked_pins) {
    if (p == viewport_pin) viewport_tracked = true;
    const Node* n = first;
    while (n != nullptr && n != p->node) n = n->next;
    if (n == nullptr) return "tracked pin on a node outside the list";
    if (p->y >= n->page.size.rows) return "tracked pin below its page's rows";
    if (p->x >= n->page.size.cols) return "tracked pin beyond its page's columns";
  }
  if (!viewport_tracked) return "viewport pin not tracked";
  if (viewport_pin->garbage) return "viewport pin left garbage";
  // The stored offset is optional and is compared only while the viewport follows its pin.
  if (viewport == Viewport::pin && viewport_offset) {
    auto pt = pointFromPin(PointTag::screen, *viewport_pin);
    if (!pt || pt->coord.y != *viewport_offset) return "viewport offset is not exact";
  }
  return nullptr;
}

}  // namespace brivant::terminal
