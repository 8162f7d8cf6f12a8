/*
 * Checks the label rules of a pane context at their edges, then its JSON form, then the codes and
 * texts of the workspace errors. The validation table pairs two typed labels with the context they
 * must become, or with no value when the fixed error must be thrown.
 */
#include "TerminalCore/PaneContext.h"

#include <gtest/gtest.h>

#include "TerminalCore/WorkspaceContextError.h"

namespace vesk {
namespace {

struct ValidateCase {
  const char* name;
  std::string task;
  std::string owner;
  std::optional<PaneContext> expected;  // none: invalid
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

class PaneContextValidate : public testing::TestWithParam<ValidateCase> {};

TEST_P(PaneContextValidate, TrimsAndChecksLimits) {
  const ValidateCase& c = GetParam();
  PaneContext context{c.task, c.owner};
  if (c.expected) {
    EXPECT_EQ(context.validated(), *c.expected);
    return;
  }
  try {
    context.validated();
    // FAIL() records a failure and returns without throwing, so the handler below cannot swallow
    // it.
    FAIL() << "accepted";
  } catch (const WorkspaceContextError& e) {
    EXPECT_EQ(e, WorkspaceContextError::invalid(
                     "Use single-line task (512 bytes) and owner (160 bytes) labels."));
  }
}

std::string repeat(std::string_view piece, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += piece;
  return s;
}

// The limits count bytes, not characters: 171 euro signs of three bytes each make 513 and are
// refused. A tab or line break is trimmed at an end but refused inside a label, as "tests\n" and
// "a\nb" show.
INSTANTIATE_TEST_SUITE_P(
    Cases, PaneContextValidate,
    testing::Values(
        ValidateCase{"empty", "", "", PaneContext{}},
        ValidateCase{"spaces_trimmed", "  build  ", "", PaneContext{"build", ""}},
        ValidateCase{"trailing_newline_trimmed", "tests\n", "me\r\n", PaneContext{"tests", "me"}},
        ValidateCase{"nel_and_nbsp_trimmed", "\u0085\u00A0x\u2028", "", PaneContext{"x", ""}},
        ValidateCase{"task_512", repeat("a", 512), "", PaneContext{repeat("a", 512), ""}},
        ValidateCase{"task_513", repeat("a", 513), "", std::nullopt},
        ValidateCase{"task_171_three_byte", repeat("\u20AC", 171), "", std::nullopt},
        ValidateCase{"task_512_after_trim", "  " + repeat("a", 512) + "  ", "",
                     PaneContext{repeat("a", 512), ""}},
        ValidateCase{"owner_160", "", repeat("o", 160), PaneContext{"", repeat("o", 160)}},
        ValidateCase{"owner_161", "", repeat("o", 161), std::nullopt},
        ValidateCase{"owner_tab_inside", "", "a\tb", std::nullopt},
        ValidateCase{"owner_zwj_inside", "", "a\u200Db", std::nullopt},
        ValidateCase{"task_newline_inside", "a\nb", "", std::nullopt},
        ValidateCase{"task_bidi_mark", "\u202Eabc", "", std::nullopt},
        ValidateCase{"task_invalid_utf8", "a\xff", "", std::nullopt}),
    [](const testing::TestParamInfo<ValidateCase>& info) { return info.param.name; });

TEST(PaneContextJSON, BothKeysAlwaysWrittenAndRequired) {
  // The library's default object type sorts its keys, so "owner" comes first although toJSON()
  // lists "task" first.
  EXPECT_EQ(PaneContext{}.toJSON().dump(), R"({"owner":"","task":""})");
  // Both directions run through the hooks here: the assignment calls to_json and get() calls
  // from_json.
  nlohmann::json j = PaneContext{"t", "o"};
  EXPECT_EQ(j.get<PaneContext>(), (PaneContext{"t", "o"}));

  // The rows break one condition each: a missing key, a number or null in place of a string, and a
  // document that is not an object.
  for (const char* text : {R"({"task":"t"})", R"({"owner":"o"})", R"({"task":1,"owner":"o"})",
                           R"({"task":"t","owner":null})", R"(["t","o"])", R"("t")"}) {
    SCOPED_TRACE(text);
    auto json = nlohmann::json::parse(text);
    EXPECT_FALSE(PaneContext::fromJSON(json).has_value());
    EXPECT_THROW(json.get<PaneContext>(), std::invalid_argument);
  }
  // Unknown keys are ignored, so a document with additional fields still decodes.
  EXPECT_EQ(PaneContext::fromJSON(nlohmann::json::parse(R"({"task":"t","owner":"o","x":1})")),
            (PaneContext{"t", "o"}));
}

TEST(WorkspaceContextErrorTest, CodesAndDescriptions) {
  struct Row {
    WorkspaceContextError error;
    const char* code;
    const char* description;
  };
  const Row rows[] = {
      {WorkspaceContextError::invalid("Bad."), "invalid_request", "Bad."},
      {WorkspaceContextError::denied(), "permission_denied",
       "MCP is not enabled for this workspace. Enable MCP in Vesk."},
      {WorkspaceContextError::stale(), "stale_target",
       "The requested pane or tab no longer exists. Refresh the workspace; IDs are never "
       "reused."},
      {WorkspaceContextError::busy(), "pane_busy",
       "The pane is not at a verified empty shell prompt. Use send_text for interactive "
       "programs or shells without tracking."},
      {WorkspaceContextError::inputChanged(), "input_changed",
       "Input changed after the last read. Read output again and use its new input_revision."},
  };
  // what() must carry the same text as description(), so a handler that reads only what() loses
  // nothing.
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.code(), row.code);
    EXPECT_EQ(row.error.description(), row.description);
    EXPECT_STREQ(row.error.what(), row.description);
  }
}

}  // namespace
}  // namespace vesk
