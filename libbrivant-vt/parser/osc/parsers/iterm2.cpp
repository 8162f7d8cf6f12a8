/*
 * Splits the payload at the first '=' into a command name and a value, finds the name without
 * regard to case, and turns the two supported commands into the clipboard and working-directory
 * commands that other OSC numbers also produce. The other names are recognised but give null, just
 * like unknown ones.
 */
#include "parser/osc/parsers/iterm2.h"

#include <array>

namespace brivant::terminal::osc::parsers::iterm2 {
namespace {

// The command names iTerm2 defines, by number. Only Copy and CurrentDir do anything here.
enum class Key : uint8_t {
  // The order must match `kNames` entry for entry, because `lookup` casts an index in that table
  // straight to a Key.
  AddAnnotation,
  AddHiddenAnnotation,
  Block,
  Button,
  ClearCapturedOutput,
  ClearScrollback,
  Copy,
  CopyToClipboard,
  CurrentDir,
  CursorShape,
  Custom,
  Disinter,
  EndCopy,
  File,
  FileEnd,
  FilePart,
  HighlightCursorLine,
  MultipartFile,
  OpenURL,
  PopKeyLabels,
  PushKeyLabels,
  RemoteHost,
  ReportCellSize,
  ReportVariable,
  RequestAttention,
  RequestUpload,
  SetBackgroundImageFile,
  SetBadgeFormat,
  SetColors,
  SetKeyLabel,
  SetMark,
  SetProfile,
  SetUserVar,
  ShellIntegrationVersion,
  StealFocus,
  UnicodeVersion,
};

constexpr std::array<std::string_view, 36> kNames = {
    "AddAnnotation",
    "AddHiddenAnnotation",
    "Block",
    "Button",
    "ClearCapturedOutput",
    "ClearScrollback",
    "Copy",
    "CopyToClipboard",
    "CurrentDir",
    "CursorShape",
    "Custom",
    "Disinter",
    "EndCopy",
    "File",
    "FileEnd",
    "FilePart",
    "HighlightCursorLine",
    "MultipartFile",
    "OpenURL",
    "PopKeyLabels",
    "PushKeyLabels",
    "RemoteHost",
    "ReportCellSize",
    "ReportVariable",
    "RequestAttention",
    "RequestUpload",
    "SetBackgroundImageFile",
    "SetBadgeFormat",
    "SetColors",
    "SetKeyLabel",
    "SetMark",
    "SetProfile",
    "SetUserVar",
    "ShellIntegrationVersion",
    "StealFocus",
    "UnicodeVersion",
};

// ASCII letters only: 'A' (65) becomes 'a' (97), and other bytes are left alone.
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Equal sizes also keep b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<Key> lookup(std::string_view key) {
  // The shortest names, Copy and File, have 4 letters and the longest, ShellIntegrationVersion,
  // has 23. A name outside that range would need these bounds widened, or it would never be found.
  if (key.size() < 4 || key.size() > 23) return std::nullopt;
  for (size_t i = 0; i < kNames.size(); i++) {
    if (equalsIgnoringCase(key, kNames[i])) return static_cast<Key>(i);
  }
  return std::nullopt;
}

}  // namespace

OscCommand* parse(Parser& parser, Terminator) {
  auto bytes = parser.payloadWithNul();
  if (!bytes) return nullptr;
  const std::string_view p = asText(*bytes);
  std::string_view key = p;
  std::optional<std::string_view> value;
  // Only the first '=' separates, so "CurrentDir=/a=b" keeps the value "/a=b". It is overwritten
  // with 0 so that the key ends like a C string.
  if (const size_t eq = p.find('='); eq != std::string_view::npos) {
    (*bytes)[eq] = 0;
    key = p.substr(0, eq);
    value = p.substr(eq + 1);
  }
  const std::optional<Key> k = lookup(key);
  if (!k || !value) return nullptr;
  OscCommand& cmd = parser.command();
  switch (*k) {
    case Key::Copy: {
      // The data must follow a ':' and not be empty; the query form ":?" is not supported. ":abc"
      // gives "abc".
      if (value->size() < 2 || (*value)[0] != ':' || *value == ":?") return nullptr;
      auto& clip = cmd.emplace<&OscCommand::clipboard_contents>(Kind::clipboard_contents);
      // This form names no selection, so it gets the same 'c' that OSC 52 uses by default.
      clip.selection = 'c';
      clip.data = value->substr(1);
      clip.terminator = Terminator::st;
      return &cmd;
    }
    case Key::CurrentDir:
      if (value->empty()) return nullptr;
      cmd.emplace<&OscCommand::report_pwd>(Kind::report_pwd).value = *value;
      return &cmd;
    default:
      return nullptr;
  }
}

}  // namespace brivant::terminal::osc::parsers::iterm2
