// The stream actions: the vocabulary between the stream's dispatchers and the stream handler.
// Tags carry fixed numbers (the first 95 are named in log lines). A handler is any type with
//
//   template <ActionTag tag> R vt(ActionPayloadT<tag> payload);
//
// called once per action in the order the dispatchers produce them. The dispatchers call it
// directly (a template over the handler type, no indirection per action) and ignore what it
// returns: the handler reports its own failures. Payload byte views are valid only during the
// call.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "parser/Parser.h"
#include "parser/osc/Terminator.h"
#include "parser/sgr.h"
#include "screen/charsets.h"
#include "screen/modes.h"
#include "screen/mouse.h"

namespace brivant::terminal::stream {

// One list feeds both the enum below and the name array behind actionName, so the two cannot drift
// apart. Position is the number: print is 0, print_slice 1, bell 3. An entry inserted or removed
// in the middle renumbers everything after it, so a new action belongs at the end, and it also
// needs an ActionPayload specialisation before it can be performed. Notes inside the list must be
// block comments: lines are joined at the backslashes first, so a line comment would swallow the
// rest of the list.
#define BRIVANT_STREAM_ACTIONS(X)                         \
  X(print)                                                \
  X(print_slice)                                          \
  X(print_repeat)                                         \
  X(bell)                                                 \
  X(backspace)                                            \
  X(horizontal_tab)                                       \
  X(horizontal_tab_back)                                  \
  X(linefeed)                                             \
  X(carriage_return)                                      \
  X(enquiry)                                              \
  X(invoke_charset)                                       \
  X(cursor_up)                                            \
  X(cursor_down)                                          \
  X(cursor_left)                                          \
  X(cursor_right)                                         \
  X(cursor_col)                                           \
  X(cursor_row)                                           \
  X(cursor_col_relative)                                  \
  X(cursor_row_relative)                                  \
  X(cursor_pos)                                           \
  X(cursor_style)                                         \
  X(erase_display_below)                                  \
  X(erase_display_above)                                  \
  X(erase_display_complete)                               \
  X(erase_display_scrollback)                             \
  X(erase_display_scroll_complete)                        \
  X(erase_line_right)                                     \
  X(erase_line_left)                                      \
  X(erase_line_complete)                                  \
  X(erase_line_right_unless_pending_wrap)                 \
  X(delete_chars)                                         \
  X(erase_chars)                                          \
  X(insert_lines)                                         \
  X(insert_blanks)                                        \
  X(delete_lines)                                         \
  X(scroll_up)                                            \
  X(scroll_down)                                          \
  X(tab_clear_current)                                    \
  X(tab_clear_all)                                        \
  X(tab_set)                                              \
  X(tab_reset)                                            \
  X(index)                                                \
  X(next_line)                                            \
  X(reverse_index)                                        \
  X(full_reset)                                           \
  X(set_mode)                                             \
  X(reset_mode)                                           \
  X(save_mode)                                            \
  X(restore_mode)                                         \
  X(request_mode)                                         \
  X(request_mode_unknown)                                 \
  X(top_and_bottom_margin)                                \
  X(left_and_right_margin)                                \
  X(left_and_right_margin_ambiguous)                      \
  X(save_cursor)                                          \
  X(restore_cursor)                                       \
  X(modify_key_format)                                    \
  X(mouse_shift_capture)                                  \
  X(protected_mode_off)                                   \
  X(protected_mode_iso)                                   \
  X(protected_mode_dec)                                   \
  X(size_report)                                          \
  X(title_push)                                           \
  X(title_pop)                                            \
  X(xtversion)                                            \
  X(device_attributes)                                    \
  X(device_status)                                        \
  X(kitty_keyboard_query)                                 \
  X(kitty_keyboard_push)                                  \
  X(kitty_keyboard_pop)                                   \
  X(kitty_keyboard_set)                                   \
  X(kitty_keyboard_set_or)                                \
  X(kitty_keyboard_set_not)                               \
  X(dcs_hook)                                             \
  X(dcs_put)                                              \
  X(dcs_unhook)                                           \
  X(apc_start)                                            \
  X(apc_end)                                              \
  X(apc_put)                                              \
  X(apc_put_slice)                                        \
  X(end_hyperlink)                                        \
  X(active_status_display)                                \
  X(decaln)                                               \
  X(window_title)                                         \
  X(report_pwd)                                           \
  X(show_desktop_notification)                            \
  X(progress_report)                                      \
  X(start_hyperlink)                                      \
  X(clipboard_contents)                                   \
  X(mouse_shape)                                          \
  X(configure_charset)                                    \
  X(set_attribute)                                        \
  X(kitty_color_report)                                   \
  X(color_operation)                                      \
  X(semantic_prompt)                                      \
  /* Handler operations whose names are never printed. */ \
  X(soft_reset)                                           \
  X(rectangle_checksum)                                   \
  X(resize_window)                                        \
  X(checksum_extension)                                   \
  X(program_status_request)                               \
  X(kitty_dnd_request)                                    \
  X(kitty_clipboard_request)

// The last entry, kitty_clipboard_request, is 101, well inside the 256 values a byte holds.
// Because the underlying type is fixed, a cast can produce a tag that has no enumerator, which is
// why actionName checks its index before using it.
enum class ActionTag : uint8_t {
// No entry is given a value, so the compiler counts up from 0 in list order. The macro is
// undefined again straight after use to keep it out of including files.
#define BRIVANT_STREAM_ACTION_ENUM(name) name,
  BRIVANT_STREAM_ACTIONS(BRIVANT_STREAM_ACTION_ENUM)
#undef BRIVANT_STREAM_ACTION_ENUM
};

// The 95 named tags come first.
inline constexpr size_t kNamedActionCount = 95;
// Stops the build when the named part grows or shrinks: an entry added before semantic_prompt
// would move it from 94 to 95. It does not notice a reordering, since swapping bell and backspace
// leaves semantic_prompt where it was, so the order still has to be kept by hand.
static_assert(static_cast<size_t>(ActionTag::semantic_prompt) == kNamedActionCount - 1);

// The tag's name as written in log lines ("erase_line_complete").
std::string_view actionName(ActionTag tag);

// Payload types, one per shape.
struct NoPayload {
  // There are no members to compare, so two values are always equal. The type exists so that an
  // action without data still passes one argument, and a handler can keep a single vt signature
  // for every tag.
  friend bool operator==(NoPayload, NoPayload) = default;
};

// Covers both kinds of charset shift in one action. A handler has to look at single before it
// changes lasting state: a locking shift stays in force until the next one, while a single shift
// must be forgotten after one character.
struct InvokeCharset {
  charsets::ActiveSlot bank;
  charsets::Slots slot;
  bool single;  // a single shift for the next printed character; false for a locking shift
  friend bool operator==(const InvokeCharset&, const InvokeCharset&) = default;
};

// Designation, the other half of the ISO 2022 scheme: it puts a charset into a slot without
// selecting that slot. Text changes at once if the slot is already in use, otherwise when a later
// invoke_charset picks it, so the two actions have to be applied in the order they arrive.
struct ConfigureCharset {
  charsets::Slots slot;
  charsets::Charset charset;
  friend bool operator==(const ConfigureCharset&, const ConfigureCharset&) = default;
};

// Row comes first, as in CSI row ; col H, so the initialiser {5, 10} means row 5, column 10. Both
// members have the same type, and a swapped pair compiles without complaint.
struct CursorPos {
  uint16_t row;
  uint16_t col;
  friend bool operator==(const CursorPos&, const CursorPos&) = default;
};

// Answers to a mode query must name the mode even when the terminal does not know it. Such a mode
// has no modes::Mode value to travel in, so the raw number is passed instead.
struct RequestModeUnknown {
  uint16_t mode;
  // The number alone is ambiguous, because ANSI and DEC private modes are numbered separately: 4
  // is insert mode in the first set and smooth scrolling in the second. The flag says which set
  // was asked about.
  bool ansi;
  friend bool operator==(const RequestModeUnknown&, const RequestModeUnknown&) = default;
};

// 0 means not given.
struct TopAndBottomMargin {
  // Zeros are handed on unchanged, so the handler has to put in the edges itself. A request
  // without parameters is {0, 0}, the same value that perform passes when it is called without a
  // payload.
  uint16_t top;
  uint16_t bottom;
  friend bool operator==(const TopAndBottomMargin&, const TopAndBottomMargin&) = default;
};
// Kept apart from the vertical pair although the layout is the same, so that one cannot be passed
// for the other. CSI s without parameters can mean either these margins or saving the cursor,
// depending on a mode the handler knows; it has its own tag, left_and_right_margin_ambiguous, and
// does not arrive here as a pair of zeros.
struct LeftAndRightMargin {
  uint16_t left;
  uint16_t right;
  friend bool operator==(const LeftAndRightMargin&, const LeftAndRightMargin&) = default;
};

// CSI 14, 16, 18, 19 and 21 t.
enum class SizeReport : uint8_t {
  // The values run from 0 without gaps and are not the CSI parameters: 14 is 0, 18 is 2 and 21 is
  // 4. A parameter must therefore be mapped case by case and not cast, and 15, 17 and 20 have no
  // counterpart.
  csi_14_t = 0,
  csi_16_t = 1,
  csi_18_t = 2,
  csi_19_t = 3,
  // The odd one out: in xterm's window operations 21 asks for the window title, while the other
  // four ask for dimensions.
  csi_21_t = 4
};

// The three requests differ on the wire by a prefix: CSI c, CSI > c and CSI = c. They expect
// replies of different forms, so the handler has to branch on the value.
enum class DeviceAttributeReq : uint8_t { primary = 0, secondary = 1, tertiary = 2 };

// The values equal the parameter of DECSASD, where 0 selects the main display and 1 the status
// line.
enum class StatusDisplay : uint8_t { main = 0, status_line = 1 };

// Kitty keyboard protocol flags: 5 bits.
using KittyKeyFlags = uint8_t;

// The order after id is top, left, bottom, right, as in the DECRQCRA request. That is neither the
// x-before-y order nor the pairing of the margin types above, so positional initialisers need
// care: {1, 2, 3, 4, 5} is request 1 for rows 2 to 4 and columns 3 to 5.
struct RectangleChecksum {
  // Chosen by the requesting program and sent back in the reply, so that it can match answers to
  // questions; it has no meaning to the terminal.
  uint16_t id;
  uint16_t top;
  uint16_t left;
  uint16_t bottom;
  uint16_t right;
  friend bool operator==(const RectangleChecksum&, const RectangleChecksum&) = default;
};

// Rows before columns, as in CSI 8 ; rows ; cols t: an 80-column, 24-row window is {24, 80}.
struct ResizeWindow {
  uint16_t rows;  // 0 when not given
  uint16_t cols;
  friend bool operator==(const ResizeWindow&, const ResizeWindow&) = default;
};

// Copying this struct copies two pointers and two lengths, not the text, so a handler that shows
// the notification later has to make its own strings first. The views carry no promise of a
// terminating zero either, so data() alone must not go to a C interface.
struct DesktopNotification {
  std::string_view title;
  std::string_view body;
};

// Opens a link for the text printed after it, until end_hyperlink or another start. In OSC 8 an
// explicit id ties separate runs of cells into one link, so the handler must keep the id together
// with the uri and not compare by uri alone.
struct StartHyperlink {
  std::string_view id;  // empty: no explicit id
  std::string_view uri;
};

// Like the other payloads with text, this has no operator==, so code that compares payloads
// generically cannot use it as it stands.
struct ClipboardContents {
  uint8_t kind;
  std::string_view data;
  // How the request ended. It travels with the data so that a reply can be closed in the same way.
  osc::Terminator terminator;
};

// The payload type of each tag. The OSC actions whose payloads are the OSC parser's commands
// (progress_report, kitty_color_report, color_operation, semantic_prompt and the three OSC
// requests) are specialised beside those types.
template <ActionTag tag>
struct ActionPayload;

// The primary template is declared but not defined, so a tag without a specialisation fails to
// compile here instead of falling back to some default. For progress_report and the other OSC
// command tags this means the header with their specialisation must be included before the first
// use. The tag cannot be deduced from a payload, since many tags share a type; callers of vt and
// perform have to spell it out.
template <ActionTag tag>
using ActionPayloadT = typename ActionPayload<tag>::type;

// Must be used at namespace scope, and supplies its own semicolon. T is a single macro argument,
// so a type with a comma between template arguments would need an alias first. Naming a tag twice
// is a redefinition error.
#define BRIVANT_ACTION_PAYLOAD(tag_name, T)   \
  template <>                                 \
  struct ActionPayload<ActionTag::tag_name> { \
    using type = T;                           \
  };

// The order here is free, because each line names its tag; it follows the list for easy
// comparison. Counts are unsigned, so direction lives in the tag: cursor_left with 3, not
// cursor_right with -3. The Kitty set, set_or and set_not tags likewise carry the operation,
// leaving just the flags as payload. Because perform defaults its payload to {},
// perform<ActionTag::linefeed>(h) needs no argument, but forgetting the count of cursor_up also
// compiles and sends 0.
BRIVANT_ACTION_PAYLOAD(print, uint32_t)
BRIVANT_ACTION_PAYLOAD(print_slice, std::span<const uint32_t>)
BRIVANT_ACTION_PAYLOAD(print_repeat, uint16_t)
BRIVANT_ACTION_PAYLOAD(bell, NoPayload)
BRIVANT_ACTION_PAYLOAD(backspace, NoPayload)
BRIVANT_ACTION_PAYLOAD(horizontal_tab, uint16_t)
BRIVANT_ACTION_PAYLOAD(horizontal_tab_back, uint16_t)
BRIVANT_ACTION_PAYLOAD(linefeed, NoPayload)
BRIVANT_ACTION_PAYLOAD(carriage_return, NoPayload)
BRIVANT_ACTION_PAYLOAD(enquiry, NoPayload)
BRIVANT_ACTION_PAYLOAD(invoke_charset, InvokeCharset)
BRIVANT_ACTION_PAYLOAD(cursor_up, uint16_t)
BRIVANT_ACTION_PAYLOAD(cursor_down, uint16_t)
BRIVANT_ACTION_PAYLOAD(cursor_left, uint16_t)
BRIVANT_ACTION_PAYLOAD(cursor_right, uint16_t)
BRIVANT_ACTION_PAYLOAD(cursor_col, uint16_t)
BRIVANT_ACTION_PAYLOAD(cursor_row, uint16_t)
BRIVANT_ACTION_PAYLOAD(cursor_col_relative, uint16_t)
BRIVANT_ACTION_PAYLOAD(cursor_row_relative, uint16_t)
BRIVANT_ACTION_PAYLOAD(cursor_pos, CursorPos)
BRIVANT_ACTION_PAYLOAD(cursor_style, uint8_t)
BRIVANT_ACTION_PAYLOAD(erase_display_below, bool)
BRIVANT_ACTION_PAYLOAD(erase_display_above, bool)
BRIVANT_ACTION_PAYLOAD(erase_display_complete, bool)
BRIVANT_ACTION_PAYLOAD(erase_display_scrollback, bool)
BRIVANT_ACTION_PAYLOAD(erase_display_scroll_complete, bool)
BRIVANT_ACTION_PAYLOAD(erase_line_right, bool)
BRIVANT_ACTION_PAYLOAD(erase_line_left, bool)
BRIVANT_ACTION_PAYLOAD(erase_line_complete, bool)
BRIVANT_ACTION_PAYLOAD(erase_line_right_unless_pending_wrap, bool)
BRIVANT_ACTION_PAYLOAD(delete_chars, uint16_t)
BRIVANT_ACTION_PAYLOAD(erase_chars, uint16_t)
BRIVANT_ACTION_PAYLOAD(insert_lines, uint16_t)
BRIVANT_ACTION_PAYLOAD(insert_blanks, uint16_t)
BRIVANT_ACTION_PAYLOAD(delete_lines, uint16_t)
BRIVANT_ACTION_PAYLOAD(scroll_up, uint16_t)
BRIVANT_ACTION_PAYLOAD(scroll_down, uint16_t)
BRIVANT_ACTION_PAYLOAD(tab_clear_current, NoPayload)
BRIVANT_ACTION_PAYLOAD(tab_clear_all, NoPayload)
BRIVANT_ACTION_PAYLOAD(tab_set, NoPayload)
BRIVANT_ACTION_PAYLOAD(tab_reset, NoPayload)
BRIVANT_ACTION_PAYLOAD(index, NoPayload)
BRIVANT_ACTION_PAYLOAD(next_line, NoPayload)
BRIVANT_ACTION_PAYLOAD(reverse_index, NoPayload)
BRIVANT_ACTION_PAYLOAD(full_reset, NoPayload)
BRIVANT_ACTION_PAYLOAD(set_mode, modes::Mode)
BRIVANT_ACTION_PAYLOAD(reset_mode, modes::Mode)
BRIVANT_ACTION_PAYLOAD(save_mode, modes::Mode)
BRIVANT_ACTION_PAYLOAD(restore_mode, modes::Mode)
BRIVANT_ACTION_PAYLOAD(request_mode, modes::Mode)
BRIVANT_ACTION_PAYLOAD(request_mode_unknown, RequestModeUnknown)
BRIVANT_ACTION_PAYLOAD(top_and_bottom_margin, TopAndBottomMargin)
BRIVANT_ACTION_PAYLOAD(left_and_right_margin, LeftAndRightMargin)
BRIVANT_ACTION_PAYLOAD(left_and_right_margin_ambiguous, NoPayload)
BRIVANT_ACTION_PAYLOAD(save_cursor, NoPayload)
BRIVANT_ACTION_PAYLOAD(restore_cursor, NoPayload)
BRIVANT_ACTION_PAYLOAD(modify_key_format, bool)
BRIVANT_ACTION_PAYLOAD(mouse_shift_capture, bool)
BRIVANT_ACTION_PAYLOAD(protected_mode_off, NoPayload)
BRIVANT_ACTION_PAYLOAD(protected_mode_iso, NoPayload)
BRIVANT_ACTION_PAYLOAD(protected_mode_dec, NoPayload)
BRIVANT_ACTION_PAYLOAD(size_report, SizeReport)
BRIVANT_ACTION_PAYLOAD(title_push, NoPayload)
BRIVANT_ACTION_PAYLOAD(title_pop, NoPayload)
BRIVANT_ACTION_PAYLOAD(xtversion, NoPayload)
BRIVANT_ACTION_PAYLOAD(device_attributes, DeviceAttributeReq)
BRIVANT_ACTION_PAYLOAD(device_status, uint16_t)
BRIVANT_ACTION_PAYLOAD(kitty_keyboard_query, NoPayload)
BRIVANT_ACTION_PAYLOAD(kitty_keyboard_push, KittyKeyFlags)
BRIVANT_ACTION_PAYLOAD(kitty_keyboard_pop, uint16_t)
BRIVANT_ACTION_PAYLOAD(kitty_keyboard_set, KittyKeyFlags)
BRIVANT_ACTION_PAYLOAD(kitty_keyboard_set_or, KittyKeyFlags)
BRIVANT_ACTION_PAYLOAD(kitty_keyboard_set_not, KittyKeyFlags)
BRIVANT_ACTION_PAYLOAD(dcs_hook, DcsHook)
BRIVANT_ACTION_PAYLOAD(dcs_put, uint8_t)
BRIVANT_ACTION_PAYLOAD(dcs_unhook, NoPayload)
BRIVANT_ACTION_PAYLOAD(apc_start, NoPayload)
BRIVANT_ACTION_PAYLOAD(apc_end, bool)
BRIVANT_ACTION_PAYLOAD(apc_put, uint8_t)
BRIVANT_ACTION_PAYLOAD(apc_put_slice, std::span<const uint8_t>)
BRIVANT_ACTION_PAYLOAD(end_hyperlink, NoPayload)
BRIVANT_ACTION_PAYLOAD(active_status_display, StatusDisplay)
BRIVANT_ACTION_PAYLOAD(decaln, NoPayload)
BRIVANT_ACTION_PAYLOAD(window_title, std::string_view)
BRIVANT_ACTION_PAYLOAD(report_pwd, std::string_view)
BRIVANT_ACTION_PAYLOAD(show_desktop_notification, DesktopNotification)
BRIVANT_ACTION_PAYLOAD(start_hyperlink, StartHyperlink)
BRIVANT_ACTION_PAYLOAD(clipboard_contents, ClipboardContents)
BRIVANT_ACTION_PAYLOAD(mouse_shape, mouse::Shape)
BRIVANT_ACTION_PAYLOAD(configure_charset, ConfigureCharset)
BRIVANT_ACTION_PAYLOAD(set_attribute, SgrAttribute)
BRIVANT_ACTION_PAYLOAD(soft_reset, NoPayload)
BRIVANT_ACTION_PAYLOAD(rectangle_checksum, RectangleChecksum)
BRIVANT_ACTION_PAYLOAD(resize_window, ResizeWindow)
BRIVANT_ACTION_PAYLOAD(checksum_extension, uint8_t)

#undef BRIVANT_ACTION_PAYLOAD

// Hands one action to the handler.
template <ActionTag tag, class Handler>
inline void perform(Handler& handler, ActionPayloadT<tag> payload = {}) {
  (void)handler.template vt<tag>(payload);
}

}  // namespace brivant::terminal::stream
