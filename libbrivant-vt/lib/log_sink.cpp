#include "lib/log_sink.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace brivant::terminal::c::sys {

LogSink g_log_sink;

namespace {
std::atomic<uint64_t> g_pieces_formatted{0};
}

uint64_t piecesFormatted() { return g_pieces_formatted.load(std::memory_order_relaxed); }

void setLogSink(LogFn fn, void* userdata) {
  g_log_sink.fn = fn;
  g_log_sink.userdata = userdata;
}

void LogEmitter::flush() {
  if (len_ == 0) return;
  if (LogFn fn = g_log_sink.fn) {
    fn(g_log_sink.userdata, static_cast<uint32_t>(level_),
       reinterpret_cast<const uint8_t*>(scope_.data()), scope_.size(),
       reinterpret_cast<const uint8_t*>(buf_), len_);
  }
  len_ = 0;
}

void LogEmitter::write(std::string_view piece) {
  g_pieces_formatted.fetch_add(1, std::memory_order_relaxed);
  if (piece.empty()) return;  // an empty view may carry a null pointer, which memcpy must not get
  if (piece.size() <= kBufferSize - len_) {
    std::memcpy(buf_ + len_, piece.data(), piece.size());
    len_ += piece.size();
    return;
  }
  // The piece does not fit: hand over what is buffered, then copy the piece a buffer at a time.
  while (!piece.empty()) {
    if (len_ == kBufferSize || piece.size() > kBufferSize - len_) flush();
    const size_t n = std::min(piece.size(), kBufferSize - len_);
    std::memcpy(buf_ + len_, piece.data(), n);
    len_ += n;
    piece.remove_prefix(n);
  }
}

void LogEmitter::finish() { flush(); }

}  // namespace brivant::terminal::c::sys
