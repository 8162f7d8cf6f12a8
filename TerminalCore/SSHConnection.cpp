/*
 * Turns a typed host, user and port into arguments for the SSH client, and wraps them in a
 * terminal profile. validatedHost() cleans and checks the host; arguments() calls it before
 * looking at the user and port, and profile() builds on both. A failed check throws
 * PreferencesError, so no partial result is returned.
 */
#include "TerminalCore/SSHConnection.h"

#include <arpa/inet.h>

#include "TerminalCore/PreferencesError.h"
#include "TerminalCore/text_trimming.h"

namespace vesk {

namespace {

constexpr size_t kMaxHostBytes = 255;
constexpr size_t kMaxUserBytes = 255;
constexpr size_t kMaxNameHostCharacters = 120;
constexpr const char* kClient = "/usr/bin/ssh";

[[noreturn]] void fail(const char* message) { throw PreferencesError::invalid(message); }

bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isScopeCharacter(char c) {
  return isAsciiLetterOrDigit(c) || c == '-' || c == '.' || c == '_';
}
bool isHostCharacter(char c) { return isScopeCharacter(c) || c == ':' || c == '%'; }
bool isUserCharacter(char c) { return isScopeCharacter(c) || c == '@'; }

template <typename Predicate>
bool all(std::string_view text, Predicate predicate) {
  for (char c : text)
    if (!predicate(c)) return false;
  return true;
}

// An IPv6 address in text form, optionally followed by "%" and a non-empty interface scope.
bool isIPv6Host(std::string_view host) {
  const size_t percent = host.find('%');
  // inet_pton knows nothing of scopes and needs a terminated string, so the part before "%" is
  // copied out. Without a "%", find() gives npos and substr() takes the whole text.
  const std::string address(host.substr(0, percent));
  if (percent != std::string_view::npos) {
    const std::string_view scope = host.substr(percent + 1);
    if (scope.empty() || !all(scope, isScopeCharacter)) return false;  // a second "%" fails here
  }
  in6_addr parsed{};
  return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

}  // namespace

std::string SSHConnection::validatedHost() const {
  // Only blanks are trimmed, not line breaks, so "example.com\n" keeps its newline and fails the
  // character check below.
  std::string_view candidate = trimWhitespace(host);
  if (candidate.size() >= 2 && candidate.front() == '[' && candidate.back() == ']') {
    // One pair of brackets is removed. "[[::1]]" becomes "[::1]", whose brackets then fail the
    // character check.
    candidate = candidate.substr(1, candidate.size() - 2);
    if (candidate.find(':') == std::string_view::npos)
      fail("Brackets are only valid around an IPv6 address.");
  }
  if (candidate.empty() || candidate.size() > kMaxHostBytes || candidate.front() == '-' ||
      !all(candidate, isHostCharacter))
    fail("Enter a host or SSH config alias without spaces, options, or a username.");
  // A colon alone marks the text as IPv6, so "example.com:22" is refused as a bad address, not
  // split into host and port.
  if (candidate.find(':') != std::string_view::npos) {
    if (!isIPv6Host(candidate)) fail("IPv6 address or interface scope is invalid.");
  } else if (candidate.find('%') != std::string_view::npos) {
    fail("An interface scope is only valid with an IPv6 address.");
  }
  return std::string(candidate);
}

std::vector<std::string> SSHConnection::arguments() const {
  std::string validHost = validatedHost();
  const std::string_view trimmedUser = trimWhitespace(user);
  // A leading "-" is refused as well: the client rejects such a name, and a configuration that
  // passes the user name on to another command (%r) would hand that command an option.
  if (trimmedUser.size() > kMaxUserBytes || trimmedUser.starts_with('-') ||
      !all(trimmedUser, isUserCharacter))
    fail("User must contain only letters, numbers, dots, underscores, hyphens, or @.");
  if (port && (*port < 1 || *port > 65535)) fail("Port must be between 1 and 65535.");

  std::vector<std::string> result;
  if (port) {
    result.emplace_back("-p");
    result.push_back(std::to_string(*port));
  }
  // A user of blanks only is empty after trimming and counts as no user, so the client picks its
  // own.
  if (!trimmedUser.empty()) {
    result.emplace_back("-l");
    result.emplace_back(trimmedUser);
  }
  result.emplace_back("--");
  result.push_back(std::move(validHost));
  return result;
}

TerminalProfile SSHConnection::profile(std::string_view name,
                                       const TerminalProfile& appearance) const {
  const std::string validHost = validatedHost();
  std::string profileName(trimWhitespaceAndNewlines(name));
  // The host is ASCII once valid, so characters are bytes.
  if (profileName.empty()) profileName = "SSH " + validHost.substr(0, kMaxNameHostCharacters);
  TerminalProfile result(UUID::make(), std::move(profileName), kClient, arguments(), "",
                         appearance.fontSize, appearance.theme, appearance.renderer, true);
  result.validate(true);
  return result;
}

}  // namespace vesk
