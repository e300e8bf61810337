/*
 * Tests ostrel_plugin_decrypt on a fixed three-block ciphertext: key tests split the same phrase
 * bytes in different ways, and length tests check the result, the log line and that nothing beyond
 * the input length is written. The decrypt helper works in a 256-byte buffer and returns exactly
 * as many bytes as the ciphertext has.
 */
#include "protect/ostrel_dec.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "base/hex.h"
#include "protect/test_support.h"

namespace {

// Takes two characters at a time; an odd trailing character is dropped because i + 1 must stay
// below the size.
std::string from_hex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(hex_pair_to_byte(hex.c_str() + i)));
  return out;
}

// Produced with `openssl enc -aes-128-ecb -nopad -K <md5("abcd")>`.
const std::string kPlain = "Sixteen byte blkSixteen byte blk0123456789abcdef";
// The first two cipher blocks are identical, as are the first two plain blocks, since each block
// is decrypted on its own.
const std::string kCipher = from_hex(
    "bc94106f361e0345b4994fb944b30644bc94106f361e0345b4994fb944b30644"
    "36e8838fb4daea847694601531879cef");

std::string decrypt(LogSink &log, const char *pass, const char *fixed, const std::string &cipher,
                    int *rc) {
  std::array<unsigned char, 256> out{};
  *rc = ostrel_plugin_decrypt(
      log, pass, static_cast<int>(std::strlen(pass)), fixed, static_cast<int>(std::strlen(fixed)),
      reinterpret_cast<const unsigned char *>(cipher.data()), static_cast<int>(cipher.size()),
      out.data(), static_cast<int>(out.size()));
  return std::string(reinterpret_cast<const char *>(out.data()), cipher.size());
}

TEST(OstrelPluginDecrypt, KeyIsDigestOfFixedPhraseThenPassPhrase) {
  protect_test::LogCapture log;
  int rc = -1;
  // Only the joined bytes matter, fixed phrase first.
  EXPECT_EQ(decrypt(log, "cd", "ab", kCipher, &rc), kPlain);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(decrypt(log, "d", "abc", kCipher, &rc), kPlain);
  EXPECT_EQ(rc, 0);
  // Swapping the phrases joins "cd" before "ab", a different digest and so a different key.
  EXPECT_NE(decrypt(log, "ab", "cd", kCipher, &rc), kPlain);
  EXPECT_TRUE(log.lines.empty());
}

TEST(OstrelPluginDecrypt, RefusesLengthsThatAreNotWholeBlocks) {
  struct Case {
    int in_len;
    int out_cap;
    int want;
    const char *log;
  } cases[] = {
      {48, 256, 0, nullptr},
      {0, 256, 0, nullptr},
      {48, 48, 0, nullptr},
      {47, 256, -1, "ostrel_plugin_decrypt ostrel_dec 36 --- in 47 and out 256 is mutiple 16\r\n"},
      {48, 250, -1, "ostrel_plugin_decrypt ostrel_dec 36 --- in 48 and out 250 is mutiple 16\r\n"},
      // An output smaller than the input would be overrun.
      {48, 32, -1, "ostrel_plugin_decrypt ostrel_dec 36 --- in 48 and out 32 is mutiple 16\r\n"},
  };
  for (const Case &c : cases) {
    protect_test::LogCapture log;
    // Sixteen spare bytes past the largest out_cap let the scan below catch a write beyond 256.
    std::array<unsigned char, 256 + 16> out{};
    out.fill(0xAA);
    const int rc = ostrel_plugin_decrypt(log, "cd", 2, "ab", 2,
                                         reinterpret_cast<const unsigned char *>(kCipher.data()),
                                         c.in_len, out.data(), c.out_cap);
    EXPECT_EQ(rc, c.want) << c.in_len << "/" << c.out_cap;
    // On refusal the final scan starts at 0, so the whole buffer must stay untouched; on success
    // it starts at in_len.
    if (c.log == nullptr) {
      EXPECT_TRUE(log.lines.empty());
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), c.in_len),
                kPlain.substr(0, c.in_len));
    } else {
      ASSERT_EQ(log.lines.size(), 1u);
      EXPECT_EQ(log.lines[0], c.log);
    }
    // Nothing is written past the ciphertext's length.
    for (size_t i = static_cast<size_t>(c.want == 0 ? c.in_len : 0); i < out.size(); ++i)
      ASSERT_EQ(out[i], 0xAA) << i;
  }
}

}  // namespace
