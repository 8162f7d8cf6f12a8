// Agent bridge requests come from an AI agent through the application's transport: whatever
// JSON the agent sends, the service must answer with a well-formed reply, replay a write it
// already ran unchanged, and keep a restart state that reads back as it was written.
//
// Input: one JSON request, or an array of requests handled in order. Two panes of one tab
// offer sessions that never started (reads and labels work, input is refused as closed), so
// nothing runs a shell.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "TerminalCore/ContextPane.h"
#include "TerminalCore/TerminalOutputHistory.h"
#include "TerminalCore/TerminalSession.h"
#include "TerminalCore/WorkspaceContextService.h"
#include "TerminalCore/context_arguments.h"

namespace {

using nlohmann::json;

// Keep in step with scripts/make-fuzz-seeds.py.
const vesk::UUID kPaneA = *vesk::UUID::parse("00000000-0000-4000-8000-0000000000A1");
const vesk::UUID kPaneB = *vesk::UUID::parse("00000000-0000-4000-8000-0000000000B2");
const vesk::UUID kTab = *vesk::UUID::parse("00000000-0000-4000-8000-0000000000C3");

// The deepest request the harness reads: past the service's own bound, so that its refusal is
// reached, and shallow enough for the harness's own copies of the requests.
constexpr int kMaximumDepth = 2 * vesk::maximumRequestDepth;

std::shared_ptr<vesk::TerminalSession> makeSession(const vesk::UUID& id) {
  auto session = vesk::TerminalSession::create(vesk::TerminalSize(40, 6), nullptr, id);
  session->setOutputHistory(vesk::TerminalOutputHistory(64));
  const std::string_view output = "hello \033[1mworld\033[0m\r\n\xE2\x82";
  session->outputHistory()->append(
      {reinterpret_cast<const uint8_t*>(output.data()), output.size()});
  return session;
}

struct Panes {
  std::shared_ptr<vesk::TerminalSession> a = makeSession(kPaneA);
  std::shared_ptr<vesk::TerminalSession> b = makeSession(kPaneB);

  std::vector<vesk::ContextPane> list() const {
    return {vesk::ContextPane(a, kTab, "Tab", 1, "one", 1),
            vesk::ContextPane(b, kTab, "Tab", 1, "two", 2)};
  }
};

bool isCode(const json& code) {
  for (const char* known :
       {"invalid_request", "permission_denied", "stale_target", "pane_busy", "input_changed"})
    if (code == known) return true;
  return false;
}

// A reply is {"ok": true, "result": object} or {"ok": false, "error": {"code", "message"}}.
void checkReply(const json& reply) {
  if (!reply.is_object() || reply.size() != 2 || !reply["ok"].is_boolean()) std::abort();
  if (reply["ok"]) {
    if (!reply["result"].is_object()) std::abort();
    return;
  }
  const json& error = reply["error"];
  if (!error.is_object() || error.size() != 2 || !isCode(error["code"]) ||
      !error["message"].is_string() || error["message"].get_ref<const std::string&>().empty())
    std::abort();
}

bool isWrite(const json& request) {
  const json* method =
      request.is_object() && request.contains("method") ? &request["method"] : nullptr;
  if (!method || !method->is_string()) return false;
  for (const char* write :
       {"execute", "send_text", "send_keys", "set_context", "send_message", "workspace"})
    if (*method == write) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Panes* panes = new Panes();
  // Labels set by one input must not leak into the next.
  panes->a->setContext({});
  panes->b->setContext({});

  json input;
  try {
    input =
        json::parse(std::string_view(reinterpret_cast<const char*>(data), size),
                    [](int depth, json::parse_event_t, json&) { return depth <= kMaximumDepth; });
  } catch (const json::exception&) {
    return 0;
  }
  std::vector<json> requests;
  if (input.is_array())
    requests.assign(input.begin(), input.end());
  else
    requests.push_back(std::move(input));

  int actions = 0;
  vesk::WorkspaceContextService service([] { return panes->list(); },
                                        std::filesystem::path("/nonexistent/coordination"),
                                        [&actions](const json& arguments) -> json {
                                          actions++;
                                          if (arguments.contains("fail"))
                                            throw std::runtime_error("The workspace refused.");
                                          return {{"actions", actions}};
                                        });

  for (const json& request : requests) {
    const json reply = service.handle(request);
    checkReply(reply);
    // A write that succeeded is answered from its receipt: the same reply, nothing run again.
    if (reply["ok"] == true && isWrite(request)) {
      const int before = actions;
      const uint64_t sequence = service.sequence();
      if (service.handle(request) != reply || actions != before || service.sequence() != sequence)
        std::abort();
    }
  }

  // The restart state reads back into a new service and is written again byte for byte.
  const std::vector<uint8_t> state = service.exportRestartState();
  vesk::WorkspaceContextService next([] { return panes->list(); }, std::nullopt, {});
  next.importRestartState(state);
  if (next.exportRestartState() != state || next.sequence() != service.sequence()) std::abort();
  return 0;
}
