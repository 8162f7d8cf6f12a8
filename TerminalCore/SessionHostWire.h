// What both ends of the session-host socket share: the error of the session-host family, the
// endpoint record, the message type, the wire constants, the socket helpers and the frame codec
// (a 4-byte big-endian length, then one JSON object).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The error of the wire functions, connections, RPC client, host start-up and hosted-process
// client. what() is the full sentence.
class SessionHostError : public std::exception {
 public:
  enum class Kind { failed, missingSession };

  static SessionHostError failed(std::string text) {
    return SessionHostError(Kind::failed, std::move(text));
  }
  static SessionHostError missingSession() {
    return SessionHostError(Kind::missingSession, "The saved process is no longer available.");
  }

  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  SessionHostError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// One JSON object with string keys: the unit of the protocol in both directions.
using SessionHostMessage = nlohmann::json;

// Where the host listens and the secret a peer must present.
struct SessionHostEndpoint {
  std::string socket;
  std::string token;
  std::optional<int32_t> hostPID;
  std::optional<int64_t> bootTime;

  // Decodes the JSON text of an endpoint file. A failure throws a SessionHostError whose
  // sentence quotes nothing of the input (the file holds the token).
  static SessionHostEndpoint decode(std::span<const uint8_t> bytes);
};

// The sentence of every endpoint decoding failure.
inline constexpr const char* kEndpointFormatError =
    "The data couldn't be read because it isn't in the correct format.";

void to_json(nlohmann::json& j, const SessionHostEndpoint& e);
// Throws SessionHostError (kEndpointFormatError) on a missing or mistyped key.
void from_json(const nlohmann::json& j, SessionHostEndpoint& e);

namespace SessionHostWire {

inline constexpr int version = 1;
// Largest JSON payload of one frame, in either direction.
inline constexpr uint32_t maximumPacket = 100663296;
// Nesting depth beyond which a message is refused: deeper values would overflow the stack of
// the recursive copy and serialisation of a message.
inline constexpr size_t maximumDepth = 512;
// Values (objects, arrays and scalars; keys not counted) beyond which a message is refused. The
// largest request that can be valid, a "create" whose 1 MiB configuration is all environment
// entries like "a":"", holds about 150,000; a document of this many values takes some tens of
// MiB to build, where a 96 MiB frame of empty objects would take gigabytes.
inline constexpr size_t maximumValues = 262144;

// A Unix socket address whose path field holds 104 bytes, bound and connected with length 106.
struct SocketAddress {
  sockaddr_un address{};
  socklen_t length = 106;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// Creates `directory` (and missing parents) with mode 0700, or accepts it when it exists; then
// requires it to be a directory, not a link, owned by the real user, with no group or other
// permission bits. Throws std::system_error on a creation error, else SessionHostError.
void privateDirectory(const std::filesystem::path& directory);

// The address of a socket path of at most 103 bytes. Throws SessionHostError when longer, and
// std::system_error(EINVAL) for an empty path or one holding NUL (on Linux a leading NUL names
// the abstract namespace, which has no file permissions).
SocketAddress address(const std::string& path);

// Connects to the endpoint's socket after checking it is a private socket of the real user.
// Returns the connected, still blocking descriptor.
int connect(const SessionHostEndpoint& endpoint);

// The frame of one message: nullopt when it is not an object, cannot be serialised (invalid
// UTF-8 in a string) or its text is longer than `limit` bytes.
std::optional<std::vector<uint8_t>> frame(const SessionHostMessage& message,
                                          size_t limit = maximumPacket);

// The frame of an event that carries bytes, {"event": event, key: base64 of bytes}: the same
// bytes frame() makes of that message, without building it. `event` and `key` are plain ASCII
// names that need no escaping. nullopt when the text would be longer than `limit`.
std::optional<std::vector<uint8_t>> bytesEventFrame(std::string_view event, std::string_view key,
                                                    std::span<const uint8_t> bytes,
                                                    size_t limit = maximumPacket);

// The same frame produced in pieces as a writer takes them, so that neither the whole frame nor
// a copy of the bytes need be held: the bytes are moved in and encoded piece by piece.
class BytesEventEncoder {
 public:
  // nullopt when the text would be longer than `limit`. `event` and `key` as bytesEventFrame's.
  static std::optional<BytesEventEncoder> make(std::string_view event, std::string_view key,
                                               std::vector<uint8_t> bytes,
                                               size_t limit = maximumPacket);
  // The same over bytes shared with readers on other threads, which only read them meanwhile.
  static std::optional<BytesEventEncoder> make(std::string_view event, std::string_view key,
                                               std::shared_ptr<const std::vector<uint8_t>> bytes,
                                               size_t limit = maximumPacket);

  // The whole frame's length on the wire, length prefix included.
  size_t size() const { return head_.size() + base64Size_ + tail_.size(); }
  // Writes the next bytes of the frame to `out`, at most `room` (at least 4), and returns how
  // many; 0 once the whole frame was produced.
  size_t produce(uint8_t* out, size_t room);

 private:
  BytesEventEncoder() = default;

  std::string head_;  // the length prefix and the text up to the base64
  std::string tail_;  // the text after it
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  size_t base64Size_ = 0;
  size_t headDone_ = 0, bytesDone_ = 0, tailDone_ = 0;
};

// The message of one frame's text, by the general parser: discarded when the text is not JSON,
// nests deeper than maximumDepth or holds more than maximumValues values.
SessionHostMessage parseBounded(std::span<const uint8_t> text);

// The message of one frame's text in the shape almost every frame has, read without the general
// parser: one compact object (no whitespace) of distinct keys whose values are strings of
// printable ASCII without escapes, integers of at most 18 digits, booleans or null. nullopt for
// any other text, which then goes to parseBounded; whatever this accepts, parseBounded gives the
// same message of.
std::optional<SessionHostMessage> parseFlatObject(std::span<const uint8_t> text);

// Reassembles frames from received bytes and decodes each into a message.
class FrameReader {
 public:
  // More buffered bytes than this is a violation.
  static constexpr size_t receiveLimit = 100728836;

  enum class Next { message, needMore, violation };

  // Buffers received bytes. False (a violation) when more than receiveLimit bytes would be held.
  [[nodiscard]] bool append(std::span<const uint8_t> bytes);

  // Takes the next whole frame off the buffer. A violation (length 0 or above maximumPacket,
  // invalid JSON, JSON that is not an object, nesting deeper than maximumDepth, more than
  // maximumValues values) is final: every later call reports it again.
  Next next(SessionHostMessage& out);

  size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  bool violated_ = false;
};

}  // namespace SessionHostWire

}  // namespace vesk
