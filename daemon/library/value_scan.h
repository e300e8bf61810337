// Integer reading for library text.  Behaves like the C library's atoi and
// like sscanf with "%d" conversions, except that a number too large for 32
// bits saturates to INT32_MIN/INT32_MAX instead of being undefined.
#pragma once

#include <cstddef>
#include <cstdint>

// atoi over the first len characters of text (stops earlier at a NUL):
// leading white space, an optional sign, decimal digits; no digits gives 0.
int32_t text_to_int(const char *text, size_t len);
inline int32_t text_to_int(const char *text) {
  return text_to_int(text, SIZE_MAX);
}

// sscanf(text, format, ...) for a format made only of literal characters
// and "%d".  Stores each converted number in turn into outs[0..], stops at
// the first mismatch like sscanf does, and returns the number stored.
int scan_ints(const char *text, const char *format, int32_t *const *outs, int out_count);

// x * 1024 as a 32-bit left shift by 10 (wraps instead of overflowing).
inline int32_t times_1024(int32_t x) {
  return static_cast<int32_t>(static_cast<uint32_t>(x) << 10);
}
