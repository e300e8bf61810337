#include "library/pattern_parser.h"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "base/file.h"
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

// Length of a value: up to the first comma, else CR, else LF, else the end.
size_t value_span(const char *value, bool *delimited = nullptr) {
  const char *stop = strchr(value, ',');
  if (stop == nullptr) stop = strchr(value, '\r');
  if (stop == nullptr) stop = strchr(value, '\n');
  if (delimited != nullptr) *delimited = stop != nullptr;
  return stop != nullptr ? static_cast<size_t>(stop - value) : strlen(value);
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

int get_int_value(const char *value, int32_t *out) {
  value_part part(value, value_span(value));
  *out = text_to_int(part.text);
  return 1;
}

// Splits "A-B" (first dash); false unless both parts are non-empty.
bool split_at(const char *value, char sep, value_part *first, value_part *second) {
  const char *at = strchr(value, sep);
  if (at == nullptr) return false;
  *first = value_part(value, static_cast<size_t>(at - value));
  *second = value_part(at + 1, value_span(at + 1));
  return !first->empty() && !second->empty();
}

int get_int_range(const char *value, int32_t *start, int32_t *end) {
  value_part a("", 0), b("", 0);
  if (!split_at(value, '-', &a, &b)) return 0;
  *start = text_to_int(a.text);
  *end = text_to_int(b.text);
  return 1;
}

bool to_address(const value_part &part, uint32_t *out) {
  in_addr addr{};
  if (inet_aton(part.text, &addr) == 0) return false;
  *out = ntohl(addr.s_addr);
  return true;
}

int get_ip_range(const char *value, uint32_t *start, uint32_t *end) {
  value_part a("", 0), b("", 0);
  if (strchr(value, '-') != nullptr) {
    if (!split_at(value, '-', &a, &b)) return 0;
    to_address(a, start);
    to_address(b, end);
    return 1;
  }
  if (strchr(value, '/') != nullptr) {
    if (!split_at(value, '/', &a, &b)) return 0;
    int32_t prefix = text_to_int(b.text);
    // A prefix length outside 0..32 names no network: the line sets nothing.
    if (prefix < 0 || prefix > 32) return 0;
    to_address(a, start);
    uint32_t host_bits = prefix == 0 ? UINT32_MAX : (UINT32_C(1) << (32 - prefix)) - 1;
    *end = *start | host_bits;
    return 1;
  }
  value_part single(value, value_span(value));
  uint32_t addr = 0;
  if (!to_address(single, &addr)) return 0;
  *start = addr;
  *end = addr;
  return 1;
}

// Text value cut to capacity - 1; trailing blanks and tabs are trimmed (never
// the first character) unless the value simply ran to the end of the line.
int get_string_value(const char *value, char *out, size_t capacity) {
  bool delimited = false;
  size_t span = value_span(value, &delimited);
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

// value is the text after the keyword.
using handler = void (*)(block_state &, const char *line, const char *value);

// "key=%d"
template <int32_t block_state::*F>
void scanned_int(block_state &b, const char *, const char *value) {
  int32_t *outs[] = {&(b.*F)};
  scan_ints(value, "%d", outs, 1);
}

// "key=%d-%d"
template <int32_t block_state::*F1, int32_t block_state::*F2>
void scanned_pair(block_state &b, const char *, const char *value) {
  int32_t *outs[] = {&(b.*F1), &(b.*F2)};
  scan_ints(value, "%d-%d", outs, 2);
}

template <int32_t block_state::*F>
void integer(block_state &b, const char *, const char *value) {
  get_int_value(value, &(b.*F));
}

template <int32_t block_state::*F1, int32_t block_state::*F2>
void integer_range(block_state &b, const char *, const char *value) {
  get_int_range(value, &(b.*F1), &(b.*F2));
}

template <uint32_t block_state::*F1, uint32_t block_state::*F2>
void address(block_state &b, const char *, const char *value) {
  get_ip_range(value, &(b.*F1), &(b.*F2));
}

template <char (block_state::*F)[BLOCK_TEXT_LEN]>
void text(block_state &b, const char *, const char *value) {
  get_string_value(value, b.*F, BLOCK_TEXT_LEN);
}

void content_length(block_state &b, const char *line, const char *value) {
  scanned_pair<&block_state::content_length1, &block_state::content_length2>(b, line, value);
  // Applied whether or not the scan stored anything, so a repeated line
  // multiplies again.
  b.content_length1 = times_1024(b.content_length1);
  b.content_length2 = times_1024(b.content_length2);
}

template <int32_t (block_state::*S)[PATTERN_LIST_LEN], int32_t (block_state::*E)[PATTERN_LIST_LEN],
          int32_t block_state::*N>
void length_sequence(block_state &b, const char *line, const char *value) {
  int32_t(&starts)[PATTERN_LIST_LEN] = b.*S;
  int32_t(&ends)[PATTERN_LIST_LEN] = b.*E;
  if (strchr(line, ':') != nullptr) {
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

void zero_positions(block_state &b, const char *, const char *value) {
  int32_t *outs[PATTERN_LIST_LEN];
  for (int i = 0; i < PATTERN_LIST_LEN; i++) outs[i] = &b.zeroposition[i];
  scan_ints(value, "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", outs, PATTERN_LIST_LEN);
  count_to_first_zero(b.zeroposition, &b.zeronum);
}

void method(block_state &b, const char *, const char *value) {
  char text[BLOCK_TEXT_LEN];
  get_string_value(value, text, sizeof(text));
  for (const auto &m : PATTERN_METHODS) {
    if (strcmp(text, m.text) == 0) {
      b.method = m.code;
      return;
    }
  }
}

void pattern_class_of(block_state &b, const char *, const char *value) {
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
  get_string_value(value, text, sizeof(text));
  for (const auto &c : classes) {
    if (strcmp(text, c.text) == 0) {
      b.cls = c.cls;
      return;
    }
  }
}

void str_pattern(block_state &b, const char *line, const char *) {
  handle_str_pattern(&b.strings, line);
}

void pos_pattern(block_state &b, const char *line, const char *) {
  handle_pos_pattern(&b.strings, line, b.name);
}

template <int I>
void header(block_state &b, const char *line, const char *) {
  handle_header_string(&b.strings, line, HEADER_KEYWORDS[I]);
}

void begin(block_state &b, const char *, const char *) {
  block_begin(&b);
}
void end(block_state &b, const char *, const char *);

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

// The keywords grouped by first character, each group in table order: a
// line is tried only against the keywords its first character allows, in
// the same order as a walk over the whole table, so the same one wins.
struct keyword_dispatch {
  std::array<uint8_t, std::size(KEYWORDS)> order{};  // table indices, grouped
  std::array<uint8_t, 257> first{};  // group of character c: order[first[c] .. first[c + 1])
  std::array<uint8_t, std::size(KEYWORDS)> length{};  // of each keyword, by table index
};
constexpr keyword_dispatch KEYWORD_DISPATCH = [] {
  keyword_dispatch d;
  size_t n = 0;
  for (int c = 0; c < 256; c++) {
    d.first[c] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < std::size(KEYWORDS); i++)
      if (static_cast<unsigned char>(KEYWORDS[i].key[0]) == c)
        d.order[n++] = static_cast<uint8_t>(i);
  }
  d.first[256] = static_cast<uint8_t>(n);
  for (size_t i = 0; i < std::size(KEYWORDS); i++)
    d.length[i] = static_cast<uint8_t>(std::string_view(KEYWORDS[i].key).size());
  return d;
}();
static_assert(KEYWORD_DISPATCH.first[256] == std::size(KEYWORDS));

// ---- end of a block ---------------------------------------------------------

template <int N>
void copy_name(char (&dst)[N], const char *src) {
  size_t len = strnlen(src, N - 1);
  memcpy(dst, src, len);
  dst[len] = '\0';
}

bool given(const block_state &b, get_pattern_kind kind) {
  return b.strings.header_count[kind] != 0;
}

int choose_kind(const block_state &b, const pattern_record &r, int mode) {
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
  if (r.content_length1 != 0 || r.content_length2 != 0) return 3;
  for (get_pattern_kind k : {GET_KIND_URL, GET_KIND_HOST, GET_KIND_TYPE, GET_KIND_REFERER,
                             GET_KIND_USERAGENT, GET_KIND_COOKIE, GET_KIND_RANGE})
    if (given(b, k)) return 1;
  if (given(b, GET_KIND_DNSREQ)) return 5;
  return 0;
}

// The block state stays as it is: lines after this end line without a new
// begin line add to it, and a further end line sends it again.
void end(block_state &b, const char *, const char *) {
  pattern_record r;
  // Zeroed but for the legacy text fields (3.6 KiB of the record), which
  // nothing on the way to the engine reads; the record goes nowhere else.
  constexpr size_t legacy_from = offsetof(pattern_record, pre_pattern_string);
  constexpr size_t legacy_to = offsetof(pattern_record, new_pre_pattern_num);
  static_assert(legacy_to - legacy_from == sizeof(r.pre_pattern_string) + sizeof(r.pattern_string) +
                                               sizeof(r.get_pattern_string));
  memset(&r, 0, legacy_from);
  memset(reinterpret_cast<char *>(&r) + legacy_to, 0, sizeof(r) - legacy_to);
  r.protocol = b.protocol;
  r.len_start = b.len_start;
  r.len_end = b.len_end;
  r.ip_start = b.ip_start;
  r.ip_end = b.ip_end;
  r.sip_start = b.sip_start;
  r.sip_end = b.sip_end;
  r.sport_start = b.sport_start;
  r.sport_end = b.sport_end;
  r.dport_start = b.dport_start;
  r.dport_end = b.dport_end;
  r.group_id = b.group_id;
  r.inner_type = b.inner_type;
  r.sn_flag = b.sn_flag;
  r.max_pkts = b.max_pkts;
  r.mark = b.mark;
  r.record_time = b.record_time;
  r.just_record = b.just_record;
  r.recent = b.recent;
  memcpy(r.lenseq1_start, b.lenseq1_start, sizeof(r.lenseq1_start));
  memcpy(r.lenseq1_end, b.lenseq1_end, sizeof(r.lenseq1_end));
  memcpy(r.lenseq2_start, b.lenseq2_start, sizeof(r.lenseq2_start));
  memcpy(r.lenseq2_end, b.lenseq2_end, sizeof(r.lenseq2_end));
  memcpy(r.zeroposition, b.zeroposition, sizeof(r.zeroposition));
  r.lennum1 = b.lennum1;
  r.lennum2 = b.lennum2;
  r.zeronum = b.zeronum;
  r.config_zeronum1 = b.config_zeronum1;
  r.config_zeronum2 = b.config_zeronum2;
  r.staterecord = b.staterecord;
  r.statematch = b.statematch;
  r.content_length1 = b.content_length1;
  r.content_length2 = b.content_length2;
  r.low = b.low;
  r.dir = b.dir;
  r.lwdir = b.lwdir;
  r.checkpkt = b.checkpkt;
  r.nouse = b.nouse;
  r.imdetail = b.imdetail;
  r.interseqno = b.interseqno;
  r.method = b.method;
  copy_name(r.name, b.name);
  copy_name(r.chn_name, b.chn_name);
  copy_name(r.tw_name, b.tw_name);
  pattern_strings_transfer(&b.strings, &r);

  int kind = choose_kind(b, r, b.mode);

  if (r.sip_start == 0 && r.sip_end == 0) r.sip_end = UINT32_MAX;
  if (r.ip_start == 0 && r.ip_end == 0) r.ip_end = UINT32_MAX;
  if (r.sport_start == 0 && r.sport_end == 0) r.sport_end = 65535;
  if (r.dport_start == 0 && r.dport_end == 0) r.dport_end = 65535;

  send_pattern_message(&r, kind, 0, *b.engine);
}

// ---- lines -----------------------------------------------------------------

bool is_blank_line(const char *line) {
  if (line[0] == '\0' || line[0] == '#') return true;
  for (const char *p = line; *p != '\0'; p++)
    if (!isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

// memcmp(line, key, len) == 0 for the few bytes of a keyword, inline.
bool has_prefix(const char *line, const char *key, size_t len) {
  for (size_t k = 0; k < len; k++)
    if (line[k] != key[k]) return false;
  return true;
}

void handle_line(block_state &b, char *line) {
  line[LINE_BUFFER_LEN - 1] = '\0';
  size_t len = strlen(line);
  while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\t' || line[len - 1] == '\r'))
    line[--len] = '\0';
  if (is_blank_line(line)) return;
  // As strncmp(line, key, strlen(key)) == 0 over the table in order.
  const unsigned char c = static_cast<unsigned char>(line[0]);
  for (int j = KEYWORD_DISPATCH.first[c]; j < KEYWORD_DISPATCH.first[c + 1]; j++) {
    const int i = KEYWORD_DISPATCH.order[j];
    const size_t key_len = KEYWORD_DISPATCH.length[i];
    if (len >= key_len && has_prefix(line, KEYWORDS[i].key, key_len)) {
      KEYWORDS[i].handle(b, line, line + key_len);
      return;
    }
  }
  printf("unknown keyword!!! %s\r\n", line);
}

using file_ptr = FileHandle;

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
  while (container_slice_line(log, path, plain.get(), plain_len, &read_pos, line) > 0)
    handle_line(b, line);
}

void parse_plain(const char *path, block_state &b, char *line) {
  file_ptr fp(fopen(path, "rb"));
  if (!fp) {
    printf("failed to open %s file\n", path);
    return;
  }
  // A line longer than the buffer arrives in pieces, each taken as a line.
  while (fgets(line, LINE_BUFFER_LEN, fp.get()) != nullptr) handle_line(b, line);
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
