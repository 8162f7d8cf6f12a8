/*
 * Turns the bytes of one graphics command into a typed record, and the outcome of running it into
 * reply bytes. Parser::feed gathers keys and values in one small scratch buffer and files each
 * finished value in a KeyValues table. Parser::complete reads the action from that table, lets the
 * matching parse function build its record from the same table, and decodes the payload. A caller
 * then asks gate whether the command may run and hands the resulting response to encodeReply.
 */
#include "kitty/graphics_command.h"

#include <charconv>
#include <cstring>

#include "lib/log.h"
#include "simd/base64.h"

namespace brivant::terminal::kitty::graphics_command {
namespace {

constexpr auto kLog = log::scoped("kitty_gfx");

// Must name the same keys that the parse functions read through getSigned: the slot holds only 32
// raw bits, and this choice decides which range and sign are accepted.
constexpr bool isSignedKey(uint8_t key) { return key == 'H' || key == 'V' || key == 'z'; }

// Base-10 conversion of a control value: optional sign ("-" only for signed keys, or before a
// zero value), digits with "_" allowed between them. The result is the 32-bit slot contents.
Result<uint32_t> parseNumber(std::string_view s, bool is_signed) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Reached with an empty value, as in "i=," where nothing follows the equals sign.
  if (s.empty()) return fail(Error::InvalidCharacter);
  // Accumulated in 64 bits; anything past 2^32 has already overflowed every key's range.
  uint64_t magnitude = 0;
  // Only a flag, so the loop goes on checking characters: "9999999999x" reports InvalidCharacter,
  // not Overflow. It also stops the accumulation before 64 bits could wrap.
  bool overflow = false;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (c == '_') {
      // Positions count from after the sign, so "-_1" and "1_" fail while "1_0" gives 10.
      if (i == 0 || i == s.size() - 1) return fail(Error::InvalidCharacter);
      continue;
    }
    if (c < '0' || c > '9') return fail(Error::InvalidCharacter);
    if (!overflow) {
      magnitude = magnitude * 10 + uint64_t(c - '0');
      if (magnitude > (uint64_t{1} << 32)) overflow = true;
    }
  }
  if (overflow) return fail(Error::Overflow);
  if (is_signed) {
    // Two's complement reaches one further below zero: "-2147483648" is accepted, "2147483648" is
    // not. The negation below is done in 64 bits because 2^31 does not fit a positive int32_t.
    const uint64_t max = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
    if (magnitude > max) return fail(Error::Overflow);
    const int64_t v = negative ? -int64_t(magnitude) : int64_t(magnitude);
    return static_cast<uint32_t>(static_cast<int32_t>(v));
  }
  // An unsigned key accepts "-0" as 0 but refuses "-1".
  if (negative && magnitude != 0) return fail(Error::Overflow);
  // The loop lets exactly 2^32 through, so 4294967296 is refused here.
  if (magnitude > UINT32_MAX) return fail(Error::Overflow);
  return static_cast<uint32_t>(magnitude);
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

// An absent key reads as 0 from the zero-filled table, so presence is tested only where the
// default differs from what a 0 would select.
Result<Transmission> Transmission::parse(const KeyValues& kv) {
  Transmission t;
  if (kv.has('f')) {
    switch (kv.get('f')) {
      case 0:
      case 32:
        t.format = Format::rgba;
        break;
      case 24:
        t.format = Format::rgb;
        break;
      case 100:
        t.format = Format::png;
        break;
      default:
        t.format = Format::rgba;
        // An unknown format does not end the parse, unlike an unknown medium or compression; the
        // command keeps its identifiers and carries the flag along.
        t.format_invalid = true;
        break;
    }
  }
  if (kv.has('t')) {
    switch (kv.get('t')) {
      case 'd':
        t.medium = Medium::direct;
        break;
      case 'f':
        t.medium = Medium::file;
        break;
      case 't':
        t.medium = Medium::temporary_file;
        break;
      case 's':
        t.medium = Medium::shared_memory;
        break;
      default:
        return fail(Error::InvalidFormat);
    }
  }
  t.width = kv.get('s');
  t.height = kv.get('v');
  t.size = kv.get('S');
  t.offset = kv.get('O');
  t.image_id = kv.get('i');
  t.image_number = kv.get('I');
  t.placement_id = kv.get('p');
  if (kv.has('o')) {
    if (kv.get('o') != 'z') return fail(Error::InvalidFormat);
    t.compression = Compression::zlib_deflate;
  }
  t.evict_first = (kv.get('N') & 1) != 0;
  // Has to follow the switch on t, since m counts only for the direct medium.
  t.more_chunks = kv.has('m') && kv.get('m') != 0 && t.medium == Medium::direct;
  return t;
}

DisplayControl DisplayControl::parse(const KeyValues& kv) {
  DisplayControl d;
  d.image_id = kv.get('i');
  d.image_number = kv.get('I');
  d.placement_id = kv.get('p');
  d.x = kv.get('x');
  d.y = kv.get('y');
  d.width = kv.get('w');
  d.height = kv.get('h');
  d.x_offset = kv.get('X');
  d.y_offset = kv.get('Y');
  d.columns = kv.get('c');
  d.rows = kv.get('r');
  d.parent_id = kv.get('P');
  d.parent_placement_id = kv.get('Q');
  d.horizontal_offset = kv.getSigned('H');
  d.vertical_offset = kv.getSigned('V');
  d.z = kv.getSigned('z');
  // C must be exactly 1 here, while for U any non-zero value will do.
  d.keep_cursor = kv.has('C') && kv.get('C') == 1;
  d.virtual_ = kv.has('U') && kv.get('U') != 0;
  return d;
}

Result<DeleteControl> DeleteControl::parse(const KeyValues& kv) {
  using Kind = DeleteControl::Kind;
  DeleteControl d;
  d.image_id = kv.get('i');
  d.image_number = kv.get('I');
  d.placement_id = kv.get('p');
  d.x = kv.get('x');
  d.y = kv.get('y');
  d.z = kv.getSigned('z');
  d.frame = kv.get('r');
  // Without d the lower-case 'a' applies, so delete_images stays false.
  const uint32_t what = kv.has('d') ? kv.get('d') : 'a';
  const bool upper = what >= 'A' && what <= 'Z';
  // Folds upper case onto lower so one switch serves both: 'I' is 73 - 65 + 97 = 105, which is
  // 'i'. The case itself survives in `upper`.
  switch (upper ? what - 'A' + 'a' : what) {
    case 'a':
      d.kind = Kind::all;
      break;
    case 'i':
      d.kind = Kind::id;
      break;
    case 'n':
      d.kind = Kind::newest;
      break;
    case 'c':
      d.kind = Kind::intersect_cursor;
      break;
    case 'f':
      d.kind = Kind::animation_frames;
      break;
    case 'p':
      d.kind = Kind::intersect_cell;
      break;
    case 'q':
      d.kind = Kind::intersect_cell_z;
      break;
    case 'r':
      d.kind = Kind::range;
      break;
    case 'x':
      d.kind = Kind::column;
      break;
    case 'y':
      d.kind = Kind::row;
      break;
    case 'z':
      d.kind = Kind::z;
      break;
    default:
      return fail(Error::InvalidFormat);
  }
  d.delete_images = upper;
  return d;
}

Result<FrameControl> FrameControl::parse(const KeyValues& kv) {
  FrameControl f;
  // The same table is read twice: the transmission takes its keys first, then the frame takes the
  // rest. Errors from the transmission are passed on.
  f.transmission = BRIVANT_TRY(Transmission::parse(kv));
  f.x = kv.get('x');
  f.y = kv.get('y');
  f.base_frame = kv.get('c');
  f.edit_frame = kv.get('r');
  f.gap = kv.getSigned('z');
  f.background = kv.get('Y');
  // X is a flag here, and X=2 leaves it false; in display and compose commands the same key is a
  // pixel offset.
  f.replace = kv.has('X') && kv.get('X') == 1;
  return f;
}

AnimationControl AnimationControl::parse(const KeyValues& kv) {
  AnimationControl a;
  a.image_id = kv.get('i');
  a.image_number = kv.get('I');
  a.placement_id = kv.get('p');
  a.frame = kv.get('r');
  a.gap = kv.getSigned('z');
  a.current_frame = kv.get('c');
  // The keys v and s, height and width in a transmission, carry the loop count and the playback
  // state here.
  a.loops = kv.get('v');
  if (kv.has('s')) {
    switch (kv.get('s')) {
      case 1:
        a.state = State::stop;
        break;
      case 2:
        a.state = State::loading;
        break;
      case 3:
        a.state = State::run;
        break;
      default:
        // An unknown s is no error; the state stays `unchanged`, as if the key were absent.
        break;
    }
  }
  return a;
}

ComposeControl ComposeControl::parse(const KeyValues& kv) {
  ComposeControl c;
  c.image_id = kv.get('i');
  c.image_number = kv.get('I');
  c.placement_id = kv.get('p');
  c.dest_frame = kv.get('c');
  c.source_frame = kv.get('r');
  c.x = kv.get('x');
  c.y = kv.get('y');
  c.width = kv.get('w');
  c.height = kv.get('h');
  c.source_x = kv.get('X');
  c.source_y = kv.get('Y');
  // Any non-zero C replaces, unlike the display record, which wants exactly 1.
  c.replace = kv.has('C') && kv.get('C') != 0;
  return c;
}

// The pointer leads into `control`, so it lasts only as long as this command and its current
// alternative. Query and transmit both match the first test.
const Transmission* Command::transmission() const {
  if (const auto* t = std::get_if<Transmission>(&control)) return t;
  if (const auto* td = std::get_if<TransmitAndDisplay>(&control)) return &td->transmission;
  if (const auto* f = std::get_if<FrameControl>(&control)) return &f->transmission;
  return nullptr;
}

const DisplayControl* Command::display() const {
  if (const auto* d = std::get_if<DisplayControl>(&control)) return d;
  if (const auto* td = std::get_if<TransmitAndDisplay>(&control)) return &td->display;
  return nullptr;
}

std::pair<uint32_t, uint32_t> Command::imageIdAndNumber() const {
  if (const Transmission* t = transmission()) return {t->image_id, t->image_number};
  return std::visit(
      [](const auto& c) -> std::pair<uint32_t, uint32_t> {
        using C = std::decay_t<decltype(c)>;
        // The visitor is compiled for each alternative, and TransmitAndDisplay and FrameControl
        // have no image_id of their own, so this branch keeps the other from being instantiated
        // for them.
        if constexpr (std::is_same_v<C, Transmission> || std::is_same_v<C, TransmitAndDisplay> ||
                      std::is_same_v<C, FrameControl>) {
          return {0, 0};  // handled above
        } else {
          return {c.image_id, c.image_number};
        }
      },
      control);
}

Result<void> Parser::appendPayload(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  const uint64_t needed = uint64_t(payload.size()) + bytes.size();
  // Tested before anything is stored, so a refused run leaves the payload as it was.
  if (needed > payload_limit) return fail(Error::OutOfMemory);
  // A first single byte asks for 1 + 0 + 128 = 129 bytes, and needing 1000 asks for 1628. Capping
  // at the limit still leaves room, because `needed` has already passed the limit check.
  if (needed > payload.capacity()) {
    // Grow by half again plus a little, never past the limit.
    uint64_t cap = needed + needed / 2 + 128;
    if (cap > payload_limit) cap = payload_limit;
    BRIVANT_TRY(payload.ensureTotalCapacityPrecise(size_t(cap)));
  }
  return payload.appendSlice(bytes);
}

Result<void> Parser::feed(uint8_t c) {
  switch (state) {
    case State::key:
      if (c == ';') {
        state = State::payload;
      } else if (c == '=') {
        // Only one-byte keys are recorded; for "ab=5" or "=5" the value is read past without being
        // parsed.
        if (scratch_len_ == 1) {
          key_ = scratch_[0];
          state = State::value;
        } else {
          state = State::skip_value;
        }
        // The value is collected in the same buffer, so the key has to be cleared out first.
        scratch_len_ = 0;
      } else if (scratch_len_ == scratch_.size()) {
        scratch_len_ = 0;
        state = State::skip_key;
      } else {
        scratch_[scratch_len_++] = c;
      }
      return {};
    case State::skip_key:
      if (c == '=') state = State::skip_value;
      return {};
    case State::value:
      if (c == ',') return finishValue(State::key);
      if (c == ';') return finishValue(State::payload);
      // Eleven bytes hold the longest plain number, "-2147483648". A longer value is dropped
      // without an error and its key stays unset.
      if (scratch_len_ == scratch_.size()) {
        scratch_len_ = 0;
        state = State::skip_value;
      } else {
        scratch_[scratch_len_++] = c;
      }
      return {};
    case State::skip_value:
      if (c == ',') state = State::skip_key;
      if (c == ';') state = State::payload;
      return {};
    case State::payload:
      // The usual path for payload bytes: while there is spare capacity below the limit, a byte is
      // stored with no growth check. Otherwise appendPayload grows the buffer or refuses.
      if (payload.size() < payload.capacity() && payload.size() < payload_limit) [[likely]] {
        payload.appendAssumeCapacity(c);
        return {};
      }
      return appendPayload(std::span(&c, 1));
  }
  return {};
}

Result<void> Parser::finishValue(State next) {
  const std::string_view text(reinterpret_cast<const char*>(scratch_.data()), scratch_len_);
  uint32_t value = scratch_[0];
  // A lone byte that is not a digit is kept as its character code, so "a=T" stores 84; anything
  // else, including an empty value, goes through parseNumber, so "i=7" stores 7.
  if (scratch_len_ != 1 || isDigit(scratch_[0]))
    value = BRIVANT_TRY(parseNumber(text, isSignedKey(key_)));
  // A key that is not a letter has its value checked and then discarded. A repeated key overwrites
  // the earlier value, so the last one counts.
  if (const int idx = keyIndex(key_); idx >= 0) {
    kv_.values[size_t(idx)] = value;
    kv_.mask |= uint64_t{1} << idx;
  }
  scratch_len_ = 0;
  state = next;
  return {};
}

Result<Command> Parser::complete() {
  switch (state) {
    case State::key:
    case State::skip_key:
      // The body ended where a key was expected or unfinished: it was empty, or closed with a
      // comma as in "a=t,".
      return fail(Error::InvalidFormat);
    case State::value:
      // Without a payload no separator ends the last value, as in "a=d,d=i", so it is filed here.
      // The state passed on no longer matters.
      BRIVANT_TRY(finishValue(State::value));
      break;
    case State::skip_value:
    case State::payload:
      break;
  }

  using Action = Command::Action;
  // Applies when the key a is absent.
  Action action = Action::transmit;
  if (kv_.has('a')) {
    switch (kv_.get('a')) {
      case 'q':
        action = Action::query;
        break;
      case 't':
        action = Action::transmit;
        break;
      case 'T':
        action = Action::transmit_and_display;
        break;
      case 'p':
        action = Action::display;
        break;
      case 'd':
        action = Action::delete_;
        break;
      case 'f':
        action = Action::transmit_animation_frame;
        break;
      case 'a':
        action = Action::control_animation;
        break;
      case 'c':
        action = Action::compose_animation;
        break;
      default:
        return fail(Error::InvalidFormat);
    }
  }

  Command::Control control;
  // Query and transmit yield the same record type, so only `action` tells them apart later.
  switch (action) {
    case Action::query:
    case Action::transmit:
      control = BRIVANT_TRY(Transmission::parse(kv_));
      break;
    case Action::transmit_and_display:
      control =
          TransmitAndDisplay{BRIVANT_TRY(Transmission::parse(kv_)), DisplayControl::parse(kv_)};
      break;
    case Action::display:
      control = DisplayControl::parse(kv_);
      break;
    case Action::delete_:
      control = BRIVANT_TRY(DeleteControl::parse(kv_));
      break;
    case Action::transmit_animation_frame:
      control = BRIVANT_TRY(FrameControl::parse(kv_));
      break;
    case Action::control_animation:
      control = AnimationControl::parse(kv_);
      break;
    case Action::compose_animation:
      control = ComposeControl::parse(kv_);
      break;
  }

  const uint32_t q = kv_.get('q');
  // Levels above 2 are folded to 2.
  const uint8_t quiet = q == 0 ? 0 : q == 1 ? 1 : 2;

  // The payload is decoded in place: the decoded bytes never run ahead of the text.
  if (!payload.empty()) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    auto n = simd::base64::decode(payload.items(), text);
    if (!n) {
      kLog.warn("failed to decode base64 payload data: ", n.error());
      return fail(Error::InvalidData);
    }
    // Base64 text is longer than its bytes, so the leftover tail is cut: "aGVsbG8=" is 8
    // characters and leaves 5 bytes.
    payload.shrinkRetainingCapacity(*n);
  }
  return Command(action, quiet, control, std::move(payload));
}

Gate gate(const Command& cmd, uint64_t storage_limit, GraphicsResponse* out) {
  // Comes first so that a command with conflicting identifiers also gets no reply while graphics
  // are off.
  if (storage_limit == 0) return Gate::drop;
  const auto [id, number] = cmd.imageIdAndNumber();
  // Zero counts as not given, so only two non-zero values conflict. *out is written in this branch
  // alone.
  if (id != 0 && number != 0) {
    *out = GraphicsResponse{.message = "EINVAL: image ID and number are mutually exclusive",
                            .image_id = id,
                            .image_number = number};
    return Gate::respond;
  }
  return Gate::run;
}

std::span<const uint8_t> encodeReply(const GraphicsResponse& response, uint8_t quiet,
                                     std::span<uint8_t, kReplyCapacity> buf) {
  const bool ok = response.ok();
  // Logged ahead of the quiet checks, so an error the client has silenced still reaches the log.
  if (!ok) kLog.warn("erroneous kitty graphics response: ", response.message);
  if (quiet >= 2 || (quiet == 1 && ok)) return {};
  // With neither identifier set nothing is sent, not even an error.
  if (response.image_id == 0 && response.image_number == 0) return {};

  size_t len = 0;
  bool overflow = false;
  auto put = [&](std::string_view s) {
    // `len` never exceeds the buffer size, so the subtraction cannot wrap. Once one piece fails to
    // fit, later ones are skipped too, even if they would fit.
    if (overflow || s.size() > buf.size() - len) {
      overflow = true;
      return;
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!s.empty()) std::memcpy(buf.data() + len, s.data(), s.size());
    len += s.size();
  };
  bool first = true;
  auto key = [&](std::string_view name, uint32_t v) {
    if (v == 0) return;
    if (!first) put(",");
    first = false;
    put(name);
    // 4294967295 has ten digits, so the conversion cannot run out of room.
    char digits[10];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    (void)ec;
    put(std::string_view(digits, size_t(end - digits)));
  };
  put("\x1b_G");
  key("i=", response.image_id);
  key("I=", response.image_number);
  key("p=", response.placement_id);
  key("r=", response.frame);
  put(";");
  put(response.message);
  put("\x1b\\");
  // Dropped whole, because a truncated reply would lack the terminator that closes the escape
  // sequence.
  if (overflow) return {};
  // The result is a view into the caller's `buf` and is overwritten when that buffer is used
  // again.
  return buf.first(len);
}

}  // namespace brivant::terminal::kitty::graphics_command
