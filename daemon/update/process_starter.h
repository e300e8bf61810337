// Starting outside programs (the download tool, tar) without a shell: the
// program gets exactly the argument list given, so no settings value can
// change what runs.  Every child runs in a process group of its own, so that
// ending it also ends whatever it started (tar's gzip).
#pragma once

#include <string>
#include <vector>

struct ChildCommand {
  std::string program;                 // name looked up in the fixed system dirs
  std::vector<std::string> args;       // argv[1..]
  std::vector<std::string> env;        // the child's whole environment, NAME=value
  int stdout_fd = -1;                  // where standard output is copied to
  std::string *stdout_text = nullptr;  // or: kept here (when stdout_fd is -1)
  // Standard output beyond this many bytes ends the child; -1: no bound.
  long long stdout_cap = -1;
  // The child is ended this many seconds after its start; 0: no deadline.
  unsigned deadline_seconds = 0;
};

// What the program does while it waits for a child.
class ChildWatch {
 public:
  virtual ~ChildWatch() = default;
  // Called at least every kChildCheckMillis while a child runs, from the
  // caller's own flow of control: serves requests that came in meanwhile.
  // Returns false once the program is asked to stop; the child is then
  // ended at once.
  virtual bool keep_waiting() = 0;
};

inline constexpr int kChildCheckMillis = 100;

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Runs the command to its end with standard input and error on /dev/null;
  // its standard output goes to cmd.stdout_fd or cmd.stdout_text (neither:
  // discarded).  Returns its wait status, or -1 when it could not be started
  // or its output could not be kept.  A child past its deadline or its output
  // bound, or running when a stop is asked for, is ended with its whole group
  // by SIGKILL, so its status says killed.
  virtual int run(const ChildCommand &cmd) = 0;
};

// The real starter: posix_spawn into a new process group, then a wait that
// copies the output and checks the deadline, the bound and the watch.
class SpawnStarter final : public ProcessStarter {
 public:
  explicit SpawnStarter(ChildWatch *watch = nullptr) : watch_(watch) {}
  int run(const ChildCommand &cmd) override;

 private:
  ChildWatch *watch_;
};

// A starter without a watch, for programs that serve nothing meanwhile.
ProcessStarter &system_process_starter();

// Full path of a program from /usr/sbin, /usr/bin, /sbin, /bin, in that
// order; "" when none has it.  The caller's PATH is not consulted.
std::string find_system_program(const std::string &name);
