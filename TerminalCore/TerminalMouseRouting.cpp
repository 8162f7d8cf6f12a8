/*
 * Keeps one map entry per held button, holding the choice made at its press. A press writes the
 * entry, motion reads it and a release removes it, so later changes of tracking or the modifier
 * don't reach a gesture under way.
 */
#include "TerminalCore/TerminalMouseRouting.h"

#include <algorithm>

namespace vesk {

namespace {

bool tracksGesture(TerminalMouse::Button b) {
  using B = TerminalMouse::Button;
  return b == B::left || b == B::right || b == B::middle;
}

}  // namespace

bool TerminalMouseRouting::route(TerminalMouse::Action action, Button button, bool tracking,
                                 bool forceSelection) {
  const bool forward = tracking && !forceSelection;
  switch (action) {
    case TerminalMouse::Action::press:
      // A repeated press overwrites the old choice. Other buttons, such as the wheel, leave no
      // entry, so their release is local.
      if (tracksGesture(button)) gestures_[button] = forward;
      return forward;
    case TerminalMouse::Action::release: {
      const auto it = gestures_.find(button);
      if (it == gestures_.end()) return false;
      const bool recorded = it->second;
      gestures_.erase(it);
      return recorded;
    }
    case TerminalMouse::Action::motion: {
      // No press exists to look up, so the current state decides.
      if (button == Button::none) return forward;
      const auto it = gestures_.find(button);
      return it != gestures_.end() && it->second;
    }
  }
  return false;
}

std::vector<TerminalMouseRouting::Button> TerminalMouseRouting::forwardedButtons() const {
  std::vector<Button> out;
  for (const auto& [button, forwarded] : gestures_)
    if (forwarded) out.push_back(button);
  return out;
}

bool TerminalMouseRouting::anyForwardedButton() const {
  return std::any_of(gestures_.begin(), gestures_.end(),
                     [](const auto& entry) { return entry.second; });
}

}  // namespace vesk
