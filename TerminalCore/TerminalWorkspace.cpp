/*
 * Keeps one tab's session map, pane numbers, layout tree and active id in step. Splitting and
 * restoring finish their checks before the first member is written, so a refusal leaves the tab as
 * it was. Closing takes two steps: a session gets a completion that owns the workspace, and the
 * pane stays in the maps and the tree until that completion runs. closingPanes_ and isClosing_
 * mark the time between and make splits and swaps refuse. isClosing_ is never set back, so a
 * workspace cannot be refilled after closeAll.
 */
#include "TerminalCore/TerminalWorkspace.h"

#include <algorithm>
#include <cassert>

#include "TerminalCore/TerminalError.h"
#include "platform/dispatch.h"

namespace vesk {

namespace {

// A close completion runs either inside close() (a session without a shell) or later on the
// main queue; `closing` tells the two apart.
void assertCompletionContext(const std::shared_ptr<bool>& closing) {
  assert(*closing || dispatch::mainQueue()->isCurrent());
  (void)closing;
}

}  // namespace

std::shared_ptr<TerminalWorkspace> TerminalWorkspace::create(
    std::shared_ptr<TerminalSession> session, UUID id) {
  // The Private tag keeps outside code from constructing directly, while make_shared can still
  // reach the public constructor. Shared ownership is required because the close functions call
  // shared_from_this.
  return std::make_shared<TerminalWorkspace>(Private{}, std::move(session), id);
}

TerminalWorkspace::TerminalWorkspace(Private, std::shared_ptr<TerminalSession> session, UUID id)
    : id_(id), layout_(TerminalPaneLayout::terminal(session->id())), activeID_(session->id()) {
  session->setContextTabID(id_);
  paneNumbers_[session->id()] = 1;
  sessions_[session->id()] = std::move(session);
}

std::vector<std::shared_ptr<TerminalSession>> TerminalWorkspace::orderedSessions() const {
  std::vector<std::shared_ptr<TerminalSession>> ordered;
  if (!layout_) return ordered;
  for (const UUID& id : layout_->sessionIDs()) {
    auto it = sessions_.find(id);
    if (it != sessions_.end()) ordered.push_back(it->second);
  }
  return ordered;
}

std::optional<int64_t> TerminalWorkspace::paneNumber(const UUID& id) const {
  auto it = paneNumbers_.find(id);
  if (it == paneNumbers_.end()) return std::nullopt;
  return it->second;
}

void TerminalWorkspace::layoutChanged() {
  if (onLayoutChange_) onLayoutChange_();
}

void TerminalWorkspace::focus(const UUID& id) {
  if (isClosing_ || !sessions_.contains(id) || closingPanes_.contains(id)) return;
  activeID_ = id;
}

std::shared_ptr<TerminalSession> TerminalWorkspace::split(TerminalSplitAxis axis,
                                                          const ShellConfiguration& configuration,
                                                          std::optional<UUID> targetID,
                                                          bool activate) {
  const UUID target = targetID.value_or(activeID_);
  auto targetSession = sessions_.find(target);
  if (isClosing_ || !closingPanes_.empty() || !layout_ || targetSession == sessions_.end())
    throw TerminalError::closed();

  // Creating and starting come before any change to the tab: if either throws, the layout stays
  // and no pane number is used up. The tab id is set before start so that the shell's environment
  // can carry it.
  std::shared_ptr<TerminalSession> session = TerminalSession::create(
      TerminalSize(100, 30), nullptr, UUID::make(), targetSession->second->hostEndpoint());
  session->setContextTabID(id_);
  session->start(configuration);

  const UUID newID = session->id();
  sessions_[newID] = session;
  paneNumbers_[newID] = nextPaneNumber_++;
  // The target's leaf becomes a split with the target first and the new pane second: splitting p1
  // by rows in C(p1 p2) gives C(R(p1 p3) p2).
  layout_ = layout_->replacing(
      target, TerminalPaneLayout::split(axis, TerminalPaneLayout::terminal(target),
                                        TerminalPaneLayout::terminal(newID), UUID::make()));
  if (activate) activeID_ = newID;
  layoutChanged();
  return session;
}

bool TerminalWorkspace::swapPanes(const UUID& a, const UUID& b) {
  if (isClosing_ || !closingPanes_.empty() || a == b || !sessions_.contains(a) ||
      !sessions_.contains(b) || !layout_)
    return false;
  const std::vector<UUID> leaves = layout_->sessionIDs();
  const auto isLeaf = [&](const UUID& id) {
    return std::find(leaves.begin(), leaves.end(), id) != leaves.end();
  };
  if (!isLeaf(a) || !isLeaf(b)) return false;
  layout_ = layout_->swapping(a, b);
  layoutChanged();
  return true;
}

void TerminalWorkspace::restore(TerminalPaneLayout layout, SessionMap sessions, UUID activeID,
                                std::optional<NumberMap> numbers,
                                std::optional<int64_t> nextNumber) {
  if (isClosing_) throw TerminalError::closed();
  const std::vector<UUID> leaves = layout.sessionIDs();
  const std::set<UUID> leafSet(leaves.begin(), leaves.end());
  // Distinct leaves, equal counts and a session for each leaf together make leaves and sessions
  // match one to one. Leaves a, a with sessions a, b pass the count check and fail only as
  // duplicates.
  if (sessions.empty() || leafSet.size() != leaves.size() || leaves.size() != sessions.size() ||
      !std::all_of(leaves.begin(), leaves.end(),
                   [&](const UUID& id) { return sessions.contains(id); }))
    throw TerminalError::closed();
  if (!sessions.contains(activeID)) throw TerminalError::closed();

  if (!numbers) {
    numbers.emplace();
    int64_t position = 1;
    for (const UUID& id : leaves) (*numbers)[id] = position++;
  }
  std::set<int64_t> distinct;
  for (const auto& [id, number] : *numbers) {
    if (!sessions.contains(id) || number < 1 || number > maximumPaneNumber) {
      throw TerminalError::closed();
    }
    distinct.insert(number);
  }
  // Every key is known to be a session here, so equal sizes mean that no pane lacks a number.
  // Numbers 1, 2, 2 leave two distinct values for three panes and are refused. Passing also makes
  // `distinct` non-empty for rbegin().
  if (numbers->size() != sessions.size() || distinct.size() != numbers->size())
    throw TerminalError::closed();
  const int64_t largest = *distinct.rbegin();
  const int64_t next = nextNumber.value_or(largest + 1);
  if (next <= largest || next > maximumPaneNumber + 1) throw TerminalError::closed();

  sessions_ = std::move(sessions);
  layout_ = std::move(layout);
  activeID_ = activeID;
  paneNumbers_ = std::move(*numbers);
  nextPaneNumber_ = next;
  for (auto& [id, session] : sessions_) session->setContextTabID(id_);
  layoutChanged();
}

void TerminalWorkspace::closePane(const UUID& id) {
  auto it = sessions_.find(id);
  if (isClosing_ || it == sessions_.end() || closingPanes_.contains(id)) return;
  // Marked before close(), because a session without a shell runs finishPane inside that call.
  // Marked afterwards, the id would stay in the set and block later splits and swaps.
  closingPanes_.insert(id);
  auto closing = std::make_shared<bool>(true);
  it->second->close([self = shared_from_this(), id, closing] {
    assertCompletionContext(closing);
    self->finishPane(id);
  });
  *closing = false;
}

void TerminalWorkspace::finishPane(const UUID& id) {
  closingPanes_.erase(id);
  sessions_.erase(id);
  paneNumbers_.erase(id);
  if (layout_) layout_ = layout_->removing(id);
  // The first remaining leaf takes over from a closed active pane. After the last pane, activeID_
  // keeps the closed pane's id.
  if (activeID_ == id && layout_) {
    const std::vector<UUID> remaining = layout_->sessionIDs();
    if (!remaining.empty()) activeID_ = remaining.front();
  }
  layoutChanged();
}

void TerminalWorkspace::closeAll(std::function<void()> completion) {
  closeCompletions_.push_back(std::move(completion));
  if (isClosing_) {
    if (sessions_.empty()) runCloseCompletions();
    return;
  }
  isClosing_ = true;
  if (sessions_.empty()) {
    runCloseCompletions();
    return;
  }
  // Counts the sessions up front, so completions that run inside the loop cannot reach zero early:
  // with three sessions the first two leave 2 and 1, and the third clears the tab.
  auto remaining = std::make_shared<size_t>(sessions_.size());
  // Copied: a session without a shell completes inside close(), which may empty the map.
  const SessionMap closing = sessions_;
  for (const auto& [id, session] : closing) {
    auto inClose = std::make_shared<bool>(true);
    session->close([self = shared_from_this(), remaining, inClose] {
      assertCompletionContext(inClose);
      if (--*remaining > 0) return;
      self->sessions_.clear();
      self->paneNumbers_.clear();
      self->layout_.reset();
      self->closingPanes_.clear();
      self->runCloseCompletions();
    });
    *inClose = false;
  }
}

void TerminalWorkspace::runCloseCompletions() {
  // Taken out of the member first, so a completion that calls closeAll again appends to an empty
  // list and does not disturb this loop.
  std::vector<std::function<void()>> completions = std::move(closeCompletions_);
  closeCompletions_.clear();
  for (auto& completion : completions)
    if (completion) completion();
}

}  // namespace vesk
