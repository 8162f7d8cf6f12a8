#include "TerminalCore/TerminalCheckpoint.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "TerminalCore/TerminalError.h"

namespace vesk::TerminalCheckpoint {

namespace {

// Cuts `s` to at most `keep` bytes, never splitting a UTF-8 sequence.
void cutAtCharacter(std::string& s, size_t keep) {
  size_t end = std::min(keep, s.size());
  while (end > 0 && end < s.size() && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) end--;
  s.resize(end);
}

// The bytes a text takes in the metadata's JSON.
size_t encodedSize(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

std::string boundedMetadata(TerminalActivity& activity) {
  for (;;) {
    std::string json = activity.encode();
    if (json.size() <= maximumMetadataBytes) return json;
    // Shorten the text that takes most room, in proportion to the room it takes.
    std::optional<std::string>* texts[] = {&activity.lastCommand, &activity.reportedTitle,
                                           &activity.reportedDirectory};
    std::optional<std::string>* widest = nullptr;
    size_t widest_size = 0;
    for (auto* t : texts) {
      if (!*t || (*t)->empty()) continue;
      const size_t size = encodedSize(**t);
      if (size > widest_size) widest = t, widest_size = size;
    }
    if (widest == nullptr) return json;  // nothing left to cut
    const size_t excess = json.size() - maximumMetadataBytes;
    std::string& text = **widest;
    const size_t cut = std::max<size_t>(1, (excess * text.size() + widest_size - 1) / widest_size);
    cutAtCharacter(text, text.size() > cut ? text.size() - cut : 0);
  }
}

}  // namespace

std::vector<uint8_t> write(TerminalActivity activity, std::span<const uint8_t> snapshot) {
  const std::string json = boundedMetadata(activity);
  const auto m = static_cast<uint32_t>(json.size());
  // Sized once and filled in place: inserting after a reserve trips g++ 12's overflow warning.
  std::vector<uint8_t> out(12 + json.size() + snapshot.size());
  auto at = std::copy(magic.begin(), magic.end(), out.begin());
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<uint8_t>(m >> shift);
  at = std::copy(json.begin(), json.end(), at);
  std::copy(snapshot.begin(), snapshot.end(), at);
  return out;
}

Record read(std::span<const uint8_t> data) {
  if (data.size() < 13 || !std::equal(magic.begin(), magic.end(), data.begin()))
    throw TerminalError::engine("invalid checkpoint header");
  const uint32_t m = uint32_t{data[8]} << 24 | uint32_t{data[9]} << 16 | uint32_t{data[10]} << 8 |
                     uint32_t{data[11]};
  if (m > maximumMetadataBytes || 12 + size_t{m} >= data.size())
    throw TerminalError::engine("invalid checkpoint metadata");
  const std::string_view json(reinterpret_cast<const char*>(data.data() + 12), m);
  std::optional<TerminalActivity> activity = TerminalActivity::decode(json);
  if (!activity) throw std::invalid_argument("The terminal activity record is not valid.");
  return {std::move(*activity), data.subspan(12 + m)};
}

}  // namespace vesk::TerminalCheckpoint
