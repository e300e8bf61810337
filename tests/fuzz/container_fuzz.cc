// The main library container reader on arbitrary files.  Raw input rarely
// passes the digest, so three more forms carry fuzzed bytes further in: a
// correct digest over fuzzed hex ciphertext (decryption and inflate of
// noise), a fuzzed zlib stream sealed properly (inflate and slicing), and
// fuzzed plain text deflated and sealed (line slicing).  Every line handed
// out must be zero-terminated, at most 255 bytes, and together the lines
// must give back the inflated text.  The daemon's own path, one pass that
// checks and inflates (container_load) and then slices the lines, must log
// the same messages and give the same lines as the check followed by the
// line reader.
//
// Input: first byte selects the form (mod 4), the rest is the file, the
// ciphertext bytes, the zlib stream or the plain text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "fuzz_support.h"
#include "protect/container.h"
#include "protect/settings.h"

namespace {

constexpr int kPlainCapacity = 1048576;
constexpr int kLineBuffer = 512;

std::string hex_digest_of(const std::string &cipher_hex) {
  // Digest of the bytes the hex stands for.
  std::string bytes;
  for (size_t i = 0; i + 1 < cipher_hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(cipher_hex.substr(i, 2), nullptr, 16));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 15];
  }
  return out;
}

std::string hex_of(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";  // the reader takes either case
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Keeps every message, to compare the two ways of reading.
class KeptLog final : public LogSink {
 public:
  void line(const char *text) override { lines.emplace_back(text); }
  std::vector<std::string> lines;
};

constexpr int kNotRead = 99;

struct Outcome {
  std::vector<std::string> log;
  std::string joined;
  int last = kNotRead;
};

Outcome read_all(const std::string &path, std::string_view expected_plain, bool know_plain) {
  KeptLog log;
  Outcome out;
  if (container_check(log, path.c_str()) != 0) {
    out.log = log.lines;
    return out;
  }
  std::unique_ptr<FILE, int (*)(FILE *)> fp(std::fopen(path.c_str(), "rb"), std::fclose);
  FUZZ_CHECK(fp != nullptr);
  char digest[32];
  FUZZ_CHECK(std::fread(digest, 1, sizeof digest, fp.get()) == sizeof digest);
  // One text buffer for the whole run: the reader fills what it hands out.
  static const std::unique_ptr<char[]> plain(new char[kPlainCapacity]);
  int plain_len = kPlainCapacity;
  int read_pos = 0;
  int prev_pos = 0;
  char line[kLineBuffer];
  std::string &joined = out.joined;
  const std::string_view pass = container_library_phrase();
  int rc;
  for (;;) {
    std::memset(line, 0x5a, sizeof line);
    rc = container_next_line(log, fp.get(), path.c_str(), pass.data(),
                             static_cast<int>(pass.size()), plain.get(), &plain_len, &read_pos,
                             line);
    if (rc != 1) break;
    // The line is the text between the old and the new position, whatever
    // bytes it holds, followed by a zero byte.
    const int n = read_pos - prev_pos;
    FUZZ_CHECK(n >= 1 && n <= 255);
    FUZZ_CHECK(line[n] == '\0');
    FUZZ_CHECK(read_pos <= plain_len && plain_len <= kPlainCapacity);
    FUZZ_CHECK(std::memcmp(line, plain.get() + prev_pos, n) == 0);
    // Every line but the last ends in its line feed, and holds no other.
    FUZZ_CHECK(std::memchr(line, '\n', n - 1) == nullptr);
    FUZZ_CHECK(line[n - 1] == '\n' || read_pos == plain_len);
    joined.append(line, n);
    prev_pos = read_pos;
  }
  FUZZ_CHECK(rc == 0 || rc == -1);
  if (rc == 0) {
    FUZZ_CHECK(joined.size() == static_cast<size_t>(plain_len));
    FUZZ_CHECK(std::memcmp(joined.data(), plain.get(), joined.size()) == 0);
    if (know_plain) FUZZ_CHECK(joined == expected_plain);
  }
  out.log = log.lines;
  out.last = rc;
  return out;
}

Outcome load_all(const std::string &path) {
  KeptLog log;
  Outcome out;
  static const std::unique_ptr<char[]> plain(new char[kPlainCapacity]);
  int plain_len = kPlainCapacity;
  const std::string_view pass = container_library_phrase();
  const ContainerLoad r = container_load(log, path.c_str(), pass.data(),
                                         static_cast<int>(pass.size()), plain.get(), &plain_len);
  if (r == ContainerLoad::kReadFailed) out.last = -1;
  if (r == ContainerLoad::kLoaded) {
    FUZZ_CHECK(plain_len >= 0 && plain_len <= kPlainCapacity);
    char line[kLineBuffer];
    int pos = 0;
    for (int before = 0; (out.last = container_slice_line(log, path.c_str(), plain.get(),
                                                          plain_len, &pos, line)) == 1;
         before = pos)
      out.joined.append(line, static_cast<size_t>(pos - before));
  }
  out.log = log.lines;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  const std::string path = fuzz::scratch_path("pattern.pat");
  bool know_plain = false;
  switch (data[0] % 4) {
    case 0:  // the file as it is
      fuzz::write_file(path, rest);
      break;
    case 1: {  // fuzzed ciphertext under a correct digest
      std::string cipher(rest);
      cipher.resize((cipher.size() + 15) / 16 * 16, '\0');
      const std::string hex = hex_of(cipher);
      fuzz::write_file(path, hex_digest_of(hex) + hex);
      break;
    }
    case 2:  // fuzzed zlib stream, sealed
      fuzz::write_file(path, fuzz::seal_container(rest));
      break;
    default:  // fuzzed plain text, deflated and sealed
      fuzz::write_file(path, fuzz::seal_container(fuzz::deflate_text(rest)));
      know_plain = true;
      break;
  }
  const Outcome reader = read_all(path, rest, know_plain);
  const Outcome one_pass = load_all(path);
  FUZZ_CHECK(one_pass.log == reader.log);
  FUZZ_CHECK(one_pass.last == reader.last);
  FUZZ_CHECK(one_pass.joined == reader.joined);
  return 0;
}
