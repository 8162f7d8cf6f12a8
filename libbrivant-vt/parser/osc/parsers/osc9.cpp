/*
 * Tells the ConEmu subcommands of OSC 9 from a plain desktop notification by the payload's leading
 * digits, and builds the matching command. A payload that fits no subcommand falls through to a
 * notification with the full text as its body, prefix included. Results with text first have a 0
 * byte put after the payload, through the lambdas in `parse`, and give null if that fails; those
 * without text skip this step.
 */
#include "parser/osc/parsers/osc9.h"

#include "parser/osc/parsers/scan.h"

namespace brivant::terminal::osc::parsers::osc9 {
namespace {

// The member arrives as a run-time argument, which `emplace` cannot take as its template
// parameter, so the kind and the member are set by hand and must match.
OscCommand* setText(OscCommand& cmd, ConemuText OscCommand::*member, Kind kind,
                    std::string_view value) {
  cmd.kind = kind;
  std::construct_at(&(cmd.*member), ConemuText{value});
  return &cmd;
}

OscCommand* notify(OscCommand& cmd, std::string_view payload) {
  auto& n = cmd.emplace<&OscCommand::show_desktop_notification>(Kind::show_desktop_notification);
  n.title = payload.substr(payload.size());  // empty, and still followed by the 0 byte
  n.body = payload;
  return &cmd;
}

// "4;" s [";" digits]: ConEmu progress. Nothing when s is not a state (a notification then).
OscCommand* progress(OscCommand& cmd, std::string_view rest) {
  using State = ProgressReport::State;
  // The caller has made sure that rest[0] exists and is a digit. A state of 5 to 9 returns null
  // before the command is touched, and the caller then makes a notification.
  const uint8_t s = static_cast<uint8_t>(rest[0] - '0');
  if (s > 4) return nullptr;
  auto& report = cmd.emplace<&OscCommand::conemu_progress_report>(Kind::conemu_progress_report);
  report.state = static_cast<State>(s);
  // These two states carry no number, so whatever follows is ignored.
  if (report.state == State::remove || report.state == State::indeterminate) return &cmd;
  // State set starts at 0, which stays if no ';' follows. A bare ';' or a bad number clears the
  // progress instead, and "250" is cut to 100.
  if (report.state == State::set) report.progress = 0;
  rest.remove_prefix(1);
  if (!rest.empty() && rest[0] == ';') {
    // A value that overflows 64 bits is as bad as a non-digit.
    std::optional<uint64_t> value;
    const std::string_view digits = rest.substr(1);
    if (!digits.empty()) {
      value = 0;
      for (char c : digits) {
        if (!scan::isDigit(c)) {
          value.reset();
          break;
        }
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since value * 10 + d fits in 64 bits exactly when value is at
        // most (UINT64_MAX - d) / 10.
        if (*value > (UINT64_MAX - d) / 10) {
          value.reset();
          break;
        }
        *value = *value * 10 + d;
      }
    }
    if (value) {
      report.progress = static_cast<uint8_t>(*value > 100 ? 100 : *value);
    } else {
      report.progress.reset();
    }
  }
  return &cmd;
}

}  // namespace

OscCommand* parse(Parser& parser, Terminator) {
  auto bytes = parser.payload();
  if (!bytes) return nullptr;
  const std::string_view p = asText(*bytes);
  OscCommand& cmd = parser.command();
  // Only the forms with a text get the closing 0 byte (and fail when it does not fit). OSC 9 is
  // captured in the fixed buffer, so appending it leaves `p` in place.
  auto withNul = [&] { return parser.payloadWithNul().has_value(); };
  auto text = [&](ConemuText OscCommand::*member, Kind kind, std::string_view value) {
    return withNul() ? setText(cmd, member, kind, value) : nullptr;
  };
  auto notification = [&](std::string_view payload) {
    return withNul() ? notify(cmd, payload) : nullptr;
  };

  if (p == "10") {
    auto& x = cmd.emplace<&OscCommand::conemu_xterm_emulation>(Kind::conemu_xterm_emulation);
    x.primary = true;
    x.secondary = true;
    return &cmd;
  }
  // Only the digit after "10;" is examined; a non-digit there ends up as a notification, as do 4
  // to 9 below.
  if (p.starts_with("10;") && p.size() > 3 && scan::isDigit(p[3])) {
    std::optional<bool> primary, secondary;
    switch (p[3]) {
      case '0':
        primary = false, secondary = false;
        break;
      case '1':
        primary = true, secondary = true;
        break;
      case '2':
        // For 2 and 3 `primary` is left without a value, so only the secondary setting is given.
        secondary = false;
        break;
      case '3':
        secondary = true;
        break;
      default:
        return notification(p);
    }
    auto& x = cmd.emplace<&OscCommand::conemu_xterm_emulation>(Kind::conemu_xterm_emulation);
    x.primary = primary;
    x.secondary = secondary;
    return &cmd;
  }
  if (p.starts_with("11;")) {
    return text(&OscCommand::conemu_comment, Kind::conemu_comment, p.substr(3));
  }
  // No ';' is required and the rest is ignored; the result is the same command type as a semantic
  // prompt with action A and cleared options.
  if (p.starts_with("12")) {
    auto& sp = cmd.emplace<&OscCommand::semantic_prompt>(Kind::semantic_prompt);
    sp.action = semantic_prompt::Command::Action::A;
    sp.options = {};
    return &cmd;
  }
  if (p.starts_with("1;")) {
    // At most 10 s; anything unreadable or above 65535 sleeps the default 100 ms.
    const auto ms = scan::parseDecimal(p.substr(2), 65536);
    cmd.emplace<&OscCommand::conemu_sleep>(Kind::conemu_sleep).duration_ms =
        static_cast<uint16_t>(!ms || *ms > 65535 ? 100 : (*ms > 10000 ? 10000 : *ms));
    return &cmd;
  }
  if (p.starts_with("2;")) {
    return text(&OscCommand::conemu_show_message_box, Kind::conemu_show_message_box, p.substr(2));
  }
  if (p.starts_with("3;")) {
    auto& t = cmd.emplace<&OscCommand::conemu_change_tab_title>(Kind::conemu_change_tab_title);
    // A bare "3;" resets the title and needs no 0 byte, as it carries no text.
    if (p.size() == 2) {
      t.tag = ConemuChangeTabTitle::Tag::reset;
    } else {
      if (!withNul()) return nullptr;
      t.tag = ConemuChangeTabTitle::Tag::value;
      t.value = p.substr(2);
    }
    return &cmd;
  }
  if (p.starts_with("4;") && p.size() > 2 && scan::isDigit(p[2])) {
    // Null means the digit was no known state, so "4;7" is shown whole as a notification.
    if (OscCommand* c = progress(cmd, p.substr(2))) return c;
    return notification(p);
  }
  if (p.starts_with("5")) {
    // Has no data of its own, so only the kind matters.
    cmd.emplace<&OscCommand::none_>(Kind::conemu_wait_input);
    return &cmd;
  }
  if (p.starts_with("6;")) {
    return text(&OscCommand::conemu_guimacro, Kind::conemu_guimacro, p.substr(2));
  }
  if (p.starts_with("7;")) {
    return text(&OscCommand::conemu_run_process, Kind::conemu_run_process, p.substr(2));
  }
  if (p.starts_with("8;")) {
    return text(&OscCommand::conemu_output_environment_variable,
                Kind::conemu_output_environment_variable, p.substr(2));
  }
  // Gives the same report_pwd command as CurrentDir in OSC 1337, though an empty path is accepted
  // here.
  if (p.starts_with("9;")) {
    if (!withNul()) return nullptr;
    cmd.emplace<&OscCommand::report_pwd>(Kind::report_pwd).value = p.substr(2);
    return &cmd;
  }
  return notification(p);
}

}  // namespace brivant::terminal::osc::parsers::osc9
