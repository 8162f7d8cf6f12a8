#include "TerminalCore/HostedPTYProcess.h"

#include <limits>
#include <utility>

#include "TerminalCore/SessionHostRPC.h"
#include "platform/base64.h"
#include "platform/dispatch.h"

namespace vesk {

namespace {

std::optional<int64_t> integer(const SessionHostMessage& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end()) return std::nullopt;
  if (!it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v);
  }
  return it->get<int64_t>();
}

std::optional<int32_t> int32(const SessionHostMessage& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(v);
  }
  const auto v = it->get<int64_t>();
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

std::optional<uint64_t> uint64(const SessionHostMessage& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  const auto v = it->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// The string at `key` in place, or null.
const std::string* text(const SessionHostMessage& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::string> string(const SessionHostMessage& message, const char* key) {
  const auto* value = text(message, key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

// Decoded from the message's own string: an output event's megabyte of base64 is not copied.
std::optional<std::vector<uint8_t>> bytes(const SessionHostMessage& message, const char* key) {
  const auto* value = text(message, key);
  if (value == nullptr) return std::nullopt;
  return base64Decode(*value);
}

}  // namespace

// Turns host events into main-queue callbacks, acknowledges each output and reset once its
// callback has returned, and silences everything once the client has let go of the session.
class HostedEventGate : public std::enable_shared_from_this<HostedEventGate> {
 public:
  HostedEventGate(const UUID& id, HostedPTYProcess::OutputHandler onOutput,
                  HostedPTYProcess::ResetHandler onReset, HostedPTYProcess::ExitHandler onExit,
                  HostedPTYProcess::ErrorHandler onError)
      : id_(id),
        onOutput_(std::move(onOutput)),
        onReset_(std::move(onReset)),
        onExit_(std::move(onExit)),
        onError_(std::move(onError)) {}

  void connect(const std::shared_ptr<SessionHostRPC>& rpc) {
    std::lock_guard guard(lock_);
    rpc_ = rpc;
  }

  // Nothing more is delivered or acknowledged.
  void silence() {
    std::lock_guard guard(lock_);
    intentional_ = true;
    active_ = false;
    rpc_.reset();
  }

  // On the connection's reader queue, for every message that is not a reply to a call.
  void receive(const SessionHostMessage& message) {
    const auto* found = text(message, "event");
    const std::string_view event = found != nullptr ? std::string_view(*found) : "";
    if (found != nullptr && event == "output") {
      if (auto data = bytes(message, "data")) return deliver(false, std::move(*data));
    }
    if (found != nullptr && event == "reset") {
      if (auto snapshot = bytes(message, "snapshot")) return deliver(true, std::move(*snapshot));
    }
    if (found != nullptr && event == "exit") {
      if (const auto status = int32(message, "status")) {
        std::weak_ptr<HostedEventGate> weak = weak_from_this();
        dispatch::mainQueue()->async([weak, status = *status] {
          auto self = weak.lock();
          if (!self || self->isIntentional()) return;
          if (self->onExit_) self->onExit_(status);
        });
        return;
      }
    }
    // Error events, and the host's answer to a refused posted request (no event at all).
    if (auto error = string(message, "error")) {
      std::weak_ptr<HostedEventGate> weak = weak_from_this();
      dispatch::mainQueue()->async([weak, error = std::move(*error)] {
        auto self = weak.lock();
        if (!self || self->isIntentional()) return;
        if (self->onError_) self->onError_(SessionHostError::failed(error));
      });
    }
  }

  // On the reader queue, once, when the connection was torn down.
  void disconnected() {
    if (isIntentional()) return;
    std::weak_ptr<HostedEventGate> weak = weak_from_this();
    dispatch::mainQueue()->async([weak] {
      auto self = weak.lock();
      if (self && self->onError_) {
        self->onError_(SessionHostError::failed(
            "Connection to the session host was lost. Work was not restarted. Reopen Vesk to "
            "reconnect."));
      }
    });
  }

  void activate() {
    std::shared_ptr<SessionHostRPC> rpc;
    bool intentional;
    {
      std::lock_guard guard(lock_);
      active_ = !intentional_;
      intentional = intentional_;
      rpc = rpc_.lock();
    }
    if (!intentional && rpc) rpc->post(ackOutput());
  }

 private:
  bool isIntentional() {
    std::lock_guard guard(lock_);
    return intentional_;
  }

  SessionHostMessage ackOutput() const {
    return {{"method", "ackOutput"}, {"session", id_.string()}};
  }

  void deliver(bool reset, std::vector<uint8_t> data) {
    std::weak_ptr<HostedEventGate> weak = weak_from_this();
    dispatch::mainQueue()->async([weak, reset, data = std::move(data)]() mutable {
      auto self = weak.lock();
      if (!self || self->isIntentional()) return;
      const auto& handler = reset ? self->onReset_ : self->onOutput_;
      if (handler) handler(std::move(data));
      self->acknowledge();
    });
  }

  void acknowledge() {
    std::shared_ptr<SessionHostRPC> rpc;
    {
      std::lock_guard guard(lock_);
      if (active_ && !intentional_) rpc = rpc_.lock();
    }
    if (rpc) rpc->post(ackOutput());
  }

  std::mutex lock_;
  bool intentional_ = false;           // guarded by lock_
  bool active_ = false;                // guarded by lock_
  std::weak_ptr<SessionHostRPC> rpc_;  // guarded by lock_
  const UUID id_;
  const HostedPTYProcess::OutputHandler onOutput_;
  const HostedPTYProcess::ResetHandler onReset_;
  const HostedPTYProcess::ExitHandler onExit_;
  const HostedPTYProcess::ErrorHandler onError_;
};

std::shared_ptr<HostedPTYProcess> HostedPTYProcess::create(
    const SessionHostEndpoint& endpoint, const UUID& id, TerminalSize size,
    const std::optional<ShellConfiguration>& configuration, OutputHandler onOutput,
    ResetHandler onReset, ExitHandler onExit, ErrorHandler onError) {
  auto process = std::make_shared<HostedPTYProcess>(Key(), endpoint, id, onError);
  process->eventGate_ = std::make_shared<HostedEventGate>(
      id, std::move(onOutput), std::move(onReset), std::move(onExit), std::move(onError));
  process->attach(size, configuration);
  return process;
}

HostedPTYProcess::HostedPTYProcess(Key, SessionHostEndpoint endpoint, const UUID& id,
                                   ErrorHandler onError)
    : endpoint_(std::move(endpoint)), id_(id), onError_(std::move(onError)) {}

HostedPTYProcess::~HostedPTYProcess() {
  // Released without detach or close: the host keeps the shell running without an owner.
  if (eventGate_) eventGate_->silence();
  if (rpc_) rpc_->disconnect();
}

SessionHostMessage HostedPTYProcess::request(const char* method) const {
  return {{"method", method}, {"session", id_.string()}};
}

void HostedPTYProcess::attach(TerminalSize size,
                              const std::optional<ShellConfiguration>& configuration) {
  // The connection's handlers hold the gate; the gate holds the connection only weakly.
  const std::shared_ptr<HostedEventGate> gate = eventGate_;
  auto rpc = SessionHostRPC::create(
      endpoint_, [gate](SessionHostMessage message) { gate->receive(message); },
      [gate] { gate->disconnected(); });
  gate->connect(rpc);

  SessionHostMessage message = request(configuration ? "create" : "attach");
  message["columns"] = size.columns;
  message["rows"] = size.rows;
  if (configuration) {
    message["configuration"] = {
        {"executable", configuration->executable},
        {"arguments", configuration->arguments},
        {"directory", configuration->directory},
        {"environment", configuration->environment},
    };
  }
  try {
    const SessionHostMessage reply = rpc->call(std::move(message), requestTimeout);
    const auto missing = reply.find("missing");
    if (missing != reply.end() && missing->is_boolean() && missing->get<bool>()) {
      throw SessionHostError::missingSession();
    }
    const auto pid = int32(reply, "pid");
    auto snapshot = bytes(reply, "snapshot");
    const auto revision = uint64(reply, "revision");
    if (!pid || !snapshot || !revision) {
      throw SessionHostError::failed("The session host returned invalid state.");
    }
    executable_ = string(reply, "executable");
    directory_ = string(reply, "directory");
    size_ = TerminalSize(integer(reply, "columns").value_or(size.columns),
                         integer(reply, "rows").value_or(size.rows));
    const auto running = reply.find("running");
    running_ = running != reply.end() && running->is_boolean() && running->get<bool>();
    exitStatus_ = int32(reply, "status");
    pid_ = *pid;
    checkpoint_ = std::move(*snapshot);
    revision_ = *revision;
  } catch (...) {
    gate->silence();
    rpc->disconnect();
    throw;
  }
  rpc_ = std::move(rpc);
}

bool HostedPTYProcess::send(std::span<const uint8_t> data) {
  {
    std::lock_guard guard(lock_);
    if (closing_ || intentionalDisconnect_) return false;
  }
  SessionHostMessage message = request("input");
  message["data"] = base64Encode(data);
  return rpc_->post(std::move(message));
}

void HostedPTYProcess::resize(TerminalSize size, uint32_t cellWidth, uint32_t cellHeight) {
  SessionHostMessage message = request("resize");
  message["columns"] = size.columns;
  message["rows"] = size.rows;
  message["cellWidth"] = cellWidth;
  message["cellHeight"] = cellHeight;
  rpc_->post(std::move(message));
}

void HostedPTYProcess::prepareRestart() { rpc_->call(request("checkpoint"), requestTimeout); }

void HostedPTYProcess::detach() {
  rpc_->call(request("detach"), requestTimeout);
  {
    std::lock_guard guard(lock_);
    intentionalDisconnect_ = true;
  }
  // Silenced first, so that the loss of the connection is not reported.
  eventGate_->silence();
  rpc_->disconnect();
}

void HostedPTYProcess::close(std::function<void()> completion) {
  bool finished = false;
  {
    std::lock_guard guard(lock_);
    finished = closeFinished_;
    if (!finished) {
      completions_.push_back(std::move(completion));
      if (closing_) return;
      closing_ = true;
    }
  }
  if (finished) {
    // The attempt is over: the completion would otherwise wait for ever.
    dispatch::mainQueue()->async([completion = std::move(completion)] {
      if (completion) completion();
    });
    return;
  }
  eventGate_->silence();
  dispatch::asyncGlobal([self = shared_from_this()] { self->finishClose(); });
}

void HostedPTYProcess::finishClose() {
  try {
    rpc_->call(request("close"), requestTimeout);
  } catch (const std::exception&) {
    rpc_->disconnect();
    // One retry on a fresh connection whose events nobody wants.
    std::optional<std::string> failure;
    try {
      auto retry = SessionHostRPC::create(
          endpoint_, [](SessionHostMessage) {}, [] {});
      try {
        retry->call(request("close"), requestTimeout);
      } catch (...) {
        retry->disconnect();
        throw;
      }
      retry->disconnect();
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure) {
      auto onError = onError_;
      dispatch::mainQueue()->async([onError, text = std::move(*failure)] {
        if (onError) {
          onError(SessionHostError::failed("Could not confirm that this session closed: " + text));
        }
      });
    }
  }
  rpc_->disconnect();
  std::vector<std::function<void()>> completions;
  {
    std::lock_guard guard(lock_);
    completions.swap(completions_);
    closeFinished_ = true;
  }
  dispatch::mainQueue()->async([completions = std::move(completions)] {
    for (const auto& completion : completions) {
      if (completion) completion();
    }
  });
}

// Its memory goes too: a checkpoint can be tens of MiB, and the pane lives long after restoring.
void HostedPTYProcess::discardCheckpoint() { std::vector<uint8_t>().swap(checkpoint_); }

void HostedPTYProcess::activate() { eventGate_->activate(); }

}  // namespace vesk
