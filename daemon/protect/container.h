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

enum class ContainerLoad {
  kCheckFailed,  // container_check would have refused the file
  kReadFailed,   // the check passed; the first container_next_line would have failed
  kLoaded,       // the check passed and the whole text is in the buffer
};

// container_check followed by the inflation of container_next_line's first
// call, done in one pass over the file: each piece is digested, decrypted
// and inflated as it is read, so the ciphertext is read and decoded once.
// Logs exactly what those two would log in that order, and nothing of the
// reader's until the digest has matched; on kLoaded *plain_len (the
// capacity before the call) is the length of the text, which
// container_slice_line then hands out.  The text of a file that fails its
// check is never handed out.
ContainerLoad container_load(LogSink &log, const char *path, const char *pass, int pass_len,
                             char *plain, int *plain_len);

// The next line of a text container_load has inflated, exactly as
// container_next_line hands it out: 1 with the line in line, 0 when none is
// left, -1 when it is longer than 255 bytes (logged; *read_pos stays).
int container_slice_line(LogSink &log, const char *path, const char *plain, int plain_len,
                         int *read_pos, char *line);
