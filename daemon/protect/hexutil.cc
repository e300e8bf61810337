/*
 * Hex helpers built on nibble_of, which maps a digit of either case to 0 to 15, plus a size query
 * that returns -1 whenever stat fails.
 */
#include "protect/hexutil.h"

#include <sys/stat.h>

namespace {

// -1 for a character that is not a hex digit.
int nibble_of(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int hex_is_valid(const char *text, int count) {
  for (int i = 0; i < count; ++i) {
    if (nibble_of(text[i]) < 0) return 0;
  }
  return 1;
}

unsigned char hex_pair_to_byte(const char *text) {
  unsigned value = 0;
  for (int i = 0; i < 2; ++i) {
    const int n = nibble_of(text[i]);
    // A non-hex character is skipped, so "1G" and "G1" both give 0x01.
    if (n >= 0) value = value * 16 + static_cast<unsigned>(n);
  }
  return static_cast<unsigned char>(value);
}

off_t file_size_of(const char *path) {
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  return st.st_size;
}
