/*
 * Checks that make_signature_file produces signature text the update daemon would accept, and that
 * it refuses what the daemon would refuse. Each test gets a fresh key file written from
 * server_key() and an archive of fixed bytes on disk. expect_accepted repeats the daemon's checks
 * in order: the length, the hex form, an MD5 prefix that must match the archive, a decrypted
 * payload that must carry the version, and archive_digest_check on that payload. The last test
 * runs the built program through the shell and checks its output files and exit codes.
 */
#include "sign.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/hex.h"
#include "protect/signature_test_fixture.h"

namespace {

using protect_test::read_file;
using protect_test::write_file;
using sign_test::KeyPair;
using sign_test::md5_hex;
using sign_test::server_key;

class LibsignTest : public sign_test::SignatureFixture {
 protected:
  // The key is written to a PEM file and read back, so the library calls here and the program's -k
  // option in the shell test use the same key file.
  void SetUp() override {
    key_path_ = dir_.file("private.pem");
    server_key().write_private_pem(key_path_);
    key_ = read_private_key(key_path_.c_str());
    ASSERT_NE(key_, nullptr);
    // The archive is rewritten before every test, so each test starts from the same 5003 bytes.
    write_file(archive_, archive_bytes_);
  }
  void TearDown() override { EVP_PKEY_free(key_); }
  // The daemon's own checks, in the update job's order.
  void expect_accepted(const std::string &sig, const std::string &version) {
    // 288 characters is a 32-character MD5 hex prefix followed by the 256 characters that are
    // given to ostrel_sign_decrypt.
    ASSERT_EQ(sig.size(), 288u);
    EXPECT_EQ(hex_is_valid(sig.c_str(), 288), 1);
    EXPECT_EQ(sig.substr(0, 32), md5_hex(archive_bytes_));
    // The buffer is one byte longer than the 129 allowed in cap, so the terminator written at
    // payload[cap] after decryption always stays inside it.
    unsigned char payload[130] = {};
    int cap = 129;
    ASSERT_EQ(ostrel_sign_decrypt(log_, key(), sig.c_str() + 32, 256, payload, &cap), 0);
    payload[cap] = 0;
    // The version text begins 32 bytes into the payload and ends at the terminator added above.
    EXPECT_STREQ(reinterpret_cast<char *>(payload) + 32, version.c_str());
    EXPECT_EQ(archive_digest_check(log_, archive_.c_str(), reinterpret_cast<char *>(payload)), 0);
  }

  std::string key_path_;
  std::string archive_ = dir_.file("QUILLET-FEATURE-LIB0.tgz");
  std::string archive_bytes_ = std::string(5000, 'z') + "end";
  EVP_PKEY *key_ = nullptr;
};

TEST_F(LibsignTest, SignatureFilesPassTheDaemonsChecks) {
  // The three versions include the highest accepted parts (99) and an all-zero leading group.
  for (const char *version : {"1.2.3.4", "99.99.99.99", "0.0.0.1"}) {
    std::string sig;
    std::string err;
    ASSERT_TRUE(make_signature_file(key_, archive_.c_str(), version, &sig, &err)) << err;
    expect_accepted(sig, version);
  }
  // No signing or checking step may write to the fixture's log when it succeeds.
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(LibsignTest, RefusesWhatTheDaemonWouldRefuse) {
  const struct {
    const char *version;
    const char *archive;
    std::string error_part;
  } cases[] = {
      {"1.0.0.100", archive_.c_str(), "version"},
      {"1.2.3", archive_.c_str(), "version"},
      {"01.02.03.04.0005", archive_.c_str(), "version"},  // 16 characters
      {"1.2.3.4", "/no/such/archive", "cannot open archive"},
  };
  for (const auto &c : cases) {
    std::string sig;
    std::string err;
    EXPECT_FALSE(make_signature_file(key_, c.archive, c.version, &sig, &err)) << c.version;
    // Only a fragment of each error is required, so the wording around it can change.
    EXPECT_NE(err.find(c.error_part), std::string::npos) << err;
  }
  // A valid RSA key of the wrong size must fail with this exact message.
  const KeyPair big(2048);
  const std::string big_path = dir_.file("big.pem");
  big.write_private_pem(big_path);
  EVP_PKEY *big_key = read_private_key(big_path.c_str());
  std::string sig;
  std::string err;
  EXPECT_FALSE(make_signature_file(big_key, archive_.c_str(), "1.2.3.4", &sig, &err));
  EXPECT_EQ(err, "the key must be a 1024-bit RSA private key");
  EVP_PKEY_free(big_key);
}

TEST_F(LibsignTest, ProgramWritesTheFileBesideTheArchive) {
  // Without -o the program writes ARCHIVE.sig next to the archive; every path is single-quoted for
  // the shell.
  const std::string cmd = std::string(LIBSIGN_RUNNER "'") + LIBSIGN_PROGRAM + "' -k '" + key_path_ +
                          "' -a '" + archive_ + "' -v 2.0.0.0 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  expect_accepted(read_file(archive_ + ".sig"), "2.0.0.0");

  const std::string out = dir_.file("other.sig");
  const std::string cmd2 = std::string(LIBSIGN_RUNNER "'") + LIBSIGN_PROGRAM + "' -k '" +
                           key_path_ + "' -a '" + archive_ + "' -v 2.0.0.1 -o '" + out +
                           "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd2.c_str()), 0);
  expect_accepted(read_file(out), "2.0.0.1");

  // Leaving out -a and -v is a usage error, so the exit status is 2.
  const int bad = std::system(
      (std::string(LIBSIGN_RUNNER "'") + LIBSIGN_PROGRAM + "' -k '" + key_path_ + "' 2>/dev/null")
          .c_str());
  EXPECT_EQ(WEXITSTATUS(bad), 2);
  // Giving the archive as the key file is a refusal with exit status 1, not a usage error.
  const int refused = std::system((std::string(LIBSIGN_RUNNER "'") + LIBSIGN_PROGRAM + "' -k '" +
                                   archive_ + "' -a '" + archive_ + "' -v 1.2.3.4 2>/dev/null")
                                      .c_str());
  EXPECT_EQ(WEXITSTATUS(refused), 1);
}

}  // namespace
