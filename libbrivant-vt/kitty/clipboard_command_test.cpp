/*
 * Tests the clipboard protocol's parsing, replies and password grants by comparing returned errors
 * and whole output strings. Replies are gathered in a string writer, so a changed item order or
 * terminator fails the comparison. Where memory is involved it comes from a test allocator that
 * can be told to fail, and those tests end by checking that no block is still live, so results and
 * grants must be freed before that.
 */
#include "kitty/clipboard_command.h"

#include <gtest/gtest.h>

#include <string>

#include "kitty/clipboard_grants.h"
#include "kitty/clipboard_response.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "simd/base64_test_util.h"

namespace brivant::terminal::kitty {
namespace {

using clipboard_command::Metadata;
using clipboard_command::Operation;

using simd::base64::testing::StringWriter;

std::span<const uint8_t> b(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct OperationCase {
  const char* name;
  std::string_view metadata;
  std::optional<Operation> op;
};

class MetadataOperation : public testing::TestWithParam<OperationCase> {};

TEST_P(MetadataOperation, Reads) {
  EXPECT_EQ(Metadata::operation(GetParam().metadata), GetParam().op);
}

// "type=read:" fails because the trailing ':' leaves an empty item without '=', and "READ" because
// names are compared byte for byte. The padded mime value in the first case shows that '=' may
// occur inside a value.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataOperation,
    testing::Values(OperationCase{"Read", "type=read:mime=dGV4dC9wbGFpbg==", Operation::read},
                    OperationCase{"TrailingColon", "type=read:", std::nullopt},
                    OperationCase{"BareWord", "type", std::nullopt},
                    OperationCase{"LaterWins", "type=write:type=read", Operation::read},
                    OperationCase{"Walias", "type=walias", Operation::walias},
                    OperationCase{"Unknown", "type=READ", std::nullopt},
                    OperationCase{"OtherKeysIgnored", "x=1:type=wdata", Operation::wdata},
                    OperationCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetadataRaw, KeepsTheRawValues) {
  auto raw = Metadata::Raw::parse("type=read:loc=primary:id=a=b:mime=x:pw=y:name=z");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->loc, "primary");
  EXPECT_EQ(raw->id, "a=b");
  EXPECT_EQ(raw->mime, "x");
  EXPECT_EQ(raw->pw, "y");
  EXPECT_EQ(raw->name, "z");
}

TEST(MetadataDecodeValue, LimitsAndErrors) {
  lib::FailingAllocator fa;
  const Allocator a = fa.allocator();
  // 176 characters are over the 172 that 128 bytes can need, so the length check answers before
  // anything is decoded.
  EXPECT_EQ(Metadata::decodeValue(a, std::string(176, 'A'), 128).error(), Error::Overflow);
  {
    lib::LogCapture logs;
    // The length calculation rejects this text, and the decoder is then called with an empty
    // buffer just so that the message gets logged.
    EXPECT_EQ(Metadata::decodeValue(a, "AAAAA", 128).error(), Error::Base64Invalid);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                   "failed to calculate base64 size for payload: InvalidPadding"});
  }
  EXPECT_EQ(Metadata::decodeValue(a, "/w==", 128).error(), Error::InvalidText);   // 0xFF
  EXPECT_EQ(Metadata::decodeValue(a, "aGk", 128).error(), Error::Base64Invalid);  // unpadded
  // The 8 characters just meet the text limit of 4 * (6 / 3) = 8, but they decode to the 5 bytes
  // of "hello", so the second size check has to refuse them.
  EXPECT_EQ(Metadata::decodeValue(a, "aGVsbG8=", 4).error(), Error::Overflow);
  auto ok = Metadata::decodeValue(a, "aGk=", 128);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "hi");
  a.free(*ok);
  fa.failAt(0);
  EXPECT_EQ(Metadata::decodeValue(a, "aGk=", 128).error(), Error::OutOfMemory);
  // This also covers the failures above: each one that allocated must have freed its buffer.
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(ClipboardResponse, EncodesAReply) {
  clipboard_response::Response r;
  r.type = Operation::write;
  r.status = clipboard_response::Status::denied;
  r.id = "abc";
  r.bel = true;
  StringWriter w;
  ASSERT_TRUE(r.encode(w));
  EXPECT_EQ(w.out, "\x1b]5522;type=write:status=EPERM:id=abc\x07");
  // The span is empty but the optional is set, so the reply below still carries ":mime=" with
  // nothing after it.
  r.mime = b("");
  r.pw = b("pw");
  r.loc_primary = true;
  r.payload = b("hi");
  r.bel = false;
  w.out.clear();
  ASSERT_TRUE(r.encode(w));
  EXPECT_EQ(w.out, "\x1b]5522;type=write:status=EPERM:loc=primary:id=abc:mime=:pw=cHc=;aGk=\x1b\\");
}

TEST(ClipboardResponse, ReadSuccessSplitsDataInto4096BytePieces) {
  const std::string data(10000, 'x');
  const clipboard_response::DataEntry entries[] = {{b("text/plain"), b(data)}, {b("empty"), {}}};
  const std::span<const uint8_t> types[] = {b("text/plain"), b("image/png")};
  clipboard_response::ReadSuccess rs;
  rs.id = "7";
  rs.entries = entries;
  rs.mime_types = types;
  StringWriter w;
  ASSERT_TRUE(rs.encode(w));
  const std::string esc = "\x1b]5522;type=read:status=";
  EXPECT_EQ(w.out.find(esc + "OK:id=7\x1b\\"), 0u);
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
  };
  // Each piece is encoded and padded by itself: 4096 = 1365 * 3 + 1 leaves one byte over, and the
  // rest, 10000 - 2 * 4096 = 1808 = 602 * 3 + 2, leaves two.
  const std::string full = repeat("eHh4", 1365) + "eA==";  // 4096 bytes of 'x'
  const std::string tail = repeat("eHh4", 602) + "eHg=";   // 1808 bytes
  const std::string data_reply = esc + "DATA:id=7:mime=dGV4dC9wbGFpbg==;";
  // The entry without data sends nothing.
  EXPECT_EQ(w.out, esc + "OK:id=7\x1b\\" + data_reply + full + "\x1b\\" + data_reply + full +
                       "\x1b\\" + data_reply + tail + "\x1b\\" + esc + "DONE:id=7\x1b\\");

  // With no entries the series shrinks to the OK reply, the type list and DONE. The list goes out
  // under the type ".", which is Lg== in base64.
  rs.list_types = true;
  rs.entries = {};
  rs.loc_primary = true;
  w.out.clear();
  ASSERT_TRUE(rs.encode(w));
  // "text/plain image/png\n" in base64; the list never carries loc.
  EXPECT_EQ(w.out, esc + "OK:loc=primary:id=7\x1b\\" + esc +
                       "DATA:id=7:mime=Lg==;dGV4dC9wbGFpbiBpbWFnZS9wbmcK\x1b\\" + esc +
                       "DONE:id=7\x1b\\");
}

TEST(ClipboardGrants, KeepTheLast32AndMergeRights) {
  lib::FailingAllocator fa;
  const Allocator a = fa.allocator();
  clipboard_grants::Grants g(a);
  // 33 grants compete for 32 places, so the last one pushes out pw0, the oldest.
  for (int i = 0; i < 33; i++) ASSERT_TRUE(g.grant(a, b("pw" + std::to_string(i)), false, false));
  EXPECT_EQ(g.size(), 32u);
  EXPECT_FALSE(g.use(a, b("pw0"), false));
  EXPECT_TRUE(g.use(a, b("pw32"), false));
  EXPECT_FALSE(g.use(a, b("pw32"), true));
  // Granting write to a known password sets a second flag on the same entry, so the size stays at
  // 32 and the read right is kept.
  ASSERT_TRUE(g.grant(a, b("pw32"), true, false));
  EXPECT_EQ(g.size(), 32u);
  EXPECT_TRUE(g.use(a, b("pw32"), true));
  EXPECT_TRUE(g.use(a, b("pw32"), false));
  EXPECT_FALSE(g.use(a, b(""), false));
  ASSERT_TRUE(g.grant(a, b(std::string(129, 'p')), false, false));  // ignored
  EXPECT_EQ(g.size(), 32u);
  g.deinit(a);
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(ClipboardGrants, OneShotGrantsAreUsedUpWhateverTheAnswer) {
  lib::FailingAllocator fa;
  const Allocator a = fa.allocator();
  clipboard_grants::Grants g(a);
  ASSERT_TRUE(g.grant(a, b("once"), false, true));
  // The grant covers reading only, so this write is refused, yet the entry is gone afterwards.
  EXPECT_FALSE(g.use(a, b("once"), true));
  EXPECT_EQ(g.size(), 0u);
  ASSERT_TRUE(g.grant(a, b("once"), false, true));
  ASSERT_TRUE(g.grant(a, b("once"), true, false));  // a permanent grant makes it permanent
  EXPECT_TRUE(g.use(a, b("once"), false));
  EXPECT_EQ(g.size(), 1u);
  // The password copy is allocated before the list is touched, so the failed grant leaves the
  // earlier one in place.
  fa.failAt(0);
  EXPECT_EQ(g.grant(a, b("other"), false, false).error(), Error::OutOfMemory);
  EXPECT_EQ(g.size(), 1u);
  g.deinit(a);
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

}  // namespace
}  // namespace brivant::terminal::kitty
