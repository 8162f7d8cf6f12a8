/*
 * Drives one terminal through the C glue: the methods pass handle_ to glue calls, and those that
 * get bytes or cells back lend a local collector that the callback fills while the call runs.
 * Where a status is checked, a non-zero one becomes a TerminalError naming the step, except that
 * status 1 means a refused paste or an absent selection. Restoring prepares a second handle
 * completely and only then swaps it in. Colours set successfully are kept beside the handle,
 * because a restored one starts with the snapshot's own.
 */
#include "TerminalCore/BrivantEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "TerminalCore/TerminalCheckpoint.h"
#include "TerminalCore/utf8_repair.h"
#include "lib/utf8.h"
#include "vesk/native.h"

namespace vesk {

namespace {

// Gathers the bytes a glue call hands out.
struct ByteCollector {
  std::vector<uint8_t> data;

  // Appends, so output handed over in several calls joins up in order. Null or zero-length input
  // adds nothing.
  static void collectBytes(void* user, const uint8_t* bytes, size_t count) {
    if (user == nullptr || bytes == nullptr || count == 0) return;
    auto& data = static_cast<ByteCollector*>(user)->data;
    data.insert(data.end(), bytes, bytes + count);
  }
};

// Gathers the cells of a frame.
struct CellCollector {
  std::vector<TerminalCell> cells;

  static void collectCell(void* user, uint16_t column, uint16_t row, const uint32_t* codepoints,
                          size_t count, uint8_t width, uint32_t foreground, uint32_t background,
                          uint16_t flags, uint8_t underline, uint32_t underlineColor) {
    if (user == nullptr) return;
    std::string text;
    // Surrogates and values above U+10FFFF become U+FFFD.
    if (codepoints != nullptr)
      for (size_t i = 0; i < count; i++) brivant::lib::utf8::append(text, codepoints[i]);
    // A cell without codepoints is still added, with empty text, so positions in the vector keep
    // matching column and row. An underline value that terminalUnderlineFromRaw() does not know
    // becomes none.
    static_cast<CellCollector*>(user)->cells.emplace_back(
        column, row, std::move(text), width, foreground, background, flags,
        terminalUnderlineFromRaw(underline).value_or(TerminalUnderline::none), underlineColor);
  }
};

// Kind 0 is the title, 1 the directory and 2 the last command, as activity() reads them. An empty
// value and an unset one both come back as nullopt.
std::optional<std::string> metadata(EngineHandle* handle, uint32_t kind) {
  ByteCollector collector;
  vesk_engine_metadata(handle, kind, &ByteCollector::collectBytes, &collector);
  if (collector.data.empty()) return std::nullopt;
  return decodeReplacing(collector.data);
}

// Records 1 and 2 both count as a prompt. promptCheckpoints() tests the same pair, so the two must
// change together.
TerminalActivity::State stateOf(uint8_t state) {
  switch (state) {
    case 1:
    case 2:
      return TerminalActivity::State::prompt;
    case 3:
      return TerminalActivity::State::running;
    case 4:
      return TerminalActivity::State::completed;
    default:
      return TerminalActivity::State::unknown;
  }
}

// Inverse of stateOf() for restoring, though not exactly: a record in state 2 reads as prompt and
// goes back as 1. Unknown goes back as 0, which stateOf() reads as unknown again.
uint8_t recordState(TerminalActivity::State state) {
  switch (state) {
    case TerminalActivity::State::prompt:
      return 1;
    case TerminalActivity::State::running:
      return 3;
    case TerminalActivity::State::completed:
      return 4;
    case TerminalActivity::State::unknown:
      break;
  }
  return 0;
}

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

void check(int32_t status, const char* step) {
  if (status != 0) throw TerminalError::engine(step);
}

}  // namespace

BrivantEngine::BrivantEngine(TerminalSize size)
    : handle_(vesk_engine_new(size.columns, size.rows)) {
  // Throwing here means no object exists, so the destructor and the other methods can count on a
  // non-null handle.
  if (handle_ == nullptr) throw TerminalError::engine("initialization");
}

BrivantEngine::~BrivantEngine() { vesk_engine_free(handle_); }

PromptCheckpoint BrivantEngine::promptCheckpoints() {
  EngineActivityRecord record{};
  vesk_engine_activity(handle_, &record);
  return {record.promptGeneration, record.state == 1 || record.state == 2};
}

TerminalActivity BrivantEngine::activity() {
  EngineActivityRecord record{};
  vesk_engine_activity(handle_, &record);
  TerminalActivity a;
  a.reportedDirectory = metadata(handle_, 1);
  a.reportedTitle = metadata(handle_, 0);
  a.lastCommand = metadata(handle_, 2);
  a.state = stateOf(record.state);
  // exitCode stays absent unless the record marks it as present, so an exit code of 0 differs from
  // none.
  if (record.hasExitCode) a.exitCode = record.exitCode;
  a.revision = record.revision;
  a.promptGeneration = record.promptGeneration;
  return a;
}

std::vector<uint8_t> BrivantEngine::snapshot() {
  ByteCollector collector;
  check(vesk_engine_snapshot(handle_, &ByteCollector::collectBytes, &collector),
        "complete terminal checkpoint");
  return TerminalCheckpoint::write(activity(), collector.data);
}

void BrivantEngine::restoreSnapshot(std::span<const uint8_t> data) {
  const TerminalCheckpoint::Record record = TerminalCheckpoint::read(data);
  EngineHandle* restored =
      vesk_engine_restore_snapshot(record.snapshot.data(), record.snapshot.size());
  if (restored == nullptr) throw TerminalError::engine("terminal checkpoint restoration");
  const TerminalActivity& a = record.activity;
  // Only the state, exit code, counters and last command are put back from the record's activity.
  // Title and directory belong to the library snapshot, and activity() reads them from there.
  EngineActivityRecord activity{};
  activity.state = recordState(a.state);
  activity.hasExitCode = a.exitCode.has_value();
  activity.exitCode = a.exitCode.value_or(0);
  activity.revision = a.revision;
  activity.promptGeneration = a.promptGeneration;
  const std::string command = a.lastCommand.value_or("");
  vesk_engine_restore_activity(restored, activity, bytesOf(command), command.size());
  // The snapshot brings its own colours, so those from the last setColors() go on top. A refusal
  // has to free the new handle, since nothing owns it yet, and leaves the old one in use.
  if (configuredColors_ && vesk_engine_set_colors(restored, configuredColors_->foreground,
                                                  configuredColors_->background) != 0) {
    vesk_engine_free(restored);
    throw TerminalError::engine("restored theme colors");
  }
  // The old engine goes only after the last step that can throw.
  vesk_engine_free(handle_);
  handle_ = restored;
}

std::vector<uint8_t> BrivantEngine::feed(std::span<const uint8_t> data) {
  ByteCollector collector;
  vesk_engine_feed(handle_, data.data(), data.size(), &ByteCollector::collectBytes, &collector);
  // The bytes are replies meant for the program, such as a cursor report. The explicit move is
  // needed because returning a member of a local would copy it.
  return std::move(collector.data);
}

std::vector<uint8_t> BrivantEngine::resize(TerminalSize size, uint32_t cellWidth,
                                           uint32_t cellHeight) {
  ByteCollector collector;
  check(vesk_engine_resize(handle_, size.columns, size.rows, cellWidth, cellHeight,
                           &ByteCollector::collectBytes, &collector),
        "resize");
  return std::move(collector.data);
}

TerminalFrame BrivantEngine::frame() {
  EngineFrameHeader header{};
  CellCollector collector;
  check(vesk_engine_frame(handle_, &header, &CellCollector::collectCell, &collector),
        "render snapshot");
  return TerminalFrame{
      .size = TerminalSize(header.columns, header.rows),
      .cells = std::move(collector.cells),
      .cursorColumn = header.cursorColumn,
      .cursorRow = header.cursorRow,
      .cursorVisible = header.cursorVisible != 0,
      .cursorStyle = header.cursorStyle,
      .foreground = header.foreground,
      .background = header.background,
      .cursorBlinking = header.cursorBlinking != 0,
  };
}

std::vector<uint8_t> BrivantEngine::encode(const TerminalKey& key) {
  ByteCollector collector;
  check(vesk_engine_key(handle_, key.code, key.modifiers, key.consumedModifiers, key.unshifted,
                        bytesOf(key.text), key.text.size(), key.isRepeat, key.isRelease,
                        &ByteCollector::collectBytes, &collector),
        "keyboard encoding");
  return std::move(collector.data);
}

bool BrivantEngine::mouseTrackingEnabled() { return vesk_engine_mouse_tracking(handle_) != 0; }

std::vector<uint8_t> BrivantEngine::encodeMouse(const TerminalMouse& mouse) {
  if (!std::isfinite(mouse.x) || !std::isfinite(mouse.y))
    throw TerminalError::engine("mouse coordinates");
  ByteCollector collector;
  check(vesk_engine_mouse(handle_, static_cast<uint8_t>(mouse.action),
                          static_cast<uint8_t>(mouse.button), mouse.modifiers, mouse.x, mouse.y,
                          mouse.size.columns, mouse.size.rows, mouse.cellWidth, mouse.cellHeight,
                          mouse.anyButtonPressed, &ByteCollector::collectBytes, &collector),
        "mouse encoding");
  return std::move(collector.data);
}

std::optional<std::vector<uint8_t>> BrivantEngine::paste(const std::string& text,
                                                         bool allowUnsafe) {
  ByteCollector collector;
  const int32_t status = vesk_engine_paste(handle_, bytesOf(text), text.size(), allowUnsafe,
                                           &ByteCollector::collectBytes, &collector);
  // Status 1 means the text was refused as unsafe. It has to be told apart from an empty vector,
  // which is the valid result of pasting empty text.
  if (status == 1) return std::nullopt;
  check(status, "paste encoding");
  return std::move(collector.data);
}

void BrivantEngine::scroll(int64_t lines, bool toBottom) {
  // Clamping keeps the direction of huge requests; a bare cast would turn 4294967296 into 0 and
  // not scroll at all.
  const auto clamped = static_cast<int32_t>(std::clamp<int64_t>(
      lines, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  vesk_engine_scroll(handle_, clamped, toBottom ? 1 : 0);
}

void BrivantEngine::pointer(const TerminalPointer& p) {
  check(
      vesk_engine_pointer(handle_, static_cast<uint8_t>(p.phase), p.column, p.row, p.x, p.y, p.time,
                          p.repeatInterval, p.columns, p.cellWidth, p.screenHeight, p.rectangle),
      "selection gesture");
}

void BrivantEngine::selectAll() { check(vesk_engine_select_all(handle_), "select all"); }

bool BrivantEngine::hasSelection() { return vesk_engine_has_selection(handle_) != 0; }

void BrivantEngine::clearSelection() { vesk_engine_clear_selection(handle_); }

std::optional<std::string> BrivantEngine::selectedText() {
  ByteCollector collector;
  const int32_t status =
      vesk_engine_selection_text(handle_, &ByteCollector::collectBytes, &collector);
  if (status == 1) return std::nullopt;
  check(status, "copy selection");
  return decodeReplacing(collector.data);
}

void BrivantEngine::setSearch(const std::string& query) {
  // Counted in bytes, not characters: 4096 passes and 4097 throws before the glue sees the query.
  if (query.size() > 4096) throw TerminalError::engine("search query exceeds 4 KiB");
  check(vesk_engine_search_set(handle_, bytesOf(query), query.size()), "search query");
}

TerminalSearchState BrivantEngine::stepSearch() {
  EngineSearchState state{};
  check(vesk_engine_search_step(handle_, &state), "search progress");
  constexpr uint64_t kMaximum = std::numeric_limits<int>::max();
  TerminalSearchState out;
  // The glue counts in 64 bits and the result in int, so larger values stop at the maximum:
  // 3000000000 becomes 2147483647.
  out.total = static_cast<int>(std::min(state.total, kMaximum));
  // selected stays absent while no match is chosen, since 0 is a valid index.
  if (state.hasSelected) out.selected = static_cast<int>(std::min(state.selected, kMaximum));
  out.complete = state.complete;
  return out;
}

void BrivantEngine::moveSearch(bool previous) {
  check(vesk_engine_search_move(handle_, previous), "search navigation");
}

void BrivantEngine::setColors(uint32_t foreground, uint32_t background) {
  check(vesk_engine_set_colors(handle_, foreground, background), "theme colors");
  // Stored only after the glue accepted the colours, so a later restore does not apply refused
  // ones.
  configuredColors_ = Colors{foreground, background};
}

}  // namespace vesk
