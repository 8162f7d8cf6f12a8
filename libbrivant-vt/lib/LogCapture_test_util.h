// Test helper: installs a log sink that records every call while it lives, and removes it on
// destruction. Header only.
#pragma once

#include <string>
#include <vector>

#include "lib/log_sink.h"

namespace brivant::lib {

class LogCapture {
 public:
  struct Line {
    uint32_t level;
    std::string scope;
    std::string message;
  };

  LogCapture() { terminal::c::sys::setLogSink(&record, this); }
  ~LogCapture() { terminal::c::sys::setLogSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<Line>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

  // The messages alone, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
  }

 private:
  static void record(void* ud, uint32_t level, const uint8_t* scope, size_t scope_len,
                     const uint8_t* msg, size_t msg_len) {
    static_cast<LogCapture*>(ud)->lines_.push_back(
        Line{level, std::string(reinterpret_cast<const char*>(scope), scope_len),
             std::string(reinterpret_cast<const char*>(msg), msg_len)});
  }

  std::vector<Line> lines_;
};

}  // namespace brivant::lib
