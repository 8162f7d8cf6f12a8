// The session host against tmux, in one run: end-to-end output of a shell printing the stream
// corpora (PTY → host engine → output events → a window that acknowledges each event at once),
// beside the same `cat` in a detached tmux server whose attached client is drained through a PTY,
// beside the bare PTY read rate, and beside the bare PTY with as much CPU as the host's path
// spends on top of it burnt at idle priority in the same run (on a machine where CPU spent
// anywhere slows the PTY, this separates what the host's CPU costs from what its pipeline
// costs); resident memory and threads of the host with 1, 100 and 512 idle 80×24 sessions and
// with one session holding full scrollback, beside a tmux server with as many windows; and the
// attach of a session with full scrollback (snapshot made, sent, decoded and restored), beside a
// tmux client attaching to the same history.
//
// The peers alternate within each iteration; the figures are medians and come out as counters.
// These need tmux and take seconds each: they are run by hand, not in the smoke run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TerminalCore/BrivantEngine.h"
#include "platform/base64.h"
#include "platform/uuid.h"
#include "stream_corpora.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench_corpora::corpus;
using bench_corpora::kCorpora;
using bench_corpora::kCorpusCount;

constexpr std::string_view kReadyText = "VESK-BENCH-READY";
constexpr std::string_view kEndText = "VESK-BENCH-END";
constexpr const char* kEndTitle = "vesk-bench-end";
const std::string kToken(64, 'h');

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// VmRSS in KiB and the thread count of a process.
struct ProcessFigures {
  double rssKiB = 0;
  double threads = 0;
};

ProcessFigures figuresOf(pid_t pid) {
  ProcessFigures f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> f.rssKiB;
    if (key == "Threads:") in >> f.threads;
    std::getline(in, key);
  }
  return f;
}

// CPU time of a process's threads so far, in seconds: all of them, and those of the dispatch
// layer's event loop and of its pool (told apart by the names dispatch gives its threads); and
// the time they waited, runnable, for a CPU.
struct ThreadCpu {
  double total = 0;
  double loop = 0;
  double pool = 0;
  double waited = 0;  // runnable but waiting for a CPU, every thread
  double mainWaited = 0;
  double poolWaited = 0;
};

ThreadCpu threadCpuOf(pid_t pid) {
  ThreadCpu cpu;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0, waitedNs = 0;
    if (!(in >> ns >> waitedNs)) continue;
    const double s = ns / 1e9;
    cpu.total += s;
    cpu.waited += waitedNs / 1e9;
    std::ifstream commFile(task.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (comm == "vesk.events") cpu.loop += s;
    if (comm == "vesk.dispatch") {
      cpu.pool += s;
      cpu.poolWaited += waitedNs / 1e9;
    }
    if (task.path().filename() == std::to_string(pid)) cpu.mainWaited += waitedNs / 1e9;
  }
  return cpu;
}

// Context switches of every thread of a process so far: each voluntary one is a thread going to
// sleep to be woken again, so their count tells the hand-overs between threads.
double switchesOf(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string key;
    while (in >> key) {
      if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
        double n = 0;
        if (in >> n) total += n;
      }
      std::getline(in, key);
    }
  }
  return total;
}

// Minor page faults of a process (every thread) so far.
double minorFaultsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which may hold spaces: state is field 3, minflt field 10.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  for (int i = 3; i < 10 && fields >> field; ++i) {
  }
  double faults = 0;
  fields >> faults;
  return faults;
}

// CPU time of the main thread of a process so far, in seconds.
double mainCpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

// Seconds the calling thread has waited, runnable, for a CPU.
double threadWaitSeconds() {
  std::ifstream in("/proc/thread-self/schedstat");
  double ns = 0, waitedNs = 0;
  return in >> ns >> waitedNs ? waitedNs / 1e9 : 0;
}

double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

fs::path privateDirectory() {
  std::string tmpl = (fs::temp_directory_path() / "vesk-hostbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The shell every output peer runs: raw output, says it is ready, then for each line N it reads
// prints the file and marks the end of pass N (a title for the host's snapshot, visible text for
// tmux's screen). A clock runs from the line to the end text.
std::string catLoopScript(const fs::path& file) {
  return "stty -opost -echo; printf '" + std::string(kReadyText) + "'; while read go; do cat " +
         quoted(file.string()) + "; printf '\\033]2;" + kEndTitle +
         "-%s\\007\\033[0m\\033[H\\033[2J" + std::string(kEndText) + "-%s' \"$go\" \"$go\"; done";
}

std::string endText(int pass) { return std::string(kEndText) + "-" + std::to_string(pass); }
std::string endTitle(int pass) { return std::string(kEndTitle) + "-" + std::to_string(pass); }

std::string fillScript() {
  return "stty -echo; i=0; while [ $i -lt 12000 ]; do echo \"scrollback line $i of the attach "
         "benchmark, long enough to be typical\"; i=$((i+1)); done; printf '\\033]2;" +
         std::string(kEndTitle) + "\\007" + std::string(kEndText) + "'; read done";
}

// Finds `needle` in a stream of pieces, also across piece boundaries. Only the last bytes of
// what went before are kept: a piece is searched where it lies.
class Finder {
 public:
  explicit Finder(std::string_view needle) : needle_(needle) {}
  bool feed(std::string_view piece) {
    if (found_) return true;
    // Across the boundary: what is kept of the pieces before and the start of this one.
    const size_t keep = needle_.size() - 1;
    const size_t kept = tail_.size();
    tail_.append(piece.substr(0, keep));
    if (tail_.find(needle_) != std::string::npos || piece.find(needle_) != std::string::npos)
      return found_ = true;
    if (piece.size() >= keep) {
      tail_.assign(piece.substr(piece.size() - keep));
    } else {
      tail_.resize(kept + piece.size());
      if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
    }
    return false;
  }
  bool found() const { return found_; }

 private:
  std::string needle_;
  std::string tail_;
  bool found_ = false;
};

// ---- The session host and a window of the benchmark's own ----

class HostRun {
 public:
  HostRun() : directory_(privateDirectory()) {
    if (directory_.empty()) return;
    socket_ = directory_ / "host.sock";
    const fs::path file = directory_ / "endpoint.json";
    {
      std::ofstream out(file);
      out << json{{"socket", socket_.string()}, {"token", kToken}}.dump();
    }
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // VESK_BENCH_HOST names another build of the host (to compare two in one run).
    const char* program = std::getenv("VESK_BENCH_HOST");
    if (program == nullptr || *program == 0) program = VESK_SESSION_HOST_PATH;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The host goes with the benchmark, also when the benchmark is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execl(program, program, file.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~HostRun() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(directory_, ec);
  }
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  pid_t pid() const { return pid_; }
  const fs::path& directory() const { return directory_; }
  const fs::path& socket() const { return socket_; }

 private:
  fs::path directory_;
  fs::path socket_;
  pid_t pid_ = -1;
};

class Window {
 public:
  // Connects, retrying while the host starts.
  explicit Window(const fs::path& socket) {
    for (int i = 0; i < 500; ++i) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, socket.c_str(), socket.string().size());
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
      ::close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Window() {
    if (fd_ >= 0) ::close(fd_);
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  bool connected() const { return fd_ >= 0; }

  void post(json message) {
    message["token"] = kToken;
    message["version"] = 1;
    const std::string text = message.dump();
    const uint32_t n = static_cast<uint32_t>(text.size());
    std::string bytes = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
    bytes += text;
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t w = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (w <= 0) return;
      at += static_cast<size_t>(w);
    }
  }

  // The text of the next frame within `limit`; it stays valid until the next receive. Bytes
  // are received straight into the buffer the frame is taken from.
  std::optional<std::string_view> receiveText(std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    for (;;) {
      if (end_ - start_ >= 4) {
        const auto* b = reinterpret_cast<const uint8_t*>(buffer_.data() + start_);
        const size_t n = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3];
        if (end_ - start_ >= n + 4) {
          const std::string_view text(buffer_.data() + start_ + 4, n);
          start_ += n + 4;
          return text;
        }
        // Room for the whole frame, so that it arrives in one place.
        if (buffer_.size() < n + 4) buffer_.resize(std::max(n + 4, 2 * buffer_.size()));
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      if (start_ > 0) {
        // The frames handed out are done with: what follows them moves to the front.
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (buffer_.size() - end_ < kReceive) buffer_.resize(end_ + kReceive);
      const ssize_t got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      if (got <= 0) return {};
      end_ += static_cast<size_t>(got);
    }
  }

  std::optional<json> receive(std::chrono::milliseconds limit = 30s) {
    auto text = receiveText(limit);
    if (!text) return {};
    return json::parse(*text);
  }

  // A request with an id, and its reply; events before it are dropped.
  std::optional<json> call(json message) {
    const std::string id = vesk::UUID::make().string();
    message["request"] = id;
    post(std::move(message));
    for (;;) {
      auto m = receive();
      if (!m || (m->contains("reply") && (*m)["reply"] == id)) return m;
    }
  }

 private:
  static constexpr size_t kReceive = 1 << 16;  // bytes received at once at least
  int fd_ = -1;
  std::vector<char> buffer_;
  size_t start_ = 0, end_ = 0;  // the bytes received and not taken yet
};

json createRequest(const std::string& id, std::vector<std::string> arguments) {
  return {{"method", "create"},
          {"session", id},
          {"columns", 80},
          {"rows", 24},
          {"configuration",
           {{"executable", "/bin/sh"},
            {"directory", "/"},
            {"arguments", std::move(arguments)},
            {"environment", {{"PATH", "/usr/bin:/bin"}, {"PS1", "$ "}}}}}};
}

std::vector<uint8_t> decoded(const json& text) {
  return vesk::base64Decode(text.get_ref<const std::string&>()).value_or(std::vector<uint8_t>{});
}

bool titleIs(const std::vector<uint8_t>& snapshot, std::string_view expected) {
  vesk::BrivantEngine engine({80, 24});
  engine.restoreSnapshot(snapshot);
  const auto title = engine.activity().reportedTitle;
  return title && *title == expected;
}

// Reads a window's events until the end text went by, acknowledging each output or reset at
// once. Returns false on a time-out or a closed connection.
struct OutputTally {
  size_t events = 0;
  size_t resets = 0;
  size_t bytes = 0;
  double hostCpu = 0;      // seconds, every thread of the host
  double hostMainCpu = 0;  // seconds, the host's main thread
  double hostLoopCpu = 0;  // seconds, the host's event loop thread
  double hostPoolCpu = 0;  // seconds, the host's pool workers
  double hostWaited = 0;   // seconds the host's threads waited for a CPU
  double hostMainWaited = 0;
  double hostPoolWaited = 0;
  double hostSwitches = 0;  // context switches, every thread of the host
  double hostFaults = 0;    // minor page faults, every thread of the host
  double windowCpu = 0;     // seconds, the benchmark's window
};

bool drainUntil(Window& window, const std::string& id, std::string_view text, OutputTally& tally,
                std::string_view title = kEndTitle) {
  Finder end(text);
  const json ack = {{"method", "ackOutput"}, {"session", id}};
  // An output event as the host writes it, taken apart without a JSON parser, as a window that
  // keeps up would.
  constexpr std::string_view head = R"({"data":")", tail = R"(","event":"output"})";
  while (!end.found()) {
    auto frame = window.receiveText();
    if (!frame) return false;
    if (frame->starts_with(head) && frame->ends_with(tail)) {
      ++tally.events;
      window.post(ack);
      const auto bytes =
          vesk::base64Decode(std::string_view(*frame).substr(
                                 head.size(), frame->size() - head.size() - tail.size()))
              .value_or(std::vector<uint8_t>{});
      tally.bytes += bytes.size();
      end.feed({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
      continue;
    }
    const json m = json::parse(*frame);
    const auto event = m.find("event");
    if (event == m.end()) continue;
    if (*event == "output") {
      ++tally.events;
      window.post(ack);
      const auto bytes = decoded(m["data"]);
      tally.bytes += bytes.size();
      end.feed({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    } else if (*event == "reset") {
      ++tally.resets;
      window.post(ack);
      if (titleIs(decoded(m["snapshot"]), title)) return true;
    } else if (*event == "exit") {
      return false;
    }
  }
  return true;
}

// ---- Processes on a PTY of the benchmark's own ----

class PtyChild {
 public:
  // Runs argv on a fresh 80×24 PTY with TERM set.
  explicit PtyChild(const std::vector<std::string>& argv) {
    winsize size{24, 80, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::setenv("TERM", "xterm-256color", 1);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~PtyChild() {
    if (master_ >= 0) ::close(master_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }
  void write(std::string_view bytes) const { (void)!::write(master_, bytes.data(), bytes.size()); }

  // Reads until `done(piece)` is true, the PTY ends or `limit` passes; false unless done.
  template <typename F>
  bool readUntil(F&& done, std::chrono::milliseconds limit = 60s) {
    static thread_local char buffer[1 << 16];
    const auto end = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      pollfd p{master_, POLLIN, 0};
      if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      if (done(std::string_view(buffer, static_cast<size_t>(n)))) return true;
    }
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
};

// ---- tmux: a private server, detached ----

class Tmux {
 public:
  Tmux() : name_("vesk-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++serial_)) {}
  ~Tmux() { run("kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  static bool available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

  // One tmux command line (already quoted); true on success.
  bool run(const std::string& commands) const {
    return std::system(
               ("tmux -L " + name_ + " -f /dev/null " + commands + " >/dev/null 2>&1").c_str()) ==
           0;
  }
  // Starts the server with a first 80×24 session running `command`, the status line off.
  bool start(const std::string& command, int historyLimit = 2000) const {
    return run("new-session -d -s bench -x 80 -y 24 " + quoted(command) +
               " \\; set -g status off \\; set -g history-limit " + std::to_string(historyLimit));
  }
  pid_t serverPid() const {
    const std::string cmd = "tmux -L " + name_ + " display -p '#{pid}' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    int pid = -1;
    if (std::fscanf(p, "%d", &pid) != 1) pid = -1;
    ::pclose(p);
    return pid;
  }
  // A client attached to the session through a PTY of its own.
  std::vector<std::string> attachCommand() const {
    return {"tmux", "-L", name_, "-f", "/dev/null", "attach", "-t", "bench"};
  }

 private:
  static inline int serial_ = 0;
  std::string name_;
};

// ---- Output ----

// The three output peers, each started once per corpus and warmed up with one pass; then pass N
// runs the file through once more. One pass of a plain or CJK line corpus fills the 10,000 rows
// of scrollback (the cursor corpora never scroll), but the SGR corpora's rows are large enough
// that their sessions stay young (still taking fresh page memory) through every pass of a
// repetition.
class HostPeer {
 public:
  explicit HostPeer(const fs::path& file) : id_(vesk::UUID::make().string()) {
    if (!window().connected()) return;
    const auto created = window().call(createRequest(id_, {"-c", catLoopScript(file)}));
    if (!created || (*created)["ok"] != true) return;
    window().post({{"method", "ackOutput"}, {"session", id_}});
    OutputTally ready;
    started_ = drainUntil(window(), id_, kReadyText, ready);
  }
  ~HostPeer() { window().call({{"method", "close"}, {"session", id_}}); }

  bool started() const { return started_; }
  std::optional<double> pass(int n, OutputTally& tally) {
    const pid_t pid = host().pid();
    const ThreadCpu cpu = threadCpuOf(pid);
    const double mainCpu = mainCpuSecondsOf(pid);
    const double switches = switchesOf(pid);
    const double faults = minorFaultsOf(pid);
    const double windowCpu = threadCpuSeconds();
    const auto start = Clock::now();
    window().post(
        {{"method", "input"}, {"session", id_}, {"data", vesk::base64Encode(lineBytes(n))}});
    const bool ok = drainUntil(window(), id_, endText(n), tally, endTitle(n));
    const auto elapsed = Clock::now() - start;
    const ThreadCpu after = threadCpuOf(pid);
    tally.hostCpu += after.total - cpu.total;
    tally.hostLoopCpu += after.loop - cpu.loop;
    tally.hostPoolCpu += after.pool - cpu.pool;
    tally.hostWaited += after.waited - cpu.waited;
    tally.hostMainWaited += after.mainWaited - cpu.mainWaited;
    tally.hostPoolWaited += after.poolWaited - cpu.poolWaited;
    tally.hostMainCpu += mainCpuSecondsOf(pid) - mainCpu;
    tally.hostSwitches += switchesOf(pid) - switches;
    tally.hostFaults += minorFaultsOf(pid) - faults;
    tally.windowCpu += threadCpuSeconds() - windowCpu;
    if (!ok) return {};
    return seconds(elapsed);
  }

  static std::vector<uint8_t> lineBytes(int n) {
    const std::string line = std::to_string(n) + "\n";
    return {line.begin(), line.end()};
  }

 private:
  static HostRun& host() {
    static HostRun host;
    return host;
  }
  static Window& window() {
    static Window window(host().socket());
    return window;
  }

  std::string id_;
  bool started_ = false;
};

// The bare PTY: the same loop on a PTY of the benchmark's own, read straight off the master.
class BarePeer {
 public:
  explicit BarePeer(const fs::path& file) : child_({"/bin/sh", "-c", catLoopScript(file)}) {
    Finder ready(kReadyText);
    started_ = child_.started() &&
               child_.readUntil([&](std::string_view piece) { return ready.feed(piece); });
  }
  bool started() const { return started_; }
  // `cpu` gains the reader's CPU time: the floor of what reading the PTY costs.
  std::optional<double> pass(int n, double& cpu, double& waited) {
    const double before = threadCpuSeconds();
    const double waitedBefore = threadWaitSeconds();
    const auto elapsed = pass(n, [](size_t) {});
    cpu += threadCpuSeconds() - before;
    waited += threadWaitSeconds() - waitedBefore;
    return elapsed;
  }
  // The same, calling `read(bytes)` after each read.
  template <typename F>
  std::optional<double> pass(int n, F&& read) {
    const auto start = Clock::now();
    child_.write(std::to_string(n) + "\n");
    Finder end(endText(n));
    if (!child_.readUntil([&](std::string_view piece) {
          read(piece.size());
          return end.feed(piece);
        })) {
      return {};
    }
    return seconds(Clock::now() - start);
  }

 private:
  PtyChild child_;
  bool started_ = false;
};

// A thread at idle priority that burns as much CPU as it is told to: beside the bare PTY, the
// CPU the host's path spends on top of the bare reader (engine, events, window), so that a pass
// shows what that much CPU costs the PTY on this machine wherever it is spent. At idle priority
// it takes no CPU that the reader or `cat` could have had from this system's scheduler.
class Burner {
 public:
  Burner()
      : thread_([this] {
          sched_param none{};
          (void)::sched_setscheduler(0, SCHED_IDLE, &none);
          run();
        }) {}
  ~Burner() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Burner(const Burner&) = delete;
  Burner& operator=(const Burner&) = delete;

  // Drops what is owed: counting starts again from here.
  void reset() {
    owedNs_.store(0, std::memory_order_relaxed);
    restart_.store(true, std::memory_order_release);
  }
  // The burner's CPU time so far, in seconds.
  double cpuSeconds() const { return static_cast<double>(cpuNs_.load()) / 1e9; }
  // Owes `ns` more of CPU.
  void owe(int64_t ns) {
    owedNs_.fetch_add(ns, std::memory_order_relaxed);
    if (idle_.load(std::memory_order_acquire)) wake_.notify_one();
  }

 private:
  void run() {
    double burnt = 0;
    for (;;) {
      if (restart_.exchange(false, std::memory_order_acquire)) burnt = threadCpuSeconds();
      const int64_t owed = owedNs_.load(std::memory_order_relaxed);
      const double now = threadCpuSeconds();
      cpuNs_.store(static_cast<int64_t>(now * 1e9), std::memory_order_relaxed);
      if ((now - burnt) * 1e9 < static_cast<double>(owed)) {
        for (int i = 0; i < 2000; i++) sink_ = sink_ + 1;
        continue;
      }
      std::unique_lock lock(mutex_);
      idle_.store(true, std::memory_order_release);
      wake_.wait_for(lock, 1ms);
      idle_.store(false, std::memory_order_relaxed);
      if (stop_) return;
    }
  }

  std::atomic<int64_t> owedNs_{0};
  std::atomic<int64_t> cpuNs_{0};
  std::atomic<bool> restart_{false};
  std::atomic<bool> idle_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  volatile uint64_t sink_ = 0;
  std::thread thread_;
};

// The bare PTY with the burner beside it, owed `extraCpuPerByte` for each byte read.
class BurntBarePeer {
 public:
  explicit BurntBarePeer(const fs::path& file) : bare_(file) {}
  bool started() const { return bare_.started(); }
  std::optional<double> pass(int n, double extraCpuPerByte, double& burnt) {
    burner_.reset();
    const auto owe = [&](size_t bytes) {
      burner_.owe(static_cast<int64_t>(extraCpuPerByte * 1e9 * static_cast<double>(bytes)));
    };
    const double before = burner_.cpuSeconds();
    const auto elapsed = bare_.pass(n, owe);
    // Nothing left owed burns on into the other peers' passes.
    burner_.reset();
    burnt += burner_.cpuSeconds() - before;
    return elapsed;
  }

 private:
  BarePeer bare_;
  Burner burner_;
};

// The same loop in a tmux window, through an attached client whose PTY is drained: tmux parses
// the output into the pane's screen and redraws it to the client. The line is typed into the
// client; a pass ends when the end text is on the client's screen.
class TmuxPeer {
 public:
  explicit TmuxPeer(const fs::path& file) {
    // A history limit like the host's scrollback.
    if (!tmux_.start("/bin/sh -c " + quoted(catLoopScript(file)), 10000)) return;
    client_.emplace(tmux_.attachCommand());
    Finder ready(kReadyText);
    started_ = client_->started() &&
               client_->readUntil([&](std::string_view piece) { return ready.feed(piece); }, 10s);
    // Whatever tmux still draws of the first screen is read before any clock starts.
    if (started_) client_->readUntil([](std::string_view) { return false; }, 20ms);
  }
  bool started() const { return started_; }
  std::optional<double> pass(int n) {
    const auto start = Clock::now();
    client_->write(std::to_string(n) + "\r");
    Finder end(endText(n));
    if (!client_->readUntil([&](std::string_view piece) { return end.feed(piece); })) return {};
    return seconds(Clock::now() - start);
  }

 private:
  Tmux tmux_;
  std::optional<PtyChild> client_;
  bool started_ = false;
};

void BM_VsTmuxOutput(benchmark::State& state) {
  if (!Tmux::available()) return state.SkipWithError("tmux is not installed");
  const int which = static_cast<int>(state.range(0));
  // One directory for every corpus file of the run, removed when the program ends.
  struct CorpusDirectory {
    fs::path path = privateDirectory();
    ~CorpusDirectory() {
      std::error_code ec;
      if (!path.empty()) fs::remove_all(path, ec);
    }
  };
  static const CorpusDirectory directory;
  const fs::path file = directory.path / kCorpora[which].name;
  {
    std::ofstream out(file, std::ios::binary);
    out << corpus(which);
  }
  HostPeer hostPeer(file);
  TmuxPeer tmuxPeer(file);
  BarePeer barePeer(file);
  BurntBarePeer burntPeer(file);
  if (!hostPeer.started() || !tmuxPeer.started() || !barePeer.started() || !burntPeer.started()) {
    return state.SkipWithError("a peer did not start");
  }
  OutputTally warmup;
  double bareCpu = 0, bareWaited = 0, burnt = 0;
  if (!hostPeer.pass(0, warmup) || !tmuxPeer.pass(0) || !barePeer.pass(0, bareCpu, bareWaited)) {
    return state.SkipWithError("the warm-up pass failed");
  }
  const double bytes = static_cast<double>(corpus(which).size());
  // The CPU per byte the host's path spends beyond the bare reader's, from the passes so far.
  const auto extraPerByte = [&](const OutputTally& t, double readerCpu, double passes) {
    return std::max(0.0, (t.hostCpu + t.windowCpu - readerCpu) / (passes * bytes));
  };
  double extra = extraPerByte(warmup, bareCpu, 1);
  if (!burntPeer.pass(0, extra, burnt)) return state.SkipWithError("the warm-up pass failed");
  const double mb = bytes / 1e6;
  std::vector<double> host, tmux, bare, burntBare;
  OutputTally tally;
  bareCpu = 0;
  bareWaited = 0;
  burnt = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    // The peers take turns going first.
    std::optional<double> h, t, b, bb;
    for (int k = 0; k < 4; ++k) {
      switch ((round + k) % 4) {
        case 0:
          h = hostPeer.pass(round, tally);
          break;
        case 1:
          t = tmuxPeer.pass(round);
          break;
        case 2:
          b = barePeer.pass(round, bareCpu, bareWaited);
          break;
        default:
          bb = burntPeer.pass(round, extra, burnt);
          break;
      }
    }
    if (!h || !t || !b || !bb) {
      state.SkipWithError(!h ? "host pass failed" : !t ? "tmux pass failed" : "PTY pass failed");
      break;
    }
    extra = extraPerByte(tally, bareCpu, round);
    state.SetIterationTime(*h);
    host.push_back(mb / *h);
    tmux.push_back(mb / *t);
    bare.push_back(mb / *b);
    burntBare.push_back(mb / *bb);
  }
  const double n = static_cast<double>(std::max<size_t>(host.size(), 1));
  state.counters["host_MBps"] = median(host);
  state.counters["tmux_MBps"] = median(tmux);
  state.counters["pty_MBps"] = median(bare);
  state.counters["x_tmux"] = median(host) / std::max(median(tmux), 1e-9);
  state.counters["of_pty"] = median(host) / std::max(median(bare), 1e-9);
  // The bare PTY with the host path's extra CPU burnt beside it, at idle priority.
  state.counters["burnt_pty_MBps"] = median(burntBare);
  state.counters["of_burnt_pty"] = median(host) / std::max(median(burntBare), 1e-9);
  state.counters["burner_cpu_ms"] = burnt * 1e3 / n;
  state.counters["events"] = static_cast<double>(tally.events) / n;
  state.counters["resets"] = static_cast<double>(tally.resets) / n;
  state.counters["host_cpu_ms"] = tally.hostCpu * 1e3 / n;
  state.counters["host_main_cpu_ms"] = tally.hostMainCpu * 1e3 / n;
  state.counters["host_loop_cpu_ms"] = tally.hostLoopCpu * 1e3 / n;
  state.counters["host_pool_cpu_ms"] = tally.hostPoolCpu * 1e3 / n;
  state.counters["host_wait_ms"] = tally.hostWaited * 1e3 / n;
  state.counters["host_main_wait_ms"] = tally.hostMainWaited * 1e3 / n;
  state.counters["host_pool_wait_ms"] = tally.hostPoolWaited * 1e3 / n;
  state.counters["host_switches"] = tally.hostSwitches / n;
  state.counters["host_faults"] = tally.hostFaults / n;
  state.counters["window_cpu_ms"] = tally.windowCpu * 1e3 / n;
  state.counters["pty_reader_cpu_ms"] = bareCpu * 1e3 / n;
  state.counters["pty_reader_wait_ms"] = bareWaited * 1e3 / n;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus(which).size()));
}

// ---- Scale ----

// Creates `count` idle sessions (an interactive shell each, left to print its prompt while
// detached: events carry no session, so one window cannot follow many), or one attached session
// that fills its scrollback when `count` is 0.
bool fillHost(Window& window, int count, std::vector<std::string>& ids) {
  const bool scrollback = count == 0;
  for (int i = 0; i < std::max(count, 1); ++i) {
    const std::string id = vesk::UUID::make().string();
    const auto created =
        window.call(createRequest(id, scrollback ? std::vector<std::string>{"-c", fillScript()}
                                                 : std::vector<std::string>{"-i"}));
    if (!created || (*created)["ok"] != true) return false;
    window.post({{"method", scrollback ? "ackOutput" : "detach"}, {"session", id}});
    ids.push_back(id);
  }
  if (!scrollback) return true;
  OutputTally tally;
  return drainUntil(window, ids.front(), kEndText, tally);
}

bool fillTmux(const Tmux& tmux, int count) {
  if (count == 0) return tmux.start("/bin/sh -c " + quoted(fillScript()), 10000);
  if (!tmux.start("env PS1='$ ' /bin/sh -i", 10000)) return false;
  for (int made = 1; made < count;) {
    std::string commands;
    const int batch = std::min(count - made, 64);
    for (int i = 0; i < batch; ++i)
      commands +=
          std::string(i ? " \\; " : "") + "new-window -d " + quoted("env PS1='$ ' /bin/sh -i");
    if (!tmux.run(commands)) return false;
    made += batch;
  }
  return true;
}

void BM_VsTmuxIdle(benchmark::State& state) {
  if (!Tmux::available()) return state.SkipWithError("tmux is not installed");
  const int count = static_cast<int>(state.range(0));
  std::vector<double> hostRss, hostAdded, tmuxRss, hostThreads, tmuxThreads;
  for (auto _ : state) {
    HostRun host;
    Window window(host.socket());
    Tmux tmux;
    std::vector<std::string> ids;
    if (!window.connected()) return state.SkipWithError("no session host");
    const auto empty = figuresOf(host.pid());
    if (!fillHost(window, count, ids) || !fillTmux(tmux, count)) {
      state.SkipWithError("the sessions did not start");
      break;
    }
    // Both settle: the shells' prompts printed, nothing moving.
    std::this_thread::sleep_for(1s + count * 4ms);
    const auto h = figuresOf(host.pid());
    const auto t = figuresOf(tmux.serverPid());
    hostRss.push_back(h.rssKiB);
    hostAdded.push_back(h.rssKiB - empty.rssKiB);
    hostThreads.push_back(h.threads);
    tmuxRss.push_back(t.rssKiB);
    tmuxThreads.push_back(t.threads);
  }
  state.counters["host_RSS_KiB"] = median(hostRss);
  state.counters["tmux_RSS_KiB"] = median(tmuxRss);
  state.counters["x_tmux"] = median(hostRss) / std::max(median(tmuxRss), 1.0);
  state.counters["host_threads"] = median(hostThreads);
  state.counters["tmux_threads"] = median(tmuxThreads);
  // What the sessions added to the host with no session yet.
  state.counters["host_KiB_per_session"] = median(hostAdded) / std::max(count, 1);
}

// ---- Attach ----

void BM_VsTmuxAttach(benchmark::State& state) {
  if (!Tmux::available()) return state.SkipWithError("tmux is not installed");
  HostRun host;
  Window filler(host.socket());
  Tmux tmux;
  std::vector<std::string> ids;
  if (!filler.connected() || !fillHost(filler, 0, ids) || !fillTmux(tmux, 0)) {
    return state.SkipWithError("the scrollback did not fill");
  }
  const std::string id = ids.front();
  filler.call({{"method", "detach"}, {"session", id}});
  std::vector<double> hostMs, replyMs, tmuxMs;
  double snapshotBytes = 0;
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      if ((round + k) % 2 == 0) {
        // A fresh window attaches, decodes and restores, then detaches.
        Window window(host.socket());
        const auto start = Clock::now();
        const std::string request = vesk::UUID::make().string();
        window.post({{"method", "attach"}, {"session", id}, {"request", request}});
        const auto text = window.receiveText();
        const auto received = Clock::now();
        if (!text) return state.SkipWithError("attach failed");
        const json reply = json::parse(*text);
        if (reply["ok"] != true || reply["reply"] != request) {
          return state.SkipWithError("attach failed");
        }
        const auto snapshot = decoded(reply["snapshot"]);
        vesk::BrivantEngine engine({80, 24});
        engine.restoreSnapshot(snapshot);
        const auto elapsed = Clock::now() - start;
        benchmark::DoNotOptimize(engine.activity());
        snapshotBytes = static_cast<double>(snapshot.size());
        window.call({{"method", "detach"}, {"session", id}});
        hostMs.push_back(seconds(elapsed) * 1e3);
        replyMs.push_back(seconds(received - start) * 1e3);
        state.SetIterationTime(seconds(elapsed));
      } else {
        // A tmux client attaches and draws the screen (tmux sends the visible screen only).
        const auto start = Clock::now();
        PtyChild client(tmux.attachCommand());
        Finder end(kEndText);
        if (!client.readUntil([&](std::string_view piece) { return end.feed(piece); }, 10s)) {
          return state.SkipWithError("tmux attach failed");
        }
        tmuxMs.push_back(seconds(Clock::now() - start) * 1e3);
      }
    }
    ++round;
  }
  state.counters["host_ms"] = median(hostMs);
  // Until the reply is in: the snapshot made, framed and sent; the rest is the window's.
  state.counters["host_reply_ms"] = median(replyMs);
  state.counters["tmux_ms"] = median(tmuxMs);
  state.counters["snapshot_bytes"] = snapshotBytes;
}

void registerAll() {
  for (int which = 0; which < kCorpusCount; which++) {
    benchmark::RegisterBenchmark((std::string("BM_VsTmuxOutput/") + kCorpora[which].name).c_str(),
                                 BM_VsTmuxOutput)
        ->Arg(which)
        ->Iterations(7)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (int count : {1, 100, 512}) {
    benchmark::RegisterBenchmark(("BM_VsTmuxIdle/" + std::to_string(count)).c_str(), BM_VsTmuxIdle)
        ->Arg(count)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_VsTmuxIdle/full_scrollback", BM_VsTmuxIdle)
      ->Arg(0)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_VsTmuxAttach/full_scrollback", BM_VsTmuxAttach)
      ->Iterations(9)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

const bool kRegistered = (registerAll(), true);

}  // namespace
