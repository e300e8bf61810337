#include "base/hex.h"

#include <gtest/gtest.h>

namespace {

TEST(HexIsValid, AcceptsOnlyHexDigitsWithinCount) {
  struct Case {
    const char *text;
    int count;
    int want;
  } cases[] = {
      {"0123456789", 10, 1}, {"abcdefABCDEF", 12, 1},
      {"aBcD", 4, 1},        {"", 0, 1},  // nothing to test
      {"12g4", 4, 0},        {"12G4", 4, 0},
      {"12 4", 4, 0},        {"12\n4", 4, 0},
      {"1234xyz", 4, 1},  // only the first count characters count
      {"-1", 2, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(hex_is_valid(c.text, c.count), c.want) << c.text << "/" << c.count;
}

TEST(HexPairToByte, DecodesHighNibbleFirstAndSkipsNonHex) {
  struct Case {
    const char *text;
    int want;
  } cases[] = {
      {"00", 0x00},
      {"ff", 0xff},
      {"FF", 0xff},
      {"Fa", 0xfa},
      {"a0", 0xa0},
      {"09", 0x09},
      {"7e", 0x7e},
      // A non-hex character neither shifts nor adds.
      {"1G", 0x01},
      {"G1", 0x01},
      {"GG", 0x00},
      {"f ", 0x0f},
  };
  for (const Case &c : cases) EXPECT_EQ(hex_pair_to_byte(c.text), c.want) << c.text;
}

// The one-pass decoder must agree with the two helpers it stands for, on
// every character (high bit set included) in either position.
TEST(HexDecodeValid, AgreesWithIsValidAndPairToByte) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const char text[2] = {static_cast<char>(a), static_cast<char>(b)};
      unsigned char out = 0;
      const int valid = hex_decode_valid(text, 2, &out);
      ASSERT_EQ(valid, hex_is_valid(text, 2)) << a << "/" << b;
      if (valid == 1) {
        ASSERT_EQ(out, hex_pair_to_byte(text)) << a << "/" << b;
      }
    }
  }
  struct Case {
    const char *text;
    int count;
    int want;
  } cases[] = {
      {"00ff7Ea0", 8, 1},
      {"", 0, 1},
      {"00ff7Ea0zz", 8, 1},  // only the first count
                             // characters count
      {"00ff7Eg0", 8, 0},
      {"g0ff7Ea0", 8, 0},
      {"00ff7Ea ", 8, 0},
      {"abc", 3, 1},
      {"abx", 3, 0},  // an odd last character is tested, not decoded
  };
  for (const Case &c : cases) {
    unsigned char out[8] = {};
    EXPECT_EQ(hex_decode_valid(c.text, c.count, out), c.want) << c.text;
    EXPECT_EQ(hex_is_valid(c.text, c.count), c.want) << c.text;
  }
  unsigned char out[4] = {};
  ASSERT_EQ(hex_decode_valid("00ff7Ea0", 8, out), 1);
  EXPECT_EQ(out[0], 0x00);
  EXPECT_EQ(out[1], 0xff);
  EXPECT_EQ(out[2], 0x7e);
  EXPECT_EQ(out[3], 0xa0);
}

}  // namespace
