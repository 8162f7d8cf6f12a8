/*
 * Runs control bodies such as "a=T,i=5;payload" through the parser and checks every stage up to
 * the encoded reply. Two helpers drive it: one goes through complete() and yields a command or the
 * first error, the other stops earlier and prints the raw key values. Table tests cover single
 * keys and whole commands. Later tests read the control record each action produces, then payload
 * decoding, limits and allocation failure, and last the gate and reply text. A parser takes bytes
 * in order and needs the first ';' before bulk payload may be appended.
 */
#include "kitty/graphics_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"

namespace brivant::terminal::kitty::graphics_command {
namespace {

// Feeds a body byte by byte and completes it; the first error wins.
Result<Command> parse(std::string_view body, uint64_t limit = kDefaultPayloadLimit,
                      Allocator alloc = Allocator::c()) {
  // The limit counts encoded payload bytes as they arrive, not decoded ones, so a limit of 4
  // admits "AAAA" although it decodes to three bytes.
  Parser p(alloc, limit);
  for (char c : body) BRIVANT_TRY(p.feed(uint8_t(c)));
  return p.complete();
}

// The keys a body leaves in the parser ("" when feeding or finishing fails).
std::string keysOf(std::string_view body) {
  // Works below complete(), so a body that would not make a valid command still shows its keys. A
  // failing byte gives the error name in angle brackets, which lets one table column hold both
  // results, such as "i=1" and "<Overflow>".
  Parser p(Allocator::c());
  for (char c : body) {
    auto r = p.feed(uint8_t(c));
    if (!r) return std::string("<") + std::string(errorName(r.error())) + ">";
  }
  // The last value has no ',' or ';' behind it, so it is still being collected here. Without this
  // step "i=1" would print nothing. A body that ends while a key or value is being skipped is in
  // another state and keeps only what was stored before.
  if (p.state == Parser::State::value) {
    auto r = p.finishValue(Parser::State::key);
    if (!r) return std::string("<") + std::string(errorName(r.error())) + ">";
  }
  std::string out;
  for (int i = 0; i < 52; i++) {
    // Bit i of the mask tells whether key i was given: 0 to 25 are a to z, 26 to 51 are A to Z.
    // Output therefore follows the alphabet and not the body, so "t=d,o=z" prints o first.
    if (!((p.keys().mask >> i) & 1)) continue;
    const char k = i < 26 ? char('a' + i) : char('A' + i - 26);
    if (!out.empty()) out += ",";
    out += k;
    out += "=";
    // Values are held as unsigned 32-bit words. These three keys are signed, so the cast is needed
    // to print -2 instead of 4294967294.
    out += (k == 'H' || k == 'V' || k == 'z') ? std::to_string(int32_t(p.keys().values[i]))
                                              : std::to_string(p.keys().values[i]);
  }
  return out;
}

struct KeyCase {
  std::string_view body;
  std::string_view keys;
};

class KeyValueTest : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyValueTest, CollectsKeys) { EXPECT_EQ(keysOf(GetParam().body), GetParam().keys); }

// A lone character that is not a digit stands for its code, so "T" is 84 and "+" is 43, while "7"
// is the number 7. Longer values are parsed as numbers, with '_' allowed only between digits.
// Eleven bytes still reach the number parser and overflow; a twelfth discards the value and what
// follows the next comma. A repeated key keeps its last value.
INSTANTIATE_TEST_SUITE_P(
    Parser, KeyValueTest,
    testing::Values(KeyCase{"i=1", "i=1"}, KeyCase{"a=T,i=5,p=7", "a=84,i=5,p=7"},
                    KeyCase{"t=d,o=z", "o=122,t=100"},        // single letters are codes
                    KeyCase{"i=4294967295", "i=4294967295"},  // u32 max
                    KeyCase{"i=4294967296", "<Overflow>"},
                    KeyCase{"i=99999999999", "<Overflow>"},  // 11 bytes, far past range
                    KeyCase{"i=000000000001,p=3", ""},       // 12 bytes: discarded, cascades
                    KeyCase{"abc=1,i=5", ""},                // long key: all later dropped
                    KeyCase{"X=-2", "<Overflow>"}, KeyCase{"X=-0", "X=0"},  // unsigned: only -0
                    KeyCase{"z=-2,H=-2,V=+3", "z=-2,H=-2,V=3"},
                    KeyCase{"z=-2147483648", "z=-2147483648"},
                    KeyCase{"z=2147483648", "<Overflow>"}, KeyCase{"z=-2147483649", "<Overflow>"},
                    KeyCase{"i=+7", "i=7"}, KeyCase{"i=1_000", "i=1000"},
                    KeyCase{"i=_1", "<InvalidCharacter>"}, KeyCase{"i=1_", "<InvalidCharacter>"},
                    KeyCase{"i=", "<InvalidCharacter>"}, KeyCase{"i=1x", "<InvalidCharacter>"},
                    KeyCase{"i=+", "i=43"}, KeyCase{"1=5,i=2", "i=2"},  // non-letter key dropped
                    KeyCase{"=5,i=2", ""},                              // empty key discards
                    KeyCase{"i=1,i=2", "i=2"}));

// The action and quiet level are compared only for rows that complete, so error rows leave them at
// their defaults.
struct CommandCase {
  std::string_view body;
  Error error;  // NoValue: the command completes
  Command::Action action = Command::Action::transmit;
  uint8_t quiet = 0;
};

class CompletionTest : public testing::TestWithParam<CommandCase> {};

TEST_P(CompletionTest, Completes) {
  const auto& c = GetParam();
  auto cmd = parse(c.body);
  // NoValue serves as the mark for success here, so a row cannot expect it as a real error.
  if (c.error != Error::NoValue) {
    ASSERT_FALSE(cmd.has_value()) << c.body;
    EXPECT_EQ(cmd.error(), c.error) << c.body;
    return;
  }
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a command.
  ASSERT_TRUE(cmd.has_value()) << c.body << " " << errorName(cmd.error());
  EXPECT_EQ(cmd->action, c.action) << c.body;
  EXPECT_EQ(cmd->quiet, c.quiet) << c.body;
}

using A = Command::Action;
// A body may end inside a value, as "i=1" does, but not after a comma, where a key is still due.
// Codes are checked only for the record an action builds: "t=x" fails for a frame and passes for
// display. An unknown "f=7" completes as well, because it is flagged in the transmission instead
// of failing the parse. Quiet levels above 2 count as 2, so "q=9" gives 2.
INSTANTIATE_TEST_SUITE_P(
    Parser, CompletionTest,
    testing::Values(
        CommandCase{"a=q,i=1;", Error::NoValue, A::query}, CommandCase{"i=1", Error::NoValue},
        CommandCase{"a=q,i=1,", Error::InvalidFormat}, CommandCase{"", Error::InvalidFormat},
        CommandCase{"aaaaaaaaaaaa;AAAA", Error::InvalidFormat},  // ';' swallowed in skip_key
        CommandCase{"i=000000000001;", Error::NoValue},          // skip_value then payload
        CommandCase{"a=T", Error::NoValue, A::transmit_and_display},
        CommandCase{"a=p", Error::NoValue, A::display},
        CommandCase{"a=d", Error::NoValue, A::delete_},
        CommandCase{"a=f", Error::NoValue, A::transmit_animation_frame},
        CommandCase{"a=a", Error::NoValue, A::control_animation},
        CommandCase{"a=c", Error::NoValue, A::compose_animation},
        CommandCase{"a=x", Error::InvalidFormat}, CommandCase{"a=12", Error::InvalidFormat},
        CommandCase{"t=x", Error::InvalidFormat}, CommandCase{"o=y", Error::InvalidFormat},
        CommandCase{"a=f,t=x", Error::InvalidFormat},
        CommandCase{"a=p,t=x", Error::NoValue, A::display},  // display reads no transmission
        CommandCase{"f=7", Error::NoValue}, CommandCase{"a=d,d=k", Error::InvalidFormat},
        CommandCase{"a=d,d=Z", Error::NoValue, A::delete_},
        CommandCase{"q=1", Error::NoValue, A::transmit, 1},
        CommandCase{"q=2", Error::NoValue, A::transmit, 2},
        CommandCase{"q=9", Error::NoValue, A::transmit, 2},
        CommandCase{"i=", Error::InvalidCharacter}));

TEST(GraphicsCommand, TransmissionFields) {
  // Sets nearly every key at once, mostly to different numbers, so that a field filled from the
  // wrong key shows up. The action a=T is what makes both a transmission and a display record
  // available.
  auto cmd = parse(
      "a=T,f=24,t=f,s=10,v=20,S=30,O=40,i=5,p=6,o=z,N=3,m=1,x=1,y=2,w=3,h=4,X=5,Y=6,"
      "c=7,r=8,z=-9,C=1,U=2");
  ASSERT_TRUE(cmd.has_value());
  const Transmission* t = cmd->transmission();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->format, Format::rgb);
  EXPECT_FALSE(t->format_invalid);
  EXPECT_EQ(t->medium, Transmission::Medium::file);
  EXPECT_EQ(t->width, 10u);
  EXPECT_EQ(t->height, 20u);
  EXPECT_EQ(t->size, 30u);
  EXPECT_EQ(t->offset, 40u);
  EXPECT_EQ(t->image_id, 5u);
  EXPECT_EQ(t->placement_id, 6u);
  EXPECT_EQ(t->compression, Transmission::Compression::zlib_deflate);
  // N=3 sets the mark, while N=2 at the end of this test does not, so a nonzero value alone is not
  // enough.
  EXPECT_TRUE(t->evict_first);
  EXPECT_FALSE(t->more_chunks);  // only for the direct medium
  const DisplayControl* d = cmd->display();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->x, 1u);
  EXPECT_EQ(d->height, 4u);
  EXPECT_EQ(d->x_offset, 5u);
  EXPECT_EQ(d->columns, 7u);
  EXPECT_EQ(d->rows, 8u);
  EXPECT_EQ(d->z, -9);
  EXPECT_TRUE(d->keep_cursor);
  // U=2 switches this on too, so the key is not limited to the value 1.
  EXPECT_TRUE(d->virtual_);

  struct FormatCase {
    std::string_view body;
    Format format;
    bool invalid;
  } formats[] = {{"", Format::rgba, false},
                 {"f=0", Format::rgba, false},
                 {"f=32", Format::rgba, false},
                 {"f=100", Format::png, false},
                 {"f=7", Format::rgba, true}};
  for (const auto& f : formats) {
    // An empty body is InvalidFormat by itself, so the row for an absent f is parsed as "i=1",
    // which leaves the format at its default. In the last row f=7 falls back to rgba, and only the
    // flag tells it from a real rgba request.
    auto c = parse(f.body.empty() ? std::string_view("i=1") : f.body);
    ASSERT_TRUE(c.has_value()) << f.body;
    EXPECT_EQ(c->transmission()->format, f.format) << f.body;
    EXPECT_EQ(c->transmission()->format_invalid, f.invalid) << f.body;
  }
  // No medium is given, so the direct default applies and m counts. The temporary command lives to
  // the end of the full expression, long enough to read through the returned pointer.
  EXPECT_TRUE(parse("m=1")->transmission()->more_chunks);
  EXPECT_FALSE(parse("m=0")->transmission()->more_chunks);
  EXPECT_FALSE(parse("N=2")->transmission()->evict_first);
}

TEST(GraphicsCommand, OtherControlRecords) {
  // The control record decides what a letter means: r is a frame here, the edited frame under a=f
  // and the row count for display. A change to one record's keys must not be carried over to the
  // others.
  auto del = parse("a=d,d=R,x=5,y=9,i=1,I=2,p=3,z=-1,r=4");
  ASSERT_TRUE(del.has_value());
  const auto& d = std::get<DeleteControl>(del->control);
  EXPECT_EQ(d.kind, DeleteControl::Kind::range);
  // No other key in the body asks for this, so d=R carries both the kind and the flag. Leaving d
  // out, as below, gives kind all with the flag off.
  EXPECT_TRUE(d.delete_images);
  EXPECT_EQ(d.x, 5u);
  EXPECT_EQ(d.y, 9u);
  EXPECT_EQ(d.z, -1);
  EXPECT_EQ(d.frame, 4u);
  EXPECT_EQ(std::get<DeleteControl>(parse("a=d")->control).kind, DeleteControl::Kind::all);
  EXPECT_FALSE(std::get<DeleteControl>(parse("a=d")->control).delete_images);

  auto frame = parse("a=f,i=3,x=1,y=2,c=3,r=4,z=-5,Y=6,X=1");
  ASSERT_TRUE(frame.has_value());
  const auto& f = std::get<FrameControl>(frame->control);
  // The image id is reached through the nested transmission, since a frame command brings pixel
  // data of its own.
  EXPECT_EQ(f.transmission.image_id, 3u);
  EXPECT_EQ(f.base_frame, 3u);
  EXPECT_EQ(f.edit_frame, 4u);
  EXPECT_EQ(f.gap, -5);
  EXPECT_EQ(f.background, 6u);
  EXPECT_TRUE(f.replace);

  // Under a=a the key s selects a state instead of a width. Only 1 to 3 name one; an absent s and
  // the out-of-range 4 both leave the animation unchanged.
  struct StateCase {
    std::string_view body;
    AnimationControl::State state;
  } states[] = {{"a=a", AnimationControl::State::unchanged},
                {"a=a,s=1", AnimationControl::State::stop},
                {"a=a,s=2", AnimationControl::State::loading},
                {"a=a,s=3", AnimationControl::State::run},
                {"a=a,s=4", AnimationControl::State::unchanged}};
  for (const auto& s : states) {
    EXPECT_EQ(std::get<AnimationControl>(parse(s.body)->control).state, s.state) << s.body;
  }

  auto comp = parse("a=c,i=1,c=2,r=3,x=4,y=5,w=6,h=7,X=8,Y=9,C=2");
  const auto& cc = std::get<ComposeControl>(comp->control);
  EXPECT_EQ(cc.dest_frame, 2u);
  EXPECT_EQ(cc.source_frame, 3u);
  EXPECT_EQ(cc.source_y, 9u);
  // C=2 counts as replace, just as X=1 does for the frame record above.
  EXPECT_TRUE(cc.replace);
}

TEST(GraphicsCommand, PayloadIsBase64Decoded) {
  // Must exist before the first parse so that its lines are caught. The valid payload logs
  // nothing, which is why a count of one is expected after the second parse.
  lib::LogCapture logs;
  auto cmd = parse("i=1;aGVsbG8=");
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(std::string(cmd->payload().begin(), cmd->payload().end()), "hello");

  // A payload may hold ',' '=' and ';' bytes: after the first ';' nothing is a separator.
  auto odd = parse("i=1;a;b=");
  ASSERT_FALSE(odd.has_value());
  // "a;b=" has a valid length of four, so it is the ';' inside it, not a character of the base64
  // alphabet, that makes decoding fail.
  EXPECT_EQ(odd.error(), Error::InvalidData);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].scope, "kitty_gfx");
  EXPECT_EQ(logs.lines()[0].message, "failed to decode base64 payload data: Base64Invalid");

  // Drops the line of the previous failure, so the count below covers this parse alone.
  logs.clear();
  auto five = parse("i=1;abcde");  // remainder 1: logged, command goes on with no payload
  ASSERT_TRUE(five.has_value());
  // The fifth character carries six bits, too few for a byte. The payload is left empty as a
  // whole, so the three bytes of "abcd" are not delivered either.
  EXPECT_TRUE(five->payload().empty());
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].scope, "simd_base64");
}

TEST(GraphicsCommand, PayloadLimitAndGrowthFailure) {
  EXPECT_TRUE(parse("i=1;AAAA", 4).has_value());
  // The fifth byte is the first to pass the limit of 4; the line before shows that reaching it
  // exactly is accepted.
  auto over = parse("i=1;AAAAA", 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), Error::OutOfMemory);

  // Runs handed over in bulk follow the same limit, appending nothing when refused.
  Parser p(Allocator::c(), 6);
  // The key part goes in byte by byte, and its ';' switches the parser to the payload before any
  // bulk run is handed over.
  for (char c : std::string_view("i=1;")) ASSERT_TRUE(p.feed(uint8_t(c)).has_value());
  const std::string run = "AAAA";
  ASSERT_TRUE(p.appendPayload(std::span(reinterpret_cast<const uint8_t*>(run.data()), 4)));
  EXPECT_EQ(p.appendPayload(std::span(reinterpret_cast<const uint8_t*>(run.data()), 4)).error(),
            Error::OutOfMemory);
  // The second run would make 8 bytes against a limit of 6. It is refused whole: the two bytes
  // that would still fit are not taken.
  EXPECT_EQ(p.payload.size(), 4u);

  // Every allocation of the payload path failing gives OutOfMemory, and nothing leaks.
  for (size_t n = 0; n < 4; n++) {
    lib::FailingAllocator fa;
    {
      // With and_after set, later requests fail too, so a second attempt after the first refusal
      // cannot hide it. Once n lies beyond the allocations the parse makes, nothing fails and the
      // success branch applies.
      fa.failAt(n, /*and_after=*/true);
      std::string body = "i=1;" + std::string(600, 'A');
      auto r = parse(body, kDefaultPayloadLimit, fa.allocator());
      if (fa.failures() > 0) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), Error::OutOfMemory);
      } else {
        ASSERT_TRUE(r.has_value());
        // 600 base64 characters are 150 groups of four, each giving three bytes: 450.
        EXPECT_EQ(r->payload().size(), 450u);
      }
    }
    // Checked outside the inner scope, because the result owns its payload until it is destroyed
    // there.
    EXPECT_EQ(fa.liveBlocks(), 0u);
  }
}

TEST(GraphicsCommand, BulkPayloadMatchesByteFeeding) {
  // 7 and 64 share no factor, so stepping by 7 visits all 64 alphabet characters before repeating.
  // The 3000 characters form 750 full groups and need no padding.
  std::string text;
  for (int i = 0; i < 3000; i++)
    text += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64];
  auto bytewise = parse("i=1;" + text);
  ASSERT_TRUE(bytewise.has_value());
  // Runs of 1 and 3 split the groups of four, so decoding must not depend on where a run ends.
  // With 64 the last run is shorter, 3000 - 46 * 64 = 56 bytes.
  for (size_t chunk : {1u, 3u, 64u, 1000u}) {
    Parser p(Allocator::c());
    for (char c : std::string_view("i=1;")) ASSERT_TRUE(p.feed(uint8_t(c)).has_value());
    for (size_t i = 0; i < text.size(); i += chunk) {
      const size_t n = std::min(chunk, text.size() - i);
      ASSERT_TRUE(p.appendPayload(std::span(reinterpret_cast<const uint8_t*>(text.data() + i), n)));
    }
    auto bulk = p.complete();
    ASSERT_TRUE(bulk.has_value());
    EXPECT_TRUE(std::ranges::equal(bulk->payload(), bytewise->payload())) << chunk;
  }
}

// The reply is built in the local buffer, so it is copied into a string before the buffer goes out
// of scope.
std::string replyOf(const GraphicsResponse& r, uint8_t quiet) {
  std::array<uint8_t, kReplyCapacity> buf;
  auto out = encodeReply(r, quiet, buf);
  return std::string(out.begin(), out.end());
}

TEST(GraphicsCommand, Gate) {
  auto both = parse("a=q,i=1,I=2;");
  GraphicsResponse r;
  // With 0 as second argument the command is dropped even though its ids conflict. The same
  // command with 100 gets a reply, so the zero check comes before the id check.
  EXPECT_EQ(gate(*both, 0, &r), Gate::drop);
  ASSERT_EQ(gate(*both, 100, &r), Gate::respond);
  EXPECT_EQ(replyOf(r, 0),
            "\x1b_Gi=1,I=2;EINVAL: image ID and number are mutually exclusive\x1b\\");
  // For non-transmitting actions the control record's pair is checked.
  EXPECT_EQ(gate(*parse("a=p,i=1,I=2"), 100, &r), Gate::respond);
  EXPECT_EQ(gate(*parse("a=d,d=i,i=1,I=2"), 100, &r), Gate::respond);
  EXPECT_EQ(gate(*parse("a=a,i=1,I=2"), 100, &r), Gate::respond);
  EXPECT_EQ(gate(*parse("a=p,i=1"), 100, &r), Gate::run);
  // A number without an id is no conflict; only the pair together is refused.
  EXPECT_EQ(gate(*parse("a=f,I=3"), 100, &r), Gate::run);
}

TEST(GraphicsCommand, ReplyEncoding) {
  lib::LogCapture logs;
  const GraphicsResponse ok{.message = "OK", .image_id = 31};
  const GraphicsResponse err{.message = "ENOENT: image not found", .image_id = 31};
  // Level 0 sends everything, 1 holds back OK and 2 holds back errors as well. A reply needs an
  // image id or number: a placement alone sends nothing. Fields equal to zero are left out, and
  // the rest keep the order i, I, p, r.
  struct Case {
    GraphicsResponse r;
    uint8_t quiet;
    std::string_view want;
  } cases[] = {
      {err, 0, "\x1b_Gi=31;ENOENT: image not found\x1b\\"},
      {ok, 0, "\x1b_Gi=31;OK\x1b\\"},
      {ok, 1, ""},
      {err, 1, "\x1b_Gi=31;ENOENT: image not found\x1b\\"},
      {err, 2, ""},
      {GraphicsResponse{.message = "OK", .image_id = 0, .placement_id = 3}, 0, ""},
      {GraphicsResponse{.message = "OK", .image_number = 4, .placement_id = 3, .frame = 2}, 0,
       "\x1b_GI=4,p=3,r=2;OK\x1b\\"},
      {GraphicsResponse{.message = "OK",
                        .image_id = 4294967295,
                        .image_number = 1,
                        .placement_id = 2,
                        .frame = 3},
       0, "\x1b_Gi=4294967295,I=1,p=2,r=3;OK\x1b\\"},
      // An empty message as a default view (its data() is null).
      {GraphicsResponse{.message = std::string_view(), .image_id = 5}, 0, "\x1b_Gi=5;\x1b\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(replyOf(c.r, c.quiet), c.want) << c.r.message;
  // Every non-OK response is logged, whatever the quiet level (three errors above).
  size_t erroneous = 0;
  // Counts matching lines instead of comparing the whole log, so unrelated lines do not matter.
  for (const auto& l : logs.lines()) {
    if (l.message == "erroneous kitty graphics response: ENOENT: image not found") erroneous++;
  }
  EXPECT_EQ(erroneous, 3u);

  // A message too long for the reply buffer sends nothing.
  const std::string huge(kReplyCapacity, 'x');
  // The message alone fills the buffer, leaving no room for the escape framing and the id. The
  // reply is dropped and not shortened, since a cut one would lack its terminator.
  EXPECT_EQ(replyOf(GraphicsResponse{.message = huge, .image_id = 1}, 0), "");
}

}  // namespace
}  // namespace brivant::terminal::kitty::graphics_command
