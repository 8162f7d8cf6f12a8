// Test helpers for the stream: the parser fields a later byte can observe, as text, and a handler
// that records every action as one line of text, with printed text merged into one "print ..."
// line per run of printing (so traces do not depend on how the input was split), the finished
// APC string as "apc_end <kind> ... <flag>" and unknown OSCs as "unknown_osc ...". Header only;
// used by the tests and the fuzz target.
#pragma once

#include <string>
#include <vector>

#include "lib/utf8.h"
#include "parser/RecordingHandler_test_util.h"
#include "parser/stream.h"

namespace brivant::terminal::stream::testing {

inline std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The parser fields a later byte can observe.
inline std::string parserState(const Parser& p) {
  std::string out = std::to_string(static_cast<int>(p.state)) + " i" +
                    std::to_string(p.intermediates_count) + " n" + std::to_string(p.params_count) +
                    " acc" + std::to_string(p.param_acc) + (p.param_acc_has_digits ? "d" : "") +
                    " sep" + std::to_string(p.params_sep) + " |";
  for (uint16_t v : p.params) out += " " + std::to_string(v);
  return out;
}

struct TraceHandler {
  std::vector<std::string> actions;
  std::string text;        // printed and not yet flushed, as UTF-8
  size_t print_calls = 0;  // print and print_slice actions received

  void flush() {
    if (text.empty()) return;
    actions.push_back("print " + text);
    text.clear();
  }
  std::vector<std::string> trace() {
    flush();
    return actions;
  }

  template <ActionTag tag>
  void vt(ActionPayloadT<tag> p) {
    using T = ActionTag;
    if constexpr (tag == T::print) {
      print_calls++;
      lib::utf8::append(text, p);
      return;
    } else if constexpr (tag == T::print_slice) {
      print_calls++;
      for (uint32_t cp : p) lib::utf8::append(text, cp);
      return;
    } else {
      flush();
      std::string line(actionName(tag));
      std::string detail;
      if constexpr (tag == T::semantic_prompt) {
        detail = std::to_string(static_cast<int>(p.action)) + " " + quoted(p.options);
      } else if constexpr (tag == T::color_operation) {
        detail = std::to_string(p.requests.size()) + " requests";
      } else if constexpr (tag == T::kitty_color_report) {
        detail = std::to_string(p.requests.size()) + " requests";
      } else if constexpr (tag == T::progress_report) {
        detail = std::to_string(static_cast<int>(p.state)) +
                 (p.progress ? " " + std::to_string(*p.progress) : std::string());
      } else if constexpr (tag == T::program_status_request) {
        detail = std::to_string(static_cast<int>(p.tag));
      } else if constexpr (tag == T::kitty_dnd_request || tag == T::kitty_clipboard_request) {
        detail = quoted(p.metadata);
      } else if constexpr (tag == T::mouse_shape) {
        detail = std::to_string(static_cast<int>(p));
      } else if constexpr (tag == T::clipboard_contents) {
        detail = std::string(1, static_cast<char>(p.kind)) + " " + std::to_string(p.data.size()) +
                 (p.terminator == osc::Terminator::bel ? " bel" : " st");
      } else if constexpr (tag == T::start_hyperlink) {
        detail = quoted(p.id) + " " + quoted(p.uri);
      } else if constexpr (tag == T::show_desktop_notification) {
        detail = quoted(p.title) + " " + quoted(p.body);
      } else if constexpr (tag == T::window_title || tag == T::report_pwd) {
        detail = quoted(p);
      } else {
        detail = describe(p);
      }
      if (!detail.empty()) line += " " + detail;
      actions.push_back(std::move(line));
    }
  }

  void apcEnd(apc::Handler& h, bool terminated_properly) {
    flush();
    std::string kind;
    auto r = h.takeCommand();
    if (!r) {
      kind = "kitty_error " + std::string(errorName(r.error()));
    } else if (!*r) {
      kind = "none";
    } else {
      auto& value = (*r)->value;
      if (auto* k = std::get_if<kitty::graphics_command::Command>(&value)) {
        kind = "kitty " + std::to_string(static_cast<int>(k->action)) + " " +
               std::to_string(k->payload().size());
      } else if (auto* g = std::get_if<apc::GlyphRequest>(&value)) {
        kind = "glyph " + describe(std::span<const uint8_t>(g->payload.items()));
      } else if (auto* u = std::get_if<apc::UnknownCapture>(&value)) {
        kind = "unknown " + describe(std::span<const uint8_t>(u->bytes.items())) +
               (u->truncated ? " truncated" : "");
      }
      (*r)->deinit(Allocator::c());
    }
    actions.push_back("apc_end " + kind + (terminated_properly ? " true" : " false"));
  }

  void unknownSequence(const apc::UnknownSequence& u) {
    flush();
    actions.push_back("unknown_osc " +
                      quoted(std::string_view(reinterpret_cast<const char*>(u.bytes), u.len)) +
                      (u.truncated ? " truncated" : ""));
  }
};

using TraceStream = Stream<TraceHandler>;

}  // namespace brivant::terminal::stream::testing
