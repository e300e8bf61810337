/*
 * Table-driven tests of the hex helpers, each failing case printing its input, and a size test
 * that writes a five-byte and an empty file in a scratch directory and probes a name never
 * written.
 */
#include "protect/hexutil.h"

#include <gtest/gtest.h>

#include "protect/test_support.h"

namespace {

TEST(HexIsValid, AcceptsOnlyHexDigitsWithinCount) {
  struct Case {
    const char *text;
    int count;
    int want;
  } cases[] = {
      {"0123456789", 10, 1}, {"abcdefABCDEF", 12, 1}, {"aBcD", 4, 1},
      {"", 0, 1},             // nothing to test
      {"12g4", 4, 0},         {"12G4", 4, 0}, {"12 4", 4, 0}, {"12\n4", 4, 0},
      {"1234xyz", 4, 1},      // only the first count characters count
      {"-1", 2, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(hex_is_valid(c.text, c.count), c.want) << c.text << "/" << c.count;
}

TEST(HexPairToByte, DecodesHighNibbleFirstAndSkipsNonHex) {
  struct Case {
    const char *text;
    int want;
  } cases[] = {
      {"00", 0x00}, {"ff", 0xff}, {"FF", 0xff}, {"Fa", 0xfa}, {"a0", 0xa0}, {"09", 0x09}, {"7e", 0x7e},
      // A non-hex character neither shifts nor adds.
      {"1G", 0x01}, {"G1", 0x01}, {"GG", 0x00}, {"f ", 0x0f},
  };
  // "f " gives 0x0f: the trailing space adds nothing, so f is never shifted into the high nibble.
  for (const Case &c : cases) EXPECT_EQ(hex_pair_to_byte(c.text), c.want) << c.text;
}

TEST(FileSizeOf, ReportsSizeOrMinusOne) {
  protect_test::ScratchDir dir;
  protect_test::write_file(dir.file("five"), "12345");
  protect_test::write_file(dir.file("empty"), "");
  EXPECT_EQ(file_size_of(dir.file("five").c_str()), 5);
  EXPECT_EQ(file_size_of(dir.file("empty").c_str()), 0);
  // stat fails on the missing name, which must give -1 and not the 0 of the empty file.
  EXPECT_EQ(file_size_of(dir.file("missing").c_str()), -1);
}

}  // namespace
