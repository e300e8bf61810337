#include "library/pattern_parser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "dip_msg.h"
#include "library/pattern_message.h"
#include "library/pattern_record.h"
#include "library/pattern_strings.h"
#include "library/value_scan.h"
#include "protect/container.h"
#include "protect/settings.h"

namespace {

constexpr int LINE_BUFFER_LEN = 512;
constexpr int WORK_BUFFER_LEN = 1048576;  // the whole plain library of a container
constexpr int BLOCK_TEXT_LEN = 128;  // name, chn_name, tw_name, method, class values
constexpr int VALUE_PART_MAX = 31;   // characters of one number or address

enum class pattern_class { none, http_request, http_reply, ssl_request, ssl_reply, flash_request };

// Everything the lines of one block have said so far.
struct block_state {
  int32_t protocol, group_id, inner_type, sn_flag, max_pkts, mark, pri;
  int32_t len_start, len_end;
  uint32_t ip_start, ip_end, sip_start, sip_end;
  int32_t sport_start, sport_end, dport_start, dport_end;
  int32_t record_time, just_record, recent, staterecord, statematch;
  int32_t content_length1, content_length2;
  int32_t lenseq1_start[PATTERN_LIST_LEN], lenseq1_end[PATTERN_LIST_LEN];
  int32_t lenseq2_start[PATTERN_LIST_LEN], lenseq2_end[PATTERN_LIST_LEN];
  int32_t zeroposition[PATTERN_LIST_LEN];
  int32_t lennum1, lennum2, zeronum;
  int32_t config_zeronum1, config_zeronum2;
  int32_t low, dir, lwdir, checkpkt, nouse, imdetail, interseqno, method;
  char name[BLOCK_TEXT_LEN], chn_name[BLOCK_TEXT_LEN], tw_name[BLOCK_TEXT_LEN];
  pattern_class cls;
  // Kept last but one: a begin line zeroes everything before it in one go.
  pattern_string_state strings;
  // Of the file, not of the block: survive a begin line.
  int mode;
  MessageSink *engine;
};
static_assert(offsetof(block_state, mode) > offsetof(block_state, strings));

// The state starts zeroed (value-initialised) and is only changed by the
// line handlers, so this leaves it as a zero fill would, minus the mode.
void block_begin(block_state *b) {
  memset(b, 0, offsetof(block_state, strings));
  pattern_strings_clear_used(&b->strings);
  b->len_end = 65535;
  b->config_zeronum1 = 10000;
  b->config_zeronum2 = 10000;
  b->cls = pattern_class::none;
}

// ---- value extractors ----------------------------------------------------
// Each gets the value (the text behind the key, terminated) and its length.

// Length of a value: up to the first comma, else CR, else LF, else the end.
size_t value_span(const char *value, size_t len, bool *delimited = nullptr) {
  const void *stop = memchr(value, ',', len);
  if (stop == nullptr) stop = memchr(value, '\r', len);
  if (stop == nullptr) stop = memchr(value, '\n', len);
  if (delimited != nullptr) *delimited = stop != nullptr;
  return stop != nullptr ? static_cast<size_t>(static_cast<const char *>(stop) - value) : len;
}

// One part of a value, cut to 31 characters, as a terminated text.
struct value_part {
  char text[VALUE_PART_MAX + 1];
  value_part(const char *from, size_t len) {
    if (len > VALUE_PART_MAX) len = VALUE_PART_MAX;
    memcpy(text, from, len);
    text[len] = '\0';
  }
  bool empty() const { return text[0] == '\0'; }
};

// atoi over at most the first 31 characters of a part.
int32_t part_to_int(const char *from, size_t len) {
  return text_to_int(from, len < VALUE_PART_MAX ? len : VALUE_PART_MAX);
}

int get_int_value(const char *value, size_t len, int32_t *out) {
  *out = part_to_int(value, value_span(value, len));
  return 1;
}

int get_int_range(const char *value, size_t len, int32_t *start, int32_t *end) {
  // The first dash anywhere in the value, also behind a comma.
  const char *at = static_cast<const char *>(memchr(value, '-', len));
  if (at == nullptr) return 0;
  const size_t first = static_cast<size_t>(at - value);
  const size_t second = value_span(at + 1, len - first - 1);
  if (first == 0 || second == 0) return 0;
  *start = part_to_int(value, first);
  *end = part_to_int(at + 1, second);
  return 1;
}

// Splits "A-B" (first sep); false unless both parts are non-empty.
bool split_at(const char *value, size_t len, char sep, value_part *first, value_part *second) {
  const char *at = static_cast<const char *>(memchr(value, sep, len));
  if (at == nullptr) return false;
  const size_t before = static_cast<size_t>(at - value);
  *first = value_part(value, before);
  *second = value_part(at + 1, value_span(at + 1, len - before - 1));
  return !first->empty() && !second->empty();
}

bool to_address(const value_part &part, uint32_t *out) {
  in_addr addr{};
  if (inet_aton(part.text, &addr) == 0) return false;
  *out = ntohl(addr.s_addr);
  return true;
}

int get_ip_range(const char *value, size_t len, uint32_t *start, uint32_t *end) {
  value_part a("", 0), b("", 0);
  if (memchr(value, '-', len) != nullptr) {
    if (!split_at(value, len, '-', &a, &b)) return 0;
    to_address(a, start);
    to_address(b, end);
    return 1;
  }
  if (memchr(value, '/', len) != nullptr) {
    if (!split_at(value, len, '/', &a, &b)) return 0;
    int32_t prefix = text_to_int(b.text);
    // A prefix length outside 0..32 names no network: the line sets nothing.
    if (prefix < 0 || prefix > 32) return 0;
    to_address(a, start);
    uint32_t host_bits = prefix == 0 ? UINT32_MAX : (UINT32_C(1) << (32 - prefix)) - 1;
    *end = *start | host_bits;
    return 1;
  }
  value_part single(value, value_span(value, len));
  uint32_t addr = 0;
  if (!to_address(single, &addr)) return 0;
  *start = addr;
  *end = addr;
  return 1;
}

// Text value cut to capacity - 1; trailing blanks and tabs are trimmed (never
// the first character) unless the value simply ran to the end of the line.
int get_string_value(const char *value, size_t len, char *out, size_t capacity) {
  bool delimited = false;
  size_t span = value_span(value, len, &delimited);
  size_t taken = span < capacity - 1 ? span : capacity - 1;
  memcpy(out, value, taken);
  out[taken] = '\0';
  if (delimited || span >= capacity - 1) {
    while (taken > 1 && (out[taken - 1] == ' ' || out[taken - 1] == '\t')) out[--taken] = '\0';
  }
  return taken > 0 ? 1 : 0;
}

// Index of the first zero entry; the count keeps its value when none is 0.
void count_to_first_zero(const int32_t (&list)[PATTERN_LIST_LEN], int32_t *count) {
  for (int i = 0; i < PATTERN_LIST_LEN; i++) {
    if (list[i] == 0) {
      *count = i;
      return;
    }
  }
}

// ---- keyword handlers ------------------------------------------------------

// value is the text after the keyword (terminated), len its length.
using handler = void (*)(block_state &, const char *line, const char *value, size_t len);

// "key=%d"
template <int32_t block_state::*F>
void scanned_int(block_state &b, const char *, const char *value, size_t) {
  int32_t *outs[] = {&(b.*F)};
  scan_ints(value, "%d", outs, 1);
}

// "key=%d-%d"
template <int32_t block_state::*F1, int32_t block_state::*F2>
void scanned_pair(block_state &b, const char *, const char *value, size_t) {
  int32_t *outs[] = {&(b.*F1), &(b.*F2)};
  scan_ints(value, "%d-%d", outs, 2);
}

template <int32_t block_state::*F>
void integer(block_state &b, const char *, const char *value, size_t len) {
  get_int_value(value, len, &(b.*F));
}

template <int32_t block_state::*F1, int32_t block_state::*F2>
void integer_range(block_state &b, const char *, const char *value, size_t len) {
  get_int_range(value, len, &(b.*F1), &(b.*F2));
}

template <uint32_t block_state::*F1, uint32_t block_state::*F2>
void address(block_state &b, const char *, const char *value, size_t len) {
  get_ip_range(value, len, &(b.*F1), &(b.*F2));
}

template <char (block_state::*F)[BLOCK_TEXT_LEN]>
void text(block_state &b, const char *, const char *value, size_t len) {
  get_string_value(value, len, b.*F, BLOCK_TEXT_LEN);
}

void content_length(block_state &b, const char *line, const char *value, size_t len) {
  scanned_pair<&block_state::content_length1, &block_state::content_length2>(b, line, value, len);
  // Applied whether or not the scan stored anything, so a repeated line
  // multiplies again.
  b.content_length1 = times_1024(b.content_length1);
  b.content_length2 = times_1024(b.content_length2);
}

template <int32_t (block_state::*S)[PATTERN_LIST_LEN], int32_t (block_state::*E)[PATTERN_LIST_LEN],
          int32_t block_state::*N>
void length_sequence(block_state &b, const char *, const char *value, size_t len) {
  int32_t(&starts)[PATTERN_LIST_LEN] = b.*S;
  int32_t(&ends)[PATTERN_LIST_LEN] = b.*E;
  // A ':' anywhere in the line (the keyword holds none) picks the pair form.
  if (memchr(value, ':', len) != nullptr) {
    int32_t *outs[2 * PATTERN_LIST_LEN];
    for (int i = 0; i < PATTERN_LIST_LEN; i++) {
      outs[2 * i] = &starts[i];
      outs[2 * i + 1] = &ends[i];
    }
    scan_ints(value, "%d:%d,%d:%d,%d:%d,%d:%d,%d:%d,%d:%d,%d:%d,%d:%d,%d:%d,%d:%d", outs,
              2 * PATTERN_LIST_LEN);
  } else {
    int32_t *outs[PATTERN_LIST_LEN];
    for (int i = 0; i < PATTERN_LIST_LEN; i++) outs[i] = &starts[i];
    scan_ints(value, "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", outs, PATTERN_LIST_LEN);
    memcpy(ends, starts, sizeof(ends));
  }
  count_to_first_zero(starts, &(b.*N));
}

void zero_positions(block_state &b, const char *, const char *value, size_t) {
  int32_t *outs[PATTERN_LIST_LEN];
  for (int i = 0; i < PATTERN_LIST_LEN; i++) outs[i] = &b.zeroposition[i];
  scan_ints(value, "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", outs, PATTERN_LIST_LEN);
  count_to_first_zero(b.zeroposition, &b.zeronum);
}

void method(block_state &b, const char *, const char *value, size_t len) {
  char text[BLOCK_TEXT_LEN];
  get_string_value(value, len, text, sizeof(text));
  for (const auto &m : PATTERN_METHODS) {
    if (strcmp(text, m.text) == 0) {
      b.method = m.code;
      return;
    }
  }
}

void pattern_class_of(block_state &b, const char *, const char *value, size_t len) {
  static constexpr struct {
    const char *text;
    pattern_class cls;
  } classes[] = {
      {"http_request", pattern_class::http_request},
      {"http_reply", pattern_class::http_reply},
      {"ssl_request", pattern_class::ssl_request},
      {"ssl_reply", pattern_class::ssl_reply},
      {"flash_request", pattern_class::flash_request},
      {"common", pattern_class::none},
      {"dns", pattern_class::none},
  };
  char text[BLOCK_TEXT_LEN];
  get_string_value(value, len, text, sizeof(text));
  for (const auto &c : classes) {
    if (strcmp(text, c.text) == 0) {
      b.cls = c.cls;
      return;
    }
  }
}

void str_pattern(block_state &b, const char *line, const char *, size_t) {
  handle_str_pattern(&b.strings, line);
}

void pos_pattern(block_state &b, const char *line, const char *, size_t) {
  handle_pos_pattern(&b.strings, line, b.name);
}

template <int I>
void header(block_state &b, const char *line, const char *, size_t) {
  handle_header_string(&b.strings, line, HEADER_KEYWORDS[I]);
}

void begin(block_state &b, const char *, const char *, size_t) {
  block_begin(&b);
}
void end(block_state &b, const char *, const char *, size_t);

struct keyword_entry {
  const char *key;
  handler handle;
};

// Matching order matters: the first keyword the line starts with wins.
constexpr keyword_entry KEYWORDS[] = {
    {"begin", begin},
    {"str_pattern=", str_pattern},
    {"pos_pattern=", pos_pattern},
    {"url=", header<0>},
    {"host=", header<1>},
    {"dnsreq=", header<2>},
    {"type=", header<3>},
    {"referer=", header<4>},
    {"useragent=", header<5>},
    {"cookie=", header<6>},
    {"range=", header<7>},
    {"contenttype=", header<8>},
    {"server=", header<9>},
    {"low=", scanned_int<&block_state::low>},
    {"dir=", scanned_int<&block_state::dir>},
    {"lwdir=", scanned_int<&block_state::lwdir>},
    {"checkpkt=", scanned_int<&block_state::checkpkt>},
    {"record=", scanned_int<&block_state::record_time>},
    {"justrecord=", scanned_int<&block_state::just_record>},
    {"recent=", scanned_int<&block_state::recent>},
    {"zeronum=", scanned_pair<&block_state::config_zeronum1, &block_state::config_zeronum2>},
    {"staterecord=", scanned_int<&block_state::staterecord>},
    {"statematch=", scanned_int<&block_state::statematch>},
    {"contentlength=", content_length},
    {"lenseq1=", length_sequence<&block_state::lenseq1_start, &block_state::lenseq1_end,
                                 &block_state::lennum1>},
    {"lenseq2=", length_sequence<&block_state::lenseq2_start, &block_state::lenseq2_end,
                                 &block_state::lennum2>},
    {"zeroposition=", zero_positions},
    {"name=", text<&block_state::name>},
    {"chn_name=", text<&block_state::chn_name>},
    {"tw_name=", text<&block_state::tw_name>},
    {"method=", method},
    {"class=", pattern_class_of},
    {"mark=", integer<&block_state::mark>},
    {"proto=", integer<&block_state::protocol>},
    {"len=", integer_range<&block_state::len_start, &block_state::len_end>},
    {"ip=", address<&block_state::ip_start, &block_state::ip_end>},
    {"sip=", address<&block_state::sip_start, &block_state::sip_end>},
    {"sport=", integer_range<&block_state::sport_start, &block_state::sport_end>},
    {"dport=", integer_range<&block_state::dport_start, &block_state::dport_end>},
    {"group_id=", integer<&block_state::group_id>},
    {"inner_type=", integer<&block_state::inner_type>},
    {"sn_flag=", integer<&block_state::sn_flag>},
    {"max_pkts=", integer<&block_state::max_pkts>},
    {"pri=", integer<&block_state::pri>},
    {"nouse=", integer<&block_state::nouse>},
    {"imdetail=", integer<&block_state::imdetail>},
    {"interseqno=", integer<&block_state::interseqno>},
    {"end", end},
};
static_assert(std::size(KEYWORDS) == 48);

// The header entries above must name the header keywords in table order.
constexpr bool header_entries_match() {
  for (int i = 0; i < static_cast<int>(std::size(HEADER_KEYWORDS)); i++)
    if (std::string_view(KEYWORDS[3 + i].key) != HEADER_KEYWORDS[i].keyword) return false;
  return true;
}
static_assert(header_entries_match());

// Finding a line's keyword.  The table's rule is the first keyword, in
// table order, that the line starts with.  Every keyword but "begin" and
// "end" ends in its only '=', so of those at most one can match: the one
// equal to the line up to its first '='.  "begin" comes first in the table
// and wins anyway; no keyword with '=' starts with "end", so a line that
// starts with "end" can match nothing else.  The checks below make these
// facts hold for the table as written; the lookup is then a hash of the
// line's text up to its first '=' and one comparison.
constexpr size_t BEGIN_INDEX = 0;
constexpr size_t END_INDEX = std::size(KEYWORDS) - 1;
constexpr size_t KEY_MAX = 15;  // characters of the longest keyword, '=' included

constexpr bool keywords_dispatch_by_equals() {
  if (std::string_view(KEYWORDS[BEGIN_INDEX].key) != "begin") return false;
  if (std::string_view(KEYWORDS[END_INDEX].key) != "end") return false;
  for (size_t i = 1; i < END_INDEX; i++) {
    const std::string_view key(KEYWORDS[i].key);
    if (key.size() < 2 || key.size() > KEY_MAX) return false;
    if (key.find('=') != key.size() - 1) return false;
    if (key.substr(0, 3) == "end") return false;
  }
  return true;
}
static_assert(keywords_dispatch_by_equals());

// key: the line's text up to and including its first '='.
constexpr unsigned key_hash(const char *key, size_t len) {
  return (2u * static_cast<unsigned char>(key[0]) +
          31u * static_cast<unsigned char>(key[len - 2]) + static_cast<unsigned>(len)) &
         127u;
}

constexpr uint8_t NO_KEYWORD = 0xff;
struct keyword_lookup {
  std::array<uint8_t, 128> slot{};                      // hash to table index
  std::array<uint8_t, std::size(KEYWORDS)> length{};    // of each keyword, by table index
  bool collision = false;
};
constexpr keyword_lookup KEYWORD_LOOKUP = [] {
  keyword_lookup d;
  for (auto &s : d.slot) s = NO_KEYWORD;
  for (size_t i = 0; i < std::size(KEYWORDS); i++) {
    const std::string_view key(KEYWORDS[i].key);
    d.length[i] = static_cast<uint8_t>(key.size());
    if (i == BEGIN_INDEX || i == END_INDEX) continue;
    uint8_t &s = d.slot[key_hash(key.data(), key.size())];
    if (s != NO_KEYWORD) d.collision = true;
    s = static_cast<uint8_t>(i);
  }
  return d;
}();
static_assert(!KEYWORD_LOOKUP.collision, "two keywords share a hash slot: change key_hash");

// The few bytes of a keyword compared in line, not through a call.
bool same_bytes(const char *a, const char *b, size_t len) {
  for (size_t k = 0; k < len; k++)
    if (a[k] != b[k]) return false;
  return true;
}

// Table index of the line's keyword, or -1.
int find_keyword(const char *line, size_t len) {
  if (len >= 5 && same_bytes(line, "begin", 5)) return BEGIN_INDEX;
  if (len >= 3 && same_bytes(line, "end", 3)) return END_INDEX;
  const size_t look = len < KEY_MAX ? len : KEY_MAX;
  size_t eq = 1;  // a keyword has at least one character before its '='
  while (eq < look && line[eq] != '=') eq++;
  if (eq >= look) return -1;
  const size_t key_len = eq + 1;
  const uint8_t i = KEYWORD_LOOKUP.slot[key_hash(line, key_len)];
  if (i == NO_KEYWORD || KEYWORD_LOOKUP.length[i] != key_len) return -1;
  return same_bytes(line, KEYWORDS[i].key, key_len) ? i : -1;
}

// ---- end of a block ---------------------------------------------------------

bool given(const block_state &b, get_pattern_kind kind) {
  return b.strings.header_count[kind] != 0;
}

int choose_kind(const block_state &b, int mode) {
  if (mode != PATTERN_MODE_MAIN) return b.pri != 0 ? 6 : 7;
  switch (b.cls) {
    case pattern_class::http_request:
      return 1;
    case pattern_class::http_reply:
      return 3;
    case pattern_class::ssl_request:
      return 8;
    case pattern_class::ssl_reply:
      return 9;
    case pattern_class::flash_request:
      return 9;
    case pattern_class::none:
      break;
  }
  if (given(b, GET_KIND_CONTENTTYPE) || given(b, GET_KIND_SERVER)) return 3;
  if (b.content_length1 != 0 || b.content_length2 != 0) return 3;
  for (get_pattern_kind k : {GET_KIND_URL, GET_KIND_HOST, GET_KIND_TYPE, GET_KIND_REFERER,
                             GET_KIND_USERAGENT, GET_KIND_COOKIE, GET_KIND_RANGE})
    if (given(b, k)) return 1;
  if (given(b, GET_KIND_DNSREQ)) return 5;
  return 0;
}

template <typename T, size_t N>
void copy_list(T (&dst)[N], const int32_t (&src)[N]) {
  static_assert(sizeof(T) == sizeof(int32_t));
  memcpy(dst, src, sizeof(dst));
}

// The block's pattern straight into a zeroed engine message: the pattern
// record of the block, as send_pattern_message would copy it, without
// building the record first (a few hundred bytes written instead of two
// passes over 9 KB).
void fill_message(dip_pattern_msg *m, const block_state &b, int kind) {
  m->kind = kind;
  m->kind_param = 0;
  m->protocol = b.protocol;
  m->len_start = b.len_start;
  m->len_end = b.len_end;
  m->group_id = b.group_id;  // unlimited: the engine gets the library's value
  m->inner_type = b.inner_type;
  m->sn_flag = b.sn_flag;
  m->max_pkts = b.max_pkts;
  // Empty pairs widen to the full range.
  m->ip_start = b.ip_start;
  m->ip_end = b.ip_start == 0 && b.ip_end == 0 ? UINT32_MAX : b.ip_end;
  m->sip_start = b.sip_start;
  m->sip_end = b.sip_start == 0 && b.sip_end == 0 ? UINT32_MAX : b.sip_end;
  m->sport_start = b.sport_start;
  m->sport_end = b.sport_start == 0 && b.sport_end == 0 ? 65535 : b.sport_end;
  m->dport_start = b.dport_start;
  m->dport_end = b.dport_start == 0 && b.dport_end == 0 ? 65535 : b.dport_end;
  m->mark = b.mark;  // unlimited as well
  m->record_time = b.record_time;
  m->just_record = b.just_record;
  m->content_length1 = b.content_length1;
  m->content_length2 = b.content_length2;
  m->recent = b.recent;
  m->staterecord = b.staterecord;
  m->statematch = b.statematch;
  m->imdetail = b.imdetail;
  copy_list(m->lenseq1_start, b.lenseq1_start);
  copy_list(m->lenseq2_start, b.lenseq2_start);
  copy_list(m->lenseq1_end, b.lenseq1_end);
  copy_list(m->lenseq2_end, b.lenseq2_end);
  copy_list(m->zeroposition, b.zeroposition);
  m->lennum1 = b.lennum1;
  m->lennum2 = b.lennum2;
  m->zeronum = b.zeronum;
  m->config_zeronum1 = b.config_zeronum1;
  m->config_zeronum2 = b.config_zeronum2;
  m->dir = b.dir;
  m->lwdir = b.lwdir;
  m->low = b.low;
  m->checkpkt = b.checkpkt;
  m->method = b.method;
  m->interseqno = b.interseqno;
  memcpy(m->name, b.name, strnlen(b.name, PATTERN_NAME_LEN - 1));
  pattern_strings_transfer(&b.strings, m);
}

// The block state stays as it is: lines after this end line without a new
// begin line add to it, and a further end line sends it again.
void end(block_state &b, const char *, const char *, size_t) {
  const int kind = choose_kind(b, b.mode);
  if (admit_pattern(kind, b.mark, b.group_id, b.chn_name, b.name, b.tw_name) != 0) return;
  if (b.nouse != 0) return;  // in the table, not sent
  dip_pattern_msg msg;
  memset(&msg, 0, sizeof(msg));
  fill_message(&msg, b, kind);
  b.engine->send(DIP_MSG_PATTERN, reinterpret_cast<unsigned char *>(&msg), DIP_PATTERN_MSG_LEN);
}

// ---- lines -----------------------------------------------------------------

// White space in the C library's sense (the "C" locale): a blank line holds
// nothing else.
constexpr std::array<bool, 256> SPACE = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = true;
  return t;
}();

bool is_blank_line(const char *line) {
  if (line[0] == '\0' || line[0] == '#') return true;
  for (const char *p = line; *p != '\0'; p++)
    if (!SPACE[static_cast<unsigned char>(*p)]) return false;
  return true;
}

// line[n] is the terminator of the piece read (at most 511 characters); a
// zero byte before it ends the line there, as it ends a C string, unless
// the reader knows there is none (may_hold_zero false).
void handle_line(block_state &b, char *line, size_t n, bool may_hold_zero = true) {
  size_t len = may_hold_zero ? strnlen(line, n) : n;
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\t' || line[len - 1] == '\r'))
    line[--len] = '\0';
  if (is_blank_line(line)) return;
  const int i = find_keyword(line, len);
  if (i < 0) {
    printf("unknown keyword!!! %s\r\n", line);
    return;
  }
  const size_t key_len = KEYWORD_LOOKUP.length[static_cast<size_t>(i)];
  KEYWORDS[i].handle(b, line, line + key_len, len - key_len);
}

void parse_container(LogSink &log, const char *path, block_state &b, char *line) {
  // Not zero-filled: only bytes the reader has inflated into it are handed
  // out, so a fill would only touch 1 MiB for nothing.
  std::unique_ptr<char[]> plain(new (std::nothrow) char[WORK_BUFFER_LEN]);
  if (!plain) {
    // Without the text buffer only the check can run; it decides which of
    // the two messages shows.
    if (container_check(log, path) != 0)
      printf("failed to check integrity of %s file\n", path);
    else
      printf("failed to malloc %d for load pattern file\n", WORK_BUFFER_LEN);
    return;
  }
  // Check and inflation in one pass over the file; no line comes out of a
  // file whose digest does not match.
  std::string_view pass = container_library_phrase();
  int plain_len = WORK_BUFFER_LEN;
  switch (container_load(log, path, pass.data(), static_cast<int>(pass.size()), plain.get(),
                         &plain_len)) {
    case ContainerLoad::kCheckFailed:
      printf("failed to check integrity of %s file\n", path);
      return;
    case ContainerLoad::kReadFailed:
      return;
    case ContainerLoad::kLoaded:
      break;
  }
  int read_pos = 0;
  while (container_slice_line(log, path, plain.get(), plain_len, &read_pos, line) > 0) {
    line[LINE_BUFFER_LEN - 1] = '\0';
    handle_line(b, line, strlen(line));
  }
}

// The lines of a plain file as fgets into the 512-byte line buffer gives
// them: up to and including a LF, at most 511 characters (a longer line
// arrives in pieces, each taken as a line), the last one also without a
// LF.  The file is read in large pieces and the lines are handed out where
// they lie, terminated in place: the LF of a line, or the spare byte
// behind the data, takes the terminator.  Only a piece cut inside a long
// line is copied out (its terminator would land on the next piece).
class PlainLines {
 public:
  explicit PlainLines(int fd) : fd_(fd), buf_(new char[CHUNK + 1]) {}
  PlainLines(const PlainLines &) = delete;
  PlainLines &operator=(const PlainLines &) = delete;
  ~PlainLines() { close(fd_); }

  struct piece {
    char *text;  // terminated at text[len]
    size_t len;
  };

  // The next line, or text nullptr at the end of the file.  A read error
  // ends the file too, dropping the line it interrupted (fgets gives
  // nothing for it either).  cut_line is the caller's 512-byte buffer.
  piece next(char *cut_line) {
    for (;;) {
      const size_t avail = end_ - begin_;
      char *at = buf_.get() + begin_;
      const size_t look = avail < PIECE_MAX ? avail : PIECE_MAX;
      if (char *lf = static_cast<char *>(memchr(at, '\n', look)); lf != nullptr) {
        *lf = '\0';
        begin_ += static_cast<size_t>(lf - at) + 1;
        return {at, static_cast<size_t>(lf - at)};
      }
      if (avail >= PIECE_MAX) {
        memcpy(cut_line, at, PIECE_MAX);
        cut_line[PIECE_MAX] = '\0';
        begin_ += PIECE_MAX;
        return {cut_line, PIECE_MAX};
      }
      if (state_ == state::reading) {
        refill();
        continue;
      }
      if (state_ == state::at_end && avail > 0) {
        at[avail] = '\0';  // the spare byte at most
        begin_ = end_;
        return {at, avail};
      }
      return {nullptr, 0};
    }
  }

  // Whether a zero byte has been read: until then every line ends at its
  // piece's end, with no need to look for one.
  bool read_zero() const { return read_zero_; }

 private:
  static constexpr size_t CHUNK = 16384;
  static constexpr size_t PIECE_MAX = LINE_BUFFER_LEN - 1;
  enum class state { reading, at_end, failed };

  void refill() {
    memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    for (;;) {
      const ssize_t got = read(fd_, buf_.get() + end_, CHUNK - end_);
      if (got > 0) {
        if (memchr(buf_.get() + end_, '\0', static_cast<size_t>(got)) != nullptr) read_zero_ = true;
        end_ += static_cast<size_t>(got);
      } else if (got == 0) {
        state_ = state::at_end;
      } else if (errno == EINTR) {
        continue;
      } else {
        state_ = state::failed;
      }
      return;
    }
  }

  int fd_;
  std::unique_ptr<char[]> buf_;  // CHUNK bytes of file and a spare one
  size_t begin_ = 0, end_ = 0;
  state state_ = state::reading;
  bool read_zero_ = false;
};

void parse_plain(const char *path, block_state &b, char *line) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    printf("failed to open %s file\n", path);
    return;
  }
  PlainLines lines(fd);
  for (PlainLines::piece p; (p = lines.next(line)).text != nullptr;)
    handle_line(b, p.text, p.len, lines.read_zero());
}

}  // namespace

int parse_pattern_file(const char *path, int mode, MessageSink &engine, LogSink &log) {
  // The block state is large; one per call, on the heap.
  auto b = std::make_unique<block_state>();
  b->mode = mode;
  b->engine = &engine;
  block_begin(b.get());
  char line[LINE_BUFFER_LEN] = {};
  if (mode == PATTERN_MODE_MAIN)
    parse_container(log, path, *b, line);
  else
    parse_plain(path, *b, line);
  return 1;
}
