// Internal switch of the column reflow, for tests that compare its run copy with the per-cell
// rules.
#pragma once

#include <cstddef>
#include <cstdint>

#include "page/page.h"

namespace brivant::terminal::detail {

// When false, every cell of a reflow takes the per-cell path.
extern bool g_reflow_block_copy;

// Rows moved on to fresh pages because their page could not grow any more (a statistic).
extern uint64_t g_reflow_rows_moved;

// The capacity of the fresh page that a full page's last row moves to: the capacity for the
// current source page, widened wherever row y of `page` needs more (the row may hold cells
// joined from an earlier, larger page).
page::Capacity moveRowCapacity(const page::Capacity& adjusted, const page::Page& page, size_t y,
                               uint16_t cols);

}  // namespace brivant::terminal::detail
