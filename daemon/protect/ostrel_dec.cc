#include "protect/ostrel_dec.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

namespace {

constexpr int kBlock = 16;
// Source name and line the message has always named; log readers match on it.
constexpr const char *kUnit = "ostrel_dec";
constexpr int kLine = 36;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

// Wipes the derived key whichever way the routine is left.
struct KeyGuard {
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  ~KeyGuard() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool derive_key(const char *pass, int pass_len, const char *fixed, int fixed_len, KeyGuard &key) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  unsigned int len = 0;
  return md && EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) == 1 &&
         EVP_DigestUpdate(md.get(), fixed, static_cast<size_t>(fixed_len)) == 1 &&
         EVP_DigestUpdate(md.get(), pass, static_cast<size_t>(pass_len)) == 1 &&
         EVP_DigestFinal_ex(md.get(), key.bytes.data(), &len) == 1 && len == kBlock;
}

}  // namespace

ContainerCipher::~ContainerCipher() {
  EVP_CIPHER_CTX_free(ctx_);
}

bool ContainerCipher::start() {
  if (pass_len_ < 0 || fixed_len_ < 0) return false;
  KeyGuard key;
  if (!derive_key(pass_, pass_len_, fixed_, fixed_len_, key)) return false;
  // ECB without padding: every block is decrypted on its own, exactly as a
  // per-block AES decrypt would; the context wipes its key schedule on free.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.bytes.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return false;
  }
  ctx_ = ctx.release();
  return true;
}

int ContainerCipher::decrypt(const unsigned char *in, int in_len, unsigned char *out, int out_cap) {
  // A too small output would be written past its end: refuse it like a bad
  // length rather than trust every caller.
  if (in_len % kBlock != 0 || out_cap % kBlock != 0 || in_len < 0 || out_cap < in_len) {
    info_log(log_, "%s %s %d --- in %d and out %d is mutiple %d\r\n", "ostrel_plugin_decrypt",
             kUnit, kLine, in_len, out_cap, kBlock);
    return -1;
  }
  if (ctx_ == nullptr && !start()) return -1;
  if (in_len == 0) return 0;
  // Without padding ECB holds nothing back: all blocks come out of one
  // update, each decrypted independently of the others.
  int produced = 0;
  if (EVP_DecryptUpdate(ctx_, out, &produced, in, in_len) != 1 || produced != in_len) return -1;
  return 0;
}

int ostrel_plugin_decrypt(LogSink &log, const char *pass, int pass_len, const char *fixed,
                          int fixed_len, const unsigned char *in, int in_len, unsigned char *out,
                          int out_cap) {
  ContainerCipher once(log, pass, pass_len, fixed, fixed_len);
  return once.decrypt(in, in_len, out, out_cap);
}
