// Signature files that vouch for downloaded feature-library archives, and the
// version texts they carry.
//
// A signature file is 288 hex characters: 32 characters of digest field (the
// archive's MD5 in hex as an unsigned hint; never compared) and the 128-byte
// RSA signature block.  The block opens with the verification key built into
// the daemon to a payload of the archive's MD5 as 32 hex digits followed by
// the archive's version text.
#pragma once

#include <cstddef>
#include <span>

#include "base/syslog_sink.h"

// The key update signatures are opened with (DER RSAPublicKey), and where
// its block is staged while it is decoded.
struct SignatureKey {
  std::span<const unsigned char> der;
  const char *staging_path;
};

// Every failure below is logged to log.

// Reads the whole file at path into buf.  Returns its size, or -1 (logged)
// when it cannot be opened, is not smaller than cap, or reads short.
int sig_file_read(LogSink &log, const char *path, char *buf, int cap);

// Opens the signature block given as text_len hex characters (256 are used;
// the caller has tested them) with the modulus of key, exponent 65537,
// PKCS#1 v1.5 type 1 padding.  out must hold *cap bytes, *cap > 128.
// 0: the payload is in out and its length is in *cap.  -1: failure, reported.
int ostrel_sign_decrypt(LogSink &log, const SignatureKey &key, const char *text, int text_len,
                        unsigned char *out, int *cap);

// 0 when the MD5 of the file at path equals the first 32 hex digits of
// digest_text; -1 otherwise (logged).
int archive_digest_check(LogSink &log, const char *path, const char *digest_text);

// 0 when the text holds four numbers 0..99 joined by dots; -1 otherwise.
int version_is_valid(const char *version);
// 0 when remote is later than current; -1 when it is not, or when remote
// cannot be read.  An unreadable current version counts as older.
int version_is_later(const char *current, const char *remote);
