#include "TerminalCore/ContextRestartState.h"

#include <gtest/gtest.h>

#include <string>

#include "TerminalCore/WorkspaceContextError.h"

namespace vesk {
namespace {

using nlohmann::json;

const char* const kPane = "7F1E2C3D-4B5A-4968-8776-655443322110";

// The message a failed decode gives, or "" when it succeeds.
std::string decodeFailure(std::string_view text) {
  try {
    ContextRestartState::decode(text);
    return "";
  } catch (const WorkspaceContextError& e) {
    return e.description();
  } catch (const json::parse_error&) {
    return "parse error";
  }
}

json validDocument() {
  return {{"schema", 1},
          {"sequence", 9},
          {"mailboxes", {{kPane, json::array({{{"sequence", 9}, {"text", "hi"}}})}}},
          {"requests", {"a", "b"}}};
}

TEST(ContextRestartState, EmptyStateIsFourKeys) {
  const std::string text = ContextRestartState{}.encode();
  EXPECT_EQ(json::parse(text),
            json::parse(R"({"schema":1,"sequence":0,"mailboxes":{},"requests":[]})"));
  const auto back = ContextRestartState::decode(text);
  EXPECT_EQ(back.sequence, 0u);
  EXPECT_TRUE(back.mailboxes.empty());
  EXPECT_TRUE(back.requests.empty());
}

TEST(ContextRestartState, RoundTripsMessagesAsTheyAreAndKeepsOrder) {
  ContextRestartState state;
  state.sequence = UINT64_MAX;
  const UUID pane = *UUID::parse(kPane);
  // Message content is carried without checks, whatever it holds.
  state.mailboxes[pane] = {json{{"sequence", 1}}, json{{"odd", json::array({1, "x"})}},
                           json::object()};
  state.requests = {"z", "a", "m"};
  const std::string text = state.encode();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const auto back = ContextRestartState::decode(text);
  EXPECT_EQ(back.sequence, UINT64_MAX);
  EXPECT_EQ(back.mailboxes, state.mailboxes);
  EXPECT_EQ(back.requests, state.requests);
  // Pane ids are written in canonical upper-case form.
  EXPECT_TRUE(json::parse(text)["mailboxes"].contains(kPane));
}

struct BadDocument {
  const char* name;
  std::function<void(json&)> change;
  const char* message;
};

class ContextRestartStateRefuses : public testing::TestWithParam<BadDocument> {};

TEST_P(ContextRestartStateRefuses, WithItsMessage) {
  json document = validDocument();
  GetParam().change(document);
  EXPECT_EQ(decodeFailure(document.dump()), GetParam().message);
}

const char* const kState = "Invalid MCP restart state.";
const char* const kMailbox = "Invalid saved mailbox.";

json mailboxOf(size_t n) {
  json list = json::array();
  for (size_t i = 0; i < n; i++) list.push_back({{"sequence", i + 1}});
  return list;
}

json requestsOf(size_t n) {
  json list = json::array();
  for (size_t i = 0; i < n; i++) list.push_back(std::to_string(i));
  return list;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ContextRestartStateRefuses,
    testing::Values(
        BadDocument{"Valid", [](json&) {}, ""},
        BadDocument{"Schema2", [](json& d) { d["schema"] = 2; }, kState},
        BadDocument{"SchemaString", [](json& d) { d["schema"] = "1"; }, kState},
        BadDocument{"NoSchema", [](json& d) { d.erase("schema"); }, kState},
        BadDocument{"NoSequence", [](json& d) { d.erase("sequence"); }, kState},
        BadDocument{"NegativeSequence", [](json& d) { d["sequence"] = -1; }, kState},
        BadDocument{"SequenceTooLarge", [](json& d) { d["sequence"] = 1e20; }, kState},
        BadDocument{"FractionalSequence", [](json& d) { d["sequence"] = 1.5; }, kState},
        BadDocument{"NoMailboxes", [](json& d) { d.erase("mailboxes"); }, kState},
        BadDocument{"MailboxesArray", [](json& d) { d["mailboxes"] = json::array(); }, kState},
        BadDocument{"MailboxNotArray", [](json& d) { d["mailboxes"][kPane] = json::object(); },
                    kState},
        BadDocument{"MessageNotObject", [](json& d) { d["mailboxes"][kPane] = {1}; }, kState},
        BadDocument{"TooManyMailboxes",
                    [](json& d) {
                      for (int i = 0; i < 513; i++)
                        d["mailboxes"][UUID::make().string()] = json::array();
                    },
                    kState},
        BadDocument{"MailboxesAtTheirLimit",
                    [](json& d) {
                      d["mailboxes"] = json::object();
                      for (int i = 0; i < 512; i++)
                        d["mailboxes"][UUID::make().string()] = json::array();
                    },
                    ""},
        BadDocument{"NoRequests", [](json& d) { d.erase("requests"); }, kState},
        BadDocument{"Requests257", [](json& d) { d["requests"] = requestsOf(257); }, kState},
        BadDocument{"Requests256", [](json& d) { d["requests"] = requestsOf(256); }, ""},
        BadDocument{"EmptyRequestID", [](json& d) { d["requests"] = {""}; }, kState},
        BadDocument{"LongRequestID", [](json& d) { d["requests"] = {std::string(129, 'r')}; },
                    kState},
        BadDocument{"NumericRequestID", [](json& d) { d["requests"] = {3}; }, kState},
        BadDocument{"NotAnObject", [](json& d) { d = json::array({1}); }, kState},
        BadDocument{"MailboxKeyNotUUID",
                    [](json& d) { d["mailboxes"]["{" + std::string(kPane) + "}"] = json::array(); },
                    kMailbox},
        BadDocument{"Mailbox65", [](json& d) { d["mailboxes"][kPane] = mailboxOf(65); }, kMailbox},
        BadDocument{"Mailbox64", [](json& d) { d["mailboxes"][kPane] = mailboxOf(64); }, ""},
        BadDocument{"OnePaneSpelledTwice",
                    [](json& d) {
                      std::string lower = kPane;
                      for (auto& c : lower) c = static_cast<char>(std::tolower(c));
                      d["mailboxes"][lower] = json::array();
                    },
                    kMailbox},
        // The type checks of every mailbox come before the key checks.
        BadDocument{"TypeBeforeKey",
                    [](json& d) {
                      d["mailboxes"]["not-a-uuid"] = json::array();
                      d["mailboxes"][kPane] = 5;
                    },
                    kState}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ContextRestartState, SyntaxErrorsKeepTheParsersError) {
  EXPECT_EQ(decodeFailure("{\"schema\":"), "parse error");
}

TEST(ContextRestartState, ReadsUpToItsBoundAndRefusesOneByteMore) {
  std::string text = validDocument().dump();
  text.append(ContextRestartState::maximumBytes - text.size(), ' ');
  EXPECT_EQ(decodeFailure(text), "");
  text.push_back(' ');
  EXPECT_EQ(decodeFailure(text), kState);
}

TEST(ContextRestartState, RefusesToWritePastItsBound) {
  ContextRestartState state;
  const std::string big(ContextRestartState::maximumBytes / 2, 'x');
  state.mailboxes[UUID::make()] = {json{{"text", big}}, json{{"text", big}}};
  try {
    state.encode();
    FAIL();
  } catch (const WorkspaceContextError& e) {
    EXPECT_EQ(e.description(), "MCP handoff state exceeds its bound.");
  }
}

TEST(ContextRestartState, RefusesNestingDeeperThanItsBound) {
  auto nested = [](int depth) {
    json d = validDocument();
    std::string value(depth, '[');
    value.append(depth, ']');
    std::string text = d.dump();
    // A message holding `depth` nested arrays below the document, mailboxes, mailbox and message.
    const std::string marker = "\"hi\"";
    text.replace(text.find(marker), marker.size(), value);
    return text;
  };
  EXPECT_EQ(decodeFailure(nested(ContextRestartState::maximumDepth - 4)), "");
  EXPECT_EQ(decodeFailure(nested(100000)), kState);
}

}  // namespace
}  // namespace vesk
