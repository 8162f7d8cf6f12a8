/*
 * Converts between libuuid's C interface and a value type holding the 16 raw bytes.
 */
#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace vesk {

UUID UUID::make() {
  UUID out;
  uuid_generate_random(out.bytes.data());
  return out;
}

std::optional<UUID> UUID::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  // uuid_parse reads up to a NUL, which a string_view need not have.
  const std::string copy(text);
  UUID out;
  if (uuid_parse(copy.c_str(), out.bytes.data()) != 0) return std::nullopt;
  return out;
}

std::string UUID::string() const {
  char text[37];
  uuid_unparse_upper(bytes.data(), text);
  return text;
}

}  // namespace vesk
