// The input encoders' writer over a caller's buffer: it copies what fits and counts every byte,
// so one pass yields both the encoding and, when the buffer is too small, the length needed.
// The buffer's contents are unspecified once it has overflowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/FixedWriter.h"
#include "lib/error.h"

namespace brivant::input {

class BoundedWriter {
 public:
  BoundedWriter(uint8_t* buf, size_t cap) : buf_(buf), cap_(buf == nullptr ? 0 : cap) {}

  void put(char c) {
    if (len_ < cap_) buf_[len_] = static_cast<uint8_t>(c);
    len_++;
  }
  void put(std::string_view s) {
    if (len_ < cap_)
      std::memcpy(buf_ + len_, s.data(), s.size() <= cap_ - len_ ? s.size() : cap_ - len_);
    len_ += s.size();
  }
  void decimal(uint64_t v) { (void)lib::writeDecimal(*this, v); }

  // For lib::writeDecimal; never fails.
  [[nodiscard]] Result<void> writeAll(std::string_view s) {
    put(s);
    return {};
  }

  size_t size() const { return len_; }
  bool overflowed() const { return len_ > cap_; }

 private:
  uint8_t* buf_;
  size_t cap_;
  size_t len_ = 0;
};

}  // namespace brivant::input
