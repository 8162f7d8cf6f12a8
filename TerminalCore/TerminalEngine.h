// The interface through which the session host and the application drive a terminal emulator,
// and the plain values that cross it. Colours are 0xRRGGBB.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TerminalCore/TerminalActivity.h"
#include "TerminalCore/TerminalError.h"
#include "TerminalCore/TerminalSize.h"

namespace vesk {

enum class TerminalUnderline : uint8_t {
  none = 0,
  single = 1,
  double_ = 2,
  curly = 3,
  dotted = 4,
  dashed = 5
};
// No value for 6 or more.
std::optional<TerminalUnderline> terminalUnderlineFromRaw(uint8_t raw);

// One cell of a frame. `width` is 1 narrow, 2 wide, 0 the spacer of a wide character;
// colours are after inverse video.
struct TerminalCell {
  enum Flag : uint16_t {
    bold = 1 << 0,
    italic = 1 << 1,
    underlined = 1 << 2,
    strikethrough = 1 << 3,
    faint = 1 << 4,
    invisible = 1 << 5,
    selected = 1 << 6,
    blink = 1 << 7,
    overline = 1 << 8,
  };

  // An absent underline is `single` when the underlined flag is set, else `none`; an absent
  // underline colour is the foreground.
  TerminalCell(int column, int row, std::string text, int width, uint32_t foreground,
               uint32_t background, uint16_t flags,
               std::optional<TerminalUnderline> underline = std::nullopt,
               std::optional<uint32_t> underlineColor = std::nullopt);

  int column;
  int row;
  std::string text;  // the grapheme; empty for a blank cell
  int width;
  uint32_t foreground;
  uint32_t background;
  uint16_t flags;
  TerminalUnderline underline;
  uint32_t underlineColor;

  friend bool operator==(const TerminalCell&, const TerminalCell&) = default;
};

// The visible screen.
struct TerminalFrame {
  TerminalSize size;
  std::vector<TerminalCell> cells;  // row-major
  int cursorColumn;
  int cursorRow;
  bool cursorVisible;
  uint8_t cursorStyle;  // the library's cursor visual style, 0 to 3
  uint32_t foreground;
  uint32_t background;
  bool cursorBlinking;

  // The frame as plain text: one line per row, trailing spaces removed, joined with "\n".
  std::string text() const;
};

struct TerminalSearchState {
  int total = 0;
  std::optional<int> selected;
  bool complete = false;

  friend bool operator==(const TerminalSearchState&, const TerminalSearchState&) = default;
};

// One event of a mouse selection gesture.
struct TerminalPointer {
  enum class Phase : uint8_t { press = 0, release = 1, drag = 2 };
  static std::optional<Phase> phaseFromRaw(uint8_t raw);

  // Saturates column, row, columns, cellWidth and screenHeight into their field types.
  TerminalPointer(Phase phase, int64_t column, int64_t row, double x, double y, uint64_t time,
                  uint64_t repeatInterval, int64_t columns, int64_t cellWidth, int64_t screenHeight,
                  bool rectangle);

  Phase phase;
  uint16_t column;
  uint16_t row;
  double x;
  double y;
  uint64_t time;
  uint64_t repeatInterval;
  uint32_t columns;
  uint32_t cellWidth;
  uint32_t screenHeight;
  bool rectangle;
};

// One key event.
struct TerminalKey {
  // An absent consumedModifiers is the shift bit of `modifiers` when `text` is not empty, else 0.
  TerminalKey(uint16_t code, uint16_t modifiers, uint32_t unshifted, std::string text,
              bool isRepeat, bool isRelease,
              std::optional<uint16_t> consumedModifiers = std::nullopt);

  uint16_t code;       // macOS virtual key code
  uint16_t modifiers;  // bit 0 is shift
  uint32_t unshifted;
  std::string text;
  bool isRepeat;
  bool isRelease;
  uint16_t consumedModifiers;
};

// One mouse event for mouse reporting.
struct TerminalMouse {
  enum class Action : uint8_t { press = 0, release = 1, motion = 2 };
  enum class Button : uint8_t {
    none = 0,
    left = 1,
    right = 2,
    middle = 3,
    wheelUp = 4,
    wheelDown = 5,
    wheelLeft = 6,
    wheelRight = 7,
  };
  static std::optional<Action> actionFromRaw(uint8_t raw);
  static std::optional<Button> buttonFromRaw(uint8_t raw);

  Action action;
  Button button;
  uint16_t modifiers;
  float x;
  float y;
  TerminalSize size;
  uint32_t cellWidth;
  uint32_t cellHeight;
  bool anyButtonPressed;
};

struct PromptCheckpoint {
  uint64_t generation;
  bool isPrompt;
};

// A terminal engine, shared by reference. Failures throw TerminalError.
class TerminalEngine {
 public:
  virtual ~TerminalEngine() = default;

  // The prompt generation and whether the shell is at a prompt; by default from activity().
  virtual PromptCheckpoint promptCheckpoints();
  // By default the default record.
  virtual TerminalActivity activity();
  // The session checkpoint record; by default unavailable.
  virtual std::vector<uint8_t> snapshot();
  // Replaces the engine's state with a checkpoint record; by default unavailable.
  virtual void restoreSnapshot(std::span<const uint8_t> data);
  // Consumes shell output; returns the terminal's answer for the shell (possibly empty).
  virtual std::vector<uint8_t> feed(std::span<const uint8_t> data) = 0;
  // Returns answer bytes (in-band size reports).
  virtual std::vector<uint8_t> resize(TerminalSize size, uint32_t cellWidth,
                                      uint32_t cellHeight) = 0;
  virtual TerminalFrame frame() = 0;
  virtual std::vector<uint8_t> encode(const TerminalKey& key) = 0;
  virtual bool mouseTrackingEnabled() = 0;
  virtual std::vector<uint8_t> encodeMouse(const TerminalMouse& mouse) = 0;
  // No value when the paste was refused as unsafe.
  virtual std::optional<std::vector<uint8_t>> paste(const std::string& text, bool allowUnsafe) = 0;
  virtual void scroll(int64_t lines, bool toBottom) = 0;
  virtual void pointer(const TerminalPointer& pointer) = 0;
  virtual void selectAll() = 0;
  virtual bool hasSelection() = 0;
  virtual void clearSelection() = 0;
  // No value without a selection.
  virtual std::optional<std::string> selectedText() = 0;
  // An empty query stops the search.
  virtual void setSearch(const std::string& query) = 0;
  virtual TerminalSearchState stepSearch() = 0;
  virtual void moveSearch(bool previous) = 0;
  virtual void setColors(uint32_t foreground, uint32_t background) = 0;
};

}  // namespace vesk
