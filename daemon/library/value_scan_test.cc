/*
 * Table-driven checks of the integer readers. text_to_int is checked for atoi-like reading, for
 * saturation at both 32-bit limits and for a length limit. scan_ints is checked for stopping where
 * sscanf would. times_1024 is checked for wrapping in 32 bits.
 */
#include "library/value_scan.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

// The limit cases sit on both sides of each bound: "2147483648" is one past INT32_MAX and reads as
// INT32_MAX, while "-2147483648" reads exactly as INT32_MIN.
TEST(TextToInt, ReadsLikeAtoiAndSaturatesHugeValues) {
  struct Case {
    const char *text;
    int32_t want;
  } cases[] = {
      {"12", 12},
      {"  -7x", -7},
      {"+5", 5},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"\t42", 42},
      {"12,13", 12},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999999", INT32_MAX},
      {"-99999999999999999999999", INT32_MIN},
  };
  for (const auto &c : cases) EXPECT_EQ(text_to_int(c.text), c.want) << c.text;
  // A length limit stops the number like the end of the text would.
  EXPECT_EQ(text_to_int("12345", 3), 123);
}

TEST(ScanInts, StopsAtTheFirstMismatchLikeSscanf) {
  struct Case {
    const char *text;
    const char *format;
    int stored;
    int32_t a, b;  // values after the scan, both start at -1
  } cases[] = {
      {"5", "%d", 1, 5, -1},
      {"abc", "%d", 0, -1, -1},
      {"  12abc", "%d", 1, 12, -1},
      {"3-9", "%d-%d", 2, 3, 9},
      {"3", "%d-%d", 1, 3, -1},
      {"3-x", "%d-%d", 1, 3, -1},
      {"3--9", "%d-%d", 2, 3, -9},
      {"3 - 9", "%d-%d", 1, 3, -1},  // a literal dash does not skip blanks
      {"- 4", "%d", 0, -1, -1},
      {"60:80", "%d:%d", 2, 60, 80},
      {"99999999999-1", "%d-%d", 2, INT32_MAX, 1},
  };
  for (const auto &c : cases) {
    // Both outputs start at -1, so an output scan_ints never stored still shows as -1 in the
    // expected values.
    int32_t a = -1, b = -1;
    int32_t *outs[] = {&a, &b};
    EXPECT_EQ(scan_ints(c.text, c.format, outs, 2), c.stored) << c.text;
    EXPECT_EQ(a, c.a) << c.text;
    EXPECT_EQ(b, c.b) << c.text;
  }
}

TEST(Times1024, WrapsInsteadOfOverflowing) {
  // 2 << 10 = 2048 and 1024 << 10 = 1048576, the ordinary cases before the wrapping ones.
  EXPECT_EQ(times_1024(2), 2048);
  EXPECT_EQ(times_1024(1024), 1048576);
  EXPECT_EQ(times_1024(-1), -1024);
  EXPECT_EQ(times_1024(INT32_MAX), -1024);  // 0x7fffffff << 10 in 32 bits
  EXPECT_EQ(times_1024(4194304), 0);        // 2^22 << 10 = 2^32
}

}  // namespace
