#include "protect/container.h"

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
constexpr int kChunkChars = 512;        // hex characters read per inflate step
constexpr int kChunkBytes = kChunkChars / 2;
constexpr int kMaxLine = 255;       // line feed included
constexpr int kDigestBatch = 4096;  // ciphertext bytes read and handed to MD5 at once

struct FileClose {
  void operator()(FILE *fp) const { std::fclose(fp); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};

void decode_hex(const char *text, int chars, unsigned char *out) {
  for (int i = 0; i < chars / 2; ++i) out[i] = hex_pair_to_byte(text + 2 * i);
}

// Owns the inflate stream for the duration of the first reader call.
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

// Inflates the whole container behind fp into plain; false once the reason
// has been logged.  On success *plain_len is the length of the text.
bool inflate_all(LogSink &log, FILE *fp, const char *path, const char *pass, int pass_len,
                 char *plain, int *plain_len) {
  Inflater inflater;
  if (!inflater.init()) {
    info_log(log, "failed to inflateInit\r\n");
    return false;
  }
  z_stream &zs = inflater.stream();
  const std::string_view fixed = container_fixed_phrase();
  // One key for the whole pass; wiped when the pass ends, however it ends.
  ContainerCipher decryptor(log, pass, pass_len, fixed.data(), static_cast<int>(fixed.size()));
  const int capacity = *plain_len;
  int produced = 0;
  std::array<char, kChunkChars> text{};
  std::array<unsigned char, kChunkBytes> cipher{};
  std::array<unsigned char, kChunkBytes> clear{};
  for (;;) {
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
    if (hex_decode_valid(text.data(), chars, cipher.data()) == 0) {
      info_log(log, "in_file %s's format is not hex\r\n", path);
      return false;
    }
    if (decryptor.decrypt(cipher.data(), chars / 2, clear.data(), static_cast<int>(clear.size())) !=
        0) {
      info_log(log, "in_file %s failed to decrypt\r\n", path);
      return false;
    }
    zs.next_in = clear.data();
    zs.avail_in = static_cast<uInt>(chars / 2);
    zs.next_out = reinterpret_cast<Bytef *>(plain) + produced;
    zs.avail_out = static_cast<uInt>(capacity - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_NEED_DICT) {
      info_log(log, "in_file %s failed to inflate\r\n", path);
      return false;
    }
    produced = capacity - static_cast<int>(zs.avail_out);
    if (rc == Z_STREAM_END) {
      *plain_len = produced;
      return true;
    }
  }
}

}  // namespace

int container_check(LogSink &log, const char *path) {
  const off_t size = file_size_of(path);
  if (size == -1) {
    info_log(log, "in_file %s does not exist\r\n", path);
    return -1;
  }
  if (size % kGroupChars != 0) {
    info_log(log, "in_file %s's size is wrong\r\n", path);
    return -1;
  }
  if (size > kMaxChars) {
    info_log(log, "in_file %s is too large\r\n", path);
    return -1;
  }
  std::unique_ptr<FILE, FileClose> fp(std::fopen(path, "rb"));
  if (!fp) {
    info_log(log, "in_file %s does not exist\r\n", path);
    return -1;
  }
  std::array<char, kDigestChars> head{};
  if (std::fread(head.data(), 1, head.size(), fp.get()) != head.size()) {
    info_log(log, "in_file %s is short\r\n", path);
    return -1;
  }
  if (hex_is_valid(head.data(), kDigestChars) == 0) {
    info_log(log, "in_file %s's format is not hex\r\n", path);
    return -1;
  }

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) return -1;
  // Read in large pieces of whole groups.  Within a piece the groups that
  // arrived complete are tested before a short read is reported, so a bad
  // group ahead of a truncation is named first, as when reading by group.
  std::array<char, kDigestBatch * 2> chunk;
  std::array<unsigned char, kDigestBatch> bytes;
  for (off_t count = kDigestChars; count < size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(chunk.size(), size - count));
    const size_t got = std::fread(chunk.data(), 1, want, fp.get());
    const size_t whole = got - got % kGroupChars;
    if (hex_decode_valid(chunk.data(), static_cast<int>(whole), bytes.data()) == 0) {
      info_log(log, "in_file %s's format is not hex\r\n", path);
      return -1;
    }
    if (got != want) {
      info_log(log, "in_file %s fread failed\r\n", path);
      return -1;
    }
    if (EVP_DigestUpdate(md.get(), bytes.data(), whole / 2) != 1) return -1;
    count += static_cast<off_t>(whole);
  }
  static_assert((kDigestBatch * 2) % kGroupChars == 0);
  std::array<unsigned char, EVP_MAX_MD_SIZE> computed{};
  unsigned int computed_len = 0;
  if (EVP_DigestFinal_ex(md.get(), computed.data(), &computed_len) != 1 ||
      computed_len != kDigestChars / 2)
    return -1;

  std::array<unsigned char, kDigestChars / 2> stored{};
  decode_hex(head.data(), kDigestChars, stored.data());
  if (std::memcmp(stored.data(), computed.data(), stored.size()) != 0) {
    info_log(log, "in_file %s's content cannot be altered\r\n", path);
    return -1;
  }
  return 0;
}

int container_next_line(LogSink &log, FILE *fp, const char *path, const char *pass, int pass_len,
                        char *plain, int *plain_len, int *read_pos, char *line) {
  // Position 0 means nothing has been inflated yet; a line is never empty,
  // so every later call finds a position past 0.
  if (*read_pos == 0) {
    if (*plain_len < 0) return -1;
    if (!inflate_all(log, fp, path, pass, pass_len, plain, plain_len)) return -1;
  }
  const int pos = *read_pos;
  const int end = *plain_len;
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
  std::memcpy(line, plain + pos, static_cast<size_t>(len));
  line[len] = '\0';
  *read_pos = pos + len;
  return 1;
}
