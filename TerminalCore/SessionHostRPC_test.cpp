/*
 * Runs the real client against a ScriptedHost over a Unix socket. Each test scripts the host's
 * answers with setRespond(), reads what the client sent through next(), and sees listener traffic
 * through the fixture's events_ and disconnects_. Callbacks arrive on another thread, so expected
 * effects are polled for with eventually(), while effects that must not happen are checked after a
 * short sleep.
 */
#include "TerminalCore/SessionHostRPC.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "TerminalCore/SessionHostRPC_test_util.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::ScriptedHost;

// The two texts separate a request that was unsent or timed out from one whose connection was lost
// while it waited.
constexpr const char* kNotAcknowledged =
    "Session host did not acknowledge the request. Work was not restarted.";
constexpr const char* kDisconnected = "Session host disconnected. Existing work was not restarted.";

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Catches SessionHostError alone; another exception type escapes and fails the test. The
// placeholder text makes a missing error show up as a mismatch.
std::string failureOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const SessionHostError& e) {
    return e.what();
  }
  return "(no error)";
}

// The callbacks capture the fixture and run on the reader queue, hence the mutex around events_
// and the atomic counter. Each test's client is a local, so it is released before the fixture's
// members go.
class RPC : public testing::Test {
 protected:
  std::shared_ptr<SessionHostRPC> open() {
    return SessionHostRPC::create(
        host_.endpoint(),
        [this](SessionHostMessage m) {
          std::lock_guard guard(mutex_);
          events_.push_back(std::move(m));
        },
        [this] { ++disconnects_; });
  }
  std::vector<SessionHostMessage> events() {
    std::lock_guard guard(mutex_);
    return events_;
  }

  ScriptedHost host_;
  std::mutex mutex_;
  std::vector<SessionHostMessage> events_;
  std::atomic<int> disconnects_{0};
};

TEST_F(RPC, CallStampsTheRequestAndReturnsTheWholeReply) {
  host_.setRespond([](int, const SessionHostMessage& m) {
    return std::vector{ScriptedHost::reply(m, {{"version", 1}})};
  });
  auto rpc = open();
  // The token, version 9 and request 3 are wrong on purpose: the checks below show that the client
  // replaced all three.
  const auto reply =
      rpc->call({{"method", "ping"}, {"token", "mine"}, {"version", 9}, {"request", 3}}, 5s);
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("version"), 1);

  const auto sent = host_.next();
  ASSERT_TRUE(sent);
  const auto& m = sent->message;
  EXPECT_EQ(m.at("token"), host_.endpoint().token);
  EXPECT_EQ(m.at("version"), 1);
  EXPECT_EQ(m.at("method"), "ping");
  const std::string id = m.at("request").get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")));
  EXPECT_EQ(reply.at("reply"), id);
  // A matched reply goes to its caller and must not reach the listener as well.
  EXPECT_TRUE(events().empty());
}

TEST_F(RPC, RepliesInReverseOrderReachTheirOwnCallers) {
  // The host holds the first request back and answers it after the second.
  std::mutex held;
  std::optional<SessionHostMessage> first;
  host_.setRespond([&](int, const SessionHostMessage& m) {
    std::lock_guard guard(held);
    if (!first) {
      first = m;
      return std::vector<SessionHostMessage>{};
    }
    // With request 1 held, request 2 triggers both answers, n = 2 first and then n = 1. Matching
    // by arrival order would swap the results.
    return std::vector{ScriptedHost::reply(m, {{"n", m.at("n")}}),
                       ScriptedHost::reply(*first, {{"n", first->at("n")}})};
  });
  auto rpc = open();
  auto a = std::async(std::launch::async, [&] { return rpc->call({{"n", 1}}, 5s); });
  // Waiting until the host has the first request fixes which one is held back; starting both calls
  // together would leave that to chance.
  ASSERT_TRUE(host_.next());
  auto b = std::async(std::launch::async, [&] { return rpc->call({{"n", 2}}, 5s); });
  EXPECT_EQ(b.get().at("n"), 2);
  EXPECT_EQ(a.get().at("n"), 1);
}

// One unsuccessful reply: the keys the host sends, without the reply id, and the error text the
// caller should see.
struct Refusal {
  const char* name;
  SessionHostMessage keys;
  const char* error;
};

// GoogleTest finds this overload by argument type and prints the case name in its output.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RPCRefusal : public RPC, public testing::WithParamInterface<Refusal> {};

TEST_P(RPCRefusal, FailsWithTheRepliesText) {
  host_.setRespond([](int, const SessionHostMessage& m) {
    // The post at the end of the test has no request id, and at("request") would throw for it on
    // the host's thread.
    if (!m.contains("request")) return std::vector<SessionHostMessage>{};
    // Built by hand because ScriptedHost::reply() would force ok to true.
    auto r = GetParam().keys;
    r["reply"] = m.at("request");
    return std::vector{r};
  });
  auto rpc = open();
  EXPECT_EQ(failureOf([&] { rpc->call({{"method", "x"}}, 5s); }), GetParam().error);
  // A refusal leaves the connection usable.
  EXPECT_TRUE(rpc->post({{"method", "y"}}));
}

// No row has a boolean true in ok, so each call fails, even with the string "true". The error key
// is used when it is a string: "No." passes through, while the number 5 gives the default text.
INSTANTIATE_TEST_SUITE_P(
    Replies, RPCRefusal,
    testing::Values(
        Refusal{"OkFalseWithoutError", {{"ok", false}}, "Session request failed."},
        Refusal{"OkFalseWithError", {{"ok", false}, {"error", "No."}}, "No."},
        Refusal{"ErrorNotAString", {{"ok", false}, {"error", 5}}, "Session request failed."},
        Refusal{"OkNotABoolean", {{"ok", "true"}}, "Session request failed."},
        Refusal{"OkMissing", {{"error", "Bad."}}, "Bad."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RPC, AHostThatNeverAnswersTimesOutAndWakesTheOtherCaller) {
  auto rpc = open();
  auto other =
      std::async(std::launch::async, [&] { return failureOf([&] { rpc->call({}, 30s); }); });
  // Once the host has this request, its ticket is certainly filed, so the timeout below has a
  // waiting caller to wake.
  ASSERT_TRUE(host_.next());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { rpc->call({}, 0.3s); }), kNotAcknowledged);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  // The other call has a 30 s timeout, so finishing within 5 s shows that the teardown woke it.
  ASSERT_EQ(other.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(other.get(), kDisconnected);
  EXPECT_TRUE(eventually([&] { return disconnects_ == 1; }));
  // Disconnected for good: calls fail at once, posts are refused.
  EXPECT_EQ(failureOf([&] { rpc->call({}, 30s); }), kNotAcknowledged);
  EXPECT_FALSE(rpc->post({}));
  EXPECT_TRUE(eventually([&] { return host_.closedConnections() == 1; }));
  // The failed call above disconnected a second time, yet the listener must have run just once.
  EXPECT_EQ(disconnects_, 1);
}

TEST_F(RPC, TheHostClosingDuringACallFailsItAsDisconnected) {
  host_.setRespond([&](int n, const SessionHostMessage&) {
    // hangUp() takes the host's mutex, which is possible here because the host runs the responder
    // without holding it.
    host_.hangUp(n);
    return std::vector<SessionHostMessage>{};
  });
  auto rpc = open();
  EXPECT_EQ(failureOf([&] { rpc->call({}, 5s); }), kDisconnected);
  EXPECT_TRUE(eventually([&] { return disconnects_ == 1; }));
  rpc->disconnect();
  // Leaves time for a wrongly repeated callback to arrive before the count is checked again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(disconnects_, 1);
}

TEST_F(RPC, PostsCarryNoRequestIdAndRefusalsAndEventsReachTheListener) {
  host_.setRespond([](int, const SessionHostMessage& m) {
    if (m.contains("request")) {
      // A late reply to nobody, then the real one.
      return std::vector<SessionHostMessage>{{{"ok", true}, {"reply", "NOBODY"}},
                                             ScriptedHost::reply(m, {})};
    }
    // Neither message has a reply key, so both go to the listener, in the order sent.
    return std::vector<SessionHostMessage>{
        {{"event", "output"}, {"data", "YQ=="}},
        {{"ok", false}, {"error", "Terminal input exceeds its limit."}}};
  });
  auto rpc = open();
  // The caller's own request key must be stripped; if it stayed, the host would take the branch
  // for calls instead.
  EXPECT_TRUE(rpc->post({{"method", "input"}, {"request", "x"}}));
  const auto sent = host_.next();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->message.contains("request"));
  EXPECT_EQ(sent->message.at("token"), host_.endpoint().token);
  EXPECT_EQ(sent->message.at("version"), 1);
  ASSERT_TRUE(eventually([&] { return events().size() == 2; }));
  EXPECT_EQ(events()[0].at("event"), "output");
  EXPECT_EQ(events()[1].at("error"), "Terminal input exceeds its limit.");
  // The stray reply is sent ahead of the real one on the same connection, so it has been handled
  // by the time this call returns.
  rpc->call({}, 5s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(events().size(), 2u);  // the reply to nobody was dropped
}

TEST(RPCConstruction, RefusesAMissingOrSharedSocket) {
  ScriptedHost host;
  SessionHostEndpoint missing = host.endpoint();
  missing.socket += ".gone";
  EXPECT_EQ(failureOf([&] { SessionHostRPC::create(missing, {}); }),
            "The private session host is unavailable.");
  ::chmod(host.endpoint().socket.c_str(), 0660);
  // Only the socket's mode has changed, so group access is enough for a refusal, with the same
  // text as for a missing socket.
  EXPECT_EQ(failureOf([&] { SessionHostRPC::create(host.endpoint(), {}); }),
            "The private session host is unavailable.");
}

TEST(RPCConstruction, ReleasingTheObjectClosesTheConnection) {
  ScriptedHost host;
  auto rpc = SessionHostRPC::create(host.endpoint(), {});
  // The connection must be accepted before the release, so that the host has a reader to notice it
  // closing.
  ASSERT_TRUE(eventually([&] { return host.connections() == 1; }));
  // Drops the last strong reference, as the connection's callbacks hold weak ones; the destructor
  // then disconnects.
  rpc.reset();
  EXPECT_TRUE(eventually([&] { return host.closedConnections() == 1; }));
}

}  // namespace
}  // namespace vesk
