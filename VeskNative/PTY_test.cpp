/*
 * Starts real programs on pseudo-terminals and checks what the child and the parent are left with:
 * descriptors, environment, signal state, limits, window size, session and working directory. A
 * helper object spawns the program in its constructor and kills and reaps it in its destructor, so
 * a test can study the child through /proc or the master while the object lives. A test that reaps
 * the child itself must first clear the stored pid. Failed spawns are judged by the returned errno
 * and by comparing the process's descriptors before and after.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vesk/native.h"

namespace {

using namespace std::chrono_literals;

// For "self" the set also holds the descriptor opendir itself uses. With nothing leaked in
// between, it gets the same lowest free number again, so two listings compare equal.
std::set<std::string> openDescriptors(const std::string& pid) {
  std::set<std::string> fds;
  DIR* dir = opendir(("/proc/" + pid + "/fd").c_str());
  if (dir == nullptr) return fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') fds.insert(e->d_name);
  }
  closedir(dir);
  return fds;
}

std::string linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminator, so the string is built from the returned length.
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The state letter of /proc/<pid>/stat, or 0 when the process is gone.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one that ends it. In "42 (a) b) S 1" the state is two characters after that.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Polls for up to 500 times 10 ms, about five seconds. A zombie counts as gone, because it has
// ended and only waits for its parent to reap it.
bool goneOrZombie(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    char s = processState(pid);
    if (s == 0 || s == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct Spawned {
  // The spawn call writes these only on success, so after a failure they stay -1 and the
  // destructor leaves them alone.
  int32_t pid = -1, master = -1;
  int32_t error = 0;
  Spawned(std::vector<const char*> argv, const char* dir = "/",
          std::vector<const char*> env = {"PATH=/usr/bin:/bin"}) {
    // Both lists must end in a null pointer for execve. They are taken by value so that it can be
    // appended here.
    argv.push_back(nullptr);
    env.push_back(nullptr);
    error = vesk_pty_spawn(argv[0], argv.data(), env.data(), dir, 80, 24, &pid, &master);
  }
  ~Spawned() {
    if (pid > 0) {
      // The kill comes first, or waitpid would block until a long sleep ended. Reaping matters as
      // well: a leftover child would upset the test that expects to have none.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (master >= 0) close(master);
  }
  // Reads from the master until `needle` was seen or the shell went away.
  std::string readUntil(const std::string& needle) {
    std::string out;
    // The search covers everything read so far, so a needle split across two reads is still found.
    for (int i = 0; i < 500 && out.find(needle) == std::string::npos; ++i) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        // The master is non-blocking, so EAGAIN only means no output yet. End of file or any other
        // error ends the loop.
        std::this_thread::sleep_for(10ms);
      } else {
        break;
      }
    }
    return out;
  }
};

struct FailureCase {
  const char* name;
  const char* path;
  const char* directory;
  int32_t error;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class PtySpawnFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(PtySpawnFailure, ReturnsTheErrnoAndLeavesNothingBehind) {
  auto before = openDescriptors("self");
  {
    Spawned s({GetParam().path}, GetParam().directory);
    EXPECT_EQ(s.error, GetParam().error);
    EXPECT_EQ(s.pid, -1);
    EXPECT_EQ(s.master, -1);
  }
  // With WNOHANG a child that is still running would give 0, so -1 with ECHILD shows there is no
  // child at all.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left to reap
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(openDescriptors("self"), before);
}

// The missing directory fails in chdir, before execve is tried; the other two fail in execve. Each
// errno reaches the parent through the report pipe.
INSTANTIATE_TEST_SUITE_P(
    Cases, PtySpawnFailure,
    testing::Values(FailureCase{"MissingProgram", "/nonexistent/program", "/", ENOENT},
                    FailureCase{"MissingDirectory", "/bin/sh", "/nonexistent/dir", ENOENT},
                    FailureCase{"ADirectory", "/tmp", "/", EACCES}),
    [](const auto& info) { return info.param.name; });

TEST(PtySpawn, NullArgumentsAreInvalid) {
  const char* argv[] = {"/bin/sh", nullptr};
  const char* envp[] = {nullptr};
  int32_t pid = -1, master = -1;
  EXPECT_EQ(vesk_pty_spawn(nullptr, argv, envp, "/", 80, 24, &pid, &master), EINVAL);
  EXPECT_EQ(vesk_pty_spawn("/bin/sh", nullptr, envp, "/", 80, 24, &pid, &master), EINVAL);
  EXPECT_EQ(vesk_pty_spawn("/bin/sh", argv, nullptr, "/", 80, 24, &pid, &master), EINVAL);
  EXPECT_EQ(vesk_pty_spawn("/bin/sh", argv, envp, nullptr, 80, 24, &pid, &master), EINVAL);
  EXPECT_EQ(vesk_pty_spawn("/bin/sh", argv, envp, "/", 80, 24, nullptr, &master), EINVAL);
  EXPECT_EQ(vesk_pty_spawn("/bin/sh", argv, envp, "/", 80, 24, &pid, nullptr), EINVAL);
  // The arguments are checked before anything is opened or written, so both outputs keep their
  // start value.
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(master, -1);
}

TEST(PtySpawn, ChildHasOnlyTheTerminalOnItsFirstThreeDescriptors) {
  // A descriptor the parent forgot to mark close-on-exec must not reach the child.
  int stray = fcntl(0, F_DUPFD, 40);
  // F_DUPFD leaves close-on-exec off in the copy, so execve alone would pass this descriptor on.
  // Only the child's own closing of everything from 4 upwards removes it.
  ASSERT_GE(stray, 40);
  Spawned s({"/bin/sleep", "30"});
  close(stray);
  ASSERT_EQ(s.error, 0);
  EXPECT_NE(fcntl(s.master, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(s.master, F_GETFD) & FD_CLOEXEC, 0);

  std::string pid = std::to_string(s.pid);
  // The dynamic loader of the new program opens files for a moment; wait until it sleeps.
  for (int i = 0; i < 100; ++i) {
    auto first = openDescriptors(pid);
    std::this_thread::sleep_for(20ms);
    // Two equal listings 20 ms apart, with the process asleep, are taken as settled.
    if (processState(s.pid) == 'S' && openDescriptors(pid) == first) break;
  }
  EXPECT_EQ(openDescriptors(pid), (std::set<std::string>{"0", "1", "2"}));
  std::string slave = ptsname(s.master);
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(linkTarget("/proc/" + pid + "/fd/" + fd), slave);
  EXPECT_EQ(getsid(s.pid), s.pid);
  // Asked through the master, this shows that the terminal became the controlling one of the
  // child's session.
  EXPECT_EQ(tcgetsid(s.master), s.pid);
}

TEST(PtySpawn, ChildGetsExactlyTheGivenArgumentsAndEnvironment) {
  // Set only in the parent, so it would appear in the output if the child inherited the
  // environment.
  setenv("VESK_PARENT_ONLY", "1", 1);
  Spawned s({"/bin/sh", "-c", "printf '<%s|%s|%s>' \"$0\" \"$1\" \"$(env | sort | tr '\\n' ,)\"",
             "zero", "one"},
            "/", {"A=1", "B=two words"});
  unsetenv("VESK_PARENT_ONLY");
  ASSERT_EQ(s.error, 0);
  std::string out = s.readUntil(">");
  // sh adds PWD of its own.
  EXPECT_NE(out.find("<zero|one|A=1,B=two words,PWD=/,>"), std::string::npos) << out;
}

// The raise and the limit it remembers are the whole process's, so the check runs in a child
// process of its own.
TEST(PtySpawnDeathTest, ARaisedDescriptorLimitIsTheParentsAloneAndChildrenGetTheOldOne) {
  rlimit start{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &start), 0);
  if (start.rlim_max != RLIM_INFINITY && start.rlim_max <= 300)
    GTEST_SKIP() << "hard limit too low";
  // Each step exits with a code of its own, so a failure tells which step it was.
  const auto check = [] {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    // Lower already: nothing changes, and nothing is remembered.
    if (vesk_raise_descriptor_limit(100) != 0) _exit(3);
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != 256) _exit(4);
    if (vesk_raise_descriptor_limit(300) != 0) _exit(5);
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur != 300) _exit(6);
    // A second raise keeps the limit from before the first for children.
    if (vesk_raise_descriptor_limit(290) != 0) _exit(7);
    // The parent's soft limit is 300 by now, but the child puts back the remembered 256 before
    // execve, and ulimit prints that.
    Spawned s({"/bin/sh", "-c", "printf '<%s>' \"$(ulimit -n)\""});
    if (s.error != 0) _exit(8);
    const std::string out = s.readUntil(">");
    if (out.find("<256>") == std::string::npos) {
      std::fprintf(stderr, "child limit: %s\n", out.c_str());
      _exit(9);
    }
    _exit(0);
  };
  EXPECT_EXIT(check(), testing::ExitedWithCode(0), "");
}

TEST(PtySpawn, ChildStartsWithNoSignalBlockedOrIgnored) {
  // As the host has them: SIGPIPE ignored, the signals it watches blocked.
  struct sigaction ignore = {}, oldPipe = {}, oldUsr1 = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigaction(SIGUSR1, &ignore, &oldUsr1);
  sigset_t watched, oldMask;
  sigemptyset(&watched);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  pthread_sigmask(SIG_BLOCK, &watched, &oldMask);
  // grep reads its own status, so the masks shown are those that survived execve. Blocked and
  // ignored signals would carry over if the child did not reset them.
  Spawned s({"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  // Restored before the first ASSERT, which would leave the test early and keep the changed signal
  // state for later tests.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR1, &oldUsr1, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_EQ(s.error, 0);
  // The SigIgn line follows SigBlk in the status file, so once it is seen both are in `out`.
  std::string out = s.readUntil("SigIgn:\t0000000000000000");
  EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
}

TEST(PtySpawn, ResizeSetsTheWindowSize) {
  Spawned s({"/bin/sleep", "30"});
  ASSERT_EQ(s.error, 0);
  winsize ws{};
  ASSERT_EQ(ioctl(s.master, TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 80);
  EXPECT_EQ(ws.ws_row, 24);
  EXPECT_EQ(vesk_pty_resize(s.master, 132, 50, 1320, 1000), 0);
  ASSERT_EQ(ioctl(s.master, TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 132);
  EXPECT_EQ(ws.ws_row, 50);
  EXPECT_EQ(ws.ws_xpixel, 1320);
  EXPECT_EQ(ws.ws_ypixel, 1000);
  EXPECT_EQ(vesk_pty_resize(-1, 1, 1, 0, 0), EBADF);
}

TEST(PtySignalSession, ReachesABackgroundJobInAnotherProcessGroup) {
  // `set -m` puts the background job in its own process group, and `wait` keeps the shell alive as
  // session leader. The space after the number shows that all its digits have arrived.
  Spawned s({"/bin/sh", "-c", "set -m; sleep 30 & echo \"job=$! \"; wait"});
  ASSERT_EQ(s.error, 0);
  std::string out = s.readUntil(" ");
  auto at = out.find("job=");
  ASSERT_NE(at, std::string::npos) << out;
  pid_t job = std::stoi(out.substr(at + 4));
  EXPECT_EQ(getsid(job), s.pid);
  // This makes the test meaningful: a signal to the leader's group misses the job, so only the
  // walk through /proc can reach it.
  EXPECT_NE(getpgid(job), s.pid);  // a group of its own

  vesk_pty_signal_session(s.pid, SIGHUP);
  int status = 0;
  ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
  // Already reaped, so the destructor must not signal a number the system may have given to
  // another process.
  s.pid = -1;
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGHUP);
  // The job is the shell's child, not this process's, so it is polled rather than waited for.
  EXPECT_TRUE(goneOrZombie(job));
}

TEST(PtySignalSession, IgnoresIdsThatLeadNoSession) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  // Gone, invalid, or a process that does not lead its own session (this one): no effect.
  vesk_pty_signal_session(child, SIGKILL);
  vesk_pty_signal_session(0, SIGKILL);
  vesk_pty_signal_session(-1, SIGKILL);
  // If this process led its session, the call would kill the test itself.
  if (getsid(0) != getpid()) vesk_pty_signal_session(getpid(), SIGKILL);
  SUCCEED();
}

TEST(ProcessDirectory, CopiesThePathOrReportsTruncation) {
  Spawned s({"/bin/sleep", "30"}, "/tmp");
  ASSERT_EQ(s.error, 0);
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // "/tmp" needs five bytes with its terminator. A size of 4 leaves the shortened but terminated
  // "/tm" and returns -1; a size of 5 fits.
  EXPECT_EQ(vesk_process_directory(s.pid, buf, 4), -1);
  EXPECT_STREQ(buf, "/tm");
  EXPECT_EQ(vesk_process_directory(s.pid, buf, 5), 0);
  EXPECT_STREQ(buf, "/tmp");
  EXPECT_EQ(vesk_process_directory(s.pid, buf, 0), -1);
  EXPECT_EQ(vesk_process_directory(0, buf, sizeof buf), -1);
  EXPECT_EQ(vesk_process_directory(999'999'999, buf, sizeof buf), -1);
}

}  // namespace
