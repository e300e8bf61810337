#include "base/hex.h"

#include <array>

namespace {

// Value of each character as a hex digit, -1 for any other character.  One
// table look-up per character: the container is megabytes of hex text.
constexpr std::array<signed char, 256> kNibble = [] {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9')
      t[c] = static_cast<signed char>(c - '0');
    else if (c >= 'A' && c <= 'F')
      t[c] = static_cast<signed char>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      t[c] = static_cast<signed char>(c - 'a' + 10);
    else
      t[c] = -1;
  }
  return t;
}();

int nibble_of(char c) {
  return kNibble[static_cast<unsigned char>(c)];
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
    if (n >= 0) value = value * 16 + static_cast<unsigned>(n);
  }
  return static_cast<unsigned char>(value);
}

int hex_decode_valid(const char *text, int count, unsigned char *out) {
  // Any invalid digit makes some nibble negative, so the OR of all of them
  // has its sign bit set: one test at the end instead of one per character.
  int bad = 0;
  for (int i = 0; i + 1 < count; i += 2) {
    const int hi = nibble_of(text[i]);
    const int lo = nibble_of(text[i + 1]);
    bad |= hi | lo;
    out[i / 2] = static_cast<unsigned char>((hi & 15) << 4 | (lo & 15));
  }
  if (count % 2 != 0) bad |= nibble_of(text[count - 1]);
  return bad < 0 ? 0 : 1;
}
