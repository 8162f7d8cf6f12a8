// The process-wide log sink and the writer that carries one log line to it. Nothing in the
// shipped library installs a sink, so every line is dropped before any formatting happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brivant::terminal::c::sys {

enum class LogLevel : uint32_t { error = 0, warning = 1, info = 2 };

// (user data, level, scope, scope length, message, message length); not NUL-terminated.
using LogFn = void (*)(void* userdata, uint32_t level, const uint8_t* scope, size_t scope_len,
                       const uint8_t* message, size_t message_len);

struct LogSink {
  LogFn fn = nullptr;
  void* userdata = nullptr;
};

// Read without synchronisation: set before the library is used from any thread.
extern LogSink g_log_sink;

inline bool logEnabled() { return g_log_sink.fn != nullptr; }

// Installs (or, with nullptr, removes) the sink. Internal: the shared library does not export
// it; tests and in-process embedders call it before using the library.
void setLogSink(LogFn fn, void* userdata);

// How many pieces of log lines have been formatted in this process: a log call that finds no
// sink must leave it unchanged. Internal, for tests.
uint64_t piecesFormatted();

// Buffers one message in 2048 bytes and hands it to the sink; a longer message reaches the sink
// as several calls with the same scope and level.
class LogEmitter {
 public:
  static constexpr size_t kBufferSize = 2048;

  LogEmitter(std::string_view scope, LogLevel level) : scope_(scope), level_(level) {}
  LogEmitter(const LogEmitter&) = delete;
  LogEmitter& operator=(const LogEmitter&) = delete;
  ~LogEmitter() { finish(); }

  void write(std::string_view piece);
  // Hands over what is buffered; an empty message produces no call.
  void finish();

 private:
  void flush();

  std::string_view scope_;
  LogLevel level_;
  size_t len_ = 0;
  char buf_[kBufferSize];
};

}  // namespace brivant::terminal::c::sys
