#include "c/render.h"

#include <cstring>

#include "c/style.h"
#include "c/terminal.h"
#include "lib/utf8.h"

namespace cr = brivant::terminal::c::render;
namespace ct = brivant::terminal::c::terminal;
using brivant::terminal::page::Cell;
using brivant::terminal::page::ContentTag;
using brivant::terminal::render::RenderState;
using brivant::terminal::render::Row;

// Record layouts are part of the C interface.
static_assert(sizeof(BrivantRenderCursor) == 24 &&
              offsetof(BrivantRenderCursor, has_viewport_position) == 8 &&
              offsetof(BrivantRenderCursor, viewport_x) == 10 &&
              offsetof(BrivantRenderCursor, viewport_y) == 12 &&
              offsetof(BrivantRenderCursor, on_wide_tail) == 14 &&
              offsetof(BrivantRenderCursor, visible) == 15 &&
              offsetof(BrivantRenderCursor, blinking) == 16 &&
              offsetof(BrivantRenderCursor, terminal_flag) == 17 &&
              offsetof(BrivantRenderCursor, visual_style) == 20);
static_assert(sizeof(BrivantRenderColors) == 792 &&
              offsetof(BrivantRenderColors, background) == 8 &&
              offsetof(BrivantRenderColors, foreground) == 11 &&
              offsetof(BrivantRenderColors, cursor) == 14 &&
              offsetof(BrivantRenderColors, cursor_set) == 17 &&
              offsetof(BrivantRenderColors, palette) == 18);
static_assert(sizeof(BrivantRenderRowSelection) == 16 &&
              offsetof(BrivantRenderRowSelection, start) == 8 &&
              offsetof(BrivantRenderRowSelection, end) == 10);
static_assert(sizeof(BrivantRenderRawCells) == 16 && sizeof(BrivantRenderRowOrigin) == 16);
static_assert(sizeof(BrivantRenderUtf8) == 24 && offsetof(BrivantRenderUtf8, len) == 16);
static_assert(sizeof(BrivantRenderPlacement) == 80 &&
              offsetof(BrivantRenderPlacement, anchor_kind) == 8 &&
              offsetof(BrivantRenderPlacement, z) == 24 &&
              offsetof(BrivantRenderPlacement, viewport_row) == 32 &&
              offsetof(BrivantRenderPlacement, source_height) == 72);
static_assert(sizeof(BrivantRenderPlaceholder) == 80 &&
              offsetof(BrivantRenderPlaceholder, start_column) == 16 &&
              offsetof(BrivantRenderPlaceholder, state) == 20 &&
              offsetof(BrivantRenderPlaceholder, found_image_id) == 24 &&
              offsetof(BrivantRenderPlaceholder, found_placement) == 32 &&
              offsetof(BrivantRenderPlaceholder, dest_x) == 48 &&
              offsetof(BrivantRenderPlaceholder, source_height) == 76);
static_assert(sizeof(BrivantRenderKittyIterator) == 160 &&
              offsetof(BrivantRenderKittyIterator, rows) == 16 &&
              offsetof(BrivantRenderKittyIterator, viewport_row_offset) == 32 &&
              offsetof(BrivantRenderKittyIterator, placements) == 40 &&
              offsetof(BrivantRenderKittyIterator, iteration) == 56);
static_assert(offsetof(cr::RowIterator, base) == 0 && offsetof(cr::RowCells, base) == 0);

namespace {

cr::RenderStateHandle* fromC(BrivantRenderState* s) {
  return reinterpret_cast<cr::RenderStateHandle*>(s);
}
cr::RowIterator* fromC(BrivantRenderRowIterator* s) {
  return reinterpret_cast<cr::RowIterator*>(s);
}
cr::RowCells* fromC(BrivantRenderRowCells* s) { return reinterpret_cast<cr::RowCells*>(s); }

template <class T>
void put(void* out, const T& v) {
  std::memcpy(out, &v, sizeof v);
}

void putRgb(void* out, brivant::terminal::color::RGB c) {
  auto* b = static_cast<uint8_t*>(out);
  b[0] = c.r;
  b[1] = c.g;
  b[2] = c.b;
}

template <class T, class C>
BrivantResultCode newCursor(const BrivantCAllocator* allocator, C** out) {
  if (out == nullptr) return BRIVANT_INVALID_VALUE;
  *out = nullptr;
  const brivant::Allocator alloc = brivant::lib::allocator::fromC(allocator);
  auto made = alloc.create<T>();
  if (!made) return BRIVANT_OUT_OF_MEMORY;
  (*made)->base.alloc = alloc;
  *out = reinterpret_cast<C*>(*made);
  return BRIVANT_SUCCESS;
}

template <class T>
void freeCursor(T* c) {
  if (c == nullptr) return;
  const brivant::Allocator alloc = c->base.alloc;
  alloc.destroy(c);
}

BrivantResultCode writeCursor(const RenderState& s, void* out) {
  uint64_t size;
  std::memcpy(&size, out, sizeof size);
  if (size < 8) return BRIVANT_INVALID_VALUE;
  auto* b = static_cast<uint8_t*>(out);
  const auto fits = [size](size_t at, size_t width) { return at + width <= size; };
  const auto& c = s.cursor;
  if (fits(8, 1)) b[8] = c.has_viewport;
  if (c.has_viewport) {
    if (fits(10, 2)) put(b + 10, c.x);
    if (fits(12, 2)) put(b + 12, c.y);
    if (fits(14, 1)) b[14] = c.wide_tail;
  }
  if (fits(15, 1)) b[15] = c.visible;
  if (fits(16, 1)) b[16] = c.blinking;
  if (fits(17, 1)) b[17] = c.terminal_flag;
  if (fits(20, 4)) put(b + 20, static_cast<uint32_t>(c.visual_style));
  return BRIVANT_SUCCESS;
}

BrivantResultCode writeColors(const RenderState& s, void* out) {
  uint64_t size;
  std::memcpy(&size, out, sizeof size);
  if (size < 8) return BRIVANT_INVALID_VALUE;
  auto* b = static_cast<uint8_t*>(out);
  if (size >= 11) putRgb(b + 8, s.background);
  if (size >= 14) putRgb(b + 11, s.foreground);
  if (s.cursor_color) {
    if (size < 17) return BRIVANT_SUCCESS;
    putRgb(b + 14, *s.cursor_color);
  }
  if (size < 18) return BRIVANT_SUCCESS;
  b[17] = s.cursor_color.has_value();
  const size_t entries = std::min<uint64_t>((size - 18) / 3, 256);
  for (size_t i = 0; i < entries; i++) putRgb(b + 18 + 3 * i, s.palette[i]);
  return BRIVANT_SUCCESS;
}

BrivantResultCode kittyIterator(cr::RenderStateHandle& h, void* out) {
  void* record;
  std::memcpy(&record, out, sizeof record);
  if (record == nullptr) return BRIVANT_INVALID_VALUE;
  auto& kitty = h.state.kitty;
  BrivantRenderKittyIterator it;
  std::memcpy(&it, record, sizeof it);  // keeps the caller's words
  it.rows = kitty.row_views.data();
  it.row_count = kitty.row_views.size();
  it.viewport_row_offset = h.state.viewportRowOffset();
  it.placements = kitty.visible.data();
  it.placement_count = kitty.visible.size();
  std::memset(it.iteration, 0, sizeof it.iteration);
  std::memcpy(record, &it, sizeof it);
  return BRIVANT_SUCCESS;
}

// A style colour resolved with the palette; false for none.
bool resolve(const brivant::terminal::style::Color& c, const brivant::terminal::color::Palette& p,
             brivant::terminal::color::RGB& out) {
  using Tag = brivant::terminal::style::Color::Tag;
  switch (c.tag) {
    case Tag::palette:
      out = p[c.paletteIndex()];
      return true;
    case Tag::rgb:
      out = c.rgbValue();
      return true;
    default:
      return false;
  }
}

BrivantResultCode cellUtf8(const Cell c, std::span<const uint32_t> extra, void* out) {
  BrivantRenderUtf8 rec;
  std::memcpy(&rec, out, sizeof rec);
  const auto finish = [&](uint64_t len, BrivantResultCode rc) {
    rec.len = len;
    std::memcpy(out, &rec, sizeof rec);
    return rc;
  };
  if (!c.hasText()) return finish(0, BRIVANT_SUCCESS);
  const uint32_t cp = c.codepoint();
  if (cp < 0x80 && extra.empty()) {
    if (rec.buf == nullptr || rec.capacity < 1) return finish(1, BRIVANT_OUT_OF_SPACE);
    rec.buf[0] = static_cast<uint8_t>(cp);
    return finish(1, BRIVANT_SUCCESS);
  }
  uint64_t needed = 0;
  const auto count = [&](uint32_t v) {
    if (v > 0x10FFFF) return false;
    needed += v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
    return true;
  };
  if (!count(cp)) return BRIVANT_INVALID_VALUE;
  for (uint32_t v : extra) {
    if (!count(v)) return BRIVANT_INVALID_VALUE;
  }
  rec.len = needed;
  std::memcpy(out, &rec, sizeof rec);
  if (rec.buf == nullptr || rec.capacity < needed) return BRIVANT_OUT_OF_SPACE;
  uint64_t written = 0;
  const auto emit = [&](uint32_t v) {
    if (brivant::lib::utf8::encodedLength(v) == 0) return false;
    written += brivant::lib::utf8::encode(v, reinterpret_cast<char*>(rec.buf + written));
    return true;
  };
  if (!emit(cp)) return BRIVANT_INVALID_VALUE;
  for (uint32_t v : extra) {
    if (!emit(v)) return BRIVANT_INVALID_VALUE;
  }
  return finish(written, BRIVANT_SUCCESS);
}

}  // namespace

extern "C" {

BRIVANT_API BrivantResultCode brivant_render_state_new(const BrivantCAllocator* allocator,
                                                       BrivantRenderState** out) {
  if (out == nullptr) return BRIVANT_INVALID_VALUE;
  *out = nullptr;
  const brivant::Allocator alloc = brivant::lib::allocator::fromC(allocator);
  auto made = alloc.create<cr::RenderStateHandle>(alloc);
  if (!made) return BRIVANT_OUT_OF_MEMORY;
  *out = reinterpret_cast<BrivantRenderState*>(*made);
  return BRIVANT_SUCCESS;
}

BRIVANT_API void brivant_render_state_free(BrivantRenderState* state) {
  if (state == nullptr) return;
  cr::RenderStateHandle* h = fromC(state);
  const brivant::Allocator alloc = h->alloc;
  alloc.destroy(h);
}

BRIVANT_API BrivantResultCode brivant_render_state_update(BrivantRenderState* state,
                                                          BrivantTerminal* terminal) {
  if (state == nullptr || terminal == nullptr) return BRIVANT_INVALID_VALUE;
  if (auto r = fromC(state)->state.update(*ct::fromC(terminal)->terminal); !r) {
    return BRIVANT_OUT_OF_MEMORY;
  }
  return BRIVANT_SUCCESS;
}

BRIVANT_API BrivantResultCode brivant_render_state_clean(BrivantRenderState* state) {
  if (state == nullptr) return BRIVANT_INVALID_VALUE;
  fromC(state)->state.clean();
  return BRIVANT_SUCCESS;
}

BRIVANT_API BrivantResultCode brivant_render_state_get(BrivantRenderState* state, uint32_t kind,
                                                       void* out) {
  if (state == nullptr || out == nullptr) return BRIVANT_INVALID_VALUE;
  cr::RenderStateHandle& h = *fromC(state);
  RenderState& s = h.state;
  const auto& c = s.cursor;
  switch (kind) {
    case BRIVANT_RENDER_STATE_DATA_COLS:
      put(out, s.cols);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_ROWS:
      put(out, s.row_count);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_DIRTY:
      put(out, static_cast<uint32_t>(s.dirty));
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_ROW_ITERATOR: {
      BrivantRenderRowIterator* handle;
      std::memcpy(&handle, out, sizeof handle);
      if (handle == nullptr) return BRIVANT_INVALID_VALUE;
      cr::RowIterator& it = *fromC(handle);
      const std::span<Row> rows = s.filledRows();
      it.rows = rows.data();
      it.base.count = rows.size();
      it.base.index = -1;
      it.palette = &s.palette;
      it.viewport_offset = s.viewportRowOffset();
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_RENDER_STATE_DATA_BACKGROUND:
      putRgb(out, s.background);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_FOREGROUND:
      putRgb(out, s.foreground);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_CURSOR_COLOR:
      if (!s.cursor_color) return BRIVANT_INVALID_VALUE;
      putRgb(out, *s.cursor_color);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_CURSOR_COLOR_SET:
      put(out, s.cursor_color.has_value());
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_PALETTE:
      static_assert(sizeof(s.palette) == 768);
      std::memcpy(out, s.palette.data(), sizeof(s.palette));
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_CURSOR_VISUAL_STYLE:
      put(out, static_cast<uint32_t>(c.visual_style));
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_CURSOR_VISIBLE:
      put(out, c.visible);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_CURSOR_BLINKING:
      put(out, c.blinking);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_TERMINAL_FLAG:
      put(out, c.terminal_flag);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_CURSOR_IN_VIEWPORT:
      put(out, c.has_viewport);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_CURSOR_VIEWPORT_X:
      if (!c.has_viewport) return BRIVANT_INVALID_VALUE;
      put(out, c.x);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_CURSOR_VIEWPORT_Y:
      if (!c.has_viewport) return BRIVANT_INVALID_VALUE;
      put(out, c.y);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_CURSOR_WIDE_TAIL:
      if (!c.has_viewport) return BRIVANT_INVALID_VALUE;
      put(out, c.wide_tail);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_CURSOR:
      return writeCursor(s, out);
    case BRIVANT_RENDER_STATE_DATA_COLORS:
      return writeColors(s, out);
    case BRIVANT_RENDER_STATE_DATA_EXTRA_ROWS:
      put(out, uint32_t{s.extra_above} | uint32_t{s.extra_below} << 16);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_EXTRA_ROWS_REQUEST:
      put(out, uint32_t{s.extra_request_above} | uint32_t{s.extra_request_below} << 16);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_KITTY_PLACEMENTS:
      return kittyIterator(h, out);
    case BRIVANT_RENDER_STATE_DATA_KITTY_GENERATION:
      put(out, s.kitty.generation);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_STATE_DATA_INVALID:
      return BRIVANT_INVALID_VALUE;
    default:
      cr::kLog.warn("render_state_get invalid data value=", kind);
      return BRIVANT_INVALID_VALUE;
  }
}

BRIVANT_API BrivantResultCode brivant_render_state_row_iterator_new(
    const BrivantCAllocator* allocator, BrivantRenderRowIterator** out) {
  return newCursor<cr::RowIterator>(allocator, out);
}

BRIVANT_API void brivant_render_state_row_iterator_free(BrivantRenderRowIterator* iterator) {
  freeCursor(fromC(iterator));
}

BRIVANT_API bool brivant_render_state_row_iterator_next(BrivantRenderRowIterator* iterator) {
  return iterator != nullptr && reinterpret_cast<cr::CursorBase*>(iterator)->next();
}

BRIVANT_API BrivantResultCode brivant_render_state_row_cells_new(const BrivantCAllocator* allocator,
                                                                 BrivantRenderRowCells** out) {
  return newCursor<cr::RowCells>(allocator, out);
}

BRIVANT_API void brivant_render_state_row_cells_free(BrivantRenderRowCells* cells) {
  freeCursor(fromC(cells));
}

BRIVANT_API bool brivant_render_state_row_cells_next(BrivantRenderRowCells* cells) {
  return cells != nullptr && reinterpret_cast<cr::CursorBase*>(cells)->next();
}

BRIVANT_API BrivantResultCode brivant_render_state_row_get(BrivantRenderRowIterator* iterator,
                                                           uint32_t kind, void* out) {
  if (iterator == nullptr || out == nullptr) return BRIVANT_INVALID_VALUE;
  cr::RowIterator& it = *fromC(iterator);
  if (!it.base.onElement()) return BRIVANT_INVALID_VALUE;
  const Row& row = it.rows[it.base.index];
  switch (kind) {
    case BRIVANT_RENDER_ROW_DATA_DIRTY:
      put(out, row.dirty);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_ROW_DATA_RAW:
      put(out, row.raw.bits);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_ROW_DATA_CELLS: {
      BrivantRenderRowCells* handle;
      std::memcpy(&handle, out, sizeof handle);
      if (handle == nullptr) return BRIVANT_INVALID_VALUE;
      cr::RowCells& cells = *fromC(handle);
      cells.row = &row;
      cells.palette = it.palette;
      cells.base.count = row.cells.size();
      cells.base.index = -1;
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_RENDER_ROW_DATA_SELECTION: {
      uint64_t size;
      std::memcpy(&size, out, sizeof size);
      if (size < 16) return BRIVANT_INVALID_VALUE;
      if (!row.selection.present) return BRIVANT_NO_VALUE;
      auto* b = static_cast<uint8_t*>(out);
      put(b + 8, row.selection.start);
      put(b + 10, row.selection.end);
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_RENDER_ROW_DATA_RAW_CELLS:
      put(out, BrivantRenderRawCells{row.cells.data(), row.cells.size()});
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_ROW_DATA_VIEWPORT_ROW:
      put(out, static_cast<int32_t>(it.base.index + it.viewport_offset));
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_ROW_DATA_ORIGIN:
      put(out, BrivantRenderRowOrigin{row.stamp, uint64_t{row.y} + 1});
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_ROW_DATA_INVALID:
      return BRIVANT_INVALID_VALUE;
    default:
      cr::kLog.warn("render_state_row_get invalid data value=", kind);
      return BRIVANT_INVALID_VALUE;
  }
}

BRIVANT_API BrivantResultCode brivant_render_state_row_cells_get(BrivantRenderRowCells* cells,
                                                                 uint32_t kind, void* out) {
  if (cells == nullptr || out == nullptr) return BRIVANT_INVALID_VALUE;
  cr::RowCells& rc = *fromC(cells);
  if (!rc.base.onElement()) return BRIVANT_INVALID_VALUE;
  const Row& row = *rc.row;
  const size_t x = static_cast<size_t>(rc.base.index);
  const Cell c{row.cells[x]};
  const bool styled = c.style_id() != 0;
  const auto graphemes = [&]() -> std::span<const uint32_t> {
    if (c.content_tag() != ContentTag::codepoint_with_grapheme) return {};
    return row.grapheme(x);
  };
  switch (kind) {
    case BRIVANT_RENDER_CELL_DATA_RAW:
      put(out, c.bits);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_CELL_DATA_STYLE:
      brivant::terminal::c::style::write(styled ? row.styles[x] : brivant::terminal::style::Style{},
                                         out);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_CELL_DATA_CODEPOINT_COUNT:
      put(out, c.hasText() ? static_cast<uint32_t>(1 + graphemes().size()) : uint32_t{0});
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_CELL_DATA_CODEPOINTS: {
      if (!c.hasText()) return BRIVANT_SUCCESS;
      auto* b = static_cast<uint8_t*>(out);
      put(b, c.codepoint());
      const auto extra = graphemes();
      if (!extra.empty()) std::memcpy(b + 4, extra.data(), extra.size_bytes());
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_RENDER_CELL_DATA_BACKGROUND: {
      if (c.content_tag() == ContentTag::background_palette) {
        putRgb(out, (*rc.palette)[c.color_palette()]);
        return BRIVANT_SUCCESS;
      }
      if (c.content_tag() == ContentTag::background_rgb) {
        putRgb(out, c.color_rgb());
        return BRIVANT_SUCCESS;
      }
      brivant::terminal::color::RGB rgb;
      if (!styled || !resolve(row.styles[x].bg_color, *rc.palette, rgb)) {
        return BRIVANT_INVALID_VALUE;
      }
      putRgb(out, rgb);
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_RENDER_CELL_DATA_FOREGROUND: {
      brivant::terminal::color::RGB rgb;
      if (!styled || !resolve(row.styles[x].fg_color, *rc.palette, rgb)) {
        return BRIVANT_INVALID_VALUE;
      }
      putRgb(out, rgb);
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_RENDER_CELL_DATA_SELECTED:
      put(out, row.selection.present && row.selection.start <= x && x <= row.selection.end);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_CELL_DATA_HAS_STYLE:
      put(out, styled);
      return BRIVANT_SUCCESS;
    case BRIVANT_RENDER_CELL_DATA_UTF8:
      return cellUtf8(c, graphemes(), out);
    case BRIVANT_RENDER_CELL_DATA_INVALID:
      return BRIVANT_INVALID_VALUE;
    default:
      cr::kLog.warn("render_state_row_cells_get invalid data value=", kind);
      return BRIVANT_INVALID_VALUE;
  }
}

BRIVANT_API BrivantResultCode brivant_cell_get(uint64_t cell, uint32_t kind, void* out) {
  const Cell c{cell};
  const uint64_t content = (cell >> 2) & 0xFFFFFF;
  switch (kind) {
    case BRIVANT_CELL_DATA_CODEPOINT: {
      const bool text = c.content_tag() == ContentTag::codepoint ||
                        c.content_tag() == ContentTag::codepoint_with_grapheme;
      put(out, text ? c.codepoint() : uint32_t{0});
      return BRIVANT_SUCCESS;
    }
    case BRIVANT_CELL_DATA_CONTENT_TAG:
      put(out, static_cast<uint32_t>(c.content_tag()));
      return BRIVANT_SUCCESS;
    case BRIVANT_CELL_DATA_WIDE:
      put(out, static_cast<uint32_t>(c.wide()));
      return BRIVANT_SUCCESS;
    case BRIVANT_CELL_DATA_HAS_TEXT:
      put(out, c.hasText());
      return BRIVANT_SUCCESS;
    case BRIVANT_CELL_DATA_HAS_STYLE:
      put(out, c.style_id() != 0);
      return BRIVANT_SUCCESS;
    case BRIVANT_CELL_DATA_STYLE_ID:
      put(out, static_cast<uint16_t>(c.style_id()));
      return BRIVANT_SUCCESS;
    case BRIVANT_CELL_DATA_HAS_HYPERLINK:
      put(out, c.hyperlink());
      return BRIVANT_SUCCESS;
    case BRIVANT_CELL_DATA_PROTECTED:
      put(out, c.protected_());
      return BRIVANT_SUCCESS;
    case BRIVANT_CELL_DATA_SEMANTIC_CONTENT:
      put(out, static_cast<uint32_t>(c.semantic_content()));
      return BRIVANT_SUCCESS;
    case BRIVANT_CELL_DATA_PALETTE_INDEX:
      put(out, static_cast<uint8_t>(content));
      return BRIVANT_SUCCESS;
    case BRIVANT_CELL_DATA_RGB: {
      auto* b = static_cast<uint8_t*>(out);
      b[0] = static_cast<uint8_t>(content);
      b[1] = static_cast<uint8_t>(content >> 8);
      b[2] = static_cast<uint8_t>(content >> 16);
      return BRIVANT_SUCCESS;
    }
    default:
      return BRIVANT_INVALID_VALUE;
  }
}

}  // extern "C"
