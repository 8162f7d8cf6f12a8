// The stream handler's APC work: running a kitty graphics command and writing its reply.
#include <array>

#include "handler/stream_terminal.h"
#include "kitty_exec/graphics_exec.h"

namespace brivant::terminal::stream_terminal {

void Handler::kittyGraphics(kitty::graphics_command::Command& cmd) {
  using kitty::graphics_command::kReplyCapacity;
  const auto out = kitty::graphics_exec::execute(*terminal, cmd);
  if (!out) return;
  // One byte more than a reply may take, for the 0 byte writePty promises after it.
  std::array<uint8_t, kReplyCapacity + 1> buf;
  const auto reply = kitty::graphics_command::encodeReply(
      out->response, out->quiet, std::span<uint8_t, kReplyCapacity>(buf.data(), kReplyCapacity));
  if (reply.empty()) return;
  buf[reply.size()] = 0;
  writePty(reply);
}

}  // namespace brivant::terminal::stream_terminal
