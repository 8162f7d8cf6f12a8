/*
 * Turns a terminal page into one checksummed record and builds a page back from it. page::encode
 * sends a 20-byte header, the styles and hyperlinks in use, the rows and then the grapheme
 * clusters; nothing marks where these sections begin, so the reader has to take them in the same
 * order. Decoder::init checks the header, the caller makes a page of capacity(), and decode fills
 * it. Styles and links get new ids in that page, so cell ids are translated through a Remap.
 */
#include "snapshot/page.h"

#include <algorithm>
#include <cstring>

#include "lib/panic.h"

namespace brivant::terminal::snapshot {

namespace pg = ::brivant::terminal::page;
namespace st = ::brivant::terminal::style;
namespace hl = ::brivant::terminal::hyperlink;

// --- Style record ------------------------------------------------------------------------

namespace style {

namespace {

// Unused bytes are zeroed because parseColor refuses stray values there: palette entry 5 becomes
// the tag byte followed by 5, 0, 0. The numeric value of the tag is part of the format.
void putColor(uint8_t* b, const st::Color& c) {
  b[0] = static_cast<uint8_t>(c.tag);
  b[1] = b[2] = b[3] = 0;
  if (c.tag == st::Color::Tag::palette) {
    b[1] = c.paletteIndex();
  } else if (c.tag == st::Color::Tag::rgb) {
    const color::RGB rgb = c.rgbValue();
    b[1] = rgb.r;
    b[2] = rgb.g;
    b[3] = rgb.b;
  }
}

Result<st::Color> parseColor(const uint8_t* b) {
  switch (b[0]) {
    case 0:
      if (b[1] != 0 || b[2] != 0 || b[3] != 0) return fail(Error::InvalidColor);
      return st::Color::none();
    case 1:
      if (b[2] != 0 || b[3] != 0) return fail(Error::InvalidColor);
      return st::Color::palette(b[1]);
    case 2:
      return st::Color::rgb({b[1], b[2], b[3]});
    default:
      return fail(Error::InvalidColorKind);
  }
}

}  // namespace

Result<void> encode(const Style& s, record::Writer& w) {
  uint8_t b[16] = {};
  putColor(b, s.fg_color);
  putColor(b + 4, s.bg_color);
  putColor(b + 8, s.underline_color);
  b[12] = static_cast<uint8_t>(s.flags.bits & 0xFF);
  // Bits 8 to 10 of the flags go here and higher ones are dropped, since parse fails on a value
  // above 7.
  b[13] = static_cast<uint8_t>((s.flags.bits >> 8) & 7);
  return w.bytes(b);
}

Result<Style> parse(std::span<const uint8_t, 16> b) {
  Style s;
  s.fg_color = BRIVANT_TRY(parseColor(b.data()));
  s.bg_color = BRIVANT_TRY(parseColor(b.data() + 4));
  s.underline_color = BRIVANT_TRY(parseColor(b.data() + 8));
  // This test has to precede the next one: 6 and 7 give InvalidUnderline, while 8 and above give
  // InvalidFlags.
  if (b[13] > 7) return fail(Error::InvalidFlags);
  if (b[13] >= 6) return fail(Error::InvalidUnderline);
  if (b[14] != 0 || b[15] != 0) return fail(Error::InvalidReserved);
  s.flags.bits = static_cast<uint16_t>(b[12] | b[13] << 8);
  return s;
}

Result<std::optional<Style>> decodeOrNull(record::Reader& r) {
  // All 16 bytes are consumed before parsing, so a damaged record still leaves the reader at the
  // next field; a short payload is the one error.
  const auto b = BRIVANT_TRY(r.take(16));
  auto s = parse(std::span<const uint8_t, 16>(b.data(), 16));
  if (!s) return std::optional<Style>();
  return std::optional<Style>(*s);
}

}  // namespace style

// --- Hyperlink record --------------------------------------------------------------------

namespace hyperlink {

Result<void> encode(bool implicit, uint32_t number, std::span<const uint8_t> id,
                    std::span<const uint8_t> uri, record::Writer& w) {
  // The checks run before the first write, so a refused link adds nothing to the record.
  if (uri.empty()) return fail(Error::InvalidUri);
  if (!implicit && id.empty()) return fail(Error::InvalidExplicitId);
  if (uri.size() > 0xFFFFFFFF || id.size() > 0xFFFFFFFF) return fail(Error::StringTooLong);
  BRIVANT_TRY(w.u8(implicit ? 1 : 2));
  if (implicit) {
    BRIVANT_TRY(w.u32(number));
  } else {
    BRIVANT_TRY(w.u32(static_cast<uint32_t>(id.size())));
    BRIVANT_TRY(w.bytes(id));
  }
  BRIVANT_TRY(w.u32(static_cast<uint32_t>(uri.size())));
  return w.bytes(uri);
}

}  // namespace hyperlink

// --- Page record -------------------------------------------------------------------------

namespace page {

namespace {

// Largest page buffer a record may ask for. Real pages stay far below it (a standard page is
// 392 KiB and capacities grow only as content needs them); the bound keeps a forged header
// from reserving gigabytes.
constexpr uint64_t kMaxPageBytes = uint64_t{256} << 20;
constexpr uint64_t kWideMask = uint64_t{3} << 42;

// The writer's width rules over cells [0, n).
bool widthsValid(std::span<const pg::Cell> cells, size_t n, bool wrapped) {
  // Neighbours are looked up in the full row, not just in the first n cells: a wide cell at n - 1
  // followed by a blank is refused.
  const size_t cols = cells.size();
  for (size_t j = 0; j < n; j++) {
    switch (cells[j].wide()) {
      case pg::Wide::narrow:
        break;
      case pg::Wide::wide:
        if (j == cols - 1 || j + 1 >= cols || cells[j + 1].wide() != pg::Wide::spacer_tail)
          return false;
        break;
      case pg::Wide::spacer_tail:
        if (j == 0 || cells[j - 1].wide() != pg::Wide::wide) return false;
        break;
      case pg::Wide::spacer_head:
        if (j != cols - 1 || !wrapped) return false;
        break;
    }
  }
  return true;
}

}  // namespace

// The body is a lambda so that its failures meet in one place, where the half-built record is
// discarded and the writer made ready for another start.
Result<void> encode(const Page& p, record::Writer& w) {
  w.start(record::SnapshotRecordTag::page);
  auto body = [&]() -> Result<void> {
    const uint8_t* base = p.base();
    const uint64_t style_slots = p.styles.layout.cap;
    const uint64_t link_slots = p.hyperlink_set.layout.cap;
    uint16_t styles = 0;
    uint16_t links = 0;
    // Id 0 means no style, so the scan starts at 1. The header names the number of entries before
    // they are written, hence a counting pass with the same reference test as the writing loop.
    for (uint64_t id = 1; id < style_slots; id++) {
      if (p.styles.refCount(base, static_cast<st::Id>(id)) != 0) styles++;
    }
    for (uint64_t id = 1; id < link_slots; id++) {
      if (p.hyperlink_set.refCount(base, static_cast<hl::Id>(id)) != 0) links++;
    }
    BRIVANT_TRY(w.u16(p.size.cols));
    BRIVANT_TRY(w.u16(p.size.rows));
    BRIVANT_TRY(w.u16(styles));
    BRIVANT_TRY(w.u16(links));
    BRIVANT_TRY(w.u16(p.capacity.styles));
    BRIVANT_TRY(w.u16(p.capacity.hyperlink_bytes));
    BRIVANT_TRY(w.u32(p.capacity.grapheme_bytes));
    BRIVANT_TRY(w.u32(p.capacity.string_bytes));

    // Each entry carries its slot id because cells refer to it by that id; free slots leave gaps,
    // as in 1, 4, 7.
    for (uint64_t id = 1; id < style_slots; id++) {
      const auto sid = static_cast<st::Id>(id);
      if (p.styles.refCount(base, sid) == 0) continue;
      BRIVANT_TRY(w.u16(sid));
      BRIVANT_TRY(style::encode(p.styles.itemAt(base, sid).value, w));
    }
    for (uint64_t id = 1; id < link_slots; id++) {
      const auto lid = static_cast<hl::Id>(id);
      if (p.hyperlink_set.refCount(base, lid) == 0) continue;
      const hl::PageEntry& e = p.hyperlink_set.itemAt(base, lid).value;
      BRIVANT_TRY(w.u16(lid));
      const bool implicit = e.id_kind == hl::IdKind::implicit;
      const std::span<const uint8_t> id_bytes =
          implicit ? std::span<const uint8_t>() : e.id.explicit_.slice(base);
      BRIVANT_TRY(hyperlink::encode(implicit, implicit ? e.id.implicit : 0, id_bytes,
                                    e.uri.slice(base), w));
    }

    uint32_t graphemes = 0;
    for (size_t y = 0; y < p.size.rows; y++) {
      const pg::Row* row = p.getRow(y);
      const std::span<const pg::Cell> cells = p.getCells(row);
      // Cells that are zero in all bits are cut from the end, as a fresh page already has them
      // blank. A styled blank is not zero and stays.
      size_t n = cells.size();
      while (n > 0 && cells[n - 1].bits == 0) n--;
      // One OR over the row shows which bits are in use, enough to choose the encoding and to skip
      // the width check when the cells are all narrow.
      uint64_t all = 0;
      for (size_t x = 0; x < n; x++) all |= cells[x].bits;
      if ((all & kWideMask) != 0 && !widthsValid(cells, n, row->wrap())) {
        return fail(Error::InvalidWideCell);
      }
      uint8_t enc;
      // Encoding 0 allows bits 2 to 9 only, so codepoints up to 0xFF with tag 0. 'h' is 0x68 and
      // gives 0x1A0, which fits; 0x2500 gives 0x9400 and needs encoding 1; 0x1F600 gives 0x7D800
      // and needs encoding 2.
      if ((all & ~uint64_t{0x3FC}) == 0) {
        enc = 0;
      } else if ((all & ~uint64_t{0x3FFFC}) == 0) {
        enc = 1;
      } else if (all < (uint64_t{1} << 32)) {
        enc = 2;
      } else {
        enc = 3;
      }
      // Bit 0 is wrap, bit 1 continuation, bits 2 and 3 the prompt kind, bits 4 and 5 the
      // encoding: a wrapped row in encoding 3 with prompt value 0 gives 0x31.
      const uint8_t h =
          static_cast<uint8_t>((row->wrap() ? 1 : 0) | (row->wrap_continuation() ? 2 : 0) |
                               (static_cast<uint8_t>(row->semantic_prompt()) & 3) << 2 | enc << 4);
      BRIVANT_TRY(w.u8(h));
      BRIVANT_TRY(w.u16(static_cast<uint16_t>(n)));
      for (size_t x = 0; x < n; x++) {
        const pg::Cell& c = cells[x];
        if (c.hasGrapheme()) graphemes++;
        switch (enc) {
          case 0:
            BRIVANT_TRY(w.u8(static_cast<uint8_t>(c.bits >> 2)));
            break;
          case 1:
            BRIVANT_TRY(w.u16(static_cast<uint16_t>(c.bits >> 2)));
            break;
          case 2:
            BRIVANT_TRY(w.u32(static_cast<uint32_t>(c.bits)));
            break;
          default: {
            // The top 16 bits carry the link id, which the page keeps in a map outside the cell.
            // Bit 45, the link flag, is cleared and set again only for a non-zero id: link 7 adds
            // 7 << 48 and the flag.
            uint64_t v = c.bits & ~(uint64_t{1} << 45) & ((uint64_t{1} << 48) - 1);
            if (c.hyperlink()) {
              const auto id = p.lookupHyperlink(&c);
              BRIVANT_ASSERT(id.has_value());
              if (*id != 0) v |= uint64_t{1} << 45 | uint64_t{*id} << 48;
            }
            BRIVANT_TRY(w.u64(v));
          }
        }
      }
    }

    BRIVANT_TRY(w.u32(graphemes));
    for (size_t y = 0; y < p.size.rows; y++) {
      const pg::Row* row = p.getRow(y);
      // The row flag decides whether cells are looked at, so it must be on wherever a cell has a
      // cluster; otherwise the count does not get back to zero.
      if (!row->grapheme()) continue;
      const std::span<const pg::Cell> cells = p.getCells(row);
      for (size_t x = 0; x < cells.size(); x++) {
        if (!cells[x].hasGrapheme()) continue;
        const auto cps = p.lookupGrapheme(&cells[x]);
        BRIVANT_ASSERT(cps.has_value());
        if (cps->size() >= 65536) return fail(Error::TooManyGraphemes);
        BRIVANT_TRY(w.u16(static_cast<uint16_t>(y)));
        BRIVANT_TRY(w.u16(static_cast<uint16_t>(x)));
        BRIVANT_TRY(w.u16(static_cast<uint16_t>(cps->size())));
        for (uint32_t cp : *cps) BRIVANT_TRY(w.u32(cp & 0x1FFFFF));
        graphemes--;
      }
    }
    BRIVANT_ASSERT(graphemes == 0);
    return {};
  };
  if (auto r = body(); !r) {
    w.discard();
    return r;
  }
  return w.finish();
}

Result<Capacity> Header::pageCapacity() const {
  if (cols == 0 || rows == 0) return fail(Error::InvalidDimensions);
  Capacity cap;
  cap.cols = cols;
  cap.rows = rows;
  cap.styles = cap_styles;
  cap.hyperlink_bytes = cap_hyperlink_bytes;
  cap.grapheme_bytes = cap_grapheme_bytes;
  cap.string_bytes = cap_string_bytes;
  const uint64_t bytes = Page::layout(cap).total_size;
  // A layout of exactly 256 MiB passes and one byte more fails. The size rounded up to 4096 must
  // also fit in 32 bits.
  if (bytes + 4095 >= (uint64_t{1} << 32) || bytes > kMaxPageBytes) {
    return fail(Error::PageTooLarge);
  }
  return cap;
}

Result<Decoder> Decoder::init(record::Source& src, const record::Header& h) {
  Decoder d;
  d.reader_ = BRIVANT_TRY(record::expect(src, h, record::SnapshotRecordTag::page));
  record::Reader& r = d.reader_;
  Header& hd = d.header_;
  hd.cols = BRIVANT_TRY(r.u16());
  hd.rows = BRIVANT_TRY(r.u16());
  hd.style_count = BRIVANT_TRY(r.u16());
  hd.hyperlink_count = BRIVANT_TRY(r.u16());
  hd.cap_styles = BRIVANT_TRY(r.u16());
  hd.cap_hyperlink_bytes = BRIVANT_TRY(r.u16());
  hd.cap_grapheme_bytes = BRIVANT_TRY(r.u32());
  hd.cap_string_bytes = BRIVANT_TRY(r.u32());
  d.capacity_ = BRIVANT_TRY(hd.pageCapacity());
  // Every style entry takes 18 bytes, every hyperlink at least 11, every row 3, and the
  // grapheme count 4: a header claiming more than the payload holds is refused here.
  const uint64_t least =
      uint64_t{hd.style_count} * 18 + uint64_t{hd.hyperlink_count} * 11 + uint64_t{hd.rows} * 3 + 4;
  // For two rows without styles or links, the least is 2 * 3 + 4 = 10 bytes after the header.
  if (least > r.remaining()) return fail(Error::EndOfStream);
  return d;
}

Result<void> Decoder::skip() {
  BRIVANT_TRY(reader_.skipRest());
  return reader_.finish();
}

namespace {

// Record id -> id in the new page (0 = none), with the ids already seen.
class Remap {
 public:
  explicit Remap(Allocator a) : alloc_(a) {}
  Remap(const Remap&) = delete;
  Remap& operator=(const Remap&) = delete;
  ~Remap() { deinit(); }

  [[nodiscard]] Result<void> init() {
    // 65536 entries cover every 16-bit id, so lookups need no bounds check; 1024 words of 64 bits
    // give each id one seen bit.
    map_ = BRIVANT_TRY(alloc_.alloc<uint16_t>(65536));
    auto seen = alloc_.alloc<uint64_t>(1024);
    if (!seen) {
      deinit();
      return fail(seen.error());
    }
    seen_ = *seen;
    std::memset(map_.data(), 0, map_.size_bytes());
    std::memset(seen_.data(), 0, seen_.size_bytes());
    return {};
  }
  void deinit() {
    alloc_.free(map_);
    alloc_.free(seen_);
    map_ = {};
    seen_ = {};
  }
  bool empty() const { return map_.empty(); }
  bool seen(uint16_t id) const { return (seen_[id >> 6] >> (id & 63)) & 1; }
  // The seen bit is needed beside the map because 0 is also a stored result: a dropped entry still
  // blocks a later one with the same id.
  void set(uint16_t id, uint16_t to) {
    map_[id] = to;
    seen_[id >> 6] |= uint64_t{1} << (id & 63);
  }
  uint16_t get(uint16_t id) const { return map_.empty() ? 0 : map_[id]; }
  std::span<const uint16_t> values() const { return map_; }

 private:
  Allocator alloc_;
  std::span<uint16_t> map_;
  std::span<uint64_t> seen_;
};

bool validCodepoint(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Holds one reference for each style and link it adds, while cells take references of their own.
// An entry therefore stays in use between being added and being met in a cell.
class BodyDecoder {
 public:
  BodyDecoder(record::Reader& r, Page& p, Allocator a)
      : r_(r), p_(p), base_(p.base()), styles_(a), links_(a) {}

  Result<void> run(uint16_t style_count, uint16_t link_count) {
    if (style_count > 0) BRIVANT_TRY(styles_.init());
    if (link_count > 0) BRIVANT_TRY(links_.init());
    auto r = body(style_count, link_count);
    // Runs on failure too, so the temporary references are given back even when the body stopped
    // halfway.
    releaseInitialRefs();
    return r;
  }

 private:
  Result<void> body(uint16_t style_count, uint16_t link_count) {
    // Styles and links come first because applyCell translates ids through their tables, and
    // clusters last because they attach to cells that already have a codepoint.
    for (uint32_t i = 0; i < style_count; i++) BRIVANT_TRY(readStyle());
    for (uint32_t i = 0; i < link_count; i++) BRIVANT_TRY(readHyperlink());
    for (size_t y = 0; y < p_.size.rows; y++) BRIVANT_TRY(readRow(y));
    const uint32_t g = BRIVANT_TRY(r_.u32());
    for (uint32_t i = 0; i < g; i++) BRIVANT_TRY(readGrapheme());
    return {};
  }

  Result<void> readStyle() {
    const uint16_t id = BRIVANT_TRY(r_.u16());
    const auto s = BRIVANT_TRY(style::decodeOrNull(r_));
    if (id == 0 || styles_.seen(id)) return {};
    uint16_t to = 0;
    // A damaged style, the default style and one the page has no room for all map to 0: their
    // cells lose the styling but keep their text.
    if (s && !s->isDefault()) {
      if (auto added = p_.styles.add(base_, *s, p_.styleContext())) to = *added;
    }
    styles_.set(id, to);
    return {};
  }

  // A string copied into the page's string storage; none when the storage is full (its bytes
  // are then skipped).
  Result<std::optional<size::Offset<uint8_t>::Slice>> readString(uint32_t len) {
    const auto bytes = BRIVANT_TRY(r_.take(len));
    auto mem = p_.string_alloc.alloc<uint8_t>(base_, len);
    if (!mem) return std::optional<size::Offset<uint8_t>::Slice>();
    std::memcpy(mem->data(), bytes.data(), len);
    return std::optional<size::Offset<uint8_t>::Slice>(
        size::Offset<uint8_t>::Slice{len, size::getOffset(base_, mem->data())});
  }
  void freeString(const size::Offset<uint8_t>::Slice& s) {
    p_.string_alloc.free(base_, s.slice(base_));
  }

  Result<void> readHyperlink() {
    const uint16_t id = BRIVANT_TRY(r_.u16());
    const uint8_t kind = BRIVANT_TRY(r_.u8());
    // Without a known kind the entry's length cannot be worked out and the next entry cannot be
    // found, so this is an error and not a dropped link.
    if (kind != 1 && kind != 2) return fail(Error::InvalidKind);
    uint16_t u = 0;
    std::optional<hl::PageEntry> entry;
    if (kind == 1) {
      const uint32_t number = BRIVANT_TRY(r_.u32());
      const uint32_t len = BRIVANT_TRY(r_.u32());
      if (len != 0) {
        if (auto uri = BRIVANT_TRY(readString(len)))
          entry = hl::PageEntry::makeImplicit(number, *uri);
      }
    } else {
      const uint32_t id_len = BRIVANT_TRY(r_.u32());
      // An explicit link without an id is dropped, but its URI is still passed over so that the
      // next entry starts at the right byte.
      if (id_len == 0) {
        const uint32_t len = BRIVANT_TRY(r_.u32());
        BRIVANT_TRY(r_.skip(len));
      } else {
        const auto id_str = BRIVANT_TRY(readString(id_len));
        const uint32_t len = BRIVANT_TRY(r_.u32());
        if (!id_str) {
          BRIVANT_TRY(r_.skip(len));
        } else if (len == 0) {
          freeString(*id_str);
        } else {
          // Returning at once through BRIVANT_TRY would leave the id string allocated. A short
          // payload is an error here, while full string storage just drops the link.
          auto uri = readString(len);
          if (!uri || !*uri) freeString(*id_str);
          if (!uri) return fail(uri.error());
          if (*uri) entry = hl::PageEntry::makeExplicit(*id_str, **uri);
        }
      }
    }
    if (entry) {
      if (auto added = p_.hyperlink_set.add(base_, *entry, p_.hyperlinkContext())) {
        u = *added;
      } else {
        entry->free(p_);
      }
    }
    if (id != 0 && !links_.seen(id)) {
      links_.set(id, u);
    } else if (u != 0) {
      // A zero or repeated id gets no table entry, so releaseInitialRefs would not see this
      // reference.
      p_.hyperlink_set.release(base_, u);
    }
    return {};
  }

  void applyCell(pg::Row* row, pg::Cell* cell, uint64_t v) {
    if (v == 0) {
      cell->bits = 0;
      return;
    }
    const uint16_t link = static_cast<uint16_t>(v >> 48);
    const uint64_t tag = v & 3;
    uint64_t out;
    constexpr uint64_t kLow48 = (uint64_t{1} << 48) - 1;
    constexpr uint64_t kHyperlinkBit = uint64_t{1} << 45;
    if (tag == 2) {
      out = v & ((uint64_t{0x3FF}) | (kLow48 & ~((uint64_t{1} << 26) - 1))) & ~kHyperlinkBit;
    } else if (tag == 3) {
      out = v & kLow48 & ~kHyperlinkBit;
    } else {
      // Tags 0 and 1 both end as tag 0, since the low 26 bits are rebuilt from the codepoint
      // alone; readGrapheme attaches clusters afterwards. A value of 0x110000 becomes 0xFFFD.
      uint32_t cp = static_cast<uint32_t>((v >> 2) & 0xFFFFFF);
      if (!validCodepoint(cp)) cp = 0xFFFD;
      out = (v & kLow48 & ~((uint64_t{1} << 26) - 1) & ~kHyperlinkBit) | uint64_t{cp} << 2;
      // This row mark and the styled and hyperlink marks are not in the record, so they are
      // derived from the cells.
      if (cp == pg::kitty_placeholder) row->set_kitty_virtual_placeholder(true);
    }
    pg::Cell c{out};
    if (c.semantic_content() != pg::SemanticContent::output &&
        c.semantic_content() != pg::SemanticContent::input &&
        c.semantic_content() != pg::SemanticContent::prompt) {
      c.set_semantic_content(pg::SemanticContent::output);
    }
    if (c.style_id() != 0) {
      const uint16_t to = styles_.get(c.style_id());
      c.set_style_id(to);
      if (to != 0) {
        p_.styles.use(base_, to);
        row->set_styled(true);
      }
    }
    *cell = c;
    // Runs after the cell is stored, because the link flag is set on the stored cell. If the map
    // has no room, the reference is returned and the cell stays unlinked.
    if (link != 0 && !links_.empty()) {
      const uint16_t u = links_.get(link);
      if (u != 0) {
        p_.hyperlink_set.use(base_, u);
        auto map = p_.hyperlink_map.map(base_);
        auto gop = map.getOrPut(p_.cellOffset(cell).offset);
        if (!gop) {
          p_.hyperlink_set.release(base_, u);
        } else {
          if (gop->found_existing) p_.hyperlink_set.release(base_, *gop->value_ptr);
          *gop->value_ptr = u;
          // Set only once the map has the entry, because encode asserts that a flagged cell can be
          // looked up.
          cell->set_hyperlink(true);
          row->set_hyperlink(true);
        }
      }
    }
  }

  // Encoding 3 comes from any producer: pairs of wide cells and spacers are made consistent.
  void repairWidths(pg::Row* row, std::span<pg::Cell> cells, size_t n) {
    const size_t cols = cells.size();
    const bool wrapped = row->wrap();
    auto narrow = [](pg::Cell& c) { c.set_wide(pg::Wide::narrow); };
    // The first cell has no left neighbour, so it is checked before the loop. Reading it needs n
    // to be at least 1, which readRow ensures.
    if (cells[0].wide() == pg::Wide::spacer_tail) narrow(cells[0]);
    if (cells[0].wide() == pg::Wide::wide && cols == 1) narrow(cells[0]);
    if (cells[0].wide() == pg::Wide::spacer_head && !(cols == 1 && wrapped)) narrow(cells[0]);
    // Going left to right, a is settled before b is compared with it: in wide, wide, tail the
    // first turns narrow and the other two stay a pair.
    for (size_t j = 0; j + 1 < n; j++) {
      pg::Cell& a = cells[j];
      pg::Cell& b = cells[j + 1];
      if (a.wide() == pg::Wide::wide && b.wide() != pg::Wide::spacer_tail) narrow(a);
      if (b.wide() == pg::Wide::wide && j + 1 == cols - 1) narrow(b);
      if (b.wide() == pg::Wide::spacer_tail && a.wide() != pg::Wide::wide) narrow(b);
      if (b.wide() == pg::Wide::spacer_head && !(j + 1 == cols - 1 && wrapped)) narrow(b);
    }
    // The cell after the last one sent is blank, so a wide cell here has no tail.
    if (n < cols && cells[n - 1].wide() == pg::Wide::wide) narrow(cells[n - 1]);
  }

  Result<void> readRow(size_t y) {
    const uint8_t h = BRIVANT_TRY(r_.u8());
    const uint16_t n = BRIVANT_TRY(r_.u16());
    if (h == 0 && n == 0) return {};
    pg::Row* row = p_.getRow(y);
    row->set_wrap(h & 1);
    row->set_wrap_continuation(h & 2);
    const uint8_t prompt = (h >> 2) & 3;
    row->set_semantic_prompt(prompt == 3 ? pg::RowPromptKind::none
                                         : static_cast<pg::RowPromptKind>(prompt));
    if (n > p_.size.cols) return fail(Error::InvalidRowCellCount);
    if (n == 0) return {};
    const std::span<pg::Cell> cells = p_.getCells(row);
    switch ((h >> 4) & 3) {
      case 0: {
        const auto b = BRIVANT_TRY(r_.take(n));
        // Eight-bit values are valid codepoints without style or link, so applyCell is not needed.
        for (size_t x = 0; x < n; x++) cells[x].bits = uint64_t{b[x]} << 2;
        break;
      }
      case 1: {
        const auto b = BRIVANT_TRY(r_.take(size_t{n} * 2));
        for (size_t x = 0; x < n; x++) {
          uint32_t c = b[2 * x] | b[2 * x + 1] << 8;
          if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
          cells[x].bits = uint64_t{c} << 2;
        }
        break;
      }
      case 2: {
        const auto b = BRIVANT_TRY(r_.take(size_t{n} * 4));
        for (size_t x = 0; x < n; x++) {
          uint32_t v;
          std::memcpy(&v, b.data() + 4 * x, 4);
          applyCell(row, &cells[x], v);
        }
        break;
      }
      default: {
        const auto b = BRIVANT_TRY(r_.take(size_t{n} * 8));
        bool any_wide = false;
        for (size_t x = 0; x < n; x++) {
          uint64_t v;
          std::memcpy(&v, b.data() + 8 * x, 8);
          applyCell(row, &cells[x], v);
          any_wide |= cells[x].wide() != pg::Wide::narrow;
        }
        // The width bits lie above bit 31, so the shorter encodings cannot need this repair.
        if (any_wide) repairWidths(row, cells, n);
      }
    }
    return {};
  }

  Result<void> readGrapheme() {
    const uint16_t y = BRIVANT_TRY(r_.u16());
    const uint16_t x = BRIVANT_TRY(r_.u16());
    const uint16_t k = BRIVANT_TRY(r_.u16());
    const auto cps = BRIVANT_TRY(r_.take(size_t{k} * 4));
    // The codepoints are already consumed, so a cluster outside the page is dropped without
    // disturbing the next one.
    if (y >= p_.size.rows || x >= p_.size.cols) return {};
    pg::Row* row = p_.getRow(y);
    pg::Cell* cell = &p_.getCells(row)[x];
    if (cell->content_tag() != pg::ContentTag::codepoint || cell->codepoint() == 0) return {};
    for (size_t i = 0; i < k; i++) {
      uint32_t cp;
      std::memcpy(&cp, cps.data() + 4 * i, 4);
      if (cp == 0 || !validCodepoint(cp)) continue;
      if (!p_.appendGrapheme(row, cell, cp)) {
        // When space runs out the whole cluster goes and the cell keeps its first codepoint. The
        // row mark is recomputed because other cells may still have clusters.
        if (cell->hasGrapheme()) p_.clearGrapheme(cell);
        const std::span<pg::Cell> all = p_.getCells(row);
        row->set_grapheme(
            std::any_of(all.begin(), all.end(), [](const pg::Cell& c) { return c.hasGrapheme(); }));
        break;
      }
    }
    return {};
  }

  void releaseInitialRefs() {
    if (!styles_.empty()) {
      // One release for each non-zero table entry matches the add behind it; the references taken
      // by cells remain.
      for (uint16_t to : styles_.values()) {
        if (to != 0) p_.styles.release(base_, to);
      }
    }
    if (!links_.empty()) {
      for (uint16_t to : links_.values()) {
        if (to != 0) p_.hyperlink_set.release(base_, to);
      }
    }
  }

  record::Reader& r_;
  Page& p_;
  uint8_t* base_;
  Remap styles_;
  Remap links_;
};

}  // namespace

Result<void> Decoder::decode(Page& dst, Allocator alloc) {
  if (!(dst.capacity == capacity_)) return fail(Error::InvalidDestinationCapacity);
  dst.size = {header_.cols, header_.rows};
  BodyDecoder body(reader_, dst, alloc);
  BRIVANT_TRY(body.run(header_.style_count, header_.hyperlink_count));
  // The checksum is tested last, when the page is already filled, so good cells alone do not mean
  // a good record.
  return reader_.finish();
}

bool hasSemanticPrompt(const Page& p) {
  for (size_t y = 0; y < p.size.rows; y++) {
    const pg::Row* row = p.getRow(y);
    if (row->semantic_prompt() != pg::RowPromptKind::none) return true;
    for (const pg::Cell& c : p.getCells(row)) {
      if (c.semantic_content() == pg::SemanticContent::prompt) return true;
    }
  }
  return false;
}

}  // namespace page

}  // namespace brivant::terminal::snapshot
