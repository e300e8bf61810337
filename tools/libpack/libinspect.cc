// libinspect: checks a library container the way the daemon does and writes
// its plain text to standard output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pass_file.h"
#include "protect/container.h"
#include "base/syslog_sink.h"
#include "protect/settings.h"

namespace {

// Printed whole on --help and after each usage error message.
constexpr const char *kUsage =
    "usage: libinspect [--check] [--pass-file FILE] CONTAINER\n"
    "\n"
    "Checks the library container CONTAINER (hex text, size, digest) and\n"
    "writes its plain text to standard output, byte for byte, read with the\n"
    "daemon's own reader and buffer size.\n"
    "\n"
    "  --check           only check the container's form and digest\n"
    "  --pass-file FILE  take the library pass phrase from FILE (its content\n"
    "                    without a trailing line feed) instead of the\n"
    "                    built-in one\n"
    "  --help            show this text\n"
    "\n"
    "The reasons for a failure are the daemon's log lines, shown on standard\n"
    "error.  Exit status 0 on success, 1 on failure, 2 on a usage error.\n";

// Also the starting value of plain_len, which is passed by pointer to each container_next_line
// call.
constexpr int kPlainBuffer = 1048576;  // what the daemon gives the reader

// The reader's log lines go to standard error instead of the system log.
class StderrLog final : public LogSink {
 public:
  // Strips trailing line feeds and carriage returns so each message ends in exactly one line feed
  // after the prefix.
  void line(const char *text) override {
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    std::fprintf(stderr, "libinspect: %s\n", s.c_str());
  }
};

}  // namespace

int main(int argc, char **argv) {
  const char *pass_file = nullptr;
  const char *path = nullptr;
  bool check_only = false;
  // --help ends parsing at once with status 0, a lone "-" counts as a path, and a second path is a
  // usage error.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--check") {
      check_only = true;
    } else if (a == "--pass-file") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "libinspect: --pass-file needs a file name\n%s", kUsage);
        return 2;
      }
      pass_file = argv[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "libinspect: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      std::fprintf(stderr, "libinspect: too many arguments\n%s", kUsage);
      return 2;
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "libinspect: needs CONTAINER\n%s", kUsage);
    return 2;
  }

  StderrLog log;
  std::string error;
  Phrase phrase;
  if (pass_file != nullptr) {
    if (!read_pass_file(pass_file, phrase, error)) {
      std::fprintf(stderr, "libinspect: %s\n", error.c_str());
      return 1;
    }
  } else {
    phrase.text() = std::string(container_library_phrase());
  }

  // The reasons for a failure come out through log; with --check the program stops here, after any
  // pass file has already been read.
  if (container_check(log, path) != 0) return 1;
  if (check_only) return 0;

  FILE *fp = std::fopen(path, "rb");
  if (fp == nullptr) {
    std::fprintf(stderr, "libinspect: cannot open %s\n", path);
    return 1;
  }
  // Reads past the first 32 bytes, the width of the hex digest that pack_library puts before the
  // ciphertext; a shorter file is refused.
  char head[32];
  if (std::fread(head, 1, sizeof head, fp) != sizeof head) {
    std::fclose(fp);
    std::fprintf(stderr, "libinspect: %s is short\n", path);
    return 1;
  }
  std::vector<char> plain(kPlainBuffer);
  // plain_len and pos are in/out state kept across calls: pos grows by each line's length, which
  // the loop uses below.
  int plain_len = kPlainBuffer;
  int pos = 0;
  char line[256];
  int rc;
  bool written = true;
  for (;;) {
    const int before = pos;
    rc = container_next_line(log, fp, path, phrase.text().data(),
                             static_cast<int>(phrase.text().size()), plain.data(), &plain_len, &pos,
                             line);
    // A return of 1 means a line was produced; any other value ends the loop, and only 0 gives
    // exit status 0 below.
    if (rc != 1) break;
    // The position tells the line's true length, zero bytes included.
    const size_t len = static_cast<size_t>(pos - before);
    // After a failed write, written stays false, but the loop keeps calling the reader to the end
    // of the container.
    written = written && std::fwrite(line, 1, len, stdout) == len;
  }
  std::fclose(fp);
  // Flushing shows write errors that buffering would otherwise hide until exit; errno may come
  // from the flush or from an earlier fwrite.
  if (std::fflush(stdout) != 0 || !written) {
    std::fprintf(stderr, "libinspect: cannot write the plain text: %s\n", std::strerror(errno));
    return 1;
  }
  return rc == 0 ? 0 : 1;
}
