// Test helpers: a stream handler that records every action as one line of text, and two drivers
// that feed bytes through the parser and the dispatchers: one takes every byte through the
// parser's table, the other dispatches a CSI final byte the way the stream's bulk parameter path
// does (csiDispatchFinal). Header only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parser/Action.h"
#include "parser/EventRouter.h"
#include "parser/Parser.h"
#include "parser/csi_dispatch.h"
#include "parser/esc_dispatch.h"
#include "parser/sgr.h"

namespace brivant::terminal::stream::testing {

// The tag's number is the index into the table, so the names must stand in the order of
// AttributeTag, one for each value. A tag added in the middle of the enum needs its name at the
// same place, or the later ones shift. The views point at string literals and stay valid after the
// return.
inline std::string_view sgrTagName(sgr::AttributeTag tag) {
  static constexpr std::string_view kNames[] = {"unset",
                                                "unknown",
                                                "bold",
                                                "reset_bold",
                                                "italic",
                                                "reset_italic",
                                                "faint",
                                                "underline",
                                                "underline_color",
                                                "underline_color_256",
                                                "reset_underline_color",
                                                "overline",
                                                "reset_overline",
                                                "blink",
                                                "reset_blink",
                                                "inverse",
                                                "reset_inverse",
                                                "invisible",
                                                "reset_invisible",
                                                "strikethrough",
                                                "reset_strikethrough",
                                                "direct_color_fg",
                                                "direct_color_bg",
                                                "bg_8",
                                                "fg_8",
                                                "reset_fg",
                                                "reset_bg",
                                                "bright_bg_8",
                                                "bright_fg_8",
                                                "bg_256",
                                                "fg_256"};
  return kNames[static_cast<size_t>(tag)];
}

// Joins the values with commas and no spaces: {4, 3} becomes "4,3", and an empty list becomes an
// empty string. Expected texts in the tests rely on this exact form.
inline std::string numbers(std::span<const uint16_t> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); i++) {
    if (i > 0) out += ",";
    out += std::to_string(values[i]);
  }
  return out;
}

// The text form of an SGR attribute: "fg_8 1", "direct_color_fg 10,20,30", "unknown 38,2".
inline std::string describe(const sgr::Attribute& a) {
  std::string out(sgrTagName(a.tag));
  using T = sgr::AttributeTag;
  // The tag decides which member of the attribute holds the payload, so each case reads only the
  // one that belongs to its tag.
  switch (a.tag) {
    case T::unknown:
      return out + " " + numbers(a.unknown.partial);
    case T::underline:
      // The underline style appears as its enum number, not its name.
      return out + " " + std::to_string(static_cast<int>(a.underline));
    case T::underline_color:
    case T::direct_color_fg:
    case T::direct_color_bg:
      return out + " " + std::to_string(a.rgb.r) + "," + std::to_string(a.rgb.g) + "," +
             std::to_string(a.rgb.b);
    case T::underline_color_256:
    case T::bg_8:
    case T::fg_8:
    case T::bright_bg_8:
    case T::bright_fg_8:
    case T::bg_256:
    case T::fg_256:
      return out + " " + std::to_string(a.index);
    // Tags without a payload, such as bold, are written as the bare name. A new tag that carries
    // data needs its own case, or its value will be missing from the recorded text.
    default:
      return out;
  }
}

// The empty text makes vt record the action's name alone, with no trailing space.
inline std::string describe(NoPayload) { return {}; }
inline std::string describe(bool b) { return b ? "true" : "false"; }
inline std::string describe(uint8_t v) { return std::to_string(v); }
inline std::string describe(uint16_t v) { return std::to_string(v); }
inline std::string describe(uint32_t v) { return std::to_string(v); }
inline std::string describe(modes::Mode m) {
  const auto v = static_cast<uint16_t>(m);
  // The top bit tells ANSI modes from DEC ones and the low 15 bits hold the number: 0x8004 becomes
  // "ansi 4" and 0x0019 becomes "dec 25".
  return (v & 0x8000 ? "ansi " : "dec ") + std::to_string(v & 0x7FFF);
}
// Gives, for example, "GL G2 single" or "GR G1 locking", with the slot's number taken straight
// from the enum.
inline std::string describe(const InvokeCharset& c) {
  return std::string(c.bank == charsets::ActiveSlot::GL ? "GL" : "GR") + " G" +
         std::to_string(static_cast<int>(c.slot)) + (c.single ? " single" : " locking");
}
inline std::string describe(const ConfigureCharset& c) {
  return "G" + std::to_string(static_cast<int>(c.slot)) + " " +
         std::to_string(static_cast<int>(c.charset));
}
inline std::string describe(const CursorPos& p) {
  return std::to_string(p.row) + "," + std::to_string(p.col);
}
// The number comes first here, as in "1234 ansi", the reverse of the form used for a known mode.
inline std::string describe(const RequestModeUnknown& r) {
  return std::to_string(r.mode) + (r.ansi ? " ansi" : " dec");
}
inline std::string describe(const TopAndBottomMargin& m) {
  return std::to_string(m.top) + "," + std::to_string(m.bottom);
}
inline std::string describe(const LeftAndRightMargin& m) {
  return std::to_string(m.left) + "," + std::to_string(m.right);
}
inline std::string describe(SizeReport r) { return std::to_string(static_cast<int>(r)); }
inline std::string describe(DeviceAttributeReq r) { return std::to_string(static_cast<int>(r)); }
inline std::string describe(StatusDisplay d) { return std::to_string(static_cast<int>(d)); }
// The order is id, top, left, bottom, right, so a swapped edge shows up in the text.
inline std::string describe(const RectangleChecksum& r) {
  return std::to_string(r.id) + "," + std::to_string(r.top) + "," + std::to_string(r.left) + "," +
         std::to_string(r.bottom) + "," + std::to_string(r.right);
}
inline std::string describe(const ResizeWindow& r) {
  return std::to_string(r.rows) + "," + std::to_string(r.cols);
}
// Intermediates, parameters in braces, then the final byte: ESC P 1 $ q is written as "${1}q".
inline std::string describe(const DcsHook& h) {
  return std::string(reinterpret_cast<const char*>(h.intermediates.data()),
                     h.intermediates.size()) +
         "{" + numbers(h.params) + "}" + static_cast<char>(h.final);
}
inline std::string describe(std::span<const uint32_t> cps) {
  std::string out;
  // A space follows each code point, the last one included, so {97, 98} becomes "97 98 " and
  // expected texts must end with that space.
  for (uint32_t cp : cps) out += std::to_string(cp) + " ";
  return out;
}
// The bytes are copied unescaped, so control bytes and bytes above 0x7F appear in the recorded
// line as they are.
inline std::string describe(std::span<const uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}
inline std::string describe(std::string_view s) { return std::string(s); }

// Records "name payload" per action, e.g. "cursor_pos 5,3" or "bell".
struct RecordingHandler {
  std::vector<std::string> actions;

  // The tag is a template argument, so the payload's type is fixed at compile time and picks the
  // describe overload. An action with a new payload type needs an overload of its own before it
  // can be recorded.
  template <ActionTag tag>
  void vt(ActionPayloadT<tag> payload) {
    std::string line(actionName(tag));
    std::string detail = describe(payload);
    // An empty detail, whether from NoPayload or from an empty string or list, leaves just the
    // name.
    if (!detail.empty()) line += " " + detail;
    actions.push_back(std::move(line));
  }
};

// An OSC parser stand-in that collects the payload; a string cancelled by CAN or SUB yields no
// command.
struct CollectingOsc {
  std::string bytes;
  // end leaves the bytes in place, so without a reset the next string would be added to this one.
  void reset() { bytes.clear(); }
  void next(uint8_t c) { bytes.push_back(static_cast<char>(c)); }
  std::optional<std::string> end(uint8_t terminator) {
    // 0x18 is CAN and 0x1A is SUB. Any other terminator, such as BEL or ESC, yields the collected
    // bytes, even if there are none.
    if (terminator == 0x18 || terminator == 0x1A) return std::nullopt;
    return bytes;
  }
};

// The parser's router, with a finished OSC string recorded as an action.
struct RecordingRouter : EventRouter<RecordingHandler> {
  void oscDispatch(const std::string& osc) { handler.actions.push_back("osc " + osc); }
};

// Every byte through the parser's table, ground included.
struct TableDriver {
  Parser parser;
  CollectingOsc osc;
  RecordingHandler handler;

  void feed(std::string_view bytes) {
    // The router is built anew for each call, while the parser, the OSC bytes and the recorded
    // actions are members. A sequence split over two calls to feed therefore carries on where it
    // stopped, and actions add up across calls.
    RecordingRouter router{{handler}};
    for (char ch : bytes) parser.next(static_cast<uint8_t>(ch), osc, router);
  }
};

// As TableDriver, but a final byte that arrives while the parser reads parameters (csi_entry or
// csi_param) goes to csiDispatchFinal, as in the stream's bulk parameter path.
struct FinalByteDriver {
  Parser parser;
  CollectingOsc osc;
  RecordingHandler handler;

  void feed(std::string_view bytes) {
    RecordingRouter router{{handler}};
    for (char ch : bytes) {
      const auto c = static_cast<uint8_t>(ch);
      // Read before the byte is handled, since handling it changes the state. csi_intermediate is
      // not included: in ESC [ 5 $ p the 'p' still goes through the table.
      const bool reading_params =
          parser.state == ParserState::csi_entry || parser.state == ParserState::csi_param;
      if (reading_params && c >= 0x40 && c <= 0x7E) {
        // In ESC [ 5 A, the bytes up to '5' go through next and 'A' (0x41) arrives in csi_param
        // and comes here. It reaches the handler without passing through the router, yet is
        // recorded in the same form, so the actions can be compared with those of TableDriver.
        csiDispatchFinal(parser, handler, c);
      } else {
        parser.next(c, osc, router);
      }
    }
  }
};

}  // namespace brivant::terminal::stream::testing
