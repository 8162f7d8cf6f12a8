// The terminal engine over libbrivant-vt: one engine handle of the C glue, each operation one
// glue call, every failure a TerminalError::engine naming the step that failed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TerminalCore/TerminalEngine.h"

struct EngineHandle;

namespace vesk {

class BrivantEngine final : public TerminalEngine {
 public:
  // Throws TerminalError::engine("initialization") when the engine cannot be made.
  explicit BrivantEngine(TerminalSize size);
  ~BrivantEngine() override;
  BrivantEngine(const BrivantEngine&) = delete;
  BrivantEngine& operator=(const BrivantEngine&) = delete;

  PromptCheckpoint promptCheckpoints() override;
  TerminalActivity activity() override;
  // The session checkpoint record: "VESKSN01", the activity's JSON, the library snapshot.
  std::vector<uint8_t> snapshot() override;
  // Replaces the whole state with a checkpoint record's; on failure nothing changes.
  void restoreSnapshot(std::span<const uint8_t> data) override;
  std::vector<uint8_t> feed(std::span<const uint8_t> data) override;
  std::vector<uint8_t> resize(TerminalSize size, uint32_t cellWidth, uint32_t cellHeight) override;
  TerminalFrame frame() override;
  std::vector<uint8_t> encode(const TerminalKey& key) override;
  bool mouseTrackingEnabled() override;
  std::vector<uint8_t> encodeMouse(const TerminalMouse& mouse) override;
  std::optional<std::vector<uint8_t>> paste(const std::string& text, bool allowUnsafe) override;
  void scroll(int64_t lines, bool toBottom) override;
  void pointer(const TerminalPointer& pointer) override;
  void selectAll() override;
  bool hasSelection() override;
  void clearSelection() override;
  std::optional<std::string> selectedText() override;
  void setSearch(const std::string& query) override;
  TerminalSearchState stepSearch() override;
  void moveSearch(bool previous) override;
  void setColors(uint32_t foreground, uint32_t background) override;

 private:
  struct Colors {
    uint32_t foreground;
    uint32_t background;
  };

  EngineHandle* handle_;
  // Set by a successful setColors and applied again to a restored terminal.
  std::optional<Colors> configuredColors_;
};

}  // namespace vesk
