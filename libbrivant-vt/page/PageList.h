// The rows of one screen buffer: a doubly linked list of nodes, each owning one page, top to
// bottom. The last `rows` rows are the active area, everything above is history. Positions are
// pins (node, row, column); pins handed to the list for tracking are moved by every structural
// change, so the cursor, selections and marks stay valid while rows scroll away. Page memory
// comes from the list's own pools over the page allocator, and a node may hold its page
// compressed until it is first touched.
//
// The implementation is split by concern: PageList.cpp (memory, nodes, pins, points,
// construction), PageListGrow.cpp (growth, limits, erasure, capacity), PageListViewport.cpp,
// PageListIterator.cpp, PageListResize.cpp (resize without reflow) and PageListReflow.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "datastruct/ArrayList.h"
#include "datastruct/untouched_pool.h"
#include "lib/allocator.h"
#include "lib/error.h"
#include "page/page.h"
#include "page/point.h"

namespace brivant::terminal {

class PageList {
 public:
  struct Node;

  // A position: a node, a row of its page and a column. A plain value; a tracked pin is one
  // allocated from the list's pin pool that the list moves on structural changes.
  struct Pin {
    Node* node = nullptr;
    uint16_t y = 0;
    uint16_t x = 0;
    // Set on a tracked pin whose row was removed; it then stands at the top-left of a
    // neighbouring page and its owner decides what to do with it.
    bool garbage = false;

    struct Moved;

    Moved downOverflow(uint64_t n) const;
    Moved upOverflow(uint64_t n) const;
    std::optional<Pin> down(uint64_t n) const;
    std::optional<Pin> up(uint64_t n) const;
    // The next cell to the right, wrapping to column 0 of the next row; none after the last
    // cell of the list.
    std::optional<Pin> rightWrap() const;
    // The next cell to the left, wrapping to the last column of the row above; none before
    // the first cell of the list.
    std::optional<Pin> leftWrap() const;

    // The pin's row and cell (restoring a compressed page first).
    page::Row* rowAndCell(page::Cell** cell) const;
    page::Row* row() const;
    page::Cell* cell() const;

    // Same position (garbage flag ignored).
    bool samePosition(const Pin& o) const { return node == o.node && y == o.y && x == o.x; }
    friend bool operator==(const Pin&, const Pin&) = default;
  };

  // A compressed copy of a page buffer (LZ4 block), owned by `alloc`.
  struct CompressedPage {
    uint8_t* data = nullptr;
    uint64_t len = 0;
    Allocator alloc = Allocator::c();
  };

  struct Node {
    enum class Memory : uint8_t { resident, compressed };

    Node* prev = nullptr;
    Node* next = nullptr;
    // The page header; its buffer contents are valid only while the node is resident. Read
    // the buffer through restore().
    page::Page page;
    Memory memory = Memory::resident;
    CompressedPage compressed;
    uint64_t serial = 0;
    // The buffer came from the page allocator directly (layout above the standard size).
    bool oversized = false;
    // Where the buffer's cells stop having been touched: beyond it the buffer is still the
    // fresh mapping it came as (see touchLastRow). kTouched when the buffer was written whole.
    uint32_t untouched_from = kTouched;
    static constexpr uint32_t kTouched = UINT32_MAX;

    bool isCompressed() const { return memory == Memory::compressed; }

    // The node's page, made resident first. A copy that cannot be decoded (a broken
    // invariant) is logged and the page rebuilt empty at the same capacity and size, dirty.
    page::Page& restore() {
      if (memory == Memory::resident) [[likely]]
        return page;
      return restoreCompressed();
    }
    // restore() for a compressed node.
    page::Page& restoreCompressed();

    // Makes a compressed node resident without decoding its copy: the buffer's contents are
    // undefined and the caller zeroes or frees it.
    void restoreDropping();

    // restoreDropping(), then zeroes the buffer for a new page: only what its page wrote, or
    // all of it when the node held a compressed copy (the buffer's contents undefined).
    void restoreDroppingZeroed();

    // A page for readers that must not change the list: the resident page, borrowed, or a
    // decoded copy in a buffer from `alloc` that the caller frees with release().
    struct PreservedPage {
      page::Page page;
      std::optional<Allocator> owner;
      void release();
    };
    [[nodiscard]] Result<PreservedPage> pagePreservingState(Allocator alloc) const;
  };

  static constexpr size_t kStdSize = page::std_size;

  // Tracked pin objects: an arena over the general allocator with a free list.
  class PinPool {
   public:
    explicit PinPool(Allocator alloc) : alloc_(alloc) {}
    PinPool(PinPool&& o) noexcept;
    PinPool(const PinPool&) = delete;
    PinPool& operator=(const PinPool&) = delete;
    ~PinPool() { deinit(); }

    [[nodiscard]] Result<Pin*> create();
    void destroy(Pin* pin);
    [[nodiscard]] Result<void> preheat(size_t n);
    void deinit();

   private:
    struct Block {
      Block* next;
      size_t count;
    };
    [[nodiscard]] Result<void> grow();

    Allocator alloc_;
    Block* blocks_ = nullptr;
    Pin* free_ = nullptr;  // linked through Pin::node
    size_t next_block_ = 8;
  };

  // Oversized page buffers given back, kept (contents undefined; all but the first of a size
  // advised reusable) for a new page of exactly their size: steady scrolling through pages that
  // grew then reuses memory instead of mapping and faulting in a fresh buffer for each page.
  // Holds at most kMaxBuffers buffers and kMaxBytes bytes, the most recently given back; the
  // rest go to the allocator.
  class OversizedReserve {
   public:
    static constexpr size_t kMaxBuffers = 2;
    static constexpr size_t kMaxBytes = size_t{4} << 20;

    explicit OversizedReserve(Allocator backing) : backing_(backing) {}
    OversizedReserve(const OversizedReserve&) = delete;
    OversizedReserve& operator=(const OversizedReserve&) = delete;
    OversizedReserve(OversizedReserve&& o) noexcept;
    OversizedReserve& operator=(OversizedReserve&&) = delete;
    ~OversizedReserve() { deinit(); }

    // A kept buffer of exactly len bytes (its contents undefined), or nullptr.
    uint8_t* take(size_t len);
    // Keeps a buffer of len bytes from the backing allocator, or gives it back there.
    void put(uint8_t* buf, size_t len);
    // Gives every kept buffer back.
    void deinit();

    size_t count() const { return count_; }

   private:
    void freeAt(size_t i);

    Allocator backing_;
    uint8_t* bufs_[kMaxBuffers] = {};
    size_t lens_[kMaxBuffers] = {};
    size_t count_ = 0;
    size_t bytes_ = 0;
  };

  struct MemoryPool {
    using NodePool = datastruct::untouched_pool::UntouchedPool<sizeof(Node), alignof(Node)>;
    using PagePool = datastruct::untouched_pool::UntouchedPool<kStdSize, 4096>;

    Allocator alloc;
    NodePool nodes;
    PagePool pages;
    PinPool pins;
    OversizedReserve oversized;

    MemoryPool(Allocator general, Allocator page_alloc)
        : alloc(general),
          nodes(general, general),
          pages(page_alloc, general),
          pins(general),
          oversized(page_alloc) {}
    MemoryPool(MemoryPool&&) noexcept = default;

    [[nodiscard]] static Result<MemoryPool> init(Allocator general, Allocator page_alloc);
    void deinit();
  };

  // A list assembled page by page from a snapshot before a screen takes it over. Its teardown
  // gives back the nodes it still owns; once taken over it does nothing.
  struct Builder {
    MemoryPool pool;
    Node* first = nullptr;
    Node* last = nullptr;
    uint64_t page_bytes = 0;
    bool taken_over = false;

    explicit Builder(MemoryPool&& p) : pool(std::move(p)) {}
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;
    ~Builder() { deinit(); }
    void deinit();
  };

  enum class Viewport : uint8_t { active = 0, top = 1, pin = 2 };

  struct Limits {
    uint64_t max_bytes = UINT64_MAX;
    uint64_t min_bytes = 0;
    uint64_t max_rows = UINT64_MAX;
    uint64_t min_rows = 0;

    enum class Mode : uint8_t { bytes, rows };

    // Recomputes the floors for a list of cols × rows.
    void resize(uint16_t cols, uint16_t rows);
    // Prunes whole pages from the top until the measure fits the effective limit. Inline: a
    // row limit is checked at every new row and is seldom over.
    [[gnu::always_inline]] void enforce(PageList& list, Mode mode);
    void enforcePrune(PageList& list, Mode mode);

    uint64_t effectiveBytes() const { return max_bytes > min_bytes ? max_bytes : min_bytes; }
    uint64_t effectiveRows() const { return max_rows > min_rows ? max_rows : min_rows; }
  };

  // A capacity dimension to grow (none: a fresh layout at the same capacity).
  enum class IncreaseCapacity : uint8_t {
    styles = 0,
    grapheme_bytes = 1,
    hyperlink_bytes = 2,
    string_bytes = 3,
  };

  struct ScrollRequest {
    enum class Kind : uint8_t { active, top, row, delta_row, delta_prompt, pin };
    Kind kind = Kind::active;
    uint64_t row = 0;
    int64_t delta = 0;
    Pin pin;

    static ScrollRequest make(Kind k, uint64_t row, int64_t delta, Pin p) {
      ScrollRequest r;
      r.kind = k;
      r.row = row;
      r.delta = delta;
      r.pin = p;
      return r;
    }
    static ScrollRequest toActive() { return make(Kind::active, 0, 0, {}); }
    static ScrollRequest toTop() { return make(Kind::top, 0, 0, {}); }
    static ScrollRequest toRow(uint64_t n) { return make(Kind::row, n, 0, {}); }
    static ScrollRequest deltaRow(int64_t n) { return make(Kind::delta_row, 0, n, {}); }
    static ScrollRequest deltaPrompt(int64_t n) { return make(Kind::delta_prompt, 0, n, {}); }
    static ScrollRequest toPin(Pin p) { return make(Kind::pin, 0, 0, p); }
  };

  // The caller's cursor during a resize: its tracked pin, or none to derive one from x and y.
  struct ResizeCursor {
    Pin* pin = nullptr;
    uint16_t x = 0;
    uint16_t y = 0;
  };

  struct ResizeRequest {
    std::optional<ResizeCursor> cursor;
    std::optional<uint16_t> cols;
    std::optional<uint16_t> rows;
    bool reflow = true;
    bool anchor_cursor = true;
  };

  // Iteration. All iterators hold plain pins: the list must not change structurally while one
  // is in use.
  enum class Direction : uint8_t { up = 0, down = 1 };

  struct Chunk {
    Node* node = nullptr;
    uint16_t start = 0;
    uint16_t end = 0;
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };

  struct PageIterator {
    struct Limit {
      enum class Kind : uint8_t { none, count, row };
      Kind kind = Kind::none;
      uint64_t count = 0;
      Pin row;
    };
    std::optional<Pin> row;
    Limit limit;
    Direction direction = Direction::down;

    std::optional<Chunk> next();
  };

  struct RowIterator {
    PageIterator page_it;
    std::optional<Chunk> chunk;
    uint16_t offset = 0;

    static RowIterator init(PageIterator it);
    std::optional<Pin> next();
  };

  struct CellIterator {
    RowIterator row_it;
    std::optional<Pin> cell;

    std::optional<Pin> next();
  };

  struct PromptIterator {
    std::optional<Pin> current;
    std::optional<Pin> limit;
    Direction direction = Direction::down;

    std::optional<Pin> next();
  };

  // --- Construction and teardown ----------------------------------------------------------

  [[nodiscard]] static Result<PageList> init(Allocator alloc, Allocator page_alloc, uint16_t cols,
                                             uint16_t rows,
                                             std::optional<uint64_t> max_scrollback_bytes,
                                             std::optional<uint64_t> max_scrollback_rows);
  // Over the C heap and the page allocator.
  [[nodiscard]] static Result<PageList> init(uint16_t cols, uint16_t rows,
                                             std::optional<uint64_t> max_scrollback_bytes,
                                             std::optional<uint64_t> max_scrollback_rows);

  PageList(PageList&& o) noexcept;
  PageList& operator=(PageList&&) = delete;
  PageList(const PageList&) = delete;
  ~PageList();

  void deinit();

  // Builds the pages for cols × rows from the pool. On failure everything built is released.
  struct InitPages {
    Node* first;
    Node* last;
    uint64_t bytes;
  };
  [[nodiscard]] static Result<InitPages> initPages(MemoryPool& pool, uint64_t& serial,
                                                   uint16_t cols, uint16_t rows);

  // The page-list part of a full reset: fresh pages, every tracked pin at the top-left with
  // garbage set (the viewport pin's cleared). OutOfMemory leaves the list as it was.
  [[nodiscard]] Result<void> reset();

  // --- Memory ----------------------------------------------------------------------------

  // Unlinked node: give its buffer and the node back to the pools (subtracting from
  // `bytes` when given).
  // The member form settles a retired node first.
  void destroyNodeExt(Node* node, uint64_t* bytes);
  static void destroyNodeExt(MemoryPool& pool, Node* node, uint64_t* bytes);
  void destroyNode(Node* node) { destroyNodeExt(node, &page_bytes); }
  // What a node's buffer counts in page_bytes: a standard buffer's size, or its own length.
  static uint64_t bufferBytes(const Node* node);
  // Releases `node` and every node after it, buffers unmapped.
  void releasePages(Node* node);
  static void releasePages(MemoryPool& pool, Node* node);

  // --- Pins and points -------------------------------------------------------------------

  [[nodiscard]] Result<Pin*> trackPin(Pin p);
  void untrackPin(Pin* p);
  size_t countTrackedPins() const { return tracked_pins.size(); }
  bool pinIsActive(Pin p) const;

  Pin getTopLeft(PointTag tag) const;
  std::optional<Pin> getBottomRight(PointTag tag) const;
  std::optional<Pin> pin(Point pt) const;
  std::optional<Point> pointFromPin(PointTag tag, Pin p) const;

  // The node and row of the top row of the active area.
  Pin activeTop() const;

  // --- Growth, limits, erasure (PageListGrow.cpp) ----------------------------------------

  // nullptr when the row fitted in the last page. Inline: that is the row of almost every line
  // feed at the bottom.
  [[nodiscard]] Result<Node*> grow();
  // grow() when the last page has a row to spare: that row taken into use. False, changing
  // nothing, when the last page is full.
  [[gnu::always_inline]] bool growInLastPage();
  [[nodiscard]] Result<Node*> growPage();  // grow() when the last page is full
  // The capacity of the page growPage adds at `cols` columns below `above`, the full last page:
  // the standard one, with room for as many styles per row as `above` holds when its styles
  // outgrew the standard set. Output that gives every cell a style of its own fills each new
  // page's set at the same rate; a standard page would fill after a few rows and be copied
  // into a larger one, each time.
  static page::Capacity growCapacity(const Node* above, uint16_t cols);
  // Touches the cells of the last row of a node's page that lie beyond its untouched_from for a
  // write (mem::touchForWrite) and moves the mark past them: a row taken into use in a fresh
  // buffer is read before it is written (printing checks the cells it replaces).
  static void touchLastRow(Node& node);
  // Rows taken into use at the end of a page are written soon after, one after another. Asks
  // for the cells of the row kPrefetchRows below the last one in use to be brought in for
  // writing (no access, no fault): after a pause in output that lost the cache, their lines
  // arrive while the rows before them are printed instead of one miss after another.
  static constexpr uint16_t kPrefetchRows = 8;
  static void prefetchRowAhead(const page::Page& p) {
    const uint32_t y = uint32_t{p.size.rows} - 1 + kPrefetchRows;
    if (y >= p.capacity.rows) return;
    const uint8_t* cells = p.base() + p.getRow(y)->cells().offset;
    const size_t n = size_t{p.capacity.cols} * sizeof(page::Cell);
    for (size_t i = 0; i < n; i += 64) __builtin_prefetch(cells + i, 1, 3);
  }
  void erasePage(Node* node);
  // Unlinks the first or last node (not the only one), moving its tracked pins to the start of
  // its neighbour.
  void detachPage(Node* node);
  // erasePage for a page the limits prune: the node may become `retired` instead of being
  // zeroed and pooled at once.
  void prunePage(Node* node);
  // Zeroes the retired node's buffer over what its page wrote and gives it back to the pools.
  void settleRetired();
  // Free standard buffers the list holds: the pool's and the retired one.
  size_t freeStdBuffers() const { return pool.pages.freeCount() + (retired != nullptr ? 1 : 0); }
  void eraseHistory();
  [[nodiscard]] Result<void> scrollClear();
  [[nodiscard]] Result<Node*> increaseCapacity(Node* node, std::optional<IncreaseCapacity> dim);
  // Copies a whole row from another page into row `y` of the node's page, growing the node's
  // capacity until it fits. Returns the node now holding the page (it may have been replaced);
  // on error the list is valid, the node is as before and its row `y` is blank.
  [[nodiscard]] Result<Node*> cloneRowGrowCapacity(Node* node, uint16_t y, const page::Page& src,
                                                   const page::Row* src_row);

  // --- Compression (PageListCompress.cpp) -----------------------------------------------

  // Compresses a resident node's whole page buffer into an exact-size LZ4 block from the
  // list's allocator and hands the buffer's memory back to the system; the page header stays.
  // The next restore() brings the page back. Returns false, leaving the node resident and
  // intact, when the node is compressed already, its buffer is out of range, the block would
  // not save at least 33 bytes, memory is short or the system refuses the advice.
  bool compressPage(Node* node);

  // --- Viewport (PageListViewport.cpp) ---------------------------------------------------

  void scroll(ScrollRequest req);
  void fixupViewport(uint64_t removed);

  // --- Iterators (PageListIterator.cpp) --------------------------------------------------

  PageIterator pageIterator(Direction dir, Point tl, std::optional<Point> br) const;
  RowIterator rowIterator(Direction dir, Point tl, std::optional<Point> br) const;
  RowIterator rowIterator(Direction dir) const;
  CellIterator cellIterator(Direction dir) const;
  // A downward page iterator between two pins (both inclusive).
  static PageIterator pageIteratorBetween(Pin tl, Pin br);

  // --- Resize (PageListResize.cpp, PageListReflow.cpp) -----------------------------------

  [[nodiscard]] Result<void> resize(const ResizeRequest& req);
  [[nodiscard]] Result<void> resizeWithoutReflow(const ResizeRequest& req);
  void enforceLimitsAfterResize();
  [[nodiscard]] Result<void> resizeCols(uint16_t cols, const ResizeRequest& req);
  // The write position of a column reflow in the destination pages (PageListReflow.cpp).
  struct ReflowCursor;

  // --- Checking --------------------------------------------------------------------------

  // Checks every invariant of the list (links, total rows, page bytes, page sizes, every
  // tracked pin on a valid cell, the viewport, every page's own invariants) and returns the
  // first that does not hold, or nullptr.
  const char* verify() const;

  // Fields, in the documented order.
  MemoryPool pool;
  Node* first = nullptr;
  Node* last = nullptr;
  uint64_t serial_next = 0;
  uint64_t serial_floor = 0;
  uint64_t page_bytes = 0;
  uint64_t generation = 0;  // wraps at 2^48
  // Counts the times tracked pins were marked garbage: a reader that finds it unchanged since it
  // last looked at every pin finds no pin newly garbage.
  uint64_t garbage_marks = 0;
  // Counts the resizes that asked for another size: a size left and come back to still tells
  // that the pages were rebuilt.
  uint64_t resizes = 0;
  Node* spare = nullptr;
  Limits limits;
  uint64_t total_rows = 0;
  datastruct::ArrayList<Pin*> tracked_pins;
  Pin* viewport_pin = nullptr;
  std::optional<uint64_t> viewport_offset;
  uint16_t cols = 0;
  uint16_t rows = 0;
  Viewport viewport = Viewport::active;
  // A standard, resident node the scrollback limits pruned while no free buffer was pooled,
  // its buffer not zeroed yet: it is the buffer the next new page takes, and zeroing it then
  // brings it into the cache just before that page's rows are written, not hundreds of rows
  // (and possibly a pause long enough to lose the cache) before. It counts as a free pooled
  // buffer; anything else that gives back or takes a pooled buffer zeroes and pools it first.
  Node* retired = nullptr;

  static constexpr uint64_t kGenerationMask = (uint64_t{1} << 48) - 1;
  void bumpGeneration() { generation = (generation + 1) & kGenerationMask; }

  // The capacity of new pages at `cols` columns.
  static page::Capacity newPageCapacity(uint16_t cols);
  // `cap` adjusted to `cols` columns in the same page size; when not even one row fits, `cap`
  // with `cols` columns and `rows_if_none_fit` rows (a larger, non-standard page).
  static page::Capacity capacityForCols(const page::Capacity& cap, uint16_t cols,
                                        uint16_t rows_if_none_fit);
  // Rows of a standard page at `cols` columns (215 when not even one row fits).
  static uint16_t stdRowsFor(uint16_t cols);

  // Internal steps shared by the implementation files.
  struct NewNode {
    Node* node;
  };
  // A zeroed, empty page of `cap` in a node not yet linked: the spare node when it fits, else
  // the retired node when it fits, else a new node and buffer (adding to page_bytes for both of
  // those). serial stamped. OutOfMemory changes nothing.
  [[nodiscard]] Result<Node*> createPage(const page::Capacity& cap);
  void insertAfter(Node* after, Node* node);
  void insertBefore(Node* before, Node* node);
  void unlink(Node* node);
  // Releases a row's graphemes, hyperlinks and styles, zeroes its cells and resets its header
  // to its cells offset with only the dirty flag.
  static void clearRow(page::Page& page, page::Row* row);
  // Widening without reflow: every page as wide as `new_cols`, rebuilding those that are too
  // narrow. On failure every page has its old width again and no row is lost.
  [[nodiscard]] Result<void> widenWithoutReflow(uint16_t new_cols);
  [[nodiscard]] Result<void> rebuildWide(Node* node, uint16_t new_cols);

 private:
  explicit PageList(MemoryPool&& p) : pool(std::move(p)), tracked_pins(pool.alloc) {}
};

inline void PageList::Limits::enforce(PageList& list, Mode mode) {
  if (mode == Mode::rows &&
      (list.total_rows <= list.rows || list.total_rows - list.rows <= effectiveRows())) {
    return;
  }
  enforcePrune(list, mode);
}

inline bool PageList::growInLastPage() {
  page::Page& last_page = last->page;
  if (last_page.size.rows >= last_page.capacity.rows) return false;
  bumpGeneration();
  last_page.size.rows++;
  total_rows++;
  if (last->untouched_from != Node::kTouched) touchLastRow(*last);
  prefetchRowAhead(last_page);
  limits.enforce(*this, Limits::Mode::rows);
  return true;
}

inline Result<PageList::Node*> PageList::grow() {
  if (growInLastPage()) return nullptr;
  return growPage();
}

// The result of a move: the pin reached and, when the list ended first, the rows that could not
// be moved (`pin` is then the end it stopped at).
struct PageList::Pin::Moved {
  Pin pin;
  uint64_t remaining = 0;
  bool overflowed() const { return remaining != 0; }
};

}  // namespace brivant::terminal
