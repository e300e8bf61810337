/*
 * Tests the load list in two layers. id_pair_parse gets text passed in directly, with its messages
 * captured from stdout; id_pair_load and id_pair_search work on the global table through the
 * IdPairTable fixture, which writes list files into a temporary directory. The cases pin the
 * merging of ranges, which lines are skipped with a message and which refuse the whole text, the
 * capacity limit, the 8191-byte read limit, and what missing or unreadable files leave in the
 * table. A seeded random test checks that any order of lines gives the same union as sorted,
 * separate ranges.
 */
#include "groups/load_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

struct Parsed {
  int rc;
  Ranges ranges;
  std::string out;
};

// count starts at -7, so a parse that never writes it yields no ranges rather than stale ones.
Parsed parse(const std::string &text, int capacity = ID_PAIR_MAX) {
  std::vector<id_pair> table(static_cast<size_t>(capacity) + 1);
  int count = -7;
  testing::internal::CaptureStdout();
  int rc = id_pair_parse("/x/pattern.ld", text.c_str(), table.data(), capacity, &count);
  Parsed p{rc, {}, testing::internal::GetCapturedStdout()};
  for (int i = 0; i < count; i++) p.ranges.emplace_back(table[i].start, table[i].end);
  return p;
}

// Worked: in 1, 10, 20, 5-15, the range 5-15 swallows 10 but joins neither 1 (1 + 1 < 5) nor 20
// (15 + 1 < 20). 10-20 and 20-30 overlap at 20, and 4294967294 touches 4294967295 without the top
// id wrapping to 0.
TEST(IdPairParse, MergesOverlappingAndTouchingRanges) {
  struct Case {
    const char *text;
    Ranges want;
  } cases[] = {
      {"100-200\n150-300\n301\n", {{100, 301}}},
      {"5\n7\n", {{5, 5}, {7, 7}}},
      {"5\n7\n6\n", {{5, 7}}},
      {"1-10\n3-5\n", {{1, 10}}},
      {"3-5\n1-10\n", {{1, 10}}},
      {"20-30\n0-10\n", {{0, 10}, {20, 30}}},
      {"1\n10\n20\n5-15\n", {{1, 1}, {5, 15}, {20, 20}}},
      {"1\n3\n5\n7\n2-6\n", {{1, 7}}},
      {"10-20\n10-20\n", {{10, 20}}},
      {"10-20\n20-30\n", {{10, 30}}},
      {"0-4294967295\n5\n", {{0, 4294967295u}}},
      {"4294967295\n4294967294\n", {{4294967294u, 4294967295u}}},
      {"5-6-7\n", {{5, 6}}},          // the end is the number right after the dash
      {"id42\n", {{42, 42}}},         // text before the first digit is ignored
      {"5\r\n7\r\n6\r\n", {{5, 7}}},  // CR LF reads like LF
      {"\r5\r\n\r", {{5, 5}}},
      {"1\n\n3", {{1, 1}, {3, 3}}},  // the end of the text ends a line
      {"no digits\nat all\n", {}},
  };
  // Every text here is read to its end with no message.
  for (const auto &c : cases) {
    Parsed p = parse(c.text);
    EXPECT_EQ(p.rc, 0) << c.text;
    EXPECT_EQ(p.ranges, c.want) << c.text;
    EXPECT_EQ(p.out, "") << c.text;
  }
}

TEST(IdPairParse, MalformedRangesAreSkippedWithTheirLineNumber) {
  struct Case {
    const char *text;
    const char *out;
    Ranges want;
  } cases[] = {
      {"10\n300-200\n42\n", "File /x/pattern.ld Line2 is wrong\r\n", {{10, 10}, {42, 42}}},
      {"-5\n5-\n6\n",
       "File /x/pattern.ld Line1 is wrong\r\nFile /x/pattern.ld Line2 is wrong\r\n",
       {{6, 6}}},
      {"\n\n-\n1\n", "File /x/pattern.ld Line3 is wrong\r\n", {{1, 1}}},
      // A second dash would make a negative end: refused like any bad range.
      {"5--3\n1\n", "File /x/pattern.ld Line1 is wrong\r\n", {{1, 1}}},
      // Beyond 32 bits is no id.
      {"4294967296\n2-4294967296\n7\n",
       "File /x/pattern.ld Line1 is wrong\r\nFile /x/pattern.ld Line2 is wrong\r\n",
       {{7, 7}}},
  };
  for (const auto &c : cases) {
    Parsed p = parse(c.text);
    EXPECT_EQ(p.rc, 0) << c.text;
    EXPECT_EQ(p.out, c.out) << c.text;
    EXPECT_EQ(p.ranges, c.want) << c.text;
  }
}

// A character other than a digit, dash or line end after a token has begun refuses the whole text
// with -1, and even the lines read before it are not kept. A 32-character token is stopped at once
// as too long.
TEST(IdPairParse, RefusedTexts) {
  struct Case {
    std::string text;
    std::string out;
  } cases[] = {
      {"1\n42 \n", "File /x/pattern.ld Line2 is wrong\r\n"},
      {"42 # web\n", "File /x/pattern.ld Line1 is wrong\r\n"},
      {"1\n2\n" + std::string(32, '1') + "\n", "File /x/pattern.ld Line3 too long\r\n"},
  };
  for (const auto &c : cases) {
    Parsed p = parse(c.text);
    EXPECT_EQ(p.rc, -1) << c.text;
    EXPECT_EQ(p.out, c.out) << c.text;
    EXPECT_TRUE(p.ranges.empty()) << c.text;  // the count stays 0
  }
  // 31 digits stay under the token limit, so the line is read whole and then refused for being
  // above 32 bits.
  EXPECT_EQ(parse(std::string(31, '1') + "\n").out,
            "File /x/pattern.ld Line1 is wrong\r\n");  // too big, not too long
}

TEST(IdPairParse, EmptyTextAndMissingArguments) {
  // Empty text gives the single range 0 to 4294967295.
  Parsed p = parse("");
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.ranges, (Ranges{{0, 4294967295u}}));

  // A zero max_number and a null id_string each give -1 and one line printing the pointers as
  // eight hex digits; only the second line shows id_string as 0x00000000.
  id_pair table[2];
  int count = 0;
  testing::internal::CaptureStdout();
  EXPECT_EQ(id_pair_parse("p", "1", table, 0, &count), -1);
  EXPECT_EQ(id_pair_parse("p", nullptr, table, 2, &count), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("max_number 0 pair_number 0x"), std::string::npos);
  EXPECT_EQ(out.find("id_string 0x00000000 id_pair"), out.rfind("id_string"));
}

TEST(IdPairParse, CapacityMessageForEveryFurtherLine) {
  std::string text;
  for (int i = 0; i < 4; i++) text += std::to_string(i * 10) + "\n";
  text += "100\n5\n0-9\n\n200\n";
  Parsed p = parse(text, 4);
  EXPECT_EQ(p.rc, 0);
  EXPECT_EQ(p.ranges, (Ranges{{0, 0}, {10, 10}, {20, 20}, {30, 30}}));
  EXPECT_EQ(p.out,
            "Too much line, skip the lines after Line5 of File /x/pattern.ld\r\n"
            "Too much line, skip the lines after Line6 of File /x/pattern.ld\r\n"
            "Too much line, skip the lines after Line7 of File /x/pattern.ld\r\n"
            "Too much line, skip the lines after Line9 of File /x/pattern.ld\r\n");
  // Full capacity of the real table.
  text.clear();
  // 513 even ids never touch, so the 513th line (1024) is the only one refused and 1022 is the
  // last kept.
  for (int i = 0; i < 513; i++) text += std::to_string(i * 2) + "\n";
  p = parse(text);
  EXPECT_EQ(p.ranges.size(), 512u);
  EXPECT_EQ(p.ranges.back(), std::make_pair(1022u, 1022u));
  EXPECT_EQ(p.out, "Too much line, skip the lines after Line513 of File /x/pattern.ld\r\n");
}

TEST(IdPairParse, AnyOrderGivesTheUnionSortedAndApart) {
  // A fixed seed makes every round repeatable; ids stay below 127, so lines overlap and touch
  // often.
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; round++) {
    std::set<uint32_t> want_ids;
    std::string text;
    int lines = 1 + static_cast<int>(rng() % 25);
    for (int i = 0; i < lines; i++) {
      uint32_t a = rng() % 120, b = a + rng() % 8;
      if (rng() % 3 == 0) b = a;
      text +=
          b == a ? std::to_string(a) + "\n" : std::to_string(a) + "-" + std::to_string(b) + "\n";
      for (uint32_t id = a; id <= b; id++) want_ids.insert(id);
    }
    Parsed p = parse(text);
    ASSERT_EQ(p.rc, 0);
    std::set<uint32_t> got_ids;
    for (size_t i = 0; i < p.ranges.size(); i++) {
      ASSERT_LE(p.ranges[i].first, p.ranges[i].second) << text;
      if (i > 0) {
        // Neighbouring ranges must leave at least one id between them, so touching ranges fail
        // here.
        ASSERT_GT(p.ranges[i].first, p.ranges[i - 1].second + 1) << text;
      }
      for (uint32_t id = p.ranges[i].first; id <= p.ranges[i].second; id++) got_ids.insert(id);
    }
    ASSERT_EQ(got_ids, want_ids) << text;
  }
}

class IdPairTable : public ::testing::Test {
 protected:
  // g_pair_number is global, so each test starts and ends with an empty list.
  void SetUp() override { g_pair_number = 0; }
  void TearDown() override { g_pair_number = 0; }
  void set(Ranges ranges) {
    g_pair_number = 0;
    for (auto [s, e] : ranges) g_id_pairs[g_pair_number++] = {s, e};
  }
  // Written in binary so CR and zero bytes reach the file unchanged.
  std::string write(const std::string &content) {
    std::string path = dir + "/pattern.ld";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  Ranges held() {
    Ranges r;
    for (int i = 0; i < g_pair_number; i++) r.emplace_back(g_id_pairs[i].start, g_id_pairs[i].end);
    return r;
  }
  std::string load(const std::string &path) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(id_pair_load(path.c_str()), 0);
    return testing::internal::GetCapturedStdout();
  }
  // mkdtemp makes a fresh directory per test; a member initializer cannot use ASSERT, so a failure
  // aborts.
  std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "idpair-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) std::abort();
    return t;
  }();
  ~IdPairTable() override { std::filesystem::remove_all(dir); }
};

// Both bounds of each range are found, while the ids between and beyond ranges are not; an empty
// list finds nothing, not even 0.
TEST_F(IdPairTable, Search) {
  set({{0, 10}, {20, 30}});
  struct Case {
    uint32_t id;
    int want;
  } cases[] = {{0, 0}, {10, 0}, {15, -1}, {20, 1}, {30, 1}, {31, -1}, {4294967295u, -1}};
  for (const auto &c : cases) EXPECT_EQ(id_pair_search(c.id), c.want) << c.id;
  set({{5, 5}, {7, 9}, {11, 11}, {20, 40}, {100, 100}});
  EXPECT_EQ(id_pair_search(4), -1);
  EXPECT_EQ(id_pair_search(8), 1);
  EXPECT_EQ(id_pair_search(10), -1);
  EXPECT_EQ(id_pair_search(11), 2);
  EXPECT_EQ(id_pair_search(100), 4);
  EXPECT_EQ(id_pair_search(99), -1);
  set({{0, 4294967295u}});
  for (uint32_t id : {0u, 1u, 4095u, 4294967295u}) EXPECT_EQ(id_pair_search(id), 0);
  set({});
  EXPECT_EQ(id_pair_search(0), -1);
}

// A refused file falls back to the whole space just as an empty one does, since the parse leaves
// the count at 0. A file of letters parses cleanly to no ranges, and that empty list is kept.
TEST_F(IdPairTable, LoadFileCases) {
  struct Case {
    std::string content;
    Ranges want;
  } cases[] = {
      {"", {{0, 4294967295u}}},            // empty file
      {"1-3\n42 \n", {{0, 4294967295u}}},  // refused file
      {"letters only\n", {}},              // read, holds nothing: no pattern loads
      {"1-3\r\n7\r\n", {{1, 3}, {7, 7}}},
      {std::string("5\n", 2) + std::string("\0"
                                           "9\n",
                                           3),
       {{5, 5}}},  // a zero byte ends the text
  };
  for (const auto &c : cases) {
    // Reset per case, so each case starts from an empty count.
    g_pair_number = 0;
    load(write(c.content));
    EXPECT_EQ(held(), c.want) << c.content;
  }
}

TEST_F(IdPairTable, OnlyThe8191FirstBytesAreRead) {
  // Line "12345" starts at byte 8189: only "12" is inside the limit.
  std::string content(8188, '\n');
  // The terminator put at offset 8191 ends the cut line, so it reads as the id 12.
  content += "\n12345\n";
  load(write(content));
  EXPECT_EQ(held(), (Ranges{{12, 12}}));
}

// A missing file fills an empty list with the whole space but leaves a held list as it was.
TEST_F(IdPairTable, MissingFileKeepsAnEarlierListOrAllowsAll) {
  std::string missing = dir + "/none.ld";
  load(missing);
  EXPECT_EQ(held(), (Ranges{{0, 4294967295u}}));
  set({{3, 4}});
  load(missing);
  EXPECT_EQ(held(), (Ranges{{3, 4}}));
  // A file read again replaces the list.
  load(write("9\n"));
  EXPECT_EQ(held(), (Ranges{{9, 9}}));
}

TEST_F(IdPairTable, UnopenableFileLeavesTheListAlone) {
  // A directory exists but cannot be read as a file.
  std::string sub = dir + "/ld";
  // A directory opens but cannot be read, so the load returns without output and the list stays.
  std::filesystem::create_directory(sub);
  set({{3, 4}});
  EXPECT_EQ(load(sub), "");
  EXPECT_EQ(held(), (Ranges{{3, 4}}));
  // Permissions only stop a reader that is not root.
  if (geteuid() != 0) {
    // An unreadable file that stat still sees keeps the list as it is, even an empty one, which is
    // not replaced by the whole space.
    std::string path = write("1\n");
    chmod(path.c_str(), 0);
    set({{3, 4}});
    load(path);
    EXPECT_EQ(held(), (Ranges{{3, 4}}));
    set({});
    load(path);
    EXPECT_TRUE(held().empty());
  }
}

}  // namespace
