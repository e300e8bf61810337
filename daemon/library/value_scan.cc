#include "library/value_scan.h"

#include <array>
#include <climits>

namespace {

// isspace of the "C" locale, without a call per character.
constexpr std::array<bool, 256> SPACE = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = true;
  return t;
}();

bool is_space(char c) {
  return SPACE[static_cast<unsigned char>(c)];
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Reads an optional sign and decimal digits at text[*pos] (pos < len).
// Returns false, consuming nothing useful, when no digit follows.
bool read_number(const char *text, size_t len, size_t *pos, int32_t *out) {
  size_t i = *pos;
  bool negative = false;
  if (i < len && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    i++;
  }
  if (i >= len || !is_digit(text[i])) return false;
  // Accumulate as a negative magnitude so INT32_MIN is reachable.
  int64_t value = 0;
  for (; i < len && is_digit(text[i]); i++) {
    if (value > -static_cast<int64_t>(INT32_MAX) - 2) value = value * 10 - (text[i] - '0');
  }
  if (negative)
    *out = value < INT32_MIN ? INT32_MIN : static_cast<int32_t>(value);
  else
    *out = -value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(-value);
  *pos = i;
  return true;
}

}  // namespace

int32_t text_to_int(const char *text, size_t len) {
  size_t n = 0;
  while (n < len && text[n] != '\0') n++;
  size_t pos = 0;
  while (pos < n && is_space(text[pos])) pos++;
  int32_t value = 0;
  if (!read_number(text, n, &pos, &value)) return 0;
  return value;
}

int scan_ints(const char *text, const char *format, int32_t *const *outs, int out_count) {
  size_t pos = 0;
  int stored = 0;
  for (const char *f = format; *f != '\0'; f++) {
    if (f[0] == '%' && f[1] == 'd') {
      f++;
      while (is_space(text[pos])) pos++;
      int32_t value;
      if (stored >= out_count || !read_number(text, SIZE_MAX, &pos, &value)) break;
      *outs[stored++] = value;
    } else if (is_space(*f)) {
      while (is_space(text[pos])) pos++;
    } else {
      if (text[pos] != *f) break;
      pos++;
    }
  }
  return stored;
}
