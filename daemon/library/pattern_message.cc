/*
 * Keeps a process-wide application table indexed by application id and turns parsed pattern
 * records into engine messages. send_pattern_message first admits a pattern: it checks the kind,
 * the id and the load list, then stores the names in the table and sets the entry's bit in a used
 * bitmap. Only then, unless the record's nouse is set, it copies the record into a zeroed
 * dip_pattern_msg and hands it to the sink. app_table_clear walks the bitmap to zero only the
 * entries written since the last clear. Other code reads the table through g_app_table.
 */
#include "library/pattern_message.h"

#include <array>
#include <cstring>

#include "dip_msg.h"
#include "groups/load_list.h"

namespace {

app_table_entry app_table[APP_TABLE_SIZE];
// One bit per entry written since the last clear.
std::array<uint64_t, APP_TABLE_SIZE / 64> app_table_used;

// The record and the message must agree on every array they share.
static_assert(PATTERN_SLOTS == DIP_SLOTS);
static_assert(PATTERN_LIST_LEN == DIP_LIST_LEN);
static_assert(PATTERN_GET_KINDS == DIP_GET_KIND_COUNT);
static_assert(PATTERN_NAME_LEN == DIP_NAME_LEN);
static_assert(PATTERN_BYTES_LEN == DIP_BYTE_PATTERN_LEN);
static_assert(PATTERN_GET_TEXT_LEN == DIP_GET_STRING_LEN);
static_assert(PATTERN_KIND_MAX + 1 == DIP_KIND_COUNT);
// Pins the entry size: 4096 entries × 104 bytes = 425,984 bytes, the 426 KB a full clear would
// write.
static_assert(sizeof(app_table_entry) == 104);

// Copies at most 31 characters and zero-fills the rest of the field, also
// when the source is not terminated within them.
template <int N>
void copy_name(char (&dst)[N], const char *src) {
  // len is at most 31, so byte 31 is always zero. A 40-character source keeps its first 31
  // characters, and the zeroed tail leaves no bytes from an earlier name in the field.
  static_assert(N == PATTERN_NAME_LEN);
  size_t len = strnlen(src, PATTERN_NAME_LEN - 1);
  memcpy(dst, src, len);
  memset(dst + len, 0, N - len);
}

// Template deduction makes both arrays the same type and length, so a size mismatch between record
// and message fails to compile instead of overrunning.
template <typename T, size_t N>
void copy_array(T (&dst)[N], const T (&src)[N]) {
  memcpy(dst, src, sizeof(dst));
}

// kind and kind_param come from the caller, not the record. The caller zeroes the message first,
// so padding and fields not copied here stay zero.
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

// A read-only view, so only admit_pattern and app_table_clear change entries.
const app_table_entry (&g_app_table)[APP_TABLE_SIZE] = app_table;

// A load uses a few hundred of the 4096 entries: clearing those alone
// spares writing 426 KB before every parse.
void app_table_clear() {
  for (size_t w = 0; w < app_table_used.size(); w++) {
    // bits &= bits - 1 drops the lowest set bit, and ctzll gives its index. For word 1 with bits
    // 0b101, entries 64 and 66 are zeroed.
    for (uint64_t bits = app_table_used[w]; bits != 0; bits &= bits - 1) {
      const size_t id = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
      memset(&app_table[id], 0, sizeof(app_table[id]));
    }
    app_table_used[w] = 0;
  }
}

int admit_pattern(int kind, int32_t mark, int32_t group_id, const char *chn_name,
                  const char *name, const char *tw_name) {
  if (kind < 0 || kind > PATTERN_KIND_MAX) return -1;
  // A negative application id has no table entry: such a pattern is refused
  // rather than folded onto id 0.
  if (mark < 0) return -1;
  // Group ids above APP_GROUP_MAX become 0, and marks of APP_TABLE_SIZE or more fold onto entry 0,
  // so all such patterns share that entry and the last one wins.
  int group = group_id > APP_GROUP_MAX ? 0 : group_id;
  int app_id = mark >= APP_TABLE_SIZE ? 0 : mark;
  // The load list is checked with the folded id, so an oversized mark is admitted only if id 0 is
  // allowed.
  if (id_pair_search(static_cast<uint32_t>(app_id)) < 0) return -1;

  app_table_entry &entry = app_table[app_id];
  // The bit is set before the write so app_table_clear will find this entry; a duplicate id
  // overwrites the same entry and its bit is already set.
  app_table_used[static_cast<size_t>(app_id) / 64] |= uint64_t{1} << (app_id % 64);
  entry.app_id = app_id;
  entry.group_id = group;
  copy_name(entry.chn_name, chn_name);
  copy_name(entry.name, name);
  copy_name(entry.tw_name, tw_name);
  return 0;
}

int send_pattern_message(const pattern_record *record, int kind, int kind_param,
                         MessageSink &engine) {
  if (admit_pattern(kind, record->mark, record->group_id, record->chn_name, record->name,
                    record->tw_name) != 0)
    return -1;
  // Admission runs first, so a nouse record still fills its table entry but sends nothing and
  // returns 0.
  if (record->nouse != 0) return 0;

  dip_pattern_msg msg;
  memset(&msg, 0, sizeof(msg));
  fill_message(&msg, record, kind, kind_param);
  // The sink's result is not passed back: 0 is returned once the message has been handed over.
  engine.send(DIP_MSG_PATTERN, reinterpret_cast<unsigned char *>(&msg), DIP_PATTERN_MSG_LEN);
  return 0;
}
