#include "TerminalCore/PTYProcess.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <system_error>

#include "vesk/native.h"

namespace vesk {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReadChunk = 16'384;
constexpr size_t kHeldOutputLimit = 262'144;  // read no further while this much is held
// While the shell keeps printing, this much read is handed on at once rather than at the next
// pause, so that the owner works on it while reading goes on (within the same 256 KiB held).
constexpr size_t kEarlyDelivery = 65'536;
// Bytes one readAvailable run reads at most before it gives the queue's other work (input,
// resize, close) a turn; the source fires again at once while output remains.
constexpr size_t kReadPerRun = 262'144;
constexpr auto kTerminateAfter = 250ms;
constexpr auto kKillAfter = 750ms;
constexpr auto kReapRetry = 1ms;

}  // namespace

bool PTYProcess::raiseDescriptorLimit(uint64_t descriptors) {
  return vesk_raise_descriptor_limit(descriptors) == 0;
}

ChildExitObservation PTYProcess::waitNonBlocking(int32_t pid) {
  int status = 0;
  pid_t result = 0;
  do {
    result = waitpid(pid, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  return {result, status, result < 0 ? errno : 0};
}

PTYProcess::PTYProcess(Private, OutputHandler onOutput, ExitHandler onExit, ErrorHandler onError,
                       WaitForChild waitForChild)
    : queue_(dispatch::makeSerialQueue("vesk.pty")),
      onOutput_(std::move(onOutput)),
      onExit_(std::move(onExit)),
      onError_(std::move(onError)),
      waitForChild_(std::move(waitForChild)) {}

PTYProcess::~PTYProcess() {
  if (master_ >= 0) ::close(master_);
}

std::shared_ptr<PTYProcess> PTYProcess::create(const ShellConfiguration& configuration,
                                               TerminalSize size, OutputHandler onOutput,
                                               ExitHandler onExit, ErrorHandler onError,
                                               WaitForChild waitForChild) {
  std::shared_ptr<PTYProcess> process;
  try {
    process = std::make_shared<PTYProcess>(Private{}, std::move(onOutput), std::move(onExit),
                                           std::move(onError), std::move(waitForChild));
  } catch (const std::system_error& e) {
    // No thread for the queue: this shell is refused, the caller goes on.
    throw TerminalError::system("Launch shell", e.code().value());
  } catch (const std::bad_alloc&) {
    throw TerminalError::system("Launch shell", ENOMEM);
  }

  // Everything the child needs is built before the fork.
  std::vector<std::string> argStrings;
  argStrings.push_back(configuration.executable);
  argStrings.insert(argStrings.end(), configuration.arguments.begin(),
                    configuration.arguments.end());
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : configuration.environment) {  // sorted by key
    std::string entry = key;
    entry += '=';
    entry += value;
    envStrings.push_back(std::move(entry));
  }
  std::vector<const char*> argv, envp;
  for (const auto& s : argStrings) argv.push_back(s.c_str());
  argv.push_back(nullptr);
  for (const auto& s : envStrings) envp.push_back(s.c_str());
  envp.push_back(nullptr);

  int32_t pid = -1, master = -1;
  int32_t error =
      vesk_pty_spawn(configuration.executable.c_str(), argv.data(), envp.data(),
                     configuration.directory.c_str(), size.columns, size.rows, &pid, &master);
  if (error != 0) throw TerminalError::system("Launch shell", error);
  process->pid_ = pid;
  process->master_ = master;
  process->start();
  return process;
}

void PTYProcess::start() {
  dispatch::SourcePtr processSource;
  try {
    processSource = dispatch::makeProcessSource(pid_, queue_);
  } catch (const std::system_error& e) {
    // The child exists but cannot be watched: take it down rather than leave it unreaped.
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw TerminalError::system("Launch shell", e.code().value());
  }
  queue_->sync([&] {
    lifetime_ = shared_from_this();
    std::weak_ptr<PTYProcess> weak = lifetime_;
    readSource_ = dispatch::makeReadSource(master_, queue_);
    readSource_->setEventHandler([weak] {
      if (auto self = weak.lock()) self->readAvailable();
    });
    writeSource_ = dispatch::makeWriteSource(master_, queue_);
    writeSource_->setEventHandler([weak] {
      if (auto self = weak.lock()) self->flushInput();
    });
    processSource_ = std::move(processSource);
    processSource_->setEventHandler([weak] {
      if (auto self = weak.lock()) self->childExited();
    });
    readSource_->resume();
    processSource_->resume();
  });
}

// ---- Output ----

void PTYProcess::readAvailable() {
  try {
    readChunks();
  } catch (const std::bad_alloc&) {
    // No memory to hold the output: this session ends, the process goes on.
    report(TerminalError::system("Read PTY", ENOMEM));
    eof_ = true;
    pendingOutput_ = {};
    beginClose({});
    setReadSuspended(true);
    finishIfReady();
    awaitDeliveryIfNeeded();
  }
}

void PTYProcess::readChunks() {
  if (master_ < 0 || reaped_) return;
  uint8_t buffer[kReadChunk];
  bool waitingForData = false;
  size_t readThisRun = 0;
  while (!eof_) {
    collectFinishedDelivery();
    if (pendingOutput_.size() >= kEarlyDelivery) deliverOutputIfReady();
    size_t held = inFlightOutputBytes_ + pendingOutput_.size();
    if (held >= kHeldOutputLimit) break;  // back-pressure until the owner catches up
    if (readThisRun >= kReadPerRun) {
      waitingForData = true;  // more may be there: the source fires again
      break;
    }
    size_t want = std::min(kHeldOutputLimit - held, kReadChunk);
    ssize_t n = ::read(master_, buffer, want);
    if (n > 0) {
      // A second read in a row: the shell is streaming, room for a whole delivery at once.
      if (!pendingOutput_.empty() && pendingOutput_.capacity() < kEarlyDelivery + kReadChunk)
        pendingOutput_.reserve(kEarlyDelivery + kReadChunk);
      pendingOutput_.insert(pendingOutput_.end(), buffer, buffer + n);
      readThisRun += static_cast<size_t>(n);
      continue;
    }
    if (n == 0 || errno == EIO) {
      eof_ = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      // An exited child's output is drained once nothing more is there.
      if (exited_) {
        eof_ = true;
      } else {
        waitingForData = true;
      }
    } else {
      report(TerminalError::system("Read PTY", errno));
      eof_ = true;
      beginClose({});
    }
    break;
  }
  setReadSuspended(!waitingForData);
  collectFinishedDelivery();
  deliverOutputIfReady();
  finishIfReady();
  awaitDeliveryIfNeeded();
}

void PTYProcess::deliverOutputIfReady() {
  if (deliveryInFlight_ || pendingOutput_.empty()) return;
  std::vector<uint8_t> chunk;
  chunk.swap(pendingOutput_);
  deliveryInFlight_ = true;
  inFlightOutputBytes_ = chunk.size();
  const uint64_t number = ++deliveries_;
  auto self = shared_from_this();
  dispatch::mainQueue()->async([self, number, chunk = std::move(chunk)]() mutable {
    // Finished also when onOutput throws, or reading would wait for this delivery for ever.
    const auto finished = [&] {
      self->finishedDeliveries_.store(number);
      // The reader sees the number whenever it runs; its queue is woken only when something
      // there waits for this delivery.
      if (self->completionWanted_.exchange(false))
        self->queue_->async([self] { self->deliveryFinished(); });
    };
    try {
      if (self->onOutput_) self->onOutput_(std::move(chunk));
    } catch (...) {
      finished();
      throw;
    }
    finished();
  });
}

void PTYProcess::deliveryFinished() {
  collectFinishedDelivery();
  // Reading that stopped at the cap goes on; reading that waits for data is woken by the source.
  if (readSuspended_ && !eof_) return readAvailable();
  deliverOutputIfReady();
  finishIfReady();
  awaitDeliveryIfNeeded();
}

void PTYProcess::awaitDeliveryIfNeeded() {
  // Nothing waits for the delivery in flight while reading goes on by itself and nothing is
  // held: the next run of the reader collects it.
  if (!deliveryInFlight_ || (pendingOutput_.empty() && !readSuspended_ && !eof_)) return;
  completionWanted_.store(true);
  // Finished before the request was seen: go on here instead.
  if (finishedDeliveries_.load() == deliveries_) {
    completionWanted_.store(false);
    auto self = shared_from_this();
    queue_->async([self] { self->deliveryFinished(); });
  }
}

void PTYProcess::collectFinishedDelivery() {
  if (deliveryInFlight_ && finishedDeliveries_.load(std::memory_order_acquire) == deliveries_) {
    deliveryInFlight_ = false;
    inFlightOutputBytes_ = 0;
  }
}

// ---- Input ----

bool PTYProcess::send(std::span<const uint8_t> data) { return enqueue(data, false); }

bool PTYProcess::sendReply(std::span<const uint8_t> data) { return enqueue(data, true); }

bool PTYProcess::enqueue(std::span<const uint8_t> data, bool isReply) {
  if (data.empty()) return true;
  switch (inputBudget_.reserve(static_cast<int64_t>(data.size()))) {
    case PendingInputBudget::Reservation::overLimit:
      report(TerminalError::inputOverflow());
      return false;
    case PendingInputBudget::Reservation::closed:
      if (!isReply) report(TerminalError::closed());
      return false;
    case PendingInputBudget::Reservation::reserved:
      break;
  }
  auto self = shared_from_this();
  queue_->async([self, bytes = std::vector<uint8_t>(data.begin(), data.end()), isReply]() mutable {
    if (self->closing_ || self->exited_) {
      self->inputBudget_.release(static_cast<int64_t>(bytes.size()));
      if (!isReply) self->report(TerminalError::closed());
      return;
    }
    self->pendingInput_.push_back({std::move(bytes), 0, isReply});
    self->flushInput();
  });
  return true;
}

void PTYProcess::flushInput() {
  while (pendingIndex_ < pendingInput_.size() && !closing_ && !exited_) {
    auto& entry = pendingInput_[pendingIndex_];
    ssize_t n =
        ::write(master_, entry.data.data() + entry.offset, entry.data.size() - entry.offset);
    if (n > 0) {
      inputBudget_.release(n);
      entry.offset += static_cast<size_t>(n);
      if (entry.offset == entry.data.size()) {
        entry.data = {};
        ++pendingIndex_;
      }
      continue;
    }
    if (n == 0) {
      report(TerminalError::system("Write PTY", EIO));
      beginClose({});
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) break;
    if (errno == EIO && entry.isReply) {
      // A reply the terminal can no longer take is dropped, not fatal.
      inputBudget_.release(static_cast<int64_t>(entry.data.size() - entry.offset));
      entry.data = {};
      ++pendingIndex_;
      continue;
    }
    report(TerminalError::system("Write PTY", errno));
    beginClose({});
    break;
  }
  pendingInput_.erase(pendingInput_.begin(),
                      pendingInput_.begin() + static_cast<std::ptrdiff_t>(
                                                  std::min(pendingIndex_, pendingInput_.size())));
  pendingIndex_ = 0;
  setWriteSuspended(pendingInput_.empty() || closing_ || exited_);
}

void PTYProcess::discardPendingInput() {
  for (size_t i = pendingIndex_; i < pendingInput_.size(); ++i)
    inputBudget_.release(
        static_cast<int64_t>(pendingInput_[i].data.size() - pendingInput_[i].offset));
  pendingInput_.clear();
  pendingIndex_ = 0;
}

void PTYProcess::resize(TerminalSize size, uint16_t pixelWidth, uint16_t pixelHeight) {
  auto self = shared_from_this();
  queue_->async([self, size, pixelWidth, pixelHeight] {
    if (self->closing_ || self->exited_ || self->master_ < 0) return;
    int32_t error =
        vesk_pty_resize(self->master_, size.columns, size.rows, pixelWidth, pixelHeight);
    if (error != 0) self->report(TerminalError::system("Resize PTY", error));
  });
}

// ---- Exit and reaping ----

void PTYProcess::childExited() {
  if (exited_) return;
  exited_ = true;
  inputBudget_.close();
  // No process of the session may keep the terminal open (and the read from ending).
  vesk_pty_signal_session(pid_, SIGKILL);
  if (processSource_) {
    processSource_->cancel();
    processSource_.reset();
  }
  discardPendingInput();
  setWriteSuspended(true);
  readAvailable();
}

void PTYProcess::finishIfReady() {
  if (!exited_ || !eof_ || deliveryInFlight_ || !pendingOutput_.empty() || reaped_ ||
      reapRetryScheduled_)
    return;
  ChildExitObservation observed = waitForChild_(pid_);
  if (observed.result == 0) {
    reapRetryScheduled_ = true;
    std::weak_ptr<PTYProcess> weak = shared_from_this();
    queue_->asyncAfter(kReapRetry, [weak] {
      if (auto self = weak.lock()) {
        self->reapRetryScheduled_ = false;
        self->finishIfReady();
      }
    });
    return;
  }
  if (observed.result != pid_ && !(observed.result < 0 && observed.error == ECHILD)) return;
  exitStatus_ = observed.status;
  reaped_ = true;
  setReadSuspended(false);
  setWriteSuspended(false);
  auto group = std::make_shared<dispatch::Group>();
  group->enter();
  group->enter();
  for (auto* source : {&readSource_, &writeSource_}) {
    (*source)->setCancelHandler([group] { group->leave(); });
    (*source)->cancel();
    source->reset();
  }
  auto self = shared_from_this();
  group->notify(queue_, [self] { self->finalize(); });
}

void PTYProcess::finalize() {
  ::close(master_);
  master_ = -1;
  finalized_ = true;
  std::vector<std::function<void()>> completions;
  completions.swap(closeCompletions_);
  auto self = shared_from_this();
  dispatch::mainQueue()->async([self, status = exitStatus_, completions = std::move(completions)] {
    if (self->onExit_) self->onExit_(status);
    for (const auto& completion : completions)
      if (completion) completion();
  });
  lifetime_.reset();
}

// ---- Close ----

void PTYProcess::close(std::function<void()> completion) { beginClose(std::move(completion)); }

void PTYProcess::beginClose(std::function<void()> completion) {
  inputBudget_.close();
  // On the queue already (a read or write failure) the close takes effect at once, so that no
  // further event of the failing descriptor is handled first.
  if (queue_->isCurrent()) {
    closeOnQueue(std::move(completion));
    return;
  }
  auto self = shared_from_this();
  queue_->async([self, completion = std::move(completion)]() mutable {
    self->closeOnQueue(std::move(completion));
  });
}

void PTYProcess::closeOnQueue(std::function<void()> completion) {
  if (finalized_) {
    if (completion) dispatch::mainQueue()->async(std::move(completion));
    return;
  }
  closeCompletions_.push_back(std::move(completion));
  if (reaped_ || closing_) return;
  closing_ = true;
  discardPendingInput();
  signalSession(SIGHUP);
  std::weak_ptr<PTYProcess> weak = shared_from_this();
  queue_->asyncAfter(kTerminateAfter, [weak] {
    if (auto self = weak.lock()) self->signalSession(SIGTERM);
  });
  queue_->asyncAfter(kKillAfter, [weak] {
    if (auto self = weak.lock()) self->signalSession(SIGKILL);
  });
}

void PTYProcess::signalSession(int signal) {
  // Once reaped, the id may belong to another process.
  if (!reaped_) vesk_pty_signal_session(pid_, signal);
}

void PTYProcess::report(TerminalError error) {
  auto self = shared_from_this();
  dispatch::mainQueue()->async([self, error = std::move(error)] {
    if (self->onError_) self->onError_(error);
  });
}

void PTYProcess::setReadSuspended(bool suspended) {
  if (!readSource_ || readSuspended_ == suspended) return;
  readSuspended_ = suspended;
  suspended ? readSource_->suspend() : readSource_->resume();
}

void PTYProcess::setWriteSuspended(bool suspended) {
  if (!writeSource_ || writeSuspended_ == suspended) return;
  writeSuspended_ = suspended;
  suspended ? writeSource_->suspend() : writeSource_->resume();
}

}  // namespace vesk
