// Block decryption of the library container: AES-128-ECB under the key
// MD5(fixed phrase || library pass phrase).
#pragma once

// Decrypts in_len bytes of in, block by block, into the same offsets of out.
// 0 on success; -1 (logged) when in_len or out_cap is not a multiple of 16,
// or when out cannot hold the whole input.
int ostrel_plugin_decrypt(const char *pass, int pass_len, const char *fixed, int fixed_len, const unsigned char *in,
                          int in_len, unsigned char *out, int out_cap);
