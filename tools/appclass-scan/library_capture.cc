/*
 * Collects what the library parser produces while it runs. send keeps each whole DIP_MSG_PATTERN
 * message and hands it to the handler with the kind read after the header. line gathers log lines,
 * and run redirects standard output into an in-memory file during parse, returning that text
 * followed by the log lines.
 */
#include "library_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dip_msg.h"

namespace scan {
namespace {

// Points standard output at an in-memory file for the life of the object:
// the parser prints its notes about the library there.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Flushing first keeps output buffered earlier out of the captured text.
    fflush(stdout);
    mem_ = memfd_create("appclass-scan-parser", MFD_CLOEXEC);
    saved_ = dup(STDOUT_FILENO);
    // If either descriptor fails, output stays on the terminal and take returns nothing.
    if (mem_ >= 0 && saved_ >= 0) dup2(mem_, STDOUT_FILENO);
  }
  ~StdoutCapture() { restore(); }
  std::string take() {
    restore();
    std::string out;
    if (mem_ < 0) return out;
    char buf[4096];
    ssize_t n;
    // Writes left the offset at the end, so reading must start over from the beginning.
    lseek(mem_, 0, SEEK_SET);
    while ((n = read(mem_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(mem_);
    mem_ = -1;
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int mem_ = -1;
  int saved_ = -1;
};

}  // namespace

int PatternCollector::send(int type, unsigned char *message, int length) {
  if (type == DIP_MSG_PATTERN && length >= DIP_PATTERN_MSG_LEN) {
    int32_t kind;
    // memcpy avoids an unaligned read of the kind, which is taken in host byte order.
    memcpy(&kind, message + DIP_HDR_LEN, sizeof(kind));
    handler_(message, length, kind);
  }
  return 0;
}

void PatternCollector::line(const char *text) {
  logged_ += text;
  logged_ += '\n';
}

std::string PatternCollector::run(const std::function<void()> &parse) {
  logged_.clear();
  StdoutCapture capture;
  parse();
  return capture.take() + logged_;
}

}  // namespace scan
