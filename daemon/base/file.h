// File helpers shared by every layer of the daemon.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>

struct FileCloser {
  void operator()(FILE *fp) const { std::fclose(fp); }
};
// A stdio file closed when the handle goes.
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// A file descriptor closed when the handle goes (or at reset).
class FdHandle {
 public:
  explicit FdHandle(int fd) : fd_(fd) {}
  FdHandle(const FdHandle &) = delete;
  FdHandle &operator=(const FdHandle &) = delete;
  ~FdHandle() { reset(); }
  int get() const { return fd_; }
  void reset();

 private:
  int fd_;
};

// Reads until n bytes are in buf or the file ends, as one fread would:
// fewer than n only at the end of the file or on a read error, which
// *failed (where given) tells apart.
size_t read_full(int fd, char *buf, size_t n, bool *failed = nullptr);

// Size in bytes from the file's status; -1 when there is no status.
off_t file_size_of(const char *path);
// true when something exists under the name (access F_OK).
bool file_exists(const char *path);
