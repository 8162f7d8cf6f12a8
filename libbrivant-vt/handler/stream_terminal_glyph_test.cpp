/*
 * Passes glyph requests straight to the handler's glyphRequest and compares the recorded replies
 * with exact strings. The table cases each start from a fresh fixture and check one request. The
 * separate tests keep one fixture for several requests, since the glossary has to live on between
 * them. The run helper clears the recorded replies before each request, so an expectation sees the
 * answers to that request alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/stream_terminal_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "simd/base64_test_util.h"

namespace brivant::terminal::stream_terminal::testing {
namespace {

// A valid one-point glyph, base64.
std::string onePoint() {
  const uint8_t g[] = {0, 1, 0, 0, 0, 0, 0, 9, 0, 9, 0, 0, 0, 0, 0x31};
  return simd::base64::testing::encoded(g);
}

struct GlyphFixture : HandlerFixture {
  // Passing false for terminated stands for a string that was broken off before its end.
  std::vector<std::string> run(std::string_view req, bool terminated = true) {
    rec.replies.clear();
    h.glyphRequest(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()), terminated);
    return rec.replies;
  }
};

// Puts the same introducer and terminator around a body as the handler does, so the cases list
// only what lies between them.
std::string reply(std::string_view body) { return "\x1b_25a1;" + std::string(body) + "\x1b\\"; }
using Replies = std::vector<std::string>;

// An empty list of replies means that the request must be met with silence.
struct Case {
  const char* name;
  std::string request;
  Replies replies;
};

class GlyphProtocol : public ::testing::TestWithParam<Case> {};

TEST_P(GlyphProtocol, Replies) {
  GlyphFixture f;
  EXPECT_EQ(f.run(GetParam().request), GetParam().replies);
}

// Shared by the cases that need a payload that decodes, so that an error in them comes from the
// options or the codepoint.
const std::string kGlyph = onePoint();

// The cases also fix the order of the checks: cp=41 with a good payload is out_of_namespace, but
// with the payload AAAA it is malformed_payload, because decoding comes first. RegisterOk shows
// that F0000 is echoed in lower case, and ReplyMode7 that an unknown mode answers like mode 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlyphProtocol,
    ::testing::Values(
        Case{"SupportAlone", "s", {reply("s;fmt=glyf")}},
        Case{"SupportWithSemicolon", "s;anything", {reply("s;fmt=glyf")}},
        Case{"QueryUnregistered", "q;cp=e000", {reply("q;cp=e000;status=")}},
        Case{"QueryWithoutCp", "q;", {}}, Case{"QueryBadCp", "q;cp=xyz", {}},
        Case{"ClearAll", "c", {reply("c;status=0")}},
        Case{"ClearOutsideNamespace", "c;cp=41", {reply("c;status=1;reason=out_of_namespace")}},
        Case{"ClearBadCp", "c;cp=zz", {reply("c;status=1;reason=malformed_payload")}},
        Case{"ClearUnregistered", "c;cp=e000", {reply("c;status=0")}},
        Case{"RegisterNoSeparator", "r;cp=e000", {}},
        Case{"RegisterEmptyPayload",
             "r;cp=e000;",
             {reply("r;cp=e000;status=1;reason=malformed_payload")}},
        Case{"RegisterWithoutCp",
             "r;;" + kGlyph,
             {reply("r;cp=0;status=1;reason=malformed_payload")}},
        Case{"RegisterOk", "r;cp=F0000;" + kGlyph, {reply("r;cp=f0000;status=0")}},
        Case{"RegisterColr",
             "r;cp=e000;fmt=colrv1;" + kGlyph,
             {reply("r;cp=e000;status=1;reason=malformed_payload")}},
        Case{"RegisterUnknownFmt",
             "r;cp=e000;fmt=png;" + kGlyph,
             {reply("r;cp=e000;status=1;reason=malformed_payload")}},
        Case{"RegisterUpmZero",
             "r;cp=e000;upm=0;" + kGlyph,
             {reply("r;cp=e000;status=1;reason=malformed_payload")}},
        Case{"RegisterWidth3",
             "r;cp=e000;width=3;" + kGlyph,
             {reply("r;cp=e000;status=1;reason=malformed_payload")}},
        Case{"RegisterOutsideNamespace",
             "r;cp=41;" + kGlyph,
             {reply("r;cp=41;status=1;reason=out_of_namespace")}},
        Case{"RegisterOutsideNamespaceBadPayload",
             "r;cp=41;AAAA",
             {reply("r;cp=41;status=1;reason=malformed_payload")}},
        Case{"ReplyMode0", "r;cp=e000;reply=0;AAAA", {}},
        Case{"ReplyMode2Success", "r;cp=e000;reply=2;" + kGlyph, {}},
        Case{"ReplyMode2Failure",
             "r;cp=e000;reply=2;AAAA",
             {reply("r;cp=e000;status=1;reason=malformed_payload")}},
        Case{"ReplyMode7", "r;cp=e000;reply=7;" + kGlyph, {reply("r;cp=e000;status=0")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GlyphProtocol, RegisterQueryClearAndTheChangeMark) {
  GlyphFixture f;
  EXPECT_EQ(f.run("r;cp=e000;aw=500;width=2;size=cover;" + kGlyph),
            Replies{reply("r;cp=e000;status=0")});
  const auto* e = f.term.term->glossary.get(0xE000);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->aw, 500u);
  // The request gave no lh, so this is the default.
  EXPECT_EQ(e->lh, 1000u);
  EXPECT_EQ(e->width, 2);
  EXPECT_EQ(e->outline.points.size(), 1u);
  EXPECT_TRUE(f.term.term->glossary_changed);
  EXPECT_EQ(f.run("q;cp=e000"), Replies{reply("q;cp=e000;status=glossary")});
  // The registration left the mark set; it is lowered by hand so that the next query can be shown
  // to leave it alone.
  f.term.term->glossary_changed = false;
  EXPECT_EQ(f.run("q;cp=e000"), Replies{reply("q;cp=e000;status=glossary")});
  EXPECT_FALSE(f.term.term->glossary_changed);  // queries change nothing
  EXPECT_EQ(f.run("c;cp=e000"), Replies{reply("c;status=0")});
  EXPECT_EQ(f.term.term->glossary.count(), 0u);
}

TEST(GlyphProtocol, UnterminatedAndMalformedStrings) {
  GlyphFixture f;
  // A complete and valid registration apart from its missing end: it must neither answer nor
  // store.
  EXPECT_EQ(f.run("r;cp=e000;" + kGlyph, false), Replies{});
  EXPECT_EQ(f.term.term->glossary.count(), 0u);
  lib::LogCapture logs;
  // The capture starts after the cut-off registration, so the two messages belong to the unknown
  // verb and to the empty string.
  EXPECT_EQ(f.run("x;"), Replies{});
  EXPECT_EQ(f.run(""), Replies{});
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"glyph protocol error: InvalidFormat",
                                                       "glyph protocol error: InvalidFormat"}));
}

TEST(GlyphProtocol, EvictsTheOldestOfMoreThan1024) {
  GlyphFixture f;
  // 0xE000 to 0xE400 is 1025 codepoints, one more than the glossary keeps.
  for (uint32_t cp = 0xE000; cp <= 0xE400; cp++) {
    char hex[16];
    snprintf(hex, sizeof hex, "%x", cp);
    // The glossary holds 1023 entries at this point, so registering e000 again evicts nothing.
    // e3ff then fills it to 1024, and e400 pushes out the oldest entry, which is now e001.
    if (cp == 0xE3FF) f.run("r;cp=e000;reply=0;" + kGlyph);  // moves e000 to the newest place
    f.run("r;cp=" + std::string(hex) + ";reply=0;" + kGlyph);
  }
  EXPECT_EQ(f.term.term->glossary.count(), 1024u);
  EXPECT_NE(f.term.term->glossary.get(0xE000), nullptr);
  EXPECT_EQ(f.term.term->glossary.get(0xE001), nullptr);
}

}  // namespace
}  // namespace brivant::terminal::stream_terminal::testing
