// Starting outside programs (the download tool, tar) without a shell: the
// program gets exactly the argument list given, so no settings value can
// change what runs.
#pragma once

#include <string>
#include <vector>

struct ChildCommand {
  std::string program;            // name looked up in the fixed system dirs
  std::vector<std::string> args;  // argv[1..]
  std::vector<std::string> env;   // the child's whole environment, NAME=value
  int stdout_fd = -1;             // where standard output goes; -1: /dev/null
};

class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Runs the command to its end with standard input and error on /dev/null
  // and standard output on cmd.stdout_fd (or /dev/null).  Returns its wait status; -1 when it could
  // not be started.
  virtual int run(const ChildCommand &cmd) = 0;
};

// The real starter (posix_spawn, then wait).
ProcessStarter &system_process_starter();

// Full path of a program from /usr/sbin, /usr/bin, /sbin, /bin, in that
// order; "" when none has it.  The caller's PATH is not consulted.
std::string find_system_program(const std::string &name);
