// The modifier keys held with a shortcut: a set kept in one byte. The four upper bits name
// no key, but any byte is a value (and the shortcut rule refuses the upper bits).
#pragma once

#include <cstdint>

namespace vesk {

struct ShortcutModifiers {
  uint8_t rawValue = 0;

  constexpr ShortcutModifiers() = default;
  constexpr explicit ShortcutModifiers(uint8_t raw) : rawValue(raw) {}

  static const ShortcutModifiers command;
  static const ShortcutModifiers shift;
  static const ShortcutModifiers option;
  static const ShortcutModifiers control;

  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr bool contains(ShortcutModifiers other) const {
    return (rawValue & other.rawValue) == other.rawValue;
  }
  constexpr bool isSubset(ShortcutModifiers of) const { return of.contains(*this); }
  constexpr bool isSuperset(ShortcutModifiers of) const { return contains(of); }
  constexpr ShortcutModifiers subtracting(ShortcutModifiers other) const {
    return ShortcutModifiers(rawValue & ~other.rawValue);
  }
  constexpr void insert(ShortcutModifiers other) { rawValue |= other.rawValue; }
  constexpr void remove(ShortcutModifiers other) { rawValue &= ~other.rawValue; }

  friend constexpr ShortcutModifiers operator|(ShortcutModifiers a, ShortcutModifiers b) {
    return ShortcutModifiers(a.rawValue | b.rawValue);
  }
  friend constexpr ShortcutModifiers operator&(ShortcutModifiers a, ShortcutModifiers b) {
    return ShortcutModifiers(a.rawValue & b.rawValue);
  }
  friend constexpr ShortcutModifiers operator^(ShortcutModifiers a, ShortcutModifiers b) {
    return ShortcutModifiers(a.rawValue ^ b.rawValue);
  }
  friend constexpr bool operator==(ShortcutModifiers, ShortcutModifiers) = default;
};

inline constexpr ShortcutModifiers ShortcutModifiers::command{1};
inline constexpr ShortcutModifiers ShortcutModifiers::shift{2};
inline constexpr ShortcutModifiers ShortcutModifiers::option{4};
inline constexpr ShortcutModifiers ShortcutModifiers::control{8};

}  // namespace vesk
