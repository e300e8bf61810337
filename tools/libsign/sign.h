// Signature files for feature-library archives, as the update server
// publishes them beside each archive (<archive name>.sig).
//
// The file is 288 lower-case hex characters, no line feed:
//   0-31    the archive's MD5 in hex: an unsigned copy for people checking a
//           download by hand; the daemon never compares it
//   32-287  the 128-byte RSA signature block of the payload
//           "<archive MD5 as 32 hex digits><version text>", made with the
//           server's 1024-bit private key, PKCS#1 v1.5 type 1 padding, no
//           DigestInfo
#pragma once

#include <openssl/evp.h>

#include <string>

// Makes the signature file text for the archive at archive_path and the
// version text (four numbers 0..99 joined by dots, at most 15 characters).
// true with the 288 characters in *out; false with the reason in *err.
bool make_signature_file(EVP_PKEY *key, const char *archive_path, const char *version,
                         std::string *out, std::string *err);

// Reads a PEM private key; nullptr when it cannot be read.
EVP_PKEY *read_private_key(const char *path);

// true when key's public half is the verification key built into this
// daemon build.
bool pairs_with_built_in_key(EVP_PKEY *key);
