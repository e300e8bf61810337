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

// Size in bytes from the file's status; -1 when there is no status.
off_t file_size_of(const char *path);
// true when something exists under the name (access F_OK).
bool file_exists(const char *path);
