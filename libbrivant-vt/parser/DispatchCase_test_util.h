// Test helper: a table case of input bytes, the actions they produce and the log messages
// they write, run through both drivers of RecordingHandler.h (every byte through the parser's
// table, and the final-byte path of the stream). Header only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/LogCapture_test_util.h"
#include "parser/RecordingHandler_test_util.h"
#include "parser/log_unsupported_once.h"

namespace brivant::terminal::stream::testing {

struct DispatchCase {
  std::string input;
  std::vector<std::string> actions;
  std::vector<std::string> logs = {};
};

inline void PrintTo(const DispatchCase& c, std::ostream* os) {
  *os << '"';
  for (char ch : c.input) {
    const auto u = static_cast<unsigned char>(ch);
    if (u == 0x1b) {
      *os << "ESC ";
    } else if (u < 0x20 || u >= 0x7f) {
      *os << "\\x" << std::hex << static_cast<int>(u) << std::dec;
    } else {
      *os << ch;
    }
  }
  *os << '"';
}

// Runs the case through both drivers, each with a fresh log-once table, and checks that both
// give the expected actions and messages.
inline void expectCase(const DispatchCase& c) {
  for (int path = 0; path < 2; path++) {
    SCOPED_TRACE(path == 0 ? "table path" : "final-byte path");
    logUnsupportedOnce::resetForTesting();
    lib::LogCapture capture;
    std::vector<std::string> actions;
    if (path == 0) {
      TableDriver d;
      d.feed(c.input);
      actions = d.handler.actions;
    } else {
      FinalByteDriver d;
      d.feed(c.input);
      actions = d.handler.actions;
    }
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(capture.messages(), c.logs);
  }
  logUnsupportedOnce::resetForTesting();
}

}  // namespace brivant::terminal::stream::testing
