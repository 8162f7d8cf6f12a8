/*
 * Builds the plain values that pass through the engine interface and supplies the base behaviour
 * of the engine's optional methods. Constructors settle absent or out-of-range arguments once, so
 * the fields hold final values, and the raw-byte conversions return no value for a byte past the
 * last enumerator. An engine that overrides only activity() gets matching prompt checkpoints,
 * while snapshot() and restoreSnapshot() throw unless overridden.
 */
#include "TerminalCore/TerminalEngine.h"

#include <algorithm>
#include <limits>

namespace vesk {

namespace {

// Clamps into the range of an unsigned type: for uint16_t, -5 becomes 0 and 70000 becomes 65535.
// The maximum of T must itself fit in int64_t, so uint64_t cannot be used.
template <typename T>
T saturate(int64_t value) {
  return static_cast<T>(std::clamp<int64_t>(value, 0, std::numeric_limits<T>::max()));
}

}  // namespace

// The check relies on the enumerators running from 0 without gaps and on `dashed` being the last;
// one added after it must replace it here.
std::optional<TerminalUnderline> terminalUnderlineFromRaw(uint8_t raw) {
  if (raw > static_cast<uint8_t>(TerminalUnderline::dashed)) return std::nullopt;
  return static_cast<TerminalUnderline>(raw);
}

// An explicit underline wins over the flag: flags of 4 with no underline give `single`, but with
// `none` passed they give `none`.
TerminalCell::TerminalCell(int column_, int row_, std::string text_, int width_,
                           uint32_t foreground_, uint32_t background_, uint16_t flags_,
                           std::optional<TerminalUnderline> underline_,
                           std::optional<uint32_t> underlineColor_)
    : column(column_),
      row(row_),
      text(std::move(text_)),
      width(width_),
      foreground(foreground_),
      background(background_),
      flags(flags_),
      underline(underline_.value_or((flags_ & underlined) ? TerminalUnderline::single
                                                          : TerminalUnderline::none)),
      underlineColor(underlineColor_.value_or(foreground_)) {}

// Appends cells in the order they are stored and does not look at their columns, so it depends on
// `cells` being row-major.
std::string TerminalFrame::text() const {
  std::vector<std::string> lines(size.rows);
  for (const auto& cell : cells) {
    // Skipping spacers keeps a wide character from being followed by an extra space; the row
    // checks keep the index within `lines`.
    if (cell.width == 0 || cell.row < 0 || cell.row >= static_cast<int>(size.rows)) continue;
    lines[static_cast<size_t>(cell.row)] += cell.text.empty() ? std::string(" ") : cell.text;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto& line = lines[i];
    line.erase(line.find_last_not_of(' ') + 1);  // npos + 1 == 0 clears an all-space line
    // Separates lines rather than ending them: two rows, "a" and a blank one, give "a\n".
    if (i > 0) out += '\n';
    out += line;
  }
  return out;
}

std::optional<TerminalPointer::Phase> TerminalPointer::phaseFromRaw(uint8_t raw) {
  if (raw > static_cast<uint8_t>(Phase::drag)) return std::nullopt;
  return static_cast<Phase>(raw);
}

// Only the integer geometry is saturated; x, y and the times are stored as given.
TerminalPointer::TerminalPointer(Phase phase_, int64_t column_, int64_t row_, double x_, double y_,
                                 uint64_t time_, uint64_t repeatInterval_, int64_t columns_,
                                 int64_t cellWidth_, int64_t screenHeight_, bool rectangle_)
    : phase(phase_),
      column(saturate<uint16_t>(column_)),
      row(saturate<uint16_t>(row_)),
      x(x_),
      y(y_),
      time(time_),
      repeatInterval(repeatInterval_),
      columns(saturate<uint32_t>(columns_)),
      cellWidth(saturate<uint32_t>(cellWidth_)),
      screenHeight(saturate<uint32_t>(screenHeight_)),
      rectangle(rectangle_) {}

// `text` in the last initializer is the member, already set because it is declared before
// consumedModifiers; text_ has been moved from by then. With modifiers of 3, "A" gives 1 and an
// empty text gives 0.
TerminalKey::TerminalKey(uint16_t code_, uint16_t modifiers_, uint32_t unshifted_,
                         std::string text_, bool isRepeat_, bool isRelease_,
                         std::optional<uint16_t> consumedModifiers_)
    : code(code_),
      modifiers(modifiers_),
      unshifted(unshifted_),
      text(std::move(text_)),
      isRepeat(isRepeat_),
      isRelease(isRelease_),
      consumedModifiers(consumedModifiers_.value_or(
          text.empty() ? uint16_t{0} : static_cast<uint16_t>(modifiers_ & 1))) {}

std::optional<TerminalMouse::Action> TerminalMouse::actionFromRaw(uint8_t raw) {
  if (raw > static_cast<uint8_t>(Action::motion)) return std::nullopt;
  return static_cast<Action>(raw);
}

std::optional<TerminalMouse::Button> TerminalMouse::buttonFromRaw(uint8_t raw) {
  if (raw > static_cast<uint8_t>(Button::wheelRight)) return std::nullopt;
  return static_cast<Button>(raw);
}

// Calls activity() once, so both values come from the same record.
PromptCheckpoint TerminalEngine::promptCheckpoints() {
  auto a = activity();
  return {a.promptGeneration, a.state == TerminalActivity::State::prompt};
}

// The state is then `unknown` and the generation 0, which makes the default promptCheckpoints()
// {0, false}.
TerminalActivity TerminalEngine::activity() { return {}; }

// Throws instead of returning an empty vector, which a caller could take for a record.
std::vector<uint8_t> TerminalEngine::snapshot() {
  throw TerminalError::engine("state snapshots unavailable");
}

void TerminalEngine::restoreSnapshot(std::span<const uint8_t>) {
  throw TerminalError::engine("state restoration unavailable");
}

}  // namespace vesk
