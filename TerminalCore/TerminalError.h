// The error of the terminal engine, the PTY process and the hosted process client; what()
// is the full sentence shown to the user.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vesk {

class TerminalError : public std::exception {
 public:
  enum class Kind { engine, system, inputOverflow, closed };

  // "Terminal engine failed: " + step + "."
  static TerminalError engine(std::string step);
  // operation + ": " + the system's text for the errno `code`.
  static TerminalError system(std::string operation, int32_t code);
  // "Input exceeds the 4 MiB pending input limit."
  static TerminalError inputOverflow();
  // "The terminal session has closed."
  static TerminalError closed();

  Kind kind() const { return kind_; }
  // The step of an engine error, the operation of a system error; empty otherwise.
  const std::string& detail() const { return detail_; }
  // The errno of a system error; 0 otherwise.
  int32_t code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const TerminalError& a, const TerminalError& b) {
    return a.kind_ == b.kind_ && a.detail_ == b.detail_ && a.code_ == b.code_;
  }

 private:
  TerminalError(Kind kind, std::string detail, int32_t code, std::string description)
      : kind_(kind),
        detail_(std::move(detail)),
        code_(code),
        description_(std::move(description)) {}

  Kind kind_;
  std::string detail_;
  int32_t code_;
  std::string description_;
};

}  // namespace vesk
