#include "update/process_starter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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

}  // namespace
