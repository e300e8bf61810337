#include "base/file.h"

#include <gtest/gtest.h>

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

}  // namespace
