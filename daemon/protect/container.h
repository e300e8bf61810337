// Reader of the encrypted main feature library: a hex file holding the MD5
// digest of its ciphertext followed by AES-128-ECB blocks of a zlib stream.
#pragma once

#include <cstdio>

#include "base/syslog_sink.h"

// Whole-file check of the container at path: hex text, size rules and the
// digest of the ciphertext.  0 when sound; -1 otherwise, the reason logged
// to log.
int container_check(LogSink &log, const char *path);

// Hands out the plain text of the container one line at a time.  The caller
// keeps all state: fp is open and positioned just after the 32-character
// digest field; plain/plain_len hold the text buffer and (before the first
// call) its capacity; *read_pos starts at 0; line holds at least 256 bytes.
// The first call inflates the whole library.  Returns 1 with one line
// (LF included when present, zero-terminated) in line, 0 when no lines are
// left, -1 on failure (the reason logged).  path is used in messages only.
int container_next_line(LogSink &log, FILE *fp, const char *path, const char *pass, int pass_len,
                        char *plain, int *plain_len, int *read_pos, char *line);
