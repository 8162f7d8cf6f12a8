// One terminal pane: a terminal engine and the shell behind it, run locally in a PTYProcess or
// in the session host through a HostedPTYProcess. The session feeds the shell's output to the
// engine, answers a local shell with the engine's replies, tracks run state, prompts and input
// revisions (on which agent input depends), and offers the restart operations of hosted panes.
//
// Sessions are shared; the process callbacks hold them weakly. Every function runs on the main
// queue, where the process objects deliver their callbacks.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "TerminalCore/PaneContext.h"
#include "TerminalCore/SessionHostWire.h"
#include "TerminalCore/ShellConfiguration.h"
#include "TerminalCore/TerminalEngine.h"
#include "TerminalCore/TerminalOutputHistory.h"
#include "TerminalCore/TerminalSize.h"
#include "platform/uuid.h"

namespace vesk {

class PTYProcess;
class HostedPTYProcess;

class TerminalSession : public std::enable_shared_from_this<TerminalSession> {
 public:
  // The longest paste, in UTF-8 bytes: the pending input limit less 12 bytes of bracketing.
  static constexpr size_t maximumPasteBytes = 4'194'292;
  // The longest agent command line and agent text, in UTF-8 bytes.
  static constexpr size_t maximumAgentTextBytes = 16'384;
  static constexpr size_t maximumAgentKeys = 16;

  using Handler = std::function<void()>;
  using ExitHandler = std::function<void(int32_t status)>;
  // A TerminalError for a local shell, a SessionHostError for a hosted one, or an engine error.
  using ErrorHandler = std::function<void(const std::exception& error)>;

  // Without an engine, makes a BrivantEngine of `size` (throws
  // TerminalError::engine("initialization") when it cannot). Starts nothing.
  static std::shared_ptr<TerminalSession> create(
      TerminalSize size, std::shared_ptr<TerminalEngine> engine = nullptr, UUID id = UUID::make(),
      std::optional<SessionHostEndpoint> host = std::nullopt);
  // Closes a local shell that is still there; a hosted shell keeps running in the host.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Starts the shell, locally or (with a host endpoint) as a new host session, with VESK_PANE_ID
  // and VESK_TAB_ID in its environment. Does nothing once a shell exists or while closing.
  void start(const ShellConfiguration& configuration);
  // A new, unstarted session with the same host endpoint, a new id, 100 x 30 and a new engine.
  std::shared_ptr<TerminalSession> makeSibling() const;
  // Attaches to the host session of this id: for a session never started or one detached for
  // restart. Throws SessionHostError "This session cannot reconnect." otherwise.
  void reconnect();
  // Asks the host to checkpoint this session; throws for a local one.
  void prepareForRestart();
  // Lets go of the host session, leaving its shell running; throws for a local one.
  void detachForRestart();
  // Throws the engine's failure, leaving the size as it was. Ignored while closing.
  void resize(TerminalSize size, uint32_t cellWidth, uint32_t cellHeight);
  // Ends the shell; `completion` runs on the main queue (at once, before returning, without a
  // shell).
  void close(std::function<void()> completion);

  // The application's input. Dropped while not running or closing.
  void send(const TerminalKey& key);
  void insertText(std::string_view text);
  // False (nothing sent) while not running or closing, or when no program tracks the mouse.
  bool sendMouse(const TerminalMouse& mouse);
  // False when the engine refused the text as unsafe; true without effect while not running.
  // Throws TerminalError::inputOverflow above maximumPasteBytes.
  bool paste(std::string_view text, bool allowUnsafe);

  // An agent's input. Each throws TerminalError::closed while not running or closing, and a
  // WorkspaceContextError when the input is invalid, the pane is busy or its input changed.
  // One command line, sent with CR at a prompt that has had no input since it appeared.
  void submitContextCommand(std::string_view command);
  // Text typed as a paste, then Return when `submit`; only at `expectedRevision`.
  void submitMCPText(std::string_view text, bool submit, uint64_t expectedRevision);
  // Named keys such as "ENTER" or "CTRL+C", pressed and released in order; only at
  // `expectedRevision`.
  void submitMCPKeys(const std::vector<std::string>& keys, uint64_t expectedRevision);

  const UUID& id() const { return id_; }
  const std::optional<SessionHostEndpoint>& hostEndpoint() const { return hostEndpoint_; }
  const std::shared_ptr<TerminalEngine>& engine() const { return engine_; }
  const std::optional<std::string>& launchDirectory() const { return launchDirectory_; }
  const std::optional<std::string>& executable() const { return executable_; }
  std::optional<int32_t> exitStatus() const { return exitStatus_; }
  bool userInputSincePrompt() const { return userInputSincePrompt_; }
  uint64_t inputRevision() const { return inputRevision_; }
  bool isRunning() const { return isRunning_; }
  std::optional<int32_t> processID() const { return processID_; }
  bool isHosted() const { return hosted_ != nullptr; }
  TerminalSize currentSize() const { return size_; }
  bool acceptsInput() const { return isRunning_ && !isClosing_; }
  // The shell's working directory as the system reports it while it runs, else the directory
  // it was launched in.
  std::optional<std::string> currentDirectory() const;

  const PaneContext& context() const { return context_; }
  // Calls onContextChange when the task or the owner changed.
  void setContext(PaneContext context);
  const Handler& onContextChange() const { return onContextChange_; }
  void setOnContextChange(Handler handler) { onContextChange_ = std::move(handler); }
  // Kept only when the owner sets one.
  std::optional<TerminalOutputHistory>& outputHistory() { return outputHistory_; }
  const std::optional<TerminalOutputHistory>& outputHistory() const { return outputHistory_; }
  void setOutputHistory(std::optional<TerminalOutputHistory> history) {
    outputHistory_ = std::move(history);
  }
  const std::optional<UUID>& contextTabID() const { return contextTabID_; }
  void setContextTabID(std::optional<UUID> tab) { contextTabID_ = tab; }
  const Handler& onChange() const { return onChange_; }
  void setOnChange(Handler handler) { onChange_ = std::move(handler); }
  const ExitHandler& onExit() const { return onExit_; }
  void setOnExit(ExitHandler handler) { onExit_ = std::move(handler); }
  const ErrorHandler& onError() const { return onError_; }
  void setOnError(ErrorHandler handler) { onError_ = std::move(handler); }

 private:
  struct Private {};

 public:
  TerminalSession(Private, TerminalSize size, std::shared_ptr<TerminalEngine> engine, UUID id,
                  std::optional<SessionHostEndpoint> host);

 private:
  // Creates a host session running `configuration`, or attaches to the existing one without.
  void connectHosted(const SessionHostEndpoint& endpoint,
                     const std::optional<ShellConfiguration>& configuration);
  void receive(std::vector<uint8_t> data);
  void receiveReset(std::vector<uint8_t> snapshot);
  void receiveExit(int32_t status);
  void reportError(const std::exception& error);
  // Whether the shell's transport took the bytes.
  bool sendBytes(std::span<const uint8_t> bytes);
  void enqueueMCPInput(std::span<const uint8_t> bytes, uint64_t expectedRevision);
  // Sets userInputSincePrompt and raises inputRevision.
  void markInput();
  void changed();

  const UUID id_;
  const std::optional<SessionHostEndpoint> hostEndpoint_;
  std::shared_ptr<HostedPTYProcess> hosted_;
  const std::shared_ptr<TerminalEngine> engine_;
  PaneContext context_;
  Handler onContextChange_;
  std::optional<TerminalOutputHistory> outputHistory_;
  std::optional<UUID> contextTabID_;
  std::optional<std::string> launchDirectory_;
  std::optional<std::string> executable_;
  std::optional<int32_t> exitStatus_;
  bool userInputSincePrompt_ = false;
  uint64_t inputRevision_ = 0;
  uint64_t promptGeneration_ = 0;
  bool isRunning_ = false;
  std::optional<int32_t> processID_;
  Handler onChange_;
  ExitHandler onExit_;
  ErrorHandler onError_;
  std::shared_ptr<PTYProcess> process_;
  TerminalSize size_;
  bool isClosing_ = false;
};

}  // namespace vesk
