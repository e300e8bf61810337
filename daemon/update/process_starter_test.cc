#include "update/process_starter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "protect/test_support.h"

namespace {

using protect_test::read_file;
using protect_test::ScratchDir;

TEST(ProcessStarter, FindsProgramsOnlyInTheSystemDirs) {
  EXPECT_EQ(find_system_program("sh").substr(0, 1), "/");
  EXPECT_EQ(find_system_program("no-such-program-here"), "");
  EXPECT_EQ(find_system_program("/bin/sh"), "");  // never a path of the caller's
  EXPECT_EQ(find_system_program("../bin/sh"), "");
  EXPECT_EQ(find_system_program(""), "");
}

// Every value reaches the program as exactly one argument and nothing in it
// is run: printf writes each argument back on a line of its own.
TEST(ProcessStarter, HostileValuesStaySingleArguments) {
  ScratchDir dir;
  const std::string witness = dir.file("ran");
  const std::vector<std::string> args = {
      "two words",
      "quo\"te's",
      "a;touch " + witness,
      "$(touch " + witness + ")",
      "`touch " + witness + "`",
      "| touch " + witness,
      "&& touch " + witness,
      "-O",
      "",
  };
  const std::string out_path = dir.file("out");
  const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ChildCommand cmd;
  cmd.program = "printf";
  cmd.args = {"[%s]\\n"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = {"PATH=/usr/bin:/bin"};
  cmd.stdout_fd = fd;
  EXPECT_EQ(system_process_starter().run(cmd), 0);
  close(fd);
  std::string expected;
  for (const std::string &a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(read_file(out_path), expected);
  struct stat st {};
  EXPECT_NE(stat(witness.c_str(), &st), 0);
}

TEST(ProcessStarter, ReportsTheWaitStatusAndTheEnvironmentGiven) {
  ChildCommand fail;
  fail.program = "false";
  const int status = system_process_starter().run(fail);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  ChildCommand missing;
  missing.program = "no-such-program-here";
  EXPECT_EQ(system_process_starter().run(missing), -1);

  // The child sees only the environment given, not the caller's.
  setenv("UPDATE_TEST_LEAK", "leak", 1);
  ScratchDir dir;
  const std::string out_path = dir.file("env");
  const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ChildCommand env;
  env.program = "env";
  env.env = {"ONLY=this"};
  env.stdout_fd = fd;
  EXPECT_EQ(system_process_starter().run(env), 0);
  close(fd);
  unsetenv("UPDATE_TEST_LEAK");
  EXPECT_EQ(read_file(out_path), "ONLY=this\n");
}

ChildCommand shell(const std::string &script) {
  ChildCommand cmd;
  cmd.program = "sh";
  cmd.args = {"-c", script};
  cmd.env = {"PATH=/usr/bin:/bin"};
  return cmd;
}

bool killed(int status) {
  return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Output is counted as it passes, so a bound holds whatever the child says
// it will send; exactly the bound is still a whole output.
TEST(ProcessStarter, OutputBeyondItsBoundEndsTheChild) {
  const struct Case {
    const char *what;
    std::string script;
    long long cap;
    bool ends;
    size_t kept;
  } cases[] = {
      {"endless", "yes", 1000, true, 1000},
      {"one byte over", "printf %01001d 0", 1000, true, 1000},
      {"exactly the bound", "printf %01000d 0", 1000, false, 1000},
      {"no bound", "printf %0100000d 0", -1, false, 100000},
      {"empty with a zero bound", "true", 0, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    ChildCommand cmd = shell(c.script);
    cmd.stdout_text = &text;
    cmd.stdout_cap = c.cap;
    const int status = system_process_starter().run(cmd);
    if (c.ends)
      EXPECT_TRUE(killed(status)) << status;
    else
      EXPECT_EQ(status, 0);
    EXPECT_EQ(text.size(), c.kept);
  }
  // Into a file as well.
  ScratchDir dir;
  const std::string out_path = dir.file("out");
  const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ChildCommand cmd = shell("yes");
  cmd.stdout_fd = fd;
  cmd.stdout_cap = 70000;
  EXPECT_TRUE(killed(system_process_starter().run(cmd)));
  close(fd);
  EXPECT_EQ(read_file(out_path).size(), 70000u);
}

TEST(ProcessStarter, OutputThatCannotBeKeptIsAFailure) {
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ChildCommand cmd = shell("echo hello");
  cmd.stdout_fd = fd;  // not writable
  EXPECT_EQ(system_process_starter().run(cmd), -1);
  close(fd);
}

// The deadline covers the whole run, and ending the child ends what it
// started too.  The subshell leaves its sleep an orphan at once, which this
// test (its reaper) then collects to see how it ended.
TEST(ProcessStarter, DeadlineEndsTheChildAndItsGroup) {
  // qemu's user-mode emulation (the ARM test run) does not offer it
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) GTEST_SKIP() << "no child subreaper here";
  std::string text;
  ChildCommand cmd = shell("(sleep 30 & echo $!); while :; do printf .; sleep 0.2; done");
  cmd.stdout_text = &text;
  cmd.deadline_seconds = 1;
  EXPECT_TRUE(killed(system_process_starter().run(cmd)));
  const pid_t orphan = static_cast<pid_t>(std::stol(text));
  int status = 0;
  ASSERT_EQ(waitpid(orphan, &status, 0), orphan);
  EXPECT_TRUE(killed(status)) << status;
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_NE(text.find('.'), std::string::npos);  // the trickle was read meanwhile
}

// The watch is asked while the child runs; when it says stop, the child ends
// at once.
TEST(ProcessStarter, WatchIsServedWhileTheChildRunsAndCanStopIt) {
  class CountingWatch final : public ChildWatch {
   public:
    int calls = 0;
    int stop_after = -1;
    bool keep_waiting() override { return ++calls != stop_after; }
  };
  CountingWatch serve;
  SpawnStarter serving(&serve);
  EXPECT_EQ(serving.run(shell("sleep 1")), 0);
  EXPECT_GE(serve.calls, 1000 / kChildCheckMillis / 2);

  CountingWatch stop;
  stop.stop_after = 3;
  SpawnStarter stopping(&stop);
  EXPECT_TRUE(killed(stopping.run(shell("sleep 30"))));
  EXPECT_EQ(stop.calls, 3);
}

}  // namespace
