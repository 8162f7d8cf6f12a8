#include "TerminalCore/ContextPane.h"

#include <utility>

#include "TerminalCore/PaneContext.h"
#include "TerminalCore/TerminalSession.h"
#include "TerminalCore/utf8_repair.h"

namespace vesk {

namespace {

template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Names, labels, paths and activity strings can hold bytes that are not UTF-8 (a directory name
// is any bytes on Linux, a label is whatever the application set): each such byte becomes
// U+FFFD, so that the description can always be encoded.
void repairStrings(nlohmann::json& value) {
  if (value.is_string()) {
    value = decodeReplacing(std::string_view(value.get_ref<const std::string&>()));
  } else if (value.is_structured()) {
    for (auto& item : value) repairStrings(item);
  }
}

}  // namespace

ContextPane::ContextPane(std::shared_ptr<TerminalSession> session, UUID tabID, std::string tabName,
                         int64_t tabNumber, std::string paneName, int64_t paneNumber)
    : session_(std::move(session)),
      tabID_(tabID),
      tabName_(std::move(tabName)),
      tabNumber_(tabNumber),
      paneName_(std::move(paneName)),
      paneNumber_(paneNumber) {}

nlohmann::json ContextPane::snapshot() const {
  const TerminalSession& session = *session_;
  nlohmann::json context = session.context();
  context["access"] = "control";
  const TerminalActivity activity = session.engine()->activity();
  const bool running = session.isRunning();
  nlohmann::json description = {
      {"pane_id", session.id().string()},
      {"tab_id", tabID_.string()},
      {"tab_name", tabName_},
      {"tab_number", tabNumber_},
      {"pane_name", paneName_},
      {"pane_number", paneNumber_},
      {"context", std::move(context)},
      {"activity", activity.toJSON()},
      {"session_state", running ? "running" : "exited"},
      {"shell_pid", orNull(session.processID())},
      {"shell", orNull(session.executable())},
      {"launch_directory", orNull(session.launchDirectory())},
      {"shell_exit_code", orNull(session.exitStatus())},
      {"input_revision", session.inputRevision()},
      {"accepts_input", running},
      {"accepts_command", running && activity.state == TerminalActivity::State::prompt &&
                              !session.userInputSincePrompt()},
  };
  repairStrings(description);
  return description;
}

}  // namespace vesk
