// libpack: turns a plain feature library into the encrypted container the
// daemon reads as /etc/pattern.pat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pack.h"
#include "pass_file.h"
#include "protect/settings.h"

namespace {

constexpr const char *kUsage =
    "usage: libpack [--pass-file FILE] PLAIN CONTAINER\n"
    "\n"
    "Packs the plain feature library PLAIN into the encrypted container\n"
    "CONTAINER (zlib stream, zero filler to whole blocks, AES-128-ECB, MD5\n"
    "digest of the ciphertext, all as hex text).  The key comes from the\n"
    "pass phrases built into this tool, the same as the daemon's.\n"
    "\n"
    "  --pass-file FILE  take the library pass phrase from FILE (its content\n"
    "                    without a trailing line feed) instead\n"
    "  --help            show this text\n"
    "\n"
    "The plain text must fit the daemon: at most 1048576 bytes, lines of at\n"
    "most 255 bytes with their line feed.  Exit status 0 on success, 1 on\n"
    "failure, 2 on a usage error.\n";

// Prefixes the message with the tool name and returns exit status 1, so main can return its result
// directly.
int fail(const std::string &message) {
  std::fprintf(stderr, "libpack: %s\n", message.c_str());
  return 1;
}

// Appends to out in 64 KiB reads; error is set only when opening or reading fails.
bool read_whole(const char *path, std::string &out, std::string &error) {
  FILE *fp = std::fopen(path, "rb");
  if (fp == nullptr) {
    error = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return false;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) {
    out.append(buf, n);
    // The partial text is already oversized, so plain_fits_daemon rejects it on size alone.
    if (out.size() > kDaemonTextBuffer) break;  // already too big, no need for the rest
  }
  const bool bad = std::ferror(fp) != 0;
  std::fclose(fp);
  if (bad) error = std::string("cannot read ") + path;
  return !bad;
}

// Writes through a temporary file in the same folder, so an existing
// container is only replaced by a complete one.
bool write_atomically(const std::string &path, const std::string &content, std::string &error) {
  // mkstemp replaces the six X's in place, which is why tmp must be a writable buffer.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    error = "cannot create a file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  // mkstemp creates the file readable only by its owner; the container is made readable by
  // everyone, like an ordinary file.
  bool ok = fchmod(fd, 0644) == 0;
  // Loops because write may store fewer bytes than asked; EINTR retries, and a return of 0 is a
  // failure, so the loop cannot spin.
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t w = write(fd, content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  // The data reaches the disk before rename makes it visible under the final name.
  ok = ok && fsync(fd) == 0;
  // close always runs, even after a failed write, so the descriptor is never left open.
  ok = (close(fd) == 0) && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  error = "cannot write " + path + ": " + std::strerror(errno);
  // Removes the temporary file on every failure after mkstemp, leaving any existing container
  // untouched.
  unlink(tmp.c_str());
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  const char *pass_file = nullptr;
  const char *args[2] = {nullptr, nullptr};
  int n_args = 0;
  // Options may come before, between or after the two paths; a third path is a usage error.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--pass-file") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "libpack: --pass-file needs a file name\n%s", kUsage);
        return 2;
      }
      pass_file = argv[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "libpack: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else if (n_args < 2) {
      args[n_args++] = argv[i];
    } else {
      std::fprintf(stderr, "libpack: too many arguments\n%s", kUsage);
      return 2;
    }
  }
  if (n_args != 2) {
    std::fprintf(stderr, "libpack: needs PLAIN and CONTAINER\n%s", kUsage);
    return 2;
  }

  std::string error;
  Phrase phrase;
  if (pass_file != nullptr) {
    if (!read_pass_file(pass_file, phrase, error)) return fail(error);
  } else {
    phrase.text() = std::string(container_library_phrase());
  }
  std::string plain;
  if (!read_whole(args[0], plain, error)) return fail(error);
  // Checked before packing, so a container the daemon could not read is never written.
  if (!plain_fits_daemon(plain, error)) return fail(std::string(args[0]) + ": " + error);
  std::string container;
  // The key input is the built-in fixed phrase followed by the library phrase.
  if (!pack_library(plain, container_fixed_phrase(), phrase.text(), container, error))
    return fail(error);
  if (!write_atomically(args[1], container, error)) return fail(error);
  return 0;
}
