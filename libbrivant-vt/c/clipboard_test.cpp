// Clipboard (OSC 52, OSC 5522), drag-and-drop (OSC 72) and glyph (APC 25a1) requests through
// the C interface: request bytes in, callback records and reply bytes out.
#include <brivant/vt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c/terminal.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/LogCapture_test_util.h"
#include "simd/base64_test_util.h"

namespace {

std::string b64(std::string_view s) { return brivant::simd::base64::testing::encoded(s); }

// Copies the bytes, so the records made in the callbacks own their text and can be checked after
// the callback has returned.
std::string str(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// An owned copy of one read request as the callback saw it; the tests compare these after the
// write call returns.
struct Read {
  uint32_t kind;
  std::vector<std::string> mimes;
  bool list_types;
  std::string name;
  bool authorized;
  bool has_password;
};
struct Write {
  uint32_t kind;
  std::vector<std::pair<std::string, std::string>> entries;
  std::string name;
  bool authorized;
  bool has_password;
};

// A terminal together with a scripted embedder. The callbacks record what they are given in the
// vectors and answer from the plain fields, so a test sets the answer first, writes the request
// bytes and then inspects the records. The object's own address is the callbacks' userdata, so it
// must stay where it was constructed.
struct Clip {
  Clip() {
    EXPECT_EQ(brivant_terminal_new(nullptr, &t, 80, 24), BRIVANT_SUCCESS);
    set(BRIVANT_TERMINAL_OPT_USERDATA, this);
    set(BRIVANT_TERMINAL_OPT_WRITE_PTY, reinterpret_cast<const void*>(&writePty));
    set(BRIVANT_TERMINAL_OPT_CLIPBOARD_READ, reinterpret_cast<const void*>(&onRead));
    set(BRIVANT_TERMINAL_OPT_CLIPBOARD_WRITE, reinterpret_cast<const void*>(&onWrite));
  }
  // The terminal is freed in the destructor body, before the members are destroyed, so the
  // userdata stays valid for as long as the terminal exists.
  ~Clip() { brivant_terminal_free(t); }

  void set(uint32_t opt, const void* v) {
    EXPECT_EQ(brivant_terminal_set(t, opt, v), BRIVANT_SUCCESS);
  }
  void write(std::string_view s) {
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  // Empties the list, so each check sees only the replies since the last take. Joining loses how
  // many writePty calls there were; a test that cares must look at replies first.
  std::string take() {
    std::string all;
    for (auto& r : replies) all += r;
    replies.clear();
    return all;
  }

  static void writePty(BrivantTerminal*, void* ud, const uint8_t* data, size_t len) {
    // Reads one byte past the reported length: each reply must be followed by a 0 byte that len
    // does not count.
    EXPECT_EQ(data[len], 0);
    static_cast<Clip*>(ud)->replies.push_back(str(data, len));
  }
  static void onRead(BrivantTerminal*, void* ud, const BrivantClipboardReadRequest* r) {
    auto& c = *static_cast<Clip*>(ud);
    // Pins the size the request struct reports about itself, so a changed layout of the C
    // interface shows up here.
    EXPECT_EQ(r->size, 80u);
    Read rec{r->kind, {}, r->list_types, str(r->name, r->name_len), r->authorized, r->has_password};
    for (size_t i = 0; i < r->mime_type_count; i++) {
      rec.mimes.push_back(str(r->mime_types[i].ptr, r->mime_types[i].len));
    }
    c.reads.push_back(rec);
    // These entries, and the types below, only point into strings held by the Clip. Both vectors
    // and those strings must stay unchanged until the reply calls are over.
    std::vector<BrivantClipboardEntry> entries;
    for (auto& [m, d] : c.read_entries) {
      entries.push_back({reinterpret_cast<const uint8_t*>(m.data()), m.size(),
                         reinterpret_cast<const uint8_t*>(d.data()), d.size()});
    }
    std::vector<BrivantString> types;
    for (auto& s : c.available)
      types.push_back({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    BrivantClipboardReadReply reply{};
    reply.status = c.read_status;
    reply.entries = entries.data();
    reply.entry_count = entries.size();
    reply.available_types = types.data();
    reply.available_type_count = types.size();
    reply.remember = c.remember;
    // The answer is given from inside the callback, reply_count times: 0 stands for an embedder
    // that never answers, 2 for one that answers twice.
    for (int i = 0; i < c.reply_count; i++) r->reply(r, &reply);
  }
  // The write counterpart of onRead: it copies the request into writes before answering, so even a
  // write that is then refused with write_status leaves a record.
  static void onWrite(BrivantTerminal*, void* ud, const BrivantClipboardWriteRequest* r) {
    auto& c = *static_cast<Clip*>(ud);
    EXPECT_EQ(r->size, 72u);
    Write rec{r->kind, {}, str(r->name, r->name_len), r->authorized, r->has_password};
    for (size_t i = 0; i < r->entry_count; i++) {
      const auto& e = r->entries[i];
      rec.entries.emplace_back(str(e.mime, e.mime_len), str(e.data, e.data_len));
    }
    c.writes.push_back(rec);
    BrivantClipboardWriteReply reply{};
    reply.status = c.write_status;
    reply.remember = c.remember;
    for (int i = 0; i < c.reply_count; i++) r->reply(r, &reply);
  }

  BrivantTerminal* t = nullptr;
  std::vector<std::string> replies;
  std::vector<Read> reads;
  std::vector<Write> writes;
  std::vector<std::pair<std::string, std::string>> read_entries;
  std::vector<std::string> available;
  // Status 0 with a reply is success. The same 0 without a reply ends in a refusal, so tests of
  // silence change reply_count and not this field.
  uint32_t read_status = 0;
  uint32_t write_status = 0;
  // Sent with read and write replies alike; true asks the terminal to keep the grant for the
  // request's name and password.
  bool remember = false;
  int reply_count = 1;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

// ---- OSC 52

struct Osc52Case {
  const char* name;
  std::string request;
  Entries answer;  // what the clipboard read answers
  int reply_count;
  std::string reply;  // written to the PTY
  Entries written;    // what the clipboard write received (one write when not empty)
  // Kept apart from written because a write with no entries, which clears the clipboard, must be
  // told from no write at all.
  bool wrote;
};

class Osc52 : public testing::TestWithParam<Osc52Case> {};

TEST_P(Osc52, RequestToCallbackToReply) {
  const Osc52Case& c = GetParam();
  Clip clip;
  clip.read_entries = c.answer;
  clip.reply_count = c.reply_count;
  clip.write(c.request);
  EXPECT_EQ(clip.take(), c.reply);
  ASSERT_EQ(clip.writes.size(), c.wrote ? 1u : 0u);
  if (c.wrote) {
    EXPECT_EQ(clip.writes[0].entries, c.written);
  }
}

// The payload aGk= is "hi". A query takes the text entry even when HTML comes first, accepts
// UTF8_STRING as text, and answers with an empty payload when there is no text or no reply. The
// answer ends the way the request did, with BEL or ST. A write may leave out its padding, but
// misplaced padding drops it without a callback, while an empty payload still calls back with no
// entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, Osc52,
    testing::Values(
        Osc52Case{"QueryWithoutReply", "\x1b]52;c;?\x07", {}, 0, "\x1b]52;c;\x07", {}, false},
        Osc52Case{"QueryPicksText",
                  "\x1b]52;c;?\x07",
                  {{"text/html", "<b>"}, {"text/plain", "hi"}},
                  1,
                  "\x1b]52;c;aGk=\x07",
                  {},
                  false},
        Osc52Case{"QueryWithoutText",
                  "\x1b]52;c;?\x07",
                  {{"text/html", "<b>"}},
                  1,
                  "\x1b]52;c;\x07",
                  {},
                  false},
        Osc52Case{"QueryPrimaryWithSt",
                  "\x1b]52;p;?\x1b\\",
                  {{"UTF8_STRING", "x"}},
                  1,
                  "\x1b]52;p;eA==\x1b\\",
                  {},
                  false},
        Osc52Case{"WriteUnpadded", "\x1b]52;c;aGk\x07", {}, 1, "", {{"text/plain", "hi"}}, true},
        Osc52Case{"WritePadded", "\x1b]52;c;aGk=\x07", {}, 1, "", {{"text/plain", "hi"}}, true},
        Osc52Case{"WriteMisplacedPadding", "\x1b]52;c;aG=k\x07", {}, 1, "", {}, false},
        Osc52Case{"WritePaddingOnly", "\x1b]52;c;=\x07", {}, 1, "", {}, false},
        Osc52Case{"WriteEmptyClears", "\x1b]52;c;\x07", {}, 1, "", {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Selection s arrives as kind 1. Only the first of the two replies is used: one answer reaches the
// PTY, empty because no entries were set, and the second reply leaves just a log message.
TEST(Osc52, ReadKindsAndDoubleReplies) {
  Clip clip;
  clip.reply_count = 2;
  brivant::lib::LogCapture logs;
  clip.write("\x1b]52;s;?\x07");
  ASSERT_EQ(clip.reads.size(), 1u);
  EXPECT_EQ(clip.reads[0].kind, 1u);
  EXPECT_EQ(clip.reads[0].mimes, std::vector<std::string>{"text/plain"});
  EXPECT_EQ(clip.take(), "\x1b]52;s;\x07");
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"clipboard read replied more than once, ignoring"});
}

// With the read callback removed, an OSC 52 query gets no bytes back at all, unlike a callback
// that stays silent, which yields an empty answer.
TEST(Osc52, WithoutCallbacksNothingHappens) {
  Clip clip;
  clip.set(BRIVANT_TERMINAL_OPT_CLIPBOARD_READ, nullptr);
  clip.set(BRIVANT_TERMINAL_OPT_CLIPBOARD_WRITE, nullptr);
  clip.write("\x1b]52;c;?\x07\x1b]52;c;aGk=\x07");
  EXPECT_EQ(clip.take(), "");
}

// ---- OSC 5522

const std::string kRead = "\x1b]5522;type=read:status=";
// The fixed start of each write reply; the tests append the status word, the id and the
// terminator.
const std::string kWrite = "\x1b]5522;type=write:status=";

// Builds one OSC 5522 request ended by ST. An empty payload leaves out the semicolon too, which is
// how the tests form the bare wdata that commits a write.
std::string request(std::string_view meta, std::string_view payload = {}) {
  std::string s = "\x1b]5522;" + std::string(meta);
  if (!payload.empty()) s += ";" + std::string(payload);
  return s + "\x1b\\";
}

TEST(KittyClipboard, ReadAsksForTypesAndAnswersWithTheData) {
  Clip clip;
  clip.read_entries = {{"text/html", "<b>"}, {"text/plain", "hi"}};
  clip.available = {"text/plain", "text/html"};
  // The lone dot asks for the list of types, and the other words name types to fetch. The id a!b
  // comes back as ab, because the character that is not allowed is dropped.
  clip.write(request("type=read:id=a!b:loc=primary", b64(". text/plain text/html a b c")));
  ASSERT_EQ(clip.reads.size(), 1u);
  EXPECT_EQ(clip.reads[0].kind, 2u);
  EXPECT_TRUE(clip.reads[0].list_types);
  EXPECT_EQ(clip.reads[0].mimes,
            (std::vector<std::string>{"text/plain", "text/html", "a", "b"}));  // four at most
  EXPECT_EQ(clip.replies.size(), 1u);  // one writePty call for the whole answer
  // The answer is OK, then the type list under the MIME type "." (Lg== in base64), one DATA packet
  // for each entry found, and DONE. The location is repeated in the OK packet only; types a and b,
  // which have no entry, get no packet.
  EXPECT_EQ(clip.take(), kRead + "OK:loc=primary:id=ab\x1b\\" + kRead + "DATA:id=ab:mime=Lg==;" +
                             b64("text/plain text/html\n") + "\x1b\\" + kRead +
                             "DATA:id=ab:mime=" + b64("text/plain") + ";aGk=\x1b\\" + kRead +
                             "DATA:id=ab:mime=" + b64("text/html") + ";" + b64("<b>") + "\x1b\\" +
                             kRead + "DONE:id=ab\x1b\\");
}

struct StatusCase {
  const char* name;
  uint32_t status;
  int reply_count;
  std::string word;
};

class KittyClipboardReadStatus : public testing::TestWithParam<StatusCase> {};

// The request ends with BEL, so the expected reply does as well; the id is repeated after the
// status word.
TEST_P(KittyClipboardReadStatus, MapsTheEmbeddersAnswer) {
  Clip clip;
  clip.read_status = GetParam().status;
  clip.reply_count = GetParam().reply_count;
  clip.write("\x1b]5522;type=read:id=1;" + b64("text/plain") + "\x07");
  EXPECT_EQ(clip.take(), kRead + GetParam().word + ":id=1\x07");
}

// No reply counts as a denial, and a status outside the known range, here 9, is reported as ENOSYS
// just like an unavailable clipboard.
INSTANTIATE_TEST_SUITE_P(
    Cases, KittyClipboardReadStatus,
    testing::Values(StatusCase{"NoReply", 0, 0, "EPERM"}, StatusCase{"Denied", 1, 1, "EPERM"},
                    StatusCase{"Unavailable", 2, 1, "ENOSYS"}, StatusCase{"Busy", 3, 1, "EBUSY"},
                    StatusCase{"Failed", 4, 1, "EIO"}, StatusCase{"OutOfRange", 9, 1, "ENOSYS"}),
    [](const auto& info) { return std::string(info.param.name); });

// A well-formed read with no callback is told EPERM, so the program does not wait for nothing.
// Malformed requests get no reply.
TEST(KittyClipboard, ReadWithoutCallbackIsDeniedAndBadRequestsIgnored) {
  Clip clip;
  clip.set(BRIVANT_TERMINAL_OPT_CLIPBOARD_READ, nullptr);
  clip.write(request("type=read:id=x", b64("text/plain")));
  EXPECT_EQ(clip.take(), kRead + "EPERM:id=x\x1b\\");
  clip.write(request("type=read:", b64("text/plain")));  // bad metadata
  clip.write(request("type=copy"));
  clip.write(request("type=read", "AAAAA"));            // bad payload
  clip.write(request("type=read:mime=***", b64("x")));  // bad mime
  EXPECT_EQ(clip.take(), "");
}

TEST(KittyClipboard, WriteInChunksWithAliases) {
  Clip clip;
  const std::string data = b64("hello world");  // aGVsbG8gd29ybGQ=
  clip.write(request("type=write:id=w1"));
  EXPECT_EQ(clip.take(), "");
  const std::string mime = "mime=" + b64("text/plain");
  // The five characters aGVsb hold one whole quad, "hel", and one spare character. That b must be
  // carried over and joined with the next chunk, or the text would come out wrong.
  clip.write(request("type=wdata:" + mime, data.substr(0, 5)));  // splits a quad
  clip.write(request("type=wdata:" + mime, data.substr(5)));
  clip.write(request("type=walias:" + mime, b64("UTF8_STRING TEXT")));
  // No data is ever sent for image/png, so this alias has no bytes to stand for and must not show
  // up among the committed entries.
  clip.write(request("type=walias:mime=" + b64("image/png"), b64("never")));
  // A wdata without a MIME type commits the transfer. Only now does the callback run and the
  // program get its DONE.
  clip.write(request("type=wdata"));
  ASSERT_EQ(clip.writes.size(), 1u);
  EXPECT_EQ(clip.writes[0].entries, (Entries{{"text/plain", "hello world"},
                                             {"UTF8_STRING", "hello world"},
                                             {"TEXT", "hello world"}}));
  EXPECT_EQ(clip.take(), kWrite + "DONE:id=w1\x1b\\");
  clip.write(request("type=wdata:" + mime, data));  // no transfer pending
  EXPECT_EQ(clip.take(), "");
}

TEST(KittyClipboard, WriteFailures) {
  Clip clip;
  const std::string mime = "mime=" + b64("text/plain");
  // A second write discards the first without a reply.
  clip.write(request("type=write:id=1") + request("type=wdata:" + mime, b64("a")) +
             request("type=write:id=2") + request("type=wdata"));
  // Only the second transfer reaches the callback. It was committed without data, so its entry
  // list is empty and the "a" sent to the first one is gone.
  ASSERT_EQ(clip.writes.size(), 1u);
  EXPECT_TRUE(clip.writes[0].entries.empty());
  EXPECT_EQ(clip.take(), kWrite + "DONE:id=2\x1b\\");
  // Bad base64 ends the transfer with EINVAL; padding inside is bad too.
  clip.write(request("type=write:id=3") + request("type=wdata:" + mime, "aG=k"));
  EXPECT_EQ(clip.take(), kWrite + "EINVAL:id=3\x1b\\");
  // The first chunk is complete with its padding, so the data for this type has ended; a further
  // chunk, though valid alone, makes the transfer fail.
  clip.write(request("type=write:id=4") + request("type=wdata:" + mime, "aGk=") +
             request("type=wdata:" + mime, "aGk="));
  EXPECT_EQ(clip.take(), kWrite + "EINVAL:id=4\x1b\\");
  // A carried partial quad at commit.
  clip.write(request("type=write:id=5") + request("type=wdata:" + mime, "aG") +
             request("type=wdata"));
  EXPECT_EQ(clip.take(), kWrite + "EINVAL:id=5\x1b\\");
  // Over the limit (option 39): EFBIG once, later data ignored.
  const uint64_t limit = 4;
  clip.set(BRIVANT_TERMINAL_OPT_KITTY_CLIPBOARD_LIMIT, &limit);
  uint64_t got = 0;
  EXPECT_EQ(brivant_terminal_get(clip.t, BRIVANT_TERMINAL_DATA_KITTY_CLIPBOARD_LIMIT, &got),
            BRIVANT_SUCCESS);
  EXPECT_EQ(got, 4u);
  // "hello" decodes to 5 bytes against a limit of 4. The chunk and the commit that follow find the
  // transfer already failed and add no second reply.
  clip.write(request("type=write:id=6") + request("type=wdata:" + mime, b64("hello")) +
             request("type=wdata:" + mime, b64("x")) + request("type=wdata"));
  EXPECT_EQ(clip.take(), kWrite + "EFBIG:id=6\x1b\\");
  // Still the one write from the top of the test: none of the transfers that failed on the way was
  // handed to the embedder.
  EXPECT_EQ(clip.writes.size(), 1u);
  // The embedder's statuses.
  clip.write_status = 4;
  // Here the callback does run and refuses. Status 4 becomes EINVAL for a write, whereas the same
  // number is EIO for a read.
  clip.write(request("type=write:id=7") + request("type=wdata"));
  EXPECT_EQ(clip.take(), kWrite + "EINVAL:id=7\x1b\\");
  clip.set(BRIVANT_TERMINAL_OPT_CLIPBOARD_WRITE, nullptr);
  // Without a callback the refusal comes at the opening request, before any data is sent.
  clip.write(request("type=write:id=8"));
  EXPECT_EQ(clip.take(), kWrite + "ENOSYS:id=8\x1b\\");
}

TEST(KittyClipboard, AtMost64MimeTypes) {
  Clip clip;
  brivant::lib::LogCapture logs;
  std::string s = request("type=write");
  // Types t/0 to t/64 make 65. The last is dropped with a log message, but the transfer goes on
  // and commits the first 64.
  for (int i = 0; i < 65; i++) {
    s += request("type=wdata:mime=" + b64("t/" + std::to_string(i)), b64("x"));
  }
  clip.write(s + request("type=wdata"));
  ASSERT_EQ(clip.writes.size(), 1u);
  EXPECT_EQ(clip.writes[0].entries.size(), 64u);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "clipboard write has too many MIME types, ignoring mime=t/64"});
}

// The reads are checked by position: 0 asks without a grant, 1 is answered with remember, 2 finds
// the grant, 3 leaves out the name, and 4 comes after the reset. Adding a request in between
// shifts these indices.
TEST(KittyClipboard, GrantsAreRememberedAndDroppedByFullReset) {
  Clip clip;
  clip.read_entries = {{"text/plain", "x"}};
  const std::string meta = "type=read:pw=" + b64("secret") + ":name=" + b64("app");
  clip.write(request(meta, b64("text/plain")));
  ASSERT_EQ(clip.reads.size(), 1u);
  EXPECT_FALSE(clip.reads[0].authorized);
  EXPECT_TRUE(clip.reads[0].has_password);
  EXPECT_EQ(clip.reads[0].name, "app");
  EXPECT_NE(clip.take().find(":pw=" + b64("secret")), std::string::npos);
  clip.remember = true;
  clip.write(request(meta, b64("text/plain")));
  // Turned off again so that the next request can be authorized only by the stored grant, not by a
  // new one.
  clip.remember = false;
  clip.write(request(meta, b64("text/plain")));
  EXPECT_TRUE(clip.reads[2].authorized);
  // Without a name the password does not count.
  clip.write(request("type=read:pw=" + b64("secret"), b64("text/plain")));
  EXPECT_FALSE(clip.reads[3].authorized);
  EXPECT_FALSE(clip.reads[3].has_password);
  // ESC c is the full reset. The string is split because c is a hex digit, and in one literal it
  // would become part of the \x1b escape.
  clip.write(
      "\x1b"
      "c");
  clip.write(request(meta, b64("text/plain")));
  EXPECT_FALSE(clip.reads[4].authorized);
  // The limit survives a full reset; the pending transfer too.
  const uint64_t limit = 100;
  clip.set(BRIVANT_TERMINAL_OPT_KITTY_CLIPBOARD_LIMIT, &limit);
  clip.write(request("type=write:id=9") +
             "\x1b"
             "c" +
             request("type=wdata"));
  uint64_t got = 0;
  EXPECT_EQ(brivant_terminal_get(clip.t, BRIVANT_TERMINAL_DATA_KITTY_CLIPBOARD_LIMIT, &got),
            BRIVANT_SUCCESS);
  EXPECT_EQ(got, 100u);
  // The commit sent after the reset still reached the callback, so the transfer opened before it
  // was kept.
  EXPECT_EQ(clip.writes.size(), 1u);
}

// A terminal on `fa` whose PTY and clipboard callbacks go to `clip` (a Clip then used only for
// its callbacks); NULL when it cannot be made.
BrivantTerminal* terminalOn(brivant::lib::FailingAllocator& fa, Clip& clip) {
  // The caller must free the returned terminal before the clip and the allocator go away. The
  // clip's own terminal is a different one and takes no part.
  BrivantTerminal* t = nullptr;
  if (brivant_terminal_new(fa.cAllocator(), &t, 20, 5) != BRIVANT_SUCCESS) return nullptr;
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_USERDATA, &clip);
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_WRITE_PTY,
                       reinterpret_cast<const void*>(&Clip::writePty));
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_CLIPBOARD_READ,
                       reinterpret_cast<const void*>(&Clip::onRead));
  brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_CLIPBOARD_WRITE,
                       reinterpret_cast<const void*>(&Clip::onWrite));
  return t;
}

// An alias named again gets its new target in its own slot: however often a program retargets
// it, the pending transfer does not grow, and the commit carries the last target's bytes.
TEST(KittyClipboard, RetargetingAnAliasDoesNotGrowTheTransfer) {
  brivant::lib::FailingAllocator fa;
  Clip clip;
  BrivantTerminal* t = terminalOn(fa, clip);
  ASSERT_NE(t, nullptr);
  auto feed = [&](const std::string& s) {
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  // Switches the alias between two targets and names it twice in each request, so repeats within
  // one request are covered as well as repeats across requests.
  auto retarget = [&](int times) {
    std::string s;
    for (int i = 0; i < times; i++) {
      s += request("type=walias:mime=" + b64(i % 2 == 0 ? "a/one" : "text/html"),
                   b64("UTF8_STRING UTF8_STRING"));
    }
    feed(s);
  };
  feed(request("type=write:id=r") +
       request("type=walias:mime=" + b64("text/plain"), b64("UTF8_STRING")));
  // Both targets are used once before the measurement, so memory needed the first time each is
  // named is already counted in live.
  retarget(2);
  const size_t live = fa.liveBytes();
  // With 1000 rounds the last index is 999, which is odd, so the alias ends on text/html. The data
  // below is sent for that type; an odd count would leave the alias without data.
  retarget(1000);
  EXPECT_EQ(fa.liveBytes(), live);
  feed(request("type=wdata:mime=" + b64("text/html"), b64("x")) + request("type=wdata"));
  ASSERT_EQ(clip.writes.size(), 1u);
  EXPECT_EQ(clip.writes[0].entries, (Entries{{"text/html", "x"}, {"UTF8_STRING", "x"}}));
  brivant_terminal_free(t);
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

TEST(KittyClipboard, EveryAllocationFailureIsContained) {
  const std::string mime = "mime=" + b64("text/plain");
  // One pass through every kind of request that may allocate: a chunked write with password and
  // alias, a read, OSC 52 both ways, drag-and-drop, a glyph and a full reset. A new request type
  // belongs in here to be covered.
  const std::string script =
      request("type=write:id=1:pw=" + b64("pw") + ":name=" + b64("n")) +
      request("type=wdata:" + mime, "aGVs") + request("type=wdata:" + mime, "bG8=") +
      request("type=walias:" + mime, b64("UTF8_STRING")) + request("type=wdata") +
      request("type=read:id=2:pw=" + b64("pw") + ":name=" + b64("n"), b64(". text/plain")) +
      "\x1b]52;c;aGk=\x07\x1b]52;c;?\x07\x1b]72;t=a:m=1;a\x07\x1b]72;m=0;b\x07"
      "\x1b]72;t=m;x y\x07\x1b]72;t=r:x=1\x07\x1b_25a1;r;cp=e000;AAEAAAAAAAkACQAAAAAx\x1b\\"
      "\x1b"
      "c";
  for (size_t fail = 0; fail < 200; fail++) {
    brivant::lib::FailingAllocator fa;
    Clip clip;
    clip.read_entries = {{"text/plain", "x"}};
    // Needed so that storing a grant, with its own allocations, is part of the run.
    clip.remember = true;
    BrivantTerminal* t = terminalOn(fa, clip);
    ASSERT_NE(t, nullptr);
    // Armed only after the terminal exists, so the failure falls within the script and not in the
    // set-up, and disarmed again before the terminal is freed.
    fa.failAt(fail);
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(script.data()), script.size());
    fa.neverFail();
    brivant_terminal_free(t);
    // Whatever was half built when memory ran out must still have been released once the terminal
    // is freed. The failing index is printed to help repeat the case.
    EXPECT_EQ(fa.liveBlocks(), 0u) << fail;
  }
}

// Memory running out anywhere in a write in chunks never commits part of it as done: the
// embedder gets the whole text, or the program is not told the write is done.
TEST(KittyClipboard, AWriteCutShortByMemoryIsNeverReportedDone) {
  const std::string mime = "mime=" + b64("text/plain");
  // The two chunks decode to "hel" and "lo", so a lost chunk would show as a shortened text under
  // a DONE reply.
  const std::string script = request("type=write:id=w") + request("type=wdata:" + mime, "aGVs") +
                             request("type=wdata:" + mime, "bG8=") + request("type=wdata");
  size_t done = 0;
  for (size_t fail = 0; fail < 100; fail++) {
    SCOPED_TRACE("failing allocation " + std::to_string(fail));
    brivant::lib::FailingAllocator fa;
    Clip clip;
    BrivantTerminal* t = terminalOn(fa, clip);
    ASSERT_NE(t, nullptr);
    fa.failAt(fail);
    brivant_terminal_vt_write(t, reinterpret_cast<const uint8_t*>(script.data()), script.size());
    fa.neverFail();
    // Without DONE any outcome is accepted, be it an error reply or silence. With it, exactly one
    // write must hold the whole text.
    if (clip.take().find("status=DONE") != std::string::npos) {
      done++;
      ASSERT_EQ(clip.writes.size(), 1u);
      EXPECT_EQ(clip.writes[0].entries, (Entries{{"text/plain", "hello"}}));
    }
    brivant_terminal_free(t);
  }
  // Guards against a test that passes without checking anything: at least one run must get through
  // to DONE.
  EXPECT_GT(done, 0u);
}

// ---- OSC 72

struct DndCase {
  // A case may hold several sequences in one request; reply is everything written back for them,
  // and an empty string means the terminal must stay silent.
  const char* name;
  std::string request;
  std::string reply;
};

class Dnd : public testing::TestWithParam<DndCase> {};

TEST_P(Dnd, Replies) {
  Clip clip;
  clip.write(GetParam().request);
  EXPECT_EQ(clip.take(), GetParam().reply);
}

const std::string kDragOut = ";EPERM:drag out is not supported by this terminal";

// A reply repeats the request's id and terminator. When data is asked for after a registration,
// the registered id wins: registered with 5 and asked with 9, the reply says i=5. If both y and Y
// are given, only Y is returned. Dragging out is refused with an error, while unknown keys and
// malformed types get no answer.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dnd,
    testing::Values(
        DndCase{"Query", "\x1b]72;t=q:i=7\x07", "\x1b]72;t=q:i=7\x07"},
        DndCase{"QueryWithoutId", "\x1b]72;t=q\x1b\\", "\x1b]72;t=q\x1b\\"},
        DndCase{"QueryTrailingColon", "\x1b]72;t=q:\x07", "\x1b]72;t=q\x07"},
        DndCase{"DragOut", "\x1b]72;t=P:i=2\x07", "\x1b]72;t=E:i=2:m=0" + kDragOut + "\x07"},
        DndCase{"DragOutLower", "\x1b]72;t=p\x07", "\x1b]72;t=E:m=0" + kDragOut + "\x07"},
        DndCase{"OfferWithX", "\x1b]72;t=o:x=1\x07", ""},
        DndCase{"Offer", "\x1b]72;t=o\x07", "\x1b]72;t=E:m=0" + kDragOut + "\x07"},
        DndCase{"DataNoState", "\x1b]72;t=r:x=1\x07",
                "\x1b]72;t=R:x=1:m=0;ENOENT:no drop data available\x07"},
        DndCase{"RemoteData", "\x1b]72;t=r:x=1:y=2\x07",
                "\x1b]72;t=R:x=1:y=2:m=0;EINVAL:remote drop data is not supported\x07"},
        DndCase{"RemoteDataY", "\x1b]72;t=r:x=1:y=2:Y=3\x07",
                "\x1b]72;t=R:x=1:Y=3:m=0;EINVAL:remote drop data is not supported\x07"},
        DndCase{"DataRegisteredId", "\x1b]72;t=a:i=5;text/plain\x07\x1b]72;t=r:x=1:i=9\x07",
                "\x1b]72;t=R:x=1:i=5:m=0;ENOENT:no drop data available\x07"},
        DndCase{"EndOfDrop", "\x1b]72;t=r\x07", ""},
        DndCase{"UnknownKey", "\x1b]72;t=q:z=1\x07", ""},
        DndCase{"BadType", "\x1b]72;t=qq\x07", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dnd, RegistrationInChunksAndItsState) {
  Clip clip;
  // Registration sends no reply, so the test looks at the terminal's internal state through the C
  // handle.
  auto& term = *brivant::terminal::c::terminal::fromC(clip.t)->terminal;
  // A registration with x=1 is not taken as one: no state is created for it.
  clip.write("\x1b]72;t=a:x=1;ignored\x07");
  EXPECT_EQ(term.dnd, nullptr);
  // m=1 announces more chunks and m=0 ends them. The second sequence has no type of its own and
  // continues the first; the payloads are joined as they are, so the space after "one" matters.
  clip.write("\x1b]72;t=a:m=1;one \x07\x1b]72;m=0;two\x07");
  ASSERT_NE(term.dnd, nullptr);
  EXPECT_EQ(std::string(term.dnd->registered.begin(), term.dnd->registered.end()), "one two");
  EXPECT_FALSE(term.dnd->pending);
  clip.write("\x1b]72;t=m:o=1;text/plain\x07");
  EXPECT_EQ(term.dnd->accept_operation, 1);
  clip.write("\x1b]72;t=A\x07");
  EXPECT_EQ(term.dnd, nullptr);
  // Unregistering when nothing is registered does no harm, and a new registration afterwards
  // creates the state again.
  clip.write("\x1b]72;t=A\x07\x1b]72;t=a;x\x07");
  ASSERT_NE(term.dnd, nullptr);
  EXPECT_EQ(clip.take(), "");
}

// ---- Glyph requests through the stream

TEST(GlyphThroughTheStream, AnswersAndFullResetEmptiesTheGlossary) {
  Clip clip;
  clip.write("\x1b_25a1;s\x1b\\");
  EXPECT_EQ(clip.take(), "\x1b_25a1;s;fmt=glyf\x1b\\");
  const uint8_t g[] = {0, 1, 0, 0, 0, 0, 0, 9, 0, 9, 0, 0, 0, 0, 0x31};
  // Registers the glyph for code point e000; status=0 in the answer means it was accepted.
  clip.write("\x1b_25a1;r;cp=e000;" + b64(str(g, sizeof g)) + "\x1b\\");
  EXPECT_EQ(clip.take(), "\x1b_25a1;r;cp=e000;status=0\x1b\\");
  // The query follows the full reset in the same write. An empty status says that e000 has no
  // glyph any more, so the reset dropped the registration made above.
  clip.write(
      "\x1b"
      "c\x1b_25a1;q;cp=e000\x1b\\");
  EXPECT_EQ(clip.take(), "\x1b_25a1;q;cp=e000;status=\x1b\\");
}

}  // namespace
