/*
 * Checks which hosts, users and ports are accepted, the exact argument vector they give, and the
 * profile built around it. Tables cover the single rules and their messages, a random test covers
 * combinations of awkward text, and some tests run the real client to see how it reads a vector.
 * Tests that need the client skip themselves where /usr/bin/ssh cannot be executed.
 */
#include "TerminalCore/SSHConnection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "TerminalCore/preferences_test_util.h"

namespace vesk {
namespace {

using Args = std::vector<std::string>;

// These texts repeat the messages in the code under test, so a changed wording fails here. They
// also tell which check refused a value, which the order tests rely on.
constexpr const char* kHostMessage =
    "Enter a host or SSH config alias without spaces, options, or a username.";
constexpr const char* kBracketMessage = "Brackets are only valid around an IPv6 address.";
constexpr const char* kIPv6Message = "IPv6 address or interface scope is invalid.";
constexpr const char* kScopeMessage = "An interface scope is only valid with an IPv6 address.";
constexpr const char* kUserMessage =
    "User must contain only letters, numbers, dots, underscores, hyphens, or @.";
constexpr const char* kPortMessage = "Port must be between 1 and 65535.";

// --- host ---

struct HostCase {
  const char* name;
  std::string host;
  std::string result;  // the validated host, or the message
  bool ok;
};

// Prints the case name in test output, because hosts in the table may hold control characters or a
// NUL.
void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

// A row that must be accepted; result is the host after trimming and without brackets.
HostCase valid(const char* name, std::string host, std::string result) {
  return {name, std::move(host), std::move(result), true};
}
// A row that must be refused; result then holds the expected message instead of a host.
HostCase refused(const char* name, std::string host, const char* message) {
  return {name, std::move(host), message, false};
}

class SSHHost : public testing::TestWithParam<HostCase> {};

TEST_P(SSHHost, IsValidatedAndPassedAfterTheEndOfOptions) {
  const auto& c = GetParam();
  const SSHConnection connection{c.host, "", std::nullopt};
  if (!c.ok) {
    // The host is checked on its own and again through arguments(), which must pass on the same
    // message.
    EXPECT_EQ(preferencesErrorOf([&] { (void)connection.validatedHost(); }), c.result);
    EXPECT_EQ(preferencesErrorOf([&] { (void)connection.arguments(); }), c.result);
    return;
  }
  EXPECT_EQ(connection.validatedHost(), c.result);
  // With neither user nor port, the vector is just the end-of-options marker and the host.
  EXPECT_EQ(connection.arguments(), (Args{"--", c.result}));
}

// The message shows which check stopped a host. "[]" gets the bracket message, as the missing
// colon is noticed before the empty text. "[::1]:22" does not end in a bracket, so nothing is
// stripped and "[" fails the character check. "example.com%0a" has only permitted characters and
// fails later, for a scope without a colon. The NUL row gives its length, 28, since the literal
// would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, SSHHost,
    testing::Values(
        valid("name", "example.com", "example.com"),
        valid("alias_case_kept", "Work_Box-2.LAN", "Work_Box-2.LAN"),
        valid("blanks_trimmed", "  example.com\t ", "example.com"),
        valid("unicode_spaces_trimmed", "\u00A0\u3000example.com\u2009", "example.com"),
        valid("ipv4", "192.0.2.7", "192.0.2.7"), valid("ipv6_loopback", "::1", "::1"),
        valid("ipv6_full", "2001:DB8:0:0:0:0:0:1", "2001:DB8:0:0:0:0:0:1"),
        valid("ipv6_mapped_ipv4", "::ffff:192.0.2.1", "::ffff:192.0.2.1"),
        valid("ipv6_scope", "fe80::1%en0", "fe80::1%en0"),
        valid("ipv6_scope_chars", "fe80::1%eth0.100_a-b", "fe80::1%eth0.100_a-b"),
        valid("bracketed_ipv6", "[::1]", "::1"),
        valid("bracketed_scope", "[fe80::1%en0]", "fe80::1%en0"),
        valid("bracketed_trimmed", " [2001:db8::1] ", "2001:db8::1"),
        valid("255_bytes", std::string(255, 'a'), std::string(255, 'a')),
        valid("inner_hyphen", "a-b", "a-b"), refused("empty", "", kHostMessage),
        refused("blanks_only", " \t ", kHostMessage),
        refused("256_bytes", std::string(256, 'a'), kHostMessage),
        refused("inner_blank", "exa mple.com", kHostMessage),
        refused("leading_hyphen", "-example.com", kHostMessage),
        refused("hyphen_after_blank", " -v", kHostMessage),
        refused("double_hyphen", "--", kHostMessage), refused("hyphen_alone", "-", kHostMessage),
        refused("proxy_command_option", "-oProxyCommand=sh", kHostMessage),
        refused("proxy_command_split", "-o ProxyCommand=sh", kHostMessage),
        refused("config_option", "-F/tmp/evil", kHostMessage),
        refused("at_user", "root@example.com", kHostMessage),
        refused("at_leading", "@example.com", kHostMessage),
        refused("at_trailing", "example.com@", kHostMessage), refused("slash", "a/b", kHostMessage),
        refused("uri", "ssh://root@example.com:22", kHostMessage),
        refused("single_quotes", "'example.com'", kHostMessage),
        refused("double_quotes", "\"example.com\"", kHostMessage),
        refused("semicolon_command", "example.com;id", kHostMessage),
        refused("command_substitution", "$(id)", kHostMessage),
        refused("backticks", "`id`", kHostMessage), refused("pipe", "example.com|sh", kHostMessage),
        refused("leading_newline", "\nexample.com", kHostMessage),
        refused("trailing_newline", "example.com\n", kHostMessage),
        refused("inner_newline", "a\nb", kHostMessage),
        refused("trailing_cr", "example.com\r", kHostMessage),
        refused("line_separator", "\u2028example.com", kHostMessage),
        refused("nul", std::string("example.com\0-oProxyCommand=x", 28), kHostMessage),
        refused("non_ascii", "\xC3\xA9t\xC3\xA9.example", kHostMessage),
        refused("percent_escape", "example.com%0a", kScopeMessage),
        refused("open_bracket_only", "[::1", kHostMessage),
        refused("close_bracket_only", "::1]", kHostMessage),
        refused("bracketed_with_port", "[::1]:22", kHostMessage),
        refused("double_brackets", "[[::1]]", kHostMessage),
        refused("bracketed_hyphen", "[-::1]", kHostMessage),
        refused("bracketed_name", "[example.com]", kBracketMessage),
        refused("empty_brackets", "[]", kBracketMessage),
        refused("bracketed_blank_name", "[ ]", kBracketMessage),
        refused("name_with_port", "example.com:22", kIPv6Message),
        refused("colon_alone", ":", kIPv6Message),
        refused("two_double_colons", "1::2::3", kIPv6Message),
        refused("ipv6_too_many_groups", "1:2:3:4:5:6:7:8:9", kIPv6Message),
        refused("empty_scope", "fe80::1%", kIPv6Message),
        refused("bracketed_empty_scope", "[fe80::1%]", kIPv6Message),
        refused("two_scopes", "fe80::1%en0%en1", kIPv6Message),
        refused("scope_with_colon", "fe80::1%en:0", kIPv6Message),
        refused("scope_only", "%en0", kScopeMessage),
        refused("name_with_scope", "example.com%en0", kScopeMessage),
        refused("ipv4_with_scope", "192.0.2.7%eth0", kScopeMessage)),
    [](const auto& info) { return std::string(info.param.name); });

// --- user and port ---

struct ArgumentsCase {
  const char* name;
  SSHConnection connection;
  Args arguments;       // when valid
  const char* message;  // "" when valid
};

// Keeps the case name, not the bytes of the struct, in the output of a failing row.
void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

class SSHArguments : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(SSHArguments, AreExactOrRefused) {
  const auto& c = GetParam();
  // An accepted row has "" as its message and expects the same from preferencesErrorOf, so one
  // comparison serves both kinds of row.
  EXPECT_EQ(preferencesErrorOf([&] { (void)c.connection.arguments(); }), c.message);
  if (*c.message == '\0') {
    EXPECT_EQ(c.connection.arguments(), c.arguments);
  }
}

// The ends of the 64-bit range show that the port test holds for whatever the field can store.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Ports are compared at full width: 2^32 + 22 would become a valid 22 if it were cut to 32 bits
// first. "%" is allowed in a host for the scope but refused in a user, and "@" the other way
// round. The rows host_before_user and user_before_port hold several faults at once, so their
// messages fix the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, SSHArguments,
    testing::Values(
        ArgumentsCase{"all_three",
                      {"example.com", "alice", 2222},
                      {"-p", "2222", "-l", "alice", "--", "example.com"},
                      ""},
        ArgumentsCase{"user_only", {"h", "alice", {}}, {"-l", "alice", "--", "h"}, ""},
        ArgumentsCase{"port_only", {"h", "", 22}, {"-p", "22", "--", "h"}, ""},
        ArgumentsCase{"nothing_but_host", {"h", "", {}}, {"--", "h"}, ""},
        ArgumentsCase{"user_blanks_only", {"h", " \t ", {}}, {"--", "h"}, ""},
        ArgumentsCase{"user_trimmed", {"h", "\u00A0 alice\t", {}}, {"-l", "alice", "--", "h"}, ""},
        ArgumentsCase{"user_with_at",
                      {"h", "alice@corp.example", {}},
                      {"-l", "alice@corp.example", "--", "h"},
                      ""},
        ArgumentsCase{"user_chars", {"h", "A.b_c-9", {}}, {"-l", "A.b_c-9", "--", "h"}, ""},
        ArgumentsCase{"user_255",
                      {"h", std::string(255, 'u'), {}},
                      {"-l", std::string(255, 'u'), "--", "h"},
                      ""},
        ArgumentsCase{"user_256", {"h", std::string(256, 'u'), {}}, {}, kUserMessage},
        ArgumentsCase{"user_inner_blank", {"h", "al ice", {}}, {}, kUserMessage},
        ArgumentsCase{"user_leading_hyphen", {"h", "-v", {}}, {}, kUserMessage},
        ArgumentsCase{"user_proxy_command", {"h", "-oProxyCommand=sh", {}}, {}, kUserMessage},
        ArgumentsCase{"user_hyphen_after_blank", {"h", " -x", {}}, {}, kUserMessage},
        ArgumentsCase{"user_newline", {"h", "alice\n", {}}, {}, kUserMessage},
        ArgumentsCase{"user_nul", {"h", std::string("al\0ice", 6), {}}, {}, kUserMessage},
        ArgumentsCase{"user_quote", {"h", "alice'", {}}, {}, kUserMessage},
        ArgumentsCase{"user_semicolon", {"h", "a;id", {}}, {}, kUserMessage},
        ArgumentsCase{"user_slash", {"h", "a/b", {}}, {}, kUserMessage},
        ArgumentsCase{"user_percent", {"h", "%r", {}}, {}, kUserMessage},
        ArgumentsCase{"user_non_ascii", {"h", "\xC3\xA9lan", {}}, {}, kUserMessage},
        ArgumentsCase{"port_1", {"h", "", 1}, {"-p", "1", "--", "h"}, ""},
        ArgumentsCase{"port_8_no_leading_zero", {"h", "", 8}, {"-p", "8", "--", "h"}, ""},
        ArgumentsCase{"port_65535", {"h", "", 65535}, {"-p", "65535", "--", "h"}, ""},
        ArgumentsCase{"port_0", {"h", "", 0}, {}, kPortMessage},
        ArgumentsCase{"port_65536", {"h", "", 65536}, {}, kPortMessage},
        ArgumentsCase{"port_negative", {"h", "", -22}, {}, kPortMessage},
        ArgumentsCase{"port_minus_one", {"h", "", -1}, {}, kPortMessage},
        ArgumentsCase{
            "port_2_pow_32_plus_22", {"h", "", (int64_t{1} << 32) + 22}, {}, kPortMessage},
        ArgumentsCase{"port_min", {"h", "", kMin}, {}, kPortMessage},
        ArgumentsCase{"port_max", {"h", "", kMax}, {}, kPortMessage},
        ArgumentsCase{"host_before_user", {"-h", "a b", 0}, {}, kHostMessage},
        ArgumentsCase{"user_before_port", {"h", "a b", 0}, {}, kUserMessage},
        ArgumentsCase{"ipv6_with_all",
                      {"[fe80::1%en0]", "bob", 22},
                      {"-p", "22", "-l", "bob", "--", "fe80::1%en0"},
                      ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever a form holds, an accepted vector has exactly the shape [-p N] [-l USER] -- HOST with
// nothing in it that the client or a shell could read as an option, a separator or a second
// command.
TEST(SSHConnection, NoTypedTextBecomesAnOption) {
  // Fragments that matter to an option parser or a shell, mixed with harmless ones so that some
  // combinations are accepted. The NUL needs an explicit length, as a view made from the bare
  // literal would be empty.
  const std::string_view pieces[] = {"-",
                                     "--",
                                     "o",
                                     "ProxyCommand=",
                                     " ",
                                     "\t",
                                     "\n",
                                     "@",
                                     "[",
                                     "]",
                                     ":",
                                     "::",
                                     "%",
                                     "'",
                                     "\"",
                                     ";",
                                     "$(",
                                     "`",
                                     "a",
                                     "1",
                                     ".",
                                     "/",
                                     "_",
                                     "\u00A0",
                                     std::string_view("\0", 1),
                                     "fe80",
                                     "2001:db8::1"};
  // The seed is fixed and the standard defines this generator's output, so each run tries the same
  // inputs and a failure can be repeated.
  std::mt19937 random(28);
  auto text = [&] {
    std::string out;
    // Joins zero to five pieces, so empty hosts and users occur too.
    for (int n = random() % 6; n > 0; --n) out += pieces[random() % std::size(pieces)];
    return out;
  };
  // Restates the permitted characters separately from the code under test, so a loosened rule
  // there is noticed here. The extra set holds what only one field may contain: "@" for a user,
  // ":" and "%" for a host.
  const auto isSafe = [](const std::string& s, std::string_view extra) {
    if (s.empty() || s[0] == '-') return false;
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold for bytes above 127.
    for (char c : s)
      if (!std::isalnum(static_cast<unsigned char>(c)) &&
          std::string_view("-._").find(c) == std::string_view::npos &&
          extra.find(c) == std::string_view::npos)
        return false;
    return true;
  };
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::optional<int64_t> port;
    // Half of the rounds have a port, from -1000 to 68999, so values on both sides of the valid
    // range occur. The cast comes before the subtraction because the generator's type is unsigned
    // and would wrap instead of going negative.
    if (random() % 2) port = static_cast<int64_t>(random() % 70000) - 1000;
    // Braces evaluate their items from left to right, so the host takes its random numbers before
    // the user on every compiler.
    const SSHConnection connection{text(), text(), port};
    Args args;
    try {
      args = connection.arguments();
    } catch (const PreferencesError&) {
      // A refusal is a correct outcome here; only accepted vectors have a shape to check.
      continue;
    }
    ++accepted;
    // Index of the next unread argument; it moves past each optional pair as that pair is
    // recognised.
    size_t at = 0;
    if (port) {
      // This has to be a fatal assertion, since the next lines index the vector.
      ASSERT_GE(args.size(), at + 2);
      EXPECT_EQ(args[at], "-p");
      EXPECT_EQ(args[at + 1], std::to_string(*port));
      EXPECT_TRUE(*port >= 1 && *port <= 65535);
      at += 2;
    }
    // Four arguments left mean a user pair followed by the marker and host. Any other count falls
    // through to the assertion below, which permits exactly two.
    if (args.size() - at == 4) {
      EXPECT_EQ(args[at], "-l");
      EXPECT_TRUE(isSafe(args[at + 1], "@")) << args[at + 1];
      at += 2;
    }
    ASSERT_EQ(args.size() - at, 2u) << connection.host;
    EXPECT_EQ(args[at], "--");
    EXPECT_TRUE(isSafe(args[at + 1], ":%")) << args[at + 1];
  }
  // Guards against an empty success: if nearly all inputs were refused, the checks in the loop
  // would prove little.
  EXPECT_GT(accepted, 100);
}

// The installed client reads each vector as the host, user and port it was built from.
// `ssh -G` prints the configuration it would use and exits without connecting.
std::map<std::string, std::string> clientView(const Args& arguments) {
  // /dev/null as the configuration file keeps the settings of the machine running the test out of
  // the result.
  std::vector<std::string> argv = {"/usr/bin/ssh", "-G", "-F", "/dev/null"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> pointers;
  // execv wants a null-terminated array of writable pointers. They point into the strings of argv,
  // which must therefore stay unchanged from here on.
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  int out[2];
  // An empty map makes the callers' at("status") throw, so a failed pipe shows up as a failed
  // test.
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // The client's output goes into the pipe, while its input and error output go to /dev/null, so
    // it cannot wait for the terminal or clutter the test log.
    dup2(out[1], 1);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    execv(pointers[0], pointers.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output copied from
    // the test process, and 127 reaches the caller as a status other than 0.
    _exit(127);
  }
  // The parent must drop its own write end, or read() would never report the end of the output.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // The pipe is drained before waiting. In the other order, a client with more output than the
  // pipe holds would block while the parent waits for it to exit.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::map<std::string, std::string> view;
  // A client ended by a signal has no exit status and is reported as -1.
  view["status"] = std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Each line is a key, a blank and a value; splitting at the first blank keeps any later ones
    // in the value.
    const auto space = line.find(' ');
    const std::string key = line.substr(0, space);
    if (key == "hostname" || key == "user" || key == "port") view[key] = line.substr(space + 1);
  }
  return view;
}

TEST(SSHConnection, TheClientReadsTheVectorAsBuilt) {
  if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no SSH client";
  struct Case {
    SSHConnection connection;
    const char* hostname;
    const char* user;  // nullptr: not checked (the client's default)
    const char* port;
  };
  // The expected values are text, as the client prints them. The row without a port expects 22,
  // the client's default, and the host in brackets must arrive without them and without the
  // blanks.
  const Case cases[] = {
      {{"example.com", "alice", 2222}, "example.com", "alice", "2222"},
      {{" [fe80::1%en0] ", "bob@corp", 1}, "fe80::1%en0", "bob@corp", "1"},
      {{"::1", "", 65535}, "::1", nullptr, "65535"},
      {{"192.0.2.7", "a.b_c-d", {}}, "192.0.2.7", "a.b_c-d", "22"},
      {{"my_alias", "u", 8}, "my_alias", "u", "8"},
  };
  for (const auto& c : cases) {
    // at() throws for a missing key, so output lacking one of these lines fails the test.
    const auto view = clientView(c.connection.arguments());
    SCOPED_TRACE(c.connection.host);
    EXPECT_EQ(view.at("status"), "0");
    EXPECT_EQ(view.at("hostname"), c.hostname);
    if (c.user) {
      EXPECT_EQ(view.at("user"), c.user);
    }
    EXPECT_EQ(view.at("port"), c.port);
  }
}

TEST(SSHConnection, TheClientRefusesAUserNameWithALeadingHyphen) {
  if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no SSH client";
  // Why such names are refused before they reach the client.
  EXPECT_NE(clientView({"-l", "-v", "--", "example.com"}).at("status"), "0");
}

// --- profile ---

TerminalProfile appearance() {
  // The shell, arguments, directory and suggestion setting differ from what an SSH profile must
  // contain, so copying one of them by mistake is noticed. Font size, theme and renderer are the
  // values that should carry over.
  TerminalProfile p = TerminalProfile::builtInDefault();
  p.id = UUID::make();
  p.name = "Look";
  p.shell = "/bin/false";
  p.arguments = {"-x"};
  p.directory = "/tmp";
  p.fontSize = 17;
  p.theme = TerminalTheme::light;
  p.renderer = TerminalRendererPreference::native;
  p.commandSuggestions = false;
  return p;
}

// Building a profile fails when the client is not installed, so the profile tests ask this first.
bool haveClient() { return access("/usr/bin/ssh", X_OK) == 0; }

TEST(SSHConnection, ProfileRunsTheClient) {
  if (!haveClient()) GTEST_SKIP() << "no SSH client";
  const TerminalProfile look = appearance();
  const SSHConnection connection{"[fe80::1%en0]", " bob ", 2200};
  const TerminalProfile p = connection.profile("  Lab\n", look);
  EXPECT_NE(p.id, look.id);
  // The same connection and appearance must still give a new identifier on each call.
  EXPECT_NE(p.id, connection.profile("Lab", look).id);
  EXPECT_EQ(p.name, "Lab");
  EXPECT_EQ(p.shell, "/usr/bin/ssh");
  EXPECT_EQ(p.arguments, (Args{"-p", "2200", "-l", "bob", "--", "fe80::1%en0"}));
  EXPECT_EQ(p.directory, "");
  EXPECT_EQ(p.fontSize, 17);
  EXPECT_EQ(p.theme, TerminalTheme::light);
  EXPECT_EQ(p.renderer, TerminalRendererPreference::native);
  // The appearance has suggestions turned off, so this shows that the setting is not taken from
  // it.
  EXPECT_TRUE(p.commandSuggestions);
  // The profile must also survive the step to a shell configuration with its executable and
  // arguments unchanged.
  const ShellConfiguration config = p.shellConfiguration({});
  EXPECT_EQ(config.executable, "/usr/bin/ssh");
  EXPECT_EQ(config.arguments, p.arguments);
}

TEST(SSHConnection, ProfileNameFallsBackToTheHost) {
  if (!haveClient()) GTEST_SKIP() << "no SSH client";
  // Ten characters beyond the 120 that a fallback name takes from the host, but well within the
  // 255 allowed for a host.
  const std::string longHost = std::string(130, 'h');
  const SSHConnection box{" box ", "", {}};
  const SSHConnection loopback{"[::1]", "", {}};
  EXPECT_EQ(box.profile("", appearance()).name, "SSH box");
  // The fallback uses the validated host, so the brackets are gone from the name as well.
  EXPECT_EQ(loopback.profile(" \n\t", appearance()).name, "SSH ::1");
  const TerminalProfile p = SSHConnection{longHost, "", {}}.profile("", appearance());
  EXPECT_EQ(p.name, "SSH " + std::string(120, 'h'));
  // Shortening the name must not shorten the host that is connected to.
  EXPECT_EQ(p.arguments, (Args{"--", longHost}));
}

TEST(SSHConnection, ProfileChecksRunInOrder) {
  if (!haveClient()) GTEST_SKIP() << "no SSH client";
  TerminalProfile look = appearance();
  const auto errorOf = [&](SSHConnection c, std::string name) {
    return preferencesErrorOf([&] { (void)c.profile(name, look); });
  };
  // All four inputs are wrong at first, and each following line mends the one just reported, so
  // the messages reveal the order: host, user, port, then the profile's own checks.
  EXPECT_EQ(errorOf({"a b", "x y", 0}, std::string(200, 'n')), kHostMessage);
  EXPECT_EQ(errorOf({"h", "x y", 0}, std::string(200, 'n')), kUserMessage);
  EXPECT_EQ(errorOf({"h", "", 0}, std::string(200, 'n')), kPortMessage);
  const char* nameMessage = "Profile name and font size (10–28 pt) must be valid.";
  // 161 and 160 characters lie on either side of the limit for a profile name.
  EXPECT_EQ(errorOf({"h", "", 22}, std::string(161, 'n')), nameMessage);
  EXPECT_EQ(errorOf({"h", "", 22}, std::string(160, 'n')), "");
  // One point below the smallest permitted size; the appearance is checked as part of the new
  // profile even when the connection and name are valid.
  look.fontSize = 9;
  EXPECT_EQ(errorOf({"h", "", 22}, "ok"), nameMessage);
}

// The counterpart of the skipped tests: it runs only where the client is absent, and expects the
// profile to be refused although the connection itself is valid.
TEST(SSHConnection, ProfileNeedsTheClient) {
  if (haveClient()) GTEST_SKIP() << "the SSH client is installed";
  EXPECT_EQ(preferencesErrorOf([] {
              (void)SSHConnection{"h", "", {}}.profile("", appearance());
            }),
            "Shell is not an executable file: /usr/bin/ssh");
}

}  // namespace
}  // namespace vesk
