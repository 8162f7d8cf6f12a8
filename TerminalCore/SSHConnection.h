// An SSH target as typed into the connection form (host, optional user, optional port), and
// the terminal profile that runs the SSH client on it. Nothing typed can become an option of
// the client or a second command: the host and user are restricted to small character sets,
// neither may begin with "-", and the host always follows the "--" end-of-options marker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TerminalCore/TerminalProfile.h"

namespace vesk {

struct SSHConnection {
  std::string host;  // name, config alias, IPv4, or IPv6 (bare or bracketed, with "%scope")
  std::string user;  // empty: none
  std::optional<int64_t> port;  // absent: the client's default

  // The client's arguments: ["-p", port] when a port is given, ["-l", user] when a user is
  // given, then "--" and the host. Throws PreferencesError for a bad host, user or port, in
  // that order.
  std::vector<std::string> arguments() const;

  // A fresh profile running /usr/bin/ssh with arguments(); its name is `name` trimmed, or
  // "SSH " and the host when that is empty; font size, theme and renderer come from
  // `appearance`. Throws PreferencesError for a bad host, user, port, or resulting profile.
  TerminalProfile profile(std::string_view name, const TerminalProfile& appearance) const;

  // The host to hand to the client: trimmed and without brackets. Throws PreferencesError.
  std::string validatedHost() const;

  friend bool operator==(const SSHConnection&, const SSHConnection&) = default;
};

}  // namespace vesk
