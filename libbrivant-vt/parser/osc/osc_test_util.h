// Test helpers for the OSC parser (tests and the fuzz target only): a canonical text form of a
// command, a checker that every view in a command lies inside the parser's capture (texts
// followed by their 0 byte), and the two ways the stream feeds a body.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "parser/osc/osc.h"

namespace brivant::terminal::osc::testing {

// Wraps the text in quotes and turns each byte outside printable ASCII, as well as the quote and
// the backslash, into a four-character hex escape. Since those two are escaped as well, a bare
// quote in the output is always a delimiter and different inputs cannot print alike. For example,
// a, newline, b becomes "a\x0ab", and an empty view becomes "".
inline std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Where char is signed, a byte such as 0xE9 would be negative and print as ffffffe9; going
    // through uint8_t keeps it at 233, so it prints as e9.
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\') {
      // An escape takes four characters plus the terminating 0, so eight bytes are enough for any
      // b.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// An absent value prints as a bare none, while a present one is always quoted, so absent, empty
// and the literal text none stay distinct.
inline std::string optText(const std::optional<std::string_view>& s) {
  return s ? quoted(*s) : "none";
}

// to_string promotes the uint8_t to an integer, so 65 prints as 65 and not as the letter A.
inline std::string optNum(const std::optional<uint8_t>& v) {
  return v ? std::to_string(*v) : "none";
}

// Tests the optional before its content, which keeps a present false apart from an absent value.
inline std::string optBool(const std::optional<bool>& v) {
  return v ? (*v ? "true" : "false") : "none";
}

inline std::string term(Terminator t) { return t == Terminator::bel ? "bel" : "st"; }

inline std::string rgb(const terminal::color::RGB& c) {
  return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// Puts a one-letter tag directly before the number: palette entry 5 gives p5, special 1 gives s1,
// and any other tag gets d.
inline std::string target(parsers::color::ColorTarget t) {
  using T = parsers::color::ColorTarget::Tag;
  const char* tag = t.tag == T::palette ? "p" : t.tag == T::special ? "s" : "d";
  return tag + std::to_string(t.value);
}

inline std::string colorRequest(const parsers::color::Request& r) {
  using T = parsers::color::Request::Tag;
  // Only set carries a colour worth printing, and the two whole-group resets have no target, so
  // each form prints just the fields that its tag gives meaning to.
  switch (r.tag) {
    case T::set:
      return "set " + target(r.target) + " " + rgb(r.color);
    case T::query:
      return "query " + target(r.target);
    case T::reset:
      return "reset " + target(r.target);
    case T::reset_palette:
      return "reset_palette";
    case T::reset_special:
      return "reset_special";
  }
  // Reached only if the tag holds a value outside the cases above, so a corrupt request still
  // shows up in the text.
  return "?";
}

inline std::string kittyRequest(const kitty::color::OSC::Request& r) {
  using T = kitty::color::OSC::Request::Tag;
  // The key's value has two readings: a number for a palette key, otherwise an enumerator of
  // Special that is printed by name. The tag has to be checked before the cast.
  const std::string key =
      r.key.tag == kitty::color::KittyColorKey::Tag::palette
          ? std::to_string(r.key.value)
          : std::string(kitty::color::specialName(static_cast<kitty::color::Special>(r.key.value)));
  switch (r.tag) {
    case T::query:
      return "query " + key;
    case T::set:
      return "set " + key + " " + rgb(r.color);
    case T::reset:
      return "reset " + key;
  }
  return "?";
}

// One line naming the kind and every field; "" for no command.
inline std::string describe(const OscCommand* cmd) {
  if (cmd == nullptr) return "";
  const OscCommand& c = *cmd;
  std::string k(kindName(c.kind));
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a newly added Kind. Each case reads only the member that belongs to its kind.
  switch (c.kind) {
    case Kind::invalid:
    case Kind::hyperlink_end:
    case Kind::conemu_wait_input:
      return k;
    case Kind::change_window_title:
      return k + " " + quoted(c.change_window_title.title);
    case Kind::change_window_icon:
      return k + " " + quoted(c.change_window_icon.icon);
    case Kind::semantic_prompt:
      // The action's numeric value indexes this string, so the letters must stay in the enumerator
      // order of action: value 0 prints L, 1 prints A and 7 prints D. Reordering or extending the
      // enum means changing the string with it.
      return k + " " + "LANPBICD"[static_cast<int>(c.semantic_prompt.action)] + " " +
             quoted(c.semantic_prompt.options);
    case Kind::clipboard_contents:
      return k + " " + static_cast<char>(c.clipboard_contents.selection) + " " +
             quoted(c.clipboard_contents.data) + " " + term(c.clipboard_contents.terminator);
    case Kind::report_pwd:
      return k + " " + quoted(c.report_pwd.value);
    case Kind::mouse_shape:
      return k + " " + quoted(c.mouse_shape.name);
    case Kind::color_operation: {
      const auto& op = c.color_operation;
      std::string s =
          k + " op=" + std::to_string(static_cast<int>(op.op)) + " " + term(op.terminator);
      // Requests are appended in stored order, each in its own brackets, so the text also pins
      // down their order and number.
      for (size_t i = 0; i < op.requests.size(); i++)
        s += " [" + colorRequest(op.requests.at(i)) + "]";
      return s;
    }
    case Kind::kitty_color_protocol: {
      std::string s = k + " " + term(c.kitty_color_protocol.terminator);
      for (const auto& r : c.kitty_color_protocol.requests) s += " [" + kittyRequest(r) + "]";
      return s;
    }
    case Kind::show_desktop_notification:
      return k + " " + quoted(c.show_desktop_notification.title) + " " +
             quoted(c.show_desktop_notification.body);
    case Kind::hyperlink_start:
      return k + " id=" + optText(c.hyperlink_start.id) + " " + quoted(c.hyperlink_start.uri);
    case Kind::conemu_sleep:
      return k + " " + std::to_string(c.conemu_sleep.duration_ms);
    case Kind::conemu_show_message_box:
      return k + " " + quoted(c.conemu_show_message_box.text);
    case Kind::conemu_change_tab_title:
      // The value is printed only when the tag is not reset. A reset prints as a bare word and a
      // title as quoted text, so a tab titled reset cannot be mistaken for one.
      return c.conemu_change_tab_title.tag == ConemuChangeTabTitle::Tag::reset
                 ? k + " reset"
                 : k + " " + quoted(c.conemu_change_tab_title.value);
    case Kind::conemu_progress_report:
      return k + " " + std::to_string(static_cast<int>(c.conemu_progress_report.state)) + " " +
             optNum(c.conemu_progress_report.progress);
    case Kind::conemu_guimacro:
      return k + " " + quoted(c.conemu_guimacro.text);
    case Kind::conemu_run_process:
      return k + " " + quoted(c.conemu_run_process.text);
    case Kind::conemu_output_environment_variable:
      return k + " " + quoted(c.conemu_output_environment_variable.text);
    case Kind::conemu_xterm_emulation:
      return k + " " + optBool(c.conemu_xterm_emulation.primary) + " " +
             optBool(c.conemu_xterm_emulation.secondary);
    case Kind::conemu_comment:
      return k + " " + quoted(c.conemu_comment.text);
    case Kind::kitty_text_sizing: {
      const auto& t = c.kitty_text_sizing;
      return k + " " + quoted(t.text) + " s=" + std::to_string(t.scale) +
             " w=" + std::to_string(t.width) + " n=" + std::to_string(t.numerator) +
             " d=" + std::to_string(t.denominator) +
             " v=" + std::to_string(static_cast<int>(t.vertical_align)) +
             " h=" + std::to_string(static_cast<int>(t.horizontal_align));
    }
    case Kind::kitty_clipboard_protocol:
    case Kind::kitty_dnd_protocol: {
      // Both kinds use the same field layout, so one return serves them; the reference must be
      // picked by kind so that the matching member is read.
      const auto& m =
          c.kind == Kind::kitty_dnd_protocol ? c.kitty_dnd_protocol : c.kitty_clipboard_protocol;
      return k + " " + quoted(m.metadata) + " " + optText(m.payload) + " " + term(m.terminator);
    }
    case Kind::hierarchical_context:
      return k +
             (c.hierarchical_context.action == HierarchicalContext::Action::start ? " start "
                                                                                  : " end ") +
             quoted(c.hierarchical_context.id) + " " + quoted(c.hierarchical_context.params);
    case Kind::kitty_desktop_notification:
      return k + " " + quoted(c.kitty_desktop_notification.metadata) + " " +
             quoted(c.kitty_desktop_notification.payload) + " " +
             term(c.kitty_desktop_notification.terminator);
    case Kind::unknown:
      return k + " " + quoted(c.unknown.data) + (c.unknown.truncated ? " truncated " : " ") +
             term(c.unknown.terminator);
    case Kind::program_status:
      // A query is described by its terminator and a report by its state and payload, so the tag
      // decides which fields appear.
      if (c.program_status.tag == ProgramStatus::Tag::query) {
        return k + " query " + term(c.program_status.terminator);
      }
      return k + " report " + std::to_string(static_cast<int>(c.program_status.state)) + " " +
             quoted(c.program_status.payload);
  }
  // Reached only when kind matches none of the cases; the raw number is printed to help trace it.
  return "bad kind " + std::to_string(static_cast<uint32_t>(c.kind));
}

// Every view of the command inside the capture; texts followed there by a 0 byte. Returns the
// first fault found, or "".
inline std::string checkViews(Parser& parser, const OscCommand* cmd) {
  if (cmd == nullptr) return "";
  Capture* cap = parser.capture();
  // The bounds are taken from the capture as it is now, so run this check before the parser is
  // reset or fed again. Without a capture both stay null, and slice then rejects any view that has
  // a data pointer.
  const uint8_t* lo = cap ? cap->written().data() : nullptr;
  const uint8_t* hi = cap ? lo + cap->size() : nullptr;
  std::string fault;
  // Accepts a view that may end exactly at hi. With lo at 100 and hi at 120, ten bytes from 110
  // pass and eleven fail. A default-constructed view, null and empty, passes even without a
  // capture, but an empty view with a pointer must still lie within the bounds.
  auto slice = [&](std::string_view s, const char* what) {
    if (s.empty() && s.data() == nullptr) return;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    if (cap == nullptr || p < lo || p + s.size() > hi)
      fault = std::string(what) + " outside capture";
  };
  // Stricter than slice: the 0 byte itself must be inside the capture, so the text has to end
  // before hi. In the same example, ten bytes from 110 fail here because the 0 would sit at 120. A
  // null view fails too.
  auto text = [&](std::string_view s, const char* what) {
    slice(s, what);
    // The byte after the text is read only once slice has found no fault, and the null and range
    // tests come first in the condition, which keeps the read within the capture.
    if (fault.empty()) {
      const auto* p = reinterpret_cast<const uint8_t*>(s.data());
      if (s.data() == nullptr || p + s.size() >= hi || p[s.size()] != 0) {
        fault = std::string(what) + " not followed by a 0 byte";
      }
    }
  };
  const OscCommand& c = *cmd;
  switch (c.kind) {
    case Kind::change_window_title:
      text(c.change_window_title.title, "title");
      break;
    case Kind::change_window_icon:
      text(c.change_window_icon.icon, "icon");
      break;
    case Kind::semantic_prompt:
      // Fields checked with slice need only lie in the capture; no 0 byte is demanded after them.
      slice(c.semantic_prompt.options, "options");
      break;
    case Kind::clipboard_contents:
      text(c.clipboard_contents.data, "data");
      break;
    case Kind::report_pwd:
      text(c.report_pwd.value, "pwd");
      break;
    case Kind::mouse_shape:
      text(c.mouse_shape.name, "shape");
      break;
    case Kind::show_desktop_notification:
      text(c.show_desktop_notification.title, "title");
      text(c.show_desktop_notification.body, "body");
      break;
    case Kind::hyperlink_start:
      if (c.hyperlink_start.id) text(*c.hyperlink_start.id, "id");
      text(c.hyperlink_start.uri, "uri");
      // A start command must name a target, so an empty uri is a fault even when its view is well
      // placed.
      if (c.hyperlink_start.uri.empty()) fault = "empty uri";
      break;
    case Kind::conemu_show_message_box:
      text(c.conemu_show_message_box.text, "text");
      break;
    case Kind::conemu_change_tab_title:
      // For a reset the value has no meaning, so it is left unchecked.
      if (c.conemu_change_tab_title.tag == ConemuChangeTabTitle::Tag::value) {
        text(c.conemu_change_tab_title.value, "value");
      }
      break;
    case Kind::conemu_guimacro:
      text(c.conemu_guimacro.text, "text");
      break;
    case Kind::conemu_run_process:
      text(c.conemu_run_process.text, "text");
      break;
    case Kind::conemu_output_environment_variable:
      text(c.conemu_output_environment_variable.text, "text");
      break;
    case Kind::conemu_comment:
      text(c.conemu_comment.text, "text");
      break;
    case Kind::kitty_text_sizing:
      text(c.kitty_text_sizing.text, "text");
      break;
    case Kind::kitty_clipboard_protocol:
    case Kind::kitty_dnd_protocol: {
      const auto& m =
          c.kind == Kind::kitty_dnd_protocol ? c.kitty_dnd_protocol : c.kitty_clipboard_protocol;
      slice(m.metadata, "metadata");
      if (m.payload) slice(*m.payload, "payload");
      break;
    }
    case Kind::hierarchical_context:
      slice(c.hierarchical_context.id, "id");
      slice(c.hierarchical_context.params, "params");
      break;
    case Kind::kitty_desktop_notification:
      slice(c.kitty_desktop_notification.metadata, "metadata");
      slice(c.kitty_desktop_notification.payload, "payload");
      break;
    case Kind::unknown:
      slice(c.unknown.data, "data");
      break;
    case Kind::program_status:
      if (c.program_status.tag == ProgramStatus::Tag::report) {
        slice(c.program_status.payload, "payload");
      }
      break;
    // Kinds without a text view to check end up here. A new kind that carries views needs its own
    // case, because this label would let it pass silently.
    default:
      break;
  }
  return fault;
}

// Reinterprets the characters as bytes without copying, so the span is valid only as long as the
// storage behind s.
inline std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The stream's slow path: every body byte through next().
inline OscCommand* feedBytes(Parser& p, std::string_view body, std::optional<uint8_t> end) {
  // Resetting first lets one parser be used for many bodies without state left over from the last.
  p.reset();
  for (uint8_t b : bytesOf(body)) p.next(b);
  return p.end(end);
}

// The stream's fast path: next() until capturing, then the rest in runs of `run` bytes.
inline OscCommand* feedRuns(Parser& p, std::string_view body, std::optional<uint8_t> end,
                            size_t run) {
  // For the same body this should yield the same command as feedBytes, whatever the run length, so
  // their describe texts can be compared. run must be at least 1, since with 0 the second loop
  // would never shorten rest.
  p.reset();
  std::span<const uint8_t> rest = bytesOf(body);
  // Bytes go singly until the parser starts capturing. The test is repeated before each byte, so
  // the switch happens at the first possible point; an invalid state or the end of the body also
  // stops the loop.
  while (!rest.empty() && !p.capturing() && p.state() != State::invalid) {
    p.next(rest[0]);
    rest = rest.subspan(1);
  }
  while (!rest.empty()) {
    // The last run may be shorter: with 8 bytes left and run at 3, the slices are 3, 3 and 2.
    const size_t n = std::min(run, rest.size());
    p.captureSlice(rest.first(n));
    rest = rest.subspan(n);
  }
  return p.end(end);
}

}  // namespace brivant::terminal::osc::testing
