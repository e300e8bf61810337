/*
 * Checks that dump_pattern_record writes the exact expected text, and that text fields without a
 * terminating zero stop at their field size. sample_record starts from an all-zero record and sets
 * one example of each way the dump prints a field, so a single expected string covers the whole
 * format.
 */
#include "library/pattern_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A record with a value in each kind of field the dump prints differently:
// plain numbers, negatives, lists, texts, braced groups and byte patterns.
pattern_record sample_record() {
  pattern_record r;
  // Zeroing first makes every field the sample leaves alone print as 0x00000000, and every text
  // field print empty.
  memset(&r, 0, sizeof(r));
  r.protocol = 6;
  // 65535 is expected as 0x0000ffff.
  r.len_end = 65535;
  r.ip_start = 0x0a000001;
  r.ip_end = 0xffffffff;
  r.sip_end = 0xffffffff;
  r.sport_end = 65535;
  r.dport_start = 80;
  r.dport_end = 80;
  // -1 exercises the unsigned conversion and is expected as 0xffffffff.
  r.mark = -1;
  r.content_length1 = 2048;
  r.content_length2 = 8192;
  r.lenseq1_start[0] = r.lenseq1_end[0] = 100;
  r.lenseq1_start[1] = r.lenseq1_end[1] = 200;
  r.lennum1 = 2;
  // 10000 is expected as 0x00002710.
  r.config_zeronum1 = r.config_zeronum2 = 10000;
  r.method = 2;
  strcpy(r.name, "Example Web");
  r.new_pre_pattern_num = 1;
  r.new_pre_pattern_flag[0] = 1;
  r.new_pre_pattern_str_len[0] = 3;
  // memcpy writes no terminator. The zero bytes left by the memset end the printed text after
  // "abc".
  memcpy(r.new_pre_pattern_string[0], "abc", 3);
  // A negative value inside a list checks that print_list converts each element the same way.
  r.new_pos_pattern_pos[0] = -1;
  // Row 1 gets a count of 2. Its flag is set only in slot 0, so only group 1 of the flag table
  // differs from zero.
  r.new_get_pattern_string_num[1] = 2;
  r.new_get_pattern_string_flag[1][0] = 1;
  // The lengths 7 and 8 match the two strings copied below, and both appear in group 1 of the
  // length table.
  r.new_get_pattern_string_len[1][0] = 7;
  r.new_get_pattern_string_len[1][1] = 8;
  strcpy(r.new_get_pattern_string[1][0], "^video.");
  strcpy(r.new_get_pattern_string[1][1], "cdn.test");
  r.interseqno = 3;
  return r;
}

// The flag table appears under the label new_get_pattern_string_num a second time, right after the
// count list, because that is the label the dump uses.
TEST(DumpPatternRecord, PrintsEveryFieldInTheFixedFormat) {
  pattern_record r = sample_record();
  const std::string want =
      "---------------start---------------\r\n"
      "protocol:0x00000006\r\n"
      "priority:0x00000000\r\n"
      "len_start:0x00000000 len_end:0x0000ffff\r\n"
      "group_id:0x00000000\r\n"
      "inner_type:0x00000000\r\n"
      "sn_flag:0x00000000\r\n"
      "max_pkts:0x00000000\r\n"
      "from_pkts:0x00000000\r\n"
      "ip_start:0x0a000001 ip_end:0xffffffff\r\n"
      "sip_start:0x00000000 sip_end:0xffffffff\r\n"
      "sport_start:0x00000000 sport_end:0x0000ffff\r\n"
      "dport_start:0x00000050 dport_end:0x00000050\r\n"
      "mark:0xffffffff\r\n"
      "record_time:0x00000000\r\n"
      "just_record:0x00000000\r\n"
      "content_length1:0x00000800\r\n"
      "content_length2:0x00002000\r\n"
      "recent:0x00000000\r\n"
      "staterecord:0x00000000\r\n"
      "statematch:0x00000000\r\n"
      "pre_pattern_flag:0x00000000\r\n"
      "pre_pattern_str_len:0x00000000\r\n"
      "lenseq1_start:0x00000064,0x000000c8,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,"
      "0x00000000,0x00000000,0x00000000\r\n"
      "lenseq2_start:0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,"
      "0x00000000,0x00000000,0x00000000\r\n"
      "lenseq1_end:0x00000064,0x000000c8,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,"
      "0x00000000,0x00000000,0x00000000\r\n"
      "lenseq2_end:0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,"
      "0x00000000,0x00000000,0x00000000\r\n"
      "zeroposition:0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,"
      "0x00000000,0x00000000,0x00000000\r\n"
      "lennum1:0x00000002\r\n"
      "lennum2:0x00000000\r\n"
      "zeronum:0x00000000\r\n"
      "config_zeronum1:0x00002710\r\nconfig_zeronum2:0x00002710\r\n"
      "low:0x00000000\r\n"
      "dir:0x00000000\r\n"
      "lwdir:0x00000000\r\n"
      "checkpkt:0x00000000\r\n"
      "nouse:0x00000000\r\n"
      "method:0x00000002\r\n"
      "imdetail:0x00000000\r\n"
      "name:Example Web\r\nchn_name:\r\ntw_name:\r\npre_pattern_string:\r\npattern_string:\r\n"
      "get_pattern_string:,,,,,,,,,,\r\n"
      "new_pre_pattern_num:0x00000001\r\n"
      "new_pre_pattern_flag:0x00000001,0x00000000,0x00000000,0x00000000\r\n"
      "new_pre_pattern_str_len:0x00000003,0x00000000,0x00000000,0x00000000\r\n"
      "new_pos_pattern_num:0x00000000\r\n"
      "new_pos_pattern_pos:0xffffffff,0x00000000,0x00000000,0x00000000\r\n"
      "new_pos_pattern_len:0x00000000,0x00000000,0x00000000,0x00000000\r\n"
      "new_get_pattern_string_num:0x00000000,0x00000002,0x00000000,0x00000000,0x00000000,"
      "0x00000000,0x00000000,0x00000000,0x00000000,0x00000000,0x00000000\r\n"
      "new_get_pattern_string_num:{0x00000000,0x00000000,0x00000000,0x00000000}{0x00000001,"
      "0x00000000,0x00000000,0x00000000}{0x00000000,0x00000000,0x00000000,0x00000000}{0x00000000,"
      "0x00000000,0x00000000,0x00000000}{0x00000000,0x00000000,0x00000000,0x00000000}{0x00000000,"
      "0x00000000,0x00000000,0x00000000}{0x00000000,0x00000000,0x00000000,0x00000000}{0x00000000,"
      "0x00000000,0x00000000,0x00000000}{0x00000000,0x00000000,0x00000000,0x00000000}{0x00000000,"
      "0x00000000,0x00000000,0x00000000}{0x00000000,0x00000000,0x00000000,0x00000000}\r\n"
      "new_get_pattern_string_len:{0x00000000,0x00000000,0x00000000,0x00000000}{0x00000007,"
      "0x00000008,0x00000000,0x00000000}{0x00000000,0x00000000,0x00000000,0x00000000}{0x00000000,"
      "0x00000000,0x00000000,0x00000000}{0x00000000,0x00000000,0x00000000,0x00000000}{0x00000000,"
      "0x00000000,0x00000000,0x00000000}{0x00000000,0x00000000,0x00000000,0x00000000}{0x00000000,"
      "0x00000000,0x00000000,0x00000000}{0x00000000,0x00000000,0x00000000,0x00000000}{0x00000000,"
      "0x00000000,0x00000000,0x00000000}{0x00000000,0x00000000,0x00000000,0x00000000}\r\n"
      "new_pre_pattern_string:abc,,,\r\n"
      "new_get_pattern_string:{,,,}{^video.,cdn.test,,}{,,,}{,,,}{,,,}{,,,}{,,,}{,,,}{,,,}{,,,}{,,,"
      "}\r\n"
      "new_pos_pattern_string:,,,\r\n"
      "interseqno:0x00000003\r\n"
      "===============end===============\r\n";
  // CaptureStdout collects everything sent to stdout until GetCapturedStdout, including the printf
  // and fputs calls in the dump.
  testing::internal::CaptureStdout();
  dump_pattern_record(&r);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), want);
}

TEST(DumpPatternRecord, UnterminatedTextsStopAtTheirField) {
  pattern_record r = sample_record();
  // Filling all 32 bytes leaves no zero in name, so print_text must stop at the field size. The
  // expected text is exactly 32 'N's followed at once by the next label.
  memset(r.name, 'N', sizeof(r.name));
  // All 128 bytes of slot 0 are non-zero. The other three slots are still empty, so the expected
  // text ends with ",,," and a line end.
  memset(r.new_pre_pattern_string[0], 'B', sizeof(r.new_pre_pattern_string[0]));
  testing::internal::CaptureStdout();
  dump_pattern_record(&r);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("name:" + std::string(32, 'N') + "\r\nchn_name:"), std::string::npos);
  EXPECT_NE(out.find("new_pre_pattern_string:" + std::string(128, 'B') + ",,,\r\n"),
            std::string::npos);
}

}  // namespace
