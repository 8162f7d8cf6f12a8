/*
 * Finds home directories and expands a leading tilde. homeDirectory tries HOME and then the
 * password database. expandTilde splits the path at its first slash and sends an empty name to
 * homeDirectory, any other to a lookup by name. Both database lookups go through passwordHome,
 * which owns the buffer they fill.
 */
#include "TerminalCore/home_directory.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace vesk {

namespace {

// getpwnam_r / getpwuid_r with a buffer that grows until the entry fits.
template <typename Lookup>
std::optional<std::string> passwordHome(Lookup lookup) {
  std::vector<char> buffer(1024);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    // Doubling from 1024 stops at 1 MiB; ERANGE at that size falls through and gives nullopt.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    // pw_dir points into buffer, so it is copied before buffer goes away.
    return std::string(found->pw_dir);
  }
}

}  // namespace

std::string homeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  auto home = passwordHome([](passwd* entry, char* buffer, size_t size, passwd** found) {
    return getpwuid_r(getuid(), entry, buffer, size, found);
  });
  return home && !home->empty() ? *home : "/";
}

std::string expandTilde(std::string_view path) {
  if (!path.starts_with('~')) return std::string(path);
  const size_t slash = path.find('/');
  const std::string_view rest = slash == std::string_view::npos ? "" : path.substr(slash);
  // In "~root/x" the slash is at 5, so the name is the 4 characters after the tilde.
  const std::string user(path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1));
  if (user.empty()) return homeDirectory() + std::string(rest);
  // A name with a NUL would look up a shorter name than the one written.
  if (user.find('\0') != std::string::npos) return std::string(path);
  auto home = passwordHome([&](passwd* entry, char* buffer, size_t size, passwd** found) {
    return getpwnam_r(user.c_str(), entry, buffer, size, found);
  });
  if (!home) return std::string(path);
  return *home + std::string(rest);
}

}  // namespace vesk
