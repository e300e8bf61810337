// Hex text of the protected files (library container, signature files).
#pragma once

// 1 when each of the first count characters is 0-9, A-F or a-f; otherwise 0.
int hex_is_valid(const char *text, int count);
// The byte the first two characters encode, high nibble first.  A character
// that is not a hex digit leaves the value as it was (not shifted).
unsigned char hex_pair_to_byte(const char *text);
// hex_is_valid and hex_pair_to_byte in one pass: 1 when each of the first
// count characters is a hex digit, the count / 2 bytes they encode then in
// out; 0 otherwise, out holding unspecified bytes.
int hex_decode_valid(const char *text, int count, unsigned char *out);
