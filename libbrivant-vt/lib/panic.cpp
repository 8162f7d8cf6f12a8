/*
 * Writes the report straight to standard error with write(), so no stdio buffer can be lost when
 * abort() ends the process.
 */
#include "lib/panic.h"

#include <execinfo.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace brivant {

namespace {
void writeAll(std::string_view s) {
  // A write may take only part of the bytes, so the loop offers the rest again.
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void panic(std::string_view message) {
  char id[24];
  auto [end, ec] = std::to_chars(id, id + sizeof id, static_cast<long>(::gettid()));
  (void)ec;
  writeAll("thread ");
  writeAll(std::string_view(id, static_cast<size_t>(end - id)));
  writeAll(" panic: ");
  writeAll(message);
  writeAll("\n");
  void* frames[64];
  int count = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
  std::abort();
}

}  // namespace brivant
