// The one fixture of every test that opens signature files: the daemon's
// checks in protect/signature.h, the update job, and the signing tool.  A
// scratch dir with the key staging file, the test server key as the
// verification key, and a log that keeps every line.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "protect/signature.h"
#include "protect/test_rsa_keys.h"
#include "protect/test_support.h"

namespace sign_test {

// The signature file as the signing tool writes it: the archive's MD5 as
// an unsigned hint, then the block over MD5 and version.
inline std::string signature_file(const std::string &archive, const std::string &version,
                                  const KeyPair &key = server_key()) {
  return md5_hex(archive) + key.sign_hex(md5_hex(archive) + version);
}

class SignatureFixture : public ::testing::Test {
 protected:
  // What the checks verify with: the current key, staged in the scratch dir.
  SignatureKey key() const { return {der_, staging_.c_str()}; }
  void use_key(std::vector<unsigned char> der) { der_ = std::move(der); }
  // Whether anything (a file, a link, a dir) is left at the staging name.
  bool staging_exists() const {
    struct stat st {};
    return lstat(staging_.c_str(), &st) == 0;
  }

  protect_test::ScratchDir dir_;
  std::string staging_ = dir_.file(".rsa_public.key");
  std::vector<unsigned char> der_ = server_key().public_der();
  protect_test::LogCapture log_;
};

}  // namespace sign_test
