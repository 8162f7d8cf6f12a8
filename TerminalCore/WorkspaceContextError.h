// The error of the agent bridge and of a session's agent input: five cases, each with the wire
// code an agent reads and a sentence it can act on.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vesk {

class WorkspaceContextError : public std::exception {
 public:
  enum class Kind { invalid, denied, stale, busy, inputChanged };

  // A request the agent can correct; `text` is the whole description.
  static WorkspaceContextError invalid(std::string text);
  static WorkspaceContextError denied();
  static WorkspaceContextError stale();
  static WorkspaceContextError busy();
  static WorkspaceContextError inputChanged();

  Kind kind() const { return kind_; }
  // "invalid_request", "permission_denied", "stale_target", "pane_busy" or "input_changed".
  std::string_view code() const;
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const WorkspaceContextError& a, const WorkspaceContextError& b) {
    return a.kind_ == b.kind_ && a.description_ == b.description_;
  }

 private:
  WorkspaceContextError(Kind kind, std::string description)
      : kind_(kind), description_(std::move(description)) {}

  Kind kind_;
  std::string description_;
};

}  // namespace vesk
