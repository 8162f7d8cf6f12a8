#include "TerminalCore/ContextRestartState.h"

#include "TerminalCore/WorkspaceContextError.h"
#include "TerminalCore/context_arguments.h"

namespace vesk {

namespace {

constexpr const char* kInvalidState = "Invalid MCP restart state.";
constexpr const char* kInvalidMailbox = "Invalid saved mailbox.";

[[noreturn]] void refuse(const char* message) { throw WorkspaceContextError::invalid(message); }

}  // namespace

std::string ContextRestartState::encode() const {
  nlohmann::json boxes = nlohmann::json::object();
  for (const auto& [pane, messages] : mailboxes) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& message : messages) list.push_back(message);
    boxes[pane.string()] = std::move(list);
  }
  const nlohmann::json document = {
      {"schema", 1},
      {"sequence", sequence},
      {"mailboxes", std::move(boxes)},
      {"requests", requests},
  };
  // A label the application set without checking may hold bytes that are not UTF-8; they are
  // replaced rather than losing every mailbox to one bad byte.
  std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > maximumBytes) refuse("MCP handoff state exceeds its bound.");
  return text;
}

ContextRestartState ContextRestartState::decode(std::string_view data) {
  if (data.size() > maximumBytes) refuse(kInvalidState);
  const nlohmann::json::parser_callback_t limitDepth = [](int depth, nlohmann::json::parse_event_t,
                                                          nlohmann::json&) {
    if (depth > maximumDepth) refuse(kInvalidState);
    return true;
  };
  nlohmann::json document = nlohmann::json::parse(data, limitDepth);

  if (!document.is_object()) refuse(kInvalidState);
  const auto schema = document.find("schema");
  const auto sequence = document.find("sequence");
  const auto requests = document.find("requests");
  const auto mailboxes = document.find("mailboxes");
  if (schema == document.end() || wholeUnsigned64(*schema) != 1u) refuse(kInvalidState);
  if (sequence == document.end() || !wholeUnsigned64(*sequence)) refuse(kInvalidState);
  if (requests == document.end() || !requests->is_array() || requests->size() > maximumRequests)
    refuse(kInvalidState);
  for (const auto& id : *requests)
    if (!isBoundedRequestID(id)) refuse(kInvalidState);
  if (mailboxes == document.end() || !mailboxes->is_object() ||
      mailboxes->size() > maximumMailboxes)
    refuse(kInvalidState);
  for (const auto& [key, messages] : mailboxes->items()) {
    if (!messages.is_array()) refuse(kInvalidState);
    for (const auto& message : messages)
      if (!message.is_object()) refuse(kInvalidState);
  }

  ContextRestartState state;
  for (auto& [key, messages] : mailboxes->items()) {
    const auto pane = UUID::parse(key);
    if (!pane || messages.size() > maximumMessagesPerMailbox) refuse(kInvalidMailbox);
    // Two spellings of one id (letter case) would merge two mailboxes past their bound.
    const auto [slot, fresh] = state.mailboxes.try_emplace(*pane);
    if (!fresh) refuse(kInvalidMailbox);
    ContextMailbox& box = slot->second;
    for (auto& message : messages) box.push_back(std::move(message));
  }
  state.sequence = *wholeUnsigned64(*sequence);
  for (auto& id : *requests) state.requests.push_back(std::move(id.get_ref<std::string&>()));
  return state;
}

}  // namespace vesk
