// The kitty image media readers against real files, FIFOs, directories, symbolic links, a
// terminal device and shared-memory objects, with every refusal.
#include "kitty/graphics_media.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kitty/graphics_image.h"
#include "lib/LogCapture_test_util.h"

namespace brivant::terminal::kitty::graphics_media {
namespace {

namespace fs = std::filesystem;
using Bytes = datastruct::ArrayList<uint8_t>;

void writeFile(const fs::path& p, std::string_view content) {
  // The stream is a temporary, so it is flushed and closed by the end of the statement, before a
  // reader opens the file.
  std::ofstream(p, std::ios::binary) << content;
}

// Passes the length explicitly, so a zero byte in the data does not cut the text short.
std::string text(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A scratch directory; `outside` is one that is none of the temporary directories.
struct Scratch {
  // Gives each test its own directory under /tmp, which the temporary-file reader accepts without
  // a configured directory, and a second one under the working directory for the refusals.
  Scratch() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/brivant-kitty-XXXXXX";
    tmp = mkdtemp(tmpl);
    // The process id keeps test processes that share a working directory apart.
    outside = fs::current_path() / ("kitty-media-" + std::to_string(getpid()));
    fs::create_directories(outside);
  }
  ~Scratch() {
    // The error_code overloads keep a failed cleanup from throwing out of the destructor. Symbolic
    // links in the directories are removed themselves, not what they point to.
    std::error_code ec;
    fs::remove_all(tmp, ec);
    fs::remove_all(outside, ec);
  }
  fs::path tmp;
  fs::path outside;
};

TEST(GraphicsMedia, ValidatedPaths) {
  // The last two paths only begin like a refused directory and must pass, which pins the trailing
  // slash in the prefixes.
  const std::pair<std::string_view, bool> cases[] = {
      {"/home/u/a.rgba", true}, {"/dev/shm/x", true},      {"/dev/null", false},
      {"/dev/pts/3", false},    {"/proc/self/mem", false}, {"/sys/kernel/x", false},
      {"/devices/x", true},     {"/procx", true},
  };
  for (const auto& [path, ok] : cases) {
    EXPECT_EQ(validatedFilePath(path).has_value(), ok) << path;
  }
}

TEST(GraphicsMedia, SharedMemoryRanges) {
  using graphics_command::Format;
  // An empty `want` marks a row that must fail. A 2 x 2 rgba image needs 16 bytes, so offset 4 of
  // 100 yields {16, 4}, while offset 90 leaves 10 and fails. The same shape compressed takes all
  // 100. The two rows with a huge object separate a raw length taken from the shape, which is
  // accepted, from a compressed one taken from the object, which exceeds kMaxSize.
  struct Case {
    Range request;
    uint64_t len;
    ShapeHint shape;
    std::optional<Range> want;
    // Read only for rows without a `want`; the default serves those that name no other error.
    Error error = Error::InvalidData;
  } cases[] = {
      {{0, 0}, 100, {Format::rgba, 2, 2, false}, Range{16, 0}},
      {{0, 4}, 100, {Format::rgba, 2, 2, false}, Range{16, 4}},
      {{8, 4}, 100, {Format::rgba, 2, 2, false}, Range{8, 4}},
      {{0, 0}, 100, {Format::rgba, 2, 2, true}, Range{100, 0}},
      {{0, 10}, 100, {Format::png, 0, 0, false}, Range{90, 10}},
      {{0, 101}, 100, {Format::rgba, 1, 1, false}, std::nullopt},
      {{0, 90}, 100, {Format::rgba, 2, 2, false}, std::nullopt},
      {{50, 60}, 100, {Format::rgba, 1, 1, false}, std::nullopt},
      {{0, 0}, 100, {Format::rgb, 10001, 1, false}, std::nullopt, Error::DimensionsTooLarge},
      {{0, 0}, uint64_t(1) << 40, {Format::rgba, 10000, 10000, false}, Range{400000000, 0}},
      {{0, 0}, uint64_t(1) << 40, {Format::rgba, 0, 0, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = sharedMemoryRange(c.request, c.len, c.shape);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.request.size << "@" << c.request.offset;
      EXPECT_EQ(r->size, c.want->size);
      EXPECT_EQ(r->offset, c.want->offset);
    } else {
      ASSERT_FALSE(r.has_value()) << c.request.size << "@" << c.request.offset;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(GraphicsMedia, RegularFiles) {
  Scratch s;
  const fs::path f = s.tmp / "image.rgba";
  writeFile(f, "0123456789");
  const lib::Io io = lib::TinyIo::io();
  Bytes out(Allocator::c());
  ASSERT_TRUE(readFile(Allocator::c(), io, f.string(), {}, out).has_value());
  EXPECT_EQ(text(out), "0123456789");
  // The readers append, so the list is emptied before each read whose text is compared.
  out.clear();
  ASSERT_TRUE(readFile(Allocator::c(), io, f.string(), {4, 3}, out).has_value());
  EXPECT_EQ(text(out), "3456");
  out.clear();
  // Seven bytes follow offset 3 in this ten-byte file, so a request for eight meets the end early
  // and fails instead of returning less.
  EXPECT_EQ(readFile(Allocator::c(), io, f.string(), {8, 3}, out).error(), Error::InvalidData);
  EXPECT_EQ(
      readFile(Allocator::c(), io, f.string(), {graphics_image::kMaxSize + 1, 0}, out).error(),
      Error::InvalidData);
  // A symbolic link is followed to what it names, and judged by that.
  fs::create_symlink(f, s.tmp / "link");
  out.clear();
  ASSERT_TRUE(readFile(Allocator::c(), io, (s.tmp / "link").string(), {}, out).has_value());
  EXPECT_EQ(text(out), "0123456789");
  fs::create_symlink("/dev/zero", s.tmp / "zero");
  // The link sits in an ordinary directory, but the real path is under /dev/ and is refused before
  // a read of the endless device begins.
  EXPECT_EQ(readFile(Allocator::c(), io, (s.tmp / "zero").string(), {}, out).error(),
            Error::InvalidData);
  // readFile leaves its source in place, unlike the temporary-file reader.
  EXPECT_TRUE(fs::exists(f));
}

TEST(GraphicsMedia, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
  Scratch s;
  // Set up before the reads, because the log lines are what tells the refusals apart: each returns
  // the same InvalidData.
  lib::LogCapture logs;
  const lib::Io io = lib::TinyIo::io();
  Bytes out(Allocator::c());
  // A FIFO without a writer would block an open or a read for ever.
  const fs::path fifo = s.tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readFile(Allocator::c(), io, fifo.string(), {}, out).error(), Error::InvalidData);
  // The open accepts a directory on purpose, so the refusal comes from the type check and logs its
  // kind.
  EXPECT_EQ(readFile(Allocator::c(), io, s.tmp.string(), {}, out).error(), Error::InvalidData);
  EXPECT_EQ(readFile(Allocator::c(), io, "/nonexistent/x", {}, out).error(), Error::InvalidData);
  EXPECT_EQ(readFile(Allocator::c(), io, "", {}, out).error(), Error::InvalidData);
  EXPECT_EQ(readFile(Allocator::c(), io, "/proc/self/status", {}, out).error(), Error::InvalidData);
  // A terminal device: refused, and it never becomes the controlling terminal.
  int master = -1, slave = -1;
  char name[256];
  // Creates a real terminal pair and writes the path of the slave side into `name`.
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  EXPECT_EQ(readFile(Allocator::c(), io, name, {}, out).error(), Error::InvalidData);
  close(master);
  close(slave);
  const auto msgs = logs.messages();
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "file is not a regular file kind=named_pipe"),
            msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "file is not a regular file kind=directory"),
            msgs.end());
  EXPECT_NE(std::find(msgs.begin(), msgs.end(), "failed to open image file: FileNotFound"),
            msgs.end());
  // The two are /proc/self/status and the terminal under /dev/. The FIFO and the directory have
  // acceptable paths and fail later, at the type check.
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "failed to validate image file path: InvalidData"),
            2);
  // None of these refusals came after a byte had been appended.
  EXPECT_TRUE(out.empty());
}

TEST(GraphicsMedia, TemporaryFiles) {
  Scratch s;
  const lib::Io io = lib::TinyIo::io();
  Bytes out(Allocator::c());
  const fs::path good = s.tmp / "tty-graphics-protocol-1";
  writeFile(good, "abcd");
  // The empty `temp_dir` adds no directory, so the file is accepted through the built-in /tmp.
  ASSERT_TRUE(readTemporaryFile(Allocator::c(), io, good.string(), "", {}, out).has_value());
  EXPECT_EQ(text(out), "abcd");
  EXPECT_FALSE(fs::exists(good)) << "deleted once read";

  const fs::path misnamed = s.tmp / "foo.rgba";
  writeFile(misnamed, "abcd");
  // The location is fine here, so this reaches the name check, which refuses before reading or
  // deleting.
  EXPECT_EQ(readTemporaryFile(Allocator::c(), io, misnamed.string(), "", {}, out).error(),
            Error::TemporaryFileNotNamedCorrectly);
  EXPECT_TRUE(fs::exists(misnamed)) << "left alone";

  // Outside the temporary directories unless configured as one (as given or by real path).
  const std::string where = fs::canonical(s.outside).string();
  // A working directory there would make `outside` a temporary directory and turn the refusals
  // expected below into successes.
  if (where.starts_with("/tmp/") || where.starts_with("/dev/shm/")) {
    GTEST_SKIP() << "the working directory lies in a temporary directory";
  }
  const fs::path away = s.outside / "tty-graphics-protocol-2";
  writeFile(away, "wxyz");
  EXPECT_EQ(readTemporaryFile(Allocator::c(), io, away.string(), "", {}, out).error(),
            Error::TemporaryFileNotInTempDir);
  EXPECT_TRUE(fs::exists(away));
  // A link inside /tmp to a file outside is judged by where it leads.
  fs::create_symlink(away, s.tmp / "tty-graphics-protocol-link");
  // The link's own name and place would both pass; only resolving it shows that the file lies
  // outside.
  EXPECT_EQ(readTemporaryFile(Allocator::c(), io, (s.tmp / "tty-graphics-protocol-link").string(),
                              "", {}, out)
                .error(),
            Error::TemporaryFileNotInTempDir);
  EXPECT_TRUE(fs::exists(away));
  const fs::path alias = s.tmp / "alias";
  // The alias is no textual prefix of the file's real path, so the read below succeeds only if the
  // configured directory is resolved as well.
  fs::create_directory_symlink(s.outside, alias);
  out.clear();
  ASSERT_TRUE(
      readTemporaryFile(Allocator::c(), io, away.string(), alias.string(), {}, out).has_value());
  EXPECT_EQ(text(out), "wxyz");
  EXPECT_FALSE(fs::exists(away));
  // Only the file is deleted, not the configured directory that held it.
  EXPECT_TRUE(fs::exists(s.outside));

  // A failed read still deletes the file; a directory is never removed.
  const fs::path short_file = s.tmp / "tty-graphics-protocol-3";
  writeFile(short_file, "ab");
  // Two bytes exist and four are asked for, so the read fails after the file was accepted, and the
  // delete step still runs.
  EXPECT_EQ(readTemporaryFile(Allocator::c(), io, short_file.string(), "", {4, 0}, out).error(),
            Error::InvalidData);
  EXPECT_FALSE(fs::exists(short_file));
  const fs::path dir = s.tmp / "tty-graphics-protocol-dir";
  fs::create_directory(dir);
  // Name and location pass, the type check refuses, and the delete step then stops because the
  // path names a directory.
  EXPECT_EQ(readTemporaryFile(Allocator::c(), io, dir.string(), "", {}, out).error(),
            Error::InvalidData);
  EXPECT_TRUE(fs::is_directory(dir));
}

// An I/O backend that puts another file in the read file's place when the read reaches its end.
struct Swapper {
  // Static, because the table entry is a plain function and has no object to carry the path in.
  static inline fs::path target;
  // A copy of the real table, so replacing one entry leaves the other operations genuine and the
  // shared table untouched.
  static inline lib::IoVTable table = lib::TinyIo::vtable;
  static Result<size_t> read(lib::Handle fd, std::span<const std::span<uint8_t>> bufs) {
    auto n = lib::TinyIo::vtable.fileReadStreaming(fd, bufs);
    // An unsized read ends on this error, so the swap falls after the last byte is read and before
    // the path is checked for deletion.
    if (!n && n.error() == Error::EndOfStream) {
      const fs::path next = target.string() + ".new";
      writeFile(next, "other");
      // The rename puts a different inode under the same name. The reader still holds the old file
      // open, so its inode number cannot be reused for the new one.
      fs::rename(next, target);
    }
    return n;
  }
};

TEST(GraphicsMedia, ATemporaryFileReplacedAfterTheReadStays) {
  Scratch s;
  lib::LogCapture logs;
  Swapper::target = s.tmp / "tty-graphics-protocol-4";
  writeFile(Swapper::target, "abcd");
  // Installed after the target is written; `Swapper::target` has to be set before a read can reach
  // its end.
  Swapper::table.fileReadStreaming = Swapper::read;
  Bytes out(Allocator::c());
  ASSERT_TRUE(readTemporaryFile(Allocator::c(), lib::Io(&Swapper::table), Swapper::target.string(),
                                "", {}, out)
                  .has_value());
  // The bytes come from the file that was opened, although its name leads to another one by now.
  EXPECT_EQ(text(out), "abcd");
  ASSERT_TRUE(fs::exists(Swapper::target));
  std::ifstream in(Swapper::target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "other");
  const auto msgs = logs.messages();
  // The log shows that the file survived because of the identity check, not because the deletion
  // was never tried.
  EXPECT_NE(
      std::find(msgs.begin(), msgs.end(), "failed to delete temporary file: PathAlreadyExists"),
      msgs.end());
}

// A shared-memory object with `content`, named uniquely for this process.
std::string makeShm(std::string_view tag, std::string_view content) {
  const std::string name = "/brivant-kitty-" + std::string(tag) + "-" + std::to_string(getpid());
  // O_TRUNC drops the content of an object left under the same name by an earlier run.
  const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
  // A shared-memory object outlives its descriptors and stays until it is unlinked, so the reader
  // can open it by name.
  close(fd);
  return name;
}

// Probes by opening without O_CREAT, so asking does not bring the object into being.
bool shmExists(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(GraphicsMedia, SharedMemory) {
  using graphics_command::Format;
  Bytes out(Allocator::c());
  // One by two rgba pixels make 8 bytes, the length an unsized read below takes.
  const ShapeHint rgba1x2{Format::rgba, 1, 2, false};
  std::string name = makeShm("ok", "0123456789");
  // Size 0 with offset 1 takes those 8 bytes from index 1, leaving out the first and last of the
  // ten.
  ASSERT_TRUE(readSharedMemory(name, {0, 1}, rgba1x2, out).has_value());
  EXPECT_EQ(text(out), "12345678");
  EXPECT_FALSE(shmExists(name)) << "unlinked once read";

  name = makeShm("range", "0123");
  // Four bytes cannot hold the 8 expected. The refusal comes after the open, so the object is
  // unlinked all the same.
  EXPECT_EQ(readSharedMemory(name, {0, 0}, rgba1x2, out).error(), Error::InvalidData);
  EXPECT_FALSE(shmExists(name)) << "unlinked on failure too";
  name = makeShm("empty", "");
  EXPECT_EQ(readSharedMemory(name, {}, rgba1x2, out).error(), Error::InvalidData);
  EXPECT_FALSE(shmExists(name));

  // The third name is given its length because a plain literal would end at the NUL. The last is
  // well formed and fails only when opened.
  for (std::string_view bad : {std::string_view("/"), std::string_view(""),
                               std::string_view("/a\0b", 4), std::string_view("/missing-x")}) {
    EXPECT_EQ(readSharedMemory(bad, {}, rgba1x2, out).error(), Error::InvalidData);
  }
  // One byte over the longest name accepted.
  EXPECT_EQ(readSharedMemory(std::string(256, 'a'), {}, rgba1x2, out).error(), Error::InvalidData);

  // A FIFO placed where shared-memory objects live is refused without waiting.
  const std::string fifo = "/brivant-kitty-fifo-" + std::to_string(getpid());
  // On Linux with glibc, shm_open looks names up under /dev/shm, so it finds this FIFO.
  ASSERT_EQ(mkfifo(("/dev/shm" + fifo).c_str(), 0600), 0);
  EXPECT_EQ(readSharedMemory(fifo, {}, rgba1x2, out).error(), Error::InvalidData);
  // It did open, so it is unlinked even though its type was refused.
  EXPECT_FALSE(fs::exists("/dev/shm" + fifo));
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_media
