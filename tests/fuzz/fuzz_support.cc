/*
 * Implements the helpers declared in fuzz_support.h: a scratch directory made on first use and
 * deleted by an atexit handler, a null netlink engine that counts and keeps what it is sent, and a
 * sealer that writes the container format the reader expects. The sealer takes the MD5 of the
 * fixed phrase followed by the library phrase as an AES-128 key, zero-fills the payload to 16-byte
 * blocks, encrypts it in ECB mode without padding, and puts the lowercase hex MD5 of the
 * ciphertext before the hex ciphertext. The engine, channel and log are function-local statics, so
 * every target in a process shares one of each.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "protect/settings.h"

namespace fuzz {

// Aborting turns a broken invariant into a crash, which the fuzzer reports together with the input
// that caused it.
void fail(const char *what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

namespace {

// Stays empty until the first scratch_dir call; remove_scratch relies on that to do nothing when
// no directory was made.
std::string g_scratch;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return ::remove(path);
}

void remove_scratch() {
  // FTW_DEPTH visits a directory's entries before the directory itself, so remove finds it already
  // empty; FTW_PHYS removes links instead of following them.
  if (!g_scratch.empty()) ::nftw(g_scratch.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

std::string to_hex(const unsigned char *p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

const std::string &scratch_dir() {
  if (g_scratch.empty()) {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/appclass-fuzz-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl afterwards holds the real path.
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
    g_scratch = tmpl;
    // Registered once only, because this branch runs only while g_scratch is still empty.
    std::atexit(remove_scratch);
  }
  return g_scratch;
}

std::string scratch_path(const char *name) {
  return scratch_dir() + "/" + name;
}

void write_file(const std::string &path, const void *data, size_t size) {
  std::unique_ptr<FILE, int (*)(FILE *)> fp(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!fp) fail("cannot open a scratch file");
  // Opening with "wb" already truncates, so a zero size leaves an empty file without calling
  // fwrite.
  if (size != 0 && std::fwrite(data, 1, size, fp.get()) != size)
    fail("cannot write a scratch file");
}

void split(std::string_view in, std::string_view sep, std::string_view *head,
           std::string_view *tail) {
  const size_t at = in.find(sep);
  if (at == std::string_view::npos) {
    *head = in;
    *tail = {};
  } else {
    *head = in.substr(0, at);
    *tail = in.substr(at + sep.size());
  }
}

ssize_t NullEngine::send_to(int, const void *buf, size_t len, int, const sockaddr *, socklen_t) {
  ++sends;
  // Only the copy is cut short: a 5000-byte message keeps its first 4712 bytes in last, while
  // check still sees all 5000 and the return value reports the full length as sent.
  last_len = len < sizeof last ? len : sizeof last;
  std::memcpy(last, buf, last_len);
  if (check != nullptr) check(static_cast<const unsigned char *>(buf), len);
  return static_cast<ssize_t>(len);
}

NullEngine &null_engine() {
  static NullEngine engine;
  return engine;
}

EngineChannel &null_channel() {
  static EngineChannel channel(null_engine());
  return channel;
}

// Sets the channel globals back to a closed descriptor and the first sequence number, so one
// input's state cannot leak into the next.
void reset_channel() {
  g_appclassd_netlink_fd = -1;
  g_netlink_seq = 1;
}

QuietLog &quiet_log() {
  static QuietLog log;
  return log;
}

std::string deflate_text(std::string_view plain) {
  // compressBound is the worst-case output size; compress2 writes the real length back into cap,
  // which then trims the string.
  uLongf cap = compressBound(plain.size());
  std::string out(cap, '\0');
  if (compress2(reinterpret_cast<Bytef *>(out.data()), &cap,
                reinterpret_cast<const Bytef *>(plain.data()), plain.size(), 9) != Z_OK)
    fail("compress2");
  out.resize(cap);
  return out;
}

std::string seal_container(std::string_view payload) {
  const std::string_view fixed = container_fixed_phrase();
  const std::string_view pass = container_library_phrase();
  std::string material(fixed);
  material += pass;
  unsigned char key[EVP_MAX_MD_SIZE];
  unsigned int key_len = 0;
  if (EVP_Digest(material.data(), material.size(), key, &key_len, EVP_md5(), nullptr) != 1)
    fail("key digest");
  // The key material is wiped as soon as the key has been derived from it.
  OPENSSL_cleanse(material.data(), material.size());

  std::string clear(payload);
  // Rounds up to whole blocks, e.g. 20 bytes become 32; an empty payload stays empty and the
  // encrypt call is skipped.
  clear.resize((clear.size() + 15) / 16 * 16, '\0');
  std::string cipher(clear.size(), '\0');
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  int out_len = 0;
  // With padding off and only whole blocks, EncryptUpdate produces all of the ciphertext, so no
  // final call is made and the output has the same length as clear.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      (!clear.empty() &&
       EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(cipher.data()), &out_len,
                         reinterpret_cast<const unsigned char *>(clear.data()),
                         static_cast<int>(clear.size())) != 1))
    fail("encrypt");
  OPENSSL_cleanse(key, sizeof key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(cipher.data(), cipher.size(), digest, &digest_len, EVP_md5(), nullptr) != 1)
    fail("digest");
  return to_hex(digest, digest_len) +
         to_hex(reinterpret_cast<const unsigned char *>(cipher.data()), cipher.size());
}

void quiet_stdout() {
  if (std::getenv("FUZZ_VERBOSE") != nullptr) return;
  // Flushing first sends anything already buffered to the real stdout before the descriptor is
  // redirected.
  std::fflush(stdout);
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
}

}  // namespace fuzz
