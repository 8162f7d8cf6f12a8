// Request objects reaching Host::handle from two windows: every method with arbitrary keys and
// values, authenticated unless the request sets `token` or `version` itself. Each input is one
// JSON object per line; a line with "$window": 1 comes from the second window. A session of
// /bin/cat (id ...0001, created by the first window) echoes input back as output; every other
// "create" that would spawn runs /bin/true, and "shutdown" is only let through while it must be
// refused. After every request the sessions' output state must keep its invariants.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "VeskSessionHost/Host.h"

namespace {

using json = nlohmann::json;
using vesk::Host;
using vesk::UUID;

constexpr const char* kToken = "fuzz-token-fuzz-token-fuzz-token-fuzz";
constexpr const char* kPersistent = "00000000-0000-4000-8000-000000000001";

struct Harness {
  std::shared_ptr<Host> host;
  UUID windows[2] = {UUID::make(), UUID::make()};

  Harness() {
    char dir[] = "/tmp/vesk-fuzz-host-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    host = std::make_shared<Host>(
        vesk::SessionHostEndpoint{std::string(dir) + "/run/h.sock", kToken, {}, {}});
    for (const UUID& id : windows) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
      host->clients[id] = vesk::SessionHostConnection::make(
          pair[0], [](vesk::SessionHostMessage) {}, [] {});
      // The window reads and forgets everything, so the host's writer never stalls.
      std::thread([fd = pair[1]] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
      }).detach();
    }
  }

  void ensurePersistentSession() {
    if (host->sessions.contains(*UUID::parse(kPersistent))) return;
    host->handle(authenticated({{"method", "create"},
                                {"session", kPersistent},
                                {"configuration",
                                 {{"executable", "/bin/cat"},
                                  {"directory", "/"},
                                  {"arguments", json::array()},
                                  {"environment", json::object()}}}}),
                 windows[0]);
  }

  static json authenticated(json request) {
    if (!request.contains("token")) request["token"] = kToken;
    if (!request.contains("version")) request["version"] = 1;
    return request;
  }

  // Keeps the request from running anything but /bin/true or ending the process.
  void tame(json& request) {
    const auto method = request.find("method");
    if (method == request.end() || !method->is_string()) return;
    if (*method == "shutdown" && host->sessions.empty()) *method = "ping";
    if (*method != "create") return;
    const auto configuration = request.find("configuration");
    if (configuration == request.end() || !configuration->is_object()) return;
    const auto executable = configuration->find("executable");
    if (executable != configuration->end() && executable->is_string()) {
      const std::string& text = executable->get_ref<const std::string&>();
      if (text.starts_with('/') && text.find('\0') == std::string::npos) *executable = "/bin/true";
    }
  }

  void checkInvariants() const {
    for (const auto& [id, session] : host->sessions) {
      if (session->id != id) std::abort();
      if (session->pendingOutput.size() > Host::pendingOutputLimit) std::abort();
      if (!session->pendingOutput.empty() && !session->awaitingOutputAck) std::abort();
      if (session->needsOutputReset && !session->pendingOutput.empty()) std::abort();
      if (session->owner && *session->owner != windows[0] && *session->owner != windows[1]) {
        std::abort();
      }
    }
  }

  // Lets output, exits and close completions of this input arrive, then ends every session but
  // the persistent one.
  void settle() {
    vesk::dispatch::runMainQueueUntil([] { return false; }, std::chrono::milliseconds(2));
    checkInvariants();
    auto remaining = std::make_shared<size_t>(0);
    for (auto it = host->sessions.begin(); it != host->sessions.end();) {
      if (it->first == *UUID::parse(kPersistent)) {
        ++it;
        continue;
      }
      ++*remaining;
      it->second->process->close([remaining] { --*remaining; });
      it = host->sessions.erase(it);
    }
    vesk::dispatch::runMainQueueUntil([&] { return *remaining == 0; }, std::chrono::seconds(5));
  }
};

Harness& harness() {
  static Harness* h = new Harness();
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  h.ensurePersistentSession();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  bool spawned = false;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    json request = json::parse(text.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (!request.is_object()) continue;
    size_t window = 0;
    if (const auto w = request.find("$window"); w != request.end()) {
      window = *w == 1 ? 1 : 0;
      request.erase(w);
    }
    h.tame(request);
    if (request.value("method", json()) == "create" || request.value("method", json()) == "close") {
      spawned = true;
    }
    h.host->handle(Harness::authenticated(std::move(request)), h.windows[window]);
    h.checkInvariants();
  }
  if (spawned) h.settle();
  return 0;
}
