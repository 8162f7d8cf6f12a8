#include "TerminalCore/SessionHostWire.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>
#include <system_error>

#include "platform/base64.h"

namespace vesk {

namespace {

[[noreturn]] void throwErrno(int code) { throw std::system_error(code, std::generic_category()); }

[[noreturn]] void throwFormatError() { throw SessionHostError::failed(kEndpointFormatError); }

// An optional integer key: absent or null is nullopt; anything but an integer in range fails.
template <class T>
std::optional<T> optionalInteger(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) throwFormatError();
    return static_cast<T>(v);
  }
  if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      throwFormatError();
    }
    return static_cast<T>(v);
  }
  throwFormatError();
}

std::string requiredString(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) throwFormatError();
  return it->get<std::string>();
}

// A string that compact JSON writes as it is, between quotes: printable ASCII but '"' and '\\'
// (base64 data, ids, most paths). Without an early exit, so that it runs a vector at a time over
// megabytes of base64.
bool plainString(std::string_view text) {
  unsigned bad = 0;
  for (const unsigned char c : text) {
    bad |= static_cast<unsigned>(static_cast<unsigned char>(c - 0x20) > 0x5e) |
           static_cast<unsigned>(c == '"') | static_cast<unsigned>(c == '\\');
  }
  return bad == 0;
}

// Builds a message as the parser's own document builder does, but gives up (and so stops the
// parser) as soon as the text nests deeper than maximumDepth or holds more than maximumValues
// values, so that no deep or oversized document is ever built.
class BoundedBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit BoundedBuilder(json& root) : builder_(root, false) {}

  bool null() { return value() && builder_.null(); }
  bool boolean(bool v) { return value() && builder_.boolean(v); }
  bool number_integer(number_integer_t v) { return value() && builder_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return value() && builder_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) {
    return value() && builder_.number_float(v, s);
  }
  bool string(string_t& v) { return value() && builder_.string(v); }
  bool binary(binary_t& v) { return value() && builder_.binary(v); }
  bool start_object(std::size_t n) { return open() && builder_.start_object(n); }
  bool key(string_t& k) { return builder_.key(k); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t n) { return open() && builder_.start_array(n); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return builder_.parse_error(position, token, e);
  }

 private:
  bool value() { return ++values_ <= SessionHostWire::maximumValues; }
  bool open() { return value() && ++depth_ <= SessionHostWire::maximumDepth; }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  size_t values_ = 0;
  size_t depth_ = 0;
};

// Receive-buffer capacity kept between frames.
constexpr size_t kKeptCapacity = size_t{1} << 20;

uint32_t readBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

void to_json(nlohmann::json& j, const SessionHostEndpoint& e) {
  j = nlohmann::json::object();
  j["socket"] = e.socket;
  j["token"] = e.token;
  if (e.hostPID) j["hostPID"] = *e.hostPID;
  if (e.bootTime) j["bootTime"] = *e.bootTime;
}

void from_json(const nlohmann::json& j, SessionHostEndpoint& e) {
  if (!j.is_object()) throwFormatError();
  SessionHostEndpoint out;
  out.socket = requiredString(j, "socket");
  out.token = requiredString(j, "token");
  out.hostPID = optionalInteger<int32_t>(j, "hostPID");
  out.bootTime = optionalInteger<int64_t>(j, "bootTime");
  e = std::move(out);
}

SessionHostEndpoint SessionHostEndpoint::decode(std::span<const uint8_t> bytes) {
  // The parser's own messages quote the input, so none of them is passed on.
  const auto j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) throwFormatError();
  return j.get<SessionHostEndpoint>();
}

namespace SessionHostWire {

void privateDirectory(const std::filesystem::path& directory) {
  const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
  std::filesystem::path partial;
  for (const auto& component : dir) {
    partial /= component;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // mkdir's mode passes through the umask; the directory is meant to be exactly 0700.
      ::chmod(partial.c_str(), 0700);
    } else if (errno != EEXIST) {
      throwErrno(errno);
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || st.st_uid != ::getuid() || !S_ISDIR(st.st_mode) ||
      (st.st_mode & 077) != 0) {
    throw SessionHostError::failed("Session storage must be private and owned by this user.");
  }
}

SocketAddress address(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) throwErrno(EINVAL);
  // The path field holds 104 bytes: the path and its terminating NUL.
  constexpr size_t pathField = 104;
  static_assert(sizeof(sockaddr_un::sun_path) >= pathField);
  static_assert(offsetof(sockaddr_un, sun_path) + pathField == 106);
  if (path.size() + 1 > pathField) {
    throw SessionHostError::failed("Session socket path is too long.");
  }
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::memcpy(out.address.sun_path, path.data(), path.size());
  return out;
}

int connect(const SessionHostEndpoint& endpoint) {
  struct stat st {};
  if (::lstat(endpoint.socket.c_str(), &st) != 0 || st.st_uid != ::getuid() ||
      !S_ISSOCK(st.st_mode) || (st.st_mode & 077) != 0) {
    throw SessionHostError::failed("The private session host is unavailable.");
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) throwErrno(EIO);
  SocketAddress addr;
  try {
    addr = address(endpoint.socket);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::connect(fd, addr.get(), addr.length) != 0) {
    const int code = errno;
    ::close(fd);
    throwErrno(code);
  }
  return fd;
}

namespace {

void append(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

void appendString(std::vector<uint8_t>& out, const std::string& text) {
  if (plainString(text)) {
    out.push_back('"');
    append(out, text);
    out.push_back('"');
  } else {
    append(out, nlohmann::json(text).dump());
  }
}

}  // namespace

std::optional<std::vector<uint8_t>> frame(const SessionHostMessage& message, size_t limit) {
  if (!message.is_object()) return std::nullopt;
  // The text of message.dump(), with the top level's plain strings copied rather than run
  // through the serialiser byte by byte (a snapshot in an attach reply is a megabyte of them).
  std::vector<uint8_t> out(4);
  try {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : message.get_ref<const SessionHostMessage::object_t&>()) {
      if (!first) out.push_back(',');
      first = false;
      appendString(out, key);
      out.push_back(':');
      if (value.is_string()) {
        appendString(out, value.get_ref<const std::string&>());
      } else {
        append(out, value.dump());
      }
    }
    out.push_back('}');
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  const size_t size = out.size() - 4;
  if (size > limit || size > maximumPacket) return std::nullopt;
  const auto n = static_cast<uint32_t>(size);
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  return out;
}

std::optional<std::vector<uint8_t>> bytesEventFrame(std::string_view event, std::string_view key,
                                                    std::span<const uint8_t> bytes, size_t limit) {
  auto encoder =
      BytesEventEncoder::make(event, key, std::vector<uint8_t>(bytes.begin(), bytes.end()), limit);
  if (!encoder) return std::nullopt;
  std::vector<uint8_t> out(encoder->size());
  for (size_t at = 0; at < out.size();) at += encoder->produce(out.data() + at, out.size() - at);
  return out;
}

std::optional<BytesEventEncoder> BytesEventEncoder::make(std::string_view event,
                                                         std::string_view key,
                                                         std::vector<uint8_t> bytes, size_t limit) {
  return make(event, key, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), limit);
}

std::optional<BytesEventEncoder> BytesEventEncoder::make(
    std::string_view event, std::string_view key, std::shared_ptr<const std::vector<uint8_t>> bytes,
    size_t limit) {
  BytesEventEncoder e;
  e.base64Size_ = base64EncodedSize(bytes->size());
  // {"event":"<event>","<key>":"<data>"}, the keys in the order a serialised object lists them.
  const std::string eventPair = "\"event\":\"" + std::string(event) + "\"";
  const std::string keyOpening = "\"" + std::string(key) + "\":\"";
  std::string text;
  if (std::string_view("event") < key) {
    text = "{" + eventPair + "," + keyOpening;
    e.tail_ = "\"}";
  } else {
    text = "{" + keyOpening;
    e.tail_ = "\"," + eventPair + "}";
  }
  const size_t textSize = text.size() + e.base64Size_ + e.tail_.size();
  if (textSize > limit || textSize > maximumPacket) return std::nullopt;
  const auto n = static_cast<uint32_t>(textSize);
  e.head_ = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
             static_cast<char>(n)};
  e.head_ += text;
  e.bytes_ = std::move(bytes);
  return e;
}

size_t BytesEventEncoder::produce(uint8_t* out, size_t room) {
  size_t made = 0;
  const auto copy = [&](const std::string& from, size_t& done) {
    const size_t n = std::min(room - made, from.size() - done);
    std::memcpy(out + made, from.data() + done, n);
    done += n;
    made += n;
  };
  copy(head_, headDone_);
  if (headDone_ < head_.size()) return made;
  if (bytes_) {
    // Whole groups of three, except for the last piece, which may end in padding.
    const std::vector<uint8_t>& bytes = *bytes_;
    const size_t take = std::min(bytes.size() - bytesDone_, (room - made) / 4 * 3);
    if (take == 0 && bytesDone_ < bytes.size()) return made;
    base64EncodeInto({bytes.data() + bytesDone_, take}, reinterpret_cast<char*>(out + made));
    made += base64EncodedSize(take);
    bytesDone_ += take;
    if (bytesDone_ < bytes.size()) return made;
    bytes_.reset();
  }
  copy(tail_, tailDone_);
  return made;
}

SessionHostMessage parseBounded(std::span<const uint8_t> text) {
  SessionHostMessage message;
  BoundedBuilder builder(message);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder)) {
    return SessionHostMessage(nlohmann::json::value_t::discarded);
  }
  return message;
}

namespace {

// The plain string whose opening quote is at `p`; moves `p` past its closing quote.
std::optional<std::string_view> readPlainString(const uint8_t*& p, const uint8_t* end) {
  if (p == end || *p != '"') return std::nullopt;
  const uint8_t* const begin = p + 1;
  const auto* close = static_cast<const uint8_t*>(std::memchr(begin, '"', end - begin));
  if (close == nullptr) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(begin), close - begin);
  if (!plainString(text)) return std::nullopt;
  p = close + 1;
  return text;
}

bool readLiteral(const uint8_t*& p, const uint8_t* end, std::string_view literal) {
  if (static_cast<size_t>(end - p) < literal.size() ||
      std::memcmp(p, literal.data(), literal.size()) != 0) {
    return false;
  }
  p += literal.size();
  return true;
}

// An integer as the general parser types it: unsigned when not negative. Only the forms it
// accepts (no leading zero, no "-0") and only up to 18 digits, which cannot overflow.
std::optional<SessionHostMessage> readInteger(const uint8_t*& p, const uint8_t* end) {
  const bool negative = *p == '-';
  const uint8_t* const digits = p + (negative ? 1 : 0);
  const uint8_t* q = digits;
  uint64_t value = 0;
  while (q != end && *q >= '0' && *q <= '9') {
    value = value * 10 + (*q - '0');
    ++q;
  }
  const auto count = static_cast<size_t>(q - digits);
  if (count == 0 || count > 18 || (*digits == '0' && (count > 1 || negative))) return std::nullopt;
  p = q;
  if (negative) return SessionHostMessage(-static_cast<int64_t>(value));
  return SessionHostMessage(value);
}

std::optional<SessionHostMessage> readFlatValue(const uint8_t*& p, const uint8_t* end) {
  if (p == end) return std::nullopt;
  switch (*p) {
    case '"': {
      const auto text = readPlainString(p, end);
      if (!text) return std::nullopt;
      return SessionHostMessage(std::string(*text));
    }
    case 't':
      if (readLiteral(p, end, "true")) return SessionHostMessage(true);
      return std::nullopt;
    case 'f':
      if (readLiteral(p, end, "false")) return SessionHostMessage(false);
      return std::nullopt;
    case 'n':
      if (readLiteral(p, end, "null")) return SessionHostMessage(nullptr);
      return std::nullopt;
    default:
      return readInteger(p, end);
  }
}

}  // namespace

std::optional<SessionHostMessage> parseFlatObject(std::span<const uint8_t> text) {
  const uint8_t* p = text.data();
  const uint8_t* const end = p + text.size();
  if (p == end || *p != '{') return std::nullopt;
  ++p;
  SessionHostMessage message = SessionHostMessage::object();
  auto& object = message.get_ref<SessionHostMessage::object_t&>();
  if (p != end && *p == '}') return p + 1 == end ? std::optional(std::move(message)) : std::nullopt;
  size_t values = 1;  // the object itself, as parseBounded counts
  for (;;) {
    const auto key = readPlainString(p, end);
    if (!key || p == end || *p != ':') return std::nullopt;
    ++p;
    auto value = readFlatValue(p, end);
    if (!value || ++values > maximumValues) return std::nullopt;
    // A repeated key is left to the general parser.
    if (!object.emplace(std::string(*key), std::move(*value)).second) return std::nullopt;
    if (p == end) return std::nullopt;
    if (*p == '}') break;
    if (*p != ',') return std::nullopt;
    ++p;
  }
  if (p + 1 != end) return std::nullopt;
  return message;
}

bool FrameReader::append(std::span<const uint8_t> bytes) {
  if (violated_) return false;
  if (start_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  if (buffer_.size() + bytes.size() > receiveLimit) {
    violated_ = true;
    return false;
  }
  const size_t need = buffer_.size() + bytes.size();
  if (need > buffer_.capacity()) {
    // Grow geometrically, but no further than the frame being received needs: a 90 MiB frame
    // takes 96 MiB at most, not 128.
    size_t target = std::max(need, buffer_.capacity() * 2);
    if (buffer_.size() >= 4) {
      const size_t frame = size_t{4} + readBigEndian32(buffer_.data());
      if (need <= frame) target = std::min(target, frame);
    }
    buffer_.reserve(target);
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return true;
}

FrameReader::Next FrameReader::next(SessionHostMessage& out) {
  if (violated_) return Next::violation;
  if (buffered() < 4) return Next::needMore;
  const uint32_t n = readBigEndian32(buffer_.data() + start_);
  if (n == 0 || n > maximumPacket) {
    violated_ = true;
    return Next::violation;
  }
  if (buffered() - 4 < n) return Next::needMore;
  const std::span<const uint8_t> text(buffer_.data() + start_ + 4, n);
  start_ += size_t{4} + n;
  auto flat = parseFlatObject(text);
  SessionHostMessage message = flat ? std::move(*flat) : parseBounded(text);
  if (start_ == buffer_.size()) {
    // A large frame's capacity is not kept for the rest of the connection.
    buffer_.clear();
    if (buffer_.capacity() > kKeptCapacity) buffer_.shrink_to_fit();
    start_ = 0;
  }
  if (message.is_discarded() || !message.is_object()) {
    // What a large refused document had built is free again: give the pages back now rather
    // than keep them in the allocator's free lists.
    if (n > kKeptCapacity) ::malloc_trim(0);
    violated_ = true;
    return Next::violation;
  }
  out = std::move(message);
  return Next::message;
}

}  // namespace SessionHostWire

}  // namespace vesk
