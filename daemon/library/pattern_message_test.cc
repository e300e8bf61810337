/*
 * Tests for send_pattern_message, admit_pattern and app_table_clear, run against the engine sink
 * of library_test::EngineTest, whose sent list keeps the type and bytes of each message. The tests
 * check where each record field lands in the 4712-byte message, what the application table holds
 * afterwards, which inputs are refused with no trace left, and that a clear zeroes the table
 * without bringing its untouched pages into memory. The allow_only calls narrow the load list for
 * the refusal tests.
 */
#include "library/pattern_message.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "library/library_test_support.h"

namespace {

using library_test::i32_at;
using library_test::text_at;
using library_test::u32_at;

// Every field a distinct value, so a field sent from the wrong place or to
// the wrong offset shows.
pattern_record distinct_record() {
  pattern_record r;
  // Zeroing the whole record first means every field the test does not set, and any padding, is 0.
  memset(&r, 0, sizeof(r));
  r.protocol = 17;
  r.priority = 2;
  r.len_start = 3;
  r.len_end = 4;
  r.group_id = 5;
  r.inner_type = 6;
  r.sn_flag = 7;
  r.max_pkts = 8;
  r.from_pkts = 9;
  r.ip_start = 0x0a000001;
  r.ip_end = 0x0a0000ff;
  r.sip_start = 0xc0a80001;
  r.sip_end = 0xc0a800ff;
  r.sport_start = 1000;
  r.sport_end = 2000;
  r.dport_start = 443;
  r.dport_end = 444;
  r.mark = 321;
  r.record_time = 11;
  r.just_record = 12;
  r.content_length1 = 13;
  r.content_length2 = 14;
  r.recent = 15;
  r.staterecord = 16;
  r.statematch = 18;
  r.imdetail = 19;
  // Both counts are lower than the four filled slots, yet all four slots are checked, so the copy
  // has to take whole arrays and not stop at the count.
  r.new_pre_pattern_num = 2;
  for (int i = 0; i < 4; i++) {
    r.new_pre_pattern_flag[i] = 100 + i;
    r.new_pre_pattern_str_len[i] = 110 + i;
    r.new_pos_pattern_pos[i] = 120 + i;
    r.new_pos_pattern_len[i] = 130 + i;
    r.new_pre_pattern_string[i][0] = static_cast<unsigned char>('a' + i);
    // A byte at the end of each 128-byte string shows that the whole slot is copied, not just the
    // text up to its first zero.
    r.new_pre_pattern_string[i][127] = 0xf0;
    r.new_pos_pattern_string[i][0] = static_cast<unsigned char>('A' + i);
    r.new_pos_pattern_string[i][127] = 0xf1;
  }
  r.new_pos_pattern_num = 3;
  for (int i = 0; i < 10; i++) {
    r.lenseq1_start[i] = 200 + i;
    r.lenseq2_start[i] = 300 + i;
    r.lenseq1_end[i] = 400 + i;
    r.lenseq2_end[i] = 500 + i;
    r.zeroposition[i] = 600 + i;
  }
  r.lennum1 = 21;
  r.lennum2 = 22;
  r.zeronum = 23;
  r.config_zeronum1 = 24;
  r.config_zeronum2 = 25;
  r.low = 26;
  r.dir = 27;
  r.lwdir = 28;
  r.checkpkt = 29;
  r.method = 11;
  strcpy(r.name, "Example");
  strcpy(r.chn_name, "chn");
  strcpy(r.tw_name, "tw");
  // The legacy string is set only so the end of EveryFieldAtItsOffset can check that it is never
  // sent.
  strcpy(r.pattern_string, "legacy");
  for (int k = 0; k < 11; k++) {
    r.new_get_pattern_string_num[k] = 700 + k;
    for (int i = 0; i < 4; i++) {
      r.new_get_pattern_string_flag[k][i] = 800 + 4 * k + i;
      r.new_get_pattern_string_len[k][i] = 900 + 4 * k + i;
      snprintf(r.new_get_pattern_string[k][i], 64, "k%di%d", k, i);
    }
  }
  r.interseqno = 31;
  return r;
}

class SendPatternMessage : public library_test::EngineTest {};

TEST_F(SendPatternMessage, EveryFieldAtItsOffset) {
  pattern_record r = distinct_record();
  ASSERT_EQ(send_pattern_message(&r, 3, 77, engine), 0);
  ASSERT_EQ(engine.sent.size(), 1u);
  EXPECT_EQ(engine.sent[0].type, DIP_MSG_PATTERN);
  const auto &m = engine.sent[0].bytes;
  // The layout adds up to 4712: the name's 32 bytes at 440 end at 472, then 4×128 pre strings
  // reach 984 and 4×128 pos strings reach 1496, then 11 counts reach 1540, 44 flags reach 1716, 44
  // lengths reach 1892, and 44 strings of 64 bytes reach 4708, where interseqno takes the last 4
  // bytes.
  ASSERT_EQ(m.size(), 4712u);
  // The header is the channel's to stamp; zero-filled, which keeps the
  // flags 0.
  EXPECT_EQ(std::vector<unsigned char>(m.begin(), m.begin() + 16),
            std::vector<unsigned char>(16, 0));
  // Offsets 420 to 428 follow the message's own order (dir, lwdir, low), not the record's, so each
  // value is checked against its offset and not against its neighbour.
  struct Field {
    size_t off;
    int32_t want;
  } fields[] = {
      {16, 3},
      {20, 77},
      {24, 17},
      {28, 2},
      {32, 3},
      {36, 4},
      {40, 5},
      {44, 6},
      {48, 7},
      {52, 8},
      {56, 9},
      {60, 0x0a000001},
      {64, 0x0a0000ff},
      {68, static_cast<int32_t>(0xc0a80001u)},
      {72, static_cast<int32_t>(0xc0a800ffu)},
      {76, 1000},
      {80, 2000},
      {84, 443},
      {88, 444},
      {92, 321},
      {96, 11},
      {100, 12},
      {104, 13},
      {108, 14},
      {112, 15},
      {116, 16},
      {120, 18},
      {124, 19},
      {128, 2},
      {164, 3},
      {400, 21},
      {404, 22},
      {408, 23},
      {412, 24},
      {416, 25},
      {420, 27},
      {424, 28},
      {428, 26},  // dir, lwdir, low
      {432, 29},
      {436, 11},
      {4708, 31},
  };
  for (const auto &f : fields) EXPECT_EQ(i32_at(m, f.off), f.want) << "offset " << f.off;
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(i32_at(m, 132 + 4 * i), 100 + i);
    EXPECT_EQ(i32_at(m, 148 + 4 * i), 110 + i);
    EXPECT_EQ(i32_at(m, 168 + 4 * i), 120 + i);
    EXPECT_EQ(i32_at(m, 184 + 4 * i), 130 + i);
    EXPECT_EQ(m[472 + 128 * i], 'a' + i);
    EXPECT_EQ(m[472 + 128 * i + 127], 0xf0);
    EXPECT_EQ(m[984 + 128 * i], 'A' + i);
    EXPECT_EQ(m[984 + 128 * i + 127], 0xf1);
  }
  // The five 10-int lists come one after another, 40 bytes each, from 200 to 400, in the order
  // lenseq1_start, lenseq2_start, lenseq1_end, lenseq2_end, zeroposition.
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(i32_at(m, 200 + 4 * i), 200 + i);
    EXPECT_EQ(i32_at(m, 240 + 4 * i), 300 + i);
    EXPECT_EQ(i32_at(m, 280 + 4 * i), 400 + i);
    EXPECT_EQ(i32_at(m, 320 + 4 * i), 500 + i);
    EXPECT_EQ(i32_at(m, 360 + 4 * i), 600 + i);
  }
  EXPECT_EQ(text_at(m, 440, 32), "Example");
  for (int k = 0; k < 11; k++) {
    EXPECT_EQ(i32_at(m, 1496 + 4 * k), 700 + k);
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(i32_at(m, 1540 + 4 * (4 * k + i)), 800 + 4 * k + i);
      EXPECT_EQ(i32_at(m, 1716 + 4 * (4 * k + i)), 900 + 4 * k + i);
      EXPECT_EQ(text_at(m, 1892 + 64 * (4 * k + i), 64),
                "k" + std::to_string(k) + "i" + std::to_string(i));
    }
  }
  // Nothing else: the names of the other languages and the legacy fields
  // are not sent.
  std::string all(m.begin(), m.end());
  // The record's chn_name is "chn", and no sent field holds that text, so any match here would
  // mean a table-only name leaked into the message.
  EXPECT_EQ(all.find("chn"), std::string::npos);
  EXPECT_EQ(all.find("legacy"), std::string::npos);
}

TEST_F(SendPatternMessage, FillsTheApplicationTable) {
  pattern_record r = distinct_record();
  ASSERT_EQ(send_pattern_message(&r, 1, 0, engine), 0);
  // The table is indexed by the mark, so mark 321 fills entry 321.
  const app_table_entry &e = g_app_table[321];
  EXPECT_EQ(e.app_id, 321);
  EXPECT_EQ(e.group_id, 5);
  EXPECT_STREQ(e.chn_name, "chn");
  EXPECT_STREQ(e.name, "Example");
  EXPECT_STREQ(e.tw_name, "tw");
}

// Mark 5000 is past the last id, 4095, so its entry goes to slot 0, and group 70 is above 63 and
// is stored as 0. The message, by contrast, carries 5000 at offset 92 and 70 at offset 40
// unchanged.
TEST_F(SendPatternMessage, LargeMarkAndGroupAreLimitedInTheTableOnly) {
  pattern_record r = distinct_record();
  r.mark = 5000;
  r.group_id = 70;
  ASSERT_EQ(send_pattern_message(&r, 1, 0, engine), 0);
  EXPECT_EQ(g_app_table[0].app_id, 0);
  EXPECT_EQ(g_app_table[0].group_id, 0);
  EXPECT_STREQ(g_app_table[0].chn_name, "chn");
  auto msgs = engine.patterns();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(i32_at(msgs[0], 92), 5000);
  EXPECT_EQ(i32_at(msgs[0], 40), 70);
}

// The same mark is used twice, so the second call overwrites entry 321: 63 is kept, while 64 is
// the first group stored as 0.
TEST_F(SendPatternMessage, GroupBoundary) {
  pattern_record r = distinct_record();
  r.group_id = 63;
  send_pattern_message(&r, 1, 0, engine);
  EXPECT_EQ(g_app_table[321].group_id, 63);
  r.group_id = 64;
  send_pattern_message(&r, 1, 0, engine);
  EXPECT_EQ(g_app_table[321].group_id, 0);
}

// Mark 5000 is checked as id 0, which the list {1, 10} leaves out, so it is refused before any
// message goes out; 4095 lies outside the list as well.
TEST_F(SendPatternMessage, MarkAboveTheTableNeedsIdZeroInTheLoadList) {
  allow_only({{1, 10}});
  pattern_record r = distinct_record();
  r.mark = 5000;
  EXPECT_EQ(send_pattern_message(&r, 1, 0, engine), -1);
  EXPECT_TRUE(engine.patterns().empty());
  r.mark = 4095;
  EXPECT_EQ(send_pattern_message(&r, 1, 0, engine), -1);
}

TEST_F(SendPatternMessage, NouseFillsTheTableButSendsNothing) {
  pattern_record r = distinct_record();
  r.nouse = 1;
  EXPECT_EQ(send_pattern_message(&r, 1, 0, engine), 0);
  EXPECT_STREQ(g_app_table[321].name, "Example");
  EXPECT_TRUE(engine.sent.empty());  // nothing went to the engine
}

TEST_F(SendPatternMessage, RefusedPatternsLeaveNoTrace) {
  struct Case {
    int kind;
    int32_t mark;
    const char *why;
  } cases[] = {
      {11, 5, "kind above 10"},
      {-1, 5, "negative kind"},
      {1, 50, "id outside the load list"},
      {1, -3, "negative mark"},
  };
  allow_only({{0, 10}});
  for (const auto &c : cases) {
    pattern_record r = distinct_record();
    r.mark = c.mark;
    EXPECT_EQ(send_pattern_message(&r, c.kind, 0, engine), -1) << c.why;
  }
  // After four refused calls, no entry may have a non-empty chn_name, the mark of an entry in use.
  for (const auto &e : g_app_table) ASSERT_EQ(e.chn_name[0], '\0');
  EXPECT_TRUE(engine.sent.empty());
}

// Offset 16 carries the kind, so this test also shows that both ends of 0..10 reach the message
// unchanged.
TEST_F(SendPatternMessage, KindBoundsAreAccepted) {
  pattern_record r = distinct_record();
  EXPECT_EQ(send_pattern_message(&r, 0, 0, engine), 0);
  EXPECT_EQ(send_pattern_message(&r, 10, 0, engine), 0);
  auto msgs = engine.patterns();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(i32_at(msgs[0], 16), 0);
  EXPECT_EQ(i32_at(msgs[1], 16), 10);
}

TEST_F(SendPatternMessage, LongNamesAreCutTo31Characters) {
  pattern_record r = distinct_record();
  // Filling all 32 bytes leaves the name unterminated. The copy must stop at 31 characters, so
  // byte 471 (440 + 31) has to be the terminator.
  memset(r.name, 'n', sizeof(r.name));  // not even terminated
  memset(r.chn_name, 'c', sizeof(r.chn_name));
  send_pattern_message(&r, 1, 0, engine);
  auto msgs = engine.patterns();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(text_at(msgs[0], 440, 32), std::string(31, 'n'));
  EXPECT_EQ(msgs[0][471], 0);
  EXPECT_EQ(std::string(g_app_table[321].name), std::string(31, 'n'));
  EXPECT_EQ(std::string(g_app_table[321].chn_name), std::string(31, 'c'));
}

TEST_F(SendPatternMessage, SameMarkTwiceKeepsTheLaterNames) {
  pattern_record r = distinct_record();
  send_pattern_message(&r, 1, 0, engine);
  strcpy(r.name, "B");
  strcpy(r.chn_name, "x");
  r.tw_name[0] = '\0';
  send_pattern_message(&r, 1, 0, engine);
  EXPECT_STREQ(g_app_table[321].name, "B");
  EXPECT_STREQ(g_app_table[321].chn_name, "x");
  EXPECT_STREQ(g_app_table[321].tw_name, "");
  // A shorter name leaves nothing of the longer one behind.
  EXPECT_EQ(g_app_table[321].name[2], '\0');
  EXPECT_EQ(engine.patterns().size(), 2u);
}

// The clear writes only the entries a load wrote; it must still leave the
// whole table as zero as a fill would, wherever the entries were (both
// ends of the table, both sides of a 64-entry boundary, an id above the
// table folded onto 0, one id twice).
TEST_F(SendPatternMessage, ClearEmptiesEveryEntryALoadWrote) {
  static const app_table_entry zero[APP_TABLE_SIZE] = {};
  // 9000 folds onto 0 and 64 appears twice. In the second round every mark is one higher, so 4095
  // becomes 4096 and folds onto 0 as well.
  const int32_t marks[] = {0, 1, 63, 64, 127, 128, 2047, 4031, 4032, 4094, 4095, 9000, 64};
  for (int round = 0; round < 2; round++) {
    for (int32_t mark : marks)
      ASSERT_EQ(admit_pattern(1, mark + round, 2, "chn", "name", "tw"), 0) << mark;
    // Making sure something was written keeps the zero check after the clear from passing on a
    // table that was empty all along.
    EXPECT_NE(memcmp(g_app_table, zero, sizeof(zero)), 0);
    app_table_clear();
    ASSERT_EQ(memcmp(g_app_table, zero, sizeof(zero)), 0) << "round " << round;
  }
  // A pattern held back by nouse is in the table too, and goes as well.
  pattern_record r = distinct_record();
  r.nouse = 1;
  ASSERT_EQ(send_pattern_message(&r, 1, 0, engine), 0);
  app_table_clear();
  EXPECT_EQ(memcmp(g_app_table, zero, sizeof(zero)), 0);
}

// A load fills a few entries of the 426 KB table; the pages it never wrote
// must stay out of memory through a clear (at a daemon's start none of the
// table is resident, and a write or even a read of all of it would make
// every page so).
TEST_F(SendPatternMessage, ClearLeavesUnusedPagesOutOfMemory) {
  static const app_table_entry zero[APP_TABLE_SIZE] = {};
  const long page = sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  auto *const begin = reinterpret_cast<unsigned char *>(
      const_cast<app_table_entry *>(&g_app_table[0]));
  const uintptr_t at = reinterpret_cast<uintptr_t>(begin);
  // first is the table's start rounded up to a page boundary and last is its end rounded down. For
  // example, with 4096-byte pages and a start 100 bytes into a page, first lies 3996 bytes in, so
  // only whole pages of the table are measured.
  unsigned char *const first = begin + (page - at % page) % page;
  unsigned char *const last =
      begin + sizeof(zero) - (at + sizeof(zero)) % static_cast<uintptr_t>(page);
  const size_t pages = static_cast<size_t>(last - first) / static_cast<size_t>(page);
  ASSERT_GT(pages, 0u);
  // As at a daemon's start: the table empty and no whole page of it resident.
  ASSERT_EQ(madvise(first, pages * page, MADV_DONTNEED), 0);
  // Ids 10 and 4000 place the two entries near opposite ends of the table, far apart.
  ASSERT_EQ(admit_pattern(1, 10, 2, "chn", "name", "tw"), 0);
  ASSERT_EQ(admit_pattern(1, 4000, 2, "chn", "name", "tw"), 0);
  app_table_clear();
  std::vector<unsigned char> resident(pages);
  // mincore puts one byte per page into resident, and bit 0 of each byte tells whether that page
  // is in memory.
  ASSERT_EQ(mincore(first, pages * page, resident.data()), 0);
  size_t in_memory = 0;
  for (unsigned char r : resident) in_memory += r & 1;
  // An entry is 104 bytes (two ints and three 32-byte names) and can straddle a page boundary, so
  // two entries account for at most four pages.
  EXPECT_LE(in_memory, 4u);  // the pages of the two entries
  EXPECT_EQ(memcmp(g_app_table, zero, sizeof(zero)), 0);
}

}  // namespace
