// Feeds arbitrary bytes to the kitty graphics command parser, once byte by byte and once with
// the payload handed over in runs (the stream's bulk path); both must agree, stay within the
// payload limit, and any finished command must gate and encode a reply within its buffer.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kitty/graphics_command.h"

using namespace brivant;
using namespace brivant::terminal::kitty::graphics_command;

namespace {
constexpr uint64_t kLimit = 4096;

Result<Command> run(std::span<const uint8_t> body, bool bulk) {
  Parser p(Allocator::c(), kLimit);
  size_t i = 0;
  while (i < body.size()) {
    if (bulk && p.state == Parser::State::payload) {
      const size_t n = std::min<size_t>(37, body.size() - i);
      BRIVANT_TRY(p.appendPayload(body.subspan(i, n)));
      i += n;
    } else {
      BRIVANT_TRY(p.feed(body[i++]));
    }
    if (p.payload.size() > kLimit) std::abort();
  }
  return p.complete();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> body(data, size);
  auto a = run(body, false);
  auto b = run(body, true);
  if (a.has_value() != b.has_value()) std::abort();
  if (!a) {
    if (a.error() != b.error()) std::abort();
    return 0;
  }
  if (a->action != b->action || a->quiet != b->quiet) std::abort();
  if (!std::ranges::equal(a->payload(), b->payload())) std::abort();
  GraphicsResponse r;
  if (gate(*a, 1, &r) != Gate::respond) r = GraphicsResponse{.image_id = 1};
  std::array<uint8_t, kReplyCapacity> buf;
  auto out = encodeReply(r, a->quiet, buf);
  if (out.size() > buf.size()) std::abort();
  return 0;
}
