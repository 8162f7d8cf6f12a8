// Where a mouse button's events go: to the program in the terminal as reports, or to a local
// selection. The choice is made once at the press and kept until the release, so a drag ends
// where it began even if the program switches tracking or the user lets go of the selection
// modifier in between.
#pragma once

#include <map>
#include <vector>

#include "TerminalCore/TerminalEngine.h"

namespace vesk {

class TerminalMouseRouting {
 public:
  using Button = TerminalMouse::Button;

  // True when the event goes to the program, false when it is handled locally. `tracking`:
  // the program has mouse tracking on; `forceSelection`: the user asks for a local selection.
  bool route(TerminalMouse::Action action, Button button, bool tracking, bool forceSelection);

  // The buttons whose current press goes to the program.
  std::vector<Button> forwardedButtons() const;
  bool anyForwardedButton() const;
  // Forgets every press.
  void reset() { gestures_.clear(); }

 private:
  std::map<Button, bool> gestures_;
};

}  // namespace vesk
