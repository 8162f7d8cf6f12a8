// The one error of terminal profiles, the preferences document, shortcuts and SSH profiles:
// a rule was broken, and what() is the message shown to the user.
#pragma once

#include <exception>
#include <string>

namespace vesk {

class PreferencesError : public std::exception {
 public:
  enum class Kind { invalid };

  static PreferencesError invalid(std::string message) {
    return PreferencesError(std::move(message));
  }

  Kind kind() const { return Kind::invalid; }
  const std::string& errorDescription() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  friend bool operator==(const PreferencesError& a, const PreferencesError& b) {
    return a.message_ == b.message_;
  }

 private:
  explicit PreferencesError(std::string message) : message_(std::move(message)) {}

  std::string message_;
};

}  // namespace vesk
