#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

off_t file_size_of(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  return st.st_size;
}

bool file_exists(const char *path) {
  return access(path, F_OK) == 0;
}
