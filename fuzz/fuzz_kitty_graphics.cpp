// Whole kitty graphics command streams through brivant_terminal_vt_write, with every medium
// allowed and pointed at a scratch directory. The text "@N" (N a digit 0-5) in the input
// stands for the base64 name of scratch object N, so short inputs reach files, a FIFO, a
// directory, a link to a device, shared memory and a misnamed file. After the stream the image
// storage must be consistent: its byte count is the sum of its images, every placement's image
// exists, and every image counts its placements.
#include <brivant/vt.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "c/terminal.h"
#include "kitty/graphics_image_test_util.h"
#include "lib/log_sink.h"
#include "set_callback.h"

namespace {

namespace fs = std::filesystem;

void discard(void*, uint32_t, const uint8_t*, size_t, const uint8_t* msg, size_t len) {
  if (len == 0 || len > 2048 || msg == nullptr) std::abort();
}

void writePty(BrivantTerminal*, void*, const uint8_t* data, size_t len) {
  if (data == nullptr || data[len] != 0) std::abort();
}

using brivant::terminal::kitty::testing::base64;

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/brivant-fuzz-kitty-XXXXXX";
    dir = mkdtemp(tmpl);
    shm = "/brivant-fuzz-kitty-" + std::to_string(getpid());
    names = {(dir / "tty-graphics-protocol-img").string(),
             (dir / "fifo").string(),
             (dir / "tty-graphics-protocol-dir").string(),
             (dir / "tty-graphics-protocol-dev").string(),
             shm,
             (dir / "plain.rgba").string()};
    mkfifo(names[1].c_str(), 0600);
    fs::create_directory(names[2]);
    std::error_code ec;
    fs::create_symlink("/dev/zero", names[3], ec);
  }
  // Objects a read deletes are made again before every input.
  void refresh() const {
    const std::string pixels(16, '\x7f');
    for (const std::string& f : {names[0], names[5]}) {
      const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, pixels.data(), pixels.size());
        ::close(fd);
      }
    }
    const int fd = shm_open(shm.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, pixels.data(), pixels.size());
      ::close(fd);
    }
  }
  fs::path dir;
  std::string shm;
  std::vector<std::string> names;
};

const Scratch& scratch() {
  static const Scratch s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& s = scratch();
  s.refresh();
  std::string input;
  for (size_t i = 0; i < size; i++) {
    if (data[i] == '@' && i + 1 < size && data[i + 1] >= '0' && data[i + 1] <= '5') {
      input += base64(s.names[data[i + 1] - '0']);
      i++;
    } else {
      input += char(data[i]);
    }
  }

  brivant::terminal::c::sys::setLogSink(discard, nullptr);
  BrivantTerminal* t = nullptr;
  if (brivant_terminal_new(nullptr, &t, 20, 10) != BRIVANT_SUCCESS) std::abort();
  setCallback(t, BRIVANT_TERMINAL_OPT_WRITE_PTY, &writePty);
  brivant_terminal_resize(t, 20, 10, 10, 20);
  const uint64_t limit = 1 << 16;  // small enough that eviction runs
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_IMAGE_LIMIT, &limit);
  const bool on = true;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_KITTY_FILE_MEDIUM, &on);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_KITTY_SHM_MEDIUM, &on);
  const std::string dir = s.dir.string();
  const BrivantString temp{reinterpret_cast<const uint8_t*>(dir.data()), dir.size()};
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_KITTY_TEMP_DIR, &temp);

  // The first byte picks the piece size, so commands split across writes are explored too.
  const size_t piece = input.empty() ? 1 : 1 + uint8_t(input[0]) % 97;
  for (size_t off = 0; off < input.size(); off += piece) {
    const size_t n = std::min(piece, input.size() - off);
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(input.data()) + off, n);
  }

  auto& terminal = *brivant::terminal::c::terminal::fromC(t)->terminal;
  for (auto key :
       {brivant::terminal::ScreenKey::primary, brivant::terminal::ScreenKey::alternate}) {
    const auto* screen = terminal.screens.get(key);
    if (screen == nullptr) continue;
    auto& storage = const_cast<brivant::terminal::Screen*>(screen)->image_storage;
    uint64_t bytes = 0;
    for (auto& e : storage.images) {
      bytes += e.value.byteSize();
      size_t placed = 0;
      for (auto& p : storage.placements) placed += p.key.image_id == e.key;
      if (placed != e.value.placementCount()) std::abort();
    }
    if (bytes != storage.total_bytes || bytes > storage.total_limit) std::abort();
    for (auto& p : storage.placements) {
      if (!storage.images.contains(p.key.image_id)) std::abort();
    }
    if (screen->page_list.verify() != nullptr) std::abort();
  }
  brivant_terminal_free(t);
  brivant::terminal::c::sys::setLogSink(nullptr, nullptr);
  return 0;
}
