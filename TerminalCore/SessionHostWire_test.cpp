/*
 * Exercises the session-host wire code through its public functions, comparing each quick route
 * with a slower one that must give the same result. The socket and directory tests work on real
 * files in a temporary directory, because the checks read ownership, type and mode from the file
 * system. Frames built by hand, valid or not, go through a FrameReader in pieces of several sizes,
 * and the messages and the violation flag must not depend on the split. The flat parser is held
 * against the general one, first on chosen texts and then on random edits, where declining a text
 * counts as agreement.
 */
#include "TerminalCore/SessionHostWire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "TempDir_test_util.h"
#include "TerminalCore/SessionHostWire_test_util.h"
#include "platform/base64.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using SessionHostWire::FrameReader;
using Next = FrameReader::Next;

// The span borrows the string's storage, so the string must outlive it and must not be changed
// while the span is in use.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each cast keeps only the low 8 bits of the shifted value, so header(20) is the bytes 0, 0, 0,
// 20. The braces select the initializer-list constructor, which keeps the zero bytes; a C string
// would end at the first of them.
std::string header(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Frames the text without looking at it, unlike SessionHostWire::frame, so a test can send an
// array, broken JSON or invalid UTF-8 behind a correct length.
std::string rawFrame(const std::string& text) {
  return header(static_cast<uint32_t>(text.size())) + text;
}

// A fresh directory for each test, removed afterwards.
class TempDir : public testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to create
  // files under an empty path.
  void SetUp() override { ASSERT_FALSE(root_.empty()); }
  test::TempDir dir_{"vesk-wire"};
  // Bound to what dir_.path() returns, so dir_ has to be declared first: members are initialised
  // in the order of their declaration.
  const fs::path& root_ = dir_.path();
};

// --- endpoint record ---

struct EndpointCase {
  const char* name;
  const char* json;
  // True when decode must return normally, false when it must throw the fixed format error.
  bool ok;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing parameter,
// which otherwise would be shown only as raw bytes.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

class EndpointDecoding : public testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointDecoding, AcceptsOnlyWellTypedObjects) {
  const auto& c = GetParam();
  const std::string text = c.json;
  if (c.ok) {
    EXPECT_NO_THROW(SessionHostEndpoint::decode(bytesOf(text)));
    return;
  }
  // Only SessionHostError is caught. A parser exception escaping from decode would leave the
  // handler unused and fail the test, so the type of the error is checked as well as its sentence.
  try {
    SessionHostEndpoint::decode(bytesOf(text));
    ADD_FAILURE() << "decoded";
  } catch (const SessionHostError& e) {
    // The sentence is fixed: nothing of the file (which holds the secret) is quoted.
    EXPECT_STREQ(e.what(), kEndpointFormatError);
  }
}

// The numeric cases sit on the edges of optionalInteger. 2147483648 is one above the int32_t
// maximum and 9223372036854775808 one above that of int64_t; both are parsed as unsigned and fail
// the unsigned comparison. -9223372036854775808 is exactly the int64_t minimum, takes the signed
// branch and passes. 9.5 is neither kind of integer, so it is refused rather than rounded. A null
// optional key counts as absent, while a null required key is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointDecoding,
    testing::Values(
        EndpointCase{"minimal", R"({"socket":"/s","token":"t"})", true},
        EndpointCase{"full", R"({"socket":"/s","token":"t","hostPID":-5,"bootTime":9})", true},
        EndpointCase{"boot_float", R"({"socket":"/s","token":"t","bootTime":9.5})", false},
        EndpointCase{"optional_null", R"({"socket":"/s","token":"t","hostPID":null})", true},
        EndpointCase{"extra_keys", R"({"socket":"/s","token":"t","x":[1,{}]})", true},
        EndpointCase{"int64_boot", R"({"socket":"/s","token":"t","bootTime":-9223372036854775808})",
                     true},
        EndpointCase{"missing_socket", R"({"token":"t"})", false},
        EndpointCase{"missing_token", R"({"socket":"/s"})", false},
        EndpointCase{"token_number", R"({"socket":"/s","token":5})", false},
        EndpointCase{"socket_null", R"({"socket":null,"token":"t"})", false},
        EndpointCase{"pid_string", R"({"socket":"/s","token":"t","hostPID":"1"})", false},
        EndpointCase{"pid_too_big", R"({"socket":"/s","token":"t","hostPID":2147483648})", false},
        EndpointCase{"boot_too_big",
                     R"({"socket":"/s","token":"t","bootTime":9223372036854775808})", false},
        EndpointCase{"array", R"([{"socket":"/s","token":"t"}])", false},
        EndpointCase{"truncated", R"({"socket":"/s","token":"SECRET-TOKEN)", false},
        EndpointCase{"bad_utf8", "{\"socket\":\"/s\",\"token\":\"\xff\"}", false},
        EndpointCase{"empty", "", false}));

TEST(Endpoint, EncodesOnlyPresentKeysAndRoundTrips) {
  SessionHostEndpoint e{"/run/x.sock", "tok", std::nullopt, std::nullopt};
  // The text can be compared literally because the default nlohmann object keeps its keys sorted,
  // and "socket" sorts before "token".
  EXPECT_EQ(nlohmann::json(e).dump(), R"({"socket":"/run/x.sock","token":"tok"})");
  e.hostPID = 42;
  // Needs more than 32 bits, so a boot time narrowed on the way out or back would not compare
  // equal.
  e.bootTime = 1700000000123;
  const std::string text = nlohmann::json(e).dump();
  const auto back = SessionHostEndpoint::decode(bytesOf(text));
  EXPECT_EQ(back.socket, e.socket);
  EXPECT_EQ(back.token, e.token);
  EXPECT_EQ(back.hostPID, 42);
  EXPECT_EQ(back.bootTime, 1700000000123);
}

// --- socket address ---

TEST(Address, HoldsAtMost103BytesOfPath) {
  // The longest path that fits: 103 bytes and the terminating NUL fill the 104-byte path field.
  const std::string ok(103, 'a');
  const auto addr = SessionHostWire::address(ok);
  // The length stays fixed whatever the path: 2 bytes before sun_path and the 104 of the field.
  EXPECT_EQ(addr.length, 106u);
  EXPECT_EQ(addr.address.sun_family, AF_UNIX);
  EXPECT_EQ(std::string(addr.address.sun_path, 103), ok);
  // Runs to the end of the platform's sun_path, which may be larger than 104 bytes. The zeros come
  // from the value-initialised sockaddr_un, since address() copies the path's own bytes and no
  // terminator.
  for (size_t i = 103; i < sizeof(addr.address.sun_path); ++i)
    EXPECT_EQ(addr.address.sun_path[i], 0);
  try {
    SessionHostWire::address(std::string(104, 'a'));
    ADD_FAILURE() << "accepted a 104-byte path";
  } catch (const SessionHostError& e) {
    EXPECT_STREQ(e.what(), "Session socket path is too long.");
  }
}

// The explicit lengths keep the NUL inside the strings; built from the bare literal, "\0abc" would
// become an empty string and only repeat the first case. A NUL in the middle is refused too, since
// C calls such as lstat would stop there and look at a shorter path.
TEST(Address, RefusesPathsThatWouldNameTheAbstractNamespace) {
  for (const std::string& path :
       {std::string(), std::string("\0abc", 4), std::string("/a\0b", 4)}) {
    try {
      SessionHostWire::address(path);
      ADD_FAILURE() << "accepted a path with NUL";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EINVAL);
    }
  }
}

// --- private directory ---

using PrivateDirectory = TempDir;

TEST_F(PrivateDirectory, CreatesMissingParentsPrivately) {
  // With a umask of 0 nothing is masked out of the mode given to mkdir, so group or other bits
  // requested by privateDirectory would show up in the check below.
  const mode_t old = ::umask(0);
  const fs::path dir = root_ / "a" / "b" / "c";
  // EXPECT rather than ASSERT: the umask belongs to the whole process, and a fatal failure would
  // return before it is restored.
  EXPECT_NO_THROW(SessionHostWire::privateDirectory(dir));
  ::umask(old);
  for (const fs::path& p : {root_ / "a", root_ / "a" / "b", dir}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    // The mask 07777 also covers the set-user-ID, set-group-ID and sticky bits, so the mode has to
    // be 0700 and nothing more.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // Existing and private: accepted again.
  EXPECT_NO_THROW(SessionHostWire::privateDirectory(dir));
}

// Each path already exists, so mkdir reports EEXIST, which privateDirectory accepts, and the
// refusal has to come from the lstat check that follows its loop.
TEST_F(PrivateDirectory, RefusesWhatIsNotAPrivateDirectoryOfTheUser) {
  const fs::path open = root_ / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // Set by chmod because the umask applies to mkdir: under a umask of 077 a requested 0750 would
  // end up as 0700 and the directory would be accepted.
  ASSERT_EQ(::chmod(open.c_str(), 0750), 0);
  const fs::path target = root_ / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  const fs::path link = root_ / "link";
  // The target is itself acceptable, so this case fails only if lstat looks at the link; stat
  // would follow it and see a private directory.
  fs::create_directory_symlink(target, link);
  const fs::path file = root_ / "file";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  std::vector<fs::path> cases = {open, link, file};
  // Giving a directory to another user normally takes root, so the foreign-owner case is added
  // only when the test runs as root.
  if (::getuid() == 0) {
    const fs::path foreign = root_ / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 1, 1), 0);
    cases.push_back(foreign);
  }
  for (const auto& p : cases) {
    try {
      SessionHostWire::privateDirectory(p);
      ADD_FAILURE() << "accepted " << p;
    } catch (const SessionHostError& e) {
      EXPECT_STREQ(e.what(), "Session storage must be private and owned by this user.") << p;
    }
  }
}

TEST_F(PrivateDirectory, PassesOnACreationError) {
  const fs::path file = root_ / "file";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  // mkdir on the file itself gives EEXIST and the loop moves on; the next component, "sub", then
  // fails because its parent is not a directory. That errno is passed on as a system_error, before
  // the final privacy check is reached.
  EXPECT_THROW(SessionHostWire::privateDirectory(file / "sub"), std::system_error);
}

// --- client connect ---

using Connect = TempDir;

// One path goes through several states in turn, each differing from an acceptable socket in one
// respect: mode, existence, type. The order matters, as the later steps reuse the name that the
// unlink has freed.
TEST_F(Connect, ReachesOnlyAPrivateSocketOfTheUser) {
  const fs::path path = root_ / "s.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const auto addr = SessionHostWire::address(path.string());
  ASSERT_EQ(::bind(listener, addr.get(), addr.length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const SessionHostEndpoint endpoint{path.string(), "t", std::nullopt, std::nullopt};
  const auto expectUnavailable = [&](const char* what) {
    try {
      ::close(SessionHostWire::connect(endpoint));
      ADD_FAILURE() << what;
    } catch (const SessionHostError& e) {
      EXPECT_STREQ(e.what(), "The private session host is unavailable.") << what;
    }
  };
  // The mode bind leaves on the socket file depends on the umask, so both the refused and the
  // accepted mode are set explicitly.
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  expectUnavailable("mode 0660");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Succeeds although nothing calls accept: the kernel completes a stream connection as soon as
  // the listener's backlog has room for it.
  const int fd = SessionHostWire::connect(endpoint);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  ::close(listener);
  ::unlink(path.c_str());
  // Closing a bound Unix socket leaves its file behind, so it takes the unlink to make lstat fail
  // here.
  expectUnavailable("missing");
  // Owner and mode are right this time, which leaves the S_ISSOCK test as the one that must
  // refuse.
  ASSERT_EQ(::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  expectUnavailable("regular file");
}

TEST_F(Connect, ReportsARefusedConnectAsItsErrno) {
  const fs::path path = root_ / "dead.sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const auto addr = SessionHostWire::address(path.string());
  ASSERT_EQ(::bind(s, addr.get(), addr.length), 0);
  ::close(s);  // bound, never listened on: connect is refused
  ::chmod(path.c_str(), 0600);
  // The dead socket file passes the ownership, type and mode checks, so the failure comes from
  // ::connect itself. connect() saves errno before it closes the descriptor, because close may
  // overwrite it.
  try {
    ::close(SessionHostWire::connect({path.string(), "t", std::nullopt, std::nullopt}));
    ADD_FAILURE() << "connected";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ECONNREFUSED);
  }
}

// --- frames ---

TEST(Frame, IsBigEndianLengthThenCompactJson) {
  // In nlohmann's initialiser syntax a list whose elements are all pairs starting with a string
  // becomes an object, so this is an object of two members, not an array.
  const auto f = SessionHostWire::frame({{"method", "ping"}, {"version", 1}});
  ASSERT_TRUE(f);
  const std::string text(f->begin() + 4, f->end());
  EXPECT_EQ(std::string(f->begin(), f->begin() + 4), header(static_cast<uint32_t>(text.size())));
  EXPECT_EQ(nlohmann::json::parse(text), (nlohmann::json{{"method", "ping"}, {"version", 1}}));
  EXPECT_EQ(text.find(' '), std::string::npos);
}

// The frame's text is exactly nlohmann's compact dump, whatever needs escaping where.
TEST(Frame, TextIsTheCompactDump) {
  // The cases divide between the two routes in frame(): plain top-level strings are copied between
  // quotes, and the rest goes through dump(). "\x7f" lies on the border, since 0x7f - 0x20 is
  // 0x5f, one more than the 0x5e that plainString allows.
  const nlohmann::json cases[] = {
      nlohmann::json::object(),
      {{"snapshot", std::string(100000, 'A') + "+/=="}, {"ok", true}, {"reply", nullptr}},
      {{"quote\"key", "back\\slash"}, {"tab", "a\tb"}, {"nul", std::string("a\0b", 3)}},
      {{"del", "\x7f"}, {"utf8", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}, {"ctl", "\x01\x1f"}},
      {{"nested", {{"s", "x\"y"}, {"a", {1, "two", nullptr, 3.5, false}}}}, {"n", -7}},
      {{"big", uint64_t{18446744073709551615u}}, {"neg", int64_t{-9223372036854775807 - 1}}},
      {{"", ""}, {"empty", nlohmann::json::array()}, {"obj", nlohmann::json::object()}},
  };
  for (const auto& message : cases) {
    // Cut to 80 characters, as one of the messages holds a string of more than 100,000.
    SCOPED_TRACE(message.dump().substr(0, 80));
    const auto f = SessionHostWire::frame(message);
    ASSERT_TRUE(f);
    const std::string text(f->begin() + 4, f->end());
    EXPECT_EQ(text, message.dump());
    EXPECT_EQ(std::string(f->begin(), f->begin() + 4), header(static_cast<uint32_t>(text.size())));
  }
}

// The array is turned away before any text is written. The other three hold invalid UTF-8, which
// makes dump() throw, and each reaches it by a different way: a top-level value, a key and a
// nested value. frame() turns the exception into nullopt.
TEST(Frame, RefusesWhatCannotTravel) {
  EXPECT_FALSE(SessionHostWire::frame(nlohmann::json::array({1})));
  EXPECT_FALSE(SessionHostWire::frame(nlohmann::json{{"s", std::string("\xff")}}));
  EXPECT_FALSE(SessionHostWire::frame(nlohmann::json{{std::string("\xff"), 1}}));
  EXPECT_FALSE(SessionHostWire::frame(nlohmann::json{{"a", {{"s", std::string("\xc3")}}}}));
}

TEST(Frame, TextOfExactlyTheLimitIsTheLargest) {
  // {"a":"xxx"} has 8 bytes around the string.
  const nlohmann::json fits{{"a", std::string(12, 'x')}};
  const auto f = SessionHostWire::frame(fits, 20);
  ASSERT_TRUE(f);
  // The limit counts the JSON text alone: 8 + 12 = 20 bytes fit, and the 4-byte length prefix
  // brings the frame to 24. With 13 characters the text is 21 bytes and is refused.
  EXPECT_EQ(f->size(), 24u);
  EXPECT_EQ(std::string(f->begin(), f->begin() + 4), header(20));
  EXPECT_FALSE(SessionHostWire::frame({{"a", std::string(13, 'x')}}, 20));
}

// The direct frame of a bytes event against frame() of the same message, for both key orders
// (the host's "output"/"data" and "reset"/"snapshot") and every remainder of the base64 length.
TEST(BytesEventFrame, EqualsTheFrameOfTheSameMessage) {
  std::vector<uint8_t> bytes;
  for (size_t size : {0, 1, 2, 3, 4, 5, 255, 256, 257, 65536, 262144}) {
    bytes.resize(size);
    // 131 is odd, so 256 consecutive values of i give each byte value once; adding the size shifts
    // the pattern from one size to the next.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + size);
    // "event" sorts after "data" but before "snapshot", so the first pair puts the bytes ahead of
    // the event name and the second puts them behind it.
    for (const auto& [event, key] : {std::pair{"output", "data"}, std::pair{"reset", "snapshot"}}) {
      SCOPED_TRACE(std::string(event) + " " + std::to_string(size));
      const auto direct = SessionHostWire::bytesEventFrame(event, key, bytes);
      const auto built = SessionHostWire::frame({{"event", event}, {key, base64Encode(bytes)}});
      ASSERT_TRUE(direct && built);
      EXPECT_EQ(*direct, *built);
    }
  }
}

// The frame produced in pieces of every size a writer may ask for, against frame() of the
// message: pieces shorter than the head, ending inside it, within the base64 and inside the tail.
TEST(BytesEventEncoder, PiecesMakeTheFrameOfTheSameMessage) {
  for (size_t size : {0, 1, 2, 3, 4, 5, 47, 48, 49, 100, 4095, 65536, 100000}) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + size);
    for (const auto& [event, key] : {std::pair{"output", "data"}, std::pair{"reset", "snapshot"}}) {
      const auto built = SessionHostWire::frame({{"event", event}, {key, base64Encode(bytes)}});
      ASSERT_TRUE(built);
      // 4 is the smallest room produce() accepts: one base64 group takes 4 characters, and with
      // less it could return 0 before the frame is finished, which this loop would take for the
      // end.
      for (size_t room : {4, 5, 6, 7, 11, 13, 64, 1000, 65536}) {
        SCOPED_TRACE(std::string(event) + " " + std::to_string(size) + " in pieces of " +
                     std::to_string(room));
        // A new encoder for each room, since produce() only moves forward and lets go of its bytes
        // once they are encoded. Passing the vector as an lvalue copies it, so it is still there
        // for the next round.
        auto encoder = SessionHostWire::BytesEventEncoder::make(event, key, bytes);
        ASSERT_TRUE(encoder);
        EXPECT_EQ(encoder->size(), built->size());
        std::vector<uint8_t> produced;
        std::vector<uint8_t> piece(room);
        for (size_t n; (n = encoder->produce(piece.data(), room)) > 0;) {
          ASSERT_LE(n, room);
          produced.insert(produced.end(), piece.begin(), piece.begin() + n);
          // Also stops the loop if the encoder never returned 0.
          ASSERT_LE(produced.size(), built->size());
        }
        EXPECT_EQ(produced, *built);
        EXPECT_EQ(encoder->produce(piece.data(), room), 0u);
      }
    }
  }
  // Three bytes become 4 base64 characters, with 9 characters of text before them and 19 after: 32
  // in all, so a limit of 31 is one short.
  EXPECT_FALSE(SessionHostWire::BytesEventEncoder::make("output", "data", {1, 2, 3}, 31));
  EXPECT_TRUE(SessionHostWire::BytesEventEncoder::make("output", "data", {1, 2, 3}, 32));
}

TEST(BytesEventFrame, TextOfExactlyTheLimitIsTheLargest) {
  // {"data":"AAAA","event":"output"} is 32 bytes.
  const std::vector<uint8_t> three(3, 0);
  const auto fits = SessionHostWire::bytesEventFrame("output", "data", three, 32);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 36u);
  EXPECT_EQ(std::string(fits->begin(), fits->begin() + 4), header(32));
  // make() works out the length from the sizes alone, so a refusal comes before any base64 is
  // written.
  EXPECT_FALSE(SessionHostWire::bytesEventFrame("output", "data", three, 31));
}

// Everything a reader yields for a stream, fed in pieces of `step` bytes.
struct Drained {
  std::vector<SessionHostMessage> messages;
  // Set when either append or next reports a violation; messages then holds what was delivered
  // before it.
  bool violation = false;
};

// Feeds the reader as a connection would: append one piece, then take messages until it asks for
// more. It stops at the first violation, so frames behind a bad one are not delivered. The step
// must not be 0, or the loop would not advance.
Drained drain(const std::string& stream, size_t step) {
  Drained d;
  FrameReader reader;
  for (size_t at = 0; at < stream.size() && !d.violation; at += step) {
    const size_t n = std::min(step, stream.size() - at);
    if (!reader.append(bytesOf(stream).subspan(at, n))) {
      d.violation = true;
      break;
    }
    // One piece can complete several frames, so next() is repeated until needMore; a single call
    // for each append would leave finished frames in the buffer.
    for (;;) {
      SessionHostMessage m;
      const Next next = reader.next(m);
      if (next == Next::needMore) break;
      if (next == Next::violation) {
        d.violation = true;
        // Leaves only the inner loop; the outer one ends through its test of d.violation.
        break;
      }
      d.messages.push_back(std::move(m));
    }
  }
  return d;
}

struct StreamCase {
  const char* name;
  // A std::string because the length prefixes contain zero bytes, at which a C string would end.
  std::string stream;
  size_t messages;  // delivered before the end or the violation
  bool violation;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

// The object is the first level and the arrays are the rest: nested(3) is {"a":[[]]}. The depth
// must be at least 2, since 1 leaves the key without a value.
std::string nested(size_t depth) {
  return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

const std::string kPing = rawFrame(R"({"method":"ping"})");

// An object holding an array: `values` values in all.
std::string valuesFrame(size_t values) {
  // The object and the array are the first two values, so the loop adds values - 2 zeros:
  // valuesFrame(4) holds {"a":[0,0]}. The key is not counted.
  std::string text = "{\"a\":[";
  for (size_t i = 2; i < values; ++i) text += i == 2 ? "0" : ",0";
  return rawFrame(text + "]}");
}

class FrameStreams : public testing::TestWithParam<StreamCase> {};

// The same stream fed whole, byte by byte and in odd pieces gives the same messages.
TEST_P(FrameStreams, DeliverTheSameWhateverTheSplit) {
  const auto& c = GetParam();
  // A step longer than the stream hands it over in a single append.
  const Drained whole = drain(c.stream, c.stream.size() + 1);
  EXPECT_EQ(whole.messages.size(), c.messages);
  EXPECT_EQ(whole.violation, c.violation);
  // One byte at a time splits every length prefix and every text; 3 and 7 also let a piece run
  // from the end of one frame into the next.
  for (const size_t step : {size_t{1}, size_t{3}, size_t{7}}) {
    const Drained split = drain(c.stream, step);
    EXPECT_EQ(split.messages, whole.messages) << "step " << step;
    EXPECT_EQ(split.violation, whole.violation) << "step " << step;
  }
}

// A length equal to the maximum only makes the reader wait for the payload, while one more is
// refused from the prefix alone. The ping after the frame with the most values shows that the
// count starts afresh for each frame. The 600 brackets exceed the depth limit of 512 but are
// inside a string, so they open nothing; the escaped quote after them makes the flat parser
// decline, so that the depth-counting builder really sees this text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameStreams,
    testing::Values(
        StreamCase{"two_frames", kPing + rawFrame(R"({"n":1,"x":[true,null]})"), 2, false},
        StreamCase{"partial_tail", kPing + kPing.substr(0, 9), 1, false},
        StreamCase{"length_zero", kPing + header(0) + kPing, 1, true},
        StreamCase{"length_over_maximum", kPing + header(100663297), 1, true},
        StreamCase{"length_maximum_header_only", kPing + header(100663296), 1, false},
        StreamCase{"array", kPing + rawFrame("[1,2]") + kPing, 1, true},
        StreamCase{"bare_string", rawFrame("\"x\""), 0, true},
        StreamCase{"invalid_json", kPing + rawFrame("{\"a\":}") + kPing, 1, true},
        StreamCase{"trailing_garbage", rawFrame("{} x"), 0, true},
        StreamCase{"invalid_utf8", rawFrame("{\"a\":\"\xc3\"}"), 0, true},
        StreamCase{"depth_512", rawFrame(nested(512)), 1, false},
        StreamCase{"depth_513", rawFrame(nested(513)), 0, true},
        StreamCase{"values_at_maximum", valuesFrame(SessionHostWire::maximumValues) + kPing, 2,
                   false},
        StreamCase{"values_over_maximum", valuesFrame(SessionHostWire::maximumValues + 1) + kPing,
                   0, true},
        StreamCase{"brackets_in_strings", rawFrame("{\"a\":\"" + std::string(600, '[') + "\\\"\"}"),
                   1, false}));

// --- the flat-object fast path against the general parser ---

// The fast path declines, or gives exactly the message both the bounded and the plain parse give.
testing::AssertionResult agrees(const std::string& text) {
  const auto fast = SessionHostWire::parseFlatObject(bytesOf(text));
  // Declining is always allowed, because FrameReader then uses parseBounded. Whether a text should
  // have been taken is checked separately, by the flag in FlatCase.
  if (!fast) return testing::AssertionSuccess();
  const auto bounded = SessionHostWire::parseBounded(bytesOf(text));
  const auto plain = nlohmann::json::parse(text, nullptr, false);
  // Looked at before the comparison, so that accepting a text the general parser refuses is
  // reported as such.
  if (bounded.is_discarded() || plain.is_discarded()) {
    return testing::AssertionFailure() << "accepted what the general parser refuses";
  }
  if (!test::identicalMessages(*fast, bounded) || !test::identicalMessages(*fast, plain)) {
    return testing::AssertionFailure() << fast->dump() << " against " << bounded.dump();
  }
  return testing::AssertionSuccess();
}

struct FlatCase {
  const char* name;
  std::string text;
  bool fast;  // taken by the fast path (else left to the general parser)
};

void PrintTo(const FlatCase& c, std::ostream* os) { *os << c.name; }

class FlatObjects : public testing::TestWithParam<FlatCase> {};

TEST_P(FlatObjects, FastPathGivesTheGeneralMessageOrDeclines) {
  const auto& c = GetParam();
  // Pins the choice of route, so a change that made the flat parser decline common frames would
  // fail here although the messages stayed right.
  EXPECT_EQ(SessionHostWire::parseFlatObject(bytesOf(c.text)).has_value(), c.fast);
  EXPECT_TRUE(agrees(c.text));
}

// False means only that the flat parser declines; some of these texts are valid JSON, such as
// fractions, escapes, UTF-8 and spaces. Eighteen digits are the most it takes, so the int64
// maximum, with 19, is left to the general parser although it would fit. In "nulll" and "truex"
// the literal itself is read, and the letter after it is what fails, being neither a comma nor a
// closing brace.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlatObjects,
    testing::Values(
        FlatCase{"empty_object", "{}", true},
        FlatCase{"output_event", R"({"data":"QUJDRA==","event":"output"})", true},
        FlatCase{"every_kind", R"({"a":"x","b":1,"c":-5,"d":true,"e":false,"f":null,"g":""})",
                 true},
        FlatCase{"keys_out_of_order", R"({"b":1,"a":2,"":3})", true},
        FlatCase{"zero", R"({"a":0})", true},
        FlatCase{"eighteen_digits", R"({"a":999999999999999999})", true},
        FlatCase{"eighteen_digits_negative", R"({"a":-999999999999999999})", true},
        FlatCase{"int64_max", R"({"a":9223372036854775807})", false},
        FlatCase{"int64_min", R"({"a":-9223372036854775808})", false},
        FlatCase{"uint64_max", R"({"a":18446744073709551615})", false},
        FlatCase{"above_uint64", R"({"a":18446744073709551616})", false},
        FlatCase{"below_int64", R"({"a":-9223372036854775809})", false},
        FlatCase{"negative_zero", R"({"a":-0})", false},
        FlatCase{"leading_zero", R"({"a":01})", false},
        FlatCase{"negative_leading_zero", R"({"a":-01})", false},
        FlatCase{"minus_alone", R"({"a":-})", false}, FlatCase{"plus", R"({"a":+1})", false},
        FlatCase{"fraction", R"({"a":1.5})", false}, FlatCase{"exponent", R"({"a":1e3})", false},
        FlatCase{"exponent_upper", R"({"a":1E3})", false},
        FlatCase{"zero_fraction", R"({"a":0.0})", false},
        FlatCase{"escaped_newline", R"({"a":"x\ny"})", false},
        FlatCase{"escaped_quote", R"({"a":"x\"y"})", false},
        FlatCase{"unicode_escape", R"({"a":"\u00e9"})", false},
        FlatCase{"escaped_key", R"({"\u0061":1})", false},
        FlatCase{"lone_surrogate_escape", R"({"a":"\ud800"})", false},
        FlatCase{"bad_escape", R"({"a":"\x"})", false},
        FlatCase{"utf8", "{\"a\":\"\xc3\xa9\"}", false},
        FlatCase{"utf8_key", "{\"\xc3\xa9\":1}", false},
        FlatCase{"truncated_utf8", "{\"a\":\"\xc3\"}", false},
        FlatCase{"invalid_byte", "{\"a\":\"\xff\"}", false},
        FlatCase{"invalid_byte_in_key", "{\"\xfe\":1}", false},
        FlatCase{"overlong_utf8", "{\"a\":\"\xc0\xaf\"}", false},
        FlatCase{"control_character", "{\"a\":\"\x01\"}", false},
        FlatCase{"raw_tab", "{\"a\":\"\t\"}", false},
        FlatCase{"nul_in_string", std::string("{\"a\":\"\0\"}", 8), false},
        FlatCase{"delete_character", "{\"a\":\"\x7f\"}", false},
        FlatCase{"duplicate_key", R"({"a":1,"a":2})", false},
        FlatCase{"duplicate_key_apart", R"({"a":1,"b":2,"a":"x"})", false},
        FlatCase{"space_after_brace", R"({ "a":1})", false},
        FlatCase{"space_before_colon", R"({"a" :1})", false},
        FlatCase{"space_after_colon", R"({"a": 1})", false},
        FlatCase{"space_before_brace", R"({"a":1 })", false},
        FlatCase{"space_after_comma", R"({"a":1, "b":2})", false},
        FlatCase{"leading_space", R"( {"a":1})", false},
        FlatCase{"trailing_space", R"({"a":1} )", false},
        FlatCase{"trailing_newline", "{\"a\":1}\n", false}, FlatCase{"only_brace", "{", false},
        FlatCase{"truncated_key", R"({"a)", false},
        FlatCase{"truncated_after_key", R"({"a")", false},
        FlatCase{"truncated_after_colon", R"({"a":)", false},
        FlatCase{"truncated_number", R"({"a":1)", false},
        FlatCase{"truncated_after_comma", R"({"a":1,)", false},
        FlatCase{"truncated_string", R"({"a":"x)", false},
        FlatCase{"truncated_true", R"({"a":tru)", false},
        FlatCase{"truncated_null", R"({"a":nul)", false},
        FlatCase{"trailing_byte", R"({"a":1}x)", false}, FlatCase{"two_objects", "{}{}", false},
        FlatCase{"trailing_comma_outside", R"({"a":1},)", false},
        FlatCase{"trailing_comma", R"({"a":1,})", false}, FlatCase{"comma_alone", "{,}", false},
        FlatCase{"missing_colon", R"({"a"1})", false},
        FlatCase{"missing_comma", R"({"a":1"b":2})", false}, FlatCase{"number_key", "{1:2}", false},
        FlatCase{"missing_value", R"({"a":,"b":1})", false},
        FlatCase{"nested_object", R"({"a":{}})", false},
        FlatCase{"nested_array", R"({"a":[1]})", false},
        FlatCase{"capital_literal", R"({"a":True})", false},
        FlatCase{"literal_too_long", R"({"a":nulll})", false},
        FlatCase{"literal_then_letter", R"({"a":truex})", false},
        FlatCase{"number_then_letter", R"({"a":12x})", false}, FlatCase{"array", "[]", false},
        FlatCase{"string", R"("x")", false}, FlatCase{"number", "1", false},
        FlatCase{"empty_text", "", false}));

// Random edits of frames of the common shape: the fast path never disagrees.
TEST(FlatObjectMutations, NeverDisagreeWithTheGeneralParser) {
  const std::vector<std::string> seeds = {
      R"({"data":"QUJDRA==","event":"output"})",
      R"({"a":"x","b":123,"c":-45,"d":true,"e":false,"f":null})",
      R"({"ok":true,"pid":4242,"reply":"0F1E","revision":18446744073709551615})", "{}"};
  // Mostly characters that mean something in JSON, so that many edits land close to valid text.
  // The second part has an explicit length because it starts with NUL.
  const std::string alphabet = std::string("{}[]\",:\\ \t\n-+.eE0123456789truefalsnu") +
                               std::string("\x00\x01\x7f\x80\xbf\xc3\xe2\xf0\xff", 9);
  // A fixed seed, with the engine's output used directly rather than through a distribution, gives
  // the same texts on each run, so a failure can be repeated.
  std::mt19937 random(2026);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[random() % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // Ranges from 0 to the size inclusive, so an insertion can also append. Replacing and
      // erasing need an existing character and do nothing when the position is the end.
      const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 4) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        case 2:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          // The position is never beyond the end, so this only cuts the text short.
          text.resize(at);
          break;
      }
    }
    ASSERT_TRUE(agrees(text)) << testing::PrintToString(text);
  }
}

// A flat object counts its values as the general parser does, up to the same bound.
TEST(FlatObjectLimits, HoldsAtMostTheMaximumOfValues) {
  // The object counts as one value, so it gets values - 1 members: object(3) is {"1":0,"2":0}.
  // Numbered keys keep them distinct, as a repeated key would make the flat parser decline for
  // another reason.
  const auto object = [](size_t values) {
    std::string text = "{";
    for (size_t i = 1; i < values; ++i)
      text += (i == 1 ? "\"" : ",\"") + std::to_string(i) + "\":0";
    return text + "}";
  };
  const std::string atMaximum = object(SessionHostWire::maximumValues);
  const auto fast = SessionHostWire::parseFlatObject(bytesOf(atMaximum));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->size(), SessionHostWire::maximumValues - 1);
  const std::string over = object(SessionHostWire::maximumValues + 1);
  EXPECT_FALSE(SessionHostWire::parseFlatObject(bytesOf(over)).has_value());
  // The general parser has to refuse this too: FrameReader hands it whatever the flat parser
  // declines, so a looser bound there would let the message through.
  EXPECT_TRUE(SessionHostWire::parseBounded(bytesOf(over)).is_discarded());
}

TEST(FlatObjectStrings, TakesLargePlainStringsAsTheyAre) {
  std::string data(1 << 20, 'Q');
  data[12345] = '+';
  const std::string text = R"({"data":")" + data + R"(","event":"output"})";
  const auto fast = SessionHostWire::parseFlatObject(bytesOf(text));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ((*fast)["data"], data);
  EXPECT_TRUE(agrees(text));
  // One escape anywhere sends the whole frame to the general parser.
  std::string escaped = text;
  // The data starts after the 9 characters {"data":" and so the escape falls well inside it. "\/"
  // is a valid JSON escape for a slash, which is why the general parser still accepts the text.
  escaped.insert(9 + 700000, "\\/");
  EXPECT_FALSE(SessionHostWire::parseFlatObject(bytesOf(escaped)).has_value());
  EXPECT_FALSE(SessionHostWire::parseBounded(bytesOf(escaped)).is_discarded());
}

TEST(FrameReaderLimits, ReceiveBufferHoldsAtMostItsLimit) {
  FrameReader reader;
  const std::string head = header(SessionHostWire::maximumPacket);
  ASSERT_TRUE(reader.append(bytesOf(head)));
  // Together with the prefix this fills the buffer to exactly receiveLimit, which is 65536 bytes
  // more than the largest frame with its prefix. append refuses only what goes beyond the limit,
  // so this much is still taken.
  const std::vector<uint8_t> rest(FrameReader::receiveLimit - head.size(), ' ');
  ASSERT_TRUE(reader.append(rest));
  EXPECT_EQ(reader.buffered(), FrameReader::receiveLimit);
  const uint8_t one = ' ';
  EXPECT_FALSE(reader.append({&one, 1}));
  SessionHostMessage m;
  // The refused append has marked the reader as violated, and next() tests that mark before it
  // looks at the buffered bytes.
  EXPECT_EQ(reader.next(m), Next::violation);
}

}  // namespace
}  // namespace vesk
