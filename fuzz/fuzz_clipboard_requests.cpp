// Drives arbitrary bytes through brivant_terminal_vt_write with the clipboard callbacks
// installed, prefixed by the start of an OSC 5522, OSC 52 or OSC 72 request chosen by the first
// byte, so that the clipboard and drag-and-drop request paths see arbitrary metadata and
// payloads. The callbacks answer from the input (status, a data entry, replying zero, one or
// two times). Every reply must carry its 0 byte; a failing allocator checks that nothing leaks.
#include <brivant/vt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/FailingAllocator_test_util.h"

namespace {

uint8_t knob = 0;

void writePty(BrivantTerminal*, void*, const uint8_t* data, size_t len) {
  if (data == nullptr || data[len] != 0) std::abort();
}

void onRead(BrivantTerminal*, void*, const BrivantClipboardReadRequest* r) {
  for (size_t i = 0; i < r->mime_type_count; i++) {
    if (r->mime_types[i].ptr == nullptr) std::abort();
  }
  static const char kText[] = "text/plain";
  BrivantClipboardEntry e{reinterpret_cast<const uint8_t*>(kText), 10,
                          reinterpret_cast<const uint8_t*>(kText), 10};
  BrivantString t{reinterpret_cast<const uint8_t*>(kText), 10};
  BrivantClipboardReadReply reply{};
  reply.status = knob % 6;
  reply.entries = &e;
  reply.entry_count = 1;
  reply.available_types = &t;
  reply.available_type_count = 1;
  reply.remember = knob & 8;
  for (int i = 0; i < (knob >> 4) % 3; i++) r->reply(r, &reply);
}

void onWrite(BrivantTerminal*, void*, const BrivantClipboardWriteRequest* r) {
  for (size_t i = 0; i < r->entry_count; i++) {
    if (r->entries[i].mime == nullptr || r->entries[i].data == nullptr) std::abort();
  }
  BrivantClipboardWriteReply reply{};
  reply.status = knob % 7;
  reply.remember = knob & 8;
  for (int i = 0; i < (knob >> 4) % 3; i++) r->reply(r, &reply);
}

template <class Fn>
void setCallback(BrivantTerminal* t, uint32_t option, Fn fn) {
  void* value;
  std::memcpy(&value, &fn, sizeof value);
  brivant_terminal_set(t, option, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  knob = data[1];
  brivant::lib::FailingAllocator fa;
  if (data[0] & 0x80) fa.failAt(data[0] & 0x3F);
  BrivantTerminal* t = nullptr;
  if (brivant_terminal_new(fa.cAllocator(), &t, 20, 5) != 0) return 0;
  setCallback(t, BRIVANT_TERMINAL_OPT_WRITE_PTY, &writePty);
  setCallback(t, BRIVANT_TERMINAL_OPT_CLIPBOARD_READ, &onRead);
  setCallback(t, BRIVANT_TERMINAL_OPT_CLIPBOARD_WRITE, &onWrite);
  const uint64_t limit = 64;
  if (knob & 0x40) brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_KITTY_CLIPBOARD_LIMIT, &limit);
  static const char* const kPrefixes[] = {"\x1b]5522;", "\x1b]52;", "\x1b]72;", ""};
  const std::string prefix = kPrefixes[data[0] & 3];
  brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(prefix.data()), prefix.size());
  brivant_terminal_vt_write(t, data + 2, size - 2);
  brivant_terminal_free(t);
  if (fa.liveBlocks() != 0) std::abort();
  return 0;
}
