// libsign: writes the signature file of a feature-library archive for the
// update server.  See README.md for the key pair and the file format.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sign.h"

namespace {

// Usage errors go to standard error with exit status 2.
int usage(const char *self) {
  std::fprintf(stderr,
               "usage: %s -k PRIVATE_KEY.pem -a ARCHIVE -v VERSION [-o OUTPUT]\n"
               "  writes the 288-character signature file (default: ARCHIVE.sig)\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  const char *key_path = nullptr;
  const char *archive = nullptr;
  const char *version = nullptr;
  std::string output;
  // Arguments must come in flag-value pairs; a flag without a value, or an unknown flag, ends with
  // the usage text.
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) return usage(argv[0]);
    const char *value = argv[++i];
    if (std::strcmp(argv[i - 1], "-k") == 0) {
      key_path = value;
    } else if (std::strcmp(argv[i - 1], "-a") == 0) {
      archive = value;
    } else if (std::strcmp(argv[i - 1], "-v") == 0) {
      version = value;
    } else if (std::strcmp(argv[i - 1], "-o") == 0) {
      output = value;
    } else {
      return usage(argv[0]);
    }
  }
  if (key_path == nullptr || archive == nullptr || version == nullptr) return usage(argv[0]);
  // The default output name is the archive path with .sig appended, so the file lands beside the
  // archive.
  if (output.empty()) output = std::string(archive) + ".sig";

  EVP_PKEY *key = read_private_key(key_path);
  if (key == nullptr) {
    std::fprintf(stderr, "libsign: cannot read a private key from %s\n", key_path);
    return 1;
  }
  std::string text;
  std::string err;
  const bool made = make_signature_file(key, archive, version, &text, &err);
  // Checked while the key is still alive; a mismatch only produces a note after the file is
  // written.
  const bool pairs = made && pairs_with_built_in_key(key);
  EVP_PKEY_free(key);
  if (!made) {
    std::fprintf(stderr, "libsign: %s\n", err.c_str());
    return 1;
  }
  // Opening truncates any existing file; one write call must store the whole text, otherwise the
  // exit status is 1.
  const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      close(fd) != 0) {
    std::fprintf(stderr, "libsign: cannot write %s\n", output.c_str());
    return 1;
  }
  // Only a note: the exit status stays 0.
  if (!pairs)
    std::fprintf(
        stderr,
        "libsign: note: this key does not pair with the verification key built into this build\n");
  return 0;
}
