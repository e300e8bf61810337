#include "protect/container.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "base/file.h"
#include "base/hex.h"
#include "base/syslog_sink.h"
#include "protect/ostrel_dec.h"
#include "protect/settings.h"

namespace {

constexpr int kDigestChars = 32;        // MD5 digest as hex, head of the file
constexpr int kGroupChars = 32;         // one AES block as hex
constexpr off_t kMaxChars = 104857600;  // 100 MiB of hex text
constexpr int kChunkChars = 512;        // hex characters per inflate step of the line reader
constexpr int kChunkBytes = kChunkChars / 2;
constexpr int kMaxLine = 255;  // line feed included
// Hex characters one pass over the file reads, digests, decrypts and
// inflates at a time (16 KiB of ciphertext per inflate call).
constexpr int kPieceChars = 32768;
static_assert(kPieceChars % kGroupChars == 0 && kChunkChars % kGroupChars == 0);

struct MdCtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

void decode_hex(const char *text, int chars, unsigned char *out) {
  for (int i = 0; i < chars / 2; ++i) out[i] = hex_pair_to_byte(text + 2 * i);
}

// Owns the inflate stream of one reading of the payload.
class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater &) = delete;
  Inflater &operator=(const Inflater &) = delete;
  ~Inflater() {
    if (live_) inflateEnd(&zs_);
  }
  bool init() {
    live_ = inflateInit(&zs_) == Z_OK;
    return live_;
  }
  z_stream &stream() { return zs_; }

 private:
  z_stream zs_{};  // zalloc/zfree/opaque zero: zlib's default allocator
  bool live_ = false;
};

// The reader's side of the payload: decrypts ciphertext and inflates it into
// the caller's text buffer until the stream ends or something fails.  A
// failure is only remembered; whether and when it is logged is the caller's
// decision (a pass over the whole file logs it only once the digest has
// matched).
//
// Any amount of ciphertext can go to inflate at once: the line reader's
// 256-byte steps and larger ones give the same text, the same failure at
// the same place and the same end.  Input is left over only when the text
// buffer is full, and then inflate is stuck for good (it needs room for the
// next byte), so what the reader drops with the rest of a step would never
// have been read anyway: a text too large for the buffer ends in "finished"
// whatever the steps, unless its stream ends exactly at the buffer's end.
class PayloadReader {
 public:
  enum class State { kRunning, kEnded, kFailed };

  PayloadReader(LogSink &log, const char *path, const char *pass, int pass_len, char *plain,
                int capacity)
      : log_(log),
        path_(path),
        cipher_(log, pass, pass_len, container_fixed_phrase().data(),
                static_cast<int>(container_fixed_phrase().size())),
        plain_(plain),
        capacity_(capacity) {
    if (!inflater_.init()) fail(Failure::kInflateInit);
  }

  State state() const { return state_; }
  int produced() const { return produced_; }

  // bytes: n bytes of ciphertext (a multiple of 16), decrypted in place.
  void feed(unsigned char *bytes, int n) {
    if (state_ != State::kRunning || n == 0) return;
    // One key for the whole reading; ECB decrypts every block on its own, so
    // one call over the piece gives the bytes one call per step would.
    if (cipher_.decrypt(bytes, n, bytes, n) != 0) {
      fail(Failure::kDecrypt);
      return;
    }
    z_stream &zs = inflater_.stream();
    zs.next_in = bytes;
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = reinterpret_cast<Bytef *>(plain_) + produced_;
    zs.avail_out = static_cast<uInt>(capacity_ - produced_);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT) {
      fail(Failure::kInflate);
      return;
    }
    produced_ = capacity_ - static_cast<int>(zs.avail_out);
    if (rc == Z_STREAM_END) state_ = State::kEnded;
  }

  // The message of a kFailed reader.
  void report_failure() const {
    switch (failure_) {
      case Failure::kInflateInit:
        info_log(log_, "failed to inflateInit\r\n");
        break;
      case Failure::kDecrypt:
        info_log(log_, "in_file %s failed to decrypt\r\n", path_);
        break;
      case Failure::kInflate:
        info_log(log_, "in_file %s failed to inflate\r\n", path_);
        break;
      case Failure::kNone:
        break;
    }
  }

 private:
  enum class Failure { kNone, kInflateInit, kDecrypt, kInflate };
  void fail(Failure f) {
    state_ = State::kFailed;
    failure_ = f;
  }

  LogSink &log_;
  const char *path_;
  Inflater inflater_;
  ContainerCipher cipher_;
  char *plain_;
  int capacity_;
  int produced_ = 0;
  State state_ = State::kRunning;
  Failure failure_ = Failure::kNone;
};

// One pass over the file with the checks of container_check, in their
// order and with their messages; every piece of ciphertext, once digested,
// also goes to reader when one is given.  true when the digest matched.
bool check_pass(LogSink &log, const char *path, PayloadReader *reader) {
  const off_t size = file_size_of(path);
  if (size == -1) {
    info_log(log, "in_file %s does not exist\r\n", path);
    return false;
  }
  if (size % kGroupChars != 0) {
    info_log(log, "in_file %s's size is wrong\r\n", path);
    return false;
  }
  if (size > kMaxChars) {
    info_log(log, "in_file %s is too large\r\n", path);
    return false;
  }
  FdHandle fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    info_log(log, "in_file %s does not exist\r\n", path);
    return false;
  }
  std::array<char, kDigestChars> head{};
  if (read_full(fd.get(), head.data(), head.size()) != head.size()) {
    info_log(log, "in_file %s is short\r\n", path);
    return false;
  }
  if (hex_is_valid(head.data(), kDigestChars) == 0) {
    info_log(log, "in_file %s's format is not hex\r\n", path);
    return false;
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return false;
  // Read in large pieces of whole groups.  Within a piece the groups that
  // arrived complete are tested before a short read is reported, so a bad
  // group ahead of a truncation is named first, as when reading by group.
  // The hex is decoded in place: each byte lands at or before the digits it
  // came from.
  std::array<char, kPieceChars> piece;
  unsigned char *bytes = reinterpret_cast<unsigned char *>(piece.data());
  for (off_t count = kDigestChars; count < size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(piece.size(), size - count));
    const size_t got = read_full(fd.get(), piece.data(), want);
    const int whole = static_cast<int>(got - got % kGroupChars);
    if (hex_decode_valid(piece.data(), whole, bytes) == 0) {
      info_log(log, "in_file %s's format is not hex\r\n", path);
      return false;
    }
    if (got != want) {
      info_log(log, "in_file %s fread failed\r\n", path);
      return false;
    }
    if (EVP_DigestUpdate(md.get(), bytes, static_cast<size_t>(whole / 2)) != 1) return false;
    if (reader != nullptr) reader->feed(bytes, whole / 2);
    count += whole;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> computed{};
  unsigned int computed_len = 0;
  if (EVP_DigestFinal_ex(md.get(), computed.data(), &computed_len) != 1 ||
      computed_len != kDigestChars / 2)
    return false;

  std::array<unsigned char, kDigestChars / 2> stored{};
  decode_hex(head.data(), kDigestChars, stored.data());
  if (std::memcmp(stored.data(), computed.data(), stored.size()) != 0) {
    info_log(log, "in_file %s's content cannot be altered\r\n", path);
    return false;
  }
  return true;
}

// Inflates the whole container behind fp into plain, as the line reader's
// first call does: 512 characters per read and inflate step.  false once
// the reason has been logged; on success *plain_len is the length of the
// text.
bool inflate_all(LogSink &log, FILE *fp, const char *path, const char *pass, int pass_len,
                 char *plain, int *plain_len) {
  PayloadReader reader(log, path, pass, pass_len, plain, *plain_len);
  std::array<char, kChunkChars> text{};
  std::array<unsigned char, kChunkBytes> bytes{};
  for (;;) {
    if (reader.state() == PayloadReader::State::kFailed) {
      reader.report_failure();
      return false;
    }
    if (reader.state() == PayloadReader::State::kEnded) {
      *plain_len = reader.produced();
      return true;
    }
    const size_t got = std::fread(text.data(), 1, text.size(), fp);
    if (got == 0) {
      info_log(log, "read in_file %s finished\r\n", path);
      return false;
    }
    const int chars = static_cast<int>(got);
    if (chars % kGroupChars != 0) {
      info_log(log, "in_file %s fread failed\r\n", path);
      return false;
    }
    if (hex_decode_valid(text.data(), chars, bytes.data()) == 0) {
      info_log(log, "in_file %s's format is not hex\r\n", path);
      return false;
    }
    reader.feed(bytes.data(), chars / 2);
  }
}

}  // namespace

int container_check(LogSink &log, const char *path) {
  return check_pass(log, path, nullptr) ? 0 : -1;
}

ContainerLoad container_load(LogSink &log, const char *path, const char *pass, int pass_len,
                             char *plain, int *plain_len) {
  const int capacity = *plain_len;
  if (capacity < 0) {
    // The line reader refuses such a buffer without a word.
    return check_pass(log, path, nullptr) ? ContainerLoad::kReadFailed
                                          : ContainerLoad::kCheckFailed;
  }
  PayloadReader reader(log, path, pass, pass_len, plain, capacity);
  if (!check_pass(log, path, &reader)) return ContainerLoad::kCheckFailed;
  switch (reader.state()) {
    case PayloadReader::State::kEnded:
      *plain_len = reader.produced();
      return ContainerLoad::kLoaded;
    case PayloadReader::State::kFailed:
      reader.report_failure();
      return ContainerLoad::kReadFailed;
    case PayloadReader::State::kRunning:
      break;
  }
  info_log(log, "read in_file %s finished\r\n", path);
  return ContainerLoad::kReadFailed;
}

int container_slice_line(LogSink &log, const char *path, const char *plain, int plain_len,
                         int *read_pos, char *line) {
  const int pos = *read_pos;
  const int end = plain_len;
  if (pos < 0 || pos > end) return -1;

  const void *lf = std::memchr(plain + pos, '\n', static_cast<size_t>(end - pos));
  int len = 0;
  if (lf != nullptr) {
    len = static_cast<int>(static_cast<const char *>(lf) - (plain + pos)) + 1;
  } else {
    if (pos == end) return 0;
    len = end - pos;
  }
  if (len > kMaxLine) {
    info_log(log, "in_file %s's plain text line is too long(max %d bytes one line)\r\n", path,
             kMaxLine);
    return -1;
  }
  // memmove stays a call into the C library: a memcpy whose size the
  // compiler knows to be small is expanded into rep movsq, which is slow to
  // start and costs more than the copy of a short line.
  std::memmove(line, plain + pos, static_cast<size_t>(len));
  line[len] = '\0';
  *read_pos = pos + len;
  return 1;
}

int container_next_line(LogSink &log, FILE *fp, const char *path, const char *pass, int pass_len,
                        char *plain, int *plain_len, int *read_pos, char *line) {
  // Position 0 means nothing has been inflated yet; a line is never empty,
  // so every later call finds a position past 0.
  if (*read_pos == 0) {
    if (*plain_len < 0) return -1;
    if (!inflate_all(log, fp, path, pass, pass_len, plain, plain_len)) return -1;
  }
  return container_slice_line(log, path, plain, *plain_len, read_pos, line);
}
