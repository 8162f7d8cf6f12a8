// The xterm colour commands (OSC 4, 5, 10 to 19, 104, 105, 110 to 119): the payload read as
// ';'-separated tokens into a list of colour requests. The first two requests are stored in the
// list itself, so the usual commands allocate nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "datastruct/segmented_list.h"
#include "lib/allocator.h"
#include "page/color.h"

namespace brivant::terminal::osc {
class Parser;
struct OscCommand;
enum class Terminator : uint8_t;
}  // namespace brivant::terminal::osc

namespace brivant::terminal::osc::parsers::color {

// The colour a request names.
struct ColorTarget {
  enum class Tag : uint8_t { palette = 0, special = 1, dynamic = 2 };
  Tag tag = Tag::palette;
  // palette: index 0-255; special: 0-4 (OSC 5 numbering); dynamic: the OSC number 10-19.
  uint8_t value = 0;
  bool operator==(const ColorTarget&) const = default;
};

struct Request {
  enum class Tag : uint8_t { set = 0, query = 1, reset = 2, reset_palette = 3, reset_special = 4 };
  Tag tag = Tag::set;
  ColorTarget target;          // set, query, reset
  terminal::color::RGB color;  // set
};

using List = datastruct::segmented_list::SegmentedList<Request, 2>;

// The command a colour operation came from.
enum class Op : uint8_t {
  osc_4 = 0,
  osc_5 = 1,
  osc_10 = 2,
  osc_11,
  osc_12,
  osc_13,
  osc_14,
  osc_15,
  osc_16,
  osc_17,
  osc_18,
  osc_19,
  osc_104 = 12,
  osc_105 = 13,
  osc_110 = 14,
  osc_111,
  osc_112,
  osc_113,
  osc_114,
  osc_115,
  osc_116,
  osc_117,
  osc_118,
  osc_119,
};

// The payload's tokens: ';'-separated, empty ones skipped.
class Tokens {
 public:
  explicit Tokens(std::string_view payload) : rest_(payload) {}
  // The next non-empty token, or false at the end.
  bool next(std::string_view& token);

 private:
  std::string_view rest_;
};

// OSC 10 to 19: each token queries or sets dynamic colour n, n counting up from `first` to 19;
// a colour that does not parse ends the reading. On OutOfMemory the list is already released.
[[nodiscard]] Result<List> parseGetSetDynamicColor(Allocator alloc, uint8_t first, Tokens& tokens);

// Builds the color_operation command in the parser for its state (called by Parser::end with
// an allocator present). Running out of memory logs and yields the command with no requests.
OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::color
