// The stream's byte-at-a-time UTF-8 decoder, for characters split across chunks or feed calls:
// a DFA over 12 byte classes and 9 states (0 accept, 12 reject) in the form Bjoern Hoehrmann
// published. Its results agree with the vectorised decoder: each invalid lead byte and each
// broken sequence yields one U+FFFD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace brivant::terminal::stream {

class Utf8Decoder {
 public:
  static constexpr uint8_t kAccept = 0;
  static constexpr uint8_t kReject = 12;

  // What one byte produced: nothing yet, one code point, or a replacement followed (when the
  // byte must be decoded afresh) by what that byte then produces.
  struct Step {
    uint8_t count;    // code points produced: 0, 1 or 2
    uint32_t first;   // valid when count >= 1
    uint32_t second;  // valid when count == 2
  };

  bool pending() const { return state_ != kAccept; }
  uint8_t state() const { return state_; }
  uint32_t accumulator() const { return acc_; }
  void reset() { state_ = kAccept, acc_ = 0; }

  Step feed(uint8_t byte) {
    const uint8_t from = state_;
    const uint32_t cp = advance(byte);
    if (state_ == kAccept) return {1, cp, 0};
    if (state_ != kReject) return {0, 0, 0};
    reset();
    // A byte that is invalid even at the start of a character is consumed with its one
    // replacement; otherwise the broken sequence is replaced and the byte decoded afresh.
    if (from == kAccept) return {1, 0xFFFD, 0};
    const uint32_t again = advance(byte);
    if (state_ == kAccept) return {2, 0xFFFD, again};
    if (state_ == kReject) {
      reset();
      return {2, 0xFFFD, 0xFFFD};
    }
    return {1, 0xFFFD, 0};
  }

 private:
  uint32_t advance(uint8_t byte) {
    const uint8_t cls = kClass[byte];
    acc_ = state_ != kAccept ? ((acc_ << 6) & 0x1FFFFF) | (byte & 0x3Fu) : (0xFFu >> cls) & byte;
    state_ = kTransition[state_ + cls];
    if (state_ == kAccept) {
      const uint32_t cp = acc_;
      acc_ = 0;
      return cp;
    }
    return 0;
  }

  // Byte classes: 0 ASCII, 1 80-8F, 9 90-9F, 7 A0-BF, 8 C0 C1 F5-FF, 2 C2-DF, 10 E0,
  // 3 E1-EC EE EF, 4 ED, 11 F0, 6 F1-F3, 5 F4.
  static constexpr std::array<uint8_t, 256> kClass = [] {
    std::array<uint8_t, 256> t{};
    for (int b = 0x80; b <= 0x8F; b++) t[b] = 1;
    for (int b = 0x90; b <= 0x9F; b++) t[b] = 9;
    for (int b = 0xA0; b <= 0xBF; b++) t[b] = 7;
    t[0xC0] = t[0xC1] = 8;
    for (int b = 0xC2; b <= 0xDF; b++) t[b] = 2;
    t[0xE0] = 10;
    for (int b = 0xE1; b <= 0xEF; b++) t[b] = 3;
    t[0xED] = 4;
    t[0xF0] = 11;
    for (int b = 0xF1; b <= 0xF3; b++) t[b] = 6;
    t[0xF4] = 5;
    for (int b = 0xF5; b <= 0xFF; b++) t[b] = 8;
    return t;
  }();

  // States (multiples of 12): 0 accept, 12 reject, 24 one continuation left, 36 two left,
  // 48 after E0, 60 after ED, 72 after F0, 84 after F1-F3, 96 after F4.
  static constexpr std::array<uint8_t, 108> kTransition = [] {
    std::array<uint8_t, 108> t{};
    t.fill(kReject);
    auto set = [&](int state, std::initializer_list<int> classes, uint8_t to) {
      for (int c : classes) t[static_cast<size_t>(state + c)] = to;
    };
    set(0, {0}, 0);
    set(0, {2}, 24);
    set(0, {3}, 36);
    set(0, {4}, 60);
    set(0, {5}, 96);
    set(0, {6}, 84);
    set(0, {10}, 48);
    set(0, {11}, 72);
    set(24, {1, 7, 9}, 0);
    set(36, {1, 7, 9}, 24);
    set(48, {7}, 24);
    set(60, {1, 9}, 24);
    set(72, {7, 9}, 36);
    set(84, {1, 7, 9}, 36);
    set(96, {1}, 36);
    return t;
  }();

  uint8_t state_ = kAccept;
  uint32_t acc_ = 0;
};

}  // namespace brivant::terminal::stream
