// The pattern-string keywords of a library block: byte patterns
// ("str_pattern="), positioned byte patterns ("pos_pattern=") and the ten
// header strings ("url=", "host=", ...), held per block and moved into the
// record when the block ends.
#pragma once

#include <cstdint>

#include "dip_msg.h"
#include "library/pattern_record.h"

constexpr int PATTERN_SOURCE_LEN = 128;   // source text: 127 characters of the line
constexpr int PATTERN_DECODED_LEN = 128;  // decoded bytes of one pattern
constexpr int PATTERN_HEADER_LEN = 256;   // one header string: 255 characters

struct byte_pattern_entry {
  char source[PATTERN_SOURCE_LEN];
  unsigned char bytes[PATTERN_DECODED_LEN];
  int32_t byte_count;
  int32_t flag;      // str_pattern: value began with "^"
  int32_t position;  // pos_pattern: offset, -1 for "$"
};

struct header_string_slot {
  char text[PATTERN_HEADER_LEN];
  int32_t flag;
  int32_t len;  // of text
};

struct pattern_string_state {
  int32_t pre_count;
  byte_pattern_entry pre[PATTERN_SLOTS];
  int32_t pos_count;
  byte_pattern_entry pos[PATTERN_SLOTS];
  int32_t header_count[PATTERN_GET_KINDS];
  header_string_slot header[PATTERN_GET_KINDS][PATTERN_SLOTS];
};

// Header keywords and the kind each fills.
struct header_keyword {
  const char *keyword;
  get_pattern_kind kind;
};
constexpr header_keyword HEADER_KEYWORDS[] = {
    {"url=", GET_KIND_URL},
    {"host=", GET_KIND_HOST},
    {"dnsreq=", GET_KIND_DNSREQ},
    {"type=", GET_KIND_TYPE},
    {"referer=", GET_KIND_REFERER},
    {"useragent=", GET_KIND_USERAGENT},
    {"cookie=", GET_KIND_COOKIE},
    {"range=", GET_KIND_RANGE},
    {"contenttype=", GET_KIND_CONTENTTYPE},
    {"server=", GET_KIND_SERVER},
};

// Decodes text[start..] ("\xHH" escapes, lower-case x only) into out, which
// holds out_cap bytes; returns the number of bytes written.  Decoding never
// yields more bytes than characters, so a capacity of strlen(text) suffices.
int decode_pattern_bytes(const char *text, int start, unsigned char *out, int out_cap);

// Begin line: everything back to empty.
void pattern_strings_reset(pattern_string_state *state);
// The same result for a state that has only been changed by the handlers
// below since it was last reset or cleared: only the used slots are
// touched, instead of the whole 12 KiB state on every begin line.
void pattern_strings_clear_used(pattern_string_state *state);

// Line handlers; line is the whole line, keyword included.
void handle_str_pattern(pattern_string_state *state, const char *line);
// current_name names the block in the error message.
void handle_pos_pattern(pattern_string_state *state, const char *line, const char *current_name);
void handle_header_string(pattern_string_state *state, const char *line, const header_keyword &kw);

// End line: writes the strings into a record, or straight into a pattern
// message, that has just been zeroed (only the used slots are written: the
// rest stays the zero it is).
void pattern_strings_transfer(const pattern_string_state *state, pattern_record *record);
void pattern_strings_transfer(const pattern_string_state *state, dip_pattern_msg *message);
