// Test-only RSA key pairs and signature blocks made straight with OpenSSL,
// independent of the verification code under test.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace sign_test {

inline std::string to_hex(const unsigned char *data, size_t len, bool upper = false) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  const char *digits = upper ? kUpper : kLower;
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

inline std::string md5_hex(const std::string &data, bool upper = false) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) std::abort();
  return to_hex(md, len, upper);
}

class KeyPair {
 public:
  explicit KeyPair(unsigned bits = 1024)
      : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{bits})) {
    if (key_ == nullptr) std::abort();
  }
  ~KeyPair() { EVP_PKEY_free(key_); }
  KeyPair(const KeyPair &) = delete;
  KeyPair &operator=(const KeyPair &) = delete;

  // The public half as a DER RSAPublicKey block (140 bytes for 1024 bits).
  std::vector<unsigned char> public_der() const { return der_of(key_); }

  // The same modulus with another public exponent, as DER RSAPublicKey.
  std::vector<unsigned char> public_der_with_exponent(unsigned long e) const {
    BIGNUM *n = nullptr;
    if (EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n) != 1) std::abort();
    BIGNUM *bn_e = BN_new();
    BN_set_word(bn_e, e);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *pub = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pub, EVP_PKEY_PUBLIC_KEY, params) != 1)
      std::abort();
    std::vector<unsigned char> der = der_of(pub);
    EVP_PKEY_free(pub);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn_e);
    BN_free(n);
    return der;
  }

  // The public half as DER SubjectPublicKeyInfo (not what the daemon takes).
  std::vector<unsigned char> public_spki_der() const {
    unsigned char *buf = nullptr;
    const int len = i2d_PUBKEY(key_, &buf);
    if (len <= 0) std::abort();
    std::vector<unsigned char> der(buf, buf + len);
    OPENSSL_free(buf);
    return der;
  }

  // Private-key operation over payload with the given padding
  // (RSA_PKCS1_PADDING: type 1 block; RSA_NO_PADDING: payload must be the
  // modulus size), as 256 hex digits.
  std::string sign_hex(const std::string &payload, int padding = RSA_PKCS1_PADDING) const {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    unsigned char sig[512];
    size_t len = sizeof sig;
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding) != 1 ||
        EVP_PKEY_sign(ctx, sig, &len, reinterpret_cast<const unsigned char *>(payload.data()),
                      payload.size()) != 1)
      std::abort();
    EVP_PKEY_CTX_free(ctx);
    return to_hex(sig, len);
  }

  // Writes the private half as PEM (for the signing tool).
  void write_private_pem(const std::string &path) const {
    FILE *fp = std::fopen(path.c_str(), "w");
    if (fp == nullptr || PEM_write_PrivateKey(fp, key_, nullptr, nullptr, 0, nullptr, nullptr) != 1)
      std::abort();
    std::fclose(fp);
  }

 private:
  static std::vector<unsigned char> der_of(EVP_PKEY *key) {
    unsigned char *buf = nullptr;
    const int len = i2d_PublicKey(key, &buf);
    if (len <= 0) std::abort();
    std::vector<unsigned char> der(buf, buf + len);
    OPENSSL_free(buf);
    return der;
  }

  EVP_PKEY *key_;
};

// One key pair per test program: making 1024-bit keys is slow.
inline const KeyPair &server_key() {
  static const KeyPair key;
  return key;
}

}  // namespace sign_test
