// Test helper: a terminal made through the C interface and fed byte strings. Header only.
#pragma once

#include <brivant/vt.h>
#include <gtest/gtest.h>

#include <string_view>

#include "c/terminal.h"

namespace brivant::terminal::c::terminal {

struct CTerminal {
  explicit CTerminal(uint16_t cols = 80, uint16_t rows = 24) {
    EXPECT_EQ(brivant_terminal_new(nullptr, &t, cols, rows), BRIVANT_SUCCESS);
  }
  ~CTerminal() { brivant_terminal_free(t); }
  CTerminal(const CTerminal&) = delete;
  CTerminal& operator=(const CTerminal&) = delete;

  void write(std::string_view s) {
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  ::brivant::terminal::Terminal& terminal() { return *fromC(t)->terminal; }

  BrivantTerminal* t = nullptr;
};

}  // namespace brivant::terminal::c::terminal
