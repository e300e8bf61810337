// The sample libraries under tests/fixtures/library load cleanly: every line is
// understood, every block that may load reaches the engine, and the kinds
// the main library is meant to exercise all occur.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "groups/load_list.h"
#include "library/library_test_support.h"
#include "library/pattern_parser.h"
#include "protect/settings.h"

namespace {

using library_test::i32_at;

// Joins the sample name onto LIBRARY_FIXTURE_DIR, a macro defined outside this file, so the tests
// find the samples wherever the build puts that directory.
std::string fixture(const std::string &name) {
  return std::string(LIBRARY_FIXTURE_DIR) + "/" + name;
}

using protect_test::read_file;

// Blocks of a sample, read with the simplest possible reading (the samples
// keep to one begin ... end per block): mark and nouse of each.
struct Block {
  int mark = 0;
  bool nouse = false;
};
// Works line by line. A line starting "begin" resets the current block, and lines starting "mark="
// or "nouse=" set its fields through std::stoi, which throws if no number follows. Only a line
// exactly "end" appends a copy. A block with no "end" line is dropped, and a block with no mark=
// keeps mark 0. Because rfind(..., 0) matches only at position 0, indented keys are not seen.
std::vector<Block> blocks_of(const std::string &text) {
  std::vector<Block> blocks;
  std::istringstream in(text);
  std::string line;
  Block b;
  while (std::getline(in, line)) {
    if (line.rfind("begin", 0) == 0) b = Block{};
    if (line.rfind("mark=", 0) == 0) b.mark = std::stoi(line.substr(5));
    if (line.rfind("nouse=", 0) == 0) b.nouse = std::stoi(line.substr(6)) != 0;
    if (line == "end") blocks.push_back(b);
  }
  return blocks;
}

class SampleLibrary : public library_test::EngineTest {
 protected:
  // Captures stdout around parse_file and returns it, so whatever the parser prints can be checked
  // by the caller.
  std::string run(const std::string &path, int mode) {
    testing::internal::CaptureStdout();
    parse_file(path.c_str(), mode);
    return testing::internal::GetCapturedStdout();
  }
  // Packs the plain sample into a container named pattern.pat in the scratch directory, so the
  // main library is loaded in packed form. An empty result is recorded as a failure but still
  // returned.
  std::string pack(const std::string &plain_path) {
    std::string out = protect_test::make_container(dir, "pattern.pat", read_file(plain_path));
    EXPECT_NE(out, "");
    return out;
  }
  library_test::ScratchDir dir;
};

TEST_F(SampleLibrary, MainAndCustomLoadCleanlyUnderTheSampleLoadList) {
  // Resets the counter first, so after id_pair_load it counts only the entries of this load list.
  // The load must print nothing and must leave at least one entry.
  g_pair_number = 0;
  testing::internal::CaptureStdout();
  id_pair_load(fixture("pattern.ld").c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_GT(g_pair_number, 0);

  std::string main_text = read_file(fixture("pattern.txt"));
  std::string custom_text = read_file(fixture("pattern_custom.pat"));
  // main_sent is read before the custom library adds its patterns. This lets the engine's list be
  // split into a main part (the first main_sent entries) and a custom part (the rest).
  std::string out = run(pack(fixture("pattern.txt")), PATTERN_MODE_MAIN);
  size_t main_sent = engine.patterns().size();
  out += run(fixture("pattern_custom.pat"), PATTERN_MODE_CUSTOM);
  // Any line that own_lines picks out of the parsers' output fails the test, one failure per line.
  for (const auto &line : library_test::own_lines(out)) ADD_FAILURE() << line;

  // A block should reach the engine only when it is not nouse and id_pair_search finds its mark,
  // that is, returns a value of 0 or more.
  auto expected_sent = [](const std::vector<Block> &blocks) {
    size_t n = 0;
    for (const auto &b : blocks)
      if (!b.nouse && id_pair_search(static_cast<uint32_t>(b.mark)) >= 0) n++;
    return n;
  };
  auto main_blocks = blocks_of(main_text);
  auto custom_blocks = blocks_of(custom_text);
  EXPECT_GE(main_blocks.size(), 300u);
  EXPECT_EQ(main_sent, expected_sent(main_blocks));
  auto msgs = engine.patterns();
  EXPECT_EQ(msgs.size() - main_sent, expected_sent(custom_blocks));

  std::set<int> main_kinds, custom_kinds;
  // Each pattern's kind is the 32-bit value at offset 16, read with i32_at. Patterns before index
  // main_sent count as main, the rest as custom.
  for (size_t i = 0; i < msgs.size(); i++)
    (i < main_sent ? main_kinds : custom_kinds).insert(i32_at(msgs[i], 16));
  EXPECT_EQ(main_kinds, (std::set<int>{0, 1, 3, 5, 8, 9}));
  EXPECT_EQ(custom_kinds, (std::set<int>{6, 7}));

  // The application table: loaded, held back (nouse) and refused ids.
  EXPECT_STREQ(g_app_table[300].name, "Wikipedia");
  EXPECT_STREQ(g_app_table[300].chn_name, "\xe7\xbb\xb4\xe5\x9f\xba\xe7\x99\xbe\xe7\xa7\x91");
  EXPECT_EQ(g_app_table[300].group_id, 14);
  EXPECT_STREQ(g_app_table[187].name, "Local Network");
  // Id 1500 is expected to keep an empty name after both loads.
  EXPECT_STREQ(g_app_table[1500].name, "");
  EXPECT_STREQ(g_app_table[3001].name, "Home NAS Web");
}

// Each listed keyword must start at least one line of the main sample, so that the sample
// exercises every keyword.
TEST_F(SampleLibrary, UsesEveryKeyword) {
  const char *keywords[] = {
      "begin",       "str_pattern=",  "pos_pattern=", "url=",           "host=",
      "dnsreq=",     "type=",         "referer=",     "useragent=",     "cookie=",
      "range=",      "contenttype=",  "server=",      "low=",           "dir=",
      "lwdir=",      "checkpkt=",     "record=",      "justrecord=",    "recent=",
      "zeronum=",    "staterecord=",  "statematch=",  "contentlength=", "lenseq1=",
      "lenseq2=",    "zeroposition=", "name=",        "chn_name=",      "tw_name=",
      "method=",     "class=",        "mark=",        "proto=",         "len=",
      "ip=",         "sip=",          "sport=",       "dport=",         "group_id=",
      "inner_type=", "sn_flag=",      "max_pkts=",    "pri=",           "nouse=",
      "imdetail=",   "interseqno=",   "end",
  };
  // The leading "\n" lets a keyword on the very first line match the "\n"+keyword search. The
  // search also requires a line start, so "dir=" is not satisfied by "lwdir=".
  std::string text = "\n" + read_file(fixture("pattern.txt"));
  for (const char *kw : keywords)
    EXPECT_NE(text.find(std::string("\n") + kw), std::string::npos) << kw;
}

}  // namespace
