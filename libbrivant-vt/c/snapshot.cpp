// The snapshot C functions: brivant_snapshot_encode_buf and the snapshot decoder object.
#include "snapshot/snapshot.h"

#include <brivant/vt.h>

#include <cstring>

#include "c/terminal.h"
#include "lib/TinyIo.h"
#include "lib/allocator.h"
#include "snapshot/record.h"

namespace brivant::terminal::c::snapshot {

namespace {

namespace ct = ::brivant::terminal::c::terminal;
namespace sn = ::brivant::terminal::snapshot;
using ::brivant::terminal::Terminal;

// brivant_snapshot_encode_buf handles WriteFailed from the caller's buffer itself, so one that
// arrives here comes from the counting pass, where a larger buffer would not help.
BrivantResultCode mapEncodeError(Error e) {
  switch (e) {
    case Error::WriteFailed:
    case Error::OutOfMemory:
      return BRIVANT_OUT_OF_MEMORY;
    case Error::Overflow:
    case Error::PayloadTooLarge:
    case Error::ScrollbackLimitOverflow:
    case Error::StringTooLong:
    case Error::PageCountOverflow:
      return BRIVANT_LIMIT_EXCEEDED;
    default:
      return BRIVANT_INVALID_VALUE;
  }
}

// Damaged or truncated input ends in the default branch. Of the size errors only the continuation
// limit, which the caller can raise, is told apart.
BrivantResultCode mapDecodeError(Error e) {
  switch (e) {
    case Error::OutOfMemory:
      return BRIVANT_OUT_OF_MEMORY;
    case Error::ContinuationLimitExceeded:
      return BRIVANT_LIMIT_EXCEEDED;
    default:
      return BRIVANT_INVALID_VALUE;
  }
}

}  // namespace

// The C object behind the decoder functions.
struct SnapshotDecoderHandle {
  // The decoder works through the address of source, so source must stay declared before decoder
  // and the handle must not be moved or copied once built.
  SnapshotDecoderHandle(Allocator a, std::span<const uint8_t> bytes)
      : alloc(a), source{bytes, 0}, decoder(&source) {}

  // The first decode call with usable arguments moves start to finished or failed, and nothing
  // moves it back: a handle decodes once, and its options can change only before that.
  enum class Status : uint8_t { start = 0, finished = 2, failed = 3 };

  Allocator alloc;
  sn::record::Source source;
  sn::snapshot::Decoder decoder;
  sn::snapshot::Summary summary;
  Status status = Status::start;
  // In bytes: 0x4100000 is 65 MiB. An unfinished sequence longer than this makes decoding fail
  // with BRIVANT_LIMIT_EXCEEDED.
  uint64_t continuation_limit = 0x4100000;
  bool keep_continuation = false;
  bool compress = false;
  std::optional<uint64_t> image_limit;
};

namespace {

SnapshotDecoderHandle* fromC(BrivantSnapshotDecoder* d) {
  return reinterpret_cast<SnapshotDecoderHandle*>(d);
}

// Ready phase, handle, continuation replay, then every history step.
Result<ct::TerminalHandle*> decodeAll(SnapshotDecoderHandle& d) {
  sn::snapshot::ReadyOptions opts;
  opts.continuation_limit = d.continuation_limit;
  opts.image_limit = d.image_limit;
  opts.compress = d.compress;
  sn::snapshot::Decoded decoded = BRIVANT_TRY(d.decoder.ready(d.alloc, lib::TinyIo::io(), opts));
  d.summary = decoded.summary;
  // When tracking is not to be kept, the limit is just the size of the stored bytes, enough for
  // the replay: 7 stored bytes give a limit of 7, which drops to 0 afterwards.
  const uint64_t limit = d.keep_continuation ? d.continuation_limit : decoded.continuation.size();
  auto wrapped = ct::wrap(d.alloc, decoded.terminal, limit);
  if (!wrapped) {
    // No handle took the terminal over, so it is still released together with decoded.
    decoded.deinit(d.alloc);
    return fail(wrapped.error());
  }
  // The handle owns the terminal from here on; without this, the deinit calls below would release
  // it a second time.
  decoded.terminal = nullptr;
  ct::TerminalHandle* h = *wrapped;
  if (!decoded.continuation.empty()) {
    auto r = ct::restoreContinuation(h, decoded.continuation);
    if (!r) {
      decoded.deinit(d.alloc);
      ct::destroy(h);
      const Error e = r.error();
      return fail(e == Error::ContinuationUnavailable || e == Error::OutOfMemory
                      ? Error::OutOfMemory
                      : Error::InvalidContinuation);
    }
  }
  if (!d.keep_continuation) ct::setContinuationMaxBytes(*h, 0);
  decoded.deinit(d.alloc);
  // A failure in any step throws the whole terminal away, so the C caller gets a finished terminal
  // or none.
  for (;;) {
    auto step = d.decoder.next(d.alloc, *h->terminal);
    if (!step) {
      ct::destroy(h);
      return fail(step.error());
    }
    if (!step->more) break;
  }
  return h;
}

}  // namespace

}  // namespace brivant::terminal::c::snapshot

namespace cs = brivant::terminal::c::snapshot;
namespace ct = brivant::terminal::c::terminal;

extern "C" {

// To learn the size, call with a null buf and size 0: the result is BRIVANT_OUT_OF_SPACE with the
// needed length in out_len. Other errors leave 0 there.
BRIVANT_API BrivantResultCode brivant_snapshot_encode_buf(BrivantTerminal* terminal, uint8_t* buf,
                                                          size_t size, size_t* out_len) {
  using namespace brivant;
  namespace sn = brivant::terminal::snapshot;
  if (out_len == nullptr) return BRIVANT_INVALID_VALUE;
  *out_len = 0;
  if (terminal == nullptr || (size > 0 && buf == nullptr)) return BRIVANT_INVALID_VALUE;
  ct::TerminalHandle* h = ct::fromC(terminal);
  if (h->terminal == nullptr) return BRIVANT_INVALID_VALUE;
  // Once this succeeds, the bytes belong to this function, and no early return may skip the free
  // at the end.
  auto cont = ct::continuationAllocIo(h, h->alloc, true);
  if (!cont)
    return cont.error() == Error::OutOfMemory ? BRIVANT_OUT_OF_MEMORY : BRIVANT_INVALID_VALUE;
  const std::span<uint8_t> bytes = *cont;
  BrivantResultCode rc;
  auto fixed = sn::record::Sink::fixed({buf, buf == nullptr ? 0 : size});
  auto r = sn::snapshot::encode(h->alloc, fixed, *h->terminal, bytes);
  if (r) {
    *out_len = fixed.written();
    rc = BRIVANT_SUCCESS;
  } else if (r.error() == Error::WriteFailed) {
    // The fixed sink stops at its end and cannot tell the total, so the whole encoding runs again
    // with nothing stored. buf may hold part of a snapshot by then.
    auto counting = sn::record::Sink::counting();
    auto again = sn::snapshot::encode(h->alloc, counting, *h->terminal, bytes);
    if (again) {
      *out_len = counting.written();
      rc = BRIVANT_OUT_OF_SPACE;
    } else {
      rc = cs::mapEncodeError(again.error());
    }
  } else {
    rc = cs::mapEncodeError(r.error());
  }
  h->alloc.free(bytes);
  return rc;
}

BRIVANT_API BrivantResultCode brivant_snapshot_decoder_new_buf(const BrivantCAllocator* allocator,
                                                               BrivantSnapshotDecoder** out,
                                                               const uint8_t* bytes, size_t len) {
  if (out == nullptr) return BRIVANT_INVALID_VALUE;
  *out = nullptr;
  if (bytes == nullptr && len > 0) return BRIVANT_INVALID_VALUE;
  const brivant::Allocator alloc = brivant::lib::allocator::fromC(allocator);
  auto d = alloc.create<cs::SnapshotDecoderHandle>(
      alloc, std::span<const uint8_t>(bytes, bytes == nullptr ? 0 : len));
  if (!d) return BRIVANT_OUT_OF_MEMORY;
  *out = reinterpret_cast<BrivantSnapshotDecoder*>(*d);
  return BRIVANT_SUCCESS;
}

// The option decides how much is read through value: eight bytes for the two limits, one byte for
// the flags, of which only the lowest bit counts, so a byte of 2 means off. memcpy lets the limits
// lie unaligned.
BRIVANT_API BrivantResultCode brivant_snapshot_decoder_set(BrivantSnapshotDecoder* decoder,
                                                           int option, const void* value) {
  if (decoder == nullptr || value == nullptr) return BRIVANT_INVALID_VALUE;
  cs::SnapshotDecoderHandle& d = *cs::fromC(decoder);
  if (d.status != cs::SnapshotDecoderHandle::Status::start) return BRIVANT_INVALID_VALUE;
  switch (option) {
    case BRIVANT_SNAPSHOT_DECODER_CONTINUATION_LIMIT:
      std::memcpy(&d.continuation_limit, value, 8);
      return BRIVANT_SUCCESS;
    case BRIVANT_SNAPSHOT_DECODER_KEEP_CONTINUATION:
      d.keep_continuation = *static_cast<const uint8_t*>(value) & 1;
      return BRIVANT_SUCCESS;
    case BRIVANT_SNAPSHOT_DECODER_COMPRESS_HISTORY:
      d.compress = *static_cast<const uint8_t*>(value) & 1;
      return BRIVANT_SUCCESS;
    case BRIVANT_SNAPSHOT_DECODER_IMAGE_LIMIT: {
      uint64_t v;
      std::memcpy(&v, value, 8);
      d.image_limit = v;
      return BRIVANT_SUCCESS;
    }
    default:
      return BRIVANT_INVALID_VALUE;
  }
}

BRIVANT_API BrivantResultCode brivant_snapshot_decoder_decode(BrivantSnapshotDecoder* decoder,
                                                              BrivantTerminal** out) {
  if (out == nullptr) return BRIVANT_INVALID_VALUE;
  *out = nullptr;
  if (decoder == nullptr) return BRIVANT_INVALID_VALUE;
  cs::SnapshotDecoderHandle& d = *cs::fromC(decoder);
  if (d.status != cs::SnapshotDecoderHandle::Status::start) return BRIVANT_INVALID_VALUE;
  auto h = cs::decodeAll(d);
  if (!h) {
    // Final even after a lack of memory: another try needs a new decoder.
    d.status = cs::SnapshotDecoderHandle::Status::failed;
    return cs::mapDecodeError(h.error());
  }
  d.status = cs::SnapshotDecoderHandle::Status::finished;
  *out = ct::toC(*h);
  return BRIVANT_SUCCESS;
}

BRIVANT_API void brivant_snapshot_decoder_free(BrivantSnapshotDecoder* decoder) {
  if (decoder == nullptr) return;
  cs::SnapshotDecoderHandle* d = cs::fromC(decoder);
  // Copied out because destroy ends the life of d and of the allocator inside it. A terminal
  // already decoded belongs to the caller and is not touched.
  const brivant::Allocator alloc = d->alloc;
  alloc.destroy(d);
}

}  // extern "C"
