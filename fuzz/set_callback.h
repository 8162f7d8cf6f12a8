// Installs a C callback option: the option takes the function pointer itself as its value,
// which C++ can pass only by copying the pointer's bytes.
#pragma once

#include <brivant/vt.h>

#include <cstdint>
#include <cstring>

template <class Fn>
void setCallback(BrivantTerminal* t, uint32_t option, Fn fn) {
  void* value;
  std::memcpy(&value, &fn, sizeof value);
  brivant_terminal_set(t, option, value);
}
