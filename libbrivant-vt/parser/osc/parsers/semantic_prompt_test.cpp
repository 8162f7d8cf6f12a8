/*
 * Runs readOption on hand-built commands, without going through parse, to pin down which "k" item
 * counts and which values are accepted.
 */
#include "parser/osc/parsers/semantic_prompt.h"

#include <gtest/gtest.h>

#include <string>

namespace brivant::terminal::osc::parsers::semantic_prompt {
namespace {

// Covers three separate rules: a bad first "k" ends the search, an item without '=' does not, and
// the key must match whole.
TEST(SemanticPrompt, ReadOptionReadsTheFirstKOption) {
  const struct {
    std::string options;
    std::optional<PromptKind> kind;
  } cases[] = {
      {"aid=1;k=s", PromptKind::secondary},
      {"k=i", PromptKind::initial},
      {"k=r", PromptKind::right},
      {"k=c", PromptKind::continuation},
      {"k=ss", std::nullopt},
      {"k=x", std::nullopt},
      {"k=", std::nullopt},
      {"k=x;k=s", std::nullopt},         // the first k decides
      {"k;k=s", PromptKind::secondary},  // an item without '=' is skipped
      {"kk=s", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    Command cmd;
    // A view into the case's string, which outlives cmd.
    cmd.options = c.options;
    EXPECT_EQ(cmd.readOption(), c.kind) << c.options;
  }
}

}  // namespace
}  // namespace brivant::terminal::osc::parsers::semantic_prompt
