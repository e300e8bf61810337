/*
 * Closes descriptors, reads a descriptor to a count, and reports file size and existence through
 * stat and access.
 */
#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

void FdHandle::reset() {
  // A second reset does nothing, because fd_ is already -1.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

size_t read_full(int fd, char *buf, size_t n, bool *failed) {
  if (failed != nullptr) *failed = false;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = read(fd, buf + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      // An interrupted read retries. Zero bytes means end of file, and only r < 0 marks failure.
      continue;
    } else {
      if (r < 0 && failed != nullptr) *failed = true;
      break;
    }
  }
  return got;
}

off_t file_size_of(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  return st.st_size;
}

bool file_exists(const char *path) {
  return access(path, F_OK) == 0;
}
