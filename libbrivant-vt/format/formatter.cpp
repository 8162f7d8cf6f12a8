/*
 * Turns terminal contents into plain text, VT sequences or HTML in three layers: the terminal
 * formatter puts terminal-wide state around the active screen, the screen formatter walks the
 * pages between two pins, and PageRun formats one page row by row. Blank cells and line breaks are
 * not written when met but owed, and paid only when later content needs them; a page's unpaid rest
 * is handed to the next page. With a pin map, each output byte has one coordinate entry, so bytes
 * written and entries appended must stay equal in number.
 */
#include "format/formatter.h"

#include <cstring>

#include "format/style_format.h"
#include "lib/panic.h"
#include "lib/utf8.h"
#include "page/hyperlink.h"
#include "screen/Screen.h"
#include "screen/Terminal.h"
#include "screen/modes.h"

namespace brivant::terminal::formatter {

using point::Coordinate;
using style::SeqBuf;

// --- Pin map --------------------------------------------------------------------------------

Result<void> PinMap::Map::setNode(Allocator, PageList::Node* node) {
  // Must be called before the node's first coordinate is appended, since the start index is the
  // number of coordinates held so far. A node that then writes nothing leaves a start with the
  // same index as the one after it.
  if (!nodes.empty() && nodes.back().node == node) return {};
  return nodes.append(NodeStart{coords.size(), node});
}

std::optional<PageList::Pin> PinMap::Map::get(size_t index) const {
  if (index >= coords.size() || nodes.empty() || index < nodes[0].index) return std::nullopt;
  size_t lo = 0, hi = nodes.size();  // the answer lies in [lo, hi)
  // Finds the last start at or below the index, so among starts with equal indices the latest
  // wins. With starts 0, 5, 5, 9 and index 7, mid 2 moves lo to 2, mid 3 moves hi to 3, and the
  // second of the equal starts is taken.
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    if (nodes[mid].index <= index) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const Coordinate c = coords[index];
  // A coordinate's row is wider than a pin's, so the range is checked before narrowing.
  BRIVANT_ASSERT(c.y <= UINT16_MAX);
  return PageList::Pin{nodes[lo].node, static_cast<uint16_t>(c.y), c.x, false};
}

namespace {

// --- Shared helpers -------------------------------------------------------------------------

constexpr uint32_t kBackgroundKey = 0x10000;

bool isBackground(page::Cell c) {
  return c.content_tag() == page::ContentTag::background_palette ||
         c.content_tag() == page::ContentTag::background_rgb;
}

bool isSpacer(page::Cell c) {
  return c.wide() == page::Wide::spacer_tail || c.wide() == page::Wide::spacer_head;
}

// Two hex digits per channel with slashes, as the OSC colour sequences take it: channels 16, 32,
// 48 give 10/20/30.
void putRgbSpec(SeqBuf& b, color::RGB c) {
  b.putHex2(c.r);
  b.put("/");
  b.putHex2(c.g);
  b.put("/");
  b.putHex2(c.b);
}

void putHexColor(SeqBuf& b, color::RGB c) {
  b.put("#");
  b.putHex2(c.r);
  b.putHex2(c.g);
  b.putHex2(c.b);
}

// Forwards to another writer and counts what passed.
class CountThrough final : public Writer {
 public:
  explicit CountThrough(Writer& inner) : inner_(inner) {}
  [[nodiscard]] Result<void> writeAll(std::string_view bytes) override {
    // Bytes are counted only after the inner writer took them, so a failed write leaves the count
    // as it was.
    BRIVANT_TRY(inner_.writeAll(bytes));
    count += bytes.size();
    return {};
  }
  [[nodiscard]] Result<void> splatByte(char byte, size_t n) override {
    BRIVANT_TRY(inner_.splatByte(byte, n));
    count += n;
    return {};
  }
  size_t count = 0;

 private:
  Writer& inner_;
};

// The 512-byte run buffer in front of the caller's writer; counts every byte it takes.
class RunBuffer final : public Writer {
 public:
  explicit RunBuffer(Writer& inner) : inner_(inner) {}

  [[nodiscard]] Result<void> flush() {
    if (len_ == 0) return {};
    const size_t n = len_;
    // The length is cleared before the write, so bytes whose write fails are dropped and not sent
    // again by a later flush.
    len_ = 0;
    return inner_.writeAll(std::string_view(buf_, n));
  }
  [[nodiscard]] Result<void> writeAll(std::string_view bytes) override {
    if (bytes.empty()) return {};  // may carry a null pointer, which memcpy must not get
    // Counted on arrival, not when forwarded: callers subtract two readings of the total to learn
    // how many map entries a sequence needs, and its bytes may still be in the buffer then.
    total += bytes.size();
    if (bytes.size() <= sizeof buf_ - len_) {
      std::memcpy(buf_ + len_, bytes.data(), bytes.size());
      len_ += bytes.size();
      return {};
    }
    BRIVANT_TRY(flush());
    // A slice as large as the whole buffer goes straight through. The flush before it keeps the
    // bytes in order.
    if (bytes.size() >= sizeof buf_) return inner_.writeAll(bytes);
    std::memcpy(buf_, bytes.data(), bytes.size());
    len_ = bytes.size();
    return {};
  }
  [[nodiscard]] Result<void> splatByte(char byte, size_t n) override {
    if (n <= sizeof buf_ - len_) {
      total += n;
      std::memset(buf_ + len_, byte, n);
      len_ += n;
      return {};
    }
    BRIVANT_TRY(flush());
    total += n;
    return inner_.splatByte(byte, n);
  }
  // A short character (at most 16 bytes): flushed first when fewer than 16 bytes are free.
  [[nodiscard]] Result<void> putSmall(const char* p, size_t n) {
    // The size n is not checked here. The longest piece built for this call is a decimal character
    // reference: two characters of prefix, at most ten digits and a semicolon, 13 bytes in all.
    if (sizeof buf_ - len_ < 16) BRIVANT_TRY(flush());
    std::memcpy(buf_ + len_, p, n);
    len_ += n;
    total += n;
    return {};
  }

  [[nodiscard]] Result<void> putByte(char c) {
    if (len_ == sizeof buf_) BRIVANT_TRY(flush());
    buf_[len_++] = c;
    total++;
    return {};
  }

  size_t total = 0;

 private:
  Writer& inner_;
  char buf_[512];
  size_t len_ = 0;
};

// --- Page formatter -------------------------------------------------------------------------

class PageRun {
 public:
  // Keeps references to the formatter, its page and its options, so these must outlive the run.
  // The output kind and whether the page has links at all are settled once here, which spares the
  // cell loops a link lookup on pages without links.
  PageRun(const PageFormatter& f, Writer& w)
      : f_(f),
        page_(f.page),
        o_(f.options),
        out_(w),
        pm_(f.pin_map ? f.pin_map->list : nullptr),
        pm_first_(f.pin_map ? f.pin_map->first : 0),
        vt_(o_.kind == FormatKind::vt),
        html_(o_.kind == FormatKind::html),
        plain_(o_.kind == FormatKind::plain),
        has_links_(page_.hyperlink_set.count() > 0),
        cols_(page_.size.cols) {}

  // Formats the requested range and returns the blanks still owed after it. A range that is empty
  // or starts outside the page returns the incoming debt unchanged and writes nothing, not even
  // the HTML wrapper, so the debt passes on to the following page.
  Result<PendingBlanks> run() {
    const PendingBlanks incoming = f_.incoming.value_or(PendingBlanks{});
    const uint16_t rows = page_.size.rows;
    if (cols_ == 0 || rows == 0) return incoming;
    const uint16_t end_x = f_.endX ? std::min<uint16_t>(*f_.endX, cols_ - 1) : cols_ - 1;
    const uint16_t end_y = f_.endY ? std::min<uint16_t>(*f_.endY, rows - 1) : rows - 1;
    if (f_.startX >= cols_ || f_.startY >= rows || end_y < f_.startY ||
        (end_y == f_.startY && end_x < f_.startX)) {
      return incoming;
    }
    BRIVANT_TRY(header());
    // Debt from the page above applies only when this range starts in the page's top row, because
    // only then does the output continue directly from that page.
    if (f_.startY == 0) {
      if (f_.startX == 0) {
        owed_breaks_ = incoming.lineBreaks;
        owed_cells_ = incoming.cells;
      } else if (f_.rectangle) {
        // A rectangle continued from the page above still owes the break that ends its last
        // row there; its carried cells never apply (each rectangle row starts at its column).
        owed_breaks_ = incoming.lineBreaks;
      }
    }
    for (uint32_t y = f_.startY; y <= end_y; y++) {
      // Outside a rectangle only the first and last rows are cut. With start (5, 2), end (3, 4)
      // and 80 columns, the rows cover columns 5 to 79, 0 to 79 and 0 to 3. A rectangle uses the
      // same columns on each row.
      uint16_t x0 = (f_.rectangle || y == f_.startY) ? f_.startX : 0;
      const uint32_t x1 = (f_.rectangle || y == end_y) ? uint32_t{end_x} + 1 : cols_;
      const page::Row* row = page_.getRow(y);
      const std::span<const page::Cell> cells = page_.getCells(row);
      if (x0 != 0 && x0 < x1) {
        const page::Wide w = cells[x0].wide();
        // A range that starts on the second half of a wide character steps back to take the whole
        // character. One that starts on a spacer_head has no text in that row, so the row is left
        // out without owing a break.
        if (w == page::Wide::spacer_tail) {
          x0--;
        } else if (w == page::Wide::spacer_head) {
          continue;
        }
      }
      BRIVANT_TRY(rowRun(*row, cells, y, x0, x1));
    }
    // The closing sequences go through the run buffer too, so they have to come before the last
    // flush.
    BRIVANT_TRY(pageEnd());
    BRIVANT_TRY(out_.flush());
    PendingBlanks result{owed_breaks_, owed_cells_};
    // Each page has its own div, and a block element already ends the line, so one of the owed
    // breaks would show up as an extra empty line.
    if (html_ && result.lineBreaks > 0) result.lineBreaks--;
    return result;
  }

 private:
  // Pin-map entries.
  Result<void> map(Coordinate c, size_t n) {
    if (pm_ == nullptr || n == 0) return {};
    return pm_->appendNTimes(c, n);
  }
  Coordinate last() const {
    // Closing bytes that come before any mapped byte have no entry to copy and stand for the
    // top-left cell.
    return (pm_ == nullptr || pm_->empty()) ? Coordinate{0, 0} : pm_->back();
  }
  // Bytes written by a closing sequence copy the entry before them.
  Result<void> writeClosing(std::string_view s) {
    BRIVANT_TRY(out_.writeAll(s));
    return map(last(), s.size());
  }
  Result<void> writeAt(std::string_view s, Coordinate c) {
    BRIVANT_TRY(out_.writeAll(s));
    return map(c, s.size());
  }
  // The cell `back` cells before (x, y) in reading order within the page; (0, 0) at the top.
  Coordinate cellBefore(uint32_t x, uint32_t y, size_t back) const {
    // Cells are numbered across rows, so the step back may cross a row start. With 80 columns, 5
    // cells before (2, 1) is position 82 - 5 = 77, which is (77, 0).
    const uint64_t pos = uint64_t{y} * cols_ + x;
    if (back > pos) return {0, 0};
    const uint64_t p = pos - back;
    return {static_cast<uint16_t>(p % cols_), static_cast<uint32_t>(p / cols_)};
  }

  // Written at the start of each page that has something in range. VT sets the default colours
  // with OSC 10 and 11 and writes nothing when neither is given. HTML opens the page's wrapper,
  // whose white-space setting makes runs of spaces and newlines show as written.
  Result<void> header() {
    if (vt_) {
      SeqBuf b;
      if (o_.foreground) {
        b.put("\033]10;rgb:");
        putRgbSpec(b, *o_.foreground);
        b.put("\033\\");
      }
      if (o_.background) {
        b.put("\033]11;rgb:");
        putRgbSpec(b, *o_.background);
        b.put("\033\\");
      }
      if (b.len > 0) BRIVANT_TRY(writeAt(b.view(), {0, 0}));
    } else if (html_) {
      SeqBuf b;
      b.put("<div style=\"font-family: monospace; white-space: pre;");
      if (o_.background) {
        b.put("background-color: ");
        putHexColor(b, *o_.background);
        b.put(";");
      }
      if (o_.foreground) {
        b.put("color: ");
        putHexColor(b, *o_.foreground);
        b.put(";");
      }
      b.put("\">");
      BRIVANT_TRY(writeAt(b.view(), {0, 0}));
    }
    return {};
  }

  // Ends whatever style and link are still open, because the PageRun of the next page starts with
  // the default style and no link and would not know to close them.
  Result<void> pageEnd() {
    if (vt_) {
      if (!cur_style_.isDefault()) BRIVANT_TRY(writeClosing("\033[0m"));
      if (link_open_) BRIVANT_TRY(writeClosing("\033]8;;\033\\"));
    } else if (html_) {
      if (!cur_style_.isDefault()) BRIVANT_TRY(writeClosing("</div>"));
      if (link_open_) BRIVANT_TRY(writeClosing("</a>"));
      BRIVANT_TRY(writeClosing("</div>"));
    }
    return {};
  }

  // Tells which cells may be owed instead of written. Plain text can also owe typed spaces when
  // trimming: two spaces between letters are paid when the second letter comes, while the same two
  // at a row's end are dropped. VT and HTML owe only unstyled empty cells, since a styled one has
  // a look to reproduce.
  bool isBlankCell(page::Cell c) const {
    if (plain_) {
      if (isBackground(c)) return true;
      const uint32_t cp = c.codepoint();
      return cp == 0 || (o_.trimTrailing && cp == ' ');
    }
    return c.wide() == page::Wide::narrow && !isBackground(c) && c.codepoint() == 0 &&
           c.style_id() == style::default_id;
  }

  // A styled cell without text does not keep a row from being blank. In VT a background cell does,
  // because its colour has to be painted.
  bool rowIsBlank(std::span<const page::Cell> cells, uint32_t x0, uint32_t x1) const {
    for (uint32_t x = x0; x < x1; x++) {
      const page::Cell c = cells[x];
      if (c.hasText()) return false;
      if (vt_ && isBackground(c)) return false;
    }
    return true;
  }

  Result<void> flushLineBreaks() {
    if (owed_breaks_ == 0) return {};
    // The style ends before the break so that its colours do not reach into the new line. The key
    // is reset with it, so the next styled cell writes its style again. An open link is left open
    // across the break.
    if (!cur_style_.isDefault()) {
      if (vt_) BRIVANT_TRY(writeClosing("\033[0m"));
      if (html_) BRIVANT_TRY(writeClosing("</div>"));
      cur_style_ = {};
      cur_key_ = style::default_id;
    }
    Coordinate first{0, 0};
    // Entries before pm_first_ belong to an earlier page, and their rows mean nothing on this one,
    // so they are not used as the starting point.
    if (pm_ != nullptr && pm_->size() > pm_first_ && !pm_->empty()) first = pm_->back();
    const std::string_view brk = vt_ ? std::string_view("\r\n") : std::string_view("\n");
    for (size_t k = 0; k < owed_breaks_; k++) {
      BRIVANT_TRY(out_.writeAll(brk));
      // The first break belongs to the cell before it and the following ones to the rows below.
      // After an entry at (7, 3), three breaks map to (7, 3), (0, 4) and (0, 5).
      const Coordinate c = k == 0 ? first : Coordinate{0, static_cast<uint32_t>(first.y + k)};
      BRIVANT_TRY(map(c, brk.size()));
    }
    owed_breaks_ = 0;
    return {};
  }

  // Whether the n blanks owed in front of the cell at index idx of the row's range are written
  // as spaces in VT, rather than as a cursor move: when some were carried over from the joined
  // row above, and when they open a joined row, since a replaying terminal then stands at the end
  // of the row above, where only printing wraps and a cursor move would stay on that row.
  bool owedAsSpaces(size_t idx, size_t n) const { return idx < n || (joined_row_ && idx == n); }

  // Writes the owed blank cells in front of the cell at x (index idx within the row's range).
  Result<void> flushOwedCells(uint32_t x, uint32_t y, uint32_t idx) {
    const size_t n = owed_cells_;
    if (n == 0) return {};
    owed_cells_ = 0;
    if (vt_) {
      // With 5 blanks owed and the cell at index 3, two of them lie in the row above, which a move
      // within this row cannot cover.
      if (!owedAsSpaces(idx, n)) {
        SeqBuf b;
        b.put("\033[");
        b.putDecimal(n);
        b.put("C");
        // The move's bytes stand for the first blank it skips. At least n cells precede x in this
        // row here, so the subtraction cannot wrap.
        return writeAt(b.view(), {static_cast<uint16_t>(x - n), y});
      }
      // Spaces, in the default style, unlinked.
      if (!cur_style_.isDefault()) {
        BRIVANT_TRY(writeClosing("\033[0m"));
        cur_style_ = {};
        cur_key_ = style::default_id;
      }
      if (link_open_) {
        BRIVANT_TRY(writeClosing("\033]8;;\033\\"));
        link_open_ = false;
      }
    }
    BRIVANT_TRY(out_.splatByte(' ', n));
    if (pm_ != nullptr) {
      BRIVANT_TRY(pm_->ensureUnusedCapacity(n));
      // One entry per space, oldest first: with 3 owed in front of column 5, the steps back are 3,
      // 2 and 1, giving columns 2, 3 and 4.
      for (size_t i = 0; i < n; i++) pm_->appendAssumeCapacity(cellBefore(x, y, n - i));
    }
    return {};
  }

  // A background cell carries its colour in itself, so its style is built from that alone. Other
  // cells have theirs looked up in the page's style set.
  style::Style resolveStyle(page::Cell c) const {
    style::Style s{};
    if (c.content_tag() == page::ContentTag::background_palette) {
      s.bg_color = style::Color::palette(c.color_palette());
    } else if (c.content_tag() == page::ContentTag::background_rgb) {
      s.bg_color = style::Color::rgb(c.color_rgb());
    } else if (c.style_id() != style::default_id) {
      s = page_.styles.get(page_.base(), c.style_id());
    }
    return s;
  }

  Result<void> updateStyle(page::Cell c, Coordinate at) {
    const bool bg = isBackground(c);
    // An equal style id is enough to know that nothing changes. Background cells are excluded
    // because they share a single key whatever their colour.
    if (!bg && c.style_id() == cur_key_) return {};
    const style::Style next = resolveStyle(c);
    const uint32_t key = bg ? kBackgroundKey : c.style_id();
    // Going to or from a background cell can end in the very same style although the keys differ.
    // Only the key is updated then and no bytes are written.
    if ((cur_key_ == kBackgroundKey || key == kBackgroundKey) && next.eql(cur_style_)) {
      cur_key_ = key;
      return {};
    }
    if (vt_) {
      // Only a return to the default style is written as a bare reset. A change between two other
      // styles is left wholly to the sequence appendStyle builds.
      if (!cur_style_.isDefault() && next.isDefault()) BRIVANT_TRY(writeClosing("\033[0m"));
      if (!next.isDefault()) {
        SeqBuf b;
        style::VTFormatter::appendStyle(next, o_.palette, b);
        BRIVANT_TRY(writeAt(b.view(), at));
      }
    } else {
      if (!cur_style_.isDefault()) BRIVANT_TRY(writeClosing("</div>"));
      if (!next.isDefault()) {
        // The length of the opening markup is not known beforehand, so the map entries are counted
        // from the buffer's total.
        const size_t before = out_.total;
        BRIVANT_TRY(style::HtmlFormatter::formatOpen(o_.palette, out_, next));
        BRIVANT_TRY(map(at, out_.total - before));
      }
    }
    cur_style_ = next;
    cur_key_ = key;
    return {};
  }

  Result<void> closeLink() {
    BRIVANT_TRY(writeClosing(vt_ ? std::string_view("\033]8;;\033\\") : std::string_view("</a>")));
    link_open_ = false;
    return {};
  }

  Result<void> openLink(hyperlink::Id id, Coordinate at) {
    const uint8_t* base = page_.base();
    const hyperlink::PageEntry& e = page_.hyperlink_set.get(base, id);
    // Link text lies in the page's own memory and is reached through the page's base pointer.
    const auto uri = e.uri.slice(base);
    const std::string_view uri_s(reinterpret_cast<const char*>(uri.data()), uri.size());
    const size_t before = out_.total;
    if (vt_) {
      if (e.id_kind == hyperlink::IdKind::explicit_) {
        const auto idb = e.id.explicit_.slice(base);
        BRIVANT_TRY(out_.writeAll("\033]8;id="));
        BRIVANT_TRY(
            out_.writeAll(std::string_view(reinterpret_cast<const char*>(idb.data()), idb.size())));
        BRIVANT_TRY(out_.writeAll(";"));
      } else {
        BRIVANT_TRY(out_.writeAll("\033]8;;"));
      }
      BRIVANT_TRY(out_.writeAll(uri_s));
      BRIVANT_TRY(out_.writeAll("\033\\"));
    } else {
      BRIVANT_TRY(out_.writeAll("<a href=\""));
      // UTF-8 sequences pass whole; only what HTML gives a meaning is escaped.
      size_t start = 0;
      // Stretches that need no escaping are written in one piece. For a&b the writes are a, the
      // escape for the ampersand, and then b from the call after the loop.
      for (size_t i = 0; i < uri_s.size(); i++) {
        const std::string_view esc = htmlEscape(uri_s[i]);
        if (esc.empty()) continue;
        BRIVANT_TRY(out_.writeAll(uri_s.substr(start, i - start)));
        BRIVANT_TRY(out_.writeAll(esc));
        start = i + 1;
      }
      BRIVANT_TRY(out_.writeAll(uri_s.substr(start)));
      BRIVANT_TRY(out_.writeAll("\">"));
    }
    link_open_ = true;
    link_id_ = id;
    return map(at, out_.total - before);
  }

  // An empty result means that the character is written as it is.
  static std::string_view htmlEscape(char c) {
    switch (c) {
      case '"':
        return "&quot;";
      case '&':
        return "&amp;";
      case '\'':
        return "&#39;";
      case '<':
        return "&lt;";
      case '>':
        return "&gt;";
      default:
        return {};
    }
  }

  Result<void> updateLink(const page::Cell* cell, Coordinate at) {
    // A cell that is flagged as linked but has no entry in the page counts as unlinked.
    const std::optional<hyperlink::Id> id =
        cell->hyperlink() ? page_.lookupHyperlink(cell) : std::nullopt;
    if (id && link_open_ && *id == link_id_) return {};
    if (!id) {
      if (link_open_) BRIVANT_TRY(closeLink());
      return {};
    }
    // HTML anchors cannot nest, so the old one is closed first. In VT the new OSC 8 sequence
    // simply replaces the link in force.
    if (link_open_ && html_) BRIVANT_TRY(closeLink());
    return openLink(*id, at);
  }

  // One codepoint in the output form, mapped to `at`.
  Result<void> writeCodepoint(uint32_t cp, Coordinate at) {
    char buf[16];
    size_t n;
    if (html_) {
      // In HTML the text leaves as pure ASCII: characters with a meaning in markup are escaped,
      // and those from 128 up become decimal references, such as 233 for an accented e.
      const std::string_view esc = cp < 128 ? htmlEscape(static_cast<char>(cp)) : "";
      if (!esc.empty()) {
        std::memcpy(buf, esc.data(), esc.size());
        n = esc.size();
      } else if (cp < 128) {
        buf[0] = static_cast<char>(cp);
        n = 1;
      } else {
        SeqBuf b;
        b.put("&#");
        b.putDecimal(cp);
        b.put(";");
        std::memcpy(buf, b.data, b.len);
        n = b.len;
      }
    } else {
      n = lib::utf8::encode(cp, buf);
    }
    BRIVANT_TRY(out_.putSmall(buf, n));
    return map(at, n);
  }

  // A codepoint after the replacement lookup.
  Result<void> writeMapped(uint32_t cp, Coordinate at) {
    // Searched from the back, so the later of two overlapping ranges wins; both ends of a range
    // are included.
    for (size_t i = o_.codepointMap.size(); i-- > 0;) {
      const CodepointReplacement& r = o_.codepointMap[i];
      if (cp < r.first || cp > r.last) continue;
      if (!r.string) return writeCodepoint(r.codepoint, at);
      const std::string_view s = *r.string;
      // The replacement's codepoints are not looked up again, so a replacement cannot trigger
      // another one. Their bytes all map to the replaced cell, and an empty string removes the
      // character.
      for (size_t k = 0; k < s.size();) BRIVANT_TRY(writeCodepoint(lib::utf8::next(s, k), at));
      return {};
    }
    return writeCodepoint(cp, at);
  }

  Result<void> writeText(const page::Cell* cell, Coordinate at) {
    const bool mapped = !o_.codepointMap.empty();
    const uint32_t cp = cell->codepoint();
    BRIVANT_TRY(mapped ? writeMapped(cp, at) : writeCodepoint(cp, at));
    // The further codepoints of a grapheme follow the first, each with its own replacement lookup,
    // and share its map coordinate.
    if (cell->hasGrapheme()) {
      if (const auto extra = page_.lookupGrapheme(cell)) {
        for (uint32_t e : *extra) BRIVANT_TRY(mapped ? writeMapped(e, at) : writeCodepoint(e, at));
      }
    }
    return {};
  }

  // Whether the run fast path may take the cells from here on.
  bool runAllowed() const {
    if (!f_.runs || !o_.codepointMap.empty()) return false;
    if (plain_) return true;
    // After a background cell the next style has to be compared by value, which only updateStyle
    // does, so the slow path must take at least one cell first.
    return cur_key_ != kBackgroundKey;
  }

  // The run fast path: takes cells while no per-cell decision is needed (same style id, same
  // link state, no background cell) and returns the column where it stopped.
  Result<uint32_t> fastRun(std::span<const page::Cell> cells, uint32_t y, uint32_t x0, uint32_t x,
                           uint32_t x1) {
    // Locals, not members: the byte stores below may alias any member, and the loop must not
    // reload its state after each of them.
    size_t owed = owed_cells_;
    // The key and link state can be held fixed because the run stops before any cell that would
    // change them.
    const uint32_t key = cur_key_;
    const bool plain = plain_, vt = vt_, html = html_, links = has_links_;
    const bool trim = o_.trimTrailing;
    const bool open = link_open_;
    const hyperlink::Id open_id = link_id_;
    const bool mapped = pm_ != nullptr;
    const page::Cell* const row = cells.data();
    for (; x < x1; x++) {
      const page::Cell c = row[x];
      // The low two bits of a cell are its content tag. Tags 2 and 3 are background cells, a tag
      // of 0 permits the direct ASCII write below, and a tag of 1 goes through writeText, which
      // looks for further codepoints.
      const uint64_t tag = c.bits & 3;
      if (isSpacer(c)) continue;
      const uint32_t cp = c.codepoint();
      if (tag >= 2) {  // a background cell
        if (plain) {
          owed++;
          continue;
        }
        break;
      }
      if (plain) {
        if (cp == 0 || (trim && cp == ' ')) {
          owed++;
          continue;
        }
      } else {
        // This must agree with isBlankCell, otherwise the output would depend on which of the two
        // paths took the cell.
        if (cp == 0 && c.style_id() == style::default_id && c.wide() == page::Wide::narrow) {
          owed++;
          continue;
        }
        if (c.style_id() != key) break;
        if (links) {
          const std::optional<hyperlink::Id> id =
              c.hyperlink() ? page_.lookupHyperlink(&row[x]) : std::nullopt;
          // Stops when a link begins, ends or changes to another one; the slow path writes the
          // sequence for it.
          if (id.has_value() != open || (id && *id != open_id)) break;
        }
      }
      if (owed > 0) {
        if (vt && owedAsSpaces(x - x0, owed)) break;  // spaces reset the style: the slow way
        // flushOwedCells works on the member, so the local count is moved there and cleared first.
        // Leaving it set would pay the same blanks twice.
        owed_cells_ = owed;
        owed = 0;
        BRIVANT_TRY(flushOwedCells(x, y, x - x0));
      }
      const Coordinate at{static_cast<uint16_t>(x), y};
      if (cp == 0) {  // styled or wide without text: a space
        BRIVANT_TRY(out_.putByte(' '));
        if (mapped) BRIVANT_TRY(map(at, 1));
        continue;
      }
      if (cp < 0x80 && !html && tag == 0) {
        BRIVANT_TRY(out_.putByte(static_cast<char>(cp)));
        if (mapped) BRIVANT_TRY(map(at, 1));
        continue;
      }
      BRIVANT_TRY(writeText(&row[x], at));
    }
    // Hands unpaid blanks back to the member, also when the run stopped early, so that the slow
    // path or the next row sees them.
    owed_cells_ = owed;
    return x;
  }

  Result<void> rowRun(const page::Row& row, std::span<const page::Cell> cells, uint32_t y,
                      uint32_t x0, uint32_t x1) {
    if (x0 >= x1 || rowIsBlank(cells, x0, x1)) {
      // Blank rows only add to the debt. A text row followed by two blank ones owes 1 + 1 + 1 = 3
      // breaks, paid when the next text row starts and otherwise left for the caller.
      owed_breaks_++;
      return {};
    }
    BRIVANT_TRY(flushLineBreaks());
    joined_row_ = o_.joinWrapped && row.wrap_continuation();
    // Blanks carried over from above count only where this row continues that line. Elsewhere they
    // would indent unrelated text.
    if (!joined_row_) owed_cells_ = 0;
    uint32_t x = x0;
    while (x < x1) {
      if (runAllowed()) {
        // The run may stop on its very first cell. The slow path below then consumes at least one
        // cell, so the loop advances.
        x = BRIVANT_TRY(fastRun(cells, y, x0, x, x1));
        if (x >= x1) break;
      }
      const page::Cell* cell = &cells[x];
      const page::Cell c = *cell;
      const Coordinate at{static_cast<uint16_t>(x), y};
      if (isSpacer(c)) {
        x++;
        continue;
      }
      if (isBlankCell(c)) {
        owed_cells_++;
        x++;
        continue;
      }
      BRIVANT_TRY(flushOwedCells(x, y, x - x0));
      if (!plain_) {
        BRIVANT_TRY(updateStyle(c, at));
        if (has_links_) BRIVANT_TRY(updateLink(cell, at));
      }
      if (vt_ && isBackground(c)) {
        // Neighbours of the same colour are painted together: for three cells, erase 3 characters,
        // then move 3 columns right, because erasing does not move the cursor. All of these bytes
        // map to the first cell.
        uint32_t n = 1;
        while (x + n < x1) {
          const page::Cell d = cells[x + n];
          if (d.content_tag() != c.content_tag()) break;
          if (c.content_tag() == page::ContentTag::background_palette
                  ? d.color_palette() != c.color_palette()
                  : !(d.color_rgb() == c.color_rgb())) {
            break;
          }
          n++;
        }
        SeqBuf b;
        b.put("\033[");
        b.putDecimal(n);
        b.put("X\033[");
        b.putDecimal(n);
        b.put("C");
        BRIVANT_TRY(writeAt(b.view(), at));
        x += n;
        continue;
      }
      // A background cell or a styled cell without text needs a real space, so that there is
      // something for its colours to show on.
      if (!plain_ && (isBackground(c) || !c.hasText())) {
        BRIVANT_TRY(out_.putSmall(" ", 1));
        BRIVANT_TRY(map(at, 1));
      } else {
        BRIVANT_TRY(writeText(cell, at));
      }
      x++;
    }
    // Blanks at a row's end are carried only into the row that continues it.
    if (!(o_.joinWrapped && row.wrap())) {
      // Set rather than added to, because the debt from before was paid when this row's text
      // began. A row that wraps into a joined one skips this, so it owes no break and keeps its
      // trailing blanks.
      owed_breaks_ = 1;
      owed_cells_ = 0;
    }
    return {};
  }

  const PageFormatter& f_;
  const page::Page& page_;
  const FormatOptions& o_;
  RunBuffer out_;
  datastruct::ArrayList<Coordinate>* pm_;
  // The map's size when this page began; entries below it come from earlier output.
  size_t pm_first_;
  const bool vt_, html_, plain_;
  const bool has_links_;
  const uint16_t cols_;
  // The style last written to the output. It changes together with cur_key_, which holds the style
  // id it came from or kBackgroundKey.
  style::Style cur_style_{};
  uint32_t cur_key_ = style::default_id;
  bool link_open_ = false;
  hyperlink::Id link_id_ = 0;
  size_t owed_breaks_ = 0;
  size_t owed_cells_ = 0;
  // The row in progress continues the row above on the same line of output.
  bool joined_row_ = false;
};

}  // namespace

// The run buffer lives inside the PageRun and is flushed at the end of a successful run. After an
// error the bytes still held in it are lost with it.
Result<PendingBlanks> PageFormatter::formatWithState(Writer& w) const {
  PageRun run(*this, w);
  return run.run();
}

// --- Screen formatter -----------------------------------------------------------------------

namespace {

// The node of the map's last entry (the map holds entries and node starts).
PageList::Node* lastEntryNode(PinMap::Map& m) {
  // The caller makes sure that both lists have entries. Taking the last node start directly could
  // name a page that began later and wrote nothing.
  const auto pin = m.get(m.coords.size() - 1);
  return pin ? pin->node : m.nodes.back().node;
}

// Appends n entries, each a copy of the last recorded coordinate (after recording its node), or
// (0, 0) on `fallback` when the map is empty.
Result<void> mapCopiesOfLast(const MapRef& ref, PageList::Node* fallback, size_t n) {
  if (n == 0) return {};
  PinMap::Map& m = *ref.map;
  if (m.coords.empty() || m.nodes.empty()) {
    BRIVANT_TRY(m.setNode(ref.alloc, fallback));
    return m.coords.appendNTimes(Coordinate{0, 0}, n);
  }
  // The last entry's own node: pages after it may have started and written nothing.
  const Coordinate last = m.coords.back();
  // This may start an earlier node again at the same index as an empty later one; the lookup takes
  // the latest of equal starts, so the copies resolve to the right page.
  BRIVANT_TRY(m.setNode(ref.alloc, lastEntryNode(m)));
  return m.coords.appendNTimes(last, n);
}

void putCharsetFinal(SeqBuf& b, charsets::Charset c) {
  switch (c) {
    case charsets::Charset::ascii:
      b.put("B");
      break;
    case charsets::Charset::british:
      b.put("A");
      break;
    case charsets::Charset::dec_special:
      b.put("0");
      break;
    case charsets::Charset::utf8:
      break;
  }
}

std::string_view bytesView(std::span<const uint8_t> s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

// Opens the cursor's link and leaves it open, so that text printed afterwards carries it.
Result<void> writeCursorHyperlink(Writer& w, const hyperlink::Hyperlink& link) {
  if (link.id_kind == hyperlink::IdKind::explicit_) {
    BRIVANT_TRY(w.writeAll("\033]8;id="));
    BRIVANT_TRY(w.writeAll(bytesView(link.explicit_id)));
    BRIVANT_TRY(w.writeAll(";"));
  } else {
    BRIVANT_TRY(w.writeAll("\033]8;;"));
  }
  BRIVANT_TRY(w.writeAll(bytesView(link.uri)));
  return w.writeAll("\033\\");
}

// Formats the selection, or the whole page list without one, page by page. Each page's leftover
// debt is the next page's input, which is how breaks and joined rows carry across page borders.
Result<void> screenContent(const ScreenFormatter& f, Writer& w) {
  Screen& screen = f.screen;
  PageList& list = screen.page_list;
  PageList::Pin tl, br;
  bool rect = false;
  if (f.content.selection) {
    tl = f.content.selection->topLeft(screen);
    br = f.content.selection->bottomRight(screen);
    rect = f.content.selection->rectangle;
  } else {
    tl = PageList::Pin{list.first, 0, 0, false};
    const uint16_t last_rows = list.last->page.size.rows;
    br = PageList::Pin{list.last, static_cast<uint16_t>(last_rows == 0 ? 0 : last_rows - 1),
                       static_cast<uint16_t>(list.cols == 0 ? 0 : list.cols - 1), false};
  }
  // A spacer_head fills the end of a row whose wide character moved to the next one. When joining,
  // an end placed there is moved on by a cell, to column 0 of the next row if need be, so that the
  // character is included.
  if (f.options.joinWrapped && !rect) {
    const page::Page& p = br.node->restore();
    if (br.x < p.size.cols && br.y < p.size.rows &&
        p.getCells(p.getRow(br.y))[br.x].wide() == page::Wide::spacer_head) {
      if (br.x + 1 >= p.size.cols) {
        if (const auto next = br.down(1)) br = PageList::Pin{next->node, next->y, 0, false};
      } else {
        br.x++;
      }
    }
  }

  PageList::PageIterator it = PageList::pageIteratorBetween(tl, br);
  std::optional<PendingBlanks> state;
  while (const auto chunk = it.next()) {
    const page::Page& page = chunk->node->restore();
    std::optional<PagePinMap> ppm;
    if (f.pin_map) {
      BRIVANT_TRY(f.pin_map->map->setNode(f.pin_map->alloc, chunk->node));
      // The map's present size marks where this page's entries begin.
      ppm = PagePinMap{&f.pin_map->map->coords, f.pin_map->map->coords.size()};
    }
    PageFormatter pf(page, f.options);
    pf.pin_map = ppm;
    pf.incoming = state;
    // The start and end columns cut only the first and last pages of the range, whereas a
    // rectangle's columns apply to all of them.
    pf.startX = (rect || chunk->node == tl.node) ? tl.x : 0;
    pf.startY = chunk->start;
    if (rect || chunk->node == br.node) pf.endX = br.x;
    // A chunk's end row is exclusive and the page formatter's is inclusive.
    pf.endY = static_cast<uint16_t>(chunk->end - 1);
    pf.rectangle = rect;
    state = BRIVANT_TRY(pf.formatWithState(w));
  }

  // VT replays the blank rows at the end (not the break after the very last row).
  if (f.options.kind != FormatKind::vt || f.options.trimTrailing || !state ||
      state->lineBreaks <= 1) {
    return {};
  }
  // With text followed by two blank rows, three breaks are owed and two are written.
  const size_t n = state->lineBreaks - 1;
  if (!f.pin_map) {
    for (size_t k = 0; k < n; k++) BRIVANT_TRY(w.writeAll("\r\n"));
    return {};
  }
  PinMap::Map& m = *f.pin_map->map;
  const bool empty = m.coords.empty() || m.nodes.empty();
  const Coordinate first = empty ? Coordinate{0, 0} : m.coords.back();
  PageList::Pin row{empty ? tl.node : lastEntryNode(m), static_cast<uint16_t>(first.y), 0, false};
  for (size_t k = 0; k < n; k++) {
    BRIVANT_TRY(w.writeAll("\r\n"));
    Coordinate c = first;
    if (k > 0) {
      // Steps down through the page list, so the blank rows may lie on a later page than the last
      // text. At the end of the list the row stays where it is.
      if (const auto next = row.down(1)) row = *next;
      c = Coordinate{0, row.y};
    }
    BRIVANT_TRY(m.setNode(f.pin_map->alloc, row.node));
    BRIVANT_TRY(m.coords.appendNTimes(c, 2));
  }
  return {};
}

// Writes the sequences that bring a replaying terminal to this screen's cursor state. The position
// goes first because it may print a cell, and that must happen before the pen, link, protection
// and character sets are in force.
Result<void> screenExtras(const ScreenFormatter& f, Writer& w) {
  const Screen& s = f.screen;
  const Screen::Cursor& cur = s.cursor;
  const ScreenExtras& e = f.extras;
  if (e.cursorPosition) {
    // Sequences count from 1, relative to the origin: row 12 with origin 10 becomes 3. A cursor
    // before the origin is held at 1.
    const uint64_t row = cur.y < f.originY ? 1 : uint64_t{cur.y} - f.originY + 1;
    uint64_t col = cur.x < f.originX ? 1 : uint64_t{cur.x} - f.originX + 1;
    const page::Cell cell = *cur.page_cell;
    // No position sequence can express a pending wrap. It arises only from printing in the last
    // column, or at the right margin, so the cursor is placed there and something is printed.
    if (cur.pending_wrap && (cur.x + 1 == s.cols() || cur.x == f.wrapColumn)) {
      const bool tail = cell.wide() == page::Wide::spacer_tail;
      // The whole wide character is printed again, so the cursor starts on its first half: for x =
      // 79 on the second half, column 80 becomes 79. PageRun makes the same step back for the cell
      // it reads.
      if (tail && col > 1) col--;
      SeqBuf b;
      b.put("\033[");
      b.putDecimal(row);
      b.put(";");
      b.putDecimal(col);
      b.put("H");
      BRIVANT_TRY(w.writeAll(b.view()));
      if (tail || cell.hasText()) {
        // Printing the cell again leaves a replaying terminal in the same pending wrap.
        PageFormatter pf(cur.page_pin->node->restore(), f.options);
        pf.startX = cur.x;
        pf.endX = cur.x;
        pf.startY = cur.page_pin->y;
        pf.endY = cur.page_pin->y;
        (void)BRIVANT_TRY(pf.formatWithState(w));
      } else if (const auto tag = cell.content_tag(); tag == page::ContentTag::background_palette ||
                                                      tag == page::ContentTag::background_rgb) {
        // A cell erased in a colour is erased again in that colour.
        style::Style bg{};
        bg.bg_color = tag == page::ContentTag::background_palette
                          ? style::Color::palette(cell.color_palette())
                          : style::Color::rgb(cell.color_rgb());
        SeqBuf sgr;
        sgr.put("\033[0m");
        style::VTFormatter::appendStyle(bg, f.options.palette, sgr);
        BRIVANT_TRY(w.writeAll(sgr.view()));
        // The space brings about the pending wrap, and the erase then takes the space away again.
        // Saving and restoring around the erase keeps the cursor state, and the reset comes last
        // because a restore brings the colour back too.
        BRIVANT_TRY(w.writeAll(" \0337\033[X\0338\033[0m"));
      } else {
        BRIVANT_TRY(w.writeAll(" \0337\033[X\0338"));
      }
    } else {
      SeqBuf b;
      b.put("\033[");
      b.putDecimal(row);
      b.put(";");
      b.putDecimal(col);
      b.put("H");
      BRIVANT_TRY(w.writeAll(b.view()));
    }
  }
  if (e.penStyle) BRIVANT_TRY(style::VTFormatter::format(cur.style, nullptr, w));
  if (e.cursorHyperlink && cur.hyperlink != nullptr)
    BRIVANT_TRY(writeCursorHyperlink(w, *cur.hyperlink));
  if (e.protection && cur.protected_) BRIVANT_TRY(w.writeAll("\033[1\"q"));
  if (e.kittyKeyboard) {
    // The mask keeps the index within 0 to 7. With no flags set nothing is written.
    const uint8_t flags = s.keyboard_flags.stack[s.keyboard_flags.idx & 7] & 0x1F;
    if (flags != 0) {
      SeqBuf b;
      b.put("\033[=");
      b.putDecimal(flags);
      b.put(";1u");
      BRIVANT_TRY(w.writeAll(b.view()));
    }
  }
  if (e.charsets) {
    static constexpr const char* kIntro[4] = {"\033(", "\033)", "\033*", "\033+"};
    SeqBuf b;
    for (size_t i = 0; i < 4; i++) {
      const charsets::Charset c = s.charset.charsets[i];
      // This set has no final byte in putCharsetFinal, and an introducer without one would swallow
      // the byte that follows.
      if (c == charsets::Charset::utf8) continue;
      b.put(kIntro[i]);
      putCharsetFinal(b, c);
    }
    // G0 is where a terminal starts, so it needs no shift sequence.
    switch (s.charset.gl) {
      case charsets::Slots::G0:
        break;
      case charsets::Slots::G1:
        b.put("\016");
        break;
      case charsets::Slots::G2:
        b.put("\033n");
        break;
      case charsets::Slots::G3:
        b.put("\033o");
        break;
    }
    switch (s.charset.gr) {
      case charsets::Slots::G1:
        b.put("\033~");
        break;
      case charsets::Slots::G3:
        b.put("\033|");
        break;
      default:
        break;
    }
    BRIVANT_TRY(w.writeAll(b.view()));
  }
  return {};
}

}  // namespace

// Extras exist only in VT. They have no cells of their own, so their bytes are counted on the way
// out and then mapped as copies of the last entry, or to the first page when there is none.
Result<void> ScreenFormatter::format(Writer& w) const {
  if (content.present) BRIVANT_TRY(screenContent(*this, w));
  if (options.kind != FormatKind::vt || !extras.any()) return {};
  CountThrough counted(w);
  BRIVANT_TRY(screenExtras(*this, counted));
  if (pin_map) BRIVANT_TRY(mapCopiesOfLast(*pin_map, screen.page_list.first, counted.count));
  return {};
}

// --- Terminal formatter ---------------------------------------------------------------------

namespace {

Result<void> writePalette(const Terminal& t, FormatKind kind, Writer& w) {
  const color::Palette& p = t.colors.palette.current;
  SeqBuf b;
  if (kind == FormatKind::vt) {
    // One buffer serves all 256 entries; resetting its length starts each sequence afresh.
    for (size_t n = 0; n < 256; n++) {
      b.len = 0;
      b.put("\033]4;");
      b.putDecimal(n);
      b.put(";rgb:");
      putRgbSpec(b, p[n]);
      b.put("\033\\");
      BRIVANT_TRY(w.writeAll(b.view()));
    }
  } else if (kind == FormatKind::html) {
    BRIVANT_TRY(w.writeAll("<style>:root{"));
    for (size_t n = 0; n < 256; n++) {
      b.len = 0;
      b.put("--vt-palette-");
      b.putDecimal(n);
      b.put(": ");
      putHexColor(b, p[n]);
      b.put(";");
      BRIVANT_TRY(w.writeAll(b.view()));
    }
    BRIVANT_TRY(w.writeAll("}</style>"));
  }
  return {};
}

Result<void> writeModes(const Terminal& t, Writer& w) {
  SeqBuf b;
  for (const modes::Mode m : modes::kBitOrder) {
    const bool now = modes::getPacked(t.modes.values, m);
    // Modes at their default are left out, so the result is right for a terminal that starts from
    // the same defaults.
    if (now == modes::getPacked(t.modes.defaults, m)) continue;
    b.len = 0;
    b.put(modes::isAnsi(m) ? "\033[" : "\033[?");
    b.putDecimal(modes::number(m));
    b.put(now ? "h" : "l");
    BRIVANT_TRY(w.writeAll(b.view()));
  }
  return {};
}

// Clears all stops, then visits each set column and sets a stop there; index 8 becomes column 9.
// The visits move the cursor, so it is sent home at the end for the content that follows.
Result<void> writeTabStops(const Terminal& t, Writer& w) {
  BRIVANT_TRY(w.writeAll("\033[3g"));
  SeqBuf b;
  const size_t n = std::min<size_t>(t.cols, t.tabstops.cols());
  for (size_t c = 0; c < n; c++) {
    if (!t.tabstops.get(c)) continue;
    b.len = 0;
    b.put("\033[");
    b.putDecimal(c + 1);
    b.put("G\033H");
    BRIVANT_TRY(w.writeAll(b.view()));
  }
  return w.writeAll("\033[H");
}

Result<void> writeTail(const Terminal& t, TerminalExtras x, Writer& w) {
  SeqBuf b;
  if (x.has(TerminalExtras::margins)) {
    const ScrollingRegion& r = t.scrolling_region;
    // A region that covers the full screen is what a terminal starts with and is not written.
    if (!(r.top == 0 && r.bottom + 1 == t.rows)) {
      b.put("\033[");
      b.putDecimal(r.top + 1);
      b.put(";");
      b.putDecimal(r.bottom + 1);
      b.put("r");
    }
    // A terminal reads this sequence as margins only while left and right margin mode is on, so
    // the modes have to be sent before it.
    if (!(r.left == 0 && r.right + 1 == t.cols)) {
      b.put("\033[");
      b.putDecimal(r.left + 1);
      b.put(";");
      b.putDecimal(r.right + 1);
      b.put("s");
    }
  }
  if (x.has(TerminalExtras::keyModifiers) && (t.flags & Terminal::kModifyOtherKeys2) != 0) {
    b.put("\033[>4;2m");
  }
  if (b.len > 0) BRIVANT_TRY(w.writeAll(b.view()));
  if (const auto pwd = Terminal::storedText(t.pwd);
      x.has(TerminalExtras::workingDirectory) && !pwd.empty()) {
    BRIVANT_TRY(w.writeAll("\033]7;"));
    BRIVANT_TRY(w.writeAll(bytesView(pwd)));
    BRIVANT_TRY(w.writeAll("\033\\"));
  }
  return {};
}

}  // namespace

// The order matters for replay: palette, modes and tab stops, then the content, then the margins,
// and the cursor state last. Margins sent earlier would confine the content, and setting them
// moves the cursor.
Result<void> TerminalFormatter::format(Writer& w) const {
  Terminal& t = terminal;
  Screen& active = t.screen();
  PageList::Node* first = active.page_list.first;
  const bool vt = options.kind == FormatKind::vt;
  const bool html = options.kind == FormatKind::html;

  // Each preamble section's bytes stand for the top-left cell of the active screen.
  const auto preamble = [&](bool on, auto&& write) -> Result<void> {
    if (!on) return {};
    CountThrough counted(w);
    BRIVANT_TRY(write(counted));
    // A section that wrote nothing adds no node start either.
    if (pin_map && counted.count > 0) {
      BRIVANT_TRY(pin_map->map->setNode(pin_map->alloc, first));
      BRIVANT_TRY(pin_map->map->coords.appendNTimes(Coordinate{0, 0}, counted.count));
    }
    return {};
  };
  BRIVANT_TRY(preamble((vt || html) && extras.has(TerminalExtras::palette),
                       [&](Writer& cw) { return writePalette(t, options.kind, cw); }));
  BRIVANT_TRY(preamble(vt && extras.has(TerminalExtras::modes),
                       [&](Writer& cw) { return writeModes(t, cw); }));
  BRIVANT_TRY(preamble(vt && extras.has(TerminalExtras::tabStops),
                       [&](Writer& cw) { return writeTabStops(t, cw); }));

  // The screen's own extras are left empty here and sent by the second formatter below, after the
  // margins.
  ScreenFormatter content_f{active, options, content, pin_map, 0, 0, ScreenExtras{}};
  BRIVANT_TRY(content_f.format(w));

  if (vt) {
    CountThrough counted(w);
    BRIVANT_TRY(writeTail(t, extras, counted));
    if (pin_map) BRIVANT_TRY(mapCopiesOfLast(*pin_map, first, counted.count));
  }

  uint16_t ox = 0, oy = 0;
  if (vt && extras.has(TerminalExtras::margins) && extras.has(TerminalExtras::modes) &&
      t.modes.get(modes::Mode::origin)) {
    // With both the margins and origin mode replayed, cursor addresses count from the region's
    // corner: top 4 and cursor row 6 give row 3. If either is not sent, addresses stay absolute.
    ox = t.scrolling_region.left;
    oy = t.scrolling_region.top;
  }
  ScreenFormatter extras_f{active, options, Content::none(), pin_map, ox, oy, extras.screen()};
  if (vt && extras.has(TerminalExtras::margins) && extras.has(TerminalExtras::modes) &&
      t.modes.get(modes::Mode::enable_left_and_right_margin)) {
    // With left and right margins in force, printing also waits to wrap at the right margin, not
    // just in the last column.
    extras_f.wrapColumn = t.scrolling_region.right;
  }
  return extras_f.format(w);
}

}  // namespace brivant::terminal::formatter
