#include "protect/signature.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/file.h"
#include "base/hex.h"

namespace {

constexpr int kBlockBytes = 128;  // 1024-bit RSA
constexpr int kBlockChars = 2 * kBlockBytes;
constexpr unsigned long kExponent = 65537;
constexpr off_t kArchiveLimit = 209715200;  // 200 MiB
constexpr size_t kArchiveRead = 4096;

using File = FileHandle;

struct BnFree {
  void operator()(BIGNUM *bn) const { BN_free(bn); }
};
struct BioFree {
  void operator()(BIO *bio) const { BIO_free(bio); }
};
struct PkeyFree {
  void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD *bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamFree {
  void operator()(OSSL_PARAM *params) const { OSSL_PARAM_free(params); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Removes the staging file when the verification is over, on every path.
class StagingFile {
 public:
  explicit StagingFile(const char *path) : path_(path) {}
  StagingFile(const StagingFile &) = delete;
  StagingFile &operator=(const StagingFile &) = delete;
  ~StagingFile() { remove(); }

  // Removes whatever has the name, then creates the file exclusively for the
  // own user: a file or link planted under the name is neither opened nor
  // followed.  The 140-byte key block goes in.  Failures are printed.
  bool create(const unsigned char *der, size_t len) {
    ::unlink(path_);
    const int fd = ::open(path_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::printf("failed to fopen %s\r\n", path_);
      return false;
    }
    created_ = true;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
    size_t done = 0;
    while (done < len) {
      const ssize_t n = ::write(fd, der + done, len - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    if (done != len || !closed) {
      std::printf("failed to fwrite %s\r\n", path_);
      return false;
    }
    return true;
  }

  // Opens the file created above again for reading, as a file BIO; nullptr
  // when it is gone or is no longer the same file.
  BIO *open_bio() const {
    const int fd = ::open(path_, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      ::close(fd);
      return nullptr;
    }
    FILE *fp = ::fdopen(fd, "rb");
    if (fp == nullptr) {
      ::close(fd);
      return nullptr;
    }
    BIO *bio = BIO_new_fp(fp, BIO_CLOSE);
    if (bio == nullptr) std::fclose(fp);
    return bio;
  }

  void remove() {
    if (created_) ::unlink(path_);
    created_ = false;
  }

 private:
  const char *path_;
  bool created_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Decodes one PKCS#1 RSAPublicKey (DER) from bio.  Only that structure is
// taken (not a SubjectPublicKeyInfo), like d2i_RSAPublicKey_bio.
EVP_PKEY *decode_public_key(BIO *bio) {
  std::array<unsigned char, 8192> der{};
  size_t len = 0;
  for (;;) {
    const int n = BIO_read(bio, der.data() + len, static_cast<int>(der.size() - len));
    if (n <= 0) break;
    len += static_cast<size_t>(n);
    if (len == der.size()) return nullptr;  // no 1024-bit key block is this long
  }
  const unsigned char *p = der.data();
  return d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(len));
}

// The same key with its public exponent replaced by e.
EVP_PKEY *with_exponent(EVP_PKEY *key, const BIGNUM *e) {
  BIGNUM *n_raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1) return nullptr;
  std::unique_ptr<BIGNUM, BnFree> n(n_raw);
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return out;
}

// RSA public-key operation with PKCS#1 v1.5 type 1 padding and no digest
// wrapper: the recovered payload's length, or -1.
int recover_payload(EVP_PKEY *key, const unsigned char *block, size_t block_len, unsigned char *out,
                    size_t out_cap) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return -1;
  // The recovered block can be as long as the modulus; out may be shorter.
  std::array<unsigned char, 512> plain{};
  size_t len = plain.size();
  if (EVP_PKEY_verify_recover(ctx.get(), plain.data(), &len, block, block_len) != 1) return -1;
  if (len == 0 || len > out_cap) return -1;
  std::memcpy(out, plain.data(), len);
  return static_cast<int>(len);
}

// Reads one number the way "%d" does: white space, an optional sign, one or
// more digits.  Values beyond int saturate instead of wrapping, so a huge
// number can never pass as a small one.
bool scan_number(const char *&p, int &value) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    if (v < 10000000000LL) v = v * 10 + (*p - '0');
    ++p;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) v = 2147483647LL;
  if (v < -2147483648LL) v = -2147483648LL;
  value = static_cast<int>(v);
  return true;
}

// How many of the four dot-joined numbers could be read (as "%d.%d.%d.%d").
int scan_version(const char *text, int (&num)[4]) {
  const char *p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') return i;
      ++p;
    }
    if (!scan_number(p, num[i])) return i;
  }
  return 4;
}

}  // namespace

int sig_file_read(LogSink &log, const char *path, char *buf, int cap) {
  File fp(std::fopen(path, "rb"));
  if (!fp) {
    info_log(log, "sig file %s does not exist", path);
    return -1;
  }
  long size = -1;
  if (std::fseek(fp.get(), 0, SEEK_END) == 0) size = std::ftell(fp.get());
  std::rewind(fp.get());
  if (size < 0 || size >= cap) {
    info_log(log, "sig file %s size is wrong", path);
    return -1;
  }
  if (std::fread(buf, 1, static_cast<size_t>(size), fp.get()) != static_cast<size_t>(size)) {
    info_log(log, "sig file %s size is wrong", path);
    return -1;
  }
  return static_cast<int>(size);
}

int ostrel_sign_decrypt(LogSink &log, const SignatureKey &key, const char *text, int text_len,
                        unsigned char *out, int *cap) {
  // A block of any other length cannot come from the server's key, and a
  // shorter text would be read past its end.
  if (text_len / 2 > kBlockBytes || text_len < kBlockChars) {
    info_log(log, "max cipher size %d\r\n", kBlockChars);
    return -1;
  }
  if (*cap <= kBlockBytes) {
    info_log(log, "small buffer %d\r\n", *cap);
    return -1;
  }
  std::unique_ptr<BIGNUM, BnFree> exponent(BN_new());
  if (!exponent) {
    info_log(log, "failed to BN_new %s\r\n", "ostrel_sign_decrypt");
    return -1;
  }
  if (BN_set_word(exponent.get(), kExponent) != 1) {
    info_log(log, "failed to BN_new %s\r\n", "ostrel_sign_decrypt");
    return -1;
  }

  StagingFile staging(key.staging_path);
  if (!staging.create(key.der.data(), key.der.size())) return -1;
  std::unique_ptr<EVP_PKEY, PkeyFree> decoded;
  {
    std::unique_ptr<BIO, BioFree> bio(staging.open_bio());
    if (!bio) {
      info_log(log, "failed to BIO_new_file %s\r\n", key.staging_path);
      return -1;
    }
    decoded.reset(decode_public_key(bio.get()));
    if (!decoded) {
      info_log(log, "failed to d2i_RSAPublicKey_bio %s\r\n", key.staging_path);
      return -1;
    }
  }
  staging.remove();

  std::unique_ptr<EVP_PKEY, PkeyFree> rsa(with_exponent(decoded.get(), exponent.get()));
  std::memset(out, 0, static_cast<size_t>(*cap));
  std::array<unsigned char, kBlockBytes> block{};
  for (int i = 0; i < kBlockBytes; ++i) block[i] = hex_pair_to_byte(text + 2 * i);
  const int len =
      rsa ? recover_payload(rsa.get(), block.data(), block.size(), out, static_cast<size_t>(*cap))
          : -1;
  if (len <= 0) {
    info_log(log, "failed to RSA_public_decrypt\n");
    return -1;
  }
  *cap = len;
  return 0;
}

int archive_digest_check(LogSink &log, const char *path, const char *digest_text) {
  const off_t size = file_size_of(path);
  if (size < 0) {
    info_log(log, "in_file %s does not exist\r\n", path);
    return -1;
  }
  if (size > kArchiveLimit) {
    info_log(log, "in_file %s is too large\r\n", path);
    return -1;
  }
  File fp(std::fopen(path, "rb"));
  if (!fp) {
    info_log(log, "in_file %s does not exist\r\n", path);
    return -1;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
    info_log(log, "in_file %s fread failed\r\n", path);
    return -1;
  }
  std::array<unsigned char, kArchiveRead> chunk{};
  off_t done = 0;
  while (done < size) {
    const size_t n = std::fread(chunk.data(), 1, chunk.size(), fp.get());
    if (n == 0) {
      info_log(log, "in_file %s fread failed\r\n", path);
      return -1;
    }
    EVP_DigestUpdate(md.get(), chunk.data(), n);
    done += static_cast<off_t>(n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> computed{};
  unsigned int computed_len = 0;
  EVP_DigestFinal_ex(md.get(), computed.data(), &computed_len);
  std::array<unsigned char, 16> expected{};
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = hex_pair_to_byte(digest_text + 2 * i);
  if (computed_len != expected.size() ||
      std::memcmp(computed.data(), expected.data(), expected.size()) != 0) {
    info_log(log, "in_file %s's content cannot be altered\r\n", path);
    return -1;
  }
  return 0;
}

int version_is_valid(const char *version) {
  int num[4] = {};
  if (scan_version(version, num) < 4) return -1;
  for (int n : num) {
    if (n < 0 || n > 99) return -1;
  }
  return 0;
}

int version_is_later(const char *current, const char *remote) {
  int r[4] = {};
  int c[4] = {};
  if (scan_version(remote, r) < 4) return -1;
  if (scan_version(current, c) < 4) return 0;
  for (int i = 0; i < 4; ++i) {
    if (r[i] != c[i]) return r[i] > c[i] ? 0 : -1;
  }
  return -1;
}
