// The agent bridge's request service. The application hands it one request object at a time
// (from its transport to an AI agent) and sends back the one reply object it returns. Through it
// an agent lists panes, reads their screen, raw output history, context and mailbox, sends them
// text, keys and commands, labels them, leaves messages for other agents, and asks for the
// coordination directory and for workspace changes.
//
// Writes are idempotent: a write that succeeded is remembered by its request id with the
// fingerprint of its request, so a resent request is answered from that receipt and a reused id
// with another request is refused. Mailboxes, the message numbering and the request ids survive
// an application restart through exportRestartState() and importRestartState().
//
// Main thread only, one call at a time; the provider and the workspace action are called
// synchronously.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "TerminalCore/ContextPane.h"
#include "TerminalCore/ContextRestartState.h"
#include "platform/uuid.h"

namespace vesk {

class WorkspaceContextService {
 public:
  // The panes currently offered to agents, in the order they are listed.
  using Provider = std::function<std::vector<ContextPane>()>;
  // Performs a workspace change; may throw (a WorkspaceContextError keeps its code).
  using WorkspaceAction = std::function<nlohmann::json(const nlohmann::json& arguments)>;

  static constexpr size_t maximumReceipts = 128;
  static constexpr size_t maximumListedPanes = 128;
  static constexpr size_t maximumMessageBytes = 4096;
  static constexpr size_t maximumReadBytes = 32768;

  // No coordination directory makes "coordination" unavailable; an empty action makes
  // "workspace" refuse every request.
  WorkspaceContextService(Provider provider,
                          std::optional<std::filesystem::path> coordinationDirectory,
                          WorkspaceAction workspaceAction);

  // {"ok": true, "result": {...}} or {"ok": false, "error": {"code", "message"}}. Never throws.
  nlohmann::json handle(const nlohmann::json& request);

  // The restart state as compact JSON. Throws WorkspaceContextError invalid when it is too
  // large; changes nothing.
  std::vector<uint8_t> exportRestartState() const;
  // Replaces the mailboxes, the message numbering and the refused request ids with those of a
  // document that exportRestartState() wrote; receipts stay. Throws (WorkspaceContextError
  // invalid, or the JSON parser's error) and changes nothing when the document is not valid.
  void importRestartState(std::span<const uint8_t> data);

  // The number of the last message handed out.
  uint64_t sequence() const { return sequence_; }

 private:
  struct Receipt {
    std::string fingerprint;
    nlohmann::json result;
  };

  nlohmann::json run(const nlohmann::json& request);
  nlohmann::json coordination(const nlohmann::json& arguments) const;
  nlohmann::json workspace(const nlohmann::json& request, const nlohmann::json& arguments);
  nlohmann::json listPanes(const std::vector<ContextPane>& panes) const;
  nlohmann::json readHistory(const ContextPane& target, const nlohmann::json& arguments) const;
  nlohmann::json readOutput(const ContextPane& target) const;
  nlohmann::json readMessages(const ContextPane& target, const nlohmann::json& arguments) const;
  nlohmann::json write(const std::string& method, const ContextPane& target,
                       const std::vector<ContextPane>& panes, const std::string& requestID,
                       const nlohmann::json& arguments);
  nlohmann::json sendMessage(const ContextPane& sender, const std::vector<ContextPane>& panes,
                             nlohmann::json reply, const nlohmann::json& arguments);

  // Runs `operation` at most once per request id: replays the receipt of an identical request,
  // refuses ids from before the restart and ids reused for another request (`conflict`).
  template <typename Operation>
  nlohmann::json idempotent(const std::string& requestID, const nlohmann::json& request,
                            const char* conflict, Operation operation);
  void dropClosedMailboxes(const std::vector<ContextPane>& panes);

  Provider provider_;
  std::optional<std::filesystem::path> coordinationDirectory_;
  WorkspaceAction workspaceAction_;
  std::unordered_map<std::string, Receipt> receipts_;
  std::deque<std::string> receiptOrder_;  // oldest first
  std::unordered_set<std::string> interruptedRequests_;
  std::vector<std::string> interruptedOrder_;
  std::map<UUID, ContextMailbox> inbox_;
  uint64_t sequence_ = 0;
};

}  // namespace vesk
