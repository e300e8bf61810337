#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "base/test_support.h"

namespace {

TEST(FileSizeOf, ReportsSizeOrMinusOne) {
  base_test::ScratchDir dir;
  base_test::write_file(dir.file("five"), "12345");
  base_test::write_file(dir.file("empty"), "");
  EXPECT_EQ(file_size_of(dir.file("five").c_str()), 5);
  EXPECT_EQ(file_size_of(dir.file("empty").c_str()), 0);
  EXPECT_EQ(file_size_of(dir.file("missing").c_str()), -1);
}

TEST(FileExists, AnyKindOfEntryCounts) {
  base_test::ScratchDir dir;
  base_test::write_file(dir.file("plain"), "x");
  EXPECT_TRUE(file_exists(dir.file("plain").c_str()));
  EXPECT_TRUE(file_exists(dir.file("").c_str()));  // the dir itself
  EXPECT_FALSE(file_exists(dir.file("missing").c_str()));
}

// fread's answer on a descriptor: everything asked for, short only at the
// end of the file, and a read error told apart from the end.
TEST(ReadFull, ShortOnlyAtTheEndAndErrorsToldApart) {
  base_test::ScratchDir dir;
  const std::string text(70000, 'x');  // more than one read may hand over
  base_test::write_file(dir.file("text"), text);
  struct Case {
    std::string path;
    size_t ask;
    size_t got;
    bool failed;
  } cases[] = {
      {dir.file("text"), 100, 100, false},
      {dir.file("text"), text.size(), text.size(), false},
      {dir.file("text"), text.size() + 10, text.size(), false},
      {dir.path(), 10, 0, true},  // a directory opens but does not read
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.ask));
    FdHandle fd(open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    std::string buf(c.ask, '\0');
    bool failed = !c.failed;
    EXPECT_EQ(read_full(fd.get(), buf.data(), c.ask, &failed), c.got);
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(buf.substr(0, c.got), text.substr(0, c.got));
  }
}

}  // namespace
