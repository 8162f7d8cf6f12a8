// Replies of the stream handler, byte for byte: one table of actions -> the writePty calls they
// make (each call checked for its trailing 0 byte by the recorder).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "handler/stream_terminal_test_util.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"

namespace brivant::terminal::stream_terminal {
namespace {

using testing::HandlerFixture;
using T = ActionTag;
using modes::Mode;

// One scenario: run drives a fresh handler, and want holds one string for each expected writePty
// call, in order. An empty list means that nothing may be sent.
struct ReplyCase {
  const char* name;
  std::function<void(HandlerFixture&)> run;
  std::vector<std::string> want;
};
// GoogleTest finds this overload by argument type and shows the case's name in a failure in place
// of a dump of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// Gives the host a size of 24 rows and 80 columns with cells 8 wide and 16 high. In pixels that is
// 24 * 16 = 384 by 80 * 8 = 640, the numbers the size cases expect. Cases that skip this call have
// no size to report.
void cellSize(HandlerFixture& f) { f.rec.size = size_report::Size{24, 80, 8, 16}; }

// Plays a whole DCS sequence: hook, one put per byte, unhook. An empty body goes straight from
// hook to unhook, which is how the empty request is tried.
void dcs(HandlerFixture& f, char intermediate, std::string_view body) {
  const uint8_t im[1] = {static_cast<uint8_t>(intermediate)};
  f.vt<T::dcs_hook>(DcsHook{im, {}, 'q'});
  for (char c : body) f.vt<T::dcs_put>(static_cast<uint8_t>(c));
  f.vt<T::dcs_unhook>();
}

const ReplyCase kReplyCases[] = {
    // Device attributes with the C layer's defaults.
    {"da1_default",
     [](HandlerFixture& f) { f.vt<T::device_attributes>(stream::DeviceAttributeReq::primary); },
     {"\x1b[?62;22c"}},
    {"da2_default",
     [](HandlerFixture& f) { f.vt<T::device_attributes>(stream::DeviceAttributeReq::secondary); },
     {"\x1b[>1;0;0c"}},
    {"da3_default",
     [](HandlerFixture& f) { f.vt<T::device_attributes>(stream::DeviceAttributeReq::tertiary); },
     {"\x1bP!|00000000\x1b\\"}},
    {"da1_no_features",
     [](HandlerFixture& f) {
       // Without features the reply is the conformance level alone, with no trailing semicolon.
       f.rec.da.features = {};
       f.vt<T::device_attributes>(stream::DeviceAttributeReq::primary);
     },
     {"\x1b[?62c"}},
    {"da3_hex_upper",
     [](HandlerFixture& f) {
       // Five significant digits, so the reply has to show both the zero padding and the
       // upper-case letters.
       f.rec.da.unit_id = 0xABC12;
       f.vt<T::device_attributes>(stream::DeviceAttributeReq::tertiary);
     },
     {"\x1bP!|000ABC12\x1b\\"}},
    {"da1_64_features_on_the_heap",
     [](HandlerFixture& f) {
       // The recorder's vector owns the numbers and da.features refers to them, so the vector is
       // filled first. The reply comes to 390 bytes, past the 128 bytes that the handler starts
       // with.
       f.rec.features.assign(64, 65535);
       f.rec.da.features = f.rec.features;
       f.vt<T::device_attributes>(stream::DeviceAttributeReq::primary);
     },
     {[] {
       std::string s = "\x1b[?62";
       for (int i = 0; i < 64; i++) s += ";65535";
       return s + "c";
     }()}},
    // Status reports.
    {"dsr5", [](HandlerFixture& f) { f.vt<T::device_status>(5); }, {"\x1b[0n"}},
    {"cpr",
     [](HandlerFixture& f) {
       // Positions are 1-based on the way in and on the way out, so row 3 and column 7 come back
       // unchanged.
       f.vt<T::cursor_pos>({3, 7});
       f.vt<T::device_status>(6);
     },
     {"\x1b[3;7R"}},
    {"decxcpr", [](HandlerFixture& f) { f.vt<T::device_status>(0x8000 | 6); }, {"\x1b[?1;1;1R"}},
    {"cpr_origin_mode",
     [](HandlerFixture& f) {
       // The region starts at row 5 and origin mode counts from there, so the reply reads 1;1 and
       // not 5;1.
       f.vt<T::top_and_bottom_margin>({5, 10});
       f.vt<T::set_mode>(Mode::origin);
       f.vt<T::device_status>(6);
     },
     {"\x1b[1;1R"}},
    {"color_scheme_dark",
     [](HandlerFixture& f) {
       // Host value 1 is answered with 1; the light case below uses 0, which is answered with 2.
       f.rec.color_scheme = 1;
       f.vt<T::device_status>(0x8000 | 996);
     },
     {"\x1b[?997;1n"}},
    {"color_scheme_light",
     [](HandlerFixture& f) {
       f.rec.color_scheme = 0;
       f.vt<T::device_status>(0x8000 | 996);
     },
     {"\x1b[?997;2n"}},
    {"color_scheme_none", [](HandlerFixture& f) { f.vt<T::device_status>(0x8000 | 996); }, {}},
    {"visibility",
     [](HandlerFixture& f) { f.vt<T::device_status>(0x8000 | 998); },
     {"\x1b[?999;1n"}},
    {"visibility_hidden",
     [](HandlerFixture& f) {
       // Clears the visible flag directly and then turns the mode on. The expected list shows that
       // setting the mode sends a report by itself, without a status request.
       f.term->status_flags &= ~Terminal::kStatusVisible;
       f.vt<T::set_mode>(Mode::report_visibility);
     },
     {"\x1b[?999;2n"}},
    // XTVERSION.
    {"xtversion_default",
     [](HandlerFixture& f) { f.vt<T::xtversion>(); },
     {"\x1bP>|libbrivant\x1b\\"}},
    {"xtversion_named",
     [](HandlerFixture& f) {
       f.rec.xtversion = "vesk 1.0";
       f.vt<T::xtversion>();
     },
     {"\x1bP>|vesk 1.0\x1b\\"}},
    {"xtversion_281_bytes_fit",
     [](HandlerFixture& f) {
       // The longest name that fits: 281 + 6 bytes of framing + the 0 byte = 288.
       f.rec.xtversion = std::string(281, 'n');
       f.vt<T::xtversion>();
     },
     {"\x1bP>|" + std::string(281, 'n') + "\x1b\\"}},
    {"xtversion_282_bytes_dropped",
     [](HandlerFixture& f) {
       // One byte more needs 289, so the whole reply is dropped and no shortened name appears.
       f.rec.xtversion = std::string(282, 'n');
       f.vt<T::xtversion>();
     },
     {}},
    // XTWINOPS size and title reports.
    {"csi_14_t",
     [](HandlerFixture& f) {
       // The pixel report gives height before width: 384, then 640.
       cellSize(f);
       f.vt<T::size_report>(stream::SizeReport::csi_14_t);
     },
     {"\x1b[4;384;640t"}},
    {"csi_16_t",
     [](HandlerFixture& f) {
       // The cell report also puts height first, so the 8 by 16 cell reads 16;8.
       cellSize(f);
       f.vt<T::size_report>(stream::SizeReport::csi_16_t);
     },
     {"\x1b[6;16;8t"}},
    {"csi_18_t",
     [](HandlerFixture& f) {
       cellSize(f);
       f.vt<T::size_report>(stream::SizeReport::csi_18_t);
     },
     {"\x1b[8;24;80t"}},
    {"csi_19_t",
     [](HandlerFixture& f) {
       cellSize(f);
       f.vt<T::size_report>(stream::SizeReport::csi_19_t);
     },
     {"\x1b[9;24;80t"}},
    {"size_without_answer",
     [](HandlerFixture& f) { f.vt<T::size_report>(stream::SizeReport::csi_18_t); },
     {}},
    {"title_report_gated",
     [](HandlerFixture& f) {
       // A title is set, so the missing reply comes from the permission flag, which this case
       // leaves at its default.
       f.osc("2;hi");
       f.vt<T::size_report>(stream::SizeReport::csi_21_t);
     },
     {}},
    {"title_report_empty",
     [](HandlerFixture& f) {
       // Allowed but without a title: the reply is still sent, with just the framing.
       f.h.title_reports_allowed = true;
       f.vt<T::size_report>(stream::SizeReport::csi_21_t);
     },
     {"\x1b]l\x1b\\"}},
    {"title_report",
     [](HandlerFixture& f) {
       f.h.title_reports_allowed = true;
       // The two bytes of the accented letter must come back unchanged. The l that follows is no
       // hex digit, so the escape in the literal ends where it should.
       f.osc("2;h\xc3\xa9llo");
       f.vt<T::size_report>(stream::SizeReport::csi_21_t);
     },
     {"\x1b]lh\xc3\xa9llo\x1b\\"}},
    {"mode_2048_on_sends_one_report",
     [](HandlerFixture& f) {
       // Turning the mode on reports rows, columns and the pixel size at once. Turning it off must
       // add no second report.
       cellSize(f);
       f.vt<T::set_mode>(Mode::in_band_size_reports);
       f.vt<T::reset_mode>(Mode::in_band_size_reports);
     },
     {"\x1b[48;24;80;384;640t"}},
    // Kitty keyboard query.
    {"kitty_keyboard_query",
     [](HandlerFixture& f) {
       // The pop returns to the state before the push, so the second query reads 0.
       f.vt<T::kitty_keyboard_push>(5);
       f.vt<T::kitty_keyboard_query>();
       f.vt<T::kitty_keyboard_pop>(1);
       f.vt<T::kitty_keyboard_query>();
     },
     {"\x1b[?5u", "\x1b[?0u"}},
    // DECRQM.
    {"decrqm_dec_set",
     [](HandlerFixture& f) {
       // In these replies 1 stands for set, 2 for reset, 0 for not recognised and 4 for
       // permanently reset.
       f.vt<T::set_mode>(Mode::bracketed_paste);
       f.vt<T::request_mode>(Mode::bracketed_paste);
     },
     {"\x1b[?2004;1$y"}},
    {"decrqm_ansi_reset",
     [](HandlerFixture& f) { f.vt<T::request_mode>(Mode::insert); },
     {"\x1b[4;2$y"}},
    {"decrqm_unknown",
     [](HandlerFixture& f) {
       // The second field tells whether the number is an ANSI mode. With false the reply keeps its
       // question mark; the case for ANSI mode 13 shows the form without it.
       f.vt<T::request_mode_unknown>({9999, false});
     },
     {"\x1b[?9999;0$y"}},
    {"decrqm_117",
     [](HandlerFixture& f) {
       f.vt<T::request_mode_unknown>({117, false});
     },
     {"\x1b[?117;4$y"}},
    {"decrqm_ansi_13",
     [](HandlerFixture& f) {
       f.vt<T::request_mode_unknown>({13, true});
     },
     {"\x1b[13;4$y"}},
    {"decrqm_longest",
     [](HandlerFixture& f) {
       // The largest 16-bit number gives the longest reply that an unknown mode can produce.
       f.vt<T::request_mode_unknown>({65535, false});
     },
     {"\x1b[?65535;0$y"}},
    {"decrqm_5522_without_clipboard_read",
     [](HandlerFixture& f) { f.vt<T::request_mode>(Mode::kitty_clipboard_events); },
     {"\x1b[?5522;0$y"}},
    {"decrqm_3_without_40",
     [](HandlerFixture& f) {
       // Mode 3 was just set here, yet it must be reported as reset as long as mode 40 has not
       // been enabled.
       f.vt<T::set_mode>(Mode::column_132);
       f.vt<T::request_mode>(Mode::column_132);
     },
     {"\x1b[?3;2$y"}},
    // DECRQCRA.
    {"decrqcra_gated",
     [](HandlerFixture& f) {
       // A letter is on the screen, so the silence comes from the permission flag and not from an
       // empty rectangle.
       f.vt<T::print>('A');
       f.vt<T::rectangle_checksum>({1, 1, 1, 1, 1});
     },
     {}},
    {"decrqcra_letter_a",
     [](HandlerFixture& f) {
       f.h.checksum_reports_allowed = true;
       f.vt<T::print>('A');
       // The fields are id, top, left, bottom and right. The A counts 65, and 65536 - 65 is FFBF.
       f.vt<T::rectangle_checksum>({1, 1, 1, 1, 1});
     },
     {"\x1bP1!~FFBF\x1b\\"}},
    {"decrqcra_whole_screen_blank_cells_skipped",
     [](HandlerFixture& f) {
       f.h.checksum_reports_allowed = true;
       f.vt<T::print>('A');
       // Four zeros select the whole screen. Blank cells add nothing by default, so the checksum
       // equals that of the single letter. The id is the largest possible, which also fills the
       // reply buffer to its last byte.
       f.vt<T::rectangle_checksum>({65535, 0, 0, 0, 0});
     },
     {"\x1bP65535!~FFBF\x1b\\"}},
    {"decrqcra_bottom_above_top",
     [](HandlerFixture& f) {
       f.h.checksum_reports_allowed = true;
       f.vt<T::print>('A');
       // Top 5 lies below bottom 2, so nothing is added up, but the request is still answered.
       f.vt<T::rectangle_checksum>({7, 5, 1, 2, 10});
     },
     {"\x1bP7!~0000\x1b\\"}},
    {"decrqcra_bold_weight",
     [](HandlerFixture& f) {
       f.h.checksum_reports_allowed = true;
       SgrAttribute bold;
       bold.tag = sgr::AttributeTag::bold;
       f.vt<T::set_attribute>(bold);
       f.vt<T::print>('A');
       f.vt<T::rectangle_checksum>({1, 1, 1, 1, 1});
     },
     // 65536 - (65 + 0x80) = 0xFF3F
     {"\x1bP1!~FF3F\x1b\\"}},
    {"decrqcra_extension_bit0_positive",
     [](HandlerFixture& f) {
       f.h.checksum_reports_allowed = true;
       // Bit 0 switches off the negation, so the sum 65 appears directly as 0041.
       f.vt<T::checksum_extension>(1);
       f.vt<T::print>('A');
       f.vt<T::rectangle_checksum>({1, 1, 1, 1, 1});
     },
     {"\x1bP1!~0041\x1b\\"}},
    // DECRQSS.
    {"decrqss_sgr_default", [](HandlerFixture& f) { dcs(f, '$', "m"); }, {"\x1bP1$r0m\x1b\\"}},
    {"decrqss_sgr_bold_colors",
     [](HandlerFixture& f) {
       // One attribute object is reused, with the tag and the field that goes with it changed
       // before each call. The reply's order comes from the handler: flags first, then foreground,
       // then background.
       SgrAttribute a;
       a.tag = sgr::AttributeTag::bold;
       f.vt<T::set_attribute>(a);
       a.tag = sgr::AttributeTag::fg_8;
       a.index = 1;
       f.vt<T::set_attribute>(a);
       a.tag = sgr::AttributeTag::direct_color_bg;
       a.rgb = {10, 20, 30};
       f.vt<T::set_attribute>(a);
       dcs(f, '$', "m");
     },
     {"\x1bP1$r0;1;31;48:2::10:20:30m\x1b\\"}},
    {"decrqss_sgr_curly_and_palette",
     [](HandlerFixture& f) {
       // Covers the remaining branches: a curly underline as 4:3, bright colour 9 as 91, and index
       // 200, which needs the long 48:5 form.
       SgrAttribute a;
       a.tag = sgr::AttributeTag::underline;
       a.underline = style::Underline::curly;
       f.vt<T::set_attribute>(a);
       a.tag = sgr::AttributeTag::bright_fg_8;
       a.index = 9;
       f.vt<T::set_attribute>(a);
       a.tag = sgr::AttributeTag::bg_256;
       a.index = 200;
       f.vt<T::set_attribute>(a);
       dcs(f, '$', "m");
     },
     {"\x1bP1$r0;4:3;91;48:5:200m\x1b\\"}},
    {"decrqss_margins", [](HandlerFixture& f) { dcs(f, '$', "r"); }, {"\x1bP1$r1;24r\x1b\\"}},
    {"decrqss_lr_margins_without_69",
     [](HandlerFixture& f) { dcs(f, '$', "s"); },
     {"\x1bP0$r\x1b\\"}},
    {"decrqss_lr_margins",
     [](HandlerFixture& f) {
       // The mode must be on for this request to get a positive reply; the case above sends the
       // same request without it and gets the negative one.
       f.vt<T::set_mode>(Mode::enable_left_and_right_margin);
       f.vt<T::left_and_right_margin>({3, 40});
       dcs(f, '$', "s");
     },
     {"\x1bP1$r3;40s\x1b\\"}},
    {"decrqss_cursor_steady_bar",
     [](HandlerFixture& f) {
       // Style 6 is the steady bar, which the handler rebuilds as 5 for a bar plus 1 for not
       // blinking.
       f.vt<T::cursor_style>(6);
       dcs(f, '$', " q");
     },
     {"\x1bP1$r6 q\x1b\\"}},
    {"decrqss_cursor_blinking_block",
     [](HandlerFixture& f) { dcs(f, '$', " q"); },
     {"\x1bP1$r1 q\x1b\\"}},
    {"decrqss_empty", [](HandlerFixture& f) { dcs(f, '$', ""); }, {"\x1bP0$r\x1b\\"}},
    {"decrqss_three_bytes", [](HandlerFixture& f) { dcs(f, '$', "abc"); }, {}},
    // XTGETTCAP.
    {"xtgettcap_co", [](HandlerFixture& f) { dcs(f, '+', "436F"); }, {"\x1bP1+r436F=323536\x1b\\"}},
    {"xtgettcap_lower_case",
     [](HandlerFixture& f) { dcs(f, '+', "436f"); },
     {"\x1bP1+r436F=323536\x1b\\"}},
    {"xtgettcap_two_names",
     [](HandlerFixture& f) { dcs(f, '+', "436F;524742"); },
     {"\x1bP1+r436F=323536\x1b\\", "\x1bP1+r524742=38\x1b\\"}},
    {"xtgettcap_unknown_and_empty", [](HandlerFixture& f) { dcs(f, '+', "5A5A;;"); }, {}},
    {"xtgettcap_tn_without_name", [](HandlerFixture& f) { dcs(f, '+', "544E"); }, {}},
    {"xtgettcap_tn",
     [](HandlerFixture& f) {
       // The name must be accepted, or the case would prove nothing. The request mixes the
       // lower-case form of 544E with 5463, which is Tc and has no value, and each gets its own
       // reply.
       ASSERT_TRUE(f.h.setTerminalName("xterm-vesk"));
       dcs(f, '+', "544e;5463");
     },
     {"\x1bP1+r544E=787465726D2D7665736B\x1b\\", "\x1bP1+r5463\x1b\\"}},
    // OSC colour queries: every reply of one OSC in one writePty call.
    {"osc4_two_queries",
     [](HandlerFixture& f) { f.osc("4;1;?;2;?"); },
     {"\x1b]4;1;rgb:cccc/6666/6666\x07\x1b]4;2;rgb:b5b5/bdbd/6868\x07"}},
    {"osc4_set_then_query_st",
     [](HandlerFixture& f) { f.osc("4;1;rgb:ff/80/00;1;?", 0x1b); },
     {"\x1b]4;1;rgb:ffff/8080/0000\x1b\\"}},
    {"osc10_no_color", [](HandlerFixture& f) { f.osc("10;?"); }, {}},
    {"osc10_11_default_and_override",
     [](HandlerFixture& f) {
       // The foreground has just a default and the background just an override, so both sources
       // are tried. The second question mark moves on to the next colour, 11, and both answers
       // share one write. Components are doubled: 220 is dc and is sent as dcdc.
       f.term->colors.foreground.default_ = color::RGB{220, 224, 232};
       f.osc("11;#182030");
       f.osc("10;?;?");
     },
     {"\x1b]10;rgb:dcdc/e0e0/e8e8\x07\x1b]11;rgb:1818/2020/3030\x07"}},
    {"osc12_falls_back_to_foreground",
     [](HandlerFixture& f) {
       // No cursor colour is set, so the query answers with the foreground. The next case has
       // neither colour and gets no reply.
       f.term->colors.foreground.default_ = color::RGB{1, 2, 3};
       f.osc("12;?");
     },
     {"\x1b]12;rgb:0101/0202/0303\x07"}},
    {"osc12_nothing_at_all", [](HandlerFixture& f) { f.osc("12;?"); }, {}},
    {"osc104_resets",
     [](HandlerFixture& f) {
       // Overrides a palette entry, resets it and asks again. The answer must be the default, not
       // the black that was set.
       f.osc("4;1;#000000");
       f.osc("104;1");
       f.osc("4;1;?");
     },
     {"\x1b]4;1;rgb:cccc/6666/6666\x07"}},
    {"osc21_queries",
     [](HandlerFixture& f) {
       // The foreground is set and queried in the same OSC, so the query must see the new value.
       // An unset cursor is answered with an empty value, while the unset selection background is
       // left out. Components have two digits here, unlike the four of OSC 4.
       f.osc("21;foreground=rgb:ff/80/00;cursor=?;selection_background=?;1=?;foreground=?");
     },
     {"\x1b]21;cursor=;1=rgb:cc/66/66;foreground=rgb:ff/80/00\x07"}},
    {"osc21_nothing_answered", [](HandlerFixture& f) { f.osc("21;selection_background=?"); }, {}},
    // Program status.
    {"osc7501_query_bel",
     [](HandlerFixture& f) { f.osc("7501;?"); },
     {"\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x07"}},
    {"osc7501_query_st",
     [](HandlerFixture& f) { f.osc("7501;?", 0x1b); },
     {"\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth"
      "\x1b\\"}},
    {"osc7501_query_without_slot",
     [](HandlerFixture& f) {
       // Without the callback the query must go unanswered, even though writePty is available.
       f.h.effects.programStatus = nullptr;
       f.osc("7501;?");
     },
     {}},
    // ENQ.
    {"enquiry_255",
     [](HandlerFixture& f) {
       // The host's answer is sent bare, without framing; 255 bytes is the longest that goes
       // through.
       f.rec.enquiry = std::string(255, 'x');
       f.vt<T::enquiry>();
     },
     {std::string(255, 'x')}},
    {"enquiry_256",
     [](HandlerFixture& f) {
       // One byte over the limit drops the answer whole.
       f.rec.enquiry = std::string(256, 'x');
       f.vt<T::enquiry>();
     },
     {}},
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, BytesForBytes) {
  // A fresh fixture for each case keeps modes, colours and permissions from leaking into the next
  // one.
  HandlerFixture f;
  GetParam().run(f);
  // Compares whole lists, so an extra write, a missing one or a reply split in two fails as well.
  EXPECT_EQ(f.rec.replies, GetParam().want);
  EXPECT_FALSE(f.h.failed);
}

// The case name becomes part of the test name, so names in the table must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(StreamHandler, Replies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the whole table again without the write callback. All cases share this one test, so the
// name is added to the message to show which one failed.
TEST(Replies, NothingWithoutWritePty) {
  for (const ReplyCase& c : kReplyCases) {
    HandlerFixture f;
    f.h.effects.writePty = nullptr;
    c.run(f);
    EXPECT_TRUE(f.rec.replies.empty()) << c.name;
  }
}

TEST(Replies, DcsLogLines) {
  lib::LogCapture logs;
  HandlerFixture f;
  const uint8_t dollar[1] = {'$'};
  // The intermediate is known but the final byte is p, not q, so the hook is refused. The byte and
  // the unhook that follow must add neither a log line nor a reply.
  f.vt<T::dcs_hook>(DcsHook{dollar, {}, 'p'});
  f.vt<T::dcs_put>('x');
  f.vt<T::dcs_unhook>();
  // The third byte is one too many for a DECRQSS request and gives the second log line.
  dcs(f, '$', "abc");
  // Two intermediates are refused even though each is known on its own and the final byte is q.
  // The two parameters show how the log separates list items.
  const uint8_t two[2] = {'+', '$'};
  const uint16_t params[2] = {1, 22};
  f.vt<T::dcs_hook>(DcsHook{two, params, 'q'});
  f.vt<T::dcs_unhook>();
  // Asserted, since the checks below index into the lines.
  ASSERT_EQ(logs.lines().size(), 3u);
  EXPECT_EQ(logs.lines()[0].message,
            "unknown DCS hook: .{ .intermediates = { 36 }, .params = {  }, .final = 112 }");
  EXPECT_EQ(logs.lines()[1].message, "error putting byte into DCS handler err=OutOfMemory");
  EXPECT_EQ(
      logs.lines()[2].message,
      "unknown DCS hook: .{ .intermediates = { 43, 36 }, .params = { 1, 22 }, .final = 113 }");
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.scope, "terminal_dcs");
    EXPECT_EQ(l.level, 2u);
  }
  EXPECT_TRUE(f.rec.replies.empty());
  EXPECT_FALSE(f.h.failed);
}

TEST(Replies, XtgettcapByteLimit) {
  HandlerFixture f;
  f.h.dcs_byte_limit = 8;
  dcs(f, '+', "436F;436F");  // nine bytes: dropped at the ninth
  EXPECT_TRUE(f.rec.replies.empty());
  // Also shows that the overflow before it left nothing behind. The cut-off second name, 436, is
  // unknown and gets no reply.
  dcs(f, '+', "436F;436");  // eight bytes fit
  EXPECT_EQ(f.rec.replies, std::vector<std::string>{"\x1bP1+r436F=323536\x1b\\"});
}

TEST(Replies, TerminalNameLimit) {
  HandlerFixture f;
  EXPECT_TRUE(f.h.setTerminalName(std::string(128, 'a')));
  // A refused name must leave the stored one as it was, which the next check confirms.
  EXPECT_FALSE(f.h.setTerminalName(std::string(129, 'b')));
  EXPECT_EQ(f.h.terminalName(), std::string(128, 'a'));
  dcs(f, '+', "544E");
  std::string hex;
  for (int i = 0; i < 128; i++) hex += "61";
  // The longest accepted name makes a reply of 268 bytes, which together with its 0 byte fills the
  // handler's buffer exactly.
  EXPECT_EQ(f.rec.replies, std::vector<std::string>{"\x1bP1+r544E=" + hex + "\x1b\\"});
}

// Replies that outgrow their stack buffer and cannot get memory are dropped: no partial reply,
// no failure flag; the next request is answered again.
TEST(Replies, GrowthFailureDropsTheReply) {
  lib::FailingAllocator fa;
  HandlerFixture f(fa.allocator(), 80, 24);
  f.rec.features.assign(64, 65535);
  f.rec.da.features = f.rec.features;
  // Set after the fixture is built, so the failure hits the growth of the reply and not the setup.
  fa.failAt(0, true);
  f.vt<T::device_attributes>(stream::DeviceAttributeReq::primary);
  EXPECT_TRUE(f.rec.replies.empty());
  fa.neverFail();
  // The same request now succeeds, so the failed attempt left the handler usable.
  f.vt<T::device_attributes>(stream::DeviceAttributeReq::primary);
  EXPECT_EQ(f.rec.replies.size(), 1u);
  EXPECT_FALSE(f.h.failed);
}

TEST(Replies, XtgettcapHookWithoutMemory) {
  lib::FailingAllocator fa;
  lib::LogCapture logs;
  HandlerFixture f(fa.allocator(), 80, 24);
  // The hook cannot reserve its list, so no request is started. The bytes and the unhook that
  // follow stay silent, which is why a single log line is expected.
  fa.failAt(0, true);
  dcs(f, '+', "436F");
  fa.neverFail();
  EXPECT_TRUE(f.rec.replies.empty());
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "error initializing DCS hook, will ignore hook err=OutOfMemory"});
  // With memory back, a new sequence is collected and answered as usual.
  dcs(f, '+', "436F");
  EXPECT_EQ(f.rec.replies.size(), 1u);
}

}  // namespace
}  // namespace brivant::terminal::stream_terminal

namespace brivant::terminal::stream_terminal {
namespace {

// A colour reply that outgrows its stack buffer without memory is logged and not sent; the
// sets of the same OSC still apply.
TEST(Replies, ColourReplyWithoutMemory) {
  struct Case {
    std::string body;
    const char* log;
  };
  // Both bodies first set palette entry 5 and then ask for 100 colours. The set has to survive
  // although the reply is lost.
  std::string osc4 = "4;5;#102030", osc21 = "21;5=#102030";
  for (int i = 0; i < 100; i++) {
    osc4 += ";" + std::to_string(i) + ";?";
    osc21 += ";" + std::to_string(i) + "=?";
  }
  const Case cases[] = {{osc4, "error reporting OSC color err=WriteFailed"},
                        {osc21, "error reporting Kitty colors err=WriteFailed"}};
  for (const Case& c : cases) {
    lib::FailingAllocator fa;
    HandlerFixture f(fa.allocator(), 20, 5);
    // The parser has its own allocator, so the failing one cannot disturb the parsing of these
    // long bodies.
    osc::Parser parser(Allocator::c());
    parser.reset();
    for (char ch : c.body) parser.next(static_cast<uint8_t>(ch));
    osc::OscCommand* cmd = parser.end(0x07);
    ASSERT_NE(cmd, nullptr);
    // Capturing starts after the parsing, so the log holds just what the handler writes.
    lib::LogCapture logs;
    fa.failAt(0, true);
    // The two kinds of OSC reach the handler as different actions, so the parsed command decides
    // which one to send.
    if (cmd->kind == osc::Kind::color_operation) {
      f.vt<T::color_operation>(cmd->color_operation);
    } else {
      f.vt<T::kitty_color_report>(cmd->kitty_color_protocol);
    }
    fa.neverFail();
    EXPECT_TRUE(f.rec.replies.empty());
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log});
    // Entry 5 holds the new colour, so the sets were applied even though the answer could not be
    // built.
    EXPECT_EQ(f.term->colors.palette.current[5], (color::RGB{0x10, 0x20, 0x30}));
    EXPECT_FALSE(f.h.failed);
  }
}

}  // namespace
}  // namespace brivant::terminal::stream_terminal
