// Test helpers for the stream handler: a terminal with a handler whose effects record what
// they receive, a capturing writePty that checks the 0 byte after every reply, and OSC bodies
// parsed by the real OSC parser and handed to the handler as the stream would. Header only.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "handler/stream_terminal.h"
#include "parser/osc/osc.h"
#include "screen/Terminal_test_util.h"

namespace brivant::terminal::stream_terminal::testing {

using stream::ActionTag;

// Callbacks installed on a handler turn its outgoing calls into plain data, and a fixture drives
// that handler with direct actions or OSC text. A test sets the recorder's answer fields first,
// sends input, then reads the logs or the terminal. The callbacks capture nothing and find the
// recorder through the handler's owner pointer, so installation must come before any input. Logs
// only grow here, so later checks in one test still see earlier entries.
struct Recorder {
  std::vector<std::string> replies;
  std::vector<std::string> events;  // effect calls in order, with their data
  // Stays empty until a test sets it, and the handler then receives nullopt as the answer.
  std::optional<size_report::Size> size;
  std::optional<uint32_t> color_scheme;
  // Handed out as a view into this string, so don't change it while the handler may still be using
  // an answer.
  std::string enquiry;
  std::string xtversion;
  DeviceAttributes da;
  std::vector<uint16_t> features;
  std::vector<SemanticPromptEvent> prompts;
  std::vector<std::string> prompt_texts;  // command or error text of each prompt event

  // The cast is unchecked: owner must hold the Recorder set by install.
  static Recorder& of(Handler& h) { return *static_cast<Recorder*>(h.owner); }

  // Installs every effect.
  void install(Handler& h) {
    // Stores this object's address, so the recorder must stay in place while the handler can call
    // effects.
    h.owner = this;
    Effects& e = h.effects;
    e.writePty = [](Handler& h, std::span<const uint8_t> d) {
      // Reads one element past the span, so a 3-byte reply needs a readable index 3. The 0 is not
      // part of the recorded reply.
      EXPECT_EQ(d.data()[d.size()], 0) << "writePty data not followed by a 0 byte";
      of(h).replies.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
    };
    e.bell = [](Handler& h) { of(h).events.push_back("bell"); };
    e.enquiry = [](Handler& h) -> std::string_view { return of(h).enquiry; };
    e.xtversion = [](Handler& h) -> std::string_view { return of(h).xtversion; };
    e.titleChanged = [](Handler& h) { of(h).events.push_back("title"); };
    e.pwdChanged = [](Handler& h) { of(h).events.push_back("pwd"); };
    e.size = [](Handler& h) { return of(h).size; };
    e.colorScheme = [](Handler& h) { return of(h).color_scheme; };
    e.deviceAttributes = [](Handler& h) { return of(h).da; };
    e.desktopNotification = [](Handler& h, std::string_view t, std::string_view b) {
      of(h).events.push_back("notify " + std::string(t) + "|" + std::string(b));
    };
    e.progressReport = [](Handler& h, const osc::ProgressReport& r) {
      // The state is logged as its number, for example "progress 1 50", or "progress 1 none"
      // without a value.
      of(h).events.push_back("progress " + std::to_string(static_cast<int>(r.state)) + " " +
                             (r.progress ? std::to_string(*r.progress) : "none"));
    };
    e.programStatus = [](Handler& h, const ProgramStatusReport& r) {
      of(h).events.push_back("status " + std::to_string(static_cast<int>(r.state)) + " " +
                             std::string(r.payload));
    };
    e.semanticPrompt = [](Handler& h, const SemanticPromptEvent& ev) {
      // Both vectors grow together, so prompts[i] and prompt_texts[i] belong to the same event. A
      // command "ls" without an error gives "ls|".
      of(h).prompts.push_back(ev);
      of(h).prompt_texts.push_back(std::string(ev.command) + "|" + std::string(ev.error));
      of(h).events.push_back("prompt");
    };
    e.reset = [](Handler& h) { of(h).events.push_back("reset"); };
    e.resizeWindow = [](Handler& h, uint16_t rows, uint16_t cols) {
      // Rows come first, as in "resize 24x80", while the fixture constructors take cols first.
      of(h).events.push_back("resize " + std::to_string(rows) + "x" + std::to_string(cols));
    };
    e.renderHold = [](Handler& h, bool hold) {
      of(h).events.push_back(hold ? "hold on" : "hold off");
    };
  }
};

// A terminal, its handler with every effect recording, and an OSC parser.
struct HandlerFixture {
  explicit HandlerFixture(uint16_t cols = 80, uint16_t rows = 24) : term(cols, rows), h(term.term) {
    rec.install(h);
  }
  // Overrides the parser's default allocator, so the terminal and parser share the one passed in.
  HandlerFixture(Allocator alloc, uint16_t cols, uint16_t rows)
      : term(alloc, cols, rows), h(term.term), osc_parser(alloc) {
    rec.install(h);
  }
  // Runs before any member is destroyed, so the terminal and recorder still exist during deinit.
  ~HandlerFixture() { h.deinit(); }

  template <ActionTag tag>
  void vt(stream::ActionPayloadT<tag> p) {
    h.vt<tag>(p);
  }
  template <ActionTag tag>
  void vt() {
    h.vt<tag>({});
  }

  // Feeds an OSC body through the OSC parser and performs the command as the stream does.
  void osc(std::string_view body, uint8_t terminator = 0x07) {
    // Drops state left by an earlier body, so one fixture can parse several.
    osc_parser.reset();
    for (char c : body) osc_parser.next(static_cast<uint8_t>(c));
    osc::OscCommand* cmd = osc_parser.end(terminator);
    // A failed assertion leaves only this function; the calling test carries on.
    ASSERT_NE(cmd, nullptr) << body;
    using K = osc::Kind;
    using T = ActionTag;
    switch (cmd->kind) {
      case K::change_window_title:
        return vt<T::window_title>(cmd->change_window_title.title);
      case K::report_pwd:
        return vt<T::report_pwd>(cmd->report_pwd.value);
      case K::semantic_prompt:
        return vt<T::semantic_prompt>(cmd->semantic_prompt);
      case K::color_operation:
        return vt<T::color_operation>(cmd->color_operation);
      case K::kitty_color_protocol:
        return vt<T::kitty_color_report>(cmd->kitty_color_protocol);
      case K::show_desktop_notification:
        return vt<T::show_desktop_notification>(
            {cmd->show_desktop_notification.title, cmd->show_desktop_notification.body});
      case K::hyperlink_start:
        // A missing id becomes an empty view, so the handler sees it the same as an empty id.
        return vt<T::start_hyperlink>(
            {cmd->hyperlink_start.id.value_or(std::string_view{}), cmd->hyperlink_start.uri});
      case K::hyperlink_end:
        return vt<T::end_hyperlink>();
      case K::conemu_progress_report:
        return vt<T::progress_report>(cmd->conemu_progress_report);
      case K::program_status:
        return vt<T::program_status_request>(cmd->program_status);
      // A kind without a case fails the test instead of being silently dropped.
      default:
        FAIL() << "OSC kind not routed by the test: " << osc::kindName(cmd->kind);
    }
  }

  // The stored title ends in a 0 element, so "abc" takes 4 and 3 are returned. Empty storage and a
  // lone 0 both give "".
  std::string title() const {
    const auto& t = term.term->title;
    if (t.empty()) return {};
    EXPECT_EQ(t[t.size() - 1], 0);
    return std::string(reinterpret_cast<const char*>(t.data()), t.size() - 1);
  }

  // Must be declared before h, whose initializer uses term.term.
  terminal::testing::TestTerminal term;
  Handler h;
  osc::Parser osc_parser{Allocator::c()};
  Recorder rec;
};

}  // namespace brivant::terminal::stream_terminal::testing
