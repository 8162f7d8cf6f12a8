// The part of the agent bridge's state that survives an application restart: the mailboxes,
// the message numbering and the request ids that the next service must refuse, as one bounded
// JSON document. Message objects travel as they are, unchecked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/uuid.h"

namespace vesk {

// One pane's mailbox, oldest message first.
using ContextMailbox = std::deque<nlohmann::json>;

struct ContextRestartState {
  // The most bytes of the document, written or read.
  static constexpr size_t maximumBytes = 50331648;
  static constexpr size_t maximumMailboxes = 512;
  static constexpr size_t maximumMessagesPerMailbox = 64;
  static constexpr size_t maximumRequests = 256;
  // The deepest nesting read back; message objects are copied and written again whole, so
  // their depth must stay bounded.
  static constexpr int maximumDepth = 512;

  uint64_t sequence = 0;
  std::map<UUID, ContextMailbox> mailboxes;
  std::vector<std::string> requests;

  // The compact JSON document. Throws WorkspaceContextError invalid("MCP handoff state exceeds
  // its bound.") when it would be longer than `maximumBytes`.
  std::string encode() const;

  // Reads a document, checking in this order: its length ("Invalid MCP restart state."), the
  // JSON syntax (nlohmann::json::parse_error with the parser's own text), the keys, types and
  // limits ("Invalid MCP restart state."), then each mailbox's key and length ("Invalid saved
  // mailbox."); each a WorkspaceContextError invalid unless said.
  static ContextRestartState decode(std::string_view data);
};

}  // namespace vesk
