/*
 * Prints a whole pattern_record to standard output as a fixed text dump framed by start and end
 * banners, with every line ending in CR LF. Numeric fields go out as eight-digit hex after their
 * labels. The fixed-length lists are separated by commas. Text fields stop at their first zero
 * byte or at the end of the field. The per-kind tables are written as brace groups. The helpers in
 * the anonymous namespace each print one shape of field. dump_pattern_record calls them in a set
 * order, and the tests compare that order and those labels byte for byte.
 */
#include "library/pattern_record.h"

#include <cstdio>

namespace {

// Fields are printed as they are stored; %x wants an unsigned value.
unsigned hex(int32_t v) {
  // Converting the int32_t to unsigned keeps the bit pattern, so a negative field shows its
  // two's-complement form: mark = -1 prints as 0xffffffff.
  return static_cast<unsigned>(v);
}
// Overload resolution picks this one for the uint32_t fields (ip_start, ip_end, sip_start,
// sip_end), which pass through unchanged.
unsigned hex(uint32_t v) {
  return v;
}

// "label:" then the values, "," between them and CR LF after the last.
void print_list(const char *label, const int32_t *values, int count) {
  fputs(label, stdout);
  // Every value except the last is followed by a comma, and the last by CR LF. With a count of 0
  // only the label is printed and no line end.
  for (int i = 0; i < count; i++) printf("0x%8.8x%s", hex(values[i]), i + 1 < count ? "," : "\r\n");
}

// A text field prints up to its first zero byte and never past the field,
// so a record that did not come from the parser cannot make the dump overread.
template <typename Char, int N>
void print_text(const Char (&text)[N], const char *suffix) {
  // len counts at most N characters, so a field with no zero byte is printed in full but never
  // read past its end.
  int len = 0;
  while (len < N && text[len] != 0) len++;
  // The precision %.*s bounds the output to len characters. The cast lets the unsigned char byte
  // patterns print as characters, and a decoded zero byte inside a pattern ends its text early.
  printf("%.*s%s", len, reinterpret_cast<const char *>(text), suffix);
}

// 11 groups of 4: "{v,v,v,v}" each, no separator between groups.
void print_groups(const char *label, const int32_t (&values)[PATTERN_GET_KINDS][PATTERN_SLOTS]) {
  fputs(label, stdout);
  // Each of the PATTERN_GET_KINDS rows becomes one "{a,b,c,d}" group: the brace opens before slot
  // 0 and closes after the last slot in place of a comma.
  for (const auto &group : values)
    for (int i = 0; i < PATTERN_SLOTS; i++)
      printf("%s0x%8.8x%s", i == 0 ? "{" : "", hex(group[i]), i + 1 < PATTERN_SLOTS ? "," : "}");
  // A single line end after all the groups keeps the whole table on one line.
  printf("\r\n");
}

}  // namespace

void dump_pattern_record(const pattern_record *r) {
  printf("---------------start---------------\r\n");
  printf(
      "protocol:0x%8.8x\r\npriority:0x%8.8x\r\nlen_start:0x%8.8x len_end:0x%8.8x\r\n"
      "group_id:0x%8.8x\r\ninner_type:0x%8.8x\r\nsn_flag:0x%8.8x\r\nmax_pkts:0x%8.8x\r\n"
      "from_pkts:0x%8.8x\r\nip_start:0x%8.8x ip_end:0x%8.8x\r\nsip_start:0x%8.8x "
      "sip_end:0x%8.8x\r\nsport_start:0x%8.8x sport_end:0x%8.8x\r\ndport_start:0x%8.8x "
      "dport_end:0x%8.8x\r\nmark:0x%8.8x\r\nrecord_time:0x%8.8x\r\njust_record:0x%8.8x\r\n"
      "content_length1:0x%8.8x\r\ncontent_length2:0x%8.8x\r\nrecent:0x%8.8x\r\n"
      "staterecord:0x%8.8x\r\nstatematch:0x%8.8x\r\npre_pattern_flag:0x%8.8x\r\n"
      "pre_pattern_str_len:0x%8.8x\r\n",
      hex(r->protocol), hex(r->priority), hex(r->len_start), hex(r->len_end), hex(r->group_id),
      hex(r->inner_type), hex(r->sn_flag), hex(r->max_pkts), hex(r->from_pkts), hex(r->ip_start),
      hex(r->ip_end), hex(r->sip_start), hex(r->sip_end), hex(r->sport_start), hex(r->sport_end),
      hex(r->dport_start), hex(r->dport_end), hex(r->mark), hex(r->record_time),
      hex(r->just_record), hex(r->content_length1), hex(r->content_length2), hex(r->recent),
      hex(r->staterecord), hex(r->statematch), hex(r->pre_pattern_flag),
      hex(r->pre_pattern_str_len));
  // All PATTERN_LIST_LEN entries of each list are printed, whatever lennum1, lennum2 or zeronum
  // say is in use.
  print_list("lenseq1_start:", r->lenseq1_start, PATTERN_LIST_LEN);
  print_list("lenseq2_start:", r->lenseq2_start, PATTERN_LIST_LEN);
  print_list("lenseq1_end:", r->lenseq1_end, PATTERN_LIST_LEN);
  print_list("lenseq2_end:", r->lenseq2_end, PATTERN_LIST_LEN);
  print_list("zeroposition:", r->zeroposition, PATTERN_LIST_LEN);
  printf(
      "lennum1:0x%8.8x\r\nlennum2:0x%8.8x\r\nzeronum:0x%8.8x\r\nconfig_zeronum1:0x%8.8x\r\n"
      "config_zeronum2:0x%8.8x\r\nlow:0x%8.8x\r\ndir:0x%8.8x\r\nlwdir:0x%8.8x\r\n"
      "checkpkt:0x%8.8x\r\nnouse:0x%8.8x\r\nmethod:0x%8.8x\r\nimdetail:0x%8.8x\r\n",
      hex(r->lennum1), hex(r->lennum2), hex(r->zeronum), hex(r->config_zeronum1),
      hex(r->config_zeronum2), hex(r->low), hex(r->dir), hex(r->lwdir), hex(r->checkpkt),
      hex(r->nouse), hex(r->method), hex(r->imdetail));
  fputs("name:", stdout);
  // Each suffix carries the next field's label, so a label and its text join without a separate
  // call. Only the last suffix ends the line.
  print_text(r->name, "\r\nchn_name:");
  print_text(r->chn_name, "\r\ntw_name:");
  print_text(r->tw_name, "\r\npre_pattern_string:");
  print_text(r->pre_pattern_string, "\r\npattern_string:");
  print_text(r->pattern_string, "\r\n");
  fputs("get_pattern_string:", stdout);
  // When all entries are empty, this line prints only the separators: ten commas for eleven kinds.
  for (int k = 0; k < PATTERN_GET_KINDS; k++)
    print_text(r->get_pattern_string[k], k + 1 < PATTERN_GET_KINDS ? "," : "\r\n");
  printf("new_pre_pattern_num:0x%8.8x\r\n", hex(r->new_pre_pattern_num));
  // All PATTERN_SLOTS entries are printed, whatever new_pre_pattern_num says.
  print_list("new_pre_pattern_flag:", r->new_pre_pattern_flag, PATTERN_SLOTS);
  print_list("new_pre_pattern_str_len:", r->new_pre_pattern_str_len, PATTERN_SLOTS);
  printf("new_pos_pattern_num:0x%8.8x\r\n", hex(r->new_pos_pattern_num));
  print_list("new_pos_pattern_pos:", r->new_pos_pattern_pos, PATTERN_SLOTS);
  print_list("new_pos_pattern_len:", r->new_pos_pattern_len, PATTERN_SLOTS);
  print_list("new_get_pattern_string_num:", r->new_get_pattern_string_num, PATTERN_GET_KINDS);
  // The flags go out under the count's label once more; readers of old dumps
  // expect exactly this.
  print_groups("new_get_pattern_string_num:", r->new_get_pattern_string_flag);
  // The length table uses the same brace-group layout as the flag table above.
  print_groups("new_get_pattern_string_len:", r->new_get_pattern_string_len);
  fputs("new_pre_pattern_string:", stdout);
  for (int i = 0; i < PATTERN_SLOTS; i++)
    print_text(r->new_pre_pattern_string[i], i + 1 < PATTERN_SLOTS ? "," : "\r\n");
  fputs("new_get_pattern_string:", stdout);
  // Header strings are grouped per kind with braces, like print_groups. The line end is written
  // once after the last group.
  for (const auto &group : r->new_get_pattern_string) {
    for (int i = 0; i < PATTERN_SLOTS; i++) {
      // Writing an empty string when i is not 0 prints nothing, so only slot 0 opens a brace.
      fputs(i == 0 ? "{" : "", stdout);
      print_text(group[i], i + 1 < PATTERN_SLOTS ? "," : "}");
    }
  }
  printf("\r\n");
  fputs("new_pos_pattern_string:", stdout);
  for (int i = 0; i < PATTERN_SLOTS; i++)
    print_text(r->new_pos_pattern_string[i], i + 1 < PATTERN_SLOTS ? "," : "\r\n");
  printf("interseqno:0x%8.8x\r\n", hex(r->interseqno));
  printf("===============end===============\r\n");
}
