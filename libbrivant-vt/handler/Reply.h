// Reply buffers of the stream handler. A reply is assembled whole and handed to writePty in
// one call, followed by a 0 byte that its length does not count; both buffers keep one byte
// spare for it. FixedReply<N> is an N-byte stack buffer (N - 1 bytes of reply): a reply that
// does not fit fails with WriteFailed. GrowReply<N> starts in N stack bytes and moves to the
// allocator when it outgrows them.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include "datastruct/ArrayList.h"
#include "lib/FixedWriter.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::stream_terminal {

template <size_t N>
class FixedReply {
  static_assert(N >= 2);

 public:
  FixedReply() : w_(std::span<char>(buf_, N - 1)) {}
  FixedReply(const FixedReply&) = delete;
  FixedReply& operator=(const FixedReply&) = delete;

  [[nodiscard]] Result<void> writeAll(std::string_view s) { return w_.writeAll(s); }
  [[nodiscard]] Result<void> writeByte(uint8_t b) {
    const char c = static_cast<char>(b);
    return w_.writeAll(std::string_view(&c, 1));
  }
  size_t size() const { return w_.size(); }
  void reset() { w_.reset(); }

  // The reply with its 0 byte written after it.
  std::span<const uint8_t> terminated() {
    buf_[w_.size()] = 0;
    return std::span(reinterpret_cast<const uint8_t*>(buf_), w_.size());
  }

 private:
  char buf_[N];
  lib::FixedWriter w_;
};

template <size_t N>
class GrowReply {
 public:
  explicit GrowReply(Allocator alloc) : heap_(alloc) {}
  GrowReply(const GrowReply&) = delete;
  GrowReply& operator=(const GrowReply&) = delete;

  // WriteFailed when the buffer cannot grow; what was written stays.
  [[nodiscard]] Result<void> writeAll(std::string_view s) {
    if (s.empty()) return {};
    if (!on_heap_) {
      if (s.size() < N - len_) {
        std::memcpy(stack_ + len_, s.data(), s.size());
        len_ += s.size();
        return {};
      }
      if (!heap_.appendSlice(std::span(stack_, len_))) return fail(Error::WriteFailed);
      on_heap_ = true;
    }
    // One more byte than the text, for the 0 byte.
    if (!heap_.ensureUnusedCapacity(s.size() + 1)) return fail(Error::WriteFailed);
    (void)heap_.appendSlice(std::span(s.data(), s.size()));  // capacity is there
    return {};
  }
  [[nodiscard]] Result<void> writeByte(uint8_t b) {
    const char c = static_cast<char>(b);
    return writeAll(std::string_view(&c, 1));
  }

  size_t size() const { return on_heap_ ? heap_.size() : len_; }

  std::span<const uint8_t> terminated() {
    char* base = on_heap_ ? heap_.data() : stack_;
    const size_t n = size();
    base[n] = 0;  // the spare byte kept by writeAll
    return std::span(reinterpret_cast<const uint8_t*>(base), n);
  }

 private:
  char stack_[N];
  size_t len_ = 0;
  bool on_heap_ = false;
  datastruct::ArrayList<char> heap_;
};

}  // namespace brivant::terminal::stream_terminal
