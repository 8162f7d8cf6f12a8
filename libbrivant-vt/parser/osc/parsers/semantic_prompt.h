// OSC 133 (and OSC 9;12): semantic prompt marks. The mark letter and the raw option text that
// the handler and the terminal read on demand.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brivant::terminal::osc {
class Parser;
struct OscCommand;
enum class Terminator : uint8_t;
}  // namespace brivant::terminal::osc

namespace brivant::terminal::osc::parsers::semantic_prompt {

// The value of the "k" option.
enum class PromptKind : uint8_t { initial = 0, right = 1, continuation = 2, secondary = 3 };

struct Command {
  // The mark letter.
  enum class Action : uint8_t { L = 0, A = 1, N = 2, P = 3, B = 4, I = 5, C = 6, D = 7 };
  Action action = Action::A;
  std::string_view options;  // slice: the raw text after the letter's ';'

  // The prompt kind named by the first "k" option: i, r, c or s; none for any other value or
  // without such an option.
  std::optional<PromptKind> readOption() const;
};

OscCommand* parse(Parser& parser, Terminator terminator);

}  // namespace brivant::terminal::osc::parsers::semantic_prompt
