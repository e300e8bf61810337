/*
 * Builds the signature text for an archive. make_signature_file checks the version text and that
 * the key is 1024-bit RSA, and hashes the archive with MD5. It then signs the hex digest followed
 * by the version with PKCS#1 v1.5 padding, and puts the same hex digest in front of the hex
 * signature. read_private_key returns a key the caller must free, and pairs_with_built_in_key
 * compares its public half with the key built into the build. unique_ptr deleters close each file
 * and free each OpenSSL context on every return.
 */
#include "sign.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "protect/signature.h"
#include "protect/update_key.h"

namespace {

// The daemon refuses larger archives, so signing one would be pointless.
constexpr long long kArchiveLimit = 209715200;
// 128 bytes is the block of a 1024-bit RSA key, the only size accepted.
constexpr int kBlockBytes = 128;
constexpr size_t kVersionMax = 15;

struct FileCloser {
  void operator()(FILE *fp) const { std::fclose(fp); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX *ctx) const { EVP_PKEY_CTX_free(ctx); }
};

std::string to_hex(const unsigned char *data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Streams the file through MD5 in 4096-byte chunks and gives up as soon as the running total
// passes the limit.
bool archive_md5_hex(const char *path, std::string *hex, std::string *err) {
  std::unique_ptr<FILE, FileCloser> fp(std::fopen(path, "rb"));
  if (!fp) {
    *err = std::string("cannot open archive ") + path;
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
    *err = "MD5 is not available";
    return false;
  }
  std::array<unsigned char, 4096> chunk{};
  long long total = 0;
  size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), fp.get())) > 0) {
    total += static_cast<long long>(n);
    if (total > kArchiveLimit) {
      *err = "archive is larger than 209715200 bytes; the daemon would refuse it";
      return false;
    }
    EVP_DigestUpdate(md.get(), chunk.data(), n);
  }
  if (std::ferror(fp.get())) {
    *err = std::string("cannot read archive ") + path;
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  *hex = to_hex(digest, len);
  return true;
}

}  // namespace

EVP_PKEY *read_private_key(const char *path) {
  std::unique_ptr<FILE, FileCloser> fp(std::fopen(path, "r"));
  if (!fp) return nullptr;
  return PEM_read_PrivateKey(fp.get(), nullptr, nullptr, nullptr);
}

// Compares the DER encoding of key's public half byte for byte with the built-in key; the buffer
// allocated by i2d_PublicKey is freed in every case.
bool pairs_with_built_in_key(EVP_PKEY *key) {
  unsigned char *der = nullptr;
  const int len = i2d_PublicKey(key, &der);
  const bool same = len > 0 && static_cast<size_t>(len) == update_key_der_len() &&
                    std::memcmp(der, update_key_der(), update_key_der_len()) == 0;
  OPENSSL_free(der);
  return same;
}

bool make_signature_file(EVP_PKEY *key, const char *archive_path, const char *version,
                         std::string *out, std::string *err) {
  // strlen is checked first, so an overlong text is refused before version_is_valid sees it;
  // version_is_valid returns 0 for an accepted version.
  if (std::strlen(version) > kVersionMax || version_is_valid(version) != 0) {
    *err = std::string("version ") + version +
           " is not four numbers 0..99 joined by dots (at most 15 characters)";
    return false;
  }
  if (EVP_PKEY_is_a(key, "RSA") != 1 || EVP_PKEY_get_bits(key) != 8 * kBlockBytes) {
    *err = "the key must be a 1024-bit RSA private key";
    return false;
  }
  std::string digest;
  if (!archive_md5_hex(archive_path, &digest, err)) return false;
  const std::string payload = digest + version;

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::array<unsigned char, kBlockBytes> block{};
  size_t block_len = block.size();
  // No digest is set on the context, so the payload is padded and signed as it is, with no
  // DigestInfo.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), block.data(), &block_len,
                    reinterpret_cast<const unsigned char *>(payload.data()), payload.size()) != 1 ||
      block_len != block.size()) {
    *err = "signing failed (is it a private key?)";
    return false;
  }
  *out = digest + to_hex(block.data(), block_len);
  return true;
}
