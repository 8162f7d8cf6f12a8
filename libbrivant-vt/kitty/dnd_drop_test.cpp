/*
 * Tests the parsing of drop metadata, the replies to data requests and the gathering of chunked
 * text. Parsing and refusals run from tables of cases, and replies are compared as raw escape
 * sequences. The tests that need a state create it, drive it through parsed commands and destroy
 * it; where the failing allocator is used, the live block count is checked after that, so the
 * order matters.
 */
#include "kitty/dnd_drop.h"

#include <gtest/gtest.h>

#include <string>

#include "kitty/dnd_response.h"
#include "lib/FailingAllocator_test_util.h"
#include "simd/base64_test_util.h"

namespace brivant::terminal::kitty {
namespace {

using dnd_drop::DndCommand;
using dnd_drop::State;

using simd::base64::testing::StringWriter;

std::span<const uint8_t> b(std::string_view s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

struct ParseCase {
  const char* name;
  std::string_view metadata;
  bool valid;
  int32_t x = 0;
};

class DndCommandParse : public testing::TestWithParam<ParseCase> {};

TEST_P(DndCommandParse, AcceptsOnlyWellFormedMetadata) {
  auto c = DndCommand::parse(GetParam().metadata);
  ASSERT_EQ(c.has_value(), GetParam().valid);
  if (c) {
    EXPECT_EQ(c->x, GetParam().x);
  }
}

// Several cases sit right at a limit: 4294967296 is one more than 32 bits hold, the eleventh digit
// is where the number reader has stopped, and "-" has no digit at all. 4294967295 still fits and
// turns into -1 when stored as signed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DndCommandParse,
    testing::Values(ParseCase{"Query", "t=q:i=7", true}, ParseCase{"Empty", "", true},
                    ParseCase{"TrailingColon", "t=q:", true},
                    ParseCase{"UnknownKey", "t=q:z=1", false},
                    ParseCase{"ElevenDigits", "x=12345678901", false},
                    ParseCase{"Above32Bits", "i=4294967296", false},
                    ParseCase{"UnknownType", "t=Z", false},
                    ParseCase{"TwoTypeBytes", "t=qq", false}, ParseCase{"LoneMinus", "x=-", false},
                    ParseCase{"KeyAtEnd", "t", false}, ParseCase{"EqualsAtEnd", "t=", false},
                    ParseCase{"NoEquals", "tq", false}, ParseCase{"Negative", "x=-5", true, -5},
                    ParseCase{"WrapsToMinusOne", "x=4294967295", true, -1},
                    ParseCase{"LaterWins", "x=1:x=2", true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DndCommandParse, ReadsEveryField) {
  // The letter m is both a type and a key here, and m=5 shows that a number other than 0 sets the
  // flag.
  auto c = DndCommand::parse("i=3:o=2:x=1:y=-2:X=3:Y=4:t=m:m=5");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 3u);
  EXPECT_EQ(c->operation, 2u);
  EXPECT_EQ(c->y, -2);
  EXPECT_EQ(c->X, 3);
  EXPECT_EQ(c->Y, 4);
  EXPECT_EQ(c->type, 'm');
  EXPECT_TRUE(c->type_present);
  EXPECT_TRUE(c->more);
}

TEST(DndResponse, CutsDataIntoPieces) {
  StringWriter w;
  const std::string data(10000, 'a');
  ASSERT_TRUE(dnd_response::encode(w, "t=r:x=1", 9, b(data), true, true));
  size_t pieces = 0, more = 0;
  for (size_t at = 0; (at = w.out.find("\x1b]72;t=r:x=1:i=9:m=", at)) != std::string::npos; at++) {
    pieces++;
    // The search string is 19 characters long, so this is the digit right after "m=".
    if (w.out[at + 19] == '1') more++;
  }
  EXPECT_EQ(pieces, 4u);
  EXPECT_EQ(more, 3u);
  // 784 raw bytes in the last piece: 1048 base64 characters, then BEL.
  const size_t last = w.out.rfind(";");
  // 784 = 261 * 3 + 1 takes 262 groups of 4 characters. The 2 taken off are the ';' found at last
  // and the closing BEL.
  EXPECT_EQ(w.out.size() - last - 2, 1048u);
}

struct RequestCase {
  const char* name;
  std::string_view metadata;
  std::string reply;
};

class DndDataRequest : public testing::TestWithParam<RequestCase> {};

// The requests carry no i item, so the i=4 in the replies comes from the request id set on the
// state. The false passed to dataRequest goes with replies that end in ESC backslash; the test
// below passes true and gets BEL.
TEST_P(DndDataRequest, AnswersWithoutDropData) {
  lib::FailingAllocator fa;
  auto st = State::create(fa.allocator());
  ASSERT_TRUE(st);
  (*st)->request_id = 4;
  StringWriter w;
  auto c = DndCommand::parse(GetParam().metadata);
  ASSERT_TRUE(c);
  ASSERT_TRUE(dnd_response::dataRequest(*st, fa.allocator(), w, *c, false));
  EXPECT_EQ(w.out, GetParam().reply);
  State::destroy(*st, fa.allocator());
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

// The refusals repeat the coordinates of the request, while a request without x writes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DndDataRequest,
    testing::Values(
        RequestCase{"NoDropData", "t=r:x=1",
                    "\x1b]72;t=R:x=1:i=4:m=0;ENOENT:no drop data available\x1b\\"},
        RequestCase{"RemoteData", "t=r:x=1:y=2",
                    "\x1b]72;t=R:x=1:y=2:i=4:m=0;EINVAL:remote drop data is not supported\x1b\\"},
        // One reading of the coordinates only: Y when it is given, y is then left out.
        RequestCase{"RemoteDataBothCoordinates", "t=r:x=1:y=2:Y=3",
                    "\x1b]72;t=R:x=1:Y=3:i=4:m=0;EINVAL:remote drop data is not supported\x1b\\"},
        RequestCase{"EndOfDrop", "t=r", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DndDrop, ServesDropDataByIndex) {
  const Allocator a = Allocator::c();
  auto st = State::create(a);
  ASSERT_TRUE(st);
  State& s = **st;
  auto mime = *a.alloc<uint8_t>(1);
  auto data = *a.alloc<uint8_t>(2);
  data[0] = 'h';
  data[1] = 'i';
  // The state owns both buffers from here on, and State::destroy frees them.
  ASSERT_TRUE(s.drop_data.append({mime, data}));
  StringWriter w;
  ASSERT_TRUE(dnd_response::dataRequest(&s, a, w, *DndCommand::parse("t=r:x=1"), true));
  // The data fits one piece, marked m=0, and a second sequence without m or payload follows it.
  // The state's request id is still 0, and no i item is written.
  EXPECT_EQ(w.out, "\x1b]72;t=r:x=1:m=0;aGk=\x07\x1b]72;t=r:x=1\x07");
  w.out.clear();
  // x counts from 1, so with a single entry 2 is already out of bounds.
  ASSERT_TRUE(dnd_response::dataRequest(&s, a, w, *DndCommand::parse("t=r:x=2"), true));
  EXPECT_EQ(w.out, "\x1b]72;t=R:x=2:m=0;ENOENT:drop data request index out of bounds\x07");
  State::destroy(&s, a);
}

TEST(DndDrop, AcceptTextInChunks) {
  lib::FailingAllocator fa;
  auto st = State::create(fa.allocator());
  ASSERT_TRUE(st);
  State& s = **st;
  // The first chunk sets the operation to 2; the second has no o item, and its 0 must not replace
  // that value.
  auto first = s.acceptStatus(*DndCommand::parse("t=m:o=2:m=1"), b("text/plain "));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto last = s.acceptStatus(*DndCommand::parse("t=m"), b("image/png"));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, State::Notification(1));
  EXPECT_EQ(s.accept_operation, 2);
  // 10 + 1 + 9 + 1 = 21 bytes, with the space turned into a NUL and another one at the end. The
  // length is given because the string would otherwise stop at the first NUL.
  EXPECT_EQ(std::string(s.accepted.begin(), s.accepted.end()),
            std::string("text/plain\0image/png\0", 21));
  ASSERT_TRUE(State::registerTypes(s.registered, b("a"), false, false));
  // Without append the second registration replaces the first instead of following it.
  ASSERT_TRUE(State::registerTypes(s.registered, b("b"), false, false));
  EXPECT_EQ(std::string(s.registered.begin(), s.registered.end()), "b");
  // The list already holds one byte, so a chunk of exactly the limit goes one over; it is dropped
  // and "b" stays.
  const std::string big(State::kMaxTextBytes, 'x');
  auto dropped = State::registerTypes(s.registered, b(big), true, false);
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);
  EXPECT_EQ(s.registered.size(), 1u);
  // A new list has no room yet, so even one byte needs an allocation and the failure shows.
  datastruct::ArrayList<uint8_t> fresh(fa.allocator());
  fa.failAt(0);
  EXPECT_EQ(State::registerTypes(fresh, b("y"), true, false).error(), Error::OutOfMemory);
  fa.neverFail();
  State::destroy(&s, fa.allocator());
  // The fresh list got no memory, so it can still be in scope when the blocks are counted.
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

}  // namespace
}  // namespace brivant::terminal::kitty
