// The kitty graphics protocol's command layer: the byte-at-a-time parser of one APC "G" body
// (control keys, then a base64 payload), the finished `Command` with its per-action control
// record, the gate applied before a command runs, and the encoder of the reply sent back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "datastruct/ArrayList.h"
#include "lib/allocator.h"
#include "lib/error.h"

namespace brivant::terminal::kitty::graphics_command {

// Payload bytes one command may carry unless the embedder sets another limit.
inline constexpr uint64_t kDefaultPayloadLimit = 68157440;

// Slot of a control key: 'a'..'z' are 0..25, 'A'..'Z' are 26..51; -1 for anything else.
constexpr int keyIndex(uint8_t key) {
  if (key >= 'a' && key <= 'z') return key - 'a';
  if (key >= 'A' && key <= 'Z') return 26 + (key - 'A');
  return -1;
}

// The control keys of one command as given: a presence bit and a 32-bit slot per key. The keys
// H, V and z hold signed values (two's complement in the slot).
struct KeyValues {
  uint64_t mask = 0;
  std::array<uint32_t, 52> values{};

  bool has(char key) const { return (mask >> keyIndex(uint8_t(key))) & 1; }
  uint32_t get(char key) const { return values[size_t(keyIndex(uint8_t(key)))]; }
  int32_t getSigned(char key) const { return static_cast<int32_t>(get(key)); }
};

// Pixel formats; the numbers are those stored with images.
enum class Format : uint32_t { rgb = 0, rgba = 1, png = 2, gray_alpha = 3, gray = 4 };

struct Transmission {
  enum class Medium : uint32_t { direct, file, temporary_file, shared_memory };
  enum class Compression : uint32_t { none, zlib_deflate };

  Format format = Format::rgba;                 // f
  bool format_invalid = false;                  // an f outside 0, 24, 32, 100: loading refuses it
  Medium medium = Medium::direct;               // t
  uint32_t width = 0;                           // s
  uint32_t height = 0;                          // v
  uint32_t size = 0;                            // S
  uint32_t offset = 0;                          // O
  uint32_t image_id = 0;                        // i
  uint32_t image_number = 0;                    // I
  uint32_t placement_id = 0;                    // p
  Compression compression = Compression::none;  // o
  bool evict_first = false;                     // lowest bit of N
  bool more_chunks = false;                     // m, direct medium only

  [[nodiscard]] static Result<Transmission> parse(const KeyValues& kv);
};

struct DisplayControl {
  uint32_t image_id = 0;             // i
  uint32_t image_number = 0;         // I
  uint32_t placement_id = 0;         // p
  uint32_t x = 0;                    // x: source rectangle
  uint32_t y = 0;                    // y
  uint32_t width = 0;                // w
  uint32_t height = 0;               // h
  uint32_t x_offset = 0;             // X: pixels inside the first cell
  uint32_t y_offset = 0;             // Y
  uint32_t columns = 0;              // c
  uint32_t rows = 0;                 // r
  uint32_t parent_id = 0;            // P
  uint32_t parent_placement_id = 0;  // Q
  int32_t horizontal_offset = 0;     // H
  int32_t vertical_offset = 0;       // V
  int32_t z = 0;                     // z
  bool keep_cursor = false;          // C=1
  bool virtual_ = false;             // U non-zero

  static DisplayControl parse(const KeyValues& kv);
};

struct DeleteControl {
  enum class Kind : uint8_t {
    all,               // a A
    id,                // i I
    newest,            // n N: by image number
    intersect_cursor,  // c C
    animation_frames,  // f F
    intersect_cell,    // p P
    intersect_cell_z,  // q Q
    range,             // r R
    column,            // x X
    row,               // y Y
    z,                 // z Z
  };

  Kind kind = Kind::all;
  bool delete_images = false;  // the upper-case letter: free images left without placements
  uint32_t image_id = 0;       // i
  uint32_t image_number = 0;   // I
  uint32_t placement_id = 0;   // p
  uint32_t x = 0;              // x: column, or first id of a range
  uint32_t y = 0;              // y: row, or last id of a range
  int32_t z = 0;               // z
  uint32_t frame = 0;          // r

  [[nodiscard]] static Result<DeleteControl> parse(const KeyValues& kv);
};

struct FrameControl {
  Transmission transmission;
  uint32_t x = 0;           // x: left edge
  uint32_t y = 0;           // y: top edge
  uint32_t base_frame = 0;  // c
  uint32_t edit_frame = 0;  // r
  int32_t gap = 0;          // z
  uint32_t background = 0;  // Y
  bool replace = false;     // X=1

  [[nodiscard]] static Result<FrameControl> parse(const KeyValues& kv);
};

struct AnimationControl {
  enum class State : uint8_t { unchanged, stop, loading, run };

  uint32_t image_id = 0;           // i
  uint32_t image_number = 0;       // I
  uint32_t placement_id = 0;       // p
  uint32_t frame = 0;              // r
  int32_t gap = 0;                 // z
  uint32_t current_frame = 0;      // c
  uint32_t loops = 0;              // v
  State state = State::unchanged;  // s

  static AnimationControl parse(const KeyValues& kv);
};

struct ComposeControl {
  uint32_t image_id = 0;      // i
  uint32_t image_number = 0;  // I
  uint32_t placement_id = 0;  // p
  uint32_t dest_frame = 0;    // c
  uint32_t source_frame = 0;  // r
  uint32_t x = 0;             // x: destination
  uint32_t y = 0;             // y
  uint32_t width = 0;         // w
  uint32_t height = 0;        // h
  uint32_t source_x = 0;      // X
  uint32_t source_y = 0;      // Y
  bool replace = false;       // C non-zero

  static ComposeControl parse(const KeyValues& kv);
};

struct TransmitAndDisplay {
  Transmission transmission;
  DisplayControl display;
};

class Command {
 public:
  enum class Action : uint8_t {
    query,
    transmit,
    transmit_and_display,
    display,
    delete_,
    transmit_animation_frame,
    control_animation,
    compose_animation,
  };

  // One alternative per action; query and transmit share Transmission.
  using Control = std::variant<Transmission, TransmitAndDisplay, DisplayControl, DeleteControl,
                               FrameControl, AnimationControl, ComposeControl>;

  Command(Action action, uint8_t quiet, Control control, datastruct::ArrayList<uint8_t> payload)
      : action(action), quiet(quiet), control(control), payload_(std::move(payload)) {}

  Action action;
  uint8_t quiet;  // 0 reply always, 1 suppress "OK", 2 suppress everything
  Control control;

  // The decoded payload (empty when none); owned by the command.
  std::span<const uint8_t> payload() const { return payload_.items(); }
  datastruct::ArrayList<uint8_t>& payloadBuffer() { return payload_; }

  // The transmission of the four transmitting actions, else null.
  const Transmission* transmission() const;
  // The display record of display and transmit_and_display, else null.
  const DisplayControl* display() const;

  // The (image id, image number) pair the gate checks.
  std::pair<uint32_t, uint32_t> imageIdAndNumber() const;

 private:
  datastruct::ArrayList<uint8_t> payload_;
};

// Collects one command body, fed byte by byte (the leading "G" excluded). The APC handler owns
// it; on any error from feed the rest of the APC is ignored and the parser is dropped.
class Parser {
 public:
  enum class State : uint8_t { key, skip_key, value, skip_value, payload };

  explicit Parser(Allocator alloc, uint64_t payload_limit = kDefaultPayloadLimit)
      : payload(alloc), payload_limit(payload_limit) {}

  // Errors: OutOfMemory when the payload is at its limit or cannot grow; InvalidCharacter or
  // Overflow from a value that is not a number (raised when the value ends).
  [[nodiscard]] Result<void> feed(uint8_t c);

  // Appends a run of payload bytes (state `payload` only), as feed would one by one: refused
  // with OutOfMemory, appending nothing, when the run would pass the limit.
  [[nodiscard]] Result<void> appendPayload(std::span<const uint8_t> bytes);

  // Ends the current value and moves to `next`.
  [[nodiscard]] Result<void> finishValue(State next);

  // Finishes the body into a command: InvalidFormat, InvalidData, OutOfMemory or the value
  // errors. The payload moves into the command; the parser is spent afterwards.
  [[nodiscard]] Result<Command> complete();

  const KeyValues& keys() const { return kv_; }

  State state = State::key;
  datastruct::ArrayList<uint8_t> payload;
  uint64_t payload_limit;

 private:
  std::array<uint8_t, 11> scratch_{};
  uint8_t scratch_len_ = 0;  // 0..11
  uint8_t key_ = 0;
  KeyValues kv_;
};

// What running a command produced: the message and the identifiers echoed in the reply (0
// leaves a key out).
struct GraphicsResponse {
  std::string_view message = "OK";
  uint32_t image_id = 0;
  uint32_t image_number = 0;
  uint32_t placement_id = 0;
  uint32_t frame = 0;

  bool ok() const { return message == "OK"; }
};

// What the gate decided for a command about to run.
enum class Gate : uint8_t {
  drop,     // kitty graphics are off: no reply
  respond,  // answer with the response filled in, run nothing
  run,      // run the command
};

// Checks a finished command against the active storage's byte limit (0 = graphics off) and
// the id/number exclusivity rule; on `respond` the response is written to *out.
Gate gate(const Command& cmd, uint64_t storage_limit, GraphicsResponse* out);

// Capacity of the reply buffer; a reply that would not fit is not sent.
inline constexpr size_t kReplyCapacity = 1024;

// Logs a non-"OK" response ("erroneous kitty graphics response: ...") and encodes the reply
// the quiet level allows into `buf`. Returns the bytes to write, empty when nothing is sent.
std::span<const uint8_t> encodeReply(const GraphicsResponse& response, uint8_t quiet,
                                     std::span<uint8_t, kReplyCapacity> buf);

}  // namespace brivant::terminal::kitty::graphics_command
