/*
 * Finds the mode for a received number by binary search in a key table sorted at compile time, and
 * answers DECRQM from that lookup plus the mode's bit in the packed word it is given.
 */
#include "screen/modes.h"

#include <algorithm>

namespace brivant::terminal::modes {
namespace {

// The 43 keys sorted as unsigned numbers: the DEC keys first, the ANSI keys last.
constexpr std::array<uint16_t, kModeCount> kSortedKeys = [] {
  std::array<uint16_t, kModeCount> keys{};
  for (size_t i = 0; i < kModeCount; i++) keys[i] = static_cast<uint16_t>(kBitOrder[i]);
  std::sort(keys.begin(), keys.end());
  return keys;
}();

// Indexes 0 to 38 hold the 39 DEC keys; ANSI 20 comes last, as bit 15 sorts it above them.
static_assert(kSortedKeys.front() == 1 && kSortedKeys[38] == 5522 && kSortedKeys.back() == 0x8014);

}  // namespace

std::optional<Mode> modeFromInt(uint16_t value, bool ansi) {
  // Without this, 0x8004 received as a DEC number would match the key of insert.
  if ((value & kAnsiBit) != 0) return std::nullopt;
  const uint16_t key = static_cast<uint16_t>(value | (ansi ? kAnsiBit : 0));
  const auto* it = std::lower_bound(kSortedKeys.begin(), kSortedKeys.end(), key);
  if (it == kSortedKeys.end() || *it != key) return std::nullopt;
  return static_cast<Mode>(key);
}

Report ModeState::getReport(uint16_t value, bool ansi, uint64_t packed) {
  Report r{.value = value, .ansi = ansi, .state = Report::State::not_recognized};
  // Not a key in the table, so the lookup below would report it as not_recognized.
  if (!ansi && value == 117) {
    r.state = Report::State::permanently_reset;
    return r;
  }
  if (ansi) {
    switch (value) {
      case 1:
      case 5:
      case 7:
      case 10:
      case 11:
      case 13:
      case 14:
      case 15:
      case 16:
      case 17:
      case 18:
      case 19:
        r.state = Report::State::permanently_reset;
        return r;
      default:
        break;
    }
  }
  // Unknown numbers leave the state at not_recognized.
  if (value < kAnsiBit) {
    if (auto m = modeFromInt(value, ansi)) {
      r.state = getPacked(packed, *m) ? Report::State::set : Report::State::reset;
    }
  }
  return r;
}

}  // namespace brivant::terminal::modes
