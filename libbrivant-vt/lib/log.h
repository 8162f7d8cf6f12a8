// Scoped loggers over the process-wide sink. A log call tests the sink first and formats
// nothing when none is installed; otherwise its pieces are written in order into one
// LogEmitter. Types with a debug form add an overload `void logWrite(LogEmitter&, const T&)`
// found by argument-dependent lookup.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string_view>

#include "lib/error.h"
#include "lib/log_sink.h"

namespace brivant::log {

using terminal::c::sys::LogEmitter;
using terminal::c::sys::LogLevel;

// An unsigned number written in lower-case hexadecimal without leading zeros.
struct Hex {
  uint64_t value;
};

// An error written as "error.Name" (plain Error values are written as "Name").
struct ErrorDot {
  Error error;
};

inline void logWrite(LogEmitter& e, std::string_view s) { e.write(s); }
inline void logWrite(LogEmitter& e, const char* s) { e.write(std::string_view(s)); }
inline void logWrite(LogEmitter& e, char c) { e.write(std::string_view(&c, 1)); }
inline void logWrite(LogEmitter& e, bool b) { e.write(b ? "true" : "false"); }
inline void logWrite(LogEmitter& e, Error err) { e.write(errorName(err)); }
inline void logWrite(LogEmitter& e, ErrorDot err) {
  e.write("error.");
  e.write(errorName(err.error));
}

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void logWrite(LogEmitter& e, T value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  e.write(std::string_view(buf, static_cast<size_t>(end - buf)));
}

inline void logWrite(LogEmitter& e, Hex h) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, h.value, 16);
  (void)ec;
  e.write(std::string_view(buf, static_cast<size_t>(end - buf)));
}

class Logger {
 public:
  explicit constexpr Logger(std::string_view scope) : scope_(scope) {}

  std::string_view scope() const { return scope_; }

  template <class... Parts>
  void err(const Parts&... parts) const {
    emit(LogLevel::error, parts...);
  }
  template <class... Parts>
  void warn(const Parts&... parts) const {
    emit(LogLevel::warning, parts...);
  }
  template <class... Parts>
  void info(const Parts&... parts) const {
    emit(LogLevel::info, parts...);
  }

  template <class... Parts>
  void emit(LogLevel level, const Parts&... parts) const {
    if (!terminal::c::sys::logEnabled()) [[likely]]
      return;
    LogEmitter emitter(scope_, level);
    (logWrite(emitter, parts), ...);
  }

 private:
  std::string_view scope_;
};

constexpr Logger scoped(std::string_view scope) { return Logger(scope); }

}  // namespace brivant::log
