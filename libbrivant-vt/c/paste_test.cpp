#include <brivant/vt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c/terminal.h"

namespace {

struct Paster {
  Paster() {
    EXPECT_EQ(brivant_terminal_new(nullptr, &t, 80, 24), BRIVANT_SUCCESS);
    brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_USERDATA, this);
    brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_WRITE_PTY, reinterpret_cast<const void*>(&pty));
  }
  ~Paster() { brivant_terminal_free(t); }

  static void pty(BrivantTerminal*, void* ud, const uint8_t* d, size_t n) {
    EXPECT_EQ(d[n], 0);
    static_cast<Paster*>(ud)->writes.emplace_back(reinterpret_cast<const char*>(d), n);
  }
  static bool read(void* ud, const uint8_t* mime, size_t len, BrivantPasteSinkFn sink, void* ctx) {
    auto& p = *static_cast<Paster*>(ud);
    p.asked.emplace_back(reinterpret_cast<const char*>(mime), len);
    if (!p.read_ok) return false;
    // In two pieces, so that the collection is exercised.
    const size_t half = p.data.size() / 2;
    return sink(ctx, reinterpret_cast<const uint8_t*>(p.data.data()), half) &&
           sink(ctx, reinterpret_cast<const uint8_t*>(p.data.data()) + half, p.data.size() - half);
  }

  BrivantResultCode paste(std::vector<std::string_view> mimes, uint8_t allow_unsafe = 0,
                          uint32_t source = 0) {
    std::vector<BrivantString> list;
    for (auto m : mimes) list.push_back({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
    BrivantPasteOptions o{};
    o.size = sizeof o;
    o.source = source;
    o.mime_types = list.empty() ? nullptr : list.data();
    o.mime_type_count = list.size();
    o.read = read;
    o.read_userdata = this;
    o.allow_unsafe = allow_unsafe;
    return brivant_terminal_paste(t, &o, &pasted);
  }
  void mode(uint16_t m, bool v) {
    BrivantModeValue mv{m, v};
    EXPECT_EQ(brivant_terminal_set(t, BRIVANT_TERMINAL_OPT_MODE, &mv), BRIVANT_SUCCESS);
  }
  std::string all() const {
    std::string s;
    for (auto& w : writes) s += w;
    return s;
  }

  BrivantTerminal* t = nullptr;
  std::vector<std::string> writes;
  std::vector<std::string> asked;
  std::string data;
  bool read_ok = true;
  bool pasted = false;
};

struct Case {
  const char* name;
  std::string data;
  bool bracketed;
  uint8_t allow_unsafe;
  BrivantResultCode rc;
  std::string written;
};

class Paste : public testing::TestWithParam<Case> {};

TEST_P(Paste, EncodesTheText) {
  const Case& c = GetParam();
  Paster p;
  p.data = c.data;
  if (c.bracketed) p.mode(2004, true);
  EXPECT_EQ(p.paste({"image/png", "text/plain"}, c.allow_unsafe), c.rc);
  EXPECT_EQ(p.all(), c.written);
  EXPECT_EQ(p.pasted, c.rc == BRIVANT_SUCCESS && !c.written.empty());
  EXPECT_EQ(p.asked, std::vector<std::string>{"text/plain"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Paste,
    testing::Values(
        Case{"LineBreakIsUnsafe", "ls\n", false, 0, BRIVANT_UNSAFE_PASTE, ""},
        Case{"CarriageReturnIsUnsafe", "ls\r", false, 0, BRIVANT_UNSAFE_PASTE, ""},
        Case{"AllowedLineBreakBecomesCr", "ls\n", false, 1, BRIVANT_SUCCESS, "ls\r"},
        Case{"BracketedKeepsLf", "a\nb", true, 0, BRIVANT_SUCCESS, "\x1b[200~a\nb\x1b[201~"},
        Case{"BracketEndIsUnsafe", "x\x1b[201~y", true, 0, BRIVANT_UNSAFE_PASTE, ""},
        Case{"AllowedBracketEndIsBlanked", "x\x1b[201~", true, 1, BRIVANT_SUCCESS,
             "\x1b[200~x [201~\x1b[201~"},
        Case{"BracketEndUnsafeWithoutBracketsToo", "\x1b[201~", false, 0, BRIVANT_UNSAFE_PASTE, ""},
        Case{"BelStays",
             "a\x07"
             "b",
             false, 0, BRIVANT_SUCCESS,
             "a\x07"
             "b"},
        Case{"ControlBytesBlanked",
             std::string("a\x03\x00\x7f\x1b"
                         "b",
                         6),
             false, 0, BRIVANT_SUCCESS, "a    b"},
        Case{"HighBytesAndTabStay", "\t\xc3\xa9", false, 0, BRIVANT_SUCCESS, "\t\xc3\xa9"},
        Case{"Empty", "", false, 0, BRIVANT_SUCCESS, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PasteOptions, ChecksAndNothingToDeliver) {
  Paster p;
  p.data = "x";
  EXPECT_EQ(p.paste({"image/png", "Text/Plain"}), BRIVANT_SUCCESS);
  EXPECT_FALSE(p.pasted);
  EXPECT_TRUE(p.asked.empty());
  EXPECT_EQ(p.paste({"UTF8_STRING"}, 0, 2), BRIVANT_INVALID_VALUE);
  p.read_ok = false;
  EXPECT_EQ(p.paste({"STRING"}), BRIVANT_READ_FAILED);
  EXPECT_TRUE(p.writes.empty());
  BrivantPasteOptions o{};
  o.size = 48;
  EXPECT_EQ(brivant_terminal_paste(p.t, &o, nullptr), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_terminal_paste(nullptr, &o, nullptr), BRIVANT_INVALID_VALUE);
  o.size = 64;  // larger records are accepted
  EXPECT_EQ(brivant_terminal_paste(p.t, &o, nullptr), BRIVANT_SUCCESS);
  BrivantString mime{reinterpret_cast<const uint8_t*>("TEXT"), 4};
  o.mime_types = &mime;
  o.mime_type_count = 1;
  EXPECT_EQ(brivant_terminal_paste(p.t, &o, nullptr), BRIVANT_INVALID_VALUE);  // no read
  brivant_terminal_set(p.t, BRIVANT_TERMINAL_OPT_WRITE_PTY, nullptr);
  p.asked.clear();
  EXPECT_EQ(p.paste({"TEXT"}), BRIVANT_INVALID_VALUE);
  EXPECT_TRUE(p.asked.empty());
}

TEST(PasteOptions, LongPasteInSeveralWrites) {
  Paster p;
  p.data = std::string(10000, 'a');
  EXPECT_EQ(p.paste({"text/plain"}), BRIVANT_SUCCESS);
  ASSERT_EQ(p.writes.size(), 3u);
  for (auto& w : p.writes) EXPECT_LE(w.size(), 4096u);
  EXPECT_EQ(p.all(), p.data);
}

void noRead(BrivantTerminal*, void*, const BrivantClipboardReadRequest*) {}

TEST(PasteEvent, AnnouncesWithAOneShotGrant) {
  Paster p;
  p.data = "secret";
  brivant_terminal_set(p.t, BRIVANT_TERMINAL_OPT_CLIPBOARD_READ,
                       reinterpret_cast<const void*>(&noRead));
  p.mode(5522, true);
  EXPECT_EQ(p.paste({"text/plain", "image/png"}), BRIVANT_SUCCESS);
  EXPECT_TRUE(p.pasted);
  EXPECT_TRUE(p.asked.empty());  // the program reads the data itself
  auto& grants = brivant::terminal::c::terminal::fromC(p.t)->handler().clipboard_grants;
  ASSERT_EQ(grants.size(), 1u);
  const auto& g = grants.items()[0];
  EXPECT_TRUE(g.read && g.one_shot && !g.write);
  const std::string pw(g.password.begin(), g.password.end());
  EXPECT_EQ(pw.size(), 22u);
  EXPECT_EQ(pw.find_first_not_of("23456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ"),
            std::string::npos);
  const std::string all = p.all();
  const std::string head = "\x1b]5522;type=read:status=";
  // "text/plain image/png\n" in base64.
  const std::string list = "dGV4dC9wbGFpbiBpbWFnZS9wbmcK";
  ASSERT_EQ(all.find(head + "OK:pw="), 0u);
  EXPECT_NE(all.find(head + "DATA:mime=Lg==:pw="), std::string::npos);
  EXPECT_NE(all.find(";" + list + "\x1b\\"), std::string::npos);
  EXPECT_NE(all.find(head + "DONE:pw="), std::string::npos);
  // With source 1 the text is pasted.
  p.writes.clear();
  EXPECT_EQ(p.paste({"text/plain"}, 0, 1), BRIVANT_SUCCESS);
  EXPECT_EQ(p.all(), "secret");
}

// Every name keeps its place in the announced list, empty ones too.
TEST(PasteEvent, AnnouncesEveryNameInItsPlace) {
  const struct {
    std::vector<std::string_view> mimes;
    std::string list;  // the joined names in base64
  } cases[] = {
      {{"", "text/plain"}, "IHRleHQvcGxhaW4K"},  // " text/plain\n"
      {{"text/plain", ""}, "dGV4dC9wbGFpbiAK"},  // "text/plain \n"
      {{"", ""}, "IAo="},                        // " \n"
  };
  for (const auto& c : cases) {
    Paster p;
    brivant_terminal_set(p.t, BRIVANT_TERMINAL_OPT_CLIPBOARD_READ,
                         reinterpret_cast<const void*>(&noRead));
    p.mode(5522, true);
    EXPECT_EQ(p.paste(c.mimes), BRIVANT_SUCCESS);
    EXPECT_NE(p.all().find(";" + c.list + "\x1b\\"), std::string::npos) << c.list;
  }
}

}  // namespace
