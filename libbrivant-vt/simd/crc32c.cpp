/*
 * Advances CRC-32C registers over byte runs with lookup tables or the SSE4.2 instruction.
 * Crc32c::update picks the path. For long runs both paths split the input into three equal lanes,
 * advance them side by side, then use zeroShift to move each lane's register past the bytes that
 * follow it and XOR the results. That join is exact because the register update is linear over
 * XOR. The tables and matrices are compile-time constants, the matrices derived from the byte
 * table.
 */
#include "simd/crc32c.h"

#include <array>
#include <cstring>

namespace brivant::crc32c {

namespace {

constexpr uint32_t kPoly = 0x82F63B78;

using Tables = std::array<std::array<uint32_t, 256>, 16>;

constexpr Tables buildTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; b++) {
    uint32_t r = b;
    // Eight reflected steps, low bit first: b = 0x80 shifts down to 1 in seven steps, and the
    // eighth yields kPoly itself.
    for (int i = 0; i < 8; i++) r = (r >> 1) ^ ((r & 1) ? kPoly : 0);
    t[0][b] = r;
  }
  for (size_t k = 1; k < 16; k++) {
    // t[k][b] is the effect of byte b followed by k zero bytes, got by pushing the previous
    // table's entry through one more zero byte.
    for (uint32_t b = 0; b < 256; b++) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
  }
  return t;
}
constexpr Tables kTables = buildTables();

// Matrix k advances a register over 4^k zero bytes; column j is the image of bit j.
using Matrix = std::array<uint32_t, 32>;

// Multiplies over GF(2): XORs the columns of the set bits and stops after the highest one.
constexpr uint32_t apply(const Matrix& m, uint32_t x) {
  uint32_t r = 0;
  for (int j = 0; x != 0; j++, x >>= 1) {
    if (x & 1) r ^= m[j];
  }
  return r;
}

constexpr std::array<Matrix, 32> buildZeroShift() {
  std::array<Matrix, 32> m{};
  // One zero byte: the byte table applied to the register's low byte, shifted.
  for (int j = 0; j < 32; j++) {
    const uint32_t x = uint32_t{1} << j;
    m[0][j] = (x >> 8) ^ kTables[0][x & 0xFF];
  }
  for (size_t k = 1; k < 32; k++) {
    // 4^k = 4^(k-1) applied four times.
    for (int j = 0; j < 32; j++) {
      uint32_t v = m[k - 1][j];
      v = apply(m[k - 1], v);
      v = apply(m[k - 1], v);
      v = apply(m[k - 1], v);
      m[k][j] = v;
    }
  }
  return m;
}
constexpr std::array<Matrix, 32> kZeroShift = buildZeroShift();

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian host
}

inline uint32_t step16(uint32_t reg, const uint8_t* p) {
  // The register overlaps only the first four bytes; the other twelve enter as plain data.
  const uint32_t w0 = load32(p) ^ reg;
  const uint32_t w1 = load32(p + 4);
  const uint32_t w2 = load32(p + 8);
  const uint32_t w3 = load32(p + 12);
  const auto& t = kTables;
  // A byte's table index is the number of bytes after it in the block, so the first uses t[15] and
  // the last t[0].
  return t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24] ^
         t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^
         t[7][w2 & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^
         t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
}

}  // namespace

uint32_t Software::updateSingle(uint32_t reg, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 16) {
    reg = step16(reg, p);
    p += 16;
    n -= 16;
  }
  while (n-- > 0) reg = (reg >> 8) ^ kTables[0][(reg ^ *p++) & 0xFF];
  return reg;
}

uint32_t Software::zeroShift(uint32_t reg, uint64_t n) {
  for (unsigned i = 0; n != 0 && reg != 0; i++, n >>= 1) {
    if ((n & 1) == 0) continue;
    // Bit i stands for 2^i bytes. Even i is one pass of matrix i / 2, odd i two: n = 8 (i = 3)
    // applies the 4-byte matrix twice. 32 matrices thus cover all 64 bits.
    reg = apply(kZeroShift[i / 2], reg);
    if (i % 2 == 1) reg = apply(kZeroShift[i / 2], reg);
  }
  return reg;
}

uint32_t Software::update(uint32_t reg, std::span<const uint8_t> bytes) {
  const size_t len = bytes.size();
  if (len <= 4095) return updateSingle(reg, bytes);
  // Lanes are multiples of 16, as step16 needs: len 4096 gives l = 1360 and a 16-byte tail.
  const size_t l = (len / 48) * 16;
  const uint8_t* a = bytes.data();
  const uint8_t* b = a + l;
  const uint8_t* c = b + l;
  // Only the first lane carries the incoming register; starting the others at zero keeps it from
  // being counted twice.
  uint32_t ra = reg, rb = 0, rc = 0;
  for (size_t i = 0; i < l; i += 16) {
    ra = step16(ra, a + i);
    rb = step16(rb, b + i);
    rc = step16(rc, c + i);
  }
  rc = updateSingle(rc, bytes.subspan(2 * l + l));
  // Lane c already includes the tail, so the second shift covers both: 1376 bytes for len 4096.
  return zeroShift(zeroShift(ra, l) ^ rb, len - 2 * l) ^ rc;
}

#if defined(__x86_64__)
bool Hardware::available() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}

__attribute__((target("sse4.2"))) uint32_t Hardware::update(uint32_t reg,
                                                            std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint64_t r = reg;
  if (n >= 4096) {
    // Three lanes keep the instruction's latency hidden; joined as in the software path.
    const size_t l = (n / 24) * 8;
    const uint8_t* a = p;
    const uint8_t* b = p + l;
    const uint8_t* c = p + 2 * l;
    uint64_t ra = r, rb = 0, rc = 0;
    for (size_t i = 0; i < l; i += 8) {
      uint64_t wa, wb, wc;
      std::memcpy(&wa, a + i, 8);
      std::memcpy(&wb, b + i, 8);
      std::memcpy(&wc, c + i, 8);
      ra = __builtin_ia32_crc32di(ra, wa);
      rb = __builtin_ia32_crc32di(rb, wb);
      rc = __builtin_ia32_crc32di(rc, wc);
    }
    const uint32_t joined = Software::zeroShift(
        Software::zeroShift(static_cast<uint32_t>(ra), l) ^ static_cast<uint32_t>(rb), l);
    r = joined ^ static_cast<uint32_t>(rc);
    // Fewer than 24 bytes remain, left to the single-lane loops below.
    p += 3 * l;
    n -= 3 * l;
  }
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    r = __builtin_ia32_crc32di(r, w);
    p += 8;
    n -= 8;
  }
  uint32_t r32 = static_cast<uint32_t>(r);
  while (n-- > 0) r32 = __builtin_ia32_crc32qi(r32, *p++);
  return r32;
}
#else
bool Hardware::available() { return false; }
uint32_t Hardware::update(uint32_t reg, std::span<const uint8_t> bytes) {
  return Software::update(reg, bytes);
}
#endif

// Adds no preset or final XOR, so a run may be fed in consecutive pieces through the same
// register.
void Crc32c::update(uint32_t* reg, std::span<const uint8_t> bytes) {
  *reg = Hardware::available() ? Hardware::update(*reg, bytes) : Software::update(*reg, bytes);
}

}  // namespace brivant::crc32c
