/*
 * Checks the checkpoint byte form by writing records with write() and by assembling them by hand.
 * The hand-made ones can carry a wrong magic or a false length, which write() does not produce,
 * and each must fail at a named step of read(). The last test gives write() far more text than the
 * metadata limit allows and checks that the result is readable and that each kept text is a prefix
 * of its original.
 */
#include "TerminalCore/TerminalCheckpoint.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TerminalCore/TerminalError.h"

namespace vesk {
namespace {

namespace cp = TerminalCheckpoint;

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Assembles a record without checks. `m` is passed apart from the metadata so that the stated
// length can be false, as with 1000 in front of a much shorter JSON text.
std::vector<uint8_t> record(uint32_t m, std::string_view metadata, std::string_view snapshot,
                            std::string_view head = cp::magic) {
  std::vector<uint8_t> out = bytes(head);
  // Highest byte first: 16385 is written as 00 00 40 01.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(m >> shift));
  out.insert(out.end(), metadata.begin(), metadata.end());
  out.insert(out.end(), snapshot.begin(), snapshot.end());
  return out;
}

// Turns the outcome of read() into text that a table can hold: the detail of a TerminalError, a
// fixed phrase for invalid_argument, or an empty string when the record is accepted.
std::string engineStep(const std::vector<uint8_t>& data) {
  try {
    cp::read(data);
  } catch (const TerminalError& e) {
    return e.detail();
  } catch (const std::invalid_argument&) {
    return "not an activity";
  }
  return "";
}

TEST(TerminalCheckpoint, RoundTripsActivityAndSnapshot) {
  TerminalActivity a;
  a.state = TerminalActivity::State::running;
  a.lastCommand = "make -j8";
  a.reportedTitle = "build";
  a.revision = 41;
  a.promptGeneration = 7;
  const std::vector<uint8_t> snapshot = bytes("BRIVTSNP\x01\x02\x03");
  const std::vector<uint8_t> data = cp::write(a, snapshot);
  EXPECT_TRUE(std::equal(cp::magic.begin(), cp::magic.end(), data.begin()));
  // r.snapshot is a view into `data`, so `data` must outlive `r`.
  const cp::Record r = cp::read(data);
  EXPECT_EQ(r.activity, a);
  EXPECT_EQ(std::vector<uint8_t>(r.snapshot.begin(), r.snapshot.end()), snapshot);
  // The metadata length is big-endian and counts the JSON alone.
  const std::string json = a.encode();
  // Offset 11 is the last of the four length bytes and so holds the low eight bits.
  EXPECT_EQ(data[11], json.size() & 0xFF);
  EXPECT_EQ(data.size(), 12 + json.size() + snapshot.size());
}

struct BadCase {
  const char* name;
  std::vector<uint8_t> data;
  const char* step;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes.
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class TerminalCheckpointRefuses : public testing::TestWithParam<BadCase> {};

TEST_P(TerminalCheckpointRefuses, WithTheStepItFailsAt) {
  EXPECT_EQ(engineStep(GetParam().data), GetParam().step);
}

const std::string kJson = TerminalActivity{}.encode();

// The twelve-byte record has the right magic but is one byte under the minimum of 13. Without a
// snapshot byte, 12 + m equals the record size, which already fails. The over-limit case really
// contains its 16385 bytes, so only the limit can refuse it.
INSTANTIATE_TEST_SUITE_P(
    Records, TerminalCheckpointRefuses,
    testing::Values(BadCase{"empty", {}, "invalid checkpoint header"},
                    BadCase{"twelve_bytes_m0", record(0, "", ""), "invalid checkpoint header"},
                    BadCase{"other_version", record(uint32_t(kJson.size()), kJson, "x", "VESKSN02"),
                            "invalid checkpoint header"},
                    BadCase{"no_snapshot_byte", record(uint32_t(kJson.size()), kJson, ""),
                            "invalid checkpoint metadata"},
                    BadCase{"m_past_the_end", record(1000, kJson, "x"),
                            "invalid checkpoint metadata"},
                    BadCase{"m_over_limit", record(16385, std::string(16385, ' '), "x"),
                            "invalid checkpoint metadata"},
                    BadCase{"not_json", record(3, "{{{", "x"), "not an activity"},
                    BadCase{"not_an_activity", record(2, "{}", "x"), "not an activity"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalCheckpoint, MetadataOfExactlyTheLimitIsRead) {
  std::string json = kJson;
  // Spaces after the opening brace are JSON whitespace, so they bring the text to exactly 16384
  // bytes without changing the record.
  json.insert(1, std::string(cp::maximumMetadataBytes - json.size(), ' '));
  ASSERT_EQ(json.size(), cp::maximumMetadataBytes);
  EXPECT_EQ(cp::read(record(uint32_t(json.size()), json, "x")).activity, TerminalActivity{});
}

// Long reported texts are cut so that the record stays readable; what is kept is a prefix of
// each text that ends on a character boundary.
TEST(TerminalCheckpoint, WritesOnlyMetadataItsReaderAccepts) {
  TerminalActivity a;
  a.state = TerminalActivity::State::completed;
  a.exitCode = 2;
  std::string wide;
  for (int i = 0; i < 6000; i++) wide += "\xE4\xB8\xAD";  // 18,000 bytes of U+4E2D
  a.lastCommand = wide;
  a.reportedTitle = std::string(9000, '\x01');  // each byte is six bytes of JSON
  // As JSON the title alone takes about 54,000 bytes and the other two about 18,000 each, so all
  // three must be cut to reach 16384.
  a.reportedDirectory = "/home/" + wide;
  // write() takes the activity by value, so `a` keeps the full texts for the comparison below.
  const std::vector<uint8_t> data = cp::write(a, bytes("s"));
  const cp::Record r = cp::read(data);
  // Decodes the length from bytes 8 to 11 directly, independently of read().
  const size_t m = size_t{data[8]} << 24 | size_t{data[9]} << 16 | size_t{data[10]} << 8 | data[11];
  EXPECT_LE(m, cp::maximumMetadataBytes);
  EXPECT_GT(m, cp::maximumMetadataBytes - 64);  // cut no more than needed
  for (const auto& [kept, original] :
       {std::pair{r.activity.lastCommand, a.lastCommand},
        std::pair{r.activity.reportedTitle, a.reportedTitle},
        std::pair{r.activity.reportedDirectory, a.reportedDirectory}}) {
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(original->compare(0, kept->size(), *kept), 0);
  }
  // Each character of the command is three bytes long, so a length divisible by 3 means none was
  // split.
  EXPECT_EQ(r.activity.lastCommand->size() % 3, 0u);
  EXPECT_EQ(r.activity.exitCode, 2);
  EXPECT_EQ(r.activity.state, TerminalActivity::State::completed);
}

}  // namespace
}  // namespace vesk
