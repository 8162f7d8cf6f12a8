// The byte-stream corpora of the stream benchmarks, 1 MiB each, with the size of the writes a
// PTY reader delivers them in: plain ASCII lines, dense truecolour SGR, wide CJK and emoji,
// cursor motion, and four random ones (word lines, SGR colours, CJK lines, cursor jumps).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "lib/utf8.h"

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

inline uint32_t uniform(std::mt19937& rng, uint32_t lo, uint32_t hi) {
  return lo + static_cast<uint32_t>(rng() % (hi - lo + 1));
}

// Lines of 5-20 random lowercase words of 1-10 letters.
inline std::string wordLinesCorpus() {
  std::string out;
  std::mt19937 rng(3);
  while (out.size() < kCorpusBytes) {
    const uint32_t words = uniform(rng, 5, 20);
    for (uint32_t w = 0; w < words; w++) {
      if (w > 0) out += ' ';
      const uint32_t len = uniform(rng, 1, 10);
      for (uint32_t i = 0; i < len; i++) out += static_cast<char>('a' + rng() % 26);
    }
    out += "\r\n";
  }
  return out;
}

// Every cell a truecolor foreground and a 256-colour background, then one letter.
inline std::string fgBgSgrCorpus() {
  std::string out;
  std::mt19937 rng(4);
  while (out.size() < kCorpusBytes) {
    for (int i = 0; i < 80; i++) {
      out += "\x1b[38;2;" + std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + ";" +
             std::to_string(rng() % 256) + "m\x1b[48;5;" + std::to_string(rng() % 256) + "m";
      out += static_cast<char>('a' + rng() % 26);
    }
    out += "\x1b[0m\r\n";
  }
  return out;
}

// Lines of 10-39 characters drawn from 500 CJK ideographs, three emoji and three accented
// letters.
inline std::string cjkLinesCorpus() {
  static constexpr uint32_t kOthers[] = {0x1F600, 0x1F680, 0x1F30D, 0xE9, 0xFC, 0xF1};
  std::string out;
  std::mt19937 rng(5);
  while (out.size() < kCorpusBytes) {
    const uint32_t chars = uniform(rng, 10, 39);
    for (uint32_t i = 0; i < chars; i++) {
      const uint32_t pick = rng() % 506;
      brivant::lib::utf8::append(out, pick < 500 ? 0x4E00 + pick : kOthers[pick - 500]);
    }
    out += "\r\n";
  }
  return out;
}

// A CUP to a random cell, then one character, repeated.
inline std::string randomCursorCorpus() {
  std::string out;
  std::mt19937 rng(6);
  while (out.size() < kCorpusBytes) {
    out += "\x1b[" + std::to_string(uniform(rng, 1, 24)) + ";" +
           std::to_string(uniform(rng, 1, 80)) + "H";
    out += static_cast<char>('a' + rng() % 26);
  }
  return out;
}

struct Corpus {
  const char* name;
  std::string (*make)();
  size_t write_bytes;
};

inline constexpr Corpus kCorpora[] = {
    {"ascii", asciiCorpus, 16384},         {"dense_sgr", sgrCorpus, 16384},
    {"cjk_emoji", cjkEmojiCorpus, 16384},  {"cursor_motion", cursorCorpus, 16384},
    {"word_lines", wordLinesCorpus, 4096}, {"sgr_fg_bg", fgBgSgrCorpus, 4096},
    {"cjk_lines", cjkLinesCorpus, 4096},   {"cursor_random", randomCursorCorpus, 4096},
};
inline constexpr int kCorpusCount = static_cast<int>(std::size(kCorpora));

inline const std::string& corpus(int which) {
  static std::vector<std::string> corpora;
  if (corpora.empty()) {
    for (const Corpus& c : kCorpora) corpora.push_back(c.make());
  }
  return corpora[static_cast<size_t>(which)];
}

// Calls feed(offset, length) for each write of the corpus.
template <class F>
void forEachWrite(int which, F&& feed) {
  const std::string& bytes = corpus(which);
  const size_t step = kCorpora[which].write_bytes;
  for (size_t off = 0; off < bytes.size(); off += step) {
    feed(bytes.data() + off, std::min(step, bytes.size() - off));
  }
}

inline size_t writesPerPass(int which) {
  const size_t step = kCorpora[which].write_bytes;
  return (corpus(which).size() + step - 1) / step;
}

}  // namespace bench_corpora
