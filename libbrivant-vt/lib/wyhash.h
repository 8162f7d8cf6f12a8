// Wyhash (final version 4, seed-initialised, streaming): the hash of page-map keys and of
// hyperlink entries. Streaming over pieces gives the same value as hashing their concatenation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace brivant::lib {

// Input gathers in buf_, and each 48-byte block goes through round(), which feeds three
// independent 16-byte lanes. The last 1 to 48 bytes are held back for final(), because the
// finishing step needs the end of the input, whose position is unknown until then.
class Wyhash {
 public:
  static constexpr uint64_t kSecret[4] = {0xa0761d6478bd642f, 0xe7037ed1a0b428db,
                                          0x8ebc6af09c88c6e3, 0x589965cc75374cc3};

  explicit Wyhash(uint64_t seed) {
    // The three lanes start equal, so when no round has run, the xor of all three in final() gives
    // back this same value.
    state_[0] = seed ^ mix(seed ^ kSecret[0], kSecret[1]);
    state_[1] = state_[0];
    state_[2] = state_[0];
  }

  void update(std::span<const uint8_t> input) {
    const uint8_t* in = input.data();
    const size_t n = input.size();
    total_len_ += n;
    // A block that exactly fills the buffer stays there: 48 bytes in one call leave buf_len_ at 48
    // with no round run. Hashing it at once would leave final() without a tail.
    if (n <= 48 - buf_len_) {
      if (n != 0) std::memcpy(buf_ + buf_len_, in, n);
      buf_len_ += n;
      return;
    }
    size_t i = 0;
    if (buf_len_ > 0) {
      i = 48 - buf_len_;
      std::memcpy(buf_ + buf_len_, in, i);
      round(buf_);
      buf_len_ = 0;
    }
    while (i + 48 < n) {
      round(in + i);
      i += 48;
    }
    const size_t rem_len = n - i;
    // When i is below 48 no block came straight from the input, and buf_ still ends with the block
    // just hashed, so the bytes wanted are already in place.
    if (rem_len < 16 && i >= 48) {
      // Keep the 16 bytes before the tail available for the final step.
      const size_t rem = 16 - rem_len;
      std::memcpy(buf_ + 48 - rem, in + i - rem, rem);
    }
    std::memcpy(buf_, in + i, rem_len);
    buf_len_ = rem_len;
  }

  void update(const void* p, size_t n) { update({static_cast<const uint8_t*>(p), n}); }

  uint64_t final() const {
    // Working on a copy leaves the stream as it was, so more input may follow.
    Wyhash h = *this;
    const uint8_t* input = h.buf_;
    size_t len = h.buf_len_;
    if (total_len_ <= 16) {
      h.smallKey(input, len);
    } else {
      uint8_t scratch[16];
      size_t start = 0;
      // The last 16 bytes straddle a hashed block, so they are joined in scratch. For 50 bytes,
      // buf_len_ is 2: 14 bytes come from the end of buf_, 2 from its front, and start is 14.
      if (buf_len_ < 16) {
        const size_t rem = 16 - buf_len_;
        std::memcpy(scratch, buf_ + 48 - rem, rem);
        std::memcpy(scratch + rem, buf_, buf_len_);
        input = scratch;
        len = 16;
        start = rem;
      }
      h.state_[0] ^= h.state_[1] ^ h.state_[2];
      h.final1(input, len, start);
    }
    return h.final2();
  }

  static uint64_t hash(uint64_t seed, std::span<const uint8_t> input) {
    Wyhash h(seed);
    h.update(input);
    return h.final();
  }

  // hash(0, the four bytes of k) in closed form: the page maps hash one such key per lookup.
  static uint64_t hashU32(uint32_t k);

 private:
  static uint64_t read8(const uint8_t* p) {
    uint64_t v = 0;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t read4(const uint8_t* p) {
    uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
  }
  // Replaces a with the low half and b with the high half of their 128-bit product.
  static constexpr void mum(uint64_t& a, uint64_t& b) {
    const unsigned __int128 x = static_cast<unsigned __int128>(a) * b;
    a = static_cast<uint64_t>(x);
    b = static_cast<uint64_t>(x >> 64);
  }
  static constexpr uint64_t mix(uint64_t a, uint64_t b) {
    mum(a, b);
    return a ^ b;
  }
  void round(const uint8_t* in) {
    for (size_t i = 0; i < 3; i++) {
      const uint64_t a = read8(in + 16 * i);
      const uint64_t b = read8(in + 16 * i + 8);
      state_[i] = mix(a ^ kSecret[i + 1], b ^ state_[i]);
    }
  }
  void smallKey(const uint8_t* in, size_t len) {
    if (len >= 4) {
      // For 4 to 16 bytes the four reads overlap to cover the whole key. With 10 bytes, end is 6
      // and quarter 4, so words are read at 0, 4, 6 and 2.
      const size_t end = len - 4;
      const size_t quarter = (len >> 3) << 2;
      a_ = (read4(in) << 32) | read4(in + quarter);
      b_ = (read4(in + end) << 32) | read4(in + end - quarter);
    } else if (len > 0) {
      a_ = (uint64_t{in[0]} << 16) | (uint64_t{in[len >> 1]} << 8) | in[len - 1];
      b_ = 0;
    } else {
      a_ = 0;
      b_ = 0;
    }
  }
  // in[0..len) holds at least 16 bytes; the hashed tail starts at start.
  void final1(const uint8_t* in_lb, size_t len, size_t start) {
    const uint8_t* in = in_lb + start;
    const size_t n = len - start;
    size_t i = 0;
    // The strict comparison leaves 1 to 16 bytes for the two reads below.
    while (i + 16 < n) {
      state_[0] = mix(read8(in + i) ^ kSecret[1], read8(in + i + 8) ^ state_[0]);
      i += 16;
    }
    a_ = read8(in_lb + len - 16);
    b_ = read8(in_lb + len - 8);
  }
  uint64_t final2() {
    a_ ^= kSecret[1];
    b_ ^= state_[0];
    mum(a_, b_);
    return mix(a_ ^ kSecret[0] ^ total_len_, b_ ^ kSecret[1]);
  }

  uint64_t a_ = 0;
  uint64_t b_ = 0;
  uint64_t state_[3];
  uint64_t total_len_ = 0;
  uint8_t buf_[48] = {};
  size_t buf_len_ = 0;
};

inline uint64_t Wyhash::hashU32(uint32_t k) {
  constexpr uint64_t kState = mix(kSecret[0], kSecret[1]);  // seed 0
  // In a four-byte key all four reads of smallKey() hit the same word, so a_ and b_ both equal k
  // in each half. The operands below are swapped against final2(), which the product does not
  // notice; 4 is the length.
  const uint64_t x = uint64_t{k} * ((uint64_t{1} << 32) + 1);
  uint64_t a = x ^ kState;
  uint64_t b = x ^ kSecret[1];
  mum(a, b);
  return mix(a ^ kSecret[0] ^ 4, b ^ kSecret[1]);
}

}  // namespace brivant::lib
