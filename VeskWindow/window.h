// The terminal window for Linux: a local terminal in raw mode showing one hosted session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vesk::window {

// The keys that detach: Ctrl-] then "d". Ctrl-] twice sends one Ctrl-].
inline constexpr uint8_t kDetachPrefix = 0x1d;
inline constexpr uint8_t kDetachKey = 'd';
inline constexpr const char* kDetachKeysText = "Ctrl-] d";

// Splits typed bytes into input for the shell and the detach request, across reads.
class DetachScanner {
 public:
  struct Result {
    std::vector<uint8_t> input;
    bool detach = false;  // bytes after the detach keys are dropped
  };
  Result scan(std::span<const uint8_t> typed);

 private:
  bool afterPrefix_ = false;
};

// Runs the window: `vesk-window` creates a session running the user's shell, `vesk-window
// --attach [ID]` attaches to ID or to the last session used. Returns the process exit status.
int run(int argc, char** argv);

}  // namespace vesk::window
