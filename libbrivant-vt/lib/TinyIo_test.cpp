/*
 * Exercises the operation table against real files, threads and kernel calls. The file tests share
 * a fixture that builds a small tree in a temporary directory and call the operations through
 * TinyIo::vtable, as library code does. The remaining tests need no files: they check timeout
 * conversion, a wake between two threads, random bytes and the operations that do nothing.
 */
#include "lib/TinyIo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "TempDir_test_util.h"

namespace brivant::lib {
namespace {

namespace fs = std::filesystem;

class TinyIoFiles : public ::testing::Test {
 protected:
  // Runs before each file test on a new fixture object, so DeleteFile can remove data without
  // disturbing the others. The 16 bytes of data let a test read an offset off the content: offset
  // 10 holds 'a'.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path();
    std::ofstream(dir_ / "data") << "0123456789abcdef";
    fs::create_directory(dir_ / "sub");
    fs::create_symlink(dir_ / "data", dir_ / "link");
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }
  const IoVTable& io() const { return TinyIo::vtable; }

  // Descriptors open in this process, to show an operation leaves none behind.
  static size_t openDescriptors() {
    // The iterator's own descriptor is counted too, but equally in each call, so comparing two
    // counts still works.
    size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, n++;
    return n;
  }

  vesk::test::TempDir tmp_{"tinyio"};

  fs::path dir_;
};

TEST_F(TinyIoFiles, PositionalReadSkipsEmptyBuffers) {
  auto fd = io().dirOpenFile(tinyio::posix::kCwd, path("data"), {});
  ASSERT_TRUE(fd);
  uint8_t a[1], b[10];
  // The first buffer has length 0 and must not end the read early: all 10 bytes from offset 3 land
  // in b.
  const std::span<uint8_t> bufs[] = {std::span<uint8_t>(a, 0), std::span<uint8_t>(b, 10)};
  auto n = io().fileReadPositional(*fd, std::span<const std::span<uint8_t>>(bufs), 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 10), "3456789abc");
  EXPECT_EQ(*io().fileLength(*fd), 16u);
  EXPECT_EQ(io().fileStat(*fd)->kind, FileKind::file);
  const Handle h[] = {*fd};
  io().fileClose(std::span<const Handle>(h));
}

TEST_F(TinyIoFiles, StreamingReadEndsWithEndOfStream) {
  auto fd = io().dirOpenFile(tinyio::posix::kCwd, path("data"), {});
  ASSERT_TRUE(fd);
  // Seeking to 12 leaves 4 of the 16 bytes, so an 8-byte buffer gets a short read first. The end
  // is reported only by the next call, as an error and not as a count of 0.
  ASSERT_TRUE(io().fileSeekTo(*fd, 12));
  uint8_t b[8];
  const std::span<uint8_t> bufs[] = {b};
  EXPECT_EQ(*io().fileReadStreaming(*fd, std::span<const std::span<uint8_t>>(bufs)), 4u);
  auto end = io().fileReadStreaming(*fd, std::span<const std::span<uint8_t>>(bufs));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), Error::EndOfStream);
  const Handle h[] = {*fd};
  io().fileClose(std::span<const Handle>(h));
}

// Each case must fail with its own error. The last path is built with an explicit length of 12 so
// that its leading NUL byte is kept; without the length the appended string would be empty and the
// path would open normally.
TEST_F(TinyIoFiles, OpenRefusals) {
  const size_t before = openDescriptors();
  struct Case {
    std::string path;
    OpenOptions options;
    Error error;
  } cases[] = {
      {path("sub"), {}, Error::IsDir},
      {path("link"), {}, Error::SymLinkLoop},
      {path("missing"), {}, Error::FileNotFound},
      {path("data"), {.lock = true}, Error::FileLocksUnsupported},
      {std::string(2000, 'a'), {}, Error::NameTooLong},
      {path("data") + std::string("\0/etc/passwd", 12), {}, Error::BadPathName},
  };
  for (const auto& c : cases) {
    auto fd = io().dirOpenFile(tinyio::posix::kCwd, c.path, c.options);
    ASSERT_FALSE(fd) << c.path;
    EXPECT_EQ(fd.error(), c.error) << c.path;
  }
  // The empty path as a default view, whose data() is null.
  auto empty = io().dirOpenFile(tinyio::posix::kCwd, std::string_view(), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), Error::FileNotFound);
  // Taken after seven refused opens and before the one that succeeds, so a descriptor left behind
  // by a refusal would show here.
  EXPECT_EQ(openDescriptors(), before);
  // The same link gave SymLinkLoop above; only the option differs.
  auto via_link = io().dirOpenFile(tinyio::posix::kCwd, path("link"), {.follow_symlinks = true});
  ASSERT_TRUE(via_link);
  const Handle h[] = {*via_link};
  io().fileClose(std::span<const Handle>(h));
}

TEST_F(TinyIoFiles, RealPaths) {
  auto fd = io().dirOpenFile(tinyio::posix::kCwd, path("data"), {});
  ASSERT_TRUE(fd);
  char out[1024];
  auto len = io().fileRealPath(*fd, std::span<char>(out));
  ASSERT_TRUE(len);
  // The expected value is canonical too, because the temporary directory may itself be reached
  // through a symbolic link. The result is read by its length, not up to a terminator.
  EXPECT_EQ(std::string(out, *len), fs::canonical(dir_ / "data").string());
  char tiny[4];
  auto short_buf = io().fileRealPath(*fd, std::span<char>(tiny));
  ASSERT_FALSE(short_buf);
  EXPECT_EQ(short_buf.error(), Error::NameTooLong);
  const Handle h[] = {*fd};
  io().fileClose(std::span<const Handle>(h));

  auto rel = io().dirRealPathFile(tinyio::posix::kCwd, path("link"), std::span<char>(out));
  ASSERT_TRUE(rel);
  EXPECT_EQ(std::string(out, *rel), fs::canonical(dir_ / "data").string());
  auto small = io().dirRealPathFile(tinyio::posix::kCwd, path("data"), std::span<char>(out, 100));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), Error::NameTooLong);
}

TEST_F(TinyIoFiles, DeleteFile) {
  auto dir = io().dirDeleteFile(tinyio::posix::kCwd, path("sub"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), Error::IsDir);
  EXPECT_TRUE(io().dirDeleteFile(tinyio::posix::kCwd, path("data")));
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  // The second delete of the same path shows that the first one removed the entry.
  EXPECT_EQ(io().dirDeleteFile(tinyio::posix::kCwd, path("data")).error(), Error::FileNotFound);
}

// The rows sit on the edges of the conversion. A duration of -5 is clamped to 0 and then raised to
// 1, because 0 is kept for waiting without limit; 4294967295000 ns is the first value that
// saturates; a deadline gives 10000 whatever its ns holds.
TEST(TinyIo, FutexWaitDurations) {
  using K = Timeout::Kind;
  struct Case {
    Timeout t;
    uint32_t micros;
  } cases[] = {
      {{K::none, 0}, 0},
      {{K::duration, -5}, 1},
      {{K::duration, 999}, 1},
      {{K::duration, 5000}, 5},
      {{K::duration, 4294967295000}, 0xFFFFFFFF},
      {{K::duration, INT64_MAX}, 0xFFFFFFFF},
      {{K::deadline, 123}, 10000},
  };
  for (const auto& c : cases) EXPECT_EQ(TinyIo::futexWaitMicros(c.t), c.micros) << c.t.ns;
}

TEST(TinyIo, FutexWakesAWaiter) {
  alignas(4) uint32_t word = 0;
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    // The loop re-reads word because a futex wait may return without a wake. If the store lands
    // between this load and the wait, the kernel sees 1 instead of the expected 0 and returns at
    // once.
    while (__atomic_load_n(&word, __ATOMIC_ACQUIRE) == 0) {
      TinyIo::vtable.futexWait(&word, 0, Timeout{Timeout::Kind::duration, 1000000000});
    }
    woke = true;
  });
  // The store must come before the wake; a waiter woken first would read 0 and sleep again until
  // its one-second timeout.
  __atomic_store_n(&word, 1, __ATOMIC_RELEASE);
  TinyIo::vtable.futexWake(&word, 1);
  waiter.join();
  EXPECT_TRUE(woke);
  // Nobody waiting: returns quietly.
  TinyIo::vtable.futexWake(&word, 1);
}

TEST(TinyIo, RandomAndInertOperations) {
  uint8_t a[32] = {}, b[32] = {};
  TinyIo::vtable.randomSecure(std::span<uint8_t>(a));
  TinyIo::vtable.randomSecure(std::span<uint8_t>(b));
  // Two independent 32-byte fills match with a chance of 1 in 2^256, so equal buffers mean the
  // bytes were not filled.
  EXPECT_NE(std::memcmp(a, b, 32), 0);
  // a still holds random bytes here, so zeros at both ends show that the call overwrote it.
  TinyIo::vtable.random(std::span<uint8_t>(a));
  EXPECT_EQ(a[0] | a[31], 0);
  EXPECT_EQ(TinyIo::vtable.now(), 0);
  EXPECT_FALSE(TinyIo::vtable.checkCancel());
  EXPECT_TRUE(TinyIo::vtable.swapCancelProtection(false));
}

}  // namespace
}  // namespace brivant::lib
