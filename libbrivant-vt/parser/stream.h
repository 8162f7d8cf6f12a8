// The stream front end: turns the bytes a program writes to its PTY into stream actions for a
// handler. Printable UTF-8 text, almost all of a typical output, is decoded on the vectorised
// fast path and printed in runs; only the bytes of escape sequences go through the parser, and
// the long parts of sequences (CSI parameters, OSC and APC payloads) are consumed in bulk.
//
// The stream is generic over its handler, called directly for every action. Besides the
// actions (`template <ActionTag> R vt(payload)`, Action.h) a handler provides
//   void apcEnd(apc::Handler&, bool terminated_properly)  // acts on the finished APC string
//   void unknownSequence(const apc::UnknownSequence&)     // an OSC the library does not know
// Every state survives between feed calls, so any sequence, character or payload may be split
// across calls at any byte.
#pragma once

#include <emmintrin.h>
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "lib/Utf8Decoder.h"
#include "lib/allocator.h"
#include "lib/log.h"
#include "lib/panic.h"
#include "parser/Action.h"
#include "parser/EventRouter.h"
#include "parser/Parser.h"
#include "parser/apc.h"
#include "parser/csi_dispatch.h"
#include "parser/esc_dispatch.h"
#include "parser/log_unsupported_once.h"
#include "parser/osc/osc.h"
#include "parser/osc_actions.h"
#include "parser/stream_continuation.h"
#include "screen/mouse.h"
#include "simd/vt.h"

namespace brivant::terminal::stream {

inline constexpr log::Logger kStreamLog = log::scoped("stream");

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing past
// U+10FFFF, no cut sequence).
bool isValidUtf8(std::string_view bytes);

template <class Handler>
class Stream {
 public:
  // Input is processed in chunks of this size so the decoded code points fit one array on the
  // stack.
  static constexpr size_t kChunkSize = simd::vt::kMaxInput;

  template <class... Args>
  explicit Stream(Allocator alloc, Args&&... args)
      : handler(std::forward<Args>(args)...),
        osc_parser(alloc),
        continuation(alloc),
        alloc_(alloc) {}
  ~Stream() { continuation.deinit(); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  Handler handler;
  apc::Handler apc;
  osc::Parser osc_parser;
  Parser parser;
  // A multi-byte character cut by the end of a chunk or call; while it is pending the parser is
  // in ground.
  Utf8Decoder utf8;
  // The unfinished tail of the byte stream, kept after every feed call while tracking is on.
  stream_continuation::Tail continuation;

  // Processes every byte. Never fails: invalid UTF-8 becomes U+FFFD, malformed sequences are
  // dropped or logged.
  void feed(std::span<const uint8_t> bytes);
  void feed(std::string_view bytes) {
    feed(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }

  // The bulk steps, each only in its own parser state: CSI parameters (csi_param), the OSC
  // payload (osc_string) and the APC payload (sos_pm_apc_string). They return the bytes used.
  size_t consumeCsiParams(std::span<const uint8_t> bytes);
  size_t consumeOscString(std::span<const uint8_t> bytes);
  size_t consumeApcString(std::span<const uint8_t> bytes);

  // One byte in any state but ground: the shortcuts, else one parser step and its events.
  void nextNonUtf8(uint8_t b);

 private:
  // Receives the parser's events: the parser's router, with the stream's own OSC and APC
  // string handling.
  struct Events : EventRouter<Handler> {
    Stream& s;
    explicit Events(Stream& stream) : EventRouter<Handler>{stream.handler}, s(stream) {}
    void oscDispatch(osc::OscCommand& cmd) { s.oscDispatch(cmd); }
    void apcStart() { s.apc.start(); }
    void apcPut(uint8_t c) { s.apc.feed(s.alloc_, c); }
    void apcEnd(bool terminated_properly) { s.apcEnd(terminated_properly); }
  };

  // Most parameters of a sequence taken by csiWhole.
  static constexpr uint8_t kWholeMaxParams = 16;

  void feedChunk(std::span<const uint8_t> chunk, uint32_t* cps);
  size_t csiWhole(std::span<const uint8_t> bytes);
  size_t csiWholeList(std::span<const uint8_t> bytes);
  size_t csiShort(const uint8_t* p, unsigned end, uint32_t seps, uint32_t colons, size_t avail);
  template <class Entry>
  size_t cursorPosRun(const uint8_t* start, size_t avail, Entry first, size_t first_len);
  template <class Entry>
  size_t sgrPrintRun(const uint8_t* start, size_t avail, const sgr::Attribute& first,
                     uint8_t first_count, size_t first_len);
  size_t sequenceLoop(std::span<const uint8_t> chunk, size_t i);
  void printDecoded(const uint32_t* cps, size_t count);
  void pendingByte(uint8_t b);
  void handleCodepoint(uint32_t cp);
  void enterEscape() {
    parser.state = ParserState::escape;
    parser.clear();
  }
  void endOsc(uint8_t terminator) {
    if (osc::OscCommand* cmd = osc_parser.end(terminator)) oscDispatch(*cmd);
  }
  void oscDispatch(osc::OscCommand& cmd);
  void apcEnd(bool terminated_properly) {
    handler.apcEnd(apc, terminated_properly);
    // The handler frees what it used; nothing of the string may outlive it.
    apc.state.deinit();
  }
  void trackContinuation(std::span<const uint8_t> bytes) {
    continuation.track(bytes, parser.state == ParserState::ground, utf8.pending());
  }

  Allocator alloc_;
};

template <class Handler>
void Stream<Handler>::feed(std::span<const uint8_t> bytes) {
  uint32_t cps[kChunkSize];
  for (size_t off = 0; off < bytes.size(); off += kChunkSize) {
    feedChunk(bytes.subspan(off, std::min(kChunkSize, bytes.size() - off)), cps);
  }
  // A held pen never outlives the call (csiWhole holds it at each SGR, and the handler
  // releases it at the next action of another kind).
  if constexpr (requires { handler.releasePen(); }) handler.releasePen();
  if (continuation.enabled()) trackContinuation(bytes);
}

template <class Handler>
void Stream<Handler>::feedChunk(std::span<const uint8_t> chunk, uint32_t* cps) {
  const size_t n = chunk.size();
  size_t i = 0;
  while (i < n) {
    // A character cut by the previous chunk or call is finished byte by byte.
    while (utf8.pending() && i < n) pendingByte(chunk[i++]);
    if (i == n) return;
    if (parser.state != ParserState::ground) {
      i = sequenceLoop(chunk, i);
      continue;
    }
    // Whole CSI sequences and the few letters between them, the bulk of cursor-addressed and
    // colour output, leave the parser in ground with nothing pending: they are taken in a loop
    // of their own.
    bool more = true;
    while (more && i < n) {
      if (chunk[i] == 0x1B) {
        const size_t used = csiWhole(chunk.subspan(i));
        i += used;
        more = used != 0;
      } else if (const size_t k = simd::vt::shortAsciiRun(chunk.subspan(i), cps)) {
        // A few letters before the next sequence: what the decoder would give, without its
        // setup.
        perform<ActionTag::print_slice>(handler, std::span<const uint32_t>(cps, k));
        i += k;
      } else {
        more = false;
      }
    }
    if (i == n) return;
    if (chunk[i] == 0x1B) {
      enterEscape();
      i++;
      continue;
    }
    const auto r = simd::vt::utf8DecodeUntilControlSeq(chunk.subspan(i), cps);
    printDecoded(cps, r.written);
    i += r.consumed;
    // What the decoder left that is not an ESC is the start of a character cut by the end of
    // the chunk.
    if (i < n && chunk[i] != 0x1B) {
      while (i < n && parser.state == ParserState::ground) pendingByte(chunk[i++]);
    }
  }
}

template <class Handler>
void Stream<Handler>::printDecoded(const uint32_t* cps, size_t count) {
  // The code points that end a printable run, marked in one pass over the chunk.
  uint64_t controls[kChunkSize / 64];
  BRIVANT_ASSERT(count <= kChunkSize);
  simd::vt::controlBits({cps, count}, controls);
  size_t k = 0;
  while (k < count) {
    const uint32_t cp = cps[k];
    if (cp <= 0x1F) {
      if (cp == '\r' && k + 1 < count && cps[k + 1] == '\n') {
        // The line end of most text, its two controls executed without their dispatch.
        perform<ActionTag::carriage_return>(handler);
        perform<ActionTag::linefeed>(handler);
        k += 2;
        continue;
      }
      stream::execute(handler, static_cast<uint8_t>(cp));
      k++;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      logUnsupportedOnce::c1Control(cp);
      k++;
    } else if (cp == 0x7F) {
      k++;  // DEL is no character; text ignores it
    } else {
      const size_t len = simd::vt::nextControl(controls, k + 1, count) - k;
      perform<ActionTag::print_slice>(handler, std::span<const uint32_t>(cps + k, len));
      k += len;
    }
  }
}

template <class Handler>
void Stream<Handler>::pendingByte(uint8_t b) {
  const Utf8Decoder::Step step = utf8.feed(b);
  if (step.count >= 1) handleCodepoint(step.first);
  if (step.count == 2) handleCodepoint(step.second);
}

template <class Handler>
void Stream<Handler>::handleCodepoint(uint32_t cp) {
  if (cp == 0x1B) return enterEscape();
  if (cp <= 0x1F) return stream::execute(handler, static_cast<uint8_t>(cp));
  if (cp >= 0x80 && cp <= 0x9F) return logUnsupportedOnce::c1Control(cp);
  if (cp == 0x7F) return;
  perform<ActionTag::print>(handler, cp);
}

template <class Handler>
size_t Stream<Handler>::sequenceLoop(std::span<const uint8_t> chunk, size_t i) {
  const size_t n = chunk.size();
  while (i < n && parser.state != ParserState::ground) {
    switch (parser.state) {
      case ParserState::csi_param:
        i += consumeCsiParams(chunk.subspan(i));
        if (i < n && parser.state == ParserState::csi_param) nextNonUtf8(chunk[i++]);
        break;
      case ParserState::osc_string: {
        i += consumeOscString(chunk.subspan(i));
        if (i == n) break;
        const uint8_t b = chunk[i++];
        if (b == 0x1B) {
          endOsc(b);
          enterEscape();
        } else if (b == 0x07) {
          parser.state = ParserState::ground;
          endOsc(b);
        } else {
          nextNonUtf8(b);
        }
        break;
      }
      case ParserState::sos_pm_apc_string: {
        i += consumeApcString(chunk.subspan(i));
        if (i == n) break;
        const uint8_t b = chunk[i++];
        if (b == 0x9C) {
          parser.state = ParserState::ground;
          apcEnd(true);
        } else if (b == 0x1B) {
          enterEscape();
          apcEnd(true);
        } else {
          nextNonUtf8(b);
        }
        break;
      }
      case ParserState::escape:
        if (chunk[i] == '[') {
          parser.state = ParserState::csi_entry;
          i++;
          break;
        }
        nextNonUtf8(chunk[i++]);
        break;
      default:
        nextNonUtf8(chunk[i++]);
        break;
    }
  }
  return i;
}

namespace stream_detail {
constexpr bool isDigit(uint8_t b) { return b >= '0' && b <= '9'; }
constexpr bool isParamByte(uint8_t b) { return isDigit(b) || b == ':' || b == ';'; }
constexpr bool isFinal(uint8_t b) { return b >= 0x40 && b <= 0x7E; }
}  // namespace stream_detail

template <class Handler>
size_t Stream<Handler>::consumeCsiParams(std::span<const uint8_t> bytes) {
  using namespace stream_detail;
  // The param action of the parser, with its fields held in registers for the run.
  uint32_t acc = parser.param_acc;
  bool has_digits = parser.param_acc_has_digits;
  uint8_t count = parser.params_count;
  uint32_t sep = parser.params_sep;
  auto store = [&] {
    parser.param_acc = static_cast<uint16_t>(acc);
    parser.param_acc_has_digits = has_digits;
    parser.params_count = count;
    parser.params_sep = sep;
  };
  for (size_t k = 0; k < bytes.size(); k++) {
    const uint8_t b = bytes[k];
    if (isDigit(b)) {
      if (count < Parser::kMaxParams) {
        acc = std::min<uint32_t>(65535, acc * 10);
        acc = std::min<uint32_t>(65535, acc + (b - '0'));
        has_digits = true;
      }
      continue;
    }
    if (b == ';' || b == ':') {
      if (count < Parser::kMaxParams) {
        parser.params[count] = static_cast<uint16_t>(acc);
        if (b == ':') sep |= uint32_t{1} << count;
        count++;
        acc = 0;
        has_digits = false;
      }
      continue;
    }
    store();
    if (isFinal(b)) {
      csiDispatchFinal(parser, handler, b);
      return k + 1;
    }
    return k;
  }
  store();
  return bytes.size();
}

namespace stream_detail {

// The parameter bytes (digits, ';' and ':') at the start of a 16-byte block, or of two joined:
// where they end (16: the whole block) and, as bit masks over the bytes, the separators and the
// colons among them.
struct ParamBlock {
  unsigned end;
  uint32_t seps;
  uint32_t colons;
};

inline ParamBlock scanParamBlock(const uint8_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  const unsigned semis = mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(';')));
  const unsigned colons = mask(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')));
  const unsigned other = ~(mask(digit) | semis | colons) & 0xFFFF;
  return {other == 0 ? 16u : static_cast<unsigned>(__builtin_ctz(other)), semis | colons, colons};
}

// The value of the `len` ASCII digits at p, saturated at 65535, the parser's param action over
// them. Up to four digits are combined without a branch on their count; p[0..3] must be
// readable.
[[gnu::always_inline]] inline uint16_t paramValue(const uint8_t* p, unsigned len) {
  if (len > 4) {
    uint32_t acc = 0;
    for (unsigned i = 0; i < len; i++) acc = std::min<uint32_t>(65535, acc * 10 + (p[i] - '0'));
    return static_cast<uint16_t>(acc);
  }
  uint32_t w;
  std::memcpy(&w, p, 4);
  // Digit d at byte i of w (the first digit lowest). A borrow from a byte past the digits only
  // reaches later bytes, and the shift drops those: the digits move to the top, zeros below.
  uint64_t x = (uint64_t{w - 0x30303030u} << (8 * (4 - len))) & 0xFFFFFFFFu;
  x = ((x * (1 + (10 << 8))) >> 8) & 0x00FF00FFu;  // two-digit values in the 16-bit halves
  x = ((x * (1 + (100 << 16))) >> 16) & 0xFFFFu;
  return static_cast<uint16_t>(x);
}

// SGR 38 or 48 with 2;r;g;b or 5;n and no other parameter, in the scan of its parameter bytes
// at p (csiShort's arguments, the separators limited to the list): the attribute in `a` and the
// parameter values the parser holds after the sequence in params[0..count). Returns the count,
// or 0 with nothing written for any other list.
[[gnu::always_inline]] inline uint8_t sgrColorShort(const uint8_t* p, unsigned end, uint32_t seps,
                                                    uint16_t* params, sgr::Attribute& a) {
  // "38;" or "48;", then "2;" and three values or "5;" and one, none of them empty.
  if ((seps & 0x1F) != 0x14 || (p[0] != '3' && p[0] != '4') || p[1] != '8') return 0;
  using A = sgr::AttributeTag;
  const bool fg = p[0] == '3';
  uint8_t count = 0;
  if (p[3] == '5') {
    if (seps != 0x14 || end <= 5) return 0;
    params[2] = paramValue(p + 5, end - 5);
    a.tag = fg ? A::fg_256 : A::bg_256;
    a.index = static_cast<uint8_t>(params[2]);
    count = 3;
  } else if (p[3] == '2') {
    const uint32_t rest = seps >> 5;
    // Exactly two more separators: clearing the lowest set bit twice leaves nothing.
    const uint32_t one_less = rest & (rest - 1);
    if (rest == 0 || one_less == 0 || (one_less & (one_less - 1)) != 0) return 0;
    const unsigned g = 5 + static_cast<unsigned>(__builtin_ctz(rest));
    const unsigned b = 5 + 31 - static_cast<unsigned>(__builtin_clz(rest));
    if (g == 5 || b == g + 1 || end == b + 1) return 0;
    params[2] = paramValue(p + 5, g - 5);
    params[3] = paramValue(p + g + 1, b - g - 1);
    params[4] = paramValue(p + b + 1, end - b - 1);
    a.tag = fg ? A::direct_color_fg : A::direct_color_bg;
    a.rgb = {static_cast<uint8_t>(params[2]), static_cast<uint8_t>(params[3]),
             static_cast<uint8_t>(params[4])};
    count = 5;
  } else {
    return 0;
  }
  params[0] = fg ? 38 : 48;
  params[1] = static_cast<uint16_t>(p[3] - '0');
  return count;
}

// The colour byte of the 1 to 3 ASCII digits that end just before `end`, the value modulo 256
// as an attribute keeps it; end[-4..-1] must be readable. The digits are masked in place
// (end-aligned, so no shift) and weighted by one multiply: byte 3 of the product is
// 100h + 10t + u modulo 256, the lower bytes never carry into it.
[[gnu::always_inline]] inline uint8_t colorDigits(const uint8_t* end, size_t len) {
  static constexpr uint32_t kLast[4] = {0, 0x0F000000u, 0x0F0F0000u, 0x0F0F0F00u};
  uint32_t w;
  std::memcpy(&w, end - 4, 4);
  return static_cast<uint8_t>(((w & kLast[len]) * (1u + (10u << 8) + (100u << 16))) >> 24);
}

// The index of the lowest set bit of x, which is not 0, already 64 bits wide: the builtin's int
// costs a widening per use as an index. (Before tzcnt, processors run it as bsf, which gives the
// same for x != 0.)
[[gnu::always_inline]] inline uint64_t lowestSetBit(uint64_t x) {
  uint64_t n;
  asm("tzcnt %1, %0" : "=r"(n) : "r"(x) : "cc");
  return n;
}

// The seven bytes of ESC [ 38;2; (kind '3', form '2') and the like up to the first value, as the
// top seven bytes of a word.
constexpr uint64_t colorPrefix(uint8_t kind, uint8_t form) {
  return (uint64_t{0x3B} << 48 | uint64_t{form} << 40 | uint64_t{0x3B38} << 24 |
          uint64_t{kind} << 16 | 0x5B1B)
         << 8;
}

// The commonest short colour SGRs of all, ESC [ 38;2;r;g;b m, 48;2;r;g;b m, 38;5;n m and
// 48;5;n m with every value of 1 to 3 digits, at q (ESC first), with `ends` marking the bytes from
// q + 7 on that are not digits (bit i for q[7 + i]; set past the bytes the caller scanned, and
// those bytes readable up to the first set bit): hands their attribute to
// take(const sgr::Attribute&) and returns the length of the sequence; returns 0 without a call
// for anything else. Where it answers, sgrColorShort gives the same attribute from the same bytes;
// the parameter slots are left to it. q[0..8) must be readable.
template <class Take>
[[gnu::always_inline]] inline unsigned sgrColorForms(const uint8_t* q, uint64_t ends, Take&& take) {
  using A = sgr::AttributeTag;
  constexpr auto prefix = colorPrefix;
  uint64_t w;
  std::memcpy(&w, q, 8);
  w <<= 8;
  const uint8_t* d = q + 7;
  // Where the digit groups end.
  const uint64_t s1 = lowestSetBit(ends);
  const auto palette = [&]<bool fg>() __attribute__((always_inline))->unsigned {
    if (s1 - 1 > 2 || d[s1] != 'm') return 0;
    sgr::Attribute a;
    a.tag = fg ? A::fg_256 : A::bg_256;
    a.index = colorDigits(d + s1, s1);
    take(a);
    return static_cast<unsigned>(7 + s1 + 1);
  };
  const auto direct = [&]<bool fg>() __attribute__((always_inline))->unsigned {
    const uint64_t rest = ends & (ends - 1);
    const uint64_t s2 = lowestSetBit(rest);
    const uint64_t s3 = lowestSetBit(rest & (rest - 1));
    // Each group 1 to 3 digits: one less than its length at most 2 (an empty one wraps).
    const uint64_t l2 = s2 - s1 - 1;
    const uint64_t l3 = s3 - s2 - 1;
    if (s1 - 1 > 2 || l2 - 1 > 2 || l3 - 1 > 2) return 0;
    if (d[s1] != ';' || d[s2] != ';' || d[s3] != 'm') return 0;
    sgr::Attribute a;
    a.tag = fg ? A::direct_color_fg : A::direct_color_bg;
    a.rgb = {colorDigits(d + s1, s1), colorDigits(d + s2, l2), colorDigits(d + s3, l3)};
    take(a);
    return static_cast<unsigned>(7 + s3 + 1);
  };
  // The forms in the order colour output uses them most.
  if (w == prefix('3', '2')) return direct.template operator()<true>();
  if (w == prefix('4', '5')) return palette.template operator()<false>();
  if (w == prefix('4', '2')) return direct.template operator()<false>();
  if (w == prefix('3', '5')) return palette.template operator()<true>();
  return 0;
}

// sgrColorForms at q (ESC first) with q[0..kCompactColorSpan) readable, the digits found by one
// 16-byte scan. `next` is then where the first byte after the sequence that is not printable
// ASCII stands, if it is before kCompactColorSpan, else kCompactColorSpan (the bytes up to there
// all printable).
inline constexpr size_t kCompactColorSpan = 7 + 16;
template <class Take>
[[gnu::always_inline]] inline unsigned sgrColorCompact(const uint8_t* q, Take&& take,
                                                       unsigned& next) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 7));
  const __m128i v = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  // 64-bit masks: their counts need no widening.
  const uint64_t digits = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(9)), v)));
  // Printable bytes are those above 0x20 as signed bytes once one is added (DEL and 0x80 up
  // wrap below); bit 16 stands for the byte after the block.
  const uint64_t other = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(
                             _mm_add_epi8(x, _mm_set1_epi8(1)), _mm_set1_epi8(0x20)))) ^
                         0x1FFFFu;
  // Bits above the block set, so a count always finds one.
  const unsigned len = sgrColorForms(q, ~digits, take);
  // Digits, ';' and 'm' are all printable: once the sequence is whole, the first byte of the
  // block that is not is after it.
  if (len != 0) next = 7 + static_cast<unsigned>(lowestSetBit(other));
  return len;
}

// Most entries of a run of CUPs with their text handed on in one call.
inline constexpr size_t kCursorRunMax = 64;

// The separator of a CUP with both coordinates, digits only and the column not empty (an empty
// row is 0, as in csiWhole), in the scan of its parameter bytes at p (csiShort's arguments); -1
// for any other sequence.
[[gnu::always_inline]] inline int cupSeparator(const uint8_t* p, unsigned end, uint32_t all_seps,
                                               uint32_t colons) {
  const uint32_t in_list = (uint32_t{1} << end) - 1;
  const uint32_t seps = all_seps & in_list;
  if ((colons & in_list) != 0 || p[end] != 'H') return -1;
  if (seps == 0 || (seps & (seps - 1)) != 0) return -1;
  const unsigned at = static_cast<unsigned>(__builtin_ctz(seps));
  return at + 1 == end ? -1 : static_cast<int>(at);
}

// How many printable ASCII characters (1 to `max`, at most 15) stand at t before an ESC, when
// t[0..16) are readable: the few cells written between two sequences. 0 for anything else.
[[gnu::always_inline]] inline unsigned textBeforeEscapeInBlock(const uint8_t* t, unsigned max) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  // Bytes below 0x20, DEL and those from 0x80 up: one added, the printable ones are exactly
  // those above 0x20 as signed bytes. The bits above the block end the count as other bytes.
  const __m128i up = _mm_add_epi8(v, _mm_set1_epi8(1));
  const unsigned n = static_cast<unsigned>(__builtin_ctz(
      ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(up, _mm_set1_epi8(0x20))))));
  return n != 0 && n <= max && t[n] == 0x1B ? n : 0;
}

// textBeforeEscape with the characters and their ESC all before `limit`.
[[gnu::always_inline]] inline unsigned textBeforeEscape(const uint8_t* t, const uint8_t* limit,
                                                        unsigned max) {
  if (limit - t >= 16) [[likely]]
    return textBeforeEscapeInBlock(t, max);
  unsigned n = 0;
  while (n < max && t + n < limit && t[n] - 0x20u < 0x7Fu - 0x20u) n++;
  return n != 0 && t + n != limit && t[n] == 0x1B ? n : 0;
}

// The ESCs among the 64 bytes at p, as a bit mask over them.
[[gnu::always_inline]] inline uint64_t escapeMask64(const uint8_t* p) {
  const __m128i esc = _mm_set1_epi8(0x1B);
  const auto block = [&](int k) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, esc)))};
  };
  return block(0) | block(1) << 16 | block(2) << 32 | block(3) << 48;
}

// The CUP and its text of cursorPosRun's loop in the `len` bytes at q (an ESC) up to the next
// ESC, when they are at most 16, the row at most 3 digits and the column at most 4: the same
// checks on the same bytes, made from one 16-byte load without a branch on the digit counts.
// False with `e` unwritten for anything else (which the loop then checks byte-wise). q[-2..22)
// must be readable.
template <class Entry>
[[gnu::always_inline]] inline bool cursorPosRecordInBlock(const uint8_t* q, uint64_t len,
                                                          Entry& e) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
  const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const unsigned digits = mask(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d));
  // Printable ASCII as in textBeforeEscapeInBlock.
  const unsigned printable =
      mask(_mm_cmpgt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x20)));
  // The first byte after ESC '[' that is not a digit must be the ';', the next one the 'H' (the
  // bits above the block stop both counts). The checks are branches: taken records pass them all.
  const uint64_t not_digits = ~digits;
  const uint64_t s = lowestSetBit(not_digits & ~uint64_t{3});
  const uint64_t h = lowestSetBit(not_digits & (~uint64_t{1} << s));
  if (q[1] != '[' || q[s] != ';' || q[h] != 'H') return false;
  // 0 to 3 digits of row and 1 to 4 of column (either count less 2 wraps around when out of
  // range, or has a bit above its 2 low ones).
  if (((s - 2) | (h - s - 2)) > 3) return false;
  // 1 or more characters up to the ESC, all of the bytes after the ESC printable (which a record
  // of more than 16 bytes is not: the mask has no bit for its 17th).
  const uint64_t end = std::min<uint64_t>(len, 17);
  if (h + 1 >= end || (~printable & ((1u << end) - 2)) != 0) return false;
  // Both values at once, 4 digit bytes each in one word (row low, column high, the digits at
  // the top of each half and zeros below): pairs of digits, then the pairs of pairs.
  static constexpr uint32_t kDigitBytes[5] = {0, 0x0F000000u, 0x0F0F0000u, 0x0F0F0F00u,
                                              0x0F0F0F0Fu};
  uint32_t row_bytes, col_bytes;
  std::memcpy(&row_bytes, q + s - 4, 4);
  std::memcpy(&col_bytes, q + h - 4, 4);
  uint64_t x = (row_bytes & kDigitBytes[s - 2]) | uint64_t{col_bytes & kDigitBytes[h - s - 1]}
                                                      << 32;
  x = ((x * (1 + (10 << 8))) >> 8) & 0x00FF00FF00FF00FFu;
  x = ((x * (1 + (100 << 16))) >> 16) & 0x0000FFFF0000FFFFu;
  e = {q + h + 1, static_cast<uint16_t>(x), static_cast<uint16_t>(x >> 32),
       static_cast<uint8_t>(end - h - 1)};
  return true;
}

// Where cursorPosRecordsInBlocks stopped: after `count` records, at `end` (an ESC).
struct CursorPosBlocks {
  size_t count;
  const uint8_t* end;
};

// cursorPosRun's records from q (an ESC after the first record) for as long as
// cursorPosRecordInBlock takes them, at most `max`, into `out`. Every ESC ahead is found first,
// 64 bytes at a time: a record then runs from one to the next, so that no record's checks wait
// for those of the one before. Blocks are scanned while a record starting in them has the 22
// bytes the checks read before `limit` (and the 2 before q are the first record's). Out of line,
// so that the loop has the registers to itself.
template <class Entry>
[[gnu::noinline]] CursorPosBlocks cursorPosRecordsInBlocks(const uint8_t* q, const uint8_t* limit,
                                                           Entry* out, size_t max) {
  const uint8_t* escapes[kCursorRunMax + 64];
  size_t found = 0;
  for (const uint8_t* b = q; found <= max && limit - b >= 64 + 22; b += 64) {
    for (uint64_t m = escapeMask64(b); m != 0; m &= m - 1) escapes[found++] = b + lowestSetBit(m);
  }
  if (found < 2) return {0, q};
  // Records with both of their ends found.
  const size_t whole = std::min(found - 1, max);
  size_t i = 0;
  while (i < whole && cursorPosRecordInBlock(
                          escapes[i], static_cast<uint64_t>(escapes[i + 1] - escapes[i]), out[i])) {
    i++;
  }
  return {i, escapes[i]};
}

}  // namespace stream_detail

// A whole CSI sequence of only digits, ';' and ':' followed by its final byte, at the start of
// `bytes` (ESC first) and in ground: parsed and dispatched in one step, leaving the parser as the
// byte-at-a-time path does. Returns the bytes used, or 0 for anything else; the parser is then
// unchanged but for parameter slots past its count, which the parser writes the same way on its
// way through the same bytes. The short forms are tried inline, every other list out of line.
template <class Handler>
[[gnu::always_inline]] inline size_t Stream<Handler>::csiWhole(std::span<const uint8_t> bytes) {
  using namespace stream_detail;
  if (bytes.size() >= 2 + 16 + 4 && bytes[1] == '[' && bytes[2] != ':') {
    const ParamBlock blk = scanParamBlock(bytes.data() + 2);
    // A list of all 16 bytes (38;2;255;255;255) is short too when the final byte follows it.
    if (blk.end < 16 || !isParamByte(bytes[2 + 16])) {
      if (const size_t used =
              csiShort(bytes.data() + 2, blk.end, blk.seps, blk.colons, bytes.size())) {
        return used;
      }
    }
  }
  return csiWholeList(bytes);
}

template <class Handler>
[[gnu::noinline]] size_t Stream<Handler>::csiWholeList(std::span<const uint8_t> bytes) {
  using namespace stream_detail;
  // A ':' right after the '[' makes the sequence one to ignore.
  if (bytes.size() < 3 || bytes[1] != '[' || bytes[2] == ':') return 0;
  uint8_t count = 0;
  uint32_t sep = 0;
  uint16_t* params = parser.params.data();
  size_t k = 0;  // the final byte, once found
  // Lists of up to 31 bytes by 16-byte scans, when the blocks and a 4-byte read at their end are
  // in bounds.
  if (bytes.size() >= 2 + 16 + 4) {
    const uint8_t* p = bytes.data() + 2;
    ParamBlock blk = scanParamBlock(p);
    if (blk.end == 16 && bytes.size() >= 2 + 32 + 4) {
      const ParamBlock next = scanParamBlock(p + 16);
      blk = {16 + next.end, blk.seps | next.seps << 16, blk.colons | next.colons << 16};
    }
    if (blk.end < 16 || (blk.end > 16 && blk.end < 32)) {
      if (!isFinal(p[blk.end])) return 0;
      const uint32_t seps = blk.seps & ((uint32_t{1} << blk.end) - 1);
      // No more separators than the byte loop below takes.
      if (std::popcount(seps) >= kWholeMaxParams) return 0;
      unsigned start = 0;
      for (uint32_t m = seps; m != 0; m &= m - 1) {
        const unsigned at = static_cast<unsigned>(__builtin_ctz(m));
        params[count] = paramValue(p + start, at - start);
        if ((blk.colons >> at) & 1) sep |= uint32_t{1} << count;
        count++;
        start = at + 1;
      }
      if (blk.end > start) params[count++] = paramValue(p + start, blk.end - start);
      k = 2 + blk.end;
    }
  }
  if (k == 0) {
    uint32_t acc = 0;
    bool has_digits = false;
    for (k = 2; k < bytes.size(); k++) {
      const uint8_t b = bytes[k];
      if (isDigit(b)) {
        acc = std::min<uint32_t>(65535, acc * 10 + (b - '0'));
        has_digits = true;
        continue;
      }
      if (b == ';' || b == ':') {
        if (count == kWholeMaxParams - 1) return 0;
        params[count] = static_cast<uint16_t>(acc);
        if (b == ':') sep |= uint32_t{1} << count;
        count++;
        acc = 0;
        has_digits = false;
        continue;
      }
      if (!isFinal(b)) return 0;
      if (has_digits) params[count++] = static_cast<uint16_t>(acc);
      break;
    }
    if (k == bytes.size()) return 0;
  }
  const uint8_t final = bytes[k];
  parser.clear();
  parser.params_count = count;
  parser.params_sep = sep;
  parser.state = ParserState::ground;
  if (final == 'H' && count == 2 && sep == 0) {
    // CUP with both coordinates, as csiDispatch routes it.
    perform<ActionTag::cursor_pos>(handler, {params[0], params[1]});
  } else if constexpr (requires { handler.holdPen(); }) {
    // SGR holds the pen: the next action of any other kind releases it.
    if (final == 'm') handler.holdPen();
    csiDispatch(handler, parser.csiSequence(final));
  } else {
    csiDispatch(handler, parser.csiSequence(final));
  }
  return k + 1;
}

// The two commonest sequences of colour and cursor-addressed output, taken without the general
// parameter loop and dispatch: CUP with both coordinates, and SGR 38 or 48 with 2;r;g;b or 5;n
// and no other parameter. `end`, `all_seps` and `colons` are the scan of the parameter bytes at
// p (the byte after the '['), which end inside the block or right after it (scanParamBlock);
// p[0..end + 3] are readable. Returns the bytes used from the ESC, or 0 with the parser
// unchanged; the actions and the parser are left as csiWhole leaves them. A handler with
// cursorPosPrintRun gets a CUP followed by a few printable ASCII characters and an ESC as a run
// (cursorPosRun), the characters counted in the bytes used.
template <class Handler>
[[gnu::always_inline]] inline size_t Stream<Handler>::csiShort(const uint8_t* p, unsigned end,
                                                               uint32_t all_seps, uint32_t colons,
                                                               size_t avail) {
  using namespace stream_detail;
  const uint32_t in_list = (uint32_t{1} << end) - 1;
  if ((colons & in_list) != 0) return 0;
  const uint32_t seps = all_seps & in_list;
  uint16_t* params = parser.params.data();
  const auto finish = [&](uint8_t count) {
    parser.clear();
    parser.params_count = count;
    parser.state = ParserState::ground;
  };
  const uint8_t final = p[end];
  if (final == 'H') {
    const int at = cupSeparator(p, end, all_seps, colons);
    if (at < 0) return 0;
    const uint16_t row = paramValue(p, static_cast<unsigned>(at));
    const uint16_t col = paramValue(p + at + 1, end - static_cast<unsigned>(at) - 1);
    if constexpr (requires { typename Handler::CursorPosText; }) {
      using Entry = typename Handler::CursorPosText;
      const uint8_t* text = p + end + 1;
      if (const unsigned len = textBeforeEscape(text, p - 2 + avail, Entry::kMaxText)) {
        return cursorPosRun(p - 2, avail, Entry{text, row, col, static_cast<uint8_t>(len)},
                            2 + end + 1 + len);
      }
    }
    params[0] = row;
    params[1] = col;
    finish(2);
    perform<ActionTag::cursor_pos>(handler, {row, col});
    return 2 + end + 1;
  }
  if (final != 'm') return 0;
  sgr::Attribute a;
  const uint8_t count = sgrColorShort(p, end, seps, params, a);
  if (count == 0) return 0;
  if constexpr (requires { typename Handler::SgrPrintText; }) {
    using Entry = typename Handler::SgrPrintText;
    if (const size_t used = sgrPrintRun<Entry>(p - 2, avail, a, count, 2 + end + 1)) {
      return used;
    }
  }
  finish(count);
  if constexpr (requires { handler.holdPen(); }) handler.holdPen();
  perform<ActionTag::set_attribute>(handler, a);
  return 2 + end + 1;
}

// Output that writes a few cells at a time: a CUP and the printable ASCII characters before the
// next ESC, `first` (its `first_len` bytes from the ESC at `start`, with `avail` bytes from there
// in the chunk), and as many more of them as follow directly, each CUP taken as csiWhole and
// csiShort take one. They go to the handler in one call; the parser is left as after the last
// CUP. Returns the bytes used from `start`.
template <class Handler>
template <class Entry>
size_t Stream<Handler>::cursorPosRun(const uint8_t* start, size_t avail, Entry first,
                                     size_t first_len) {
  using namespace stream_detail;
  Entry run[kCursorRunMax];
  run[0] = first;
  size_t count = 1;
  size_t used = first_len;
  const CursorPosBlocks taken =
      cursorPosRecordsInBlocks(start + used, start + avail, run + 1, kCursorRunMax - 1);
  count += taken.count;
  used = static_cast<size_t>(taken.end - start);
  // The rest, and records the block checks do not take, byte-wise.
  while (count < kCursorRunMax && avail - used >= 2 + 16 + 4) {
    const uint8_t* q = start + used;  // an ESC
    if (q[1] != '[' || q[2] == ':') break;
    const uint8_t* p = q + 2;
    const ParamBlock blk = scanParamBlock(p);
    if (blk.end == 16 && isParamByte(p[16])) break;
    const int at = cupSeparator(p, blk.end, blk.seps, blk.colons);
    if (at < 0) break;
    const uint8_t* text = p + blk.end + 1;
    const unsigned len = textBeforeEscape(text, start + avail, Entry::kMaxText);
    if (len == 0) break;
    run[count++] = {text, paramValue(p, static_cast<unsigned>(at)),
                    paramValue(p + at + 1, blk.end - static_cast<unsigned>(at) - 1),
                    static_cast<uint8_t>(len)};
    used += 2 + blk.end + 1 + len;
  }
  parser.clear();
  parser.params[0] = run[count - 1].row;
  parser.params[1] = run[count - 1].col;
  parser.params_count = 2;
  parser.state = ParserState::ground;
  handler.cursorPosPrintRun(std::span<const Entry>(run, count));
  return used;
}

namespace stream_detail {

[[gnu::always_inline]] inline bool isDirectColor(const sgr::Attribute& a) {
  return a.tag == sgr::AttributeTag::direct_color_fg || a.tag == sgr::AttributeTag::direct_color_bg;
}

// A short-form colour SGR (sgrColorShort) at q (ESC first), before `end`, in any of the forms it
// takes: its attribute in `a` and its length, or 0. Out of line: colorRecords takes the
// commonest forms itself.
[[gnu::noinline]] inline unsigned sgrColorAt(const uint8_t* q, const uint8_t* end,
                                             sgr::Attribute& a) {
  if (end - q < 2 + 16 + 4 || q[1] != '[' || q[2] == ':') return 0;
  const uint8_t* p = q + 2;
  const ParamBlock blk = scanParamBlock(p);
  if ((blk.end == 16 && isParamByte(p[16])) || p[blk.end] != 'm') return 0;
  const uint32_t in_list = (uint32_t{1} << blk.end) - 1;
  if ((blk.colons & in_list) != 0) return 0;
  uint16_t slots[5];
  if (sgrColorShort(p, blk.end, blk.seps & in_list, slots, a) == 0) return 0;
  return 2 + blk.end + 1;
}

// The whole records of sgrPrintRun from q to `end`, at most Entry::kMaxRun: the records from
// `run` on, the first already holding the SGRs of its bytes before q. Returns where the whole
// records end and the last SGR of the 2;r;g;b form among them (`rgb` if none).
template <class Entry>
struct ColorRecords {
  Entry* end;
  const uint8_t* rgb;
};

// The collector has the bytes this far ahead of its place fetched: each record's place comes from
// the bytes of the one before, so without it the loads that miss the cache would wait one after
// the other. (A hint only: it never faults, past the input's end included.)
inline constexpr size_t kPrefetchAhead = 512;
[[gnu::always_inline]] inline void prefetchAhead(const uint8_t* q) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(q) + kPrefetchAhead),
               _MM_HINT_T0);
}

// The collector's state: the records stored so far, the colours of the record being collected
// (stored once it is whole) and the last 2;r;g;b SGR of each.
template <class Entry>
struct ColorCollector {
  static_assert(kCompactColorSpan - 9 <= Entry::kMaxText, "a text found by sgrColorCompact fits");
  enum class Step { stop, open, closed };

  Entry* e;
  Entry* const full;
  const uint8_t* const end;
  // While q is at most next_end, the straight SGR parse (kCompactColorSpan bytes) and the byte
  // after them read nothing past `end`, nor the text's 16-byte block one byte further on. One
  // check a step instead of one a read.
  const uintptr_t next_end;
  Entry r;
  const uint8_t* last_rgb;  // of the records so far and the one being collected
  const uint8_t* rgb;       // of the whole records

  ColorCollector(Entry* run, const uint8_t* q, const uint8_t* end, const uint8_t* rgb)
      : e(run),
        full(run + Entry::kMaxRun),
        end(end),
        next_end(static_cast<size_t>(end - q) > kCompactColorSpan
                     ? reinterpret_cast<uintptr_t>(end) - kCompactColorSpan - 1
                     : 0),
        last_rgb(rgb),
        rgb(rgb) {
    r.fg = run->fg;
    r.bg = run->bg;
  }
  bool open() const { return r.fg != Entry::kNone || r.bg != Entry::kNone; }

  // The record done with the `len` characters at `text`; false once the run is full.
  [[gnu::always_inline]] bool complete(const uint8_t* text, unsigned len) {
    e->text = text;
    e->fg = r.fg;
    e->bg = r.bg;
    e->len = static_cast<uint8_t>(len);
    rgb = last_rgb;
    if (++e == full) return false;
    r.clear();
    return true;
  }

  // One SGR or one text from q: `closed` where it completed a record, `stop` where the records
  // end (after the record that filled the run, if it did).
  [[gnu::always_inline]] Step step(const uint8_t*& q) {
    prefetchAhead(q);
    const uintptr_t at = reinterpret_cast<uintptr_t>(q);
    if (at <= next_end) {
      // An SGR, then its text before the next ESC, found by the same scan where they are short:
      // the next step's place comes from the block's load alone, not after the parse.
      bool taken = false;
      unsigned next;
      const uint8_t* const sgr = q;
      const unsigned len = sgrColorCompact(
          sgr,
          [this, &taken, sgr](const sgr::Attribute& a) {
            taken = r.add(a);
            if (isDirectColor(a)) last_rgb = sgr;
          },
          next);
      if (len != 0) {
        if (!taken) return Step::stop;
        if (q[next] != 0x1B) {
          // A longer text or none: the steps below take it.
          q += len;
          return Step::open;
        }
        q += next;
        if (next == len) return Step::open;
        return complete(sgr + len, next - len) ? Step::closed : Step::stop;
      }
    }
    if (q == end) return Step::stop;
    if (*q != 0x1B) {
      const unsigned len = at - 1 <= next_end ? textBeforeEscapeInBlock(q, Entry::kMaxText)
                                              : textBeforeEscape(q, end, Entry::kMaxText);
      if (len == 0 || !complete(q, len)) return Step::stop;
      q += len;
      return Step::closed;
    }
    sgr::Attribute a;
    const unsigned len = sgrColorAt(q, end, a);
    if (len == 0 || !r.add(a)) return Step::stop;
    if (isDirectColor(a)) last_rgb = q;
    q += len;
    return Step::open;
  }
};

// colorRecords one step at a time: the form for processors without AVX2, and the twin the
// whole-record form is tested against. Out of line, as both forms are, so that the loop has the
// registers to itself.
template <class Entry>
[[gnu::noinline]] ColorRecords<Entry> colorRecordsSteps(Entry* run, const uint8_t* q,
                                                        const uint8_t* end, const uint8_t* rgb) {
  ColorCollector<Entry> c(run, q, end, rgb);
  while (c.step(q) != ColorCollector<Entry>::Step::stop) {
  }
  return {c.e, c.rgb};
}

// Where the digits of r;g;b m are, by the shape of the list: its bits (a digit or the 'm', bit i
// for the i-th byte of the list) are the key, and a multiply and shift of the key its slot.
struct RgbShape {
  uint8_t shuffle[16];  // the digits of each value as 4 bytes: hundreds, tens, units, none
  uint16_t key;         // 0 in the slots of no shape
  uint8_t len;          // the SGR's length from its ESC
  uint8_t unused[13];
};
inline constexpr uint64_t kRgbShapeMagic = 0x160763e227c022ebu;
constexpr size_t rgbShapeSlot(uint64_t key) { return (key * kRgbShapeMagic) >> 58; }
struct RgbShapes {
  alignas(32) RgbShape slot[64];
};
constexpr RgbShapes makeRgbShapes() {
  RgbShapes t{};
  for (unsigned l1 = 1; l1 <= 3; l1++) {
    for (unsigned l2 = 1; l2 <= 3; l2++) {
      for (unsigned l3 = 1; l3 <= 3; l3++) {
        const unsigned lens[3] = {l1, l2, l3};
        const unsigned starts[3] = {0, l1 + 1, l1 + l2 + 2};
        uint64_t key = uint64_t{1} << (l1 + l2 + l3 + 2);
        RgbShape s{};
        for (unsigned g = 0; g < 3; g++) {
          key |= ((uint64_t{1} << lens[g]) - 1) << starts[g];
          for (unsigned k = 0; k < 3; k++) {
            // Byte k of value g: the digit of weight 100, 10, 1 if the value has it.
            const int at = static_cast<int>(starts[g] + lens[g]) - 3 + static_cast<int>(k);
            s.shuffle[4 * g + k] =
                at >= static_cast<int>(starts[g]) ? static_cast<uint8_t>(at) : 0x80;
          }
          s.shuffle[4 * g + 3] = 0x80;
        }
        for (unsigned k = 12; k < 16; k++) s.shuffle[k] = 0x80;
        s.key = static_cast<uint16_t>(key);
        s.len = static_cast<uint8_t>(7 + l1 + l2 + l3 + 2 + 1);
        t.slot[rgbShapeSlot(key)] = s;
      }
    }
  }
  return t;
}
inline constexpr RgbShapes kRgbShapes = makeRgbShapes();
constexpr bool everyRgbShapeHasItsSlot() {
  unsigned used = 0;
  for (const RgbShape& s : kRgbShapes.slot) used += s.key != 0;
  return used == 27;
}
static_assert(everyRgbShapeHasItsSlot(), "the shapes' slots differ");

// The constant vectors of the records taken whole, held in registers across the loop.
struct WholeConstants {
  __m256i zero, nine, one, space, semi, em;
  __m128i weights, ones;
  WholeConstants() __attribute__((target("avx2")))
  : zero(_mm256_set1_epi8('0')),
    nine(_mm256_set1_epi8(9)),
    one(_mm256_set1_epi8(1)),
    space(_mm256_set1_epi8(0x20)),
    semi(_mm256_set1_epi8(';')),
    em(_mm256_set1_epi8('m')),
    // Bytes 100, 10, 1, 0: 16-bit 100h + 10t and u, then their sums.
    weights(_mm_set1_epi32(0x00010A64)),
    ones(_mm_set1_epi16(1)) {}
  // GCC would build some of them again in every pass.
  [[gnu::always_inline]] __attribute__((target("avx2"))) void keep() {
    asm(""
        : "+x"(zero), "+x"(nine), "+x"(one), "+x"(space), "+x"(semi), "+x"(em), "+x"(weights),
          "+x"(ones));
  }
};

// The colours r | g << 8 | b << 16, each value modulo 256 as an attribute keeps it, of the list
// of shape s at d (d[0..16) readable): its digits gathered into one 4-byte lane per value and
// weighted by two multiply-adds.
[[gnu::always_inline]] __attribute__((target("avx2"))) inline uint32_t rgbValues(
    const uint8_t* d, const RgbShape& s, const WholeConstants& c) {
  const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(d)),
                                 _mm256_castsi256_si128(c.zero));
  const __m128i digits =
      _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(s.shuffle)));
  const __m128i values = _mm_madd_epi16(_mm_maddubs_epi16(digits, c.weights), c.ones);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_shuffle_epi8(
      values, _mm_setr_epi8(0, 4, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1))));
}

// sgrColorForms for an SGR at s (its ESC) inside a load already scanned: `digits`, `semis` and
// `ms` mark the digits, ';' and 'm' from s + 7 on (bit i for s[7 + i]), none past the load. The
// 2;r;g;b form is checked and parsed by its shape (RgbShape) at once. Reads s[0..8) and, for
// that form, s[7..23).
template <class Take>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline unsigned sgrColorInLoad(
    const uint8_t* s, uint64_t digits, uint64_t semis, uint64_t ms, const WholeConstants& c,
    Take&& take) {
  using A = sgr::AttributeTag;
  uint64_t w;
  std::memcpy(&w, s, 8);
  w <<= 8;
  // The first 'm' and the bytes before it.
  const uint64_t m = ms & (0 - ms);
  const uint64_t before = m - 1;
  const auto palette = [&]<bool fg>() __attribute__((always_inline, target("avx2")))->unsigned {
    // 1 to 3 digits, then the 'm'.
    if ((digits & before) != before || (m & 0xE) == 0) return 0;
    const uint64_t len = lowestSetBit(m);
    sgr::Attribute a;
    a.tag = fg ? A::fg_256 : A::bg_256;
    a.index = colorDigits(s + 7 + len, len);
    take(a);
    return static_cast<unsigned>(7 + len + 1);
  };
  const auto direct = [&]<bool fg>() __attribute__((always_inline, target("avx2")))->unsigned {
    // Only digits and ';' before the 'm', in one of the shapes.
    if (((digits | semis) & before) != before) return 0;
    const uint64_t key = (digits & before) | m;
    const RgbShape& shape = kRgbShapes.slot[rgbShapeSlot(key)];
    if (shape.key != key) return 0;
    const uint32_t rgb = rgbValues(s + 7, shape, c);
    sgr::Attribute a;
    a.tag = fg ? A::direct_color_fg : A::direct_color_bg;
    a.rgb = {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
             static_cast<uint8_t>(rgb >> 16)};
    take(a);
    return shape.len;
  };
  if (w == colorPrefix('3', '2')) return direct.template operator()<true>();
  if (w == colorPrefix('4', '5')) return palette.template operator()<false>();
  if (w == colorPrefix('4', '2')) return direct.template operator()<false>();
  if (w == colorPrefix('3', '5')) return palette.template operator()<true>();
  return 0;
}

// Bytes read from the ESC of each record taken whole (kWholeRecordSpan), and the bytes from there
// to the end of the input it needs (kWholeRecordRoom): a second SGR starts at most 19 bytes in,
// and the steps take it with the straight parse only with more than kCompactColorSpan bytes left.
inline constexpr size_t kWholeRecordSpan = 19 + 7 + 16;
inline constexpr size_t kWholeRecordRoom = 19 + kCompactColorSpan + 1;
static_assert(kWholeRecordRoom >= kWholeRecordSpan);

// The byte mask of b as a 64-bit word (bits 32 up clear).
[[gnu::always_inline]] __attribute__((target("avx2"))) inline uint64_t byteMask(__m256i b) {
  return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(b))};
}

// The records from e on, up to `full`, while each is whole at its ESC in one 32-byte load: one SGR
// of the forms sgrColorForms takes, or two of them setting different colours, then 1 to
// Entry::kMaxText printable ASCII characters before an ESC, all in the load or the ESC right
// after it (q[0..kWholeRecordSpan) read). Exactly the records ColorCollector's steps from q would
// complete, with the last 2;r;g;b SGR in `rgb`: returns where they end and the bytes after them.
// Out of line, its loop holding only its own few values.
template <class Entry>
struct WholeRecords {
  Entry* e;
  const uint8_t* q;
};
template <class Entry>
[[gnu::noinline]] __attribute__((target("avx2"))) WholeRecords<Entry> wholeColorRecords(
    Entry* e, Entry* const full, const uint8_t* q, const uint8_t* const end, const uint8_t*& rgb) {
  WholeConstants c;
  const uint8_t* last_rgb = rgb;
  while (static_cast<size_t>(end - q) >= kWholeRecordRoom) {
    c.keep();
    prefetchAhead(q);
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const __m256i v = _mm256_sub_epi8(x, c.zero);
    // The digits, ';' and 'm' from q + 7 on.
    const uint64_t digits = byteMask(_mm256_cmpeq_epi8(_mm256_min_epu8(v, c.nine), v)) >> 7;
    const uint64_t semis = byteMask(_mm256_cmpeq_epi8(x, c.semi)) >> 7;
    const uint64_t ms = byteMask(_mm256_cmpeq_epi8(x, c.em)) >> 7;
    // The bytes that are not printable ASCII (as in sgrColorCompact) after the ESC at q[0], bit
    // 32 for q[32]: the SGRs are all printable, so where they end the next of these stands (a
    // second SGR's ESC or the text's end), found from the load alone.
    uint64_t stops =
        uint64_t{1} << 32 | (~static_cast<uint32_t>(_mm256_movemask_epi8(
                                 _mm256_cmpgt_epi8(_mm256_add_epi8(x, c.one), c.space))) &
                             ~1u);
    // The record is written in place; it counts only once whole.
    e->clear();
    const uint8_t* found_rgb = last_rgb;
    bool taken = true;
    const auto take = [ e, &found_rgb, &taken ](const uint8_t* at) __attribute__((always_inline)) {
      return [ e, &found_rgb, &taken, at ](const sgr::Attribute& a) __attribute__((always_inline)) {
        taken = e->add(a);
        if (isDirectColor(a)) found_rgb = at;
      };
    };
    // The next record's place (where the text ends), the loop's only chain from one pass to the
    // next: from the load alone.
    uint64_t n = lowestSetBit(stops);
    uint64_t len = sgrColorInLoad(q, digits, semis, ms, c, take(q));
    if (len == 0) break;
    if (n == len) {
      // No text: a second SGR, of the other colour (its first bytes are at most q[19..27)).
      const uint8_t* const second = q + n;
      const unsigned len2 =
          sgrColorInLoad(second, digits >> n, semis >> n, ms >> n, c, take(second));
      if (len2 == 0 || !taken) break;  // not one, or the same colour again
      len += len2;
      stops &= stops - 1;
      n = lowestSetBit(stops);
    }
    const uint64_t text = n - len;
    if (text - 1 >= Entry::kMaxText || q[n] != 0x1B) break;
    e->text = q + len;
    e->len = static_cast<uint8_t>(text);
    last_rgb = found_rgb;
    q += n;
    if (++e == full) break;
  }
  rgb = last_rgb;
  return {e, q};
}

// colorRecords taking each record whole where it can, one step at a time otherwise: the same
// records as colorRecordsSteps.
template <class Entry>
[[gnu::noinline]] ColorRecords<Entry> colorRecordsWhole(Entry* run, const uint8_t* q,
                                                        const uint8_t* end, const uint8_t* rgb) {
  using Step = typename ColorCollector<Entry>::Step;
  ColorCollector<Entry> c(run, q, end, rgb);
  Step s = c.open() ? Step::open : Step::closed;
  for (;;) {
    if (s == Step::closed) {
      // Between records: the collected record is empty, and the records after it are taken
      // whole while they can be.
      const WholeRecords<Entry> w = wholeColorRecords(c.e, c.full, q, end, c.rgb);
      c.e = w.e;
      q = w.q;
      c.last_rgb = c.rgb;
      if (c.e == c.full) break;
    }
    s = c.step(q);
    if (s == Step::stop) break;
  }
  return {c.e, c.rgb};
}

// Whether colorRecordsWhole can run here.
inline bool wholeRecordsAvailable() {
  static const bool has = simd::vt::detail::hasAvx2();
  return has;
}

template <class Entry>
[[gnu::always_inline]] inline ColorRecords<Entry> colorRecords(Entry* run, const uint8_t* q,
                                                               const uint8_t* end,
                                                               const uint8_t* rgb) {
  return wholeRecordsAvailable() ? colorRecordsWhole(run, q, end, rgb)
                                 : colorRecordsSteps(run, q, end, rgb);
}

}  // namespace stream_detail

// Colour output that sets the pen for every few cells: one or more SGR colour changes of the
// short form (sgrColorShort), at most one foreground and one background, then the printable ASCII
// characters before the next ESC. `first` is the SGR at `start` (first_len bytes, first_count
// parameters, already in the parser's slots), with `avail` bytes from there in the chunk. As many
// whole records as follow directly go to the handler, in calls of up to Entry::kMaxRun records,
// which takes each as the SGR actions (the pen held) and the print_slice action in turn; the
// parser is left as after the last SGR of the last record. Returns the bytes used from `start`:
// 0, with nothing changed, when not even the first record is whole.
template <class Handler>
template <class Entry>
size_t Stream<Handler>::sgrPrintRun(const uint8_t* start, size_t avail, const sgr::Attribute& first,
                                    uint8_t first_count, size_t first_len) {
  using namespace stream_detail;
  Entry run[Entry::kMaxRun];
  run[0].clear();
  run[0].add(first);
  const uint8_t* const end = start + avail;
  // The parameter slots are not written per SGR. At the end the last whole record's SGRs are
  // parsed again, after the last SGR of the 2;r;g;b form up to there if an earlier record had it
  // (that form alone writes slots 3 and 4).
  ColorRecords<Entry> records =
      colorRecords(run, start + first_len, end, isDirectColor(first) ? start : nullptr);
  size_t count = static_cast<size_t>(records.end - run);
  if (count == 0) return 0;
  // A full run is handed on and the records after it collected into the same array: a new run
  // started by the general parse of its first SGR would cost that parse and the slots' re-parse
  // once more. The last whole record so far: where it starts and where its text is.
  const uint8_t* record = count == 1 ? start : run[count - 2].text + run[count - 2].len;
  const uint8_t* text = run[count - 1].text;
  const uint8_t* rgb = records.rgb;
  const uint8_t* used = text + run[count - 1].len;
  while (count == Entry::kMaxRun) {
    handler.sgrPrintRun(std::span<const Entry>(run, count));
    // The text ended before an ESC: the next record, if any, starts there with its SGRs.
    run[0].clear();
    records = colorRecords(run, used, end, rgb);
    count = static_cast<size_t>(records.end - run);
    if (count == 0) break;
    record = count == 1 ? used : run[count - 2].text + run[count - 2].len;
    text = run[count - 1].text;
    rgb = records.rgb;
    used = text + run[count - 1].len;
  }
  // The slots as the byte path leaves them: the parser holds the first SGR's already, and the
  // SGRs parsed again are whole sequences the checks above took.
  uint8_t params_count = first_count;
  const auto reparse = [&](const uint8_t* at) {
    const uint8_t* p = at + 2;
    const ParamBlock blk = scanParamBlock(p);
    sgr::Attribute unused;
    if (at != start) {
      params_count = sgrColorShort(p, blk.end, blk.seps & ((uint32_t{1} << blk.end) - 1),
                                   parser.params.data(), unused);
    }
    return p + blk.end + 1;
  };
  if (rgb != nullptr && rgb < record) reparse(rgb);
  for (const uint8_t* at = record; at != text;) at = reparse(at);
  parser.clear();
  parser.params_count = params_count;
  parser.state = ParserState::ground;
  if (count != 0) handler.sgrPrintRun(std::span<const Entry>(run, count));
  return static_cast<size_t>(used - start);
}

template <class Handler>
size_t Stream<Handler>::consumeOscString(std::span<const uint8_t> bytes) {
  const size_t len = simd::vt::indexOfControl(bytes);
  size_t k = 0;
  // The number is read byte by byte; once the payload is being captured the rest goes in one
  // write.
  while (k < len && !osc_parser.capturing() && osc_parser.state() != osc::State::invalid) {
    osc_parser.next(bytes[k++]);
  }
  if (k < len) osc_parser.captureSlice(bytes.subspan(k, len - k));
  return len;
}

template <class Handler>
size_t Stream<Handler>::consumeApcString(std::span<const uint8_t> bytes) {
  const size_t len = simd::vt::apcRunLength(bytes);
  if (len != 0) apc.feedSlice(alloc_, bytes.first(len));
  return len;
}

template <class Handler>
void Stream<Handler>::nextNonUtf8(uint8_t b) {
  using namespace stream_detail;
  switch (parser.state) {
    case ParserState::escape:
      if (b == '[') {
        parser.state = ParserState::csi_entry;
        return;
      }
      break;
    case ParserState::csi_entry:
      if (isDigit(b) || b == ';') {
        parser.param(b);
        parser.state = ParserState::csi_param;
        return;
      }
      if (b >= '<' && b <= '?') {
        parser.collect(b);
        parser.state = ParserState::csi_param;
        return;
      }
      if (isFinal(b)) return csiDispatchFinal(parser, handler, b);
      break;
    case ParserState::csi_param:
      if (isParamByte(b)) {
        if (parser.params_count < Parser::kMaxParams) parser.param(b);
        return;
      }
      if (isFinal(b)) return csiDispatchFinal(parser, handler, b);
      if (b == 0x7F) return;
      if (b <= 0x0F) return stream::execute(handler, b);
      if (b == 0x18 || b == 0x1A) {
        parser.state = ParserState::ground;
        return;
      }
      // The other C0 controls are dropped inside a parameter list.
      if (b <= 0x1F && b != 0x1B) return;
      break;
    default:
      break;
  }
  Events events{*this};
  parser.next(b, osc_parser, events);
}

template <class Handler>
void Stream<Handler>::oscDispatch(osc::OscCommand& cmd) {
  using K = osc::Kind;
  using T = ActionTag;
  switch (cmd.kind) {
    case K::invalid:
      return kStreamLog.warn("invalid OSC, should never happen");
    case K::change_window_title: {
      const std::string_view title = cmd.change_window_title.title;
      if (!isValidUtf8(title)) {
        return kStreamLog.warn("change title request: invalid utf-8, ignoring request");
      }
      return perform<T::window_title>(handler, title);
    }
    case K::change_window_icon:
      return logUnsupportedOnce::oscChangeIcon(cmd.change_window_icon.icon);
    case K::semantic_prompt:
      return perform<T::semantic_prompt>(handler, cmd.semantic_prompt);
    case K::clipboard_contents: {
      const auto& c = cmd.clipboard_contents;
      return perform<T::clipboard_contents>(handler,
                                            ClipboardContents{c.selection, c.data, c.terminator});
    }
    case K::report_pwd:
      return perform<T::report_pwd>(handler, cmd.report_pwd.value);
    case K::mouse_shape: {
      const std::string_view name = cmd.mouse_shape.name;
      if (name.empty()) return perform<T::mouse_shape>(handler, mouse::Shape::text);
      if (const auto shape = mouse::shapeFromString(name)) {
        return perform<T::mouse_shape>(handler, *shape);
      }
      return kStreamLog.warn("unknown cursor shape: ", name);
    }
    case K::color_operation:
      return perform<T::color_operation>(handler, cmd.color_operation);
    case K::kitty_color_protocol:
      return perform<T::kitty_color_report>(handler, cmd.kitty_color_protocol);
    case K::show_desktop_notification: {
      const auto& n = cmd.show_desktop_notification;
      return perform<T::show_desktop_notification>(handler, DesktopNotification{n.title, n.body});
    }
    case K::hyperlink_start: {
      const auto& h = cmd.hyperlink_start;
      return perform<T::start_hyperlink>(handler,
                                         StartHyperlink{h.id.value_or(std::string_view{}), h.uri});
    }
    case K::hyperlink_end:
      return perform<T::end_hyperlink>(handler);
    case K::conemu_progress_report:
      return perform<T::progress_report>(handler, cmd.conemu_progress_report);
    case K::kitty_clipboard_protocol:
      return perform<T::kitty_clipboard_request>(handler, cmd.kitty_clipboard_protocol);
    case K::kitty_dnd_protocol:
      return perform<T::kitty_dnd_request>(handler, cmd.kitty_dnd_protocol);
    case K::unknown: {
      const auto& u = cmd.unknown;
      return handler.unknownSequence(
          apc::UnknownSequence{reinterpret_cast<const uint8_t*>(u.data.data()), u.data.size(),
                               u.truncated, apc::UnknownSequence::Kind::osc, u.terminator});
    }
    case K::program_status:
      return perform<T::program_status_request>(handler, cmd.program_status);
    case K::conemu_sleep:
    case K::conemu_show_message_box:
    case K::conemu_change_tab_title:
    case K::conemu_wait_input:
    case K::conemu_guimacro:
    case K::conemu_run_process:
    case K::conemu_output_environment_variable:
    case K::conemu_xterm_emulation:
    case K::conemu_comment:
    case K::kitty_text_sizing:
    case K::hierarchical_context:
    case K::kitty_desktop_notification:
      return;
  }
}

}  // namespace brivant::terminal::stream
