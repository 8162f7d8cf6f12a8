#include "kitty/dnd_drop.h"

namespace brivant::terminal::kitty::dnd_drop {

Result<State*> State::create(Allocator alloc) { return alloc.create<State>(alloc); }

void State::freeDragData(Allocator alloc) {
  drag.reset();  // its lists free themselves
  for (DropEntry& e : drop_data) {
    alloc.free(e.mime);
    alloc.free(e.data);
  }
  drop_data.deinit();
}

void State::destroy(State* state, Allocator alloc) {
  if (state == nullptr) return;
  state->freeDragData(alloc);
  alloc.destroy(state);  // the byte lists free themselves
}

}  // namespace brivant::terminal::kitty::dnd_drop
