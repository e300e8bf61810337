/*
 * Packs plain library text into the hex container the daemon reads. pack_library compresses the
 * text with zlib at the highest level and pads the stream with zeros to whole 16-byte blocks. It
 * then encrypts it with AES-128-ECB under the MD5 of the fixed and pass phrases, and emits hex of
 * the ciphertext's MD5 followed by hex of the ciphertext. plain_fits_daemon is a separate size and
 * line-length check that libpack runs first. Key and digest bytes sit in Digest, which wipes them,
 * and unique_ptr deleters free the OpenSSL contexts on every return.
 */
#include "pack.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

namespace {

// The AES block size, and also the length of an MD5 digest, which md5 checks for.
constexpr size_t kBlock = 16;

struct MdCtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

struct Digest {
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  ~Digest() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Hashes a followed by b with no separator; it returns false unless every step succeeds and the
// result has 16 bytes.
bool md5(std::string_view a, std::string_view b, Digest &out) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  unsigned int len = 0;
  return md && EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) == 1 &&
         EVP_DigestUpdate(md.get(), a.data(), a.size()) == 1 &&
         EVP_DigestUpdate(md.get(), b.data(), b.size()) == 1 &&
         EVP_DigestFinal_ex(md.get(), out.bytes.data(), &len) == 1 && len == kBlock;
}

void append_hex(std::string &out, const unsigned char *bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
}

}  // namespace

bool plain_fits_daemon(std::string_view plain, std::string &error) {
  if (plain.size() > kDaemonTextBuffer) {
    error = "plain text exceeds the daemon's " + std::to_string(kDaemonTextBuffer) + "-byte buffer";
    return false;
  }
  size_t line_no = 1;
  for (size_t start = 0; start < plain.size(); ++line_no) {
    const size_t lf = plain.find('\n', start);
    const size_t end = lf == std::string_view::npos ? plain.size() : lf + 1;
    if (end - start > kDaemonMaxLine) {
      error = "line " + std::to_string(line_no) + " has " + std::to_string(end - start) +
              " bytes (line feed included); the daemon accepts at most " +
              std::to_string(kDaemonMaxLine);
      return false;
    }
    start = end;
  }
  return true;
}

bool pack_library(std::string_view plain, std::string_view fixed, std::string_view pass,
                  std::string &container, std::string &error) {
  // compressBound gives the worst-case zlib size; compress2 then lowers zlen to the real stream
  // length.
  uLongf zlen = compressBound(static_cast<uLong>(plain.size()));
  std::vector<unsigned char> payload(zlen + kBlock);
  if (compress2(payload.data(), &zlen, reinterpret_cast<const Bytef *>(plain.data()),
                static_cast<uLong>(plain.size()), Z_BEST_COMPRESSION) != Z_OK) {
    error = "zlib could not compress the plain text";
    return false;
  }
  // Zero filler up to a whole block; the reader stops at the stream's end.
  const size_t padded = (static_cast<size_t>(zlen) + kBlock - 1) / kBlock * kBlock;
  // e.g. a 37-byte stream is resized to 48 and its last 11 bytes are zeroed.
  payload.resize(padded);
  std::fill(payload.begin() + static_cast<std::ptrdiff_t>(zlen), payload.end(), 0);

  std::vector<unsigned char> cipher(padded);
  {
    Digest key;
    if (!md5(fixed, pass, key)) {
      error = "cannot derive the container key";
      return false;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int out_len = 0;
    // Padding is off because the input is already whole blocks, so ECB yields exactly padded
    // bytes, which the last test requires.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.bytes.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_EncryptUpdate(ctx.get(), cipher.data(), &out_len, payload.data(),
                          static_cast<int>(padded)) != 1 ||
        static_cast<size_t>(out_len) != padded) {
      error = "AES-128-ECB encryption failed";
      return false;
    }
  }

  Digest digest;
  if (!md5(std::string_view(reinterpret_cast<const char *>(cipher.data()), cipher.size()), {},
           digest)) {
    error = "cannot compute the container digest";
    return false;
  }
  container.clear();
  // Two hex digits per byte of the 16-byte digest and of the ciphertext: 128 characters for 48
  // bytes of ciphertext.
  container.reserve(2 * (kBlock + padded));
  append_hex(container, digest.bytes.data(), kBlock);
  append_hex(container, cipher.data(), cipher.size());
  return true;
}
