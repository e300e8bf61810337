#include "update/process_starter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

long long monotonic_millis() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Copies what the child wrote so far to where the command wants it.
class OutputCopy {
 public:
  enum State { kOpen, kEnd, kOverCap, kFailed };

  OutputCopy(const ChildCommand &cmd, int fd) : cmd_(cmd), fd_(fd) {}

  // Reads everything the pipe holds now.
  State drain() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN ? kOpen : kFailed;
      if (n == 0) return kEnd;
      size_t keep = static_cast<size_t>(n);
      bool over = false;
      if (cmd_.stdout_cap >= 0 && copied_ + n > cmd_.stdout_cap) {
        keep = static_cast<size_t>(cmd_.stdout_cap - copied_);
        over = true;
      }
      if (cmd_.stdout_fd >= 0) {
        if (!write_all(cmd_.stdout_fd, buf, keep)) return kFailed;
      } else {
        cmd_.stdout_text->append(buf, keep);
      }
      copied_ += static_cast<long long>(keep);
      if (over) return kOverCap;
    }
  }

 private:
  const ChildCommand &cmd_;
  int fd_;
  long long copied_ = 0;
};

}  // namespace

int SpawnStarter::run(const ChildCommand &cmd) {
  const std::string path = find_system_program(cmd.program);
  if (path.empty()) return -1;
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(cmd.program.c_str()));
  for (const std::string &a : cmd.args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char *> envp;
  for (const std::string &e : cmd.env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  // The output always passes through a pipe of ours, so that it is counted
  // and bounded whatever the child or the server claims about its length.
  const bool keep_output = cmd.stdout_fd >= 0 || cmd.stdout_text != nullptr;
  int out[2] = {-1, -1};
  if (keep_output && pipe2(out, O_CLOEXEC) != 0) return -1;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    if (keep_output) {
      ::close(out[0]);
      ::close(out[1]);
    }
    return -1;
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (keep_output)
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  else
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  // The child starts with default signal handling and nothing blocked,
  // whatever the long-lived caller has set up for itself, and leads a
  // process group of its own.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (keep_output) ::close(out[1]);
  if (rc != 0) {
    if (keep_output) ::close(out[0]);
    return -1;
  }
  if (keep_output) fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);

  OutputCopy copy(cmd, out[0]);
  bool reading = keep_output;
  bool ended = false;          // ended by us: deadline, bound or stop
  bool output_failed = false;  // the output could not be kept
  const long long deadline =
      cmd.deadline_seconds > 0 ? monotonic_millis() + 1000LL * cmd.deadline_seconds : -1;
  for (;;) {
    // Exited?  WNOWAIT keeps the child a zombie, so its pid, and with it
    // its group, cannot be reused before the group is ended below.
    siginfo_t info{};
    if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    if (watch_ != nullptr && !watch_->keep_waiting()) {
      ended = true;
      break;
    }
    int wait_ms = kChildCheckMillis;
    if (deadline >= 0) {
      const long long left = deadline - monotonic_millis();
      if (left <= 0) {
        ended = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left));
    }
    if (reading) {
      struct pollfd p {
        out[0], POLLIN, 0
      };
      if (poll(&p, 1, wait_ms) > 0) {
        const OutputCopy::State s = copy.drain();
        if (s == OutputCopy::kEnd) reading = false;
        if (s == OutputCopy::kOverCap) ended = true;
        if (s == OutputCopy::kFailed) output_failed = true;
        if (ended || output_failed) break;
      }
    } else {
      poll(nullptr, 0, wait_ms);
    }
  }
  // The whole group goes: the child if it still runs, and anything it left
  // behind.
  ::kill(-pid, SIGKILL);
  if (reading && !ended && !output_failed) {
    // What the child wrote before it exited is still in the pipe.
    const OutputCopy::State s = copy.drain();
    if (s == OutputCopy::kOverCap) ended = true;
    if (s == OutputCopy::kFailed) output_failed = true;
  }
  if (keep_output) ::close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (output_failed) return -1;
  // The status of a killed child even when it managed to exit meanwhile:
  // what it produced was cut short.
  if (ended) return SIGKILL;
  return status;
}

std::string find_system_program(const std::string &name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

ProcessStarter &system_process_starter() {
  static SpawnStarter starter;
  return starter;
}
