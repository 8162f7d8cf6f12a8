// Start-up of the real host binary: what it accepts, and the exact line and status of every
// refusal.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <functional>

#include "tests/host/HostProcess.h"

namespace vesk::test {
namespace {

using namespace std::chrono_literals;

// Prepares a case in the private directory and returns the host's arguments.
using Setup = std::function<std::vector<std::string>(const fs::path& dir)>;

// The token cases measure length in visible characters, not bytes: 32 copies of the two-byte
// \xc3\xa9 (64 bytes) are accepted, 31 copies (62 bytes) refused. An e with four combining accents
// takes 9 bytes and 5 code points, so eight of them make 72 bytes and 40 code points but only 8
// visible characters, and are refused too.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// An endpoint file named e.json with the given content and mode; its path as the one argument.
Setup endpointFile(std::function<std::string(const fs::path&)> content, mode_t mode = 0600) {
  // Content and mode are captured by copy because the returned lambda runs later, in the test
  // body, when this function's parameters are gone. Content takes the directory as an argument
  // since its path is not known until the test creates its PrivateTemp.
  return [content, mode](const fs::path& dir) {
    writeFile(dir / "e.json", content(dir), mode);
    return std::vector<std::string>{(dir / "e.json").string()};
  };
}

Setup socketAt(std::function<std::string(const fs::path&)> socket, std::string token) {
  return endpointFile(
      [socket, token](const fs::path& dir) { return endpointJson(socket(dir), token); });
}

std::string defaultSocket(const fs::path& dir) { return (dir / "run" / "host.sock").string(); }

// A socket path of exactly `bytes` bytes inside dir.
std::function<std::string(const fs::path&)> socketOfLength(size_t bytes) {
  return [bytes](const fs::path& dir) {
    std::string prefix = (dir / "s").string() + "/";
    // The subtraction is unsigned, so the prefix must not be longer than bytes; otherwise it wraps
    // to a huge count and std::string throws. With a prefix of 20 bytes, 104 gives 84 filler
    // characters. The cases expect 103 bytes to be accepted and 104 refused, although sun_path on
    // Linux has room for 108.
    return prefix + std::string(bytes - prefix.size(), 'x');
  };
}

struct RefusedCase {
  const char* name;
  Setup setup;
  const char* sentence;
};

// googletest calls this to print the parameter of a failing test. The suite has no name generator,
// so the test names carry only an index and this output tells which case failed.
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, PrintsOneLineAndExitsOne) {
  // Declared before host and so destroyed after it: the directory outlasts the process object.
  PrivateTemp temp;
  const auto args = GetParam().setup(temp.path());
  HostProcess host(args);
  const auto status = host.wait(10s);
  ASSERT_TRUE(status) << "still running";
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(host.standardError(), std::string("Session host: ") + GetParam().sentence + "\n");
  EXPECT_EQ(host.standardOutput(), "");
}

const char* kUnsafe = "Unsafe endpoint file.";
const char* kNoEntry = "No such file or directory";
const char* kFormat = "The data couldn't be read because it isn't in the correct format.";
const char* kSecret = "Invalid endpoint secret.";

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    testing::Values(
        RefusedCase{"no_argument", [](const fs::path&) { return std::vector<std::string>{}; },
                    "Expected a private endpoint file."},
        RefusedCase{"two_arguments",
                    [](const fs::path& d) {
                      return std::vector<std::string>{(d / "a").string(), (d / "b").string()};
                    },
                    "Expected a private endpoint file."},
        RefusedCase{"missing_file",
                    [](const fs::path& d) { return std::vector<std::string>{(d / "no").string()}; },
                    kNoEntry},
        RefusedCase{"symlink_to_private_file",
                    [](const fs::path& d) {
                      // The target is a private file with the content that the plain case starts
                      // from, so only the link can be the reason for refusal. The expected
                      // sentence is the one for a missing file even though the target exists.
                      writeFile(d / "real.json", endpointJson(defaultSocket(d), testToken()));
                      fs::create_symlink(d / "real.json", d / "link.json");
                      return std::vector<std::string>{(d / "link.json").string()};
                    },
                    kNoEntry},
        RefusedCase{
            "mode_0640",
            endpointFile(
                [](const fs::path& d) { return endpointJson(defaultSocket(d), testToken()); },
                0640),
            kUnsafe},
        RefusedCase{
            "mode_0604",
            endpointFile(
                [](const fs::path& d) { return endpointJson(defaultSocket(d), testToken()); },
                0604),
            kUnsafe},
        RefusedCase{"size_16384", endpointFile([](const fs::path& d) {
                      std::string json = endpointJson(defaultSocket(d), testToken());
                      // Trailing spaces are legal after a JSON document, so the total size is the
                      // only thing wrong. A 150-byte document gets 16234 spaces to reach 16384;
                      // size_16383 among the accepted cases is the other side of this limit.
                      return json + std::string(16384 - json.size(), ' ');
                    }),
                    kUnsafe},
        RefusedCase{"directory",
                    [](const fs::path& d) {
                      fs::create_directory(d / "dir.json");
                      return std::vector<std::string>{(d / "dir.json").string()};
                    },
                    kUnsafe},
        RefusedCase{"fifo",
                    [](const fs::path& d) {
                      ::mkfifo((d / "fifo.json").c_str(), 0600);
                      // A blocking open of a FIFO for reading waits for a writer, and none comes
                      // here. A host that waited so would still be running after ten seconds and
                      // fail the status check.
                      return std::vector<std::string>{(d / "fifo.json").string()};
                    },
                    kUnsafe},
        RefusedCase{"other_owner",
                    [](const fs::path& d) {
                      writeFile(d / "e.json", endpointJson(defaultSocket(d), testToken()));
                      // Giving a file to another user takes privilege on Linux. If chown is
                      // refused, the empty argument list leads to the no-argument sentence, which
                      // doesn't match, so the case fails instead of passing untested.
                      if (::chown((d / "e.json").c_str(), 65534, 65534) != 0)
                        return std::vector<std::string>{};
                      return std::vector<std::string>{(d / "e.json").string()};
                    },
                    kUnsafe},
        RefusedCase{"truncated_json_with_token", endpointFile([](const fs::path& d) {
                      // The text stops inside the token string. Because the whole of standard
                      // error is compared, the case also shows that the partial token is not
                      // echoed.
                      return "{\"socket\":\"" + defaultSocket(d) + "\",\"token\":\"SECRETSECRET";
                    }),
                    kFormat},
        RefusedCase{"token_not_a_string", endpointFile([](const fs::path& d) {
                      return "{\"socket\":\"" + defaultSocket(d) + "\",\"token\":123}";
                    }),
                    kFormat},
        RefusedCase{"missing_socket", endpointFile([](const fs::path&) {
                      return "{\"token\":\"" + testToken() + "\"}";
                    }),
                    kFormat},
        RefusedCase{"empty_file", endpointFile([](const fs::path&) { return std::string(); }),
                    kFormat},
        RefusedCase{"token_of_31", socketAt(defaultSocket, std::string(31, 'a')), kSecret},
        RefusedCase{"token_of_31_multibyte", socketAt(defaultSocket, repeat("\xc3\xa9", 31)),
                    kSecret},
        RefusedCase{"token_of_40_bytes_as_8_clusters",
                    socketAt(defaultSocket, repeat("e\xcc\x81\xcc\x81\xcc\x81\xcc\x81", 8)),
                    kSecret},
        RefusedCase{"socket_path_104", socketAt(socketOfLength(104), testToken()),
                    "Session socket path is too long."},
        RefusedCase{"socket_directory_not_private",
                    [](const fs::path& d) {
                      // The mode given by create_directory passes through the umask, so chmod sets
                      // the exact bits. The endpoint file itself is private, which leaves the
                      // socket's directory as the reason for refusal.
                      fs::create_directory(d / "open");
                      ::chmod((d / "open").c_str(), 0755);
                      writeFile(d / "e.json",
                                endpointJson((d / "open" / "h.sock").string(), testToken()));
                      return std::vector<std::string>{(d / "e.json").string()};
                    },
                    "Session storage must be private and owned by this user."},
        RefusedCase{"stale_socket_file",
                    [](const fs::path& d) {
                      fs::create_directory(d / "run");
                      ::chmod((d / "run").c_str(), 0700);
                      const std::string path = defaultSocket(d);
                      // Closing a bound Unix socket does not remove its name, so a socket file
                      // with no listener stays behind. The host is expected to report the address
                      // as taken and not to replace the file. The directory is 0700 so that the
                      // directory check doesn't refuse first.
                      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
                      sockaddr_un addr{};
                      addr.sun_family = AF_UNIX;
                      std::memcpy(addr.sun_path, path.data(), path.size());
                      ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
                      ::close(s);
                      writeFile(d / "e.json", endpointJson(path, testToken()));
                      return std::vector<std::string>{(d / "e.json").string()};
                    },
                    "Address already in use"}));

TEST(RefusedQuietly, MalformedFileIsNeverQuoted) {
  PrivateTemp temp;
  // The comma followed by a bracket breaks the JSON only after a complete token, so the secret
  // lies right before the point of the error, where a message quoting its context would show it.
  writeFile(temp.path() / "e.json", "{\"token\":\"TOPSECRET-0123456789abcdef0123456789\",]");
  HostProcess host({(temp.path() / "e.json").string()});
  ASSERT_TRUE(host.wait(10s));
  EXPECT_EQ(host.standardError().find("TOPSECRET"), std::string::npos);
}

struct StartCase {
  const char* name;
  Setup setup;
  // Computes the path again from the same directory, so it has to name the same place that setup
  // writes into the endpoint file; otherwise the test waits for a socket that never appears.
  std::function<std::string(const fs::path&)> socket;
  int signo;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class Starts : public testing::TestWithParam<StartCase> {};

// The host listens on a private socket, says nothing, and on SIGTERM or SIGINT with no
// sessions removes the socket and exits 0.
TEST_P(Starts, ListensPrivatelyAndStopsOnSignal) {
  PrivateTemp temp;
  const fs::path socket = GetParam().socket(temp.path());
  HostProcess host(GetParam().setup(temp.path()));
  ASSERT_TRUE(waitForListening(socket, 10s)) << host.standardError();
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The setups in this suite do not create the socket's directory, so the host has to make it with
  // mode 0700.
  ASSERT_EQ(::lstat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  host.signal(GetParam().signo);
  const auto status = host.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // The name must be gone: a leftover socket file would make a later start fail with the address
  // in use, as stale_socket_file shows.
  EXPECT_NE(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(host.standardError(), "");
  EXPECT_EQ(host.standardOutput(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Starts,
    testing::Values(
        StartCase{"plain", socketAt(defaultSocket, testToken()), defaultSocket, SIGTERM},
        StartCase{"sigint", socketAt(defaultSocket, testToken()), defaultSocket, SIGINT},
        StartCase{"size_16383", endpointFile([](const fs::path& d) {
                    std::string json = endpointJson(defaultSocket(d), testToken());
                    return json + std::string(16383 - json.size(), ' ');
                  }),
                  defaultSocket, SIGTERM},
        StartCase{"token_of_32_multibyte", socketAt(defaultSocket, repeat("\xc3\xa9", 32)),
                  defaultSocket, SIGTERM},
        StartCase{"optional_keys", endpointFile([](const fs::path& d) {
                    // A null hostPID, a numeric bootTime and an unknown key must not stop the
                    // start, whereas missing_socket shows that leaving out the socket does.
                    return "{\"socket\":\"" + defaultSocket(d) + "\",\"token\":\"" + testToken() +
                           "\",\"hostPID\":null,\"bootTime\":1734567890,\"extra\":{}}";
                  }),
                  defaultSocket, SIGTERM},
        StartCase{"socket_path_103", socketAt(socketOfLength(103), testToken()),
                  socketOfLength(103), SIGTERM}));

}  // namespace
}  // namespace vesk::test
