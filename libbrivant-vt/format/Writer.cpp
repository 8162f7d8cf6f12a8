/*
 * Implements writing one byte many times for a general writer, by feeding a small filled chunk to
 * writeAll, and the growing buffer's two writes, which report a failed growth as WriteFailed.
 */
#include "format/Writer.h"

#include <cstring>

namespace brivant::terminal::formatter {

Result<void> Writer::splatByte(char byte, size_t n) {
  char chunk[64];
  std::memset(chunk, byte, sizeof chunk);
  while (n > 0) {
    // For n = 150 the writes are 64, 64 and 22 bytes.
    const size_t k = n < sizeof chunk ? n : sizeof chunk;
    BRIVANT_TRY(writeAll(std::string_view(chunk, k)));
    n -= k;
  }
  return {};
}

Result<void> BufferWriter::writeAll(std::string_view bytes) {
  if (!list.appendSlice(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))) {
    return fail(Error::WriteFailed);
  }
  return {};
}

Result<void> BufferWriter::splatByte(char byte, size_t n) {
  if (!list.appendNTimes(static_cast<uint8_t>(byte), n)) return fail(Error::WriteFailed);
  return {};
}

}  // namespace brivant::terminal::formatter
