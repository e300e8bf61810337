/*
 * Builds client Initial packets for the tests with OpenSSL alone, apart from the reader's own
 * ciphers. client_initial_keys runs HKDF-Extract over a destination ID with a per-version salt,
 * then TLS 1.3 expand-label steps. protect lays out the long header, pads the payload, seals it
 * with AES-128-GCM using the header as associated data, and finally masks the first byte and
 * packet number with AES-ECB over a ciphertext sample. Each OpenSSL failure throws through check,
 * so a packet that cannot be built fails the test.
 */
#include "quic_test_support.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace quic_gen {
namespace {

// Deleters for unique_ptr, so the OpenSSL contexts are freed also when check throws halfway.
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX *c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// gtest reports the exception, with the failed step's name, as a test failure.
void check(bool ok, const char *what) {
  if (!ok) throw std::runtime_error(what);
}

// One HKDF call with SHA-256. In extract-only mode, key is the input keying material and the
// result is the 32-byte pseudorandom key. In expand-only mode, key is that pseudorandom key and
// len bytes come out.
Bytes hkdf(int mode, const Bytes &key, const Bytes &salt, const Bytes &info, size_t len) {
  EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  check(kdf != nullptr, "HKDF fetch");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  check(ctx != nullptr, "HKDF ctx");
  OSSL_PARAM p[6];
  int n = 0;
  p[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  p[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0);
  p[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(key.data()),
                                             key.size());
  if (!salt.empty())
    p[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                               const_cast<uint8_t *>(salt.data()), salt.size());
  if (!info.empty())
    p[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                               const_cast<uint8_t *>(info.data()), info.size());
  p[n] = OSSL_PARAM_construct_end();
  Bytes out(len);
  check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), p) > 0, "HKDF derive");
  return out;
}

// TLS 1.3 HKDF-Expand-Label with an empty context: info is the two-byte output length, the length
// of "tls13 " plus the label, that text, and a zero context length. For "quic key" and 16 this is
// 00 10, 0e, the 14 characters and 00.
Bytes expand_label(const Bytes &secret, const std::string &label, size_t len) {
  std::string full = "tls13 " + label;
  Bytes info{static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
             static_cast<uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, info, len);
}

// The header-protection mask, one block under AES-128-ECB without padding; out gets 32 bytes of
// room because an update may write a block more than its input.
Bytes aes_ecb(const Bytes &key, const uint8_t *block) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  Bytes out(32);
  int n = 0;
  check(c && EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) &&
            EVP_CIPHER_CTX_set_padding(c.get(), 0) &&
            EVP_EncryptUpdate(c.get(), out.data(), &n, block, 16) && n == 16,
        "AES-ECB");
  out.resize(16);
  return out;
}

}  // namespace

Bytes from_hex(const std::string &hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ' || hex[i] == '\n') {
      i++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

Bytes rfc_crypto_frame() {
  return from_hex(
      "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
      "04fe3a47f06a2b69484c00000413011302010000c000000010000e00000b6578"
      "616d706c652e636f6dff01000100000a00080006001d00170018001000070005"
      "04616c706e000500050100000000003300260024001d00209370b2c9caa47fba"
      "baf4559fedba753de171fa71f50f1ce15d43e994ec74d748002b000302030400"
      "0d0010000e0403050306030203080408050806002d00020101001c0002400100"
      "3900320408ffffffffffffffff05048000ffff07048000ffff08011001048000"
      "75300901100f088394c8f03e51570806048000ffff");
}

// The version the code calls v2 takes its own salt and "quicv2" labels, and any other version
// takes the others; since the destination ID is the extract input, a different ID gives different
// keys.
Keys client_initial_keys(uint32_t version, const Bytes &dcid) {
  const bool v2 = version == 0x6b3343cf;
  const Bytes salt = from_hex(v2 ? "0dede3def700a6db819381be6e269dcbf9bd2ed9"
                                 : "38762cf7f55934b34d179ae6a4c80cadccbb7f0a");
  Bytes initial = hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, dcid, salt, {}, 32);
  Keys k;
  k.secret = expand_label(initial, "client in", 32);
  k.key = expand_label(k.secret, v2 ? "quicv2 key" : "quic key", 16);
  k.iv = expand_label(k.secret, v2 ? "quicv2 iv" : "quic iv", 12);
  k.hp = expand_label(k.secret, v2 ? "quicv2 hp" : "quic hp", 16);
  return k;
}

// QUIC variable-length integer with the length in the top two bits: one byte below 64, two bytes
// tagged 0x40 below 16384, otherwise four big-endian bytes tagged 0x80; 1200 becomes 44 b0.
Bytes varint(uint64_t v) {
  if (v < 64) return {static_cast<uint8_t>(v)};
  if (v < 16384) return {static_cast<uint8_t>(0x40 | (v >> 8)), static_cast<uint8_t>(v)};
  Bytes b(4);
  for (int i = 3; i >= 0; i--, v >>= 8) b[i] = static_cast<uint8_t>(v);
  b[0] |= 0x80;
  return b;
}

Bytes crypto_frame(uint64_t offset, const Bytes &data) {
  Bytes f{0x06};
  Bytes o = varint(offset), l = varint(data.size());
  f.insert(f.end(), o.begin(), o.end());
  f.insert(f.end(), l.begin(), l.end());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// A single frame holding hello bytes from up to to, at stream offset from; callers concatenate
// several to spread a hello, and need from <= to <= hello.size().
Bytes crypto_frames(const Bytes &hello, uint64_t from, uint64_t to) {
  return crypto_frame(from, Bytes(hello.begin() + from, hello.begin() + to));
}

Bytes protect(const Initial &in) {
  const bool v2 = in.version == 0x6b3343cf;
  const Keys k = client_initial_keys(in.version, in.key_dcid.empty() ? in.dcid : in.key_dcid);
  // Long-header and fixed bits, the Initial type (1 under v2, 0 otherwise) in bits 4 and 5, and
  // pn_len minus one in the low two bits.
  Bytes h{static_cast<uint8_t>(0xc0 | ((v2 ? 1 : 0) << 4) | (in.pn_len - 1))};
  for (int i = 3; i >= 0; i--) h.push_back(static_cast<uint8_t>(in.version >> (8 * i)));
  h.push_back(static_cast<uint8_t>(in.dcid.size()));
  h.insert(h.end(), in.dcid.begin(), in.dcid.end());
  h.push_back(static_cast<uint8_t>(in.scid.size()));
  h.insert(h.end(), in.scid.begin(), in.scid.end());
  Bytes tl = varint(in.token.size());
  h.insert(h.end(), tl.begin(), tl.end());
  h.insert(h.end(), in.token.begin(), in.token.end());
  Bytes payload = in.frames;
  // Header so far, two-byte length field, packet number and 16-byte tag. With the tests' 8-byte
  // dcid, 4-byte scid and no token, the header is 20 bytes and fixed is 42, so pad_to 1200 leaves
  // 1158 payload bytes.
  const size_t fixed = h.size() + 2 + in.pn_len + 16;
  if (in.pad_to > fixed + payload.size()) payload.resize(in.pad_to - fixed, 0);
  // Covers number, payload and tag: 4 + 1158 + 16 = 1178, written as 44 9a; the two-byte form is
  // why it must stay below 16384.
  const size_t length = in.pn_len + payload.size() + 16;
  check(length < 16384, "length");
  h.push_back(static_cast<uint8_t>(0x40 | (length >> 8)));
  h.push_back(static_cast<uint8_t>(length));
  const size_t pn_off = h.size();
  for (int i = in.pn_len - 1; i >= 0; i--) h.push_back(static_cast<uint8_t>(in.pn >> (8 * i)));

  // The nonce is the IV with the packet number XORed into its last eight bytes, big-endian.
  Bytes nonce = k.iv;
  for (int i = 0; i < 8; i++) nonce[11 - i] ^= static_cast<uint8_t>(in.pn >> (8 * i));
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  Bytes out = h;
  out.resize(h.size() + payload.size() + 16);
  int n = 0;
  // The whole unprotected header, packet number included, is the associated data, and the tag
  // lands right after the ciphertext.
  check(c && EVP_EncryptInit_ex(c.get(), EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data()) &&
            EVP_EncryptUpdate(c.get(), nullptr, &n, h.data(), static_cast<int>(h.size())) &&
            EVP_EncryptUpdate(c.get(), out.data() + h.size(), &n, payload.data(),
                              static_cast<int>(payload.size())) &&
            EVP_EncryptFinal_ex(c.get(), out.data() + h.size() + payload.size(), &n) &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, 16,
                                out.data() + h.size() + payload.size()),
        "AES-GCM");
  // The sample starts four bytes past the packet number's start, whatever pn_len is; in the
  // published example the number sits at 18 and the sample is bytes 22 to 37.
  Bytes mask = aes_ecb(k.hp, out.data() + pn_off + 4);
  out[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < in.pn_len; i++) out[pn_off + i] ^= mask[1 + i];
  return out;
}

}  // namespace quic_gen
