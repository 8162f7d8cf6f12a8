// A writer over a caller's fixed buffer, for the short replies the terminal encodes (mode
// reports, size reports, colour specs). Writing past the end fails with WriteFailed and keeps
// what fitted. Encoders are templates over any type with this `writeAll`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "lib/error.h"

namespace brivant::lib {

class FixedWriter {
 public:
  explicit FixedWriter(std::span<char> buf) : buf_(buf) {}

  [[nodiscard]] Result<void> writeAll(std::string_view s) {
    const size_t n = std::min(s.size(), buf_.size() - len_);
    if (n != 0) std::memcpy(buf_.data() + len_, s.data(), n);
    len_ += n;
    if (n < s.size()) return fail(Error::WriteFailed);
    return {};
  }

  std::string_view written() const { return std::string_view(buf_.data(), len_); }
  size_t size() const { return len_; }
  void reset() { len_ = 0; }

 private:
  std::span<char> buf_;
  size_t len_ = 0;
};

// The decimal digits of `v` without leading zeros, written at the end of `tmp`.
inline std::string_view decimalDigits(uint64_t v, char (&tmp)[20]) {
  size_t n = 0;
  do {
    tmp[sizeof tmp - 1 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return std::string_view(tmp + sizeof tmp - n, n);
}

// Writes an unsigned number in decimal without leading zeros.
template <class W>
[[nodiscard]] Result<void> writeDecimal(W& w, uint64_t v) {
  char tmp[20];
  return w.writeAll(decimalDigits(v, tmp));
}

}  // namespace brivant::lib
