// Replies of the kitty clipboard protocol (OSC 5522): one reply sequence, and the whole series
// that answers a successful read. Encoders are templates over any writer with
// writeAll(string_view).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kitty/clipboard_command.h"
#include "lib/error.h"
#include "simd/base64.h"

namespace brivant::terminal::kitty::clipboard_response {

using clipboard_command::Operation;

// Reply statuses, written as DATA DONE EBUSY EFBIG EINVAL EIO ENOSYS EPERM OK.
enum class Status : uint8_t {
  // The values index the name table in statusName, so a new status needs its name at the same
  // position there.
  data = 0,
  done = 1,
  busy = 2,
  too_big = 3,
  invalid = 4,
  io = 5,
  unsupported = 6,
  denied = 7,
  ok = 8,
};

inline std::string_view operationName(Operation op) {
  switch (op) {
    case Operation::read:
      return "read";
    case Operation::walias:
      return "walias";
    case Operation::wdata:
      return "wdata";
    case Operation::write:
      return "write";
  }
  return "read";
}

inline std::string_view statusName(Status s) {
  static constexpr std::string_view kNames[] = {"DATA", "DONE",   "EBUSY", "EFBIG", "EINVAL",
                                                "EIO",  "ENOSYS", "EPERM", "OK"};
  return kNames[static_cast<uint8_t>(s)];
}

inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// One reply sequence. It holds views only, so the bytes behind them must live until encode
// returns. The id is written as it stands, while mime, pw and payload go through base64.
struct Response {
  std::string_view id;
  std::optional<std::span<const uint8_t>> mime;
  std::optional<std::span<const uint8_t>> pw;
  std::span<const uint8_t> payload;
  Operation type = Operation::read;
  Status status = Status::ok;
  bool loc_primary = false;
  bool bel = false;

  // Everything up to the payload separator.
  template <class W>
  [[nodiscard]] Result<void> encodeMetadata(W& w) const {
    BRIVANT_TRY(w.writeAll("\x1b]5522;type="));
    BRIVANT_TRY(w.writeAll(operationName(type)));
    BRIVANT_TRY(w.writeAll(":status="));
    BRIVANT_TRY(w.writeAll(statusName(status)));
    if (loc_primary) BRIVANT_TRY(w.writeAll(":loc=primary"));
    if (!id.empty()) {
      BRIVANT_TRY(w.writeAll(":id="));
      BRIVANT_TRY(w.writeAll(id));
    }
    if (mime) {
      BRIVANT_TRY(w.writeAll(":mime="));
      BRIVANT_TRY(simd::base64::encode(w, *mime));
    }
    if (pw) {
      BRIVANT_TRY(w.writeAll(":pw="));
      BRIVANT_TRY(simd::base64::encode(w, *pw));
    }
    return {};
  }

  template <class W>
  [[nodiscard]] Result<void> encode(W& w) const {
    BRIVANT_TRY(encodeMetadata(w));
    // The ';' goes with the payload: when that is empty, the terminator follows the metadata
    // directly.
    if (!payload.empty()) {
      BRIVANT_TRY(w.writeAll(";"));
      BRIVANT_TRY(simd::base64::encode(w, payload));
    }
    return w.writeAll(bel ? std::string_view("\x07") : std::string_view("\x1b\\"));
  }
};

struct DataEntry {
  std::span<const uint8_t> mime;
  std::span<const uint8_t> data;
};

struct ReadSuccess {
  // Raw bytes in one DATA reply, counted before base64: a full piece becomes 4 * 1366 = 5464
  // characters.
  static constexpr size_t kPieceBytes = 4096;
  // Room for the type list with its separating spaces and the final newline.
  static constexpr size_t kTypeListBytes = 4096;

  std::string_view id;
  std::optional<std::span<const uint8_t>> pw;
  std::span<const std::span<const uint8_t>> mime_types;  // on offer
  std::span<const DataEntry> entries;
  bool loc_primary = false;
  bool list_types = false;
  bool bel = false;

  // OK, the DATA list of types when asked for, DATA pieces of every entry with data, DONE.
  template <class W>
  [[nodiscard]] Result<void> encode(W& w) const {
    // One response is reused for the whole series, so id, pw and bel stay the same on each reply,
    // and the fields that differ have to be set or cleared between the steps.
    Response r;
    r.id = id;
    r.pw = pw;
    r.type = Operation::read;
    r.bel = bel;
    r.status = Status::ok;
    r.loc_primary = loc_primary;
    BRIVANT_TRY(r.encode(w));
    // The location goes out with the first reply only.
    r.loc_primary = false;
    if (list_types) {
      uint8_t buf[kTypeListBytes];
      size_t len = 0;
      for (std::span<const uint8_t> name : mime_types) {
        const size_t sep = len == 0 ? 0 : 1;
        // The extra 1 keeps a byte free for the newline written after the loop: a single name of
        // 4095 bytes still fits, one of 4096 does not. The first name that doesn't fit ends the
        // list, even if a later one is short enough.
        if (len + sep + name.size() + 1 > sizeof buf) break;
        if (sep) buf[len++] = ' ';
        for (uint8_t b : name) buf[len++] = b;
      }
      if (!mime_types.empty()) buf[len++] = '\n';
      r.status = Status::data;
      r.mime = bytesOf(".");
      // The payload points into buf, so this reply must be encoded before the block ends. With no
      // types it is empty and the reply has no ';'.
      r.payload = std::span<const uint8_t>(buf, len);
      BRIVANT_TRY(r.encode(w));
    }
    for (const DataEntry& e : entries) {
      r.status = Status::data;
      r.mime = e.mime;
      // 10000 bytes go out as pieces at 0, 4096 and 8192, the last one 1808 bytes long. An entry
      // without data never enters the loop.
      for (size_t at = 0; at < e.data.size(); at += kPieceBytes) {
        r.payload = e.data.subspan(at, std::min(kPieceBytes, e.data.size() - at));
        BRIVANT_TRY(r.encode(w));
      }
    }
    // The same response still holds the type and data of the last DATA reply, so both are cleared
    // to keep them out of the closing one.
    r.status = Status::done;
    r.mime.reset();
    r.payload = {};
    return r.encode(w);
  }
};

}  // namespace brivant::terminal::kitty::clipboard_response
