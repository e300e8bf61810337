/*
 * Tests the signature-file checks: reading a signature file, recovering the signed payload from
 * its block, matching an archive's MD5 against a digest text, and reading and ordering version
 * texts. Each fixture test gets a scratch dir with the key staging name, the test server key as
 * verification key, and a log capture whose lines the tests compare exactly. Blocks are made with
 * OpenSSL directly, so a passing recovery does not depend on the code under test agreeing with
 * itself.
 */
#include "protect/signature.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protect/signature_test_fixture.h"

namespace {

using protect_test::read_file;
using protect_test::write_file;
using sign_test::KeyPair;
using sign_test::md5_hex;
using sign_test::server_key;

class SignatureTest : public sign_test::SignatureFixture {
 protected:
  // Runs the recovery as the update job does: zeroed 129-byte output.
  int recover(const std::string &block, std::string *payload = nullptr) {
    unsigned char out[129] = {};
    // cap goes in as the buffer size and comes back as the payload length on success.
    int cap = sizeof out;
    const int rc =
        ostrel_sign_decrypt(log_, key(), block.c_str(), static_cast<int>(block.size()), out, &cap);
    if (rc == 0 && payload != nullptr)
      payload->assign(reinterpret_cast<char *>(out), static_cast<size_t>(cap));
    return rc;
  }
};

TEST_F(SignatureTest, ReadsFilesBelowTheCapacity) {
  const struct {
    size_t size;
    int expect;
  } cases[] = {{288, 288}, {289, 289}, {0, 0}, {299, 299}, {300, -1}, {400, -1}};
  for (const auto &c : cases) {
    const std::string path = dir_.file("f.sig");
    write_file(path, std::string(c.size, 'a'));
    char buf[300];
    log_.lines.clear();
    EXPECT_EQ(sig_file_read(log_, path.c_str(), buf, sizeof buf), c.expect) << c.size;
    if (c.expect < 0) {
      EXPECT_EQ(log_.lines, std::vector<std::string>{"sig file " + path + " size is wrong"});
    } else {
      EXPECT_TRUE(log_.lines.empty());
      EXPECT_EQ(std::string(buf, c.size), std::string(c.size, 'a'));
    }
  }
}

TEST_F(SignatureTest, MissingSignatureFileIsLogged) {
  char buf[300];
  const std::string path = dir_.file("none.sig");
  EXPECT_EQ(sig_file_read(log_, path.c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(log_.lines, std::vector<std::string>{"sig file " + path + " does not exist"});
}

TEST_F(SignatureTest, RecoversTheSignedPayloadAndRemovesTheStagingFile) {
  for (const std::string &payload :
       {md5_hex("x") + "1.2.3.4", std::string(117, 'p'), std::string("a")}) {
    std::string got;
    ASSERT_EQ(recover(server_key().sign_hex(payload), &got), 0) << payload.size();
    EXPECT_EQ(got, payload);
    // The staging file is removed after a successful recovery too.
    EXPECT_FALSE(staging_exists());
  }
  // Upper-case digits decode the same block.
  std::string block = server_key().sign_hex("abc");
  for (char &c : block) c = static_cast<char>(toupper(c));
  std::string got;
  EXPECT_EQ(recover(block, &got), 0);
  EXPECT_EQ(got, "abc");
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(SignatureTest, UsesExponent65537WhateverTheKeyBlockSays) {
  // Same modulus, exponent 3 in the key block; recovery still succeeds because the exponent given
  // in the block is not used.
  use_key(server_key().public_der_with_exponent(3));
  std::string got;
  ASSERT_EQ(recover(server_key().sign_hex("payload"), &got), 0);
  EXPECT_EQ(got, "payload");
}

TEST_F(SignatureTest, RefusesBlocksThatDoNotVerify) {
  const std::string good = server_key().sign_hex(md5_hex("archive") + "2.0.0.0");
  std::vector<std::string> bad;
  for (size_t pos : {size_t{0}, size_t{1}, size_t{100}, size_t{255}}) {
    std::string b = good;
    // Flipping one hex digit at the first, second, a middle and the last position each spoils the
    // padding check.
    b[pos] = b[pos] == '0' ? '1' : '0';
    bad.push_back(b);
  }
  static const KeyPair other;
  bad.push_back(other.sign_hex(md5_hex("archive") + "2.0.0.0"));
  // A block made without padding: the raw private-key operation.
  std::string raw(128, 'r');
  raw[0] = 0;
  bad.push_back(server_key().sign_hex(raw, RSA_NO_PADDING));
  for (const std::string &b : bad) {
    log_.lines.clear();
    EXPECT_EQ(recover(b), -1);
    // Every kind of refusal gives this same single log line.
    EXPECT_EQ(log_.lines, std::vector<std::string>{"failed to RSA_public_decrypt\n"});
    EXPECT_FALSE(staging_exists());
  }
}

TEST_F(SignatureTest, RefusesWrongLengthsAndSmallBuffers) {
  const std::string good = server_key().sign_hex("v");
  unsigned char out[200] = {};
  int cap = 129;
  // 258 and 254 characters are both refused with the same message.
  EXPECT_EQ(ostrel_sign_decrypt(log_, key(), (good + "00").c_str(), 258, out, &cap), -1);
  EXPECT_EQ(ostrel_sign_decrypt(log_, key(), good.c_str(), 254, out, &cap), -1);
  // The output must be larger than 128 bytes, so exactly 128 is refused.
  cap = 128;
  EXPECT_EQ(ostrel_sign_decrypt(log_, key(), good.c_str(), 256, out, &cap), -1);
  EXPECT_EQ(log_.lines,
            (std::vector<std::string>{"max cipher size 256\r\n", "max cipher size 256\r\n",
                                      "small buffer 128\r\n"}));
  // 257 characters still count as 128 bytes.
  cap = 129;
  // The 257th character is ignored; cap comes back as 1, the length of "v".
  EXPECT_EQ(ostrel_sign_decrypt(log_, key(), (good + "0").c_str(), 257, out, &cap), 0);
  EXPECT_EQ(cap, 1);
}

TEST_F(SignatureTest, BadKeyBlockIsReportedAndCleanedUp) {
  // Only a PKCS#1 RSAPublicKey block is a key block; the same key wrapped as
  // SubjectPublicKeyInfo is not, and settings without a key open nothing.
  for (const auto &der : {std::vector<unsigned char>(140, 0x30), server_key().public_spki_der(),
                          std::vector<unsigned char>{}}) {
    // A block of 140 bytes of 0x30, the SPKI form and an empty block all fail to decode, and each
    // still leaves no staging file behind.
    use_key(der);
    log_.lines.clear();
    EXPECT_EQ(recover(server_key().sign_hex("v")), -1);
    EXPECT_EQ(log_.lines,
              std::vector<std::string>{"failed to d2i_RSAPublicKey_bio " + staging_ + "\r\n"});
    EXPECT_FALSE(staging_exists());
  }
}

TEST_F(SignatureTest, PlantedLinkAtTheStagingNameIsNotFollowed) {
  const std::string victim = dir_.file("victim");
  write_file(victim, "precious");
  chmod(victim.c_str(), 0644);
  // The staging name already points to another file; recovery works and the file it points to
  // keeps its content.
  ASSERT_EQ(symlink(victim.c_str(), staging_.c_str()), 0);
  std::string got;
  EXPECT_EQ(recover(server_key().sign_hex("ok"), &got), 0);
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(staging_exists());
}

TEST_F(SignatureTest, StagingFileThatCannotBeMadeIsPrintedOnStdout) {
  // With a directory at the staging name the staging file cannot be opened; this message goes to
  // stdout, and nothing is logged.
  ASSERT_EQ(mkdir(staging_.c_str(), 0700), 0);  // cannot be removed by unlink
  testing::internal::CaptureStdout();
  EXPECT_EQ(recover(server_key().sign_hex("ok")), -1);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to fopen " + staging_ + "\r\n");
  EXPECT_TRUE(log_.lines.empty());
  rmdir(staging_.c_str());
}

TEST_F(SignatureTest, ArchiveDigestCheck) {
  const std::string archive = dir_.file("lib.tgz");
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>(i * 7);
  const struct {
    std::string data;
    std::string digest;
    bool ok;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", true},
      {content, md5_hex(content), true},
      {content, md5_hex(content, true), true},
      {content.substr(0, 4096), md5_hex(content.substr(0, 4096)), true},
      {content + "x", md5_hex(content), false},
      {content, md5_hex(content).substr(0, 31) + "0", md5_hex(content).back() == '0'},
  };
  for (const auto &c : cases) {
    write_file(archive, c.data);
    log_.lines.clear();
    EXPECT_EQ(archive_digest_check(log_, archive.c_str(), c.digest.c_str()), c.ok ? 0 : -1)
        << c.data.size();
    if (!c.ok) {
      EXPECT_EQ(log_.lines, std::vector<std::string>{"in_file " + archive +
                                                     "'s content cannot be altered\r\n"});
    }
  }
}

TEST_F(SignatureTest, ArchiveDigestCheckFailures) {
  const std::string missing = dir_.file("missing.tgz");
  EXPECT_EQ(archive_digest_check(log_, missing.c_str(), "d41d8cd98f00b204e9800998ecf8427e"), -1);
  const std::string big = dir_.file("big.tgz");
  write_file(big, "");
  // 209715201 bytes is one byte over 200 MiB and is refused as too large.
  ASSERT_EQ(truncate(big.c_str(), 209715201), 0);  // sparse, costs no space
  EXPECT_EQ(archive_digest_check(log_, big.c_str(), "d41d8cd98f00b204e9800998ecf8427e"), -1);
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"in_file " + missing + " does not exist\r\n",
                                                  "in_file " + big + " is too large\r\n"}));
}

TEST(VersionText, Validity) {
  const struct {
    const char *text;
    int expect;
  } cases[] = {
      {"1.2.3.4", 0},     {"01.02.03.04", 0}, {"1.2.3.4.5", 0},    {"0.0.0.0", 0},
      {"99.99.99.99", 0}, {" 1. 2.+3.4", 0},  {"1.2.3.4,rest", 0}, {"1.0.0.100", -1},
      {"1.2.3", -1},      {"", -1},           {"1.2.3.-1", -1},    {"a.b.c.d", -1},
      {"1 .2.3.4", -1},   {"1..2.3.4", -1},   {"1.2.3.+", -1},     {"1.2.3.4294967297", -1},
      {"1.2-3.4", -1},    {"-0.0.0.0", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(version_is_valid(c.text), c.expect) << c.text;
}

TEST(VersionText, Order) {
  const struct {
    const char *current;
    const char *remote;
    int expect;
  } cases[] = {
      {"1.2.3.9", "1.2.3.10", 0},   {"1.2.3.10", "1.2.3.9", -1},    {"1.2.3.4", "1.2.3.4", -1},
      {"1.99.99.99", "2.0.0.0", 0}, {"1.2.3.4", "01.02.03.04", -1}, {"1.2.3.4", "1.2.3.4.5", -1},
      {"1.2.3.4", "1.2.3.5.0", 0},  {"garbage", "0.0.0.0", 0},      {"1.2.3.4", "1.2.3", -1},
      {"2.0.0.0", "1.9.9.9", -1},   {"0.0.0.0", "0.0.0.1", 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(version_is_later(c.current, c.remote), c.expect) << c.current << " " << c.remote;
}

}  // namespace
