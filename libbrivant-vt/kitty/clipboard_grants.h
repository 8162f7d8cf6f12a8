// Password grants of the kitty clipboard protocol: passwords the embedder allowed to read or
// write again without asking, oldest first, at most 32 per terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "datastruct/ArrayList.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::kitty::clipboard_grants {

class Grants {
 public:
  static constexpr size_t kMaxGrants = 32;
  static constexpr size_t kMaxPassword = 128;

  struct Grant {
    std::span<uint8_t> password;  // owned
    bool read = false;
    bool write = false;
    bool one_shot = false;
  };

  explicit Grants(Allocator alloc) : list_(alloc) {}

  // Gives `password` the read (write false) or write right. A password outside 1 to 128 bytes
  // is ignored. An existing grant keeps its place and stays one-shot only when this grant is
  // one-shot too; a new one pushes out the oldest when 32 are held. OutOfMemory leaves the
  // list as it was.
  [[nodiscard]] Result<void> grant(Allocator alloc, std::span<const uint8_t> password, bool write,
                                   bool one_shot);
  // Whether the grant of exactly `password` holds the right; a matching one-shot grant is used
  // up whatever the answer.
  bool use(Allocator alloc, std::span<const uint8_t> password, bool write);

  size_t size() const { return list_.size(); }
  std::span<const Grant> items() const { return list_.items(); }

  // Drops every grant (full reset); the list stays usable.
  void clear(Allocator alloc);
  void deinit(Allocator alloc) {
    clear(alloc);
    list_.deinit();
  }

 private:
  datastruct::ArrayList<Grant> list_;
};

}  // namespace brivant::terminal::kitty::clipboard_grants
