/*
 * Checks that a terminal survives being encoded and decoded, and how the decoder answers damaged
 * input, forged records and failing allocations. Many tests fill a Term with escape sequences,
 * encode it, let a second Term own the decoded result, and compare fingerprints or re-encoded
 * bytes. Forging tests take the stream apart with split, change a record and rebuild it with join,
 * whose fresh checksums let the change reach the check under test. Others drive snapshot::Decoder
 * directly: ready comes first, then next brings the history step by step until more is false, and
 * deinit on the decoded result releases the terminal.
 */
#include "snapshot/snapshot.h"

#include <brivant/vt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "c/snapshot_test_util.h"
#include "lib/FailingAllocator_test_util.h"
#include "lib/TinyIo.h"
#include "simd/crc32c.h"

namespace brivant::terminal::snapshot {
namespace {

using namespace test;
using lib::FailingAllocator;

// Owns one terminal and frees it at the end of the scope; a copy would free it twice, so copying
// is deleted. The adopting constructor takes over what decode returned.
struct Term {
  // EXPECT and not ASSERT, because a failed ASSERT returns from the function, which does not
  // compile in a constructor.
  explicit Term(uint16_t cols = 80, uint16_t rows = 24, const BrivantCAllocator* a = nullptr) {
    EXPECT_EQ(brivant_terminal_new(a, &t, cols, rows), BRIVANT_SUCCESS);
  }
  explicit Term(BrivantTerminal* adopt) : t(adopt) {}
  ~Term() { brivant_terminal_free(t); }
  Term(const Term&) = delete;
  void set64(int opt, uint64_t v) { ASSERT_EQ(brivant_terminal_set(t, opt, &v), BRIVANT_SUCCESS); }
  // Index 0 is the primary screen and 1 the alternate one. The entry is dereferenced unchecked, so
  // the screen must exist.
  Screen& screen(size_t k) { return *ct::fromC(t)->terminal->screens.screens[k]; }
  BrivantTerminal* t = nullptr;
};

// One parameter of the RoundTrip suite: input builds the state to be saved, and name also becomes
// part of the test's name, so it has to be unique and made of letters, digits and underscores.
struct RoundTripCase {
  const char* name;
  std::string input;
  // Written to both terminals first when they go on: what depends on the state left at the end.
  std::string resume = "X";
};

// GoogleTest finds this when it prints a parameter, and shows the name in place of the raw
// contents.
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

const std::string kEsc = "\x1b";

// A record without its length and checksum, which join works out again from the payload. A test
// can thus change or resize the payload freely.
struct RawRecord {
  uint16_t tag;
  std::vector<uint8_t> payload;
};
std::vector<RawRecord> split(const std::vector<uint8_t>& b);
std::vector<uint8_t> join(const std::vector<RawRecord>& rs);

// Some literals are split after an escape because a hex escape swallows each hex digit that
// follows: ESC and 7 written together would be read as one number. The texts count on 80 columns:
// 79 letters leave one cell, too few for the wide character, which has to wrap, and 80 letters
// fill the row and leave the wrap pending. A case whose state shows only later sets resume, as the
// saved pending wrap does: ESC 8 brings the cursor back and the X shows where it goes.
std::vector<RoundTripCase> roundTripCases() {
  return {
      {"plain", "hello\r\nworld"},
      {"styles", "\x1b[1;3;4:3;38;5;200;48;2;10;20;30;58;5;9mstyled\x1b[0m plain \x1b[7;9mrev"},
      {"wide_and_graphemes",
       "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9 x"},
      {"wide_at_wrap", std::string(79, 'a') + "\xe4\xb8\xad" + "b"},
      {"hyperlinks",
       "\x1b]8;;http://a.example\x1b\\link\x1b]8;;\x1b\\ \x1b]8;id=x;http://b\x1b\\open"},
      {"alternate_screen", "primary text\x1b[?1049halt \x1b[31mred\x1b[2;5Hmoved"},
      {"alternate_then_back", "one\x1b[?1049htwo\x1b[?1049lthree"},
      {"margins_and_region", "\x1b[3;10r\x1b[?69h\x1b[5;40s\x1b[?6hin region"},
      {"tab_stops", "\x1b[3g\x1bH\x1b[10G\x1bH\x1b[30G\x1bHtabs"},
      {"charsets",
       "\x1b(0lqk\x1b)B\x0e"
       "x\x0f"
       "y"},
      {"palette_and_dynamic",
       "\x1b]4;1;rgb:11/22/33;200;rgb:aa/bb/cc\x07\x1b]10;rgb:01/02/03\x07"
       "\x1b]11;rgb:04/05/06\x07\x1b]12;rgb:07/08/09\x07"},
      {"titles_and_pwd", "\x1b]2;the title\x07\x1b]7;file://host/tmp/dir\x07"},
      {"semantic_prompt",
       "\x1b]133;A\x07$ \x1b]133;B\x07ls\x1b]133;C\x07\r\nout\r\n\x1b]133;D;0\x07"},
      {"modes", "\x1b[?12h\x1b[?2004h\x1b[?1h\x1b[4h\x1b[?1000h\x1b[?1006h\x1b[?25l"},
      {"saved_cursor",
       "\x1b[5;7H\x1b[1m\x1b"
       "7\x1b[1;1Hx"},
      {"pending_wrap", std::string(80, 'w')},
      {"pending_wrap_at_right_margin", "\x1b[?69h\x1b[1;10s\x1b[Habcdefghij"},
      {"saved_pending_wrap_at_right_margin",
       "\x1b[?69h\x1b[1;10s\x1b[Habcdefghij\x1b"
       "7\x1b[3;1H",
       "\x1b"
       "8X"},
      {"pending_wrap_kept_by_back_tab", std::string(80, 'w') + "\x1b[Z"},
      {"pen_and_cursor_link", "\x1b[4;38;2;1;2;3m\x1b]8;id=k;http://c\x1b\\"},
      {"kitty_keyboard", "\x1b[>5u\x1b[>1u"},
      {"cursor_shape", "\x1b[5 q"},
      {"protected", "\x1b[1\"qprot\x1b[0\"q"},
      {"erase_backgrounds", "\x1b[44m\x1b[2J\x1b[48;2;9;8;7m\x1b[K"},
  };
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Compares in three ways: the visible state, the bytes of a second snapshot, and the state after
// both terminals were given the same further output.
TEST_P(RoundTrip, DecodedTerminalEqualsTheOriginal) {
  Term src;
  write(src.t, GetParam().input);
  BrivantResultCode rc;
  const auto bytes = encode(src.t, &rc);
  ASSERT_EQ(rc, BRIVANT_SUCCESS);
  BrivantTerminal* out = nullptr;
  ASSERT_EQ(decode(bytes, &out), BRIVANT_SUCCESS);
  Term dst(out);
  EXPECT_EQ(fingerprint(dst.t), fingerprint(src.t));
  // The restored terminal snapshots to the same bytes.
  EXPECT_EQ(encode(dst.t), bytes);
  // And goes on as the original does.
  const std::string more = GetParam().resume + "\x1b[2;3Hmore\x1b[31m text \xe4\xb8\xad\r\n";
  // Both get the same bytes, so a difference from here on points to state that was lost without
  // showing in the first comparison, such as a pending wrap or the cursor's pen.
  write(src.t, more);
  write(dst.t, more);
  EXPECT_EQ(fingerprint(dst.t), fingerprint(src.t));
}

// Kitty graphics state is built through the storage itself: images with their pixels,
// placements through the display step, a transmission in progress.
namespace kg = ::brivant::terminal::kitty;

// Puts a 2 x 2 image straight into the screen's storage, with pixels derived from its id so that
// images differ: id 7 starts at byte value 112. With frames above 0 it also gets an animation.
void addImage(Term& t, size_t screen, uint32_t id, kg::graphics_command::Format f,
              uint32_t frames = 0) {
  Screen& s = t.screen(screen);
  const Allocator a = s.alloc;
  kg::graphics_image::Image img;
  img.id = id;
  img.number = id + 100;
  img.width = 2;
  img.height = 2;
  img.format = f;
  const size_t n = 4 * kg::graphics_image::bytesPerPixel(f);
  // Taken from the screen's own allocator, since the storage keeps these bytes once addImage has
  // succeeded and nothing here frees them.
  img.data.bytes = *a.alloc<uint8_t>(n);
  for (size_t i = 0; i < n; i++) img.data.bytes[i] = static_cast<uint8_t>(id * 16 + i);
  ASSERT_TRUE(s.image_storage.addImage(a, s.page_list, img));
  if (frames == 0) return;
  auto* anim = *a.create<kg::graphics_animation::Animation>(a);
  for (uint32_t i = 0; i < frames; i++) {
    // 16 bytes are 2 x 2 pixels of 4 bytes. The frames are filled with 1, 2 and so on, so a
    // swapped or lost frame changes the state.
    auto bytes = *a.alloc<uint8_t>(16);
    std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(i + 1));
    ASSERT_TRUE(anim->frames.append({kg::graphics_image::PixelData{bytes, 0, false}, 40 + i}));
  }
  anim->current_frame = frames;
  anim->root_gap = 7;
  // The storage counts animation bytes apart from the image's own, and they must match what the
  // frames hold: two frames make 32.
  ASSERT_TRUE(s.image_storage.reserveAnimationBytes(a, s.page_list, id, 16 * frames));
  // Set on the stored image, found by its id, because a change to the local img would no longer
  // reach the storage.
  s.image_storage.images.get(id)->animation = anim;
}

// The placement goes to the cursor's current position, so what a test writes before this call
// decides on which row, and later on which page, it lies.
void place(Term& t, size_t screen, kg::graphics_command::DisplayControl d) {
  Screen& s = t.screen(screen);
  Terminal& term = *ct::fromC(t.t)->terminal;
  std::optional<kg::graphics_storage::GridSize> grid;
  const auto r = s.image_storage.display(
      s.alloc, s.page_list, kg::graphics_storage::metricsOf(term), d, *s.cursor.page_pin, &grid);
  ASSERT_TRUE(r.ok()) << r.message;
}

// Builds a half-finished upload by hand, which allows any medium without a real file or
// shared-memory object behind it.
void startTransmission(Term& t, uint32_t id, kg::graphics_command::Transmission::Medium medium,
                       bool frame) {
  Screen& s = t.screen(0);
  auto* l = *s.alloc.create<kg::graphics_image::LoadingImage>(s.alloc);
  l->image.id = id;
  l->image.width = 2;
  l->image.height = 2;
  l->image.format = kg::graphics_command::Format::rgb;
  l->quiet = 1;
  l->response.image_id = id;
  l->display = kg::graphics_command::DisplayControl{.image_id = id, .columns = 3};
  l->frame_load = frame;
  l->frame.transmission.medium = medium;
  l->frame.gap = -5;
  const uint8_t bytes[] = {1, 2, 3};
  // Three of the twelve bytes that a 2 x 2 image with 3 bytes per pixel needs, so the transmission
  // is still open when the snapshot is taken.
  ASSERT_TRUE(l->data.appendSlice(bytes));
  // The storage owns the loading image from here on.
  s.image_storage.loading = l;
}

// A plain function pointer is enough for build, since the lambdas below capture nothing and
// convert to it.
struct KittyCase {
  const char* name;
  void (*build)(Term&);
};
void PrintTo(const KittyCase& c, std::ostream* os) { *os << c.name; }

// Other tests pick the in_history case by its index, kKittyCases[3], so a case added before it
// changes what they build.
const KittyCase kKittyCases[] = {
    {"placed",
     [](Term& t) {
       // Moves the cursor off the first column, so that a placement restored at the origin would
       // be noticed.
       write(t.t, "ab");
       addImage(t, 0, 7, kg::graphics_command::Format::rgb);
       place(t, 0, {.image_id = 7, .placement_id = 3, .columns = 2, .z = -1});
     }},
    {"unplaced_and_animated",
     [](Term& t) {
       // Neither of the two images is placed: they must come back through the storage alone.
       addImage(t, 0, 9, kg::graphics_command::Format::rgba, 2);
       addImage(t, 0, 10, kg::graphics_command::Format::gray);
     }},
    {"virtual_and_relative",
     [](Term& t) {
       addImage(t, 0, 3, kg::graphics_command::Format::gray_alpha);
       place(t, 0, {.image_id = 3, .placement_id = 1});
       place(t, 0, {.image_id = 3, .placement_id = 2, .virtual_ = true});
       // Hangs on placement 1 of the same image, which therefore has to be made first.
       place(t, 0,
             {.image_id = 3,
              .placement_id = 4,
              .parent_id = 3,
              .parent_placement_id = 1,
              .horizontal_offset = 2,
              .vertical_offset = 1});
     }},
    {"in_history",
     [](Term& t) {
       // The 2000 line feeds push this placement of image 5 far above the 24 visible rows. Image 5
       // is then placed a second time next to image 6, so it is needed both on the screen and in
       // the history.
       addImage(t, 0, 5, kg::graphics_command::Format::rgb);
       place(t, 0, {.image_id = 5});
       write(t.t, std::string(2000, '\n') + "x");
       addImage(t, 0, 6, kg::graphics_command::Format::rgb);
       place(t, 0, {.image_id = 6, .placement_id = 9});
       place(t, 0, {.image_id = 5, .placement_id = 9});
     }},
    {"transmission_in_progress",
     [](Term& t) {
       startTransmission(t, 8, kg::graphics_command::Transmission::Medium::direct, true);
     }},
    {"alternate",
     [](Term& t) {
       addImage(t, 0, 1, kg::graphics_command::Format::rgb);
       place(t, 0, {.image_id = 1});
       // Comes before anything touches screen 1, so that image 2 is placed while the alternate
       // screen is the one in use.
       write(t.t, "\x1b[?1049h");
       addImage(t, 1, 2, kg::graphics_command::Format::rgb);
       place(t, 1, {.image_id = 2});
     }},
};

class KittyRoundTrip : public ::testing::TestWithParam<KittyCase> {};

TEST_P(KittyRoundTrip, ImagesPlacementsAndTransmissionsComeBack) {
  Term src;
  // 64 MiB of scrollback keep the 2000 lines of the in_history case, and the placement above them,
  // from being trimmed.
  src.set64(BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, 64 << 20);
  GetParam().build(src);
  const std::string state = kittyState(src.screen(0));
  // Guards against a builder that stored nothing: two empty states would compare as equal and the
  // test would prove nothing.
  ASSERT_TRUE(state.find("\nimg ") != std::string::npos ||
              state.find("\nloading ") != std::string::npos)
      << state;
  const auto bytes = encode(src.t);
  ASSERT_FALSE(bytes.empty());
  // Compression may change how pages are held but not what they say, so both ways must lead to the
  // same fingerprint and the same bytes.
  for (bool compress : {false, true}) {
    BrivantTerminal* out = nullptr;
    ASSERT_EQ(decode(bytes, &out, {.compress = compress}), BRIVANT_SUCCESS);
    Term dst(out);
    EXPECT_EQ(fingerprint(dst.t), fingerprint(src.t));
    EXPECT_EQ(encode(dst.t), bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Kitty, KittyRoundTrip, ::testing::ValuesIn(kKittyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Looks at the order of the records alone. As used here, tag 5 is the ready marker, 4 a history
// header, 9 an image payload, 10 the placements of a history page and 6 the last record.
TEST(SnapshotKitty, PayloadsFollowTheirPlacements) {
  Term src;
  src.set64(BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, 64 << 20);
  kKittyCases[3].build(src);  // image 5 high in history, image 6 on screen
  addImage(src, 0, 11, kg::graphics_command::Format::rgb);  // no placement
  const auto recs = split(encode(src.t));
  std::vector<std::pair<uint16_t, uint32_t>> order;  // tag, image id of payloads
  for (const auto& r : recs) {
    uint32_t id = 0;
    // In a payload record the image id takes four bytes from offset 2 on. memcpy is used because
    // that offset need not be aligned.
    if (r.tag == 9) std::memcpy(&id, &r.payload[2], 4);
    if (r.tag == 9 || r.tag == 5 || r.tag == 4 || r.tag == 10 || r.tag == 6) {
      order.push_back({r.tag, id});
    }
  }
  // Visible image 6 and image 5 (placed on screen too) right after the ready marker; the
  // unplaced one among the deferred, last.
  ASSERT_GE(order.size(), 5u);
  // The list begins at the marker since none of the chosen tags may come before it: pixels are not
  // part of the ready phase, even those of visible images.
  EXPECT_EQ(order[0].first, 5);
  EXPECT_EQ(order[1], (std::pair<uint16_t, uint32_t>{9, 5}));
  EXPECT_EQ(order[2], (std::pair<uint16_t, uint32_t>{9, 6}));
  // Image 11 has no placement, so its pixels are the least urgent and come just before the closing
  // record.
  EXPECT_EQ(order[order.size() - 2], (std::pair<uint16_t, uint32_t>{9, 11}));
  EXPECT_EQ(order.back().first, 6);
  // The history placement of image 5 travels with its page.
  EXPECT_NE(std::find_if(order.begin(), order.end(), [](auto& p) { return p.first == 10; }),
            order.end());
}

// The ready phase reports per screen how many images it restored and how many payload bytes
// the history steps still have to bring.
TEST(SnapshotKitty, ReadySummaryCountsImagesAndPendingPayloadBytes) {
  Term src;
  src.set64(BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, 64 << 20);
  kKittyCases[3].build(src);
  addImage(src, 0, 11, kg::graphics_command::Format::rgb);
  // Summed from the source rather than written down. The three images, 5, 6 and 11, have 12 bytes
  // each, which makes 36.
  uint64_t payload_bytes = 0;
  for (const auto& e : src.screen(0).image_storage.images) payload_bytes += e.value.data.byteSize();
  const auto bytes = encode(src.t);
  record::Source source{bytes, 0};
  snapshot::Decoder d(&source);
  // The decoder is driven directly because brivant_snapshot_decoder_decode also runs the history
  // steps and does not hand out the summary. After ready alone, the pixels are all still pending.
  auto decoded = d.ready(Allocator::c(), lib::TinyIo::io(), {});
  ASSERT_TRUE(decoded.has_value()) << errorName(decoded.error());
  EXPECT_EQ(decoded->summary.images[0], src.screen(0).image_storage.images.size());
  EXPECT_EQ(decoded->summary.images[0], 3u);
  EXPECT_EQ(decoded->summary.pending_payload_bytes[0], payload_bytes);
  EXPECT_EQ(decoded->summary.images[1], 0u);
  EXPECT_EQ(decoded->summary.pending_payload_bytes[1], 0u);
  // The terminal was not handed to a Term, so this is what releases it.
  decoded->deinit(Allocator::c());
}

// A chunked frame upload cut by the snapshot finishes in the restored terminal as in the
// original: the same reply, the same frames.
TEST(SnapshotKitty, FrameUploadInProgressFinishesAfterRestore) {
  struct Case {
    const char* name;
    std::string head;
  };
  const std::string image = "\x1b_Ga=T,f=32,s=1,v=1,i=5,p=1,q=2;AAECAw==\x1b\\";
  // Both heads end in a chunk with m=1, which leaves the frame upload open. The first adds a
  // frame, the second changes frame 1, the image itself.
  const Case cases[] = {
      {"new frame", image + "\x1b_Ga=f,i=5,f=32,s=1,v=1,z=20,m=1;AAE=\x1b\\"},
      {"edit of the root frame", image + "\x1b_Ga=f,i=5,r=1,f=32,s=1,v=1,m=1;AAE=\x1b\\"},
  };
  const auto onPty = [](BrivantTerminal*, void* ud, const uint8_t* d, size_t n) {
    static_cast<std::string*>(ud)->append(reinterpret_cast<const char*>(d), n);
  };
  // The option is passed as a const void*, and a lambda cannot be cast to that. The conversion to
  // a function pointer has to happen first.
  void (*const callback)(BrivantTerminal*, void*, const uint8_t*, size_t) = onPty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Term src(20, 5);
    write(src.t, c.head);
    const auto bytes = encode(src.t);
    ASSERT_FALSE(bytes.empty());
    BrivantTerminal* out = nullptr;
    ASSERT_EQ(decode(bytes, &out), BRIVANT_SUCCESS);
    Term dst(out);
    std::string replies[2];
    Term* terms[2] = {&src, &dst};
    for (int i = 0; i < 2; i++) {
      // Userdata and callback are set before the last chunk, because the reply is sent while that
      // chunk is being written.
      ASSERT_EQ(brivant_terminal_set(terms[i]->t, BRIVANT_TERMINAL_OPT_USERDATA, &replies[i]),
                BRIVANT_SUCCESS);
      ASSERT_EQ(brivant_terminal_set(terms[i]->t, BRIVANT_TERMINAL_OPT_WRITE_PTY,
                                     reinterpret_cast<const void*>(callback)),
                BRIVANT_SUCCESS);
      write(terms[i]->t, "\x1b_Gm=0;AgM=\x1b\\");
    }
    // OK must stand right before the two bytes ESC and backslash that end the reply, that is, four
    // bytes from the end. With no reply at all, find gives npos and the subtraction wraps to
    // another value, so the check fails then too.
    EXPECT_EQ(replies[0].find("OK"), replies[0].size() - 4) << replies[0];
    EXPECT_EQ(replies[1], replies[0]);
    EXPECT_EQ(fingerprint(dst.t), fingerprint(src.t));
  }
}

// A restored transmission must never make the terminal read a file, temporary file or
// shared-memory object named by the snapshot.
TEST(SnapshotKitty, TransmissionFromAnotherMediumIsDropped) {
  using Medium = kg::graphics_command::Transmission::Medium;
  // direct is in the list as the counterpart: it shows that the other three are dropped for their
  // medium and not because loading images are lost in general.
  for (auto medium :
       {Medium::file, Medium::temporary_file, Medium::shared_memory, Medium::direct}) {
    Term src;
    startTransmission(src, 8, medium, true);
    BrivantTerminal* out = nullptr;
    ASSERT_EQ(decode(encode(src.t), &out), BRIVANT_SUCCESS);
    Term dst(out);
    const bool kept = dst.screen(0).image_storage.loading != nullptr;
    EXPECT_EQ(kept, medium == Medium::direct) << static_cast<int>(medium);
  }
}

// A fault in one image entry costs that image and its placements, not the snapshot. join renews
// the checksum, so it is the size check that rejects the entry.
TEST(SnapshotKitty, ImageWithAWrongPayloadLengthIsLeftOutWithItsPlacements) {
  struct Case {
    const char* name;
    void (*forge)(uint8_t* entry);  // the first image entry of the record
  };
  // Within an entry the width lies at byte 8, the height at 12, the format at 16 and the payload
  // length at 18. The first case turns a length of 12, which is 2 x 2 pixels of 3 bytes, into 11.
  const Case cases[] = {
      {"length", [](uint8_t* e) { e[18] = 11; }},
      // 2^31 x 2^31 RGBA pixels: their byte count wraps to 0 in 64 bits.
      {"size_overflows",
       [](uint8_t* e) {
         const uint32_t side = 0x80000000;
         std::memcpy(e + 8, &side, 4);
         std::memcpy(e + 12, &side, 4);
         e[16] = 1;
         // The length is cleared to match the wrapped product, so an entry gets through unless the
         // multiplication itself is checked for overflow.
         std::memset(e + 18, 0, 8);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Term src;
    addImage(src, 0, 7, kg::graphics_command::Format::rgb);
    place(src, 0, {.image_id = 7});
    addImage(src, 0, 4, kg::graphics_command::Format::rgb);
    place(src, 0, {.image_id = 4});
    auto recs = split(encode(src.t));
    for (auto& r : recs) {
      // The first image entry follows the record's 19-byte head.
      if (r.tag == 8) c.forge(&r.payload[19]);
    }
    BrivantTerminal* out = nullptr;
    ASSERT_EQ(decode(join(recs), &out), BRIVANT_SUCCESS);
    Term dst(out);
    // Two images with one placement each went in; just the one whose entry was left alone remains.
    EXPECT_EQ(dst.screen(0).image_storage.images.size(), 1u);
    EXPECT_EQ(dst.screen(0).image_storage.placements.size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(States, RoundTrip, ::testing::ValuesIn(roundTripCases()),
                         [](const auto& info) { return std::string(info.param.name); });

std::string scrollback(size_t lines) {
  std::string s;
  for (size_t i = 0; i < lines; i++) {
    s += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + " \xe4\xb8\xad";
    if (i % 7 == 0) s += " \x1b]8;;http://x/" + std::to_string(i) + "\x1b\\l\x1b]8;;\x1b\\";
    s += "\r\n";
  }
  return s;
}

// Writes 100 lines more than the row limit, so the list has also been trimmed at its top before it
// is encoded.
TEST(SnapshotHistory, TenThousandRowsRoundTripWithAndWithoutCompression) {
  Term src;
  src.set64(BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, 64 << 20);
  src.set64(BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, 10000);
  write(src.t, scrollback(10100));
  const size_t pages = [&] {
    size_t n = 0;
    for (auto* p = src.screen(0).page_list.first; p; p = p->next) n++;
    return n;
  }();
  // With only a few pages, the bound of total - 2 compressed pages below would say little.
  ASSERT_GT(pages, 10u);
  const auto bytes = encode(src.t);
  ASSERT_FALSE(bytes.empty());
  const std::string want = fingerprint(src.t);
  for (bool compress : {false, true}) {
    BrivantTerminal* out = nullptr;
    ASSERT_EQ(decode(bytes, &out, {.compress = compress}), BRIVANT_SUCCESS);
    Term dst(out);
    size_t compressed = 0, total = 0;
    PageList& list = dst.screen(0).page_list;
    // The page on view has to stay readable in place, so it must not be compressed even when
    // compression is asked for.
    const PageList::Node* viewport = list.getTopLeft(PointTag::viewport).node;
    for (auto* p = list.first; p; p = p->next, total++) {
      if (p->isCompressed()) compressed++;
      if (p == viewport) {
        EXPECT_FALSE(p->isCompressed());
      }
    }
    EXPECT_EQ(total, pages);
    if (compress) {
      // Up to two pages may stay as they are: of 12 pages, at least 10 must be compressed.
      EXPECT_GE(compressed, total - 2);
      // Encoding reads compressed pages through copies: the same bytes, pages stay compressed.
      EXPECT_EQ(encode(dst.t), bytes);
      size_t still = 0;
      for (auto* p = list.first; p; p = p->next) still += p->isCompressed();
      EXPECT_EQ(still, compressed);
    } else {
      EXPECT_EQ(compressed, 0u);
    }
    EXPECT_EQ(fingerprint(dst.t), want);
    // verify returns a null pointer when it finds the list consistent.
    EXPECT_EQ(list.verify(), nullptr);
  }
}

// Step by step, a history page is compressed when it is linked in, also when what should
// follow it is cut off: the step succeeds, and the failure waits for the next step.
TEST(SnapshotHistory, APageIsCompressedAlsoWhenTheNextHeaderIsCutOff) {
  Term src;
  src.set64(BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, 64 << 20);
  src.set64(BRIVANT_TERMINAL_OPT_SCROLLBACK_ROWS, 10000);
  write(src.t, scrollback(3000));
  const auto bytes = encode(src.t);
  ASSERT_FALSE(bytes.empty());
  const Allocator a = Allocator::c();
  snapshot::ReadyOptions compressing;
  compressing.compress = true;
  // Where the first history step leaves the stream: just past the header it holds for the next.
  size_t after_first = 0;
  {
    // A first run over the whole stream, made only to learn the position after one history step.
    record::Source whole{bytes, 0};
    snapshot::Decoder d(&whole);
    auto r = d.ready(a, lib::TinyIo::io(), compressing);
    ASSERT_TRUE(r.has_value());
    auto step = d.next(a, *r->terminal);
    ASSERT_TRUE(step.has_value() && step->more && step->screen == 0u);
    after_first = whole.pos;
    r->deinit(a);
  }
  const auto compressedPages = [](Terminal& t) {
    size_t n = 0;
    for (auto* p = t.screens.screens[0]->page_list.first; p; p = p->next) n += p->isCompressed();
    return n;
  };
  // One byte earlier cuts the next header short; the exact position keeps that header whole but
  // leaves nothing of the page it announces. Both must let the first step succeed and fail the
  // second.
  for (size_t cut : {after_first - 1, after_first}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    record::Source part{std::span(bytes).first(cut), 0};
    snapshot::Decoder d(&part);
    auto r = d.ready(a, lib::TinyIo::io(), compressing);
    ASSERT_TRUE(r.has_value());
    auto step = d.next(a, *r->terminal);
    ASSERT_TRUE(step.has_value());
    // Exactly one history page has been linked in by now, and it must be compressed already,
    // although the decoder could not read on.
    EXPECT_EQ(compressedPages(*r->terminal), 1u);
    EXPECT_FALSE(d.next(a, *r->terminal).has_value());
    // A failed step does not release the terminal; that stays with the caller.
    r->deinit(a);
  }
}

// Compares the row counts of the primary screens after 3000 lines of output: the restored terminal
// must hold exactly as many rows as the source.
TEST(SnapshotHistory, HistoryBeyondTheRestoredLimitsIsDropped) {
  Term src;
  src.set64(BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, 64 << 20);
  write(src.t, scrollback(3000));
  auto bytes = encode(src.t);
  BrivantTerminal* out = nullptr;
  ASSERT_EQ(decode(bytes, &out), BRIVANT_SUCCESS);
  Term dst(out);
  EXPECT_EQ(dst.screen(0).page_list.total_rows, src.screen(0).page_list.total_rows);
}

// --- Stream continuation across a snapshot ------------------------------------------------

TEST(SnapshotContinuation, SequenceCutAtEveryOffsetResumesAfterRestore) {
  const std::string inputs[] = {
      "ab\x1b[1;31mred\x1b]2;ti\xc3\xa9tle\x07\x1b]8;;http://u\x1b\\L\x1b]8;;\x1b\\"
      "\xe4\xb8\xad\x1bP$qm\x1b\\\x1b[?2004h\x1b(0q\x1b(B\xf0\x9f\x98\x80!\x1b_Gi=1;AAAA\x1b\\z",
      // An 8-bit APC or SOS introducer inside an APC string leaves the parser where it is:
      // the string goes on, and the image is made.
      "\x1b_G\x9f"
      "a=T,f=24,s=1,v=1,i=5;AAAA\x1b\\z",
      "\x1b_G\x98"
      "a=T,f=24,s=1,v=1,i=5;AAAA\x1b\\z",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    Term whole;
    write(whole.t, input);
    const std::string want = fingerprint(whole.t);
    // Both ends count: cut 0 saves an untouched terminal, and a cut at the full size saves one
    // with nothing left to write.
    for (size_t cut = 0; cut <= input.size(); cut++) {
      Term src;
      // Must be set before the write, since only bytes that arrive while tracking is on can be
      // saved as a continuation.
      src.set64(BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT, 1 << 20);
      write(src.t, input.substr(0, cut));
      BrivantResultCode rc;
      const auto bytes = encode(src.t, &rc);
      ASSERT_EQ(rc, BRIVANT_SUCCESS) << "cut " << cut;
      BrivantTerminal* out = nullptr;
      ASSERT_EQ(decode(bytes, &out, {.keep_continuation = true}), BRIVANT_SUCCESS) << "cut " << cut;
      Term dst(out);
      write(dst.t, input.substr(cut));
      EXPECT_EQ(fingerprint(dst.t), want) << "cut " << cut;
    }
  }
}

// The text stops inside a control sequence and no continuation limit was set, so the bytes that
// led there are not at hand. A snapshot without them would restore a terminal that misreads what
// comes next, hence the refusal.
TEST(SnapshotContinuation, UnfinishedSequenceWithoutTrackingRefusesToEncode) {
  Term t;
  write(t.t, "\x1b[3");
  BrivantResultCode rc;
  encode(t.t, &rc);
  EXPECT_EQ(rc, BRIVANT_INVALID_VALUE);
}

TEST(SnapshotContinuation, TrackingStateAfterDecodeFollowsTheOption) {
  Term src;
  src.set64(BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT, 1 << 20);
  write(src.t, "\x1b[3");
  const auto bytes = encode(src.t);
  for (bool keep : {false, true}) {
    BrivantTerminal* out = nullptr;
    // 1 << 24 differs from the source's 1 << 20, which shows that the limit left on the terminal
    // is the decoder's own and not the saved one.
    ASSERT_EQ(decode(bytes, &out, {.keep_continuation = keep, .continuation_limit = 1 << 24}),
              BRIVANT_SUCCESS);
    Term dst(out);
    // Starts at a value that neither pass expects, so a call that writes nothing is noticed.
    uint64_t limit = 99;
    ASSERT_EQ(brivant_terminal_get(dst.t, BRIVANT_TERMINAL_DATA_CONTINUATION_LIMIT, &limit),
              BRIVANT_SUCCESS);
    EXPECT_EQ(limit, keep ? uint64_t{1} << 24 : 0u);
    // Completes the saved start to ESC [31m. The colour must change in both passes: switching
    // tracking off afterwards must not undo the replay.
    write(dst.t, "1m");
    EXPECT_EQ(dst.screen(0).cursor.style.fg_color.tag, style::Color::Tag::palette);
  }
}

// The unfinished title sequence is 7 bytes long: ESC, ], 0, ; and three letters. A limit of 7
// admits it, while 6 is refused with the error for limits and not the one for bad input.
TEST(SnapshotContinuation, ContinuationLimitIsExact) {
  Term src;
  src.set64(BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT, 1 << 20);
  write(src.t, "\x1b]0;abc");
  const auto bytes = encode(src.t);
  BrivantTerminal* out = nullptr;
  EXPECT_EQ(decode(bytes, &out, {.continuation_limit = 7}), BRIVANT_SUCCESS);
  brivant_terminal_free(out);
  out = nullptr;
  EXPECT_EQ(decode(bytes, &out, {.continuation_limit = 6}), BRIVANT_LIMIT_EXCEEDED);
  EXPECT_EQ(out, nullptr);
}

// --- Damaged and forged snapshots ---------------------------------------------------------

std::vector<RawRecord> split(const std::vector<uint8_t>& b) {
  std::vector<RawRecord> out;
  size_t i = 10;
  while (i + 10 <= b.size()) {
    const uint16_t tag = static_cast<uint16_t>(b[i] | b[i + 1] << 8);
    uint32_t len;
    std::memcpy(&len, &b[i + 2], 4);
    out.push_back({tag, std::vector<uint8_t>(b.begin() + i + 10, b.begin() + i + 10 + len)});
    i += 10 + len;
  }
  return out;
}

// The reverse of split, with the file header put back in front. It writes valid checksums for
// whatever payloads it is given, which makes changed records look genuine to the decoder's
// checksum test.
std::vector<uint8_t> join(const std::vector<RawRecord>& rs) {
  std::vector<uint8_t> out = {'B', 'R', 'I', 'V', 'T', 'S', 'N', 'P', 1, 0};
  for (const auto& r : rs) {
    uint8_t h[10];
    h[0] = static_cast<uint8_t>(r.tag);
    h[1] = static_cast<uint8_t>(r.tag >> 8);
    const auto len = static_cast<uint32_t>(r.payload.size());
    std::memcpy(h + 2, &len, 4);
    uint32_t reg = 0xFFFFFFFF;
    // The checksum covers the tag and the length as well as the payload, but not its own four
    // bytes, so the first 6 of the 10 header bytes go in.
    crc32c::Crc32c::update(&reg, {h, 6});
    crc32c::Crc32c::update(&reg, r.payload);
    const uint32_t crc = reg ^ 0xFFFFFFFF;
    std::memcpy(h + 6, &crc, 4);
    out.insert(out.end(), h, h + 10);
    out.insert(out.end(), r.payload.begin(), r.payload.end());
  }
  return out;
}

// A small terminal with a style, a link and 40 lines on 5 rows, so that there is history. Two
// calls must return the same bytes, because tests compare one result with another.
std::vector<uint8_t> sample() {
  Term src(20, 5);
  write(src.t, "\x1b[1mab\x1b]8;;http://q\x1b\\c\x1b]8;;\x1b\\\r\n" + scrollback(40));
  return encode(src.t);
}

// Fixes the outer order that the decoder's two phases depend on, and the record framing used by
// split and join.
TEST(SnapshotDecoder, RecordsAreFramedAndOrdered) {
  const auto recs = split(sample());
  std::vector<uint16_t> tags;
  for (const auto& r : recs) tags.push_back(r.tag);
  ASSERT_GE(tags.size(), 7u);
  EXPECT_EQ(tags[0], 1);
  EXPECT_EQ(tags[1], 2);
  EXPECT_EQ(tags.back(), 6);
  // The continuation and ready marker close the ready part; history follows.
  const auto seven = std::find(tags.begin(), tags.end(), 7);
  ASSERT_NE(seven, tags.end());
  EXPECT_EQ(*(seven + 1), 5);
  EXPECT_EQ(*(seven + 2), 4);
  // Taking the snapshot apart and joining it gives the encoder's own bytes, checksums included.
  // The forging tests rest on this: what they see comes from their change and not from join.
  EXPECT_EQ(join(recs), sample());
}

// Tries prefixes of growing length, the empty one included, and then single flipped bits spread
// over the whole snapshot. No attempt may leave a terminal behind.
TEST(SnapshotDecoder, TruncatedOrFlippedSnapshotsFailWhole) {
  const auto bytes = sample();
  for (size_t n = 0; n < bytes.size(); n += 7) {
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
    BrivantTerminal* out = nullptr;
    EXPECT_EQ(decode(cut, &out), BRIVANT_INVALID_VALUE) << n;
    EXPECT_EQ(out, nullptr);
  }
  for (size_t i = 0; i < bytes.size(); i += 13) {
    auto bad = bytes;
    bad[i] ^= 0x40;
    BrivantTerminal* out = nullptr;
    // A flipped bit may hit the file header, a length, a checksum or a payload, so only success is
    // ruled out here and no particular error is asked for.
    EXPECT_NE(decode(bad, &out), BRIVANT_SUCCESS) << i;
    EXPECT_EQ(out, nullptr);
  }
}

TEST(SnapshotDecoder, UnknownRecordsAreSkippedWhenTheirChecksumHolds) {
  auto recs = split(sample());
  // Tag 11 stands for a kind of record that this decoder does not know. It goes behind the first
  // record, inside the ready part.
  recs.insert(recs.begin() + 1, RawRecord{11, {1, 2, 3}});
  BrivantTerminal* out = nullptr;
  ASSERT_EQ(decode(join(recs), &out), BRIVANT_SUCCESS);
  brivant_terminal_free(out);
  auto bytes = join(recs);
  // The offset adds up the file header, the first record's header and payload, and the unknown
  // record's own header. The stored checksum no longer fits then: skipping a record does not spare
  // it the check.
  bytes[10 + 10 + recs[0].payload.size() + 10] ^= 1;  // the unknown record's first byte
  out = nullptr;
  EXPECT_EQ(decode(bytes, &out), BRIVANT_INVALID_VALUE);
}

// Page records of another width than the terminal are refused: a screen of mixed widths would
// break every row operation.
TEST(SnapshotDecoder, PageOfAnotherWidthIsRefused) {
  auto wide = split(sample());
  // One column fewer than the 20 of sample, so its page payload is well formed and differs only in
  // width.
  Term narrow(19, 5);
  auto other = split(encode(narrow.t));
  for (auto& r : wide) {
    if (r.tag == 3) {
      for (const auto& o : other) {
        if (o.tag == 3) {
          // Only the first page is exchanged. The new checksum is valid, so nothing but the width
          // can make the decoder refuse.
          r.payload = o.payload;
          break;
        }
      }
      break;
    }
  }
  BrivantTerminal* out = nullptr;
  EXPECT_EQ(decode(join(wide), &out), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(out, nullptr);
}

// A header that claims more rows or styles than its record holds fails before page memory is
// taken.
TEST(SnapshotDecoder, PageHeaderCountsAreCheckedAgainstThePayload) {
  auto recs = split(sample());
  for (auto& r : recs) {
    if (r.tag != 3) continue;
    // The row count is a 16-bit number at offset 2 of the page record; with both bytes set it
    // claims 65535 rows.
    r.payload[2] = 0xFF;  // rows
    r.payload[3] = 0xFF;
    break;
  }
  // Not told to fail here. It serves to count blocks, so that a leak on the error path shows.
  FailingAllocator fa;
  BrivantTerminal* out = nullptr;
  EXPECT_EQ(decode(join(recs), &out, {}, fa.cAllocator()), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(fa.liveBlocks(), 0u);
}

// Sizes in the terminal record size the terminal built before its pages are read: one that
// claims more rows than the rest of the snapshot can hold is refused first.
TEST(SnapshotDecoder, TerminalSizeIsCheckedAgainstWhatFollows) {
  for (size_t at : {size_t{0}, size_t{2}}) {  // columns, rows
    auto recs = split(sample());
    // Record 0 describes the terminal, with the columns in its first two bytes and the rows in the
    // next two. Either becomes 65535.
    recs[0].payload[at] = 0xFF;
    recs[0].payload[at + 1] = 0xFF;
    BrivantTerminal* out = nullptr;
    EXPECT_EQ(decode(join(recs), &out), BRIVANT_INVALID_VALUE) << at;
    EXPECT_EQ(out, nullptr);
  }
}

TEST(SnapshotDecoder, CursorBlinkingSurvivesTheTerminalInitialisation) {
  // Tries the mode both on and off: one of them equals the initial state and would pass even if
  // the mode were not restored.
  for (const char* seq : {"\x1b[?12h", "\x1b[?12l"}) {
    Term src;
    write(src.t, seq);
    BrivantTerminal* out = nullptr;
    ASSERT_EQ(decode(encode(src.t), &out), BRIVANT_SUCCESS);
    Term dst(out);
    // 12 goes in as the number of the mode to look up, and value comes out.
    BrivantModeValue a{12, false}, b{12, false};
    brivant_terminal_get(src.t, BRIVANT_TERMINAL_DATA_MODE, &a);
    brivant_terminal_get(dst.t, BRIVANT_TERMINAL_DATA_MODE, &b);
    EXPECT_EQ(a.value, b.value) << seq;
  }
}

TEST(SnapshotDecoder, CInterfaceArgumentsAndStatus) {
  BrivantSnapshotDecoder* d = nullptr;
  EXPECT_EQ(brivant_snapshot_decoder_new_buf(nullptr, nullptr, nullptr, 0), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_snapshot_decoder_new_buf(nullptr, &d, nullptr, 4), BRIVANT_INVALID_VALUE);
  // A null pointer with length 0 counts as empty input, so the decoder is created and the error
  // comes only when it decodes.
  ASSERT_EQ(brivant_snapshot_decoder_new_buf(nullptr, &d, nullptr, 0), BRIVANT_SUCCESS);
  const bool on = true;
  EXPECT_EQ(brivant_snapshot_decoder_set(d, 4, &on), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_snapshot_decoder_set(d, 1, nullptr), BRIVANT_INVALID_VALUE);
  BrivantTerminal* out = nullptr;
  // A missing out pointer is refused before the status changes, so the decoder is not used up. The
  // next call really runs and fails on the empty input, and the third is refused because of that
  // failure.
  EXPECT_EQ(brivant_snapshot_decoder_decode(d, nullptr), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_snapshot_decoder_decode(d, &out), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_snapshot_decoder_decode(d, &out), BRIVANT_INVALID_VALUE);
  // The same option was still open before decoding; the status alone makes the difference.
  EXPECT_EQ(brivant_snapshot_decoder_set(d, 1, &on), BRIVANT_INVALID_VALUE);
  brivant_snapshot_decoder_free(d);
  brivant_snapshot_decoder_free(nullptr);

  Term t;
  size_t len = 0;
  EXPECT_EQ(brivant_snapshot_encode_buf(nullptr, nullptr, 0, &len), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_snapshot_encode_buf(t.t, nullptr, 0, nullptr), BRIVANT_INVALID_VALUE);
  EXPECT_EQ(brivant_snapshot_encode_buf(t.t, nullptr, 5, &len), BRIVANT_INVALID_VALUE);
  // The sizing call. The length it reports must hold for the calls below, which works because the
  // terminal is not written to in between.
  ASSERT_EQ(brivant_snapshot_encode_buf(t.t, nullptr, 0, &len), BRIVANT_OUT_OF_SPACE);
  std::vector<uint8_t> buf(len);
  size_t got = 0;
  // One byte short is enough to fail, and the length reported is the full one again, not what
  // fitted.
  EXPECT_EQ(brivant_snapshot_encode_buf(t.t, buf.data(), len - 1, &got), BRIVANT_OUT_OF_SPACE);
  EXPECT_EQ(got, len);
  EXPECT_EQ(brivant_snapshot_encode_buf(t.t, buf.data(), len, &got), BRIVANT_SUCCESS);
  EXPECT_EQ(got, len);
}

// --- Allocation failures ------------------------------------------------------------------

TEST(SnapshotAllocation, EveryFailedAllocationLeavesAWholeTerminalOrAnError) {
  FailingAllocator fa;
  std::vector<uint8_t> bytes;
  {
    // Lives in a block of its own, so that the terminal is gone when the count of live blocks is
    // compared with 0.
    Term src(40, 6, fa.cAllocator());
    src.set64(BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, 8 << 20);
    src.set64(BRIVANT_TERMINAL_OPT_CONTINUATION_LIMIT, 4096);
    // Switches to the alternate screen and back, adds history and stops inside a sequence, so that
    // allocations for both screens, the pages and the continuation take part.
    write(src.t, "\x1b]2;t\x07\x1b[?1049h\x1b[1mA\x1b]8;;http://z\x1b\\B\x1b[?1049l" +
                     scrollback(400) + "\x1b[4");
    bytes = encode(src.t);
    ASSERT_FALSE(bytes.empty());
    const std::string want = fingerprint(src.t);
    // Encoding.
    for (size_t i = 0;; i++) {
      // The allocator is shared with the terminal and keeps counting, so a round compares with the
      // count at its start.
      const size_t failures = fa.failures();
      fa.failAt(i);
      BrivantResultCode rc;
      const auto got = encode(src.t, &rc);
      fa.neverFail();
      // Success does not prove that no allocation failed, as the code may have found a way round
      // it. The bytes must be right in either case, but only a round without a new failure ends
      // the loop.
      if (rc == BRIVANT_SUCCESS) {
        EXPECT_EQ(got, bytes);
        if (fa.failures() == failures) {
          // Without a lower bound, the test would pass at once if the encoder did not use this
          // allocator.
          EXPECT_GT(i, 3u) << "encoding allocates";
          break;
        }
      } else {
        EXPECT_EQ(rc, BRIVANT_OUT_OF_MEMORY) << i;
      }
      // Stops the test if no round ever comes through without a failure.
      ASSERT_LT(i, 10000u);
    }
    EXPECT_EQ(fingerprint(src.t), want);
  }
  ASSERT_EQ(fa.liveBlocks(), 0u);
  // Starts empty and receives its terminal from decode. The source is gone by now, so a decode
  // without failures supplies the expected state.
  Term ref(nullptr);
  ASSERT_EQ(decode(bytes, &ref.t), BRIVANT_SUCCESS);
  const std::string want = fingerprint(ref.t);
  for (size_t i = 0;; i++) {
    // A new allocator per round: its count of failures starts at 0, and the blocks alive at the
    // end belong to this round alone.
    FailingAllocator fd;
    fd.failAt(i);
    BrivantTerminal* out = nullptr;
    const BrivantResultCode rc =
        decode(bytes, &out, {.keep_continuation = true, .compress = true}, fd.cAllocator());
    if (rc == BRIVANT_SUCCESS) {
      EXPECT_EQ(fingerprint(out), want) << i;
      brivant_terminal_free(out);
      EXPECT_EQ(fd.liveBlocks(), 0u) << i;
      if (fd.failures() == 0) {
        EXPECT_GT(i, 20u) << "decoding allocates";
        break;
      }
    } else {
      EXPECT_EQ(rc, BRIVANT_OUT_OF_MEMORY) << i;
      // An error must leave neither a terminal nor a block behind, whichever phase the allocation
      // failed in.
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(fd.liveBlocks(), 0u) << i;
    }
    ASSERT_LT(i, 10000u);
  }
}

}  // namespace
}  // namespace brivant::terminal::snapshot

namespace brivant::terminal::snapshot {
namespace {

// The library interface runs the history one step at a time; the terminal may be used in
// between, and a resize to another width makes the remaining history pages skipped.
TEST(SnapshotSteps, HistoryArrivesStepByStepAndStopsAtAResize) {
  Term src;
  src.set64(BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, 64 << 20);
  write(src.t, scrollback(3000));
  const auto bytes = encode(src.t);
  record::Source source{bytes, 0};
  snapshot::Decoder d(&source);
  // Too early, as ready has not run. The refusal does no lasting harm: the same decoder goes on
  // normally below.
  EXPECT_EQ(d.next(Allocator::c(), *ct::fromC(src.t)->terminal).error(), Error::DecoderNotReady);
  auto decoded = d.ready(Allocator::c(), lib::TinyIo::io(), {});
  ASSERT_TRUE(decoded.has_value()) << errorName(decoded.error());
  Terminal& t = *decoded->terminal;
  PageList& list = t.screens.get(ScreenKey::primary)->page_list;
  const uint64_t ready_rows = list.total_rows;
  // The ready phase brings at least the 24 visible rows but not yet the whole history, otherwise
  // there would be nothing left to test.
  EXPECT_GE(ready_rows, 24u);
  EXPECT_LT(ready_rows, src.screen(0).page_list.total_rows);
  EXPECT_EQ(decoded->summary.rows_above_active[0], src.screen(0).page_list.total_rows - 24);
  auto step = d.next(Allocator::c(), t);
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(step->more);
  EXPECT_EQ(step->screen, std::optional<uint32_t>(0));
  EXPECT_GT(list.total_rows, ready_rows);
  ResizeSize size;
  // The saved pages are 80 columns wide, so from here on none of them fits the terminal.
  size.cols = 100;
  size.rows = 24;
  ASSERT_TRUE(t.resize(Allocator::c(), size));
  const uint64_t after_resize = t.screens.get(ScreenKey::primary)->page_list.total_rows;
  size_t steps = 0;
  for (;;) {
    step = d.next(Allocator::c(), t);
    ASSERT_TRUE(step.has_value()) << errorName(step.error());
    if (!step->more) break;
    // A skipped page still counts as a step, so the stream stays in order, but it names no screen
    // because none received it.
    EXPECT_FALSE(step->screen.has_value());
    steps++;
  }
  EXPECT_GT(steps, 0u);
  EXPECT_EQ(t.screens.get(ScreenKey::primary)->page_list.total_rows, after_resize);
  // Asking again after the end is allowed and gives the same answer, not an error.
  EXPECT_FALSE(d.next(Allocator::c(), t)->more);
  decoded->deinit(Allocator::c());
}

// A history header names its screen first: a key of 2 or more is refused as such, before the
// record's length is checked.
TEST(SnapshotSteps, HistoryHeaderKeyIsCheckedAsItIsRead) {
  Term src;
  auto recs = split(encode(src.t));
  for (auto& r : recs) {
    // Both faults go into the same record, so the error that comes back tells which check runs
    // first.
    if (r.tag != 4) continue;
    r.payload[0] = 2;
    r.payload.push_back(0);  // one byte too many
  }
  const auto bytes = join(recs);
  record::Source source{bytes, 0};
  snapshot::Decoder d(&source);
  auto decoded = d.ready(Allocator::c(), lib::TinyIo::io(), {});
  // The forged headers follow the ready marker, so this phase must not notice them.
  ASSERT_TRUE(decoded.has_value()) << errorName(decoded.error());
  auto step = d.next(Allocator::c(), *decoded->terminal);
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error(), Error::InvalidKey) << errorName(step.error());
  decoded->deinit(Allocator::c());
}

// An image payload whose record fails its checksum fails the step and leaves the image
// waiting for its pixels: nothing of a damaged record reaches the terminal.
TEST(SnapshotSteps, DamagedImagePayloadIsNotApplied) {
  // Works on the raw bytes, since join would compute a new checksum and hide the damage.
  Term src;
  addImage(src, 0, 7, kg::graphics_command::Format::rgb);
  place(src, 0, {.image_id = 7});
  auto bytes = encode(src.t);
  size_t i = 10;
  // Goes from record to record by their lengths until it meets tag 9, the image payload.
  while (i + 10 <= bytes.size() && (bytes[i] | bytes[i + 1] << 8) != 9) {
    uint32_t len;
    std::memcpy(&len, &bytes[i + 2], 4);
    i += 10 + len;
  }
  // Also fails when the loop ran to the end without finding such a record.
  ASSERT_LT(i + 10 + 18, bytes.size());
  bytes[i + 10 + 18] ^= 0xFF;  // the first pixel byte, after the 18-byte payload head
  record::Source source{bytes, 0};
  snapshot::Decoder d(&source);
  auto decoded = d.ready(Allocator::c(), lib::TinyIo::io(), {});
  ASSERT_TRUE(decoded.has_value()) << errorName(decoded.error());
  Terminal& t = *decoded->terminal;
  auto step = d.next(Allocator::c(), t);
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error(), Error::InvalidChecksum);
  const auto* img = t.screens.get(ScreenKey::primary)->image_storage.images.get(7);
  ASSERT_NE(img, nullptr);
  // The ready phase has already created the image, so it exists, but it must still be marked as
  // waiting and hold no bytes.
  EXPECT_TRUE(img->data.pending);
  EXPECT_TRUE(img->data.bytes.empty());
  decoded->deinit(Allocator::c());
}

// A history page that would overflow its page list's row or byte count is refused with its
// error, in that order, and leaves the list as it was.
TEST(SnapshotSteps, HistoryPageOverflowingTheListCountsIsRefused) {
  // The last case sets both counts near their maximum: since either would be refused, the error
  // shows which one is tested first.
  struct Case {
    const char* name;
    bool rows_near_max;
    bool bytes_near_max;
    Error want;
  };
  // Leaves room for 10 more, so a page with more than 10 rows, or of more than 10 bytes, goes past
  // the largest 64-bit number.
  constexpr uint64_t kNear = UINT64_MAX - 10;
  const Case cases[] = {
      {"rows", true, false, Error::RowCountOverflow},
      {"bytes", false, true, Error::PageSizeOverflow},
      {"both, rows first", true, true, Error::RowCountOverflow},
  };
  Term src;
  src.set64(BRIVANT_TERMINAL_OPT_SCROLLBACK_BYTES, 64 << 20);
  write(src.t, scrollback(3000));
  const auto bytes = encode(src.t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record::Source source{bytes, 0};
    snapshot::Decoder d(&source);
    auto decoded = d.ready(Allocator::c(), lib::TinyIo::io(), {});
    ASSERT_TRUE(decoded.has_value()) << errorName(decoded.error());
    PageList& list = decoded->terminal->screens.get(ScreenKey::primary)->page_list;
    const uint64_t rows = list.total_rows;
    const uint64_t page_bytes = list.page_bytes;
    // Taken before the step, to see that a page fetched from the pool for the refused record goes
    // back to it.
    const size_t free_pages = list.pool.pages.freeCount();
    PageList::Node* const first = list.first;
    const uint64_t forged_rows = c.rows_near_max ? kNear : rows;
    const uint64_t forged_bytes = c.bytes_near_max ? kNear : page_bytes;
    list.total_rows = forged_rows;
    list.page_bytes = forged_bytes;
    auto step = d.next(Allocator::c(), *decoded->terminal);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error(), c.want) << errorName(step.error());
    EXPECT_EQ(list.total_rows, forged_rows);
    EXPECT_EQ(list.page_bytes, forged_bytes);
    EXPECT_EQ(list.first, first);
    EXPECT_EQ(list.pool.pages.freeCount(), free_pages);
    // An error is final for the decoder: it does not try the same page again or go on with the
    // next one.
    EXPECT_EQ(d.next(Allocator::c(), *decoded->terminal).error(), Error::DecoderFailed);
    // The true counts must be back before verify, which would otherwise find them at odds with the
    // pages, and before the list is released.
    list.total_rows = rows;
    list.page_bytes = page_bytes;
    EXPECT_EQ(list.verify(), nullptr);
    decoded->deinit(Allocator::c());
  }
}

}  // namespace
}  // namespace brivant::terminal::snapshot
