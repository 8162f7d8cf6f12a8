// One pane as the workspace offers it to the agent bridge: the pane's session with the tab that
// holds it and the names and numbers of tab and pane. snapshot() describes the pane to an agent
// from the session's live state. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/uuid.h"

namespace vesk {

class TerminalSession;

class ContextPane {
 public:
  ContextPane(std::shared_ptr<TerminalSession> session, UUID tabID, std::string tabName,
              int64_t tabNumber, std::string paneName, int64_t paneNumber);

  // The pane's identity is its session's id.
  const std::shared_ptr<TerminalSession>& session() const { return session_; }
  const UUID& tabID() const { return tabID_; }
  const std::string& tabName() const { return tabName_; }
  int64_t tabNumber() const { return tabNumber_; }
  const std::string& paneName() const { return paneName_; }
  int64_t paneNumber() const { return paneNumber_; }

  // The sixteen-key pane description, read afresh from the session on every call. Absent
  // session fields are null; "activity" leaves its absent fields out. Throws only what the
  // JSON encoder throws.
  nlohmann::json snapshot() const;

 private:
  std::shared_ptr<TerminalSession> session_;
  UUID tabID_;
  std::string tabName_;
  int64_t tabNumber_;
  std::string paneName_;
  int64_t paneNumber_;
};

}  // namespace vesk
