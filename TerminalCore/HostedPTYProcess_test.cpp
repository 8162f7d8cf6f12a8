#include "TerminalCore/HostedPTYProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "TerminalCore/SessionHostRPC_test_util.h"
#include "platform/base64.h"
#include "platform/dispatch.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::failureOf;
using test::ScriptedHost;

constexpr const char* kLost =
    "Connection to the session host was lost. Work was not restarted. Reopen Vesk to reconnect.";

std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }
std::string b64(std::string_view s) { return base64Encode(bytesOf(s)); }

bool runUntil(const std::function<bool()>& done, dispatch::Clock::duration limit = 5s) {
  return dispatch::runMainQueueUntil(done, limit);
}
// Runs the main queue for a while, for things that must not happen.
void settle() {
  runUntil([] { return false; }, 100ms);
}

SessionHostMessage attachReply() {
  return {{"snapshot", b64("VESKSN01...")},
          {"pid", 4242},
          {"revision", 7},
          {"running", true},
          {"columns", 90},
          {"rows", 25},
          {"executable", "/bin/sh"},
          {"directory", "/tmp"}};
}

class Hosted : public testing::Test {
 protected:
  Hosted() {
    host_.setRespond([this](int n, const SessionHostMessage& m) -> std::vector<SessionHostMessage> {
      const std::string method = m.value("method", "");
      if (method == "create" || method == "attach") {
        if (!attach_.contains("ok")) return {ScriptedHost::reply(m, attach_)};
        auto refusal = attach_;
        refusal["reply"] = m.at("request");
        return {refusal};
      }
      if (method == "close") return onClose_(n, m);
      if (m.contains("request")) return {ScriptedHost::reply(m, {})};
      return {};
    });
  }

  std::shared_ptr<HostedPTYProcess> open(std::optional<ShellConfiguration> configuration = {}) {
    return HostedPTYProcess::create(
        host_.endpoint(), id_, TerminalSize(80, 24), configuration,
        [this](std::vector<uint8_t> data) {
          outputs_.push_back(std::string(data.begin(), data.end()));
          // What the host sees while the callback runs: the acknowledgement must follow it.
          acksDuringCallback_.push_back(countAcks());
        },
        [this](std::vector<uint8_t> data) {
          resets_.push_back(std::string(data.begin(), data.end()));
        },
        [this](int32_t status) { exits_.push_back(status); },
        [this](const SessionHostError& e) { errors_.push_back(e.what()); });
  }

  // Messages of `method` the host has received so far (the others are kept aside).
  int countAcks() { return count("ackOutput"); }
  int count(const std::string& method) {
    for (auto& r : host_.drain()) seen_.push_back(r);
    int n = 0;
    for (const auto& r : seen_) n += r.message.value("method", "") == method;
    return n;
  }
  std::vector<ScriptedHost::Received> received(const std::string& method) {
    count(method);
    std::vector<ScriptedHost::Received> out;
    for (const auto& r : seen_)
      if (r.message.value("method", "") == method) out.push_back(r);
    return out;
  }

  ScriptedHost host_;
  UUID id_ = UUID::make();
  SessionHostMessage attach_ = attachReply();
  std::function<std::vector<SessionHostMessage>(int, const SessionHostMessage&)> onClose_ =
      [](int, const SessionHostMessage& m) { return std::vector{ScriptedHost::reply(m, {})}; };
  std::vector<ScriptedHost::Received> seen_;
  std::vector<std::string> outputs_, resets_, errors_;
  std::vector<int> acksDuringCallback_;
  std::vector<int32_t> exits_;
};

TEST_F(Hosted, CreateSendsTheShellAndReadsTheAttachReply) {
  ShellConfiguration shell("/bin/sh", {"-l"}, "/tmp", {{"A", "b"}});
  auto p = open(shell);
  const auto create = received("create");
  ASSERT_EQ(create.size(), 1u);
  const auto& m = create[0].message;
  EXPECT_EQ(m.at("session"), id_.string());
  EXPECT_EQ(m.at("columns"), 80);
  EXPECT_EQ(m.at("rows"), 24);
  EXPECT_EQ(m.at("configuration").at("executable"), "/bin/sh");
  EXPECT_EQ(m.at("configuration").at("arguments"), SessionHostMessage({"-l"}));
  EXPECT_EQ(m.at("configuration").at("directory"), "/tmp");
  EXPECT_EQ(m.at("configuration").at("environment"), SessionHostMessage(shell.environment));

  EXPECT_EQ(p->pid(), 4242);
  EXPECT_EQ(p->checkpoint(), bytesOf("VESKSN01..."));
  EXPECT_EQ(p->revision(), 7u);
  EXPECT_TRUE(p->running());
  EXPECT_EQ(p->executable(), "/bin/sh");
  EXPECT_EQ(p->directory(), "/tmp");
  EXPECT_EQ(p->exitStatus(), std::nullopt);
  EXPECT_EQ(p->size(), TerminalSize(90, 25));
  p->discardCheckpoint();
  EXPECT_TRUE(p->checkpoint().empty());
  EXPECT_EQ(p->checkpoint().capacity(), 0u);
}

TEST_F(Hosted, AttachWithoutAConfigurationSendsOnlyTheSize) {
  auto p = open();
  const auto attach = received("attach");
  ASSERT_EQ(attach.size(), 1u);
  EXPECT_FALSE(attach[0].message.contains("configuration"));
  EXPECT_EQ(attach[0].message.at("session"), id_.string());
  EXPECT_EQ(received("create").size(), 0u);
}

// Replies that pass validation, and what the process reads from them.
struct Lenient {
  const char* name;
  std::function<void(SessionHostMessage&)> change;
  std::function<void(const HostedPTYProcess&)> check;
};

void PrintTo(const Lenient& c, std::ostream* os) { *os << c.name; }

class HostedLenientReply : public Hosted, public testing::WithParamInterface<Lenient> {};

TEST_P(HostedLenientReply, ReadsTheFields) {
  GetParam().change(attach_);
  auto p = open();
  GetParam().check(*p);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostedLenientReply,
    testing::Values(Lenient{"NoSizeKeepsTheRequestedOne",
                            [](auto& r) { r.erase("columns"), r.erase("rows"); },
                            [](auto& p) { EXPECT_EQ(p.size(), TerminalSize(80, 24)); }},
                    Lenient{"SizeOfAnotherTypeKeepsTheRequestedOne",
                            [](auto& r) { r["columns"] = "90", r["rows"] = 2.5; },
                            [](auto& p) { EXPECT_EQ(p.size(), TerminalSize(80, 24)); }},
                    Lenient{"HugeSizeIsClamped",
                            [](auto& r) { r["columns"] = 5000, r["rows"] = 0; },
                            [](auto& p) { EXPECT_EQ(p.size(), TerminalSize(1000, 1)); }},
                    Lenient{"NoRunningReadsAsNotRunning", [](auto& r) { r.erase("running"); },
                            [](auto& p) { EXPECT_FALSE(p.running()); }},
                    Lenient{"StatusIsRead", [](auto& r) { r["running"] = false, r["status"] = -3; },
                            [](auto& p) { EXPECT_EQ(p.exitStatus(), -3); }},
                    Lenient{"StatusOutsideInt32IsNone", [](auto& r) { r["status"] = 1LL << 33; },
                            [](auto& p) { EXPECT_EQ(p.exitStatus(), std::nullopt); }},
                    Lenient{"NamesOfAnotherTypeAreNone",
                            [](auto& r) { r["executable"] = 1, r.erase("directory"); },
                            [](auto& p) {
                              EXPECT_EQ(p.executable(), std::nullopt);
                              EXPECT_EQ(p.directory(), std::nullopt);
                            }},
                    Lenient{"LargestRevision", [](auto& r) { r["revision"] = UINT64_MAX; },
                            [](auto& p) { EXPECT_EQ(p.revision(), UINT64_MAX); }},
                    Lenient{"EmptySnapshot", [](auto& r) { r["snapshot"] = ""; },
                            [](auto& p) { EXPECT_TRUE(p.checkpoint().empty()); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
  const char* name;
  std::function<void(SessionHostMessage&)> change;
  const char* error;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class HostedRefusedReply : public Hosted, public testing::WithParamInterface<Refused> {};

TEST_P(HostedRefusedReply, FailsAndLeavesNoConnection) {
  GetParam().change(attach_);
  EXPECT_EQ(failureOf([&] { open(); }), GetParam().error);
  EXPECT_TRUE(runUntil([&] { return host_.closedConnections() == 1; }));
  settle();
  EXPECT_TRUE(errors_.empty());  // the connection's loss is not reported
}

constexpr const char* kInvalid = "The session host returned invalid state.";

INSTANTIATE_TEST_SUITE_P(
    Replies, HostedRefusedReply,
    testing::Values(Refused{"Missing",
                            [](auto& r) {
                              r = {{"missing", true}};
                            },
                            "The saved process is no longer available."},
                    Refused{"MissingWinsOverState", [](auto& r) { r["missing"] = true; },
                            "The saved process is no longer available."},
                    Refused{"SnapshotNotBase64", [](auto& r) { r["snapshot"] = "abc"; }, kInvalid},
                    Refused{"SnapshotWithWhitespace", [](auto& r) { r["snapshot"] = "YQ==\n"; },
                            kInvalid},
                    Refused{"SnapshotAbsent", [](auto& r) { r.erase("snapshot"); }, kInvalid},
                    Refused{"PidBeyondInt32", [](auto& r) { r["pid"] = 2147483648LL; }, kInvalid},
                    Refused{"PidAString", [](auto& r) { r["pid"] = "1"; }, kInvalid},
                    Refused{"RevisionNegative", [](auto& r) { r["revision"] = -1; }, kInvalid},
                    Refused{"RevisionAbsent", [](auto& r) { r.erase("revision"); }, kInvalid},
                    Refused{"HostError",
                            [](auto& r) {
                              r = {{"ok", false}, {"error", "Nope."}};
                            },
                            "Nope."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hosted, OutputIsAcknowledgedOnlyOnceActiveAndAfterItsCallback) {
  auto p = open();
  const int n = received("attach").at(0).connection;
  host_.send(n, {{"event", "output"}, {"data", b64("before")}});
  ASSERT_TRUE(runUntil([&] { return outputs_.size() == 1; }));
  settle();
  EXPECT_EQ(countAcks(), 0);

  p->activate();
  ASSERT_TRUE(runUntil([&] { return countAcks() == 1; }));
  host_.send(n, {{"event", "output"}, {"data", b64("after")}});
  host_.send(n, {{"event", "reset"}, {"snapshot", b64("fresh")}});
  ASSERT_TRUE(runUntil([&] { return countAcks() == 3; }));
  settle();
  EXPECT_EQ(countAcks(), 3);
  EXPECT_EQ(outputs_, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(acksDuringCallback_, (std::vector<int>{0, 1}));
  EXPECT_EQ(resets_, std::vector<std::string>{"fresh"});
  for (const auto& ack : received("ackOutput")) {
    EXPECT_EQ(ack.message.at("session"), id_.string());
    EXPECT_FALSE(ack.message.contains("request"));
  }
}

TEST_F(Hosted, ExitAndErrorsReachTheirCallbacksWithoutAcknowledgement) {
  auto p = open();
  p->activate();
  const int n = received("attach").at(0).connection;
  host_.send(n, {{"event", "exit"}, {"status", 3}});
  host_.send(n, {{"event", "error"}, {"error", "Read failed."}});
  // A posted request refused by the host: no event at all.
  host_.send(n, {{"ok", false}, {"error", "Terminal input exceeds its limit."}});
  // Malformed events are ignored; one with an error text still reports it.
  host_.send(n, {{"event", "output"}, {"data", "%%"}});
  host_.send(n, {{"event", "exit"}, {"status", "3"}});
  host_.send(n, {{"event", "output"}, {"data", 5}, {"error", "Odd."}});
  ASSERT_TRUE(runUntil([&] { return errors_.size() == 3; }));
  settle();
  EXPECT_EQ(exits_, std::vector<int32_t>{3});
  EXPECT_EQ(errors_, (std::vector<std::string>{"Read failed.", "Terminal input exceeds its limit.",
                                               "Odd."}));
  EXPECT_TRUE(outputs_.empty());
  EXPECT_EQ(countAcks(), 1);  // only activate's
}

TEST_F(Hosted, InputAndResizeArePosted) {
  auto p = open();
  EXPECT_TRUE(p->send(bytesOf("ls\r")));
  p->resize(TerminalSize(120, 40), 8, 16);
  const auto input = host_.nextMethod("input");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->message.at("data"), b64("ls\r"));
  EXPECT_EQ(input->message.at("session"), id_.string());
  EXPECT_FALSE(input->message.contains("request"));
  const auto resize = host_.nextMethod("resize");
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->message.at("columns"), 120);
  EXPECT_EQ(resize->message.at("rows"), 40);
  EXPECT_EQ(resize->message.at("cellWidth"), 8);
  EXPECT_EQ(resize->message.at("cellHeight"), 16);
  EXPECT_EQ(p->size(), TerminalSize(90, 25));
}

TEST_F(Hosted, DetachSilencesEvenQueuedEventsAndTheConnectionsLoss) {
  auto p = open();
  p->activate();
  const int n = received("attach").at(0).connection;
  host_.send(n, {{"event", "output"}, {"data", b64("queued")}});
  // Let the output reach the main queue without running it.
  std::this_thread::sleep_for(100ms);
  p->detach();
  EXPECT_EQ(count("detach"), 1);
  EXPECT_FALSE(p->send(bytesOf("x")));
  EXPECT_TRUE(runUntil([&] { return host_.closedConnections() == 1; }));
  settle();
  EXPECT_TRUE(outputs_.empty());
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(count("input"), 0);
}

TEST_F(Hosted, AFailedDetachLeavesTheProcessAttached) {
  host_.setRespond([](int, const SessionHostMessage& m) -> std::vector<SessionHostMessage> {
    if (m.value("method", "") == "detach")
      return {{{"ok", false}, {"error", "No."}, {"reply", m["request"]}}};
    if (m.contains("request")) return {ScriptedHost::reply(m, attachReply())};
    return {};
  });
  auto p = open();
  EXPECT_EQ(failureOf([&] { p->detach(); }), "No.");
  EXPECT_TRUE(p->send(bytesOf("x")));
  EXPECT_TRUE(host_.nextMethod("input"));
}

TEST_F(Hosted, ALostConnectionIsReportedOnce) {
  auto p = open();
  host_.hangUp(received("attach").at(0).connection);
  ASSERT_TRUE(runUntil([&] { return !errors_.empty(); }));
  settle();
  EXPECT_EQ(errors_, std::vector<std::string>{kLost});
  EXPECT_FALSE(p->send(bytesOf("x")));
  EXPECT_EQ(failureOf([&] { p->prepareRestart(); }),
            "Session host did not acknowledge the request. Work was not restarted.");
}

TEST_F(Hosted, TwoClosesSendOneSequenceAndRunBothCompletionsInOrder) {
  auto p = open();
  std::vector<int> done;
  p->close([&] { done.push_back(1); });
  p->close([&] { done.push_back(2); });
  EXPECT_FALSE(p->send(bytesOf("x")));
  ASSERT_TRUE(runUntil([&] { return done.size() == 2; }));
  EXPECT_EQ(done, (std::vector<int>{1, 2}));
  EXPECT_EQ(count("close"), 1);
  EXPECT_EQ(received("close").at(0).message.at("session"), id_.string());
  // A close after the attempt is over still gets its completion.
  p->close([&] { done.push_back(3); });
  ASSERT_TRUE(runUntil([&] { return done.size() == 3; }));
  settle();
  EXPECT_EQ(count("close"), 1);
  EXPECT_TRUE(errors_.empty());
}

TEST_F(Hosted, ACloseThatFailsIsRetriedOnceOnAFreshConnection) {
  int closes = 0;
  onClose_ = [&](int, const SessionHostMessage& m) -> std::vector<SessionHostMessage> {
    if (closes++ == 0) return {{{"ok", false}, {"error", "Busy."}, {"reply", m["request"]}}};
    return {ScriptedHost::reply(m, {})};
  };
  auto p = open();
  bool done = false;
  p->close([&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  const auto closeRequests = received("close");
  ASSERT_EQ(closeRequests.size(), 2u);
  EXPECT_NE(closeRequests[0].connection, closeRequests[1].connection);
  EXPECT_TRUE(runUntil([&] { return host_.closedConnections() == 2; }));
  settle();
  EXPECT_TRUE(errors_.empty());
}

TEST_F(Hosted, ACloseThatCannotBeConfirmedReportsBeforeTheCompletion) {
  onClose_ = [&](int, const SessionHostMessage& m) -> std::vector<SessionHostMessage> {
    return {{{"ok", false}, {"error", "Busy."}, {"reply", m["request"]}}};
  };
  auto p = open();
  std::vector<std::string> order;
  p->close([&] { order.push_back("done"); });
  ASSERT_TRUE(runUntil([&] { return !order.empty(); }));
  EXPECT_EQ(errors_, std::vector<std::string>{"Could not confirm that this session closed: Busy."});
  EXPECT_EQ(count("close"), 2);
}

TEST_F(Hosted, ACloseWhoseRetryCannotConnectReportsTheConnectError) {
  onClose_ = [&](int n, const SessionHostMessage&) -> std::vector<SessionHostMessage> {
    host_.hangUp(n);
    ::unlink(host_.endpoint().socket.c_str());
    return {};
  };
  auto p = open();
  bool done = false;
  p->close([&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_EQ(errors_, std::vector<std::string>{"Could not confirm that this session closed: The "
                                              "private session host is unavailable."});
}

TEST_F(Hosted, ReleaseWithoutDetachOrCloseSendsNothing) {
  auto p = open();
  p->activate();
  p.reset();
  EXPECT_TRUE(runUntil([&] { return host_.closedConnections() == 1; }));
  settle();
  EXPECT_EQ(count("close"), 0);
  EXPECT_EQ(count("detach"), 0);
  EXPECT_TRUE(errors_.empty());
}

}  // namespace
}  // namespace vesk
