/*
 * Checks how placeholder cells are decoded and joined into runs. The first test ties the built-in
 * diacritic table to its data file. The later tests build their cells through mark(), which reads
 * that same table, and go from single decoded cells to runs grown with append().
 */
#include "kitty/graphics_unicode.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "lib/LogCapture_test_util.h"

namespace brivant::terminal::kitty::graphics_unicode {
namespace {

TEST(PlaceholderDiacritics, TableMatchesTheDataFile) {
  std::ifstream in(BRIVANT_VT_SOURCE_DIR "/kitty/kitty-placeholder-diacritics.txt");
  ASSERT_TRUE(in.good());
  std::vector<uint32_t> want;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The codepoint is the hex text before the first space; with no space, find() gives npos and
    // the whole line is parsed.
    want.push_back(uint32_t(std::stoul(line.substr(0, line.find(' ')), nullptr, 16)));
  }
  const auto table = diacritics();
  EXPECT_EQ(std::vector<uint32_t>(table.begin(), table.end()), want);
  ASSERT_EQ(table.size(), 297u);
  EXPECT_EQ(table.front(), 0x0305u);
  EXPECT_EQ(table.back(), 0x1D244u);
  // Looking up entry n must give n back, so a duplicate in the table would fail here.
  for (uint32_t i = 0; i < table.size(); i++) EXPECT_EQ(diacriticIndex(table[i]), i);
  // One value below the first entry, one just past the last, and zero: a lookup must not settle
  // for a neighbour.
  EXPECT_EQ(diacriticIndex(0x0300), std::nullopt);
  EXPECT_EQ(diacriticIndex(0x1D245), std::nullopt);
  EXPECT_EQ(diacriticIndex(0), std::nullopt);
}

// No bounds check: n must stay below the table size of 297.
uint32_t mark(uint32_t n) { return diacritics()[n]; }

TEST(IncompletePlacement, DecodesCells) {
  lib::LogCapture logs;
  const uint32_t marks[] = {mark(2), mark(5), mark(7)};
  auto p = IncompletePlacement::init(0x010203, 9, marks);
  EXPECT_EQ(p.image_id_low, 0x010203u);
  EXPECT_EQ(p.placement_id, 9u);
  EXPECT_EQ(p.row, 2u);
  EXPECT_EQ(p.col, 5u);
  EXPECT_EQ(p.image_id_high, 7);
  // The third mark's 7 becomes the top byte: 7 << 24 joined with 0x010203 gives 0x07010203.
  EXPECT_EQ(p.imageId(), 0x07010203u);
  EXPECT_EQ(p.width, 1u);
  EXPECT_TRUE(logs.lines().empty());

  // An unknown mark still gives a run, without that value.
  const uint32_t unknown[] = {0x0301};
  auto q = IncompletePlacement::init(5, 0, unknown);
  EXPECT_EQ(q.row, std::nullopt);
  EXPECT_EQ(q.imageId(), 5u);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].message, "virtual placement with invalid row diacritic cp=301");

  // A highest byte above 255 is refused.
  logs.clear();
  // mark(256) is a genuine diacritic, but its value is one more than a uint8_t can hold.
  const uint32_t big[] = {mark(0), mark(0), mark(256)};
  auto r = IncompletePlacement::init(5, 0, big);
  EXPECT_EQ(r.image_id_high, std::nullopt);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(
      logs.lines()[0].message, "virtual placement with invalid high diacritic cp=" + [] {
        std::ostringstream s;
        s << std::hex << mark(256);
        return s.str();
      }() + " value=256");
}

TEST(IncompletePlacement, IdsFromStyleColours) {
  EXPECT_EQ(colorId(style::Color::rgb({1, 2, 3})), 0x010203u);
  EXPECT_EQ(colorId(style::Color::palette(200)), 200u);
  EXPECT_EQ(colorId(style::Color::none()), 0u);
  const uint32_t marks[] = {mark(1)};
  auto p = IncompletePlacement::init(style::Color::rgb({0, 1, 0}), style::Color::palette(7), marks);
  // Green 1 alone gives 1 * 256 = 256.
  EXPECT_EQ(p.imageId(), 256u);
  EXPECT_EQ(p.placement_id, 7u);
  EXPECT_EQ(p.row, 1u);
  EXPECT_EQ(p.col, std::nullopt);
}

TEST(IncompletePlacement, AppendsContinuingCells) {
  // Takes diacritic values rather than codepoints. The local vector may die on return because the
  // placement keeps decoded numbers, not the span.
  auto cell = [](uint32_t fg, uint32_t ul, std::vector<uint32_t> idx) {
    std::vector<uint32_t> cps;
    for (uint32_t i : idx) cps.push_back(mark(i));
    return IncompletePlacement::init(fg, ul, cps);
  };
  struct Case {
    const char* what;
    IncompletePlacement next;
    bool appends;
  } cases[] = {
      {"no marks", cell(1, 2, {}), true},
      {"same row, next column", cell(1, 2, {3, 5}), true},
      {"wrong column", cell(1, 2, {3, 6}), false},
      {"other row", cell(1, 2, {4}), false},
      {"other image", cell(7, 2, {}), false},
      {"other placement", cell(1, 0, {}), false},
      {"same high byte", cell(1, 2, {3, 5, 9}), false},  // the run has none
  };
  for (const auto& c : cases) {
    // A fresh run for each case, since a successful append changes it.
    auto run = cell(1, 2, {3, 4});
    EXPECT_EQ(run.append(c.next), c.appends) << c.what;
    // A refused cell must leave the run's width as it was.
    EXPECT_EQ(run.width, c.appends ? 2u : 1u) << c.what;
  }
  // A run grows cell by cell with consecutive columns.
  auto run = cell(1, 0, {0, 0});
  for (uint32_t col = 1; col < 10; col++) ASSERT_TRUE(run.append(cell(1, 0, {0, col})));
  EXPECT_EQ(run.width, 10u);
  // The run covers columns 0 to 9, so the continuing column would be 10.
  EXPECT_FALSE(run.append(cell(1, 0, {0, 5})));
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_unicode
