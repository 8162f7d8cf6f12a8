#include "VeskSessionHost/Host.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <system_error>

#include "platform/UniqueFd.h"

namespace vesk {

namespace {

[[noreturn]] void throwErrno(int code) { throw std::system_error(code, std::generic_category()); }

// The private directory, then the socket bound, made private, non-blocking and listening.
int openListener(const SessionHostEndpoint& endpoint) {
  SessionHostWire::privateDirectory(std::filesystem::path(endpoint.socket).parent_path());
  UniqueFd socket{::socket(AF_UNIX, SOCK_STREAM, 0)};
  if (socket.get() < 0) throwErrno(EIO);
  const auto address = SessionHostWire::address(endpoint.socket);
  // Nothing is unlinked first: a file already at the path makes bind fail.
  if (::bind(socket.get(), address.get(), address.length) != 0) throwErrno(errno);
  ::chmod(endpoint.socket.c_str(), 0600);
  // The socket is only as private as its file: check what is at the path now, so that a socket
  // left open to others (or something swapped in under the path) is never served.
  struct stat st {};
  if (::lstat(endpoint.socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
      st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    throw SessionHostError::failed("Session storage must be private and owned by this user.");
  }
  ::fcntl(socket.get(), F_SETFD, ::fcntl(socket.get(), F_GETFD) | FD_CLOEXEC);
  ::fcntl(socket.get(), F_SETFL, ::fcntl(socket.get(), F_GETFL) | O_NONBLOCK);
  if (::listen(socket.get(), Host::backlog) != 0) throwErrno(EIO);
  return socket.release();
}

}  // namespace

bool tokenMatches(std::string_view expected, std::string_view presented) {
  size_t difference = expected.size() ^ presented.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    difference |= static_cast<unsigned char>(expected[i]) ^ p;
  }
  return difference == 0;
}

void exitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

Host::Host(SessionHostEndpoint endpoint_)
    : endpoint(std::move(endpoint_)),
      lastUsed(Clock::now()),
      continuityTime(Clock::now()),
      fd(openListener(endpoint)) {}

Host::~Host() {
  for (const auto& source : signals) source->cancel();
  if (listener) {
    listener->cancel();
  } else {
    ::close(fd);
  }
}

void Host::run() {
  const std::weak_ptr<Host> weak = weak_from_this();
  listener = dispatch::makeReadSource(fd, dispatch::mainQueue());
  listener->setEventHandler([weak] {
    if (auto host = weak.lock()) host->acceptClients();
  });
  listener->setCancelHandler([fd = fd] { ::close(fd); });
  listener->resume();

  // The signals stay blocked and reach the host only through their sources.
  for (const int signo : {SIGTERM, SIGINT}) {
    auto source = dispatch::makeSignalSource(signo, dispatch::mainQueue());
    source->setEventHandler([weak] {
      if (auto host = weak.lock()) host->stop();
    });
    source->resume();
    signals.push_back(std::move(source));
  }
  checkIdle();
}

void Host::acceptClients() {
  const std::weak_ptr<Host> weak = weak_from_this();
  for (int attempt = 0; attempt < acceptsPerEvent; ++attempt) {
    const int client = ::accept(fd, nullptr, nullptr);
    if (client < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pauseAccepting();
      }
      return;
    }
    if (clients.size() >= maximumClients) {
      ::close(client);
      continue;
    }
    const UUID id = UUID::make();
    std::shared_ptr<SessionHostConnection> connection;
    try {
      // The connection is read on the main queue, so each request is handled as it is decoded,
      // with no hand-over between threads.
      connection = SessionHostConnection::make(
          client,
          [weak, id](SessionHostMessage message) {
            if (auto host = weak.lock()) host->handle(std::move(message), id);
          },
          [weak, id] {
            if (auto host = weak.lock()) host->clientClosed(id);
          },
          {}, dispatch::mainQueue());
    } catch (const std::exception&) {
      continue;  // a peer of another user, or no thread to serve it; the descriptor is closed
    }
    clients[id] = std::move(connection);
    lastUsed = Clock::now();
  }
}

void Host::pauseAccepting() {
  // The connection stays queued, so the listener would fire again at once and spin: pause it
  // until descriptors may have been released.
  const std::weak_ptr<Host> weak = weak_from_this();
  listener->suspend();
  ++acceptPauses;
  dispatch::mainQueue()->asyncAfter(acceptPause, [weak] {
    if (auto host = weak.lock(); host && host->listener) host->listener->resume();
  });
}

void Host::clientClosed(UUID id) {
  clients.erase(id);
  for (auto& [sessionId, session] : sessions) {
    if (session->owner == id) session->owner.reset();
  }
  lastUsed = Clock::now();
}

bool Host::idleExpired(Clock::time_point now) const {
  if (!sessions.empty() || !clients.empty() || now - lastUsed <= idleLimit) return false;
  return !continuity || now - continuityTime > continuityLifetime;
}

void Host::checkIdle() {
  const std::weak_ptr<Host> weak = weak_from_this();
  dispatch::mainQueue()->asyncAfter(idleCheckInterval, [weak] {
    auto host = weak.lock();
    if (!host) return;
    if (host->idleExpired(Clock::now())) {
      ::unlink(host->endpoint.socket.c_str());
      exitProcess(0);
    }
    host->checkIdle();
  });
}

void Host::stop() {
  std::vector<std::shared_ptr<PTYProcess>> processes;
  for (const auto& [id, session] : sessions) {
    if (session->process) processes.push_back(session->process);
  }
  if (processes.empty()) {
    ::unlink(endpoint.socket.c_str());
    exitProcess(0);
  }
  // Each stop has its own countdown; the first to reach zero ends the process. The socket
  // file stays in place on this path. Close completions run on the main queue. A session
  // created meanwhile would be outside the countdown and die unannounced at the exit; one
  // attached meanwhile is in it, and its new owner is told of its exit.
  stopping = true;
  auto remaining = std::make_shared<size_t>(processes.size());
  for (const auto& process : processes) {
    process->close([remaining] {
      if (--*remaining == 0) exitProcess(0);
    });
  }
}

}  // namespace vesk
