// The in-memory form of one feature-library pattern: filled by the parser at
// the end of a block, turned into the engine's pattern message afterwards.
#pragma once

#include <cstdint>

constexpr int PATTERN_SLOTS = 4;       // patterns of one kind per block
constexpr int PATTERN_LIST_LEN = 10;   // length sequences, zero positions
constexpr int PATTERN_GET_KINDS = 11;  // header-string kinds
constexpr int PATTERN_NAME_LEN = 32;
constexpr int PATTERN_BYTES_LEN = 128;    // one decoded byte pattern
constexpr int PATTERN_GET_TEXT_LEN = 64;  // one header string in the record

// First index of the header-string fields: one per header keyword.  Kind 5
// has no keyword and always stays empty.
enum get_pattern_kind : int {
  GET_KIND_URL = 0,
  GET_KIND_HOST = 1,
  GET_KIND_REFERER = 2,
  GET_KIND_USERAGENT = 3,
  GET_KIND_RANGE = 4,
  GET_KIND_UNUSED = 5,
  GET_KIND_CONTENTTYPE = 6,
  GET_KIND_TYPE = 7,
  GET_KIND_SERVER = 8,
  GET_KIND_COOKIE = 9,
  GET_KIND_DNSREQ = 10,
};

// Codes of "method=".  The value text is compared exactly (case-sensitive).
struct pattern_method_code {
  const char *text;
  int32_t code;
};
constexpr pattern_method_code PATTERN_METHODS[] = {
    {"get", 1}, {"post", 2}, {"head", 3}, {"connect", 4}, {"reply_head", 11},
};

struct pattern_record {
  int32_t protocol;
  int32_t priority;
  int32_t len_start, len_end;
  int32_t group_id;
  int32_t inner_type;
  int32_t sn_flag;
  int32_t max_pkts;
  int32_t from_pkts;
  uint32_t ip_start, ip_end;
  uint32_t sip_start, sip_end;
  int32_t sport_start, sport_end;
  int32_t dport_start, dport_end;
  int32_t mark;
  int32_t record_time;
  int32_t just_record;
  int32_t content_length1, content_length2;
  int32_t recent;
  int32_t staterecord;
  int32_t statematch;
  int32_t pre_pattern_flag;     // legacy, never set
  int32_t pre_pattern_str_len;  // legacy, never set
  int32_t lenseq1_start[PATTERN_LIST_LEN];
  int32_t lenseq2_start[PATTERN_LIST_LEN];
  int32_t lenseq1_end[PATTERN_LIST_LEN];
  int32_t lenseq2_end[PATTERN_LIST_LEN];
  int32_t zeroposition[PATTERN_LIST_LEN];
  int32_t lennum1;
  int32_t lennum2;
  int32_t zeronum;
  int32_t config_zeronum1, config_zeronum2;
  int32_t low;
  int32_t dir;
  int32_t lwdir;
  int32_t checkpkt;
  int32_t nouse;
  int32_t method;
  int32_t imdetail;
  char name[PATTERN_NAME_LEN];
  char chn_name[PATTERN_NAME_LEN];
  char tw_name[PATTERN_NAME_LEN];
  char pre_pattern_string[256];                     // legacy, never set
  char pattern_string[512];                         // legacy, never set
  char get_pattern_string[PATTERN_GET_KINDS][256];  // legacy, never set
  int32_t new_pre_pattern_num;
  int32_t new_pre_pattern_flag[PATTERN_SLOTS];
  int32_t new_pre_pattern_str_len[PATTERN_SLOTS];
  int32_t new_pos_pattern_num;
  int32_t new_pos_pattern_pos[PATTERN_SLOTS];
  int32_t new_pos_pattern_len[PATTERN_SLOTS];
  int32_t new_get_pattern_string_num[PATTERN_GET_KINDS];
  int32_t new_get_pattern_string_flag[PATTERN_GET_KINDS][PATTERN_SLOTS];
  int32_t new_get_pattern_string_len[PATTERN_GET_KINDS][PATTERN_SLOTS];
  unsigned char new_pre_pattern_string[PATTERN_SLOTS][PATTERN_BYTES_LEN];
  char new_get_pattern_string[PATTERN_GET_KINDS][PATTERN_SLOTS][PATTERN_GET_TEXT_LEN];
  unsigned char new_pos_pattern_string[PATTERN_SLOTS][PATTERN_BYTES_LEN];
  int32_t interseqno;
};

// Diagnostic print of a whole record to standard output.
void dump_pattern_record(const pattern_record *record);
