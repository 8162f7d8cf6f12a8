// The byte sinks the formatters write to: an interface with the two operations they need
// (write a slice, write one byte n times), a growing buffer over an allocator, and a counter
// that discards bytes (to measure sequences whose bytes must be entered into a pin map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "datastruct/ArrayList.h"
#include "lib/error.h"

namespace brivant::terminal::formatter {

class Writer {
 public:
  // Failures are WriteFailed.
  [[nodiscard]] virtual Result<void> writeAll(std::string_view bytes) = 0;
  [[nodiscard]] virtual Result<void> splatByte(char byte, size_t n);

 protected:
  ~Writer() = default;
};

// Discards everything and counts the bytes.
class CountingWriter final : public Writer {
 public:
  [[nodiscard]] Result<void> writeAll(std::string_view bytes) override {
    count += bytes.size();
    return {};
  }
  [[nodiscard]] Result<void> splatByte(char, size_t n) override {
    count += n;
    return {};
  }
  size_t count = 0;
};

// Appends to a growing byte list; a failed growth is WriteFailed.
class BufferWriter final : public Writer {
 public:
  explicit BufferWriter(Allocator alloc) : list(alloc) {}
  [[nodiscard]] Result<void> writeAll(std::string_view bytes) override;
  [[nodiscard]] Result<void> splatByte(char byte, size_t n) override;

  std::string_view written() const {
    return {reinterpret_cast<const char*>(list.data()), list.size()};
  }

  datastruct::ArrayList<uint8_t> list;
};

}  // namespace brivant::terminal::formatter
