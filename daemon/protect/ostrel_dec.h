// Block decryption of the library container: AES-128-ECB under the key
// MD5(fixed phrase || library pass phrase).
#pragma once

#include <openssl/types.h>

#include "base/syslog_sink.h"

// Decrypts in_len bytes of in, block by block, into the same offsets of out.
// 0 on success; -1 (logged to log) when in_len or out_cap is not a multiple of 16,
// or when out cannot hold the whole input.
int ostrel_plugin_decrypt(LogSink &log, const char *pass, int pass_len, const char *fixed,
                          int fixed_len, const unsigned char *in, int in_len, unsigned char *out,
                          int out_cap);

// ostrel_plugin_decrypt for the many chunks of one container pass: the key
// is derived and expanded once, on the first call of decrypt, instead of
// once per chunk (the same key either way).  The raw key is wiped as soon
// as it is expanded; the expanded key lives in the cipher context, which
// wipes it when the object goes.  The phrases and the log must outlive the
// object.
class ContainerCipher {
 public:
  ContainerCipher(LogSink &log, const char *pass, int pass_len, const char *fixed, int fixed_len)
      : log_(log), pass_(pass), fixed_(fixed), pass_len_(pass_len), fixed_len_(fixed_len) {}
  ContainerCipher(const ContainerCipher &) = delete;
  ContainerCipher &operator=(const ContainerCipher &) = delete;
  ~ContainerCipher();

  // Same arguments after the phrases, checks, messages and results as
  // ostrel_plugin_decrypt.
  int decrypt(const unsigned char *in, int in_len, unsigned char *out, int out_cap);

 private:
  bool start();

  LogSink &log_;
  const char *pass_;
  const char *fixed_;
  int pass_len_;
  int fixed_len_;
  EVP_CIPHER_CTX *ctx_ = nullptr;  // set once the key is expanded
};
