#include "update/process_starter.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

class SpawnStarter final : public ProcessStarter {
 public:
  int run(const ChildCommand &cmd) override {
    const std::string path = find_system_program(cmd.program);
    if (path.empty()) return -1;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(cmd.program.c_str()));
    for (const std::string &a : cmd.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : cmd.env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (cmd.stdout_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, cmd.stdout_fd, 1);
    else
      posix_spawn_file_actions_adddup2(&actions, 2, 1);
    // The child starts with default signal handling and nothing blocked,
    // whatever the long-lived caller has set up for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return status;
  }
};

}  // namespace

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
