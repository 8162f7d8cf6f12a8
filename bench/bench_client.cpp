// The window's side of a hosted session, against a real host: output throughput from a shell in
// the host into the client's own engine (HostedPTYProcess callbacks on the main queue, each
// output fed and then acknowledged), on the stream corpora; and the attach time of a session
// whose scrollback is full (attach, restore the snapshot into an engine, detach).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "TerminalCore/BrivantEngine.h"
#include "TerminalCore/HostedPTYProcess.h"
#include "TerminalCore/SessionHostRPC.h"
#include "platform/dispatch.h"
#include "stream_corpora.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using bench_corpora::corpus;
using bench_corpora::kCorpora;
using bench_corpora::kCorpusCount;

// Marks the end of a shell's output. The scripts below set it as the terminal title, and
// BenchPane::check() looks for it.
constexpr const char* kEndTitle = "vesk-bench-end";

// Joins seconds and nanoseconds into milliseconds: 1 s and 500,000,000 ns give 1500.
double cpuMilliseconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One host for the whole run, on a private directory of its own.
class BenchHost {
 public:
  // The host starts on the first call and is killed when the static is destroyed at exit, so the
  // benchmarks share one process.
  static BenchHost& shared() {
    static BenchHost host;
    return host;
  }

  const vesk::SessionHostEndpoint& endpoint() const { return endpoint_; }
  const fs::path& directory() const { return directory_; }
  bool up() const { return up_; }

 private:
  // Does not throw when the host fails to answer: up_ stays false and the benchmarks skip
  // themselves with an error.
  BenchHost() {
    std::string tmpl = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    directory_ = tmpl;
    endpoint_ = {(directory_ / "host.sock").string(), std::string(64, 'b'), {}, {}};
    const fs::path file = directory_ / "endpoint.json";
    {
      // The inner scope closes the stream, so the file is complete on disk before the host is
      // started with its path.
      std::ofstream out(file);
      out << nlohmann::json(endpoint_).dump();
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    pid_ = ::fork();
    // The child becomes the host. If exec fails it leaves by _exit, which skips the destructors
    // and exit handlers copied from the parent.
    if (pid_ == 0) {
      ::execl(VESK_SESSION_HOST_PATH, VESK_SESSION_HOST_PATH, file.c_str(), nullptr);
      ::_exit(127);
    }
    // The host needs time to start listening, so the ping is repeated up to 500 times with 10 ms
    // after each failure. That is 5 seconds of sleeping, plus up to 1 second for each call that
    // times out.
    for (int i = 0; i < 500 && !up_; ++i) {
      try {
        vesk::SessionHostRPC::create(endpoint_, {})->call({{"method", "ping"}}, 1s);
        up_ = true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  // The host is killed and reaped before its directory is removed. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~BenchHost() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(directory_, ec);
  }

  fs::path directory_;
  vesk::SessionHostEndpoint endpoint_;
  pid_t pid_ = -1;
  bool up_ = false;
};

// A pane on the host: its engine follows every output and reset.
struct BenchPane {
  std::shared_ptr<vesk::HostedPTYProcess> process;
  std::unique_ptr<vesk::BrivantEngine> engine;
  size_t outputs = 0;
  size_t resets = 0;
  size_t checkpointBytes = 0;
  bool ended = false;

  // Called after each feed or restore. The engine takes output in order, so once it reports the
  // end title, the bytes before the title have been processed too.
  void check() {
    const auto title = engine->activity().reportedTitle;
    ended = title && *title == kEndTitle;
  }
};

// Creates the session when a shell is given and attaches to an existing one when it is not. The
// caller must still call activate() if it wants the session to run on.
std::unique_ptr<BenchPane> open(const vesk::UUID& id,
                                std::optional<vesk::ShellConfiguration> shell) {
  auto pane = std::make_unique<BenchPane>();
  // The callbacks keep this raw pointer, so the pane lives on the heap, where its address stays
  // the same when the unique_ptr is moved to the caller.
  BenchPane* p = pane.get();
  p->process = vesk::HostedPTYProcess::create(
      BenchHost::shared().endpoint(), id, vesk::TerminalSize(80, 24), shell,
      [p](std::vector<uint8_t> data) {
        ++p->outputs;
        (void)p->engine->feed(data);
        p->check();
      },
      [p](std::vector<uint8_t> checkpoint) {
        ++p->resets;
        // A reset replaces the engine's whole state with the checkpoint. The end title may arrive
        // inside it, not as output, so check() follows here too.
        p->engine->restoreSnapshot(checkpoint);
        p->check();
      },
      [](int32_t) {}, [](const vesk::SessionHostError&) {});
  // The engine takes its size from the process, so it can only be made after create(). The
  // callbacks use it without a null check, and the main queue must not run before this point.
  p->engine = std::make_unique<vesk::BrivantEngine>(p->process->size());
  p->engine->restoreSnapshot(p->process->checkpoint());
  // The size has to be read before the checkpoint is discarded.
  p->checkpointBytes = p->process->checkpoint().size();
  p->process->discardCheckpoint();
  return pane;
}

// The shell prints the file raw (no output processing), then sets the end title, then waits.
vesk::ShellConfiguration catShell(const fs::path& file) {
  // `read go` holds the output back until the benchmark sends a newline, and -opost keeps "\n"
  // from becoming "\r\n", so the byte count matches the file. `read done` keeps the shell alive
  // after the title, so that its exit is not part of the measurement.
  return vesk::ShellConfiguration(
      "/bin/sh",
      {"-c", "stty -opost -echo; read go; cat '" + file.string() + "'; printf '\\033]2;" +
                 kEndTitle + "\\007'; read done"},
      "/", {{"PATH", "/usr/bin:/bin"}});
}

// close() reports through its callback, so the main queue has to run for the flag to be set. The
// wait ends after 20 seconds in any case.
void closeAndWait(BenchPane& pane) {
  bool done = false;
  pane.process->close([&] { done = true; });
  vesk::dispatch::runMainQueueUntil([&] { return done; }, 20s);
}

void BM_ClientOutput(benchmark::State& state) {
  if (!BenchHost::shared().up()) return state.SkipWithError("no session host");
  const int which = static_cast<int>(state.range(0));
  const fs::path file = BenchHost::shared().directory() / kCorpora[which].name;
  {
    std::ofstream out(file, std::ios::binary);
    out << corpus(which);
  }
  size_t outputs = 0, resets = 0;
  // The client's CPU while the output arrives: the whole process, and the thread that runs the
  // main queue (engine feed); the rest is the connection's reader side (frame and base64 decode).
  double processMs = 0, mainMs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration gets a new session, made while the timer is paused. The timed part runs from
    // the newline that releases `cat` to the arrival of the end title.
    auto pane = open(vesk::UUID::make(), catShell(file));
    pane->process->activate();
    state.ResumeTiming();
    const double process0 = cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID);
    const double main0 = cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID);
    pane->process->send(std::vector<uint8_t>{'\n'});
    if (!vesk::dispatch::runMainQueueUntil([&] { return pane->ended; }, 60s)) {
      state.SkipWithError("the output did not arrive");
      break;
    }
    processMs += cpuMilliseconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    mainMs += cpuMilliseconds(CLOCK_THREAD_CPUTIME_ID) - main0;
    state.PauseTiming();
    outputs += pane->outputs;
    resets += pane->resets;
    closeAndWait(*pane);
    state.ResumeTiming();
  }
  // kAvgIterations divides the sum by the number of iterations, so this shows output callbacks per
  // run.
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(outputs), benchmark::Counter::kAvgIterations);
  state.counters["resets"] =
      benchmark::Counter(static_cast<double>(resets), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus(which).size()));
  // The total received over the iterations: a 4 MiB corpus run 5 times gives 20, so 100 ms of CPU
  // time is reported as 5 ms per MiB.
  const double mebibytes = static_cast<double>(state.iterations()) *
                           static_cast<double>(corpus(which).size()) / (1 << 20);
  state.counters["client_ms_per_MiB"] = processMs / mebibytes;
  state.counters["main_ms_per_MiB"] = mainMs / mebibytes;
  // What the process used beyond the main thread, which is the work of its other threads.
  state.counters["reader_ms_per_MiB"] = (processMs - mainMs) / mebibytes;
}

void BM_ClientAttach(benchmark::State& state) {
  if (!BenchHost::shared().up()) return state.SkipWithError("no session host");
  // 12,000 lines fill the 10,000 rows of scrollback.
  const vesk::UUID id = vesk::UUID::make();
  const vesk::ShellConfiguration shell(
      "/bin/sh",
      {"-c", std::string("i=0; while [ $i -lt 12000 ]; do echo \"scrollback line $i of the "
                         "attach benchmark, long enough to be typical\"; i=$((i+1)); done; "
                         "printf '\\033]2;") +
                 kEndTitle + "\\007'; read done"},
      "/", {{"PATH", "/usr/bin:/bin"}});
  {
    // Detaching leaves the session and its scrollback on the host, so the loop below can attach to
    // the same id again and again.
    auto filler = open(id, shell);
    filler->process->activate();
    if (!vesk::dispatch::runMainQueueUntil([&] { return filler->ended; }, 60s)) {
      return state.SkipWithError("the scrollback did not fill");
    }
    filler->process->detach();
  }
  size_t checkpointBytes = 0;
  std::unique_ptr<BenchPane> pane;
  for (auto _ : state) {
    // Only open() is timed, which covers the attach, making an engine and restoring the
    // checkpoint. Detaching and freeing the pane happen while the timer is paused.
    pane = open(id, std::nullopt);
    checkpointBytes = pane->checkpointBytes;
    state.PauseTiming();
    pane->process->detach();
    pane.reset();
    state.ResumeTiming();
  }
  state.counters["checkpoint_bytes"] = static_cast<double>(checkpointBytes);
  // The loop only detaches, so one more attach is needed to close the session for good.
  auto last = open(id, std::nullopt);
  closeAndWait(*last);
}

// Each corpus is registered under its own name, with its index as the argument. Real time is used
// because much of the wait is for the host and the shell, which the benchmark thread's CPU time
// would not show.
void registerAll() {
  for (int which = 0; which < kCorpusCount; which++) {
    benchmark::RegisterBenchmark((std::string("BM_ClientOutput/") + kCorpora[which].name).c_str(),
                                 BM_ClientOutput)
        ->Arg(which)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("BM_ClientAttach/full_scrollback", BM_ClientAttach)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

// Initialising this constant runs the registration before main(); the comma expression discards
// the void result and yields true.
const bool kRegistered = (registerAll(), true);

}  // namespace
