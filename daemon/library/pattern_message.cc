#include "library/pattern_message.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "dip_msg.h"
#include "groups/load_list.h"

app_table_entry g_app_table[APP_TABLE_SIZE];

namespace {

// The record and the message must agree on every array they share.
static_assert(PATTERN_SLOTS == DIP_SLOTS);
static_assert(PATTERN_LIST_LEN == DIP_LIST_LEN);
static_assert(PATTERN_GET_KINDS == DIP_GET_KIND_COUNT);
static_assert(PATTERN_NAME_LEN == DIP_NAME_LEN);
static_assert(PATTERN_BYTES_LEN == DIP_BYTE_PATTERN_LEN);
static_assert(PATTERN_GET_TEXT_LEN == DIP_GET_STRING_LEN);
static_assert(PATTERN_KIND_MAX + 1 == DIP_KIND_COUNT);
static_assert(sizeof(app_table_entry) == 104);

// Copies at most 31 characters and zero-fills the rest of the field, also
// when the source field is not terminated.
template <int N>
void copy_name(char (&dst)[N], const char (&src)[PATTERN_NAME_LEN]) {
  size_t len = strnlen(src, PATTERN_NAME_LEN - 1);
  memcpy(dst, src, len);
  memset(dst + len, 0, N - len);
}

template <typename T, size_t N>
void copy_array(T (&dst)[N], const T (&src)[N]) {
  memcpy(dst, src, sizeof(dst));
}

void fill_message(dip_pattern_msg *m, const pattern_record *r, int kind, int kind_param) {
  m->kind = kind;
  m->kind_param = kind_param;
  m->protocol = r->protocol;
  m->priority = r->priority;
  m->len_start = r->len_start;
  m->len_end = r->len_end;
  m->group_id = r->group_id;  // unlimited: the engine gets the library's value
  m->inner_type = r->inner_type;
  m->sn_flag = r->sn_flag;
  m->max_pkts = r->max_pkts;
  m->from_pkts = r->from_pkts;
  m->ip_start = r->ip_start;
  m->ip_end = r->ip_end;
  m->sip_start = r->sip_start;
  m->sip_end = r->sip_end;
  m->sport_start = r->sport_start;
  m->sport_end = r->sport_end;
  m->dport_start = r->dport_start;
  m->dport_end = r->dport_end;
  m->mark = r->mark;  // unlimited as well
  m->record_time = r->record_time;
  m->just_record = r->just_record;
  m->content_length1 = r->content_length1;
  m->content_length2 = r->content_length2;
  m->recent = r->recent;
  m->staterecord = r->staterecord;
  m->statematch = r->statematch;
  m->imdetail = r->imdetail;
  m->new_pre_pattern_num = r->new_pre_pattern_num;
  copy_array(m->new_pre_pattern_flag, r->new_pre_pattern_flag);
  copy_array(m->new_pre_pattern_str_len, r->new_pre_pattern_str_len);
  m->new_pos_pattern_num = r->new_pos_pattern_num;
  copy_array(m->new_pos_pattern_pos, r->new_pos_pattern_pos);
  copy_array(m->new_pos_pattern_len, r->new_pos_pattern_len);
  copy_array(m->lenseq1_start, r->lenseq1_start);
  copy_array(m->lenseq2_start, r->lenseq2_start);
  copy_array(m->lenseq1_end, r->lenseq1_end);
  copy_array(m->lenseq2_end, r->lenseq2_end);
  copy_array(m->zeroposition, r->zeroposition);
  m->lennum1 = r->lennum1;
  m->lennum2 = r->lennum2;
  m->zeronum = r->zeronum;
  m->config_zeronum1 = r->config_zeronum1;
  m->config_zeronum2 = r->config_zeronum2;
  m->dir = r->dir;
  m->lwdir = r->lwdir;
  m->low = r->low;
  m->checkpkt = r->checkpkt;
  m->method = r->method;
  copy_name(m->name, r->name);
  copy_array(m->new_pre_pattern_string, r->new_pre_pattern_string);
  copy_array(m->new_pos_pattern_string, r->new_pos_pattern_string);
  copy_array(m->new_get_pattern_string_num, r->new_get_pattern_string_num);
  copy_array(m->new_get_pattern_string_flag, r->new_get_pattern_string_flag);
  copy_array(m->new_get_pattern_string_len, r->new_get_pattern_string_len);
  copy_array(m->new_get_pattern_string, r->new_get_pattern_string);
  m->interseqno = r->interseqno;
}

}  // namespace

void app_table_clear() {
  // At a daemon's first load none of the table's 426 KB is resident, and a
  // load fills a few pages of it: writing it all (even reading it, on some
  // kernels) would make every page resident.  So while no whole page of it
  // is resident, those pages are handed back to the kernel instead, which
  // makes them read as the table's initial content, zero, whether it lies
  // in .bss (zero-fill on demand) or in a private file mapping (a zero
  // image); that also covers a page swapped out.  Once pages are resident
  // the plain write is cheaper than finding them.  The partial pages at the
  // table's ends, shared with other data, are always written.
  char *const begin = reinterpret_cast<char *>(g_app_table);
  char *const end = begin + sizeof(g_app_table);
  const long page_size = sysconf(_SC_PAGESIZE);
  std::array<unsigned char, sizeof(g_app_table) / 4096 + 1> resident;
  if (page_size >= 4096) {
    const auto page = static_cast<uintptr_t>(page_size);
    char *const first = begin + (page - reinterpret_cast<uintptr_t>(begin) % page) % page;
    char *const last = end - reinterpret_cast<uintptr_t>(end) % page;
    const size_t pages = first < last ? static_cast<size_t>(last - first) / page : 0;
    if (pages > 0 && mincore(first, pages * page, resident.data()) == 0 &&
        std::none_of(resident.begin(), resident.begin() + pages,
                     [](unsigned char r) { return (r & 1) != 0; }) &&
        madvise(first, pages * page, MADV_DONTNEED) == 0) {
      memset(begin, 0, static_cast<size_t>(first - begin));
      memset(last, 0, static_cast<size_t>(end - last));
      return;
    }
  }
  memset(g_app_table, 0, sizeof(g_app_table));
}

int send_pattern_message(const pattern_record *record, int kind, int kind_param,
                         MessageSink &engine) {
  if (kind < 0 || kind > PATTERN_KIND_MAX) return -1;
  // A negative application id has no table entry: such a pattern is refused
  // rather than folded onto id 0.
  if (record->mark < 0) return -1;
  int group = record->group_id > APP_GROUP_MAX ? 0 : record->group_id;
  int app_id = record->mark >= APP_TABLE_SIZE ? 0 : record->mark;
  if (id_pair_search(static_cast<uint32_t>(app_id)) < 0) return -1;

  app_table_entry &entry = g_app_table[app_id];
  entry.app_id = app_id;
  entry.group_id = group;
  copy_name(entry.chn_name, record->chn_name);
  copy_name(entry.name, record->name);
  copy_name(entry.tw_name, record->tw_name);

  if (record->nouse != 0) return 0;

  dip_pattern_msg msg;
  memset(&msg, 0, sizeof(msg));
  fill_message(&msg, record, kind, kind_param);
  engine.send(DIP_MSG_PATTERN, reinterpret_cast<unsigned char *>(&msg), DIP_PATTERN_MSG_LEN);
  return 0;
}
