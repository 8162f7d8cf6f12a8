// Every method and error of the session-host protocol against the real host and real shells.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/host/HostClient.h"

namespace vesk::test {
namespace {

// Checks one request per table row against a single host that serves the whole suite. Two clients
// stand for windows A and B; before the first row, A creates two sessions and detaches one, so
// rows can address a session that is owned, detached or unknown. Placeholders are replaced when a
// row runs, since the ids do not exist while the table is built. Rows share this state, so a row
// must not change which sessions exist or who owns them, or later rows would meet a different
// setup.
constexpr const char* kUnauthorized = "Incompatible or unauthorized session host connection.";
// Answers a session value that is missing, not a string or not a hyphenated UUID. Identity is
// settled before the method name: without a session, even an unknown method gets this text.
constexpr const char* kInvalidIdentity = "Invalid session identity.";
// One text covers an id already in use, attached or detached, and a malformed configuration. A
// well-formed configuration whose shell cannot be launched gets a "Launch shell: " message
// instead.
constexpr const char* kInvalidCreation = "Invalid or duplicate session creation request.";
constexpr const char* kAttachedElsewhere =
    "This session is already attached to another window process.";
// Covers sessions owned by the other window and detached ones alike, so a window has to attach
// before it may send input.
constexpr const char* kNotOwner = "This connection does not own the terminal attachment.";
// In this table it answers data that is missing, not a string or not strictly padded base64:
// "aGk=" is accepted, while "aGk" and "aGk= " are refused.
constexpr const char* kInputLimit = "Terminal input exceeds its limit.";
// Reached by the owner of an existing session. The same unknown method yields `missing` for an id
// the host does not hold and kNotOwner for a session the window does not own, so existence and
// ownership are settled first.
constexpr const char* kUnknownOperation = "Unknown session operation.";

// One request of the table. In `request`, the strings "$S" (a session owned by window A),
// "$D" (a detached session) and "$NEW" (an id the host does not hold) stand for session ids,
// and "$DROP" removes its key from the authenticated request.
struct ProtocolCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the table and use only
  // letters, digits and underscores. The test body also compares it with "SessionInUpperCase", so
  // renaming that row would silently drop its special handling.
  const char* name;
  char window;  // 'A' or 'B'
  json request;
  const char* error;                      // nullptr: ok
  json expected = json::object();         // keys the reply must hold with these values
  std::vector<std::string> present = {};  // keys the reply must hold
  // Compares just the start of the error, for launch failures whose remaining text the table does
  // not fix.
  bool errorIsPrefix = false;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// place of the struct's contents.
void PrintTo(const ProtocolCase& c, std::ostream* os) { *os << c.name; }

// Starts from a configuration with a valid shell command and replaces one key, so that a refusal
// can be put down to that key alone.
json configurationWith(const char* key, json value) {
  json c = shellConfiguration("exec sleep 100");
  c[key] = std::move(value);
  return c;
}

// Uses a fresh id for each run, so a refusal cannot come from the id being a duplicate.
json createWith(json configuration) {
  return {{"method", "create"}, {"session", "$NEW"}, {"configuration", std::move(configuration)}};
}

json arguments(size_t n) { return json(std::vector<std::string>(n, "x")); }

// Rows with "$S" expect different answers from A, the owner, and B. Strings holding a NUL are
// built with an explicit length, because a plain literal would end at the NUL and the row would
// test a harmless value: std::string("a\0b", 3) keeps all three characters. Rows without an
// `expected` or `present` part check only `ok` and the error.
const ProtocolCase kCases[] = {
    {"WrongToken", 'A', {{"method", "ping"}, {"token", "nope"}}, kUnauthorized},
    {"MissingToken", 'A', {{"method", "ping"}, {"token", "$DROP"}}, kUnauthorized},
    {"TokenNotAString", 'A', {{"method", "ping"}, {"token", 5}}, kUnauthorized},
    {"TokenWithASuffix", 'A', {{"method", "ping"}, {"token", testToken() + "c"}}, kUnauthorized},
    {"Version2", 'A', {{"method", "ping"}, {"version", 2}}, kUnauthorized},
    {"VersionAsString", 'A', {{"method", "ping"}, {"version", "1"}}, kUnauthorized},
    {"VersionAsFloat", 'A', {{"method", "ping"}, {"version", 1.5}}, kUnauthorized},
    {"VersionMissing", 'A', {{"method", "ping"}, {"version", "$DROP"}}, kUnauthorized},
    {"Ping", 'A', {{"method", "ping"}}, nullptr, {{"version", 1}}},
    {"NoMethodNoSession", 'A', json::object(), kInvalidIdentity},
    {"UnknownMethodNoSession", 'A', {{"method", "frobnicate"}}, kInvalidIdentity},
    {"MethodNotAString", 'A', {{"method", 5}, {"session", "$S"}}, kUnknownOperation},
    {"SessionNotAUUID", 'A', {{"method", "attach"}, {"session", "nope"}}, kInvalidIdentity},
    {"SessionNumber", 'A', {{"method", "attach"}, {"session", 5}}, kInvalidIdentity},
    {"SessionUUIDWithoutHyphens",
     'A',
     {{"method", "attach"}, {"session", "0123456789abcdef0123456789abcdef"}},
     kInvalidIdentity},
    {"AttachMissing",
     'A',
     {{"method", "attach"}, {"session", "$NEW"}},
     nullptr,
     {{"missing", true}}},
    {"InputMissing",
     'A',
     {{"method", "input"}, {"session", "$NEW"}, {"data", ""}},
     nullptr,
     {{"missing", true}}},
    {"CloseMissing", 'B', {{"method", "close"}, {"session", "$NEW"}}, nullptr, {{"missing", true}}},
    {"UnknownMethodMissing",
     'A',
     {{"method", "frobnicate"}, {"session", "$NEW"}},
     nullptr,
     {{"missing", true}}},
    {"NoMethodOwnedSession", 'A', {{"session", "$S"}}, kUnknownOperation},
    {"UnknownMethodOwnedSession",
     'A',
     {{"method", "frobnicate"}, {"session", "$S"}},
     kUnknownOperation},
    {"UnknownMethodNotOwner", 'B', {{"method", "frobnicate"}, {"session", "$S"}}, kNotOwner},
    {"UnknownMethodDetached", 'B', {{"method", "frobnicate"}, {"session", "$D"}}, kNotOwner},
    {"AttachOwnedElsewhere", 'B', {{"method", "attach"}, {"session", "$S"}}, kAttachedElsewhere},
    {"InputNotOwner", 'B', {{"method", "input"}, {"session", "$S"}, {"data", ""}}, kNotOwner},
    {"InputDetached", 'B', {{"method", "input"}, {"session", "$D"}, {"data", ""}}, kNotOwner},
    {"AckNotOwner", 'B', {{"method", "ackOutput"}, {"session", "$S"}}, kNotOwner},
    {"ResizeNotOwner", 'B', {{"method", "resize"}, {"session", "$S"}}, kNotOwner},
    {"CheckpointNotOwner", 'B', {{"method", "checkpoint"}, {"session", "$S"}}, kNotOwner},
    {"DetachNotOwner", 'B', {{"method", "detach"}, {"session", "$S"}}, kNotOwner},
    {"DetachDetached", 'B', {{"method", "detach"}, {"session", "$D"}}, kNotOwner},
    {"CloseOwnedElsewhere", 'B', {{"method", "close"}, {"session", "$S"}}, kNotOwner},
    {"InputWithoutData", 'A', {{"method", "input"}, {"session", "$S"}}, kInputLimit},
    {"InputDataNumber", 'A', {{"method", "input"}, {"session", "$S"}, {"data", 5}}, kInputLimit},
    {"InputUnpadded", 'A', {{"method", "input"}, {"session", "$S"}, {"data", "aGk"}}, kInputLimit},
    {"InputWithSpace",
     'A',
     {{"method", "input"}, {"session", "$S"}, {"data", "aGk= "}},
     kInputLimit},
    {"InputWithNewline",
     'A',
     {{"method", "input"}, {"session", "$S"}, {"data", "aGk=\naGk="}},
     kInputLimit},
    {"InputUrlAlphabet",
     'A',
     {{"method", "input"}, {"session", "$S"}, {"data", "-_-_"}},
     kInputLimit},
    {"InputEmpty", 'A', {{"method", "input"}, {"session", "$S"}, {"data", ""}}, nullptr},
    {"Input", 'A', {{"method", "input"}, {"session", "$S"}, {"data", "aGk="}}, nullptr},
    {"SessionInUpperCase", 'A', {{"method", "input"}, {"session", "$S"}, {"data", ""}}, nullptr},
    {"Resize",
     'A',
     {{"method", "resize"}, {"session", "$S"}, {"columns", 120}, {"rows", 40}, {"cellWidth", 8}},
     nullptr},
    {"ResizeWithMistypedKeys",
     'A',
     {{"method", "resize"}, {"session", "$S"}, {"columns", "80"}, {"cellHeight", -5}},
     nullptr},
    {"Checkpoint",
     'A',
     {{"method", "checkpoint"}, {"session", "$S"}},
     nullptr,
     json::object(),
     {"checkpoint_bytes"}},
    {"AckOutput", 'A', {{"method", "ackOutput"}, {"session", "$S"}}, nullptr},
    {"CreateDuplicate",
     'A',
     {{"method", "create"}, {"session", "$S"}, {"configuration", shellConfiguration("true")}},
     kInvalidCreation},
    {"CreateDuplicateDetached",
     'B',
     {{"method", "create"}, {"session", "$D"}, {"configuration", shellConfiguration("true")}},
     kInvalidCreation},
    {"CreateWithoutConfiguration",
     'A',
     {{"method", "create"}, {"session", "$NEW"}},
     kInvalidCreation},
    {"CreateConfigurationArray", 'A', createWith(json::array()), kInvalidCreation},
    {"CreateRelativeExecutable", 'A', createWith(configurationWith("executable", "sh")),
     kInvalidCreation},
    {"CreateExecutableNumber", 'A', createWith(configurationWith("executable", 1)),
     kInvalidCreation},
    {"CreateRelativeDirectory", 'A', createWith(configurationWith("directory", "tmp")),
     kInvalidCreation},
    {"Create65Arguments", 'A', createWith(configurationWith("arguments", arguments(65))),
     kInvalidCreation},
    {"CreateArgumentsNotAnArray", 'A', createWith(configurationWith("arguments", "-c")),
     kInvalidCreation},
    {"CreateArgumentNumber", 'A', createWith(configurationWith("arguments", json::array({1}))),
     kInvalidCreation},
    {"CreateArgumentWithNul", 'A',
     createWith(configurationWith("arguments", json::array({std::string("a\0b", 3)}))),
     kInvalidCreation},
    {"CreateExecutableWithNul", 'A',
     createWith(configurationWith("executable", std::string("/bin/sh\0x", 9))), kInvalidCreation},
    {"CreateDirectoryWithNul", 'A',
     createWith(configurationWith("directory", std::string("/\0", 2))), kInvalidCreation},
    {"CreateEnvironmentNotAnObject", 'A',
     createWith(configurationWith("environment", json::array())), kInvalidCreation},
    {"CreateEnvironmentValueNumber", 'A', createWith(configurationWith("environment", {{"A", 1}})),
     kInvalidCreation},
    {"CreateEnvironmentValueWithNul", 'A',
     createWith(configurationWith("environment", {{"A", std::string("x\0y", 3)}})),
     kInvalidCreation},
    {"CreateEnvironmentNameEmpty", 'A', createWith(configurationWith("environment", {{"", "x"}})),
     kInvalidCreation},
    {"CreateEnvironmentNameWithEquals", 'A',
     createWith(configurationWith("environment", {{"PATH=/evil:", "x"}})), kInvalidCreation},
    {"CreateEnvironmentNameWithNul", 'A',
     createWith(configurationWith("environment", {{std::string("A\0B", 3), "x"}})),
     kInvalidCreation},
    {"CreateConfigurationOverAMebibyte", 'A',
     createWith(configurationWith("arguments", json::array({std::string(1048576, 'x')}))),
     kInvalidCreation},
    {"CreateMissingArguments", 'A',
     createWith(
         json{{"executable", "/bin/sh"}, {"directory", "/"}, {"environment", json::object()}}),
     kInvalidCreation},
    {"CreateMissingEnvironment", 'A',
     createWith(json{{"executable", "/bin/sh"}, {"directory", "/"}, {"arguments", json::array()}}),
     kInvalidCreation},
    {"CreateUnlaunchable",
     'A',
     createWith(configurationWith("executable", "/nonexistent/shell")),
     "Launch shell: ",
     json::object(),
     {},
     true},
    {"CreateInMissingDirectory",
     'A',
     createWith(configurationWith("directory", "/nonexistent/directory")),
     "Launch shell: ",
     json::object(),
     {},
     true},
    {"ShutdownWithSessions", 'B', {{"method", "shutdown"}}, "Sessions are still active."},
    {"SetStateNotBase64",
     'B',
     {{"method", "setState"}, {"data", "a b="}},
     "Handoff state is too large."},
};

class Protocol : public testing::TestWithParam<ProtocolCase> {
 protected:
  // Runs once before the first row rather than for each one, so the rows pay for one host start
  // and two shells in total.
  static void SetUpTestSuite() {
    host_ = std::make_unique<RunningHost>();
    ASSERT_TRUE(host_->listening());
    a_ = host_->client();
    b_ = host_->client();
    owned_ = UUID::make().string();
    detached_ = UUID::make().string();
    // Both shells run cat, which stays alive waiting for input, so the sessions are still running
    // whichever row comes first.
    for (const auto& id : {owned_, detached_}) {
      const json reply = a_->call({{"method", "create"},
                                   {"session", id},
                                   {"configuration", shellConfiguration("exec cat")}});
      ASSERT_EQ(reply["ok"], true) << reply;
    }
    // Leaves the second session alive without an owner, the state that "$D" stands for.
    ASSERT_EQ(a_->call({{"method", "detach"}, {"session", detached_}})["ok"], true);
  }
  // The clients go before the host, so their connections are closed while the host object still
  // exists.
  static void TearDownTestSuite() {
    a_.reset();
    b_.reset();
    host_.reset();
  }

  // Works on its own copy and replaces only strings that equal a placeholder in full. "$DROP"
  // passes through, because removing a key needs the enclosing object; the test body does that.
  // Each "$NEW" becomes a different id.
  static json substitute(json value) {
    if (value.is_string()) {
      if (value == "$S") return owned_;
      if (value == "$D") return detached_;
      if (value == "$NEW") return UUID::make().string();
    }
    if (value.is_object() || value.is_array()) {
      // Iterating a JSON object yields its values, so keys stay as they are while nested values
      // are replaced.
      for (auto& item : value) item = substitute(item);
    }
    return value;
  }

  // Static because GoogleTest builds a new fixture object for each row, while the host, clients
  // and ids must outlive them all.
  static inline std::unique_ptr<RunningHost> host_;
  static inline std::unique_ptr<HostClient> a_, b_;
  static inline std::string owned_, detached_;
};

TEST_P(Protocol, AnswersAsTheProtocolSays) {
  const ProtocolCase& c = GetParam();
  HostClient& window = c.window == 'A' ? *a_ : *b_;
  // Placeholders are resolved first; "$DROP" is handled after authentication, so a dropped token
  // or version is really absent from what is sent.
  json request = window.authenticated(substitute(c.request));
  for (auto it = request.begin(); it != request.end();) {
    // erase() returns the following iterator, so the loop must not advance again after a removal.
    // Only top-level keys are examined.
    it = *it == "$DROP" ? request.erase(it) : std::next(it);
  }
  // Sends the owned id in lower case and still expects success, so letter case must not matter
  // when the session is looked up.
  if (std::string(c.name) == "SessionInUpperCase") {
    std::string lower = owned_;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    request["session"] = lower;
  }
  const std::string id = UUID::make().string();
  // The id picks this reply out from output events that may arrive in between, such as those cat
  // causes after the "Input" row.
  request["request"] = id;
  ASSERT_TRUE(window.sendRaw(request));
  const auto reply = window.replyTo(id);
  ASSERT_TRUE(reply) << "no reply";
  // The client is shared by the rows, so events left here would pile up for the next one.
  window.events.clear();
  EXPECT_EQ((*reply)["ok"], c.error == nullptr) << *reply;
  if (c.error && c.errorIsPrefix) {
    EXPECT_TRUE((*reply)["error"].get<std::string>().starts_with(c.error)) << *reply;
  } else if (c.error) {
    EXPECT_EQ((*reply)["error"], c.error) << *reply;
  } else {
    EXPECT_FALSE(reply->contains("error")) << *reply;
  }
  for (const auto& [key, value] : c.expected.items()) EXPECT_EQ((*reply)[key], value) << key;
  for (const auto& key : c.present) EXPECT_TRUE(reply->contains(key)) << key;
  EXPECT_FALSE(reply->contains("event"));
}

// Names tests by row instead of by index, so a failure points to its row and adding rows does not
// rename the others.
INSTANTIATE_TEST_SUITE_P(Table, Protocol, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::test
