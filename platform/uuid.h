// UUIDs (libuuid): fresh random ids, their canonical text form and its parsing.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // A fresh random (version 4) UUID.
  static UUID make();
  // Parses the canonical 36-character form, in either letter case.
  static std::optional<UUID> parse(std::string_view text);
  // The canonical form in upper case.
  std::string string() const;

  friend auto operator<=>(const UUID&, const UUID&) = default;
};

}  // namespace vesk
