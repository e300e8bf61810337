// Signature files of update archives and the recovery of their signed
// payload, through one whole fetch-and-verify attempt of the update job with
// the downloads answered from the input.
//
// Input: first byte selects the form.  Even: the rest is the signature file
// and, after the separator "\n@@\n", the archive; checked against the key
// built into the daemon, so no such input may ever be accepted.  Odd: the
// rest up to the separator is a payload that the target signs with a key of
// its own (handed to the verifier in place of the built-in one), the rest
// is the archive; with bit 1 set the payload's first 32 characters are
// replaced by the archive's real digest, so the version checks and the
// success path are reached too.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "base/daemon_settings.h"
#include "protect/signature.h"
#include "protect/update_key.h"
#include "update/process_starter.h"
#include "update/update_job.h"

namespace {

constexpr std::string_view kSeparator = "\n@@\n";
constexpr size_t kBlockBytes = 128;  // 1024-bit key
constexpr size_t kPayloadMax = 117;  // PKCS#1 v1.5 type 1 room in one block

struct PkeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};

std::string hex(const unsigned char *p, size_t n, bool upper = false) {
  const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string md5_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return hex(md, len);
}

// The 16 bytes a signed digest text stands for, read the way the archive
// check reads it (it does not test the text for hex first): per pair, a hex
// digit of either case shifts in its value, any other character is passed
// over.  Only the key holder can sign such a text, so "x1" for 01 is theirs
// to write.
std::string signed_digest_bytes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size() && out.size() < 16; i += 2) {
    unsigned value = 0;
    for (const char c : text.substr(i, 2)) {
      if (c >= '0' && c <= '9')
        value = value * 16 + static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value = value * 16 + static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value = value * 16 + static_cast<unsigned>(c - 'A' + 10);
    }
    out += static_cast<char>(value & 0xff);
  }
  return out;
}

std::string md5_bytes(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char *>(md), len);
}

// The signing side: one key pair per process.
class Signer {
 public:
  Signer() {
    key_.reset(EVP_RSA_gen(1024));
    FUZZ_CHECK(key_ != nullptr);
    unsigned char *der = nullptr;
    const int len = i2d_PublicKey(key_.get(), &der);  // RSAPublicKey
    FUZZ_CHECK(len > 0);
    public_der_.assign(der, der + len);
    OPENSSL_free(der);
  }
  const std::vector<unsigned char> &public_der() const { return public_der_; }
  std::string sign(std::string_view payload) const {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
    FUZZ_CHECK(ctx && EVP_PKEY_sign_init(ctx.get()) == 1);
    FUZZ_CHECK(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1);
    unsigned char block[kBlockBytes];
    size_t len = sizeof block;
    FUZZ_CHECK(EVP_PKEY_sign(ctx.get(), block, &len,
                             reinterpret_cast<const unsigned char *>(payload.data()),
                             payload.size()) == 1);
    FUZZ_CHECK(len == kBlockBytes);
    return hex(block, len);
  }

 private:
  std::unique_ptr<EVP_PKEY, PkeyFree> key_;
  std::vector<unsigned char> public_der_;
};

const Signer &signer() {
  static Signer s;
  return s;
}

// Answers the two downloads from the input.
class ServedFiles final : public ProcessStarter {
 public:
  std::string_view sig, archive;
  int runs = 0;
  int run(const ChildCommand &cmd) override {
    ++runs;
    FUZZ_CHECK(cmd.program == "wget" && !cmd.args.empty());
    const std::string &url = cmd.args.back();
    const bool is_sig = url.size() >= 4 && url.compare(url.size() - 4, 4, ".sig") == 0;
    const std::string_view body = is_sig ? sig : archive;
    if (cmd.stdout_fd >= 0 && !body.empty())
      FUZZ_CHECK(::write(cmd.stdout_fd, body.data(), body.size()) ==
                 static_cast<ssize_t>(body.size()));
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  DaemonSettings settings;
  settings.key_staging_path = fuzz::scratch_path("rsa_public.key");
  const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  std::string_view head, tail;
  fuzz::split(rest, kSeparator, &head, &tail);

  ServedFiles served;
  served.archive = tail;
  std::string sig_text;
  std::string payload;
  const bool own_key = (data[0] & 1) != 0;
  if (own_key) {
    payload.assign(head.substr(0, kPayloadMax));
    if ((data[0] & 2) != 0) {
      const std::string digest = md5_hex(tail);
      payload.replace(0, std::min(payload.size(), digest.size()), digest);
    }
    // The digest hint is not signed and never compared: any hex will do.
    sig_text = std::string(32, '0') + signer().sign(payload);
    settings.verification_key = signer().public_der();
    served.sig = sig_text;
  } else {
    settings.verification_key = built_in_update_key();
    served.sig = head;
  }
  fuzz::NoWaitClock clock;
  SystemRandomness random;
  UpdateJob job(settings, clock, random, served, fuzz::quiet_log(),
                [] { fuzz::fail("a verification alone never loads a library"); });

  const std::string dir = fuzz::scratch_dir();
  const std::string archive_path = dir + "/QUILLET-FEATURE-LIB0.tgz";
  const int result = job.feature_update(dir.c_str(), 0, "QUILLET-FEATURE-LIB0.tgz", "1.0.0.0",
                                        "198.51.100.1", "80", nullptr, nullptr, nullptr, nullptr);
  FUZZ_CHECK(result >= 0 && result <= 10);
  // Nothing but a block made with the verification key is ever accepted,
  // and only for the archive whose digest it carries.
  if (!own_key) FUZZ_CHECK(result != 0);
  if (result == 0) {
    FUZZ_CHECK(served.runs == 2);
    FUZZ_CHECK(payload.size() >= 32);
    FUZZ_CHECK(md5_bytes(tail) == signed_digest_bytes(std::string_view(payload).substr(0, 32)));
  }
  ::unlink(archive_path.c_str());
  ::unlink((archive_path + ".sig").c_str());

  // The version texts on their own, as the settings and payload give them.
  const std::string a(head.substr(0, 40)), b(tail.substr(0, 40));
  // Between valid texts "later" is a strict order: never both ways, never
  // a text against itself.
  const bool later = version_is_later(a.c_str(), b.c_str()) == 0;
  const bool earlier = version_is_later(b.c_str(), a.c_str()) == 0;
  if (version_is_valid(a.c_str()) == 0 && version_is_valid(b.c_str()) == 0) {
    FUZZ_CHECK(!(later && earlier));
    FUZZ_CHECK(version_is_later(a.c_str(), a.c_str()) != 0);
  }
  return 0;
}
