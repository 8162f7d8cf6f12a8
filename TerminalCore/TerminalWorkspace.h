// One tab: the terminal sessions of its panes, their layout tree, the active pane, and pane
// numbers that are never reused within the tab. Splits, swaps, closes one pane or all of them
// with completions, and takes over saved state. Shared; pending closes keep it alive. Main
// queue only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "TerminalCore/ShellConfiguration.h"
#include "TerminalCore/TerminalPaneLayout.h"
#include "TerminalCore/TerminalSession.h"
#include "platform/uuid.h"

namespace vesk {

class TerminalWorkspace : public std::enable_shared_from_this<TerminalWorkspace> {
 public:
  using SessionMap = std::map<UUID, std::shared_ptr<TerminalSession>>;
  using NumberMap = std::map<UUID, int64_t>;

  // The largest pane number that saved state may hold.
  static constexpr int64_t maximumPaneNumber = 1'000'000;

  // A tab of the one pane `session` (numbered 1), which gets the tab id as its contextTabID.
  // Does not start the session.
  static std::shared_ptr<TerminalWorkspace> create(std::shared_ptr<TerminalSession> session,
                                                   UUID id = UUID::make());

  const UUID& id() const { return id_; }
  // None once every pane is closed.
  const std::optional<TerminalPaneLayout>& layout() const { return layout_; }
  const SessionMap& sessions() const { return sessions_; }
  const UUID& activeID() const { return activeID_; }
  bool isClosing() const { return isClosing_; }
  const std::set<UUID>& closingPanes() const { return closingPanes_; }
  int64_t nextAvailablePaneNumber() const { return nextPaneNumber_; }
  // The sessions in layout order.
  std::vector<std::shared_ptr<TerminalSession>> orderedSessions() const;
  std::optional<int64_t> paneNumber(const UUID& id) const;

  // Called after every change of the layout or of the set of panes.
  const std::function<void()>& onLayoutChange() const { return onLayoutChange_; }
  void setOnLayoutChange(std::function<void()> handler) { onLayoutChange_ = std::move(handler); }

  // Makes a pane active; ignored for an unknown or closing pane and while closing all.
  void focus(const UUID& id);
  // Starts `configuration` in a new pane placed after the target (the active pane without
  // one), hosted when the target is. Throws TerminalError::closed while anything closes or
  // without the target, and the new session's construction and start failures.
  std::shared_ptr<TerminalSession> split(TerminalSplitAxis axis,
                                         const ShellConfiguration& configuration,
                                         std::optional<UUID> targetID = std::nullopt,
                                         bool activate = true);
  // Exchanges two panes' places; false (nothing changed) when they cannot be swapped.
  bool swapPanes(const UUID& a, const UUID& b);
  // Takes over saved state; throws TerminalError::closed, changing nothing, when it does not
  // hold together. Without `numbers`, panes are numbered in layout order from 1; without
  // `nextNumber`, the next number follows the largest.
  void restore(TerminalPaneLayout layout, SessionMap sessions, UUID activeID,
               std::optional<NumberMap> numbers = std::nullopt,
               std::optional<int64_t> nextNumber = std::nullopt);
  // Ends one pane's shell and removes the pane when that is done.
  void closePane(const UUID& id);
  // Ends every shell; `completion` runs on the main queue once all are closed (at once when
  // nothing is left to close).
  void closeAll(std::function<void()> completion);

 private:
  struct Private {};

 public:
  TerminalWorkspace(Private, std::shared_ptr<TerminalSession> session, UUID id);

 private:
  void finishPane(const UUID& id);
  void runCloseCompletions();
  void layoutChanged();

  const UUID id_;
  std::optional<TerminalPaneLayout> layout_;
  SessionMap sessions_;
  UUID activeID_;
  bool isClosing_ = false;
  std::set<UUID> closingPanes_;
  std::function<void()> onLayoutChange_;
  NumberMap paneNumbers_;
  int64_t nextPaneNumber_ = 2;
  std::vector<std::function<void()>> closeCompletions_;
};

}  // namespace vesk
