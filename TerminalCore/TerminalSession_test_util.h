// Test helpers for sessions and workspaces: a recording engine whose prompt state the test
// sets, shells to run, and main-queue waiting.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TerminalCore/ShellConfiguration.h"
#include "TerminalCore/TerminalEngine.h"
#include "TerminalCore/TerminalSession.h"
#include "platform/dispatch.h"

namespace vesk::test {

using namespace std::chrono_literals;

inline bool waitFor(const std::function<bool()>& done,
                    dispatch::Clock::duration limit = std::chrono::seconds(15)) {
  return dispatch::runMainQueueUntil(done, limit);
}

// Lets already-posted main-queue work run.
inline void settle(dispatch::Clock::duration d = std::chrono::milliseconds(50)) {
  dispatch::runMainQueueUntil([] { return false; }, d);
}

// /bin/sh with the given arguments, run in `directory` with a minimal environment.
inline ShellConfiguration shell(std::vector<std::string> arguments,
                                std::map<std::string, std::string> environment = {},
                                std::string directory = "/") {
  environment.emplace("PATH", "/usr/bin:/bin");
  return ShellConfiguration("/bin/sh", std::move(arguments), std::move(directory),
                            std::move(environment));
}

// An interactive /bin/sh whose prompt "$ " ends the last command and starts a prompt (OSC 133;D
// and A), so that each prompt is a new prompt generation for the engine.
inline ShellConfiguration promptingShell(std::map<std::string, std::string> environment = {},
                                         std::string directory = "/") {
  environment["PS1"] = "\033]133;D\007\033]133;A\007$ ";
  environment["ENV"] = "/dev/null";
  return shell({"-i"}, std::move(environment), std::move(directory));
}

// A shell that echoes every input byte exactly once, unchanged, after printing "READY\n".
inline ShellConfiguration echoShell() {
  return shell({"-c", "stty raw -echo; printf 'READY\\n'; exec cat"});
}

// An engine that records what it is fed and encodes keys, mice and pastes as readable text.
class FakeEngine : public TerminalEngine {
 public:
  std::string fed;
  // Fed bytes containing `replyTrigger` are answered with `reply`.
  std::string replyTrigger;
  std::string reply;
  std::string resizeReply;
  TerminalActivity currentActivity;
  PromptCheckpoint checkpoint{0, false};
  bool refusePaste = false;
  bool mouseTracking = false;
  std::vector<TerminalKey> keys;
  std::vector<std::string> pastes;
  std::optional<TerminalSize> resized;
  std::vector<uint8_t> restored;
  bool failRestore = false;
  int scrolls = 0;

  PromptCheckpoint promptCheckpoints() override { return checkpoint; }
  TerminalActivity activity() override { return currentActivity; }
  std::vector<uint8_t> snapshot() override { return {'S'}; }
  void restoreSnapshot(std::span<const uint8_t> data) override {
    if (failRestore) throw TerminalError::engine("terminal checkpoint restoration");
    restored.assign(data.begin(), data.end());
  }
  std::vector<uint8_t> feed(std::span<const uint8_t> data) override {
    fed.append(data.begin(), data.end());
    if (!replyTrigger.empty() && fed.find(replyTrigger) != std::string::npos) {
      fed.replace(fed.find(replyTrigger), replyTrigger.size(), "<asked>");
      return {reply.begin(), reply.end()};
    }
    return {};
  }
  std::vector<uint8_t> resize(TerminalSize size, uint32_t, uint32_t) override {
    resized = size;
    return {resizeReply.begin(), resizeReply.end()};
  }
  TerminalFrame frame() override { return TerminalFrame{{1, 1}, {}, 0, 0, true, 0, 0, 0, false}; }
  std::vector<uint8_t> encode(const TerminalKey& key) override {
    keys.push_back(key);
    std::string s = "<" + std::to_string(key.code) + "," + std::to_string(key.modifiers) + "," +
                    std::to_string(key.unshifted) + (key.isRelease ? ",up>" : ",down>");
    return {s.begin(), s.end()};
  }
  bool mouseTrackingEnabled() override { return mouseTracking; }
  std::vector<uint8_t> encodeMouse(const TerminalMouse&) override {
    std::string s = "<mouse>";
    return {s.begin(), s.end()};
  }
  std::optional<std::vector<uint8_t>> paste(const std::string& text, bool allowUnsafe) override {
    pastes.push_back(text);
    if (refusePaste && !allowUnsafe) return std::nullopt;
    std::string s =
        text.size() > 64 ? "[paste " + std::to_string(text.size()) + "]" : "[paste " + text + "]";
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  void scroll(int64_t, bool) override { ++scrolls; }
  void pointer(const TerminalPointer&) override {}
  void selectAll() override {}
  bool hasSelection() override { return false; }
  void clearSelection() override {}
  std::optional<std::string> selectedText() override { return std::nullopt; }
  void setSearch(const std::string&) override {}
  TerminalSearchState stepSearch() override { return {}; }
  void moveSearch(bool) override {}
  void setColors(uint32_t, uint32_t) override {}
};

}  // namespace vesk::test
