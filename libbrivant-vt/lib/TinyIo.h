// The library's I/O interface and its one backend. Library code reaches the operating system
// only through an `Io` (a table of operations): reading the files that kitty images name,
// deleting temporary image files, secure random bytes and futex waits. TinyIo offers just that;
// it spawns nothing, listens on nothing, writes no files and never sleeps.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "lib/tinyio/posix.h"

namespace brivant::lib {

using tinyio::posix::FileKind;
using tinyio::posix::Handle;
using tinyio::posix::OpenOptions;
using tinyio::posix::Stat;

// How long a futex wait may last.
struct Timeout {
  enum class Kind : uint8_t { none, duration, deadline };
  Kind kind = Kind::none;
  int64_t ns = 0;  // a duration in nanoseconds, or a deadline (the backend has no clock)
};

struct IoVTable {
  Result<Handle> (*dirOpenFile)(Handle dir, std::string_view path, OpenOptions options);
  void (*dirClose)(std::span<const Handle> handles);
  void (*fileClose)(std::span<const Handle> handles);
  Result<Stat> (*fileStat)(Handle file);
  Result<uint64_t> (*fileLength)(Handle file);
  Result<size_t> (*fileReadPositional)(Handle file, std::span<const std::span<uint8_t>> bufs,
                                       uint64_t offset);
  Result<size_t> (*fileReadStreaming)(Handle file, std::span<const std::span<uint8_t>> bufs);
  Result<void> (*fileSeekTo)(Handle file, uint64_t offset);
  Result<void> (*fileSeekBy)(Handle file, int64_t offset);
  Result<size_t> (*fileRealPath)(Handle file, std::span<char> out);
  Result<size_t> (*dirRealPathFile)(Handle dir, std::string_view path, std::span<char> out);
  Result<void> (*dirDeleteFile)(Handle dir, std::string_view path);
  void (*randomSecure)(std::span<uint8_t> buf);
  void (*random)(std::span<uint8_t> buf);
  int64_t (*now)();
  void (*sleep)(int64_t ns);
  void (*futexWait)(const uint32_t* address, uint32_t expected, Timeout timeout);
  void (*futexWaitUncancelable)(const uint32_t* address, uint32_t expected);
  void (*futexWake)(const uint32_t* address, uint32_t count);
  bool (*checkCancel)();
  bool (*swapCancelProtection)(bool protect);
  Result<Stat> (*dirStatFile)(Handle dir, std::string_view path);
};

class Io {
 public:
  constexpr explicit Io(const IoVTable* vtable) : vtable_(vtable) {}
  const IoVTable& ops() const { return *vtable_; }

 private:
  const IoVTable* vtable_;
};

struct TinyIo {
  static const IoVTable vtable;
  static Io io() { return Io(&vtable); }

  // The microseconds a futex wait lasts for a timeout; 0 waits without limit.
  static uint32_t futexWaitMicros(Timeout timeout);
};

}  // namespace brivant::lib
