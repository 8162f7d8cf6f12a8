/*
 * Answers capability lookups from a table of ready-made replies. On the first query, table() turns
 * the rows of kSources into hexadecimal replies stored back to back in one buffer, decoding str
 * values with decodeNotation on the way. After that, lookup and keysOfLength only read the
 * entries, whose views point into that buffer.
 */
#include "handler/xtgettcap.h"

#include <array>

namespace brivant::terminal::xtgettcap {

namespace {

enum class Kind : uint8_t { boolean, num, str, src };
// These bare names let a capability row give its kind without the Kind:: prefix once the macro
// expands.
constexpr Kind boolean = Kind::boolean;
constexpr Kind num = Kind::num;
constexpr Kind str = Kind::str;
constexpr Kind src = Kind::src;

struct Source {
  std::string_view name;
  Kind kind;
  std::string_view value;
};

constexpr Source kSources[] = {
#define BRIVANT_CAPABILITY(name, kind, value) {name, kind, value},
#include "handler/xtgettcap/capabilities.def"
#undef BRIVANT_CAPABILITY
};
static_assert(std::size(kSources) == kCapabilityCount);

constexpr char kHex[] = "0123456789ABCDEF";

struct Entry {
  std::string_view key;
  std::string_view reply;
};

// Longest key is 14 digits (7 characters); the storage fits every reply with room to spare.
constexpr size_t kMaxKeyDigits = 14;

// Entries hold views into this object's own storage, so a copied or moved Table would still refer
// to the old one.
struct Table {
  std::array<char, 48 * 1024> storage{};
  size_t used = 0;
  std::array<Entry, kCapabilityCount> entries{};

  Table() {
    for (size_t i = 0; i < kCapabilityCount; i++) entries[i] = build(kSources[i]);
  }

  // Bytes are taken as unsigned so that values above 0x7F index kHex correctly; 'C' (0x43) becomes
  // "43".
  void putHex(std::string_view bytes) {
    for (unsigned char c : bytes) {
      storage[used++] = kHex[c >> 4];
      storage[used++] = kHex[c & 0xF];
    }
  }
  void put(std::string_view s) {
    for (char c : s) storage[used++] = c;
  }

  Entry build(const Source& s) {
    // A str value must decode to at most 256 bytes.
    uint8_t value[256];
    std::string_view bytes = s.value;  // num and src values are sent as written
    if (s.kind == Kind::str) {
      const size_t n = *decodeNotation(s.value, value);
      bytes = std::string_view(reinterpret_cast<const char*>(value), n);
    }
    const size_t start = used;
    put("\x1bP1+r");
    const size_t key_start = used;
    putHex(s.name);
    // The key is the hexadecimal name inside the reply itself, so it needs no separate copy.
    const std::string_view key(storage.data() + key_start, used - key_start);
    // A boolean has no "=" part at all: Tc gives only 5463 between the prefix and the terminator.
    if (s.kind != Kind::boolean) {
      put("=");
      putHex(bytes);
    }
    put("\x1b\\");
    return {key, std::string_view(storage.data() + start, used - start)};
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

Result<size_t> decodeNotation(std::string_view in, std::span<uint8_t> out) {
  size_t o = 0;
  auto emit = [&](unsigned v) -> bool {
    if (o == out.size()) return false;
    out[o++] = static_cast<uint8_t>(v);
    return true;
  };
  for (size_t i = 0; i < in.size(); i++) {
    const char c = in[i];
    unsigned v = static_cast<unsigned char>(c);
    if (c == '^' && i + 1 < in.size()) {
      const char x = in[++i];
      // A lone backslash or caret at the end of the input misses these branches and is emitted as
      // itself.
      v = x == '?' ? 0x7F : static_cast<unsigned>(x & 0x1F);
    } else if (c == '\\' && i + 1 < in.size()) {
      const char x = in[++i];
      switch (x) {
        case 'E':
        case 'e':
          v = 0x1B;
          break;
        case 'n':
        case 'l':
          v = '\n';
          break;
        case 'r':
          v = '\r';
          break;
        case 't':
          v = '\t';
          break;
        case 'b':
          v = '\b';
          break;
        case 'f':
          v = '\f';
          break;
        case 's':
          v = ' ';
          break;
        default:
          if (x >= '0' && x <= '7') {
            // The loop rereads the digit already in x, and the i-- below offsets the for loop's
            // own increment.
            v = 0;
            size_t digits = 0;
            while (digits < 3 && i < in.size() && in[i] >= '0' && in[i] <= '7') {
              v = v * 8 + static_cast<unsigned>(in[i] - '0');
              i++, digits++;
            }
            i--;
            if (v == 0) v = 0x80;  // terminfo writes NUL as \0 and stores it as 0200
          } else {
            v = static_cast<unsigned char>(x);  // \\ \^ \, \: and any other escaped character
          }
      }
    }
    // Three octal digits can reach 511, so the mask keeps the low byte: \777 gives 0xFF.
    if (!emit(v & 0xFF)) return fail(Error::OutOfSpace);
  }
  return o;
}

std::string_view lookup(std::string_view hex_key) {
  if (hex_key.size() < 4 || hex_key.size() > kMaxKeyDigits) return {};
  for (const Entry& e : table().entries) {
    // The comparison is exact, so lower-case hexadecimal digits do not match.
    if (e.key.size() == hex_key.size() && e.key == hex_key) return e.reply;
  }
  return {};
}

size_t keysOfLength(size_t digits) {
  size_t n = 0;
  for (const Entry& e : table().entries) n += e.key.size() == digits;
  return n;
}

}  // namespace brivant::terminal::xtgettcap
