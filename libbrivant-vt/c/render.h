// The C objects behind the brivant_render_state_* functions: the render state handle and the
// two cursors (rows of a state, cells of a row), which are plain views into a state.
#pragma once

#include <brivant/vt.h>

#include <cstddef>
#include <cstdint>

#include "lib/allocator.h"
#include "lib/log.h"
#include "render/RenderState.h"

namespace brivant::terminal::c::render {

inline constexpr log::Logger kLog = log::scoped("render_state_c");

struct RenderStateHandle {
  explicit RenderStateHandle(Allocator a) : alloc(a), state(a) {}
  Allocator alloc;
  ::brivant::terminal::render::RenderState state;
};

// What both cursors start with, so that one advance serves both.
struct CursorBase {
  Allocator alloc = Allocator::c();
  int64_t index = -1;  // before the first element
  size_t count = 0;

  bool next() {
    if (index + 1 >= int64_t(count)) return false;
    index++;
    return true;
  }
  bool onElement() const { return index >= 0 && index < int64_t(count); }
};

struct RowIterator {
  CursorBase base;
  ::brivant::terminal::render::Row* rows = nullptr;
  const color::Palette* palette = nullptr;
  int32_t viewport_offset = 0;
};

struct RowCells {
  CursorBase base;
  const ::brivant::terminal::render::Row* row = nullptr;
  const color::Palette* palette = nullptr;
};

}  // namespace brivant::terminal::c::render
