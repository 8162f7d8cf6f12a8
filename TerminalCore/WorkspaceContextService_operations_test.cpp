// Every operation of the agent bridge against panes of real shells: argument tables with their
// messages and limits, idempotent writes, mailboxes across a restart, and end-to-end runs in
// which output the shells printed is read back and agent input reaches them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "TerminalCore/BrivantEngine.h"
#include "TerminalCore/TerminalSession.h"
#include "TerminalCore/TerminalSession_test_util.h"
#include "TerminalCore/TerminalWorkspace.h"
#include "TerminalCore/WorkspaceContextService.h"
#include "platform/base64.h"

namespace vesk {
namespace {

using nlohmann::json;
using test::FakeEngine;
using test::settle;
using test::waitFor;
using namespace std::chrono_literals;

// These constants repeat the service's texts in full and are compared with the replies byte for
// byte, so rewording a message there means changing it here too.
const char* const kStale =
    "The requested pane or tab no longer exists. Refresh the workspace; IDs are never reused.";
const char* const kUnknown = "Unknown method or missing bounded request_id for a write.";
const char* const kRevision =
    "Use expected_input_revision from a fresh read_output or get_context.";
const char* const kChanged =
    "Input changed after the last read. Read output again and use its new input_revision.";
const char* const kBusy =
    "The pane is not at a verified empty shell prompt. Use send_text for interactive programs or "
    "shells without tracking.";
const char* const kCommandText =
    "Commands must be one nonempty line without control characters, at most 16 KiB.";
const char* const kAgentText =
    "Text must be at most 16 KiB without terminal control characters. Use send_keys for keys.";
const char* const kLabel = "task (512 bytes) and owner (160 bytes) must be plain single-line text.";
// The dash between the two numbers is an en dash, as in the service; a plain hyphen would not
// match.
const char* const kMessage = "Message text must contain 1–4096 UTF-8 bytes.";
const char* const kHistory = "Output history starts when MCP is enabled.";
const char* const kReused = "request_id was already used for different arguments.";
const char* const kCrossed =
    "This request crossed an app restart. Inspect current state before sending a new request.";

// Makes strings of an exact byte length, so that a limit can be tested at its last accepted value
// and one past it.
std::string x(size_t n, char c = 'x') { return std::string(n, c); }

json request(std::string method, json arguments) {
  return {{"method", std::move(method)}, {"arguments", std::move(arguments)}};
}

// "code: message" of a failure reply, or "ok".
std::string outcome(const json& reply) {
  // A reply without "ok" counts as a failure, so a malformed reply cannot pass as a success.
  if (reply.value("ok", false)) return "ok";
  return reply["error"]["code"].get<std::string>() + ": " +
         reply["error"]["message"].get<std::string>();
}

// A pane whose shell echoes its input (a real /bin/sh on a PTY) into a recording engine whose
// activity the test sets.
struct EchoPane {
  // Declared before `session`, whose initializer uses it: members are initialized in the order of
  // their declaration.
  std::shared_ptr<FakeEngine> fake = std::make_shared<FakeEngine>();
  std::shared_ptr<TerminalSession> session = TerminalSession::create({80, 24}, fake);

  explicit EchoPane(bool history) {
    // Set before start(), or the shell's first output would be missing from the history.
    if (history) session->setOutputHistory(TerminalOutputHistory(1 << 20));
    session->start(test::echoShell());
    // The shell prints READY once it runs. Clearing the record after that leaves `fed` with just
    // what the test itself causes, while the history of a pane that has one still holds those six
    // bytes.
    EXPECT_TRUE(waitFor([&] { return fake->fed.find("READY\n") != std::string::npos; }));
    fake->fed.clear();
  }
  // Closing finishes later, through a callback that writes to the local `closed`, so the
  // destructor waits for it before that variable goes away.
  ~EchoPane() {
    bool closed = false;
    session->close([&] { closed = true; });
    waitFor([&] { return closed; });
  }
};

// Two echo panes in two tabs; A keeps an output history and sits at a prompt, B has neither.
class EchoWorkspace : public testing::Test {
 protected:
  EchoPane a{true};
  EchoPane b{false};
  // Made once per fixture, because panes() builds its ContextPane objects anew on every call and a
  // tab's id has to stay the same between requests.
  UUID tabA = UUID::make();
  UUID tabB = UUID::make();
  // Further panes a test offers after A and B. Clearing it makes them vanish from the service's
  // view, as if they had been closed.
  std::vector<ContextPane> extra;
  // The lambda is called per request, so a change to `extra` shows at the next one. Without a
  // directory and an action, coordination and workspace requests are refused.
  WorkspaceContextService service{[this] { return panes(); }, std::nullopt, {}};

  // With A at a prompt, execute is accepted there; B is left as it is, and the same command gets
  // pane_busy.
  EchoWorkspace() { a.fake->currentActivity.state = TerminalActivity::State::prompt; }

  std::vector<ContextPane> panes() const {
    std::vector<ContextPane> list = {ContextPane(a.session, tabA, "one", 1, "shell", 1),
                                     ContextPane(b.session, tabB, "two", 2, "shell", 1)};
    list.insert(list.end(), extra.begin(), extra.end());
    return list;
  }

  // Replaces the placeholders $A, $TA, $B and $TB by the panes' and tabs' ids and $REV by A's
  // input revision, anywhere in `value`.
  json expand(json value) const {
    // A placeholder must be the whole string: "$A" is replaced, "to $A" is not.
    if (value.is_string()) {
      const auto& s = value.get_ref<const std::string&>();
      if (s == "$A") return a.session->id().string();
      if (s == "$B") return b.session->id().string();
      if (s == "$TA") return tabA.string();
      if (s == "$TB") return tabB.string();
      // Becomes a JSON number, not a string, since the service refuses a revision given as text.
      if (s == "$REV") return a.session->inputRevision();
      return value;
    }
    // Walks arrays and objects alike. Iterating an object visits its values, so keys are left
    // alone.
    if (value.is_structured())
      for (auto& item : value) item = expand(item);
    return value;
  }

  // Sends the request to A unless B is passed, overwriting a pane_id or tab_id already in the
  // arguments. Placeholders elsewhere, such as a message's recipient, are expanded on the way too.
  json on(std::string method, json arguments, const EchoPane* pane = nullptr) {
    arguments["pane_id"] = (pane == &b ? "$B" : "$A");
    arguments["tab_id"] = (pane == &b ? "$TB" : "$TA");
    return service.handle(expand(request(std::move(method), std::move(arguments))));
  }
};

struct OperationCase {
  const char* name;
  const char* method;
  json arguments;       // with placeholders; names its target itself
  std::string outcome;  // "ok" or "code: message"
};

// GoogleTest finds this by its argument's namespace and prints the case's name on a failure;
// without it, it would fall back to dumping the struct's bytes.
void PrintTo(const OperationCase& c, std::ostream* os) { *os << c.name; }

// Each table row gets its own fixture with two new shells, so it starts at revision 0 with no
// receipts, and rows can share the id "req-1".
class Operation : public EchoWorkspace, public testing::WithParamInterface<OperationCase> {};

TEST_P(Operation, AnswersAsItsArgumentsSay) {
  const OperationCase& c = GetParam();
  const json reply = service.handle(expand(request(c.method, c.arguments)));
  EXPECT_EQ(outcome(reply), c.outcome) << reply.dump();
  // Accepted cases end here; the tests further down look at what they do to the shells and
  // mailboxes.
  if (c.outcome == "ok") return;
  // A refused request changes nothing: no input reached a shell and no message was numbered.
  settle(20ms);
  // The shells echo their input, so text that wrongly got through would show up here after the
  // short wait above.
  EXPECT_EQ(a.fake->fed, "");
  EXPECT_EQ(b.fake->fed, "");
  EXPECT_EQ(a.session->inputRevision(), 0u);
  EXPECT_EQ(service.sequence(), 0u);
}

// Fills in pane A as the target. A null argument, as write({}) passes, becomes an object at the
// first assignment by key.
json target(json arguments = json::object()) {
  arguments["pane_id"] = "$A";
  arguments["tab_id"] = "$TA";
  return arguments;
}

// Adds what the service demands of a write on top of the target: a request id, which tests sending
// several writes choose themselves.
json write(json arguments, std::string id = "req-1") {
  arguments = target(std::move(arguments));
  arguments["request_id"] = std::move(id);
  return arguments;
}

std::string err(const char* code, const char* message) {
  return std::string(code) + ": " + message;
}

const std::string kInvalid = "invalid_request";

std::vector<std::string> keys(size_t n) { return std::vector<std::string>(n, "ENTER"); }

// Ids are placeholders because the panes do not exist yet when the table is built. Limits come in
// pairs, such as 16384 bytes accepted and 16385 refused. Some rows fix the order of checks: a
// stale revision is reported before bad text, but an unknown key name before a stale revision. 2
// to the power of 64 is refused as a value, while the largest 64-bit number is a valid revision
// that merely does not match.
const OperationCase kOperationCases[] = {
    // Targets.
    {"GetContext", "get_context", target(), "ok"},
    {"WrongTab",
     "get_context",
     {{"pane_id", "$A"}, {"tab_id", "$TB"}},
     err("stale_target", kStale)},
    {"NoTab", "get_context", {{"pane_id", "$A"}}, err("stale_target", kStale)},
    {"NumericPane",
     "get_context",
     {{"pane_id", 1}, {"tab_id", "$TA"}},
     err("stale_target", kStale)},
    {"PaneInBraces",
     "get_context",
     {{"pane_id", "{x}"}, {"tab_id", "$TA"}},
     err("stale_target", kStale)},
    {"UnknownMethod", "get_contexts", target(), err("invalid_request", kUnknown)},
    {"UnknownMethodWithRequestID", "get_contexts", write({}), err("invalid_request", kUnknown)},
    // Reads.
    {"ReadOutput", "read_output", target(), "ok"},
    {"ReadHistory", "read_history", target({{"after_cursor", 4}}), "ok"},
    {"ReadHistoryStringCursor", "read_history", target({{"after_cursor", "4"}}), "ok"},
    {"ReadHistoryWithout",
     "read_history",
     {{"pane_id", "$B"}, {"tab_id", "$TB"}},
     err("invalid_request", kHistory)},
    {"ReadMessages", "read_messages", target({{"after_sequence", 1e20}}), "ok"},
    // Request ids of writes.
    {"NoRequestID", "execute", target({{"command", "ls"}}), err("invalid_request", kUnknown)},
    {"EmptyRequestID", "execute", write({{"command", "ls"}}, ""), err("invalid_request", kUnknown)},
    {"RequestID129", "execute", write({{"command", "ls"}}, x(129)),
     err("invalid_request", kUnknown)},
    {"RequestID128", "execute", write({{"command", "ls"}}, x(128)), "ok"},
    {"NumericRequestID", "execute", target({{"command", "ls"}, {"request_id", 7}}),
     err("invalid_request", kUnknown)},
    // execute.
    {"Execute", "execute", write({{"command", "ls"}}), "ok"},
    {"ExecuteNoCommand", "execute", write({}), err("invalid_request", "command is required.")},
    {"ExecuteNumericCommand", "execute", write({{"command", 5}}),
     err("invalid_request", "command is required.")},
    {"ExecuteTwoLines", "execute", write({{"command", "ls\n"}}),
     err("invalid_request", kCommandText)},
    {"ExecuteEmpty", "execute", write({{"command", ""}}), err("invalid_request", kCommandText)},
    {"Execute16384", "execute", write({{"command", x(16384)}}), "ok"},
    {"Execute16385", "execute", write({{"command", x(16385)}}),
     err("invalid_request", kCommandText)},
    {"ExecuteNotAtPrompt",
     "execute",
     {{"pane_id", "$B"}, {"tab_id", "$TB"}, {"request_id", "r"}, {"command", "ls"}},
     err("pane_busy", kBusy)},
    // send_text: the revision first.
    {"Text", "send_text", write({{"expected_input_revision", "$REV"}, {"text", "hi"}}), "ok"},
    {"TextRevisionAsDouble", "send_text", write({{"expected_input_revision", 0.0}, {"text", "hi"}}),
     "ok"},
    {"TextNoRevision", "send_text", write({{"text", "hi"}}), err("invalid_request", kRevision)},
    {"TextRevisionTrue", "send_text", write({{"expected_input_revision", true}, {"text", "hi"}}),
     err("invalid_request", kRevision)},
    {"TextRevisionNegative", "send_text", write({{"expected_input_revision", -1}, {"text", "hi"}}),
     err("invalid_request", kRevision)},
    {"TextRevisionFraction", "send_text", write({{"expected_input_revision", 2.5}, {"text", "hi"}}),
     err("invalid_request", kRevision)},
    {"TextRevisionString", "send_text", write({{"expected_input_revision", "0"}, {"text", "hi"}}),
     err("invalid_request", kRevision)},
    // Whole numbers past 64 bits are refused like any other invalid value.
    {"TextRevision1e20", "send_text", write({{"expected_input_revision", 1e20}, {"text", "hi"}}),
     err("invalid_request", kRevision)},
    {"TextRevision2To64", "send_text",
     write({{"expected_input_revision", 18446744073709551616.0}, {"text", "hi"}}),
     err("invalid_request", kRevision)},
    {"TextRevisionLargest", "send_text",
     write({{"expected_input_revision", UINT64_MAX}, {"text", "hi"}}),
     err("input_changed", kChanged)},
    {"TextStaleRevision", "send_text", write({{"expected_input_revision", 1}, {"text", "hi"}}),
     err("input_changed", kChanged)},
    {"TextBadRevisionBeforeNoText", "send_text", write({{"expected_input_revision", -1}}),
     err("invalid_request", kRevision)},
    {"TextMissing", "send_text", write({{"expected_input_revision", "$REV"}}),
     err("invalid_request", "text is required.")},
    {"TextNumeric", "send_text", write({{"expected_input_revision", "$REV"}, {"text", 3}}),
     err("invalid_request", "text is required.")},
    {"TextWithCR", "send_text", write({{"expected_input_revision", "$REV"}, {"text", "a\rb"}}),
     err("invalid_request", kAgentText)},
    {"TextStaleAndInvalid", "send_text", write({{"expected_input_revision", 9}, {"text", "\033"}}),
     err("input_changed", kChanged)},
    {"Text16384", "send_text", write({{"expected_input_revision", "$REV"}, {"text", x(16384)}}),
     "ok"},
    {"Text16385", "send_text", write({{"expected_input_revision", "$REV"}, {"text", x(16385)}}),
     err("invalid_request", kAgentText)},
    {"TextEmptySubmitString", "send_text",
     write({{"expected_input_revision", "$REV"}, {"text", ""}, {"submit", "yes"}}),
     err("invalid_request", kAgentText)},
    {"TextEmptySubmitted", "send_text",
     write({{"expected_input_revision", "$REV"}, {"text", ""}, {"submit", true}}), "ok"},
    // send_keys.
    {"Keys", "send_keys", write({{"expected_input_revision", "$REV"}, {"keys", {"ctrl+c"}}}), "ok"},
    {"KeysNoRevision", "send_keys", write({{"keys", "ENTER"}}), err("invalid_request", kRevision)},
    {"KeysAsString", "send_keys", write({{"expected_input_revision", "$REV"}, {"keys", "ENTER"}}),
     err("invalid_request", "keys is required.")},
    {"KeysNotStrings", "send_keys", write({{"expected_input_revision", "$REV"}, {"keys", {1}}}),
     err("invalid_request", "keys is required.")},
    {"KeysMissing", "send_keys", write({{"expected_input_revision", "$REV"}}),
     err("invalid_request", "keys is required.")},
    {"KeysNone", "send_keys", write({{"expected_input_revision", "$REV"}, {"keys", json::array()}}),
     err("invalid_request", "Send 1–16 named keys.")},
    {"Keys16", "send_keys", write({{"expected_input_revision", "$REV"}, {"keys", keys(16)}}), "ok"},
    {"Keys17", "send_keys", write({{"expected_input_revision", "$REV"}, {"keys", keys(17)}}),
     err("invalid_request", "Send 1–16 named keys.")},
    {"KeysMeta", "send_keys", write({{"expected_input_revision", "$REV"}, {"keys", {"META+A"}}}),
     err("invalid_request", "Supported key modifiers: CTRL, ALT, SHIFT.")},
    {"KeysUnknownBeforeStale", "send_keys",
     write({{"expected_input_revision", 5}, {"keys", {"c"}}}),
     err("invalid_request", "Unsupported named key: c")},
    {"KeysStale", "send_keys", write({{"expected_input_revision", 5}, {"keys", {"UP"}}}),
     err("input_changed", kChanged)},
    // set_context: limits apply before trimming.
    {"Label", "set_context", write({{"task", "review"}, {"owner", "agent"}}), "ok"},
    {"LabelTask512", "set_context", write({{"task", x(512)}, {"owner", ""}}), "ok"},
    {"LabelTask513", "set_context", write({{"task", x(513)}, {"owner", ""}}),
     err("invalid_request", kLabel)},
    {"LabelOwner160", "set_context", write({{"task", ""}, {"owner", x(160)}}), "ok"},
    {"LabelOwner161", "set_context", write({{"task", ""}, {"owner", x(161)}}),
     err("invalid_request", kLabel)},
    {"LabelPaddedPastLimit", "set_context",
     write({{"task", x(50, ' ') + x(500) + x(50, ' ')}, {"owner", ""}}),
     err("invalid_request", kLabel)},
    {"LabelSpacesOnly", "set_context", write({{"task", "   "}, {"owner", " a "}}), "ok"},
    {"LabelTab", "set_context", write({{"task", "a"}, {"owner", "a\tb"}}),
     err("invalid_request", kLabel)},
    {"LabelTrailingLineFeed", "set_context", write({{"task", "a\n"}, {"owner", ""}}),
     err("invalid_request", kLabel)},
    {"LabelZeroWidthJoiner", "set_context", write({{"task", "a\u200Db"}, {"owner", ""}}),
     err("invalid_request", kLabel)},
    {"LabelNoOwner", "set_context", write({{"task", "a"}}), err("invalid_request", kLabel)},
    {"LabelNumericTask", "set_context", write({{"task", 1}, {"owner", ""}}),
     err("invalid_request", kLabel)},
    // send_message.
    {"Message", "send_message", write({{"to_pane_id", "$B"}, {"to_tab_id", "$TB"}, {"text", "hi"}}),
     "ok"},
    {"MessageToSelf", "send_message",
     write({{"to_pane_id", "$A"}, {"to_tab_id", "$TA"}, {"text", "hi"}}), "ok"},
    {"Message4096", "send_message",
     write({{"to_pane_id", "$B"}, {"to_tab_id", "$TB"}, {"text", x(4096)}}), "ok"},
    {"Message4097", "send_message",
     write({{"to_pane_id", "$B"}, {"to_tab_id", "$TB"}, {"text", x(4097)}}),
     err("invalid_request", kMessage)},
    {"MessageEmpty", "send_message",
     write({{"to_pane_id", "$B"}, {"to_tab_id", "$TB"}, {"text", ""}}),
     err("invalid_request", kMessage)},
    {"MessageNumeric", "send_message",
     write({{"to_pane_id", "$B"}, {"to_tab_id", "$TB"}, {"text", 4}}),
     err("invalid_request", kMessage)},
    {"MessageRecipientWrongTab", "send_message",
     write({{"to_pane_id", "$B"}, {"to_tab_id", "$TA"}, {"text", "hi"}}),
     err("stale_target", kStale)},
    // The recipient is resolved before the text is looked at.
    {"MessageNoRecipient", "send_message", write({{"text", ""}}), err("stale_target", kStale)},
};

// Uses the row's name as the test's name, so names must be unique and made of letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Table, Operation, testing::ValuesIn(kOperationCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EchoWorkspace, ListsEveryPaneUpTo128) {
  // Sent through dump() and parse() once, as a transport would, which also shows that the reply
  // can be serialized.
  json listed = json::parse(service.handle(request("list_panes", json::object())).dump());
  ASSERT_EQ(listed["result"]["panes"].size(), 2u);
  // The snapshot comes from a newly built pane object, so listing has to describe the session
  // itself and not some state of the list.
  EXPECT_EQ(listed["result"]["panes"][0], panes()[0].snapshot());
  EXPECT_EQ(listed["result"]["panes"][1]["pane_id"], b.session->id().string());
  EXPECT_EQ(listed["result"]["has_more"], false);

  // Two panes and 126 more make 128, the most that are listed, so has_more must still be false.
  for (int i = 0; i < 126; i++)
    extra.emplace_back(TerminalSession::create({10, 2}, std::make_shared<FakeEngine>()), tabB,
                       "two", 2, "extra", i + 2);
  listed = service.handle(request("list_panes", json::object()));
  EXPECT_EQ(listed["result"]["panes"].size(), 128u);
  EXPECT_EQ(listed["result"]["has_more"], false);
  // The 129th pane: the list keeps its length and has_more turns true.
  extra.emplace_back(TerminalSession::create({10, 2}, std::make_shared<FakeEngine>()), tabB, "two",
                     2, "extra", 200);
  listed = service.handle(request("list_panes", json::object()));
  EXPECT_EQ(listed["result"]["panes"].size(), 128u);
  EXPECT_EQ(listed["result"]["has_more"], true);
  // Panes past the first 128 are not listed but can still be named.
  EXPECT_EQ(outcome(service.handle(request(
                "get_context",
                {{"pane_id", extra.back().session()->id().string()}, {"tab_id", tabB.string()}}))),
            "ok");
}

TEST_F(EchoWorkspace, AcceptsPaneIdsInEitherLetterCase) {
  // The id is sent in lower case, but the reply must carry it as the session writes it, not as the
  // request did.
  std::string lower = a.session->id().string();
  for (auto& c : lower) c = static_cast<char>(std::tolower(c));
  const json reply =
      service.handle(request("get_context", {{"pane_id", lower}, {"tab_id", tabA.string()}}));
  EXPECT_EQ(reply["result"]["pane_id"], a.session->id().string());
}

// A frame of `rows` rows of `cells` per row.
struct FrameEngine : FakeEngine {
  // One string per screen row; frame() turns each of its characters into a cell of its own.
  std::vector<std::string> rowTexts;
  bool fail = false;
  TerminalFrame frame() override {
    // Stands for an engine that cannot deliver its screen; the exception has to come out of the
    // service as an error reply.
    if (fail) throw TerminalError::engine("frame");
    std::vector<TerminalCell> cells;
    for (size_t row = 0; row < rowTexts.size(); row++)
      for (char c : rowTexts[row])
        cells.emplace_back(0, static_cast<int>(row), std::string(1, c), 1, 0, 0, 0);
    // The frame is as high as there are rows. Its text joins them with line feeds, none after the
    // last, which the byte counts in the test below rely on.
    return TerminalFrame{TerminalSize(1000, static_cast<int>(rowTexts.size())),
                         std::move(cells),
                         0,
                         0,
                         true,
                         0,
                         0,
                         0,
                         false};
  }
};

TEST_F(EchoWorkspace, ReadOutputKeepsTheLast32KiBAndReportsEngineFailures) {
  auto engine = std::make_shared<FrameEngine>();
  auto session = TerminalSession::create({80, 24}, engine);
  extra.emplace_back(session, tabA, "one", 1, "frames", 9);
  auto read = [&] {
    return service.handle(
        request("read_output", {{"pane_id", session->id().string()}, {"tab_id", tabA.string()}}));
  };

  // The engine has no rows yet. Comparing the whole object also catches a field too many.
  json reply = read();
  EXPECT_EQ(reply["result"], (json{{"pane_id", session->id().string()},
                                   {"text", ""},
                                   {"input_revision", 0},
                                   {"scope", "current viewport"},
                                   {"truncated", false},
                                   {"untrusted", true}}));

  // 40 rows of 1000 bytes: 40039 bytes with the line feeds.
  engine->rowTexts.assign(40, x(1000));
  // Four letters and 996 fillers keep the row at 1000 bytes. The kept part starts at byte 7271, so
  // the mark in the first row must be gone.
  engine->rowTexts[0] = "HEAD" + x(996);
  reply = read();
  EXPECT_EQ(reply["result"]["truncated"], true);
  EXPECT_EQ(reply["result"]["text"].get<std::string>().size(), 32768u);
  EXPECT_EQ(reply["result"]["text"].get<std::string>().find("HEAD"), std::string::npos);

  // Exactly 32768 bytes is not truncated.
  engine->rowTexts.assign(1, x(1000));
  // Gives 33 rows. The first 32 take 1001 bytes each with their line feed, 32032 in all, which
  // leaves 736 bytes for the last row, the one without a line feed.
  engine->rowTexts.resize(33, x(1000));
  engine->rowTexts.back() = x(32768 - 32 * 1001);
  reply = read();
  EXPECT_EQ(reply["result"]["truncated"], false);
  EXPECT_EQ(reply["result"]["text"].get<std::string>().size(), 32768u);

  // The error thrown inside frame() comes back as an ordinary failure reply with the engine's own
  // description.
  engine->fail = true;
  EXPECT_EQ(outcome(read()), "invalid_request: Terminal engine failed: frame.");
}

// Cells carry whole graphemes: 16385 two-byte characters and "z", 32771 bytes in all.
struct Utf8Engine : FakeEngine {
  TerminalFrame frame() override {
    std::vector<TerminalCell> cells;
    // The characters share row 0, so no line feed adds to the count: 32770 bytes here, and one
    // more below.
    for (int i = 0; i < 16385; i++) cells.emplace_back(i, 0, "\u00E9", 1, 0, 0, 0);
    // The single byte makes the total odd. The cut then falls at byte 3, in the middle of the
    // second character; an even total would cut between two characters and test nothing.
    cells.emplace_back(0, 0, "z", 1, 0, 0, 0);
    return TerminalFrame{TerminalSize(1000, 1), std::move(cells), 0, 0, true, 0, 0, 0, false};
  }
};

TEST_F(EchoWorkspace, ReadOutputReplacesACutCharacterAtTheStart) {
  auto utf8 = std::make_shared<Utf8Engine>();
  auto cut = TerminalSession::create({80, 24}, utf8);
  extra.emplace_back(cut, tabA, "one", 1, "cut", 10);
  const json reply = service.handle(
      request("read_output", {{"pane_id", cut->id().string()}, {"tab_id", tabA.string()}}));
  // Three bytes are left out: the whole first character and half of the second. The third must
  // follow the replacement intact.
  const std::string text = reply["result"]["text"];
  // The last 32768 bytes start with the second byte of a character, which becomes U+FFFD.
  EXPECT_TRUE(text.starts_with("\uFFFD\u00E9")) << text.substr(0, 8);
  // The end of the screen is untouched; only the start of the kept part is repaired.
  EXPECT_TRUE(text.ends_with("\u00E9z"));
  EXPECT_EQ(reply["result"]["truncated"], true);
}

TEST_F(EchoWorkspace, ReadHistoryPagesWhatTheShellPrinted) {
  const json first = on("read_history", json::object());
  ASSERT_EQ(outcome(first), "ok");
  // The history started before the shell did, so it holds the shell's first words.
  EXPECT_EQ(first["result"]["text"], "READY\n");
  // The same page also carries its raw bytes in base64, which must decode to exactly what the text
  // shows.
  EXPECT_EQ(base64Decode(first["result"]["data_base64"].get<std::string>()),
            (std::vector<uint8_t>{'R', 'E', 'A', 'D', 'Y', '\n'}));
  // The cursor counts bytes from the start of the history: five letters and a line feed make 6.
  // Starting after 4 leaves "Y" and the line feed.
  EXPECT_EQ(first["result"]["next_cursor"], 6);
  const json tail = on("read_history", {{"after_cursor", 4}});
  EXPECT_EQ(tail["result"]["text"], "Y\n");
  // A cursor that does not fit is treated as no cursor: the oldest retained byte.
  EXPECT_EQ(on("read_history", {{"after_cursor", 1e20}})["result"]["text"], "READY\n");
  EXPECT_EQ(on("read_history", {{"after_cursor", -3}})["result"]["text"], "READY\n");
}

TEST_F(EchoWorkspace, TextKeysAndCommandsReachTheShell) {
  // The first input moves A's revision from 0 to 1, the value the send_text below must name. The
  // command reaches the shell with a carriage return after it.
  EXPECT_EQ(outcome(on("execute", write({{"command", "ls -l"}}, "c1"))), "ok");
  ASSERT_TRUE(waitFor([&] { return a.fake->fed == "ls -l\r"; }));

  // The text holds a tab and a line feed, both allowed, and asks for Return after it.
  const json text =
      on("send_text",
         write({{"expected_input_revision", 1}, {"text", "a\tb\n"}, {"submit", true}}, "t1"));
  ASSERT_EQ(outcome(text), "ok");
  // The reply names revision 2, already counting this input, which is what send_keys uses below.
  EXPECT_EQ(text["result"], (json{{"pane_id", a.session->id().string()},
                                  {"request_id", "t1"},
                                  {"state", "submitted"},
                                  {"input_revision", 2}}));
  // "ls -l" and its carriage return are 6 bytes, so this waits for the first byte beyond them; the
  // pause after it lets the rest arrive.
  ASSERT_TRUE(waitFor([&] { return a.fake->fed.size() > 6; }));
  settle(30ms);
  // The text arrives as one paste, and submit follows as the press and release of a key outside
  // it, so the line feed within the text is not what submits it.
  EXPECT_EQ(a.fake->fed, "ls -l\r[paste a\tb\n]<36,0,0,down><36,0,0,up>");

  a.fake->fed.clear();
  const json keysReply =
      on("send_keys", write({{"expected_input_revision", 2}, {"keys", {"ctrl+c", "UP"}}}, "k1"));
  ASSERT_EQ(outcome(keysReply), "ok");
  // Two keys in one request move the revision on by one, not by two.
  EXPECT_EQ(keysReply["result"]["input_revision"], 3);
  ASSERT_TRUE(waitFor([&] { return a.fake->fed.size() >= 40; }));
  // Both names become a press and a release, in the order of the request; the lower-case "ctrl+c"
  // is understood as well.
  EXPECT_EQ(a.fake->fed, "<8,2,99,down><8,2,99,up><126,0,0,down><126,0,0,up>");
}

TEST_F(EchoWorkspace, ExecuteRepliesWithItsInstructions) {
  const json reply = on("execute", write({{"command", "make"}}, "c1"));
  // Unlike the replies to send_text and send_keys, this one carries no input_revision; the agent
  // is sent to read the pane instead.
  EXPECT_EQ(reply["result"],
            (json{{"pane_id", a.session->id().string()},
                  {"request_id", "c1"},
                  {"state", "submitted"},
                  {"instructions",
                   "Submission is not command completion. Poll get_context/read_output for "
                   "results; do not resubmit with a new request_id after a timeout."}}));
  // The shell has had input since its prompt: a second command is refused.
  EXPECT_EQ(outcome(on("execute", write({{"command", "make"}}, "c2"))), err("pane_busy", kBusy));
}

TEST_F(EchoWorkspace, SetContextTrimsAndStoresTheLabel) {
  int changes = 0;
  a.session->setOnContextChange([&] { changes++; });
  // The padding goes before the label is stored, and an empty owner is accepted.
  const json reply = on("set_context", write({{"task", "  fix the build  "}, {"owner", ""}}));
  // The context is the pane's own description after the change, which is why it also holds
  // "access", a field the request did not send.
  EXPECT_EQ(reply["result"],
            (json{{"pane_id", a.session->id().string()},
                  {"request_id", "req-1"},
                  {"context", {{"task", "fix the build"}, {"owner", ""}, {"access", "control"}}}}));
  EXPECT_EQ(a.session->context().task, "fix the build");
  // One write must notify the application once, although both labels were set.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(on("get_context", json::object())["result"]["context"]["task"], "fix the build");
}

TEST_F(EchoWorkspace, ARepeatedWriteIsAnsweredFromItsReceipt) {
  // Names revision 0, which is right for a new pane and out of date after the first send.
  const json send = write({{"expected_input_revision", 0}, {"text", "once"}}, "same");
  const json first = on("send_text", send);
  ASSERT_EQ(outcome(first), "ok");
  ASSERT_TRUE(waitFor([&] { return a.fake->fed == "[paste once]"; }));
  // Input moved the revision on, but the replay neither checks nor types again.
  a.session->insertText("!");
  const json second = on("send_text", send);
  // The whole reply is repeated, down to the revision of that time: it says 1 while the session
  // has moved on to 2.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second["result"]["input_revision"], 1);
  settle(30ms);
  // The pane shows the agent's text once, followed by the character typed in between.
  EXPECT_EQ(a.fake->fed, "[paste once]!");
  EXPECT_EQ(a.session->inputRevision(), 2u);

  // Other text, an extra top-level key, or the id reused by another write anywhere conflict.
  EXPECT_EQ(
      outcome(on("send_text", write({{"expected_input_revision", 0}, {"text", "twice"}}, "same"))),
      err("invalid_request", kReused));
  // Same method, same arguments, one more key beside them: still a different request, because the
  // whole of it is compared.
  json extraKey = expand(request("send_text", target(send)));
  extraKey["trace"] = "x";
  EXPECT_EQ(outcome(service.handle(extraKey)), err("invalid_request", kReused));
  // Another method on another pane with the same id: ids are shared by the whole service, not kept
  // per pane.
  EXPECT_EQ(outcome(service.handle(expand(request("set_context", {{"pane_id", "$B"},
                                                                  {"tab_id", "$TB"},
                                                                  {"request_id", "same"},
                                                                  {"task", ""},
                                                                  {"owner", ""}})))),
            err("invalid_request", kReused));
  settle(30ms);
  EXPECT_EQ(a.fake->fed, "[paste once]!");
}

TEST_F(EchoWorkspace, AFailedWriteStoresNoReceipt) {
  EXPECT_EQ(outcome(on("execute", write({}, "fixme"))),
            err(kInvalid.c_str(), "command is required."));
  // Had the failure been stored, these different arguments would be refused as a reused id.
  EXPECT_EQ(outcome(on("execute", write({{"command", "pwd"}}, "fixme"))), "ok");
  ASSERT_TRUE(waitFor([&] { return a.fake->fed == "pwd\r"; }));
}

TEST_F(EchoWorkspace, ARetryToAClosedPaneIsStaleNotReplayed) {
  auto engine = std::make_shared<FakeEngine>();
  auto session = TerminalSession::create({10, 2}, engine);
  extra.emplace_back(session, tabB, "two", 2, "gone", 3);
  // Written with real ids, since it goes straight to handle() without the placeholders being
  // expanded.
  const json label = request("set_context", {{"pane_id", session->id().string()},
                                             {"tab_id", tabB.string()},
                                             {"request_id", "l"},
                                             {"task", "t"},
                                             {"owner", "o"}});
  EXPECT_EQ(outcome(service.handle(label)), "ok");
  // Both calls are answered from the receipt of the first one, as long as the pane is offered.
  EXPECT_EQ(service.handle(label), service.handle(label));
  extra.clear();
  // The receipt is still there, but the target is looked up first and is gone.
  EXPECT_EQ(outcome(service.handle(label)), err("stale_target", kStale));
}

TEST_F(EchoWorkspace, After129WritesTheFirstRunsAgain) {
  // Ids id0 to id128 make 129 receipts, one more than are kept, so id0 is pushed out by the last
  // write.
  for (int i = 0; i <= 128; i++)
    ASSERT_EQ(outcome(on("set_context", write({{"task", std::to_string(i)}, {"owner", ""}},
                                              "id" + std::to_string(i)))),
              "ok");
  // id1 still has its receipt, so the write is replayed and the label stays at the loop's last
  // value. The arguments must match the loop's, or this would be a conflict. It also has to come
  // before id0, whose new receipt pushes id1 out.
  on("set_context", write({{"task", "1"}, {"owner", ""}}, "id1"));
  EXPECT_EQ(a.session->context().task, "128");
  // id0 is unknown by now and runs as a new write, which the changed label shows.
  on("set_context", write({{"task", "0"}, {"owner", ""}}, "id0"));
  EXPECT_EQ(a.session->context().task, "0");
}

// Names just the recipient; the sender is the target of the request, which on() fills in.
json message(const char* to, const char* toTab, std::string text, std::string id) {
  return {{"to_pane_id", to},
          {"to_tab_id", toTab},
          {"text", std::move(text)},
          {"request_id", std::move(id)}};
}

TEST_F(EchoWorkspace, MessagesAreNumberedAcrossMailboxes) {
  a.session->setContext({"", "agent-a"});
  const json sent = on("send_message", message("$B", "$TB", "one", "m1"));
  EXPECT_EQ(sent["result"],
            (json{{"pane_id", a.session->id().string()},
                  {"request_id", "m1"},
                  {"state", "queued"},
                  {"sequence", 1},
                  {"instructions",
                   "This is a mailbox message, not terminal input. The receiving AI must poll "
                   "read_messages; it is not automatically awakened."}}));
  // Sent from B to A. It takes number 2, so B's own mailbox will skip from 1 to 3.
  on("send_message", message("$A", "$TA", "two", "m2"), &b);
  // A replay queues nothing; a failed message takes no number.
  EXPECT_EQ(on("send_message", message("$B", "$TB", "one", "m1")), sent);
  EXPECT_EQ(outcome(on("send_message", message("$B", "$TB", "", "m3"))),
            err(kInvalid.c_str(), kMessage));
  // Number 3 shows that neither the replay nor the refused message used one up.
  EXPECT_EQ(on("send_message", message("$B", "$TB", "three", "m4"))["result"]["sequence"], 3);

  const json inboxB = on("read_messages", json::object(), &b)["result"];
  ASSERT_EQ(inboxB["messages"].size(), 2u);
  const json& m = inboxB["messages"][0];
  // Pins the number of fields, so one added to the message has to be added to this test as well.
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(m["sequence"], 1);
  EXPECT_EQ(m["from_pane_id"], a.session->id().string());
  EXPECT_EQ(m["from_tab_id"], tabA.string());
  EXPECT_EQ(m["owner"], "agent-a");
  EXPECT_EQ(m["text"], "one");
  // regex_match() must cover the whole string, so fractions of a second or a numeric time zone
  // would fail.
  EXPECT_TRUE(std::regex_match(m["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << m["timestamp"];
  EXPECT_EQ(inboxB["messages"][1]["sequence"], 3);
  EXPECT_EQ(inboxB["next_sequence"], 3);
  EXPECT_EQ(inboxB["oldest_sequence"], 1);
  EXPECT_EQ(inboxB["untrusted"], true);
  // after_sequence is exclusive: with 1, message 1 is left out and message 3 remains.
  EXPECT_EQ(on("read_messages", {{"after_sequence", 1}}, &b)["result"]["messages"].size(), 1u);

  const json inboxA = on("read_messages", json::object())["result"];
  EXPECT_EQ(inboxA["messages"][0]["sequence"], 2);
  // B has no owner set, and the field is then empty, not missing.
  EXPECT_EQ(inboxA["messages"][0]["owner"], "");
}

TEST_F(EchoWorkspace, AMessageCarriesItsSendersOwnerAsText) {
  // The byte 0xFF cannot occur in UTF-8, and dump() throws on such a string, so the service has to
  // repair it before the message is queued.
  a.session->setContext({"", "agent \xff"});  // set by the application, unchecked
  on("send_message", message("$B", "$TB", "one", "m1"));
  const json inbox = on("read_messages", json::object(), &b);
  EXPECT_NO_THROW((void)inbox.dump());
  EXPECT_EQ(inbox["result"]["messages"][0]["owner"], "agent \uFFFD");
}

TEST_F(EchoWorkspace, AMailboxKeepsItsNewest64) {
  // Of the 70 messages the first 6 are dropped, which makes number 7 the oldest one held.
  for (int i = 1; i <= 70; i++)
    on("send_message", message("$B", "$TB", std::to_string(i), "m" + std::to_string(i)));
  const json inbox = on("read_messages", {{"after_sequence", 0}}, &b)["result"];
  ASSERT_EQ(inbox["messages"].size(), 64u);
  EXPECT_EQ(inbox["oldest_sequence"], 7);
  EXPECT_EQ(inbox["messages"][0]["text"], "7");
  EXPECT_EQ(inbox["next_sequence"], 70);
  // A was sent nothing and has no mailbox: the list is empty and the oldest number null, but both
  // fields are present.
  const json empty = on("read_messages", json::object())["result"];
  EXPECT_EQ(empty["messages"], json::array());
  EXPECT_EQ(empty["oldest_sequence"], nullptr);
}

TEST_F(EchoWorkspace, MailboxesAndNumberingSurviveARestart) {
  on("send_message", message("$B", "$TB", "before", "m1"));
  on("send_message", message("$A", "$TA", "self", "m2"));
  on("send_message", message("$B", "$TB", "again", "m3"));
  const json before = on("read_messages", json::object(), &b)["result"];

  // Plays the application after its restart: a new service with no receipts of its own, offering
  // the same panes.
  WorkspaceContextService next([this] { return panes(); }, std::nullopt, {});
  next.importRestartState(service.exportRestartState());
  // Does what on() does, but for the new service and with real ids in place of the placeholders.
  auto onNext = [&](std::string method, json arguments, const EchoPane& pane) {
    arguments["pane_id"] = pane.session->id().string();
    arguments["tab_id"] = (&pane == &b ? tabB : tabA).string();
    return next.handle(expand(request(std::move(method), std::move(arguments))));
  };
  EXPECT_EQ(onNext("read_messages", json::object(), b)["result"], before);
  EXPECT_EQ(onNext("read_messages", json::object(), a)["result"]["messages"][0]["text"], "self");
  // The old run's ids are refused, new ones are numbered on.
  EXPECT_EQ(outcome(onNext("send_message", expand(message("$B", "$TB", "before", "m1")), a)),
            err(kInvalid.c_str(), kCrossed));
  // Three messages were numbered before the restart, so the next is 4. Starting again at 1 would
  // hide it from an agent that reads after 3.
  EXPECT_EQ(
      onNext("send_message", expand(message("$B", "$TB", "after", "m4")), a)["result"]["sequence"],
      4);
  const json after = onNext("read_messages", {{"after_sequence", 3}}, b)["result"];
  ASSERT_EQ(after["messages"].size(), 1u);
  EXPECT_EQ(after["messages"][0]["text"], "after");
  // The oldest number still belongs to a message from the first run, so old and new ones share one
  // mailbox.
  EXPECT_EQ(after["oldest_sequence"], 1);
}

TEST_F(EchoWorkspace, ImportedMessagesWithoutANumberAreSkipped) {
  // Written by hand, because messages queued by the service have a whole number. Here one has
  // none, one has 5, one has its number as text and one has the fraction 8.5.
  const json document = {{"schema", 1},
                         {"sequence", 9},
                         {"mailboxes",
                          {{b.session->id().string(),
                            {{{"text", "no number"}},
                             {{"sequence", 5}, {"text", "five"}},
                             {{"sequence", "7"}, {"text", "text number"}},
                             {{"sequence", 8.5}, {"text", "odd"}}}}}},
                         {"requests", json::array()}};
  const std::string text = document.dump();
  service.importRestartState({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  const json inbox = on("read_messages", {{"after_sequence", 5}}, &b)["result"];
  // After 5, number 5 itself is out, as are the message without a number and the one whose number
  // is text; 8.5 is a number above 5 and stays.
  ASSERT_EQ(inbox["messages"].size(), 1u);
  EXPECT_EQ(inbox["messages"][0]["text"], "odd");
  // The first message held has no number, and the service does not search on for one.
  EXPECT_EQ(inbox["oldest_sequence"], nullptr);
  EXPECT_EQ(inbox["next_sequence"], 9);
  // Without a cursor both messages with a real number come back, 5 and 8.5; the other two stay
  // hidden.
  EXPECT_EQ(on("read_messages", json::object(), &b)["result"]["messages"].size(), 2u);
}

TEST_F(EchoWorkspace, NumberingStopsAtTheLargestNumberInsteadOfStartingAgain) {
  const std::string text = json{
      {"schema", 1},
      {"sequence", UINT64_MAX - 1},
      {"mailboxes", json::object()},
      {"requests",
       json::array()}}.dump();
  service.importRestartState({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  EXPECT_EQ(on("send_message", message("$B", "$TB", "last", "m1"))["result"]["sequence"],
            UINT64_MAX);
  // One more would wrap round to 0, a number no reader would find after its cursor, so the message
  // is refused.
  EXPECT_EQ(outcome(on("send_message", message("$B", "$TB", "past", "m2"))),
            err(kInvalid.c_str(), "Message numbering is exhausted."));
  const json inbox = on("read_messages", json::object(), &b)["result"];
  // The refused message was not put in the mailbox either, and the numbering stays where it was.
  ASSERT_EQ(inbox["messages"].size(), 1u);
  EXPECT_EQ(inbox["next_sequence"], UINT64_MAX);
}

TEST_F(EchoWorkspace, MailboxesOfClosedPanesGoAtTheNextPaneRequest) {
  auto session = TerminalSession::create({10, 2}, std::make_shared<FakeEngine>());
  extra.emplace_back(session, tabB, "two", 2, "leaving", 3);
  // Uses the real ids of the extra pane, for which there are no placeholders; on() fills in A as
  // the sender.
  on("send_message", {{"to_pane_id", session->id().string()},
                      {"to_tab_id", tabB.string()},
                      {"text", "bye"},
                      {"request_id", "m1"}});
  on("send_message", message("$B", "$TB", "stays", "m2"));
  // From here on the provider no longer offers the pane, but the service learns of it only when it
  // next compares its mailboxes with the list.
  extra.clear();
  // Exported while still held: nothing has pruned it yet, and workspace-wide requests do not.
  service.handle(request("coordination", {{"operation", "rooms"}}));
  EXPECT_EQ(json::parse(service.exportRestartState())["mailboxes"].size(), 2u);
  // Any other request prunes, also one that then fails.
  EXPECT_EQ(outcome(service.handle(request("nonsense", json::object()))),
            err("stale_target", kStale));
  // The mailbox of the pane that is gone has been dropped, while B's stays.
  const json mailboxes = json::parse(service.exportRestartState())["mailboxes"];
  ASSERT_EQ(mailboxes.size(), 1u);
  EXPECT_TRUE(mailboxes.contains(b.session->id().string()));
  // Dropping a mailbox gives no numbers back: two messages were sent, so the next would be 3.
  EXPECT_EQ(json::parse(service.exportRestartState())["sequence"], 2);
}

// Real shells in real engines: a tab of two panes, each a prompting /bin/sh whose output the
// engine interprets, offered to the service as the application would.
class ShellWorkspace : public testing::Test {
 protected:
  // Created without an engine argument, unlike the sessions above, so the tests below read a
  // screen that was really interpreted.
  std::shared_ptr<TerminalSession> session = TerminalSession::create({80, 24});
  // Takes the session as its first pane and therefore has to be declared after it.
  std::shared_ptr<TerminalWorkspace> workspace = TerminalWorkspace::create(session);
  std::shared_ptr<TerminalSession> second;
  WorkspaceContextService service{[this] { return panes(); }, std::nullopt, {}};

  std::vector<ContextPane> panes() const {
    std::vector<ContextPane> list;
    // The list follows the tab's layout at the moment of the request, so a pane closed in the
    // workspace is gone from the next request on.
    for (const auto& pane : workspace->orderedSessions())
      list.emplace_back(pane, workspace->id(), "main", 1, "sh",
                        workspace->paneNumber(pane->id()).value_or(0));
    return list;
  }

  void SetUp() override {
    // The history must be in place before the shell starts, as a reader would otherwise miss its
    // first prompt.
    session->setOutputHistory(TerminalOutputHistory(1 << 20));
    session->start(test::promptingShell());
    // The tab is split only once the first shell is at its prompt. A failed ASSERT here also keeps
    // the test's body from running.
    ASSERT_TRUE(atNewPrompt(0));
    second = workspace->split(TerminalSplitAxis::columns, test::promptingShell());
    ASSERT_TRUE(waitFor([&] { return second->engine()->promptCheckpoints().isPrompt; }));
  }
  // Closing ends through a callback that writes to a local, so this waits for it before returning.
  void TearDown() override {
    bool closed = false;
    workspace->closeAll([&] { closed = true; });
    waitFor([&] { return closed; });
  }

  bool atNewPrompt(uint64_t after) {
    return waitFor([&] {
      const auto checkpoint = session->engine()->promptCheckpoints();
      // Being at a prompt is not enough: right after a command is sent, the old prompt may still
      // be reported. A generation above the one noted beforehand proves that a new prompt has
      // come.
      return checkpoint.isPrompt && checkpoint.generation > after;
    });
  }
  // Aims the request at the first pane; tests that need the second name it themselves and call the
  // service directly.
  json call(std::string method, json arguments = json::object()) {
    arguments["pane_id"] = session->id().string();
    arguments["tab_id"] = workspace->id().string();
    return service.handle(request(std::move(method), std::move(arguments)));
  }
  std::string screen() { return call("read_output")["result"]["text"]; }
  // Reads the screen again on each poll, since the shell's output arrives in its own time.
  bool screenShows(const std::string& needle) {
    return waitFor([&] { return screen().find(needle) != std::string::npos; });
  }
  // Asks through the service, as an agent would, so the number is the one a write must name at
  // that moment.
  uint64_t revision() { return call("get_context")["result"]["input_revision"]; }
};

TEST_F(ShellWorkspace, AnAgentRunsCommandsAndReadsWhatTheShellPrinted) {
  const json described = call("get_context")["result"];
  EXPECT_EQ(described["accepts_command"], true);
  EXPECT_EQ(described["activity"]["state"], "prompt");

  // Noted before the command goes out, so that the wait below cannot be satisfied by the prompt
  // already showing.
  uint64_t generation = session->engine()->promptCheckpoints().generation;
  // The shell does the sum, so 42 appears in the output but not in the echoed command line.
  ASSERT_EQ(outcome(call("execute", {{"command", "echo agent-$((6*7))"}, {"request_id", "c1"}})),
            "ok");
  ASSERT_TRUE(screenShows("\nagent-42"));
  ASSERT_TRUE(atNewPrompt(generation));
  settle();
  EXPECT_EQ(call("get_context")["result"]["accepts_command"], true);

  // The raw history holds the same output, escape sequences and all.
  std::string raw;
  // Pages through the history as an agent would, passing each page's next_cursor back, until a
  // page says that nothing is left.
  for (uint64_t cursor = 0;;) {
    const json page = call("read_history", {{"after_cursor", cursor}})["result"];
    const auto bytes = base64Decode(page["data_base64"].get<std::string>());
    raw.append(bytes->begin(), bytes->end());
    cursor = page["next_cursor"];
    if (!page["has_more"]) break;
  }
  // The raw bytes have a carriage return before the line feed, where the screen text shows a line
  // feed alone.
  EXPECT_NE(raw.find("agent-42\r\n"), std::string::npos);
  // The prompt's own mark, an OSC 133;A sequence ended by BEL, is kept in the history though it
  // does not show on the screen.
  EXPECT_NE(raw.find("\033]133;A\007$ "), std::string::npos);

  // Typed text with Return runs too, at the revision the agent last read.
  generation = session->engine()->promptCheckpoints().generation;
  // revision() is called while the request is being built, after the shell has returned to its
  // prompt, so it names the input state of that moment.
  const json typed = call("send_text", {{"text", "echo typed-$((2+3))"},
                                        {"submit", true},
                                        {"expected_input_revision", revision()},
                                        {"request_id", "t1"}});
  ASSERT_EQ(outcome(typed), "ok");
  ASSERT_TRUE(screenShows("\ntyped-5"));
  ASSERT_TRUE(atNewPrompt(generation));

  // Keys: text without Return, then ENTER.
  ASSERT_EQ(outcome(call("send_text", {{"text", "echo keyed-$((1+1))"},
                                       {"expected_input_revision", revision()},
                                       {"request_id", "t2"}})),
            "ok");
  // Waits until the text stands on the command line. Its sum is still unsolved there, which shows
  // that sending without submit ran nothing.
  ASSERT_TRUE(screenShows("echo keyed-$((1+1))"));
  ASSERT_EQ(outcome(call("send_keys", {{"keys", {"ENTER"}},
                                       {"expected_input_revision", revision()},
                                       {"request_id", "k1"}})),
            "ok");
  // The result appears only after ENTER, on a line of its own.
  EXPECT_TRUE(screenShows("\nkeyed-2"));
}

TEST_F(ShellWorkspace, CtrlCInterruptsARunningCommand) {
  const uint64_t generation = session->engine()->promptCheckpoints().generation;
  // The echo after the semicolon tells the two outcomes apart: it would print if only the sleep
  // had ended and the line had gone on.
  ASSERT_EQ(outcome(call("execute",
                         {{"command", "sleep 30; echo not-interrupted"}, {"request_id", "c1"}})),
            "ok");
  ASSERT_TRUE(screenShows("sleep 30"));
  // While the command runs there is no empty prompt, so another execute is refused; send_keys
  // below still gets through, as it needs just a current revision.
  EXPECT_EQ(outcome(call("execute", {{"command", "ls"}, {"request_id", "c2"}})),
            err("pane_busy", kBusy));
  ASSERT_EQ(outcome(call("send_keys", {{"keys", {"CTRL+C"}},
                                       {"expected_input_revision", revision()},
                                       {"request_id", "k1"}})),
            "ok");
  // A prompt newer than the one before the command shows that the shell has come back from it.
  ASSERT_TRUE(atNewPrompt(generation));
  settle(100ms);
  // The command line itself shows the words; only its output would start a line with them.
  EXPECT_EQ(screen().find("\nnot-interrupted"), std::string::npos);
}

TEST_F(ShellWorkspace, AStaleRevisionIsRefusedAfterTheUserTyped) {
  const uint64_t read = revision();
  // Typed by the user, not through the service; it moves the same revision that the agent has to
  // name.
  session->insertText("x");
  EXPECT_EQ(outcome(call("send_text",
                         {{"text", "y"}, {"expected_input_revision", read}, {"request_id", "t1"}})),
            err("input_changed", kChanged));
  // execute names no revision; it is refused because the typed character leaves the prompt no
  // longer empty.
  EXPECT_EQ(outcome(call("execute", {{"command", "ls"}, {"request_id", "c1"}})),
            err("pane_busy", kBusy));
}

TEST_F(ShellWorkspace, AnExitedShellRefusesInputAsClosed) {
  ASSERT_EQ(outcome(call("execute", {{"command", "exit 4"}, {"request_id", "c1"}})), "ok");
  // The pane stays in the tab after its shell has ended, so it can still be described and is not
  // stale.
  ASSERT_TRUE(waitFor([&] { return !session->isRunning(); }));
  const json described = call("get_context")["result"];
  EXPECT_EQ(described["session_state"], "exited");
  // The code is reported shifted left by eight bits, as in a wait status: exit 4 reads as 1024.
  EXPECT_EQ(described["shell_exit_code"], 4 << 8);
  // The revision is current, so the refusal can come only from the closed session.
  EXPECT_EQ(
      outcome(call("send_text",
                   {{"text", "y"}, {"expected_input_revision", revision()}, {"request_id", "t1"}})),
      "invalid_request: The terminal session has closed.");
}

TEST_F(ShellWorkspace, PanesOfTheTabAreListedAndAClosedOneGoesStale) {
  const json listed = service.handle(request("list_panes", json::object()))["result"]["panes"];
  ASSERT_EQ(listed.size(), 2u);
  // The panes come in the tab's own order, the first one before the one split off from it.
  EXPECT_EQ(listed[0]["pane_id"], session->id().string());
  EXPECT_EQ(listed[1]["pane_id"], second->id().string());
  EXPECT_EQ(listed[1]["pane_number"], 2);
  EXPECT_EQ(listed[1]["tab_id"], workspace->id().string());
  EXPECT_EQ(listed[1]["session_state"], "running");
  EXPECT_EQ(listed[1]["shell"], "/bin/sh");

  // The second pane's shell sees its own ids, and an agent can leave it a message.
  const json ids = {{"pane_id", second->id().string()}, {"tab_id", workspace->id().string()}};
  json command = ids;
  // The second shell fills in the variables itself, so the ids on its screen come from its
  // environment and not from the request.
  command["command"] = "echo \"pane=$VESK_PANE_ID tab=$VESK_TAB_ID\"";
  command["request_id"] = "c1";
  ASSERT_EQ(outcome(service.handle(request("execute", command))), "ok");
  json read = service.handle(request("read_output", ids));
  // Starts with a line feed because the echoed command also contains "pane=", but with the
  // variable's name after it and not at the start of a line.
  const std::string shown = "\npane=" + second->id().string() + " tab=" + workspace->id().string();
  ASSERT_TRUE(waitFor([&] {
    read = service.handle(request("read_output", ids));
    return read["result"]["text"].get<std::string>().find(shown) != std::string::npos;
  }));
  // The first pane sends and the second receives, both within one tab, so the tab id is the same
  // on either side.
  ASSERT_EQ(outcome(call("send_message", {{"to_pane_id", second->id().string()},
                                          {"to_tab_id", workspace->id().string()},
                                          {"text", "your turn"},
                                          {"request_id", "m1"}})),
            "ok");
  EXPECT_EQ(service.handle(request("read_messages", ids))["result"]["messages"][0]["text"],
            "your turn");

  bool layoutChanged = false;
  workspace->setOnLayoutChange([&] { layoutChanged = true; });
  // The pane leaves the tab some time after this call, so the test waits for the layout callback
  // before asking for it again.
  workspace->closePane(second->id());
  ASSERT_TRUE(waitFor([&] { return layoutChanged; }));
  // The request fails because its target is gone, but it has pruned the mailboxes first, so the
  // export below holds none.
  EXPECT_EQ(outcome(service.handle(request("read_messages", ids))), err("stale_target", kStale));
  EXPECT_EQ(json::parse(service.exportRestartState())["mailboxes"], json::object());
}

}  // namespace
}  // namespace vesk
