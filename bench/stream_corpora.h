// The byte-stream corpora of the stream benchmarks, 1 MiB each: plain ASCII lines, dense
// truecolour SGR, wide CJK and emoji, and random cursor motion.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace bench_corpora {

inline constexpr size_t kCorpusBytes = 1 << 20;
inline std::string asciiCorpus() {
  std::string out;
  for (int line = 0; out.size() < kCorpusBytes; line++) {
    for (int i = 0; i < 79; i++) out += static_cast<char>('!' + (line + i) % 94);
    out += "\r\n";
  }
  return out;
}

inline std::string sgrCorpus() {
  std::string out;
  std::mt19937 rng(1);
  while (out.size() < kCorpusBytes) {
    for (int i = 0; i < 80; i++) {
      out += "\x1b[38;2;" + std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + ";" +
             std::to_string(rng() % 256) + "m";
      out += static_cast<char>('a' + i % 26);
    }
    out += "\x1b[0m\r\n";
  }
  return out;
}

inline std::string cjkEmojiCorpus() {
  static const char* const kWide[] = {"\xe4\xb8\xad",     "\xe6\x96\x87",    "\xe6\x97\xa5",
                                      "\xe6\x9c\xac",     "\xed\x95\x9c",    "\xf0\x9f\x98\x80",
                                      "\xf0\x9f\x9a\x80", "\xf0\x9f\x8c\x8d"};
  std::string out;
  for (int line = 0; out.size() < kCorpusBytes; line++) {
    for (int i = 0; i < 39; i++) out += kWide[(line + i) % 8];
    out += "\r\n";
  }
  return out;
}

inline std::string cursorCorpus() {
  std::string out;
  std::mt19937 rng(2);
  while (out.size() < kCorpusBytes) {
    out += "\x1b[" + std::to_string(1 + rng() % 24) + ";" + std::to_string(1 + rng() % 76) + "H";
    for (int i = 0; i < 4; i++) out += static_cast<char>('A' + rng() % 26);
  }
  return out;
}

// Corpus 0 to 3, in the order of kCorpusNames.
inline const std::string& corpus(int which) {
  static const std::string corpora[] = {asciiCorpus(), sgrCorpus(), cjkEmojiCorpus(),
                                        cursorCorpus()};
  return corpora[which];
}

inline const char* const kCorpusNames[] = {"ascii", "dense_sgr", "cjk_emoji", "cursor_motion"};

}  // namespace bench_corpora
