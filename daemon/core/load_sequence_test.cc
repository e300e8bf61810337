/*
 * Tests LoadSequence's start-up, full reload and custom reload against an EngineRecorder kernel, a
 * recording clock and a RecordedParser, all three appending to one shared events list so the order
 * of sends, pauses and parses is checked as a single timeline. Each test gets a fresh temporary
 * directory holding the main and custom library, the load list and both map files, and the
 * settings point into it. The application table and pair count are process-wide, so SetUp and
 * TearDown reset them. Stdout is captured around each step so the printed lines are compared byte
 * for byte.
 */
#include "core/load_sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "channel/engine_recorder_test.h"
#include "dip_msg.h"
#include "groups/load_list.h"
#include "groups/service_group.h"
#include "library/pattern_message.h"

namespace {

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Binary mode, so the bytes land exactly as given with no newline translation.
void write_file(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Counts '\n' bytes only, so a last line without a newline is not counted.
int count_lines(const std::string &path) {
  std::string text = read_file(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Keeps the newline; with no newline, find gives npos and npos + 1 wraps to 0, so the result is
// empty.
std::string first_line(const std::string &path) {
  std::string text = read_file(path);
  return text.substr(0, text.find('\n') + 1);
}

// An application entered as a parse enters it (the table is written by
// admit_pattern alone), whatever load list the step under test holds.
void put_app(int id, int group, const char *chn, const char *name, const char *tw) {
  // The test's own load list is saved here and put back below, so the step under test sees it
  // unchanged.
  const id_pair held = g_id_pairs[0];
  const int held_number = g_pair_number;
  // One pair from 0 to UINT32_MAX covers every id.
  g_id_pairs[0] = {0, UINT32_MAX};
  g_pair_number = 1;
  EXPECT_EQ(admit_pattern(0, id, group, chn, name, tw), 0);
  g_id_pairs[0] = held;
  g_pair_number = held_number;
}

// Records the parses in the same timeline as the sends and pauses; a parse
// may run a scripted action (standing for the patterns of that file).
class RecordedParser {
 public:
  // The events list belongs to the fixture and must outlive this parser.
  explicit RecordedParser(std::vector<std::string> *events) : events_(events) {}
  int parse_library(const char *path, int mode) {
    // Only the file name is recorded, so events do not depend on the temporary directory.
    std::string file = std::filesystem::path(path).filename();
    events_->push_back("parse " + file + " " + std::to_string(mode));
    // Files with no scripted action are only recorded.
    if (auto it = on_parse.find(file); it != on_parse.end()) it->second();
    return 1;
  }
  std::map<std::string, std::function<void()>> on_parse;

 private:
  std::vector<std::string> *events_;
};

class LoadSequenceTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, which is why the string's own writable buffer is
    // passed.
    std::string tmpl = (std::filesystem::temp_directory_path() / "load-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    library_ = dir_ + "/pattern.pat";
    custom_ = dir_ + "/pattern_custom.pat";
    load_list_ = dir_ + "/pattern.ld";
    app_map_ = dir_ + "/.app_map_table";
    grp_map_ = dir_ + "/.grp_map_table";
    // load was built before SetUp but holds settings_ by reference, so these paths still reach it.
    settings_.library_path = library_;
    settings_.custom_path = custom_;
    settings_.load_list_path = load_list_;
    settings_.app_map_path = app_map_;
    settings_.group_map_path = grp_map_;
    app_table_clear();
    g_pair_number = 0;
  }
  void TearDown() override {
    app_table_clear();
    g_pair_number = 0;
    std::filesystem::remove_all(dir_);
  }

  // Whatever the step prints to stdout is returned instead of shown.
  std::string capture(const std::function<void()> &step) {
    testing::internal::CaptureStdout();
    step();
    return testing::internal::GetCapturedStdout();
  }

  std::string dir_, library_, custom_, load_list_, app_map_, grp_map_;
  std::vector<std::string> events;
  DaemonSettings settings_;
  // Member order matters: events is declared before the recorder, clock and parser that keep its
  // address, and load comes after everything it references. The recorder's constructor also leaves
  // the channel closed with sequence 1 for each test.
  EngineRecorder engine{&events};
  base_test::RecordingClock clock{&events};
  RecordedParser sys{&events};
  LoadSequence load{settings_, engine.channel, clock,
                    [this](const char *path, int mode) { return sys.parse_library(path, mode); },
                    ::iconv_open};
  std::function<void()> service_feature_init = [this] { load.service_feature_init(); };
};

// Printed when the channel first opens: the recorder's socket 9, then the registration message of
// type 7 that precedes the first real send.
constexpr const char *kChannelOpenLines =
    "PF_NETLINK NETLINK_OSTREL_DIP 25 socket 9 success\r\n"
    "PF_NETLINK NETLINK_OSTREL_DIP 25 socket 9 nlmsg_type 7 success\r\n";

TEST_F(LoadSequenceTest, FullStartUpRunsEveryStepInOrder) {
  write_file(library_, "container");
  write_file(load_list_, "100-200\n");
  put_app(5, 1, "old", "stale entry", "old");  // from an earlier load: must go

  std::string out = capture(service_feature_init);

  // Only the begin at seq 1 prints a sendto line; the end at seq 2 prints none.
  EXPECT_EQ(out, std::string("service group init done\r\n") + kChannelOpenLines +
                     "PF_NETLINK sendto type 1 seq 1 success\r\n"
                     "feature load complete\n"
                     "service feature done\r\n");
  EXPECT_EQ(events, (std::vector<std::string>{"send 7", "send 1", "sleep 1", "parse pattern.pat 0",
                                              "parse pattern_custom.pat 1", "sleep 1", "send 2"}));
  // Begin and end: full-size, zero body, numbered 1 and 2.
  ASSERT_EQ(engine.sent.size(), 3u);
  // Index 0 is the registration, so i runs over the begin (seq 1) and the end (seq 2).
  for (std::size_t i = 1; i < 3; i++) {
    const EngineRecorder::Message &m = engine.sent[i];
    ASSERT_EQ(m.bytes.size(), static_cast<std::size_t>(DIP_PATTERN_MSG_LEN));
    EXPECT_EQ(m.header().nlmsg_len, static_cast<uint32_t>(DIP_PATTERN_MSG_LEN));
    EXPECT_EQ(m.header().nlmsg_seq, i);
    EXPECT_EQ(m.header().nlmsg_flags, 0);
    EXPECT_EQ(std::vector<unsigned char>(m.bytes.begin() + DIP_HDR_LEN, m.bytes.end()),
              std::vector<unsigned char>(DIP_PATTERN_MSG_LEN - DIP_HDR_LEN, 0));
  }
  // The load list was read before the library.
  ASSERT_EQ(g_pair_number, 1);
  EXPECT_EQ(g_id_pairs[0].start, 100u);
  EXPECT_EQ(g_id_pairs[0].end, 200u);
  // The group map comes from service_group_init alone, without any library.
  EXPECT_EQ(first_line(grp_map_), "1 0 \"常用服务\" \"Common\" \"內建服務\"\n");
  // The stale entry was cleared and the parser added none, so the map is created but empty.
  EXPECT_EQ(read_file(app_map_), "");
}

TEST_F(LoadSequenceTest, WithoutLibraryOnlyGroupsArePublished) {
  write_file(load_list_, "100-200\n");
  write_file(app_map_, "7 1 \"kept\" \"kept\" \"kept\"\n");
  put_app(5, 1, "old", "stale entry", "old");

  // Without the main library no channel is opened, no pause taken and nothing parsed.
  EXPECT_EQ(capture(service_feature_init), "service group init done\r\n");
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(engine.sockets_opened, 0);
  EXPECT_EQ(g_pair_number, 0);  // load list not read
  EXPECT_EQ(g_app_table[5].chn_name[0], '\0');
  EXPECT_EQ(read_file(app_map_), "7 1 \"kept\" \"kept\" \"kept\"\n");
  // The group map is still written in full, 30 lines.
  EXPECT_EQ(count_lines(grp_map_), 30);
}

TEST_F(LoadSequenceTest, AppMapListsNamedEntriesInIdOrder) {
  write_file(library_, "container");
  // fopen with "w+" truncates, so none of these 4000 bytes may remain after the shorter map.
  write_file(app_map_, std::string(4000, 'x'));  // longer than the new map
  // Patterns come in library order; the map comes in id order.
  sys.on_parse["pattern.pat"] = [] {
    put_app(4095, 30, "最后", "Last", "最後");
    put_app(300, 7, "即时", "Say \"hi\"", "即時");
    // An empty Chinese name leaves the entry out of the map.
    put_app(12, 2, "", "No Chinese name", "無");
  };
  sys.on_parse["pattern_custom.pat"] = [] { put_app(0, 0, "零", "Zero", "零"); };

  capture(service_feature_init);
  // Quotes inside a name are written as they are, without escaping.
  EXPECT_EQ(read_file(app_map_),
            "0 0 \"零\" \"Zero\" \"零\"\n"
            "300 7 \"即时\" \"Say \"hi\"\" \"即時\"\n"
            "4095 30 \"最后\" \"Last\" \"最後\"\n");
}

// The longest line is 8 bytes for "4095 63 ", plus three quoted 31-byte names of 33 bytes each and
// two spaces, plus the newline: 110 bytes, within the 128-byte line buffer.
TEST_F(LoadSequenceTest, LongestNamesFitTheLine) {
  std::string longest(31, 'n');
  write_file(library_, "container");
  sys.on_parse["pattern.pat"] = [&] {
    put_app(4095, 63, longest.c_str(), longest.c_str(), longest.c_str());
  };
  capture(service_feature_init);
  EXPECT_EQ(read_file(app_map_),
            "4095 63 \"" + longest + "\" \"" + longest + "\" \"" + longest + "\"\n");
}

// fopen fails because the directory does not exist; the load still reports completion and no file
// appears.
TEST_F(LoadSequenceTest, UnwritableAppMapIsSkippedSilently) {
  write_file(library_, "container");
  std::string unreachable = dir_ + "/missing-dir/.app_map_table";
  settings_.app_map_path = unreachable;
  sys.on_parse["pattern.pat"] = [] { put_app(1, 1, "一", "One", "一"); };

  std::string out = capture(service_feature_init);
  EXPECT_THAT(out, testing::EndsWith("feature load complete\nservice feature done\r\n"));
  EXPECT_FALSE(std::filesystem::exists(unreachable));
}

// Each send tries to open the socket again and fails, so sockets_opened is 2 (begin and end), no
// send reaches the recorder, yet the pauses, parses and map still follow.
TEST_F(LoadSequenceTest, EngineAbsentStillRunsWholeSequence) {
  write_file(library_, "container");
  engine.engine_present = false;
  sys.on_parse["pattern.pat"] = [] { put_app(1, 1, "一", "One", "一"); };

  std::string out = capture(service_feature_init);
  const std::string refused =
      "PF_NETLINK NETLINK_OSTREL_DIP 25 socket failed --- errno 93(Protocol not supported)\r\n"
      "vexo_appclassd_netlink_update ";
  EXPECT_THAT(out, testing::StartsWith("service group init done\r\n" + refused));
  EXPECT_THAT(out, testing::EndsWith("service feature done\r\n"));
  EXPECT_EQ(out.find("feature load complete"), std::string::npos);
  EXPECT_EQ(events, (std::vector<std::string>{"sleep 1", "parse pattern.pat 0",
                                              "parse pattern_custom.pat 1", "sleep 1"}));
  EXPECT_EQ(engine.sockets_opened, 2);
  EXPECT_EQ(read_file(app_map_), "1 1 \"一\" \"One\" \"一\"\n");
}

// A custom reload skips groups, the table clear and the load list: types 4 and 5 frame a single
// custom parse.
TEST_F(LoadSequenceTest, CustomReloadSendsOnlyTheCustomLibrary) {
  write_file(library_, "container");
  write_file(app_map_, "old map\n");
  put_app(9, 1, "留", "Kept", "留");
  // Zeroed so the check below shows the reload never reads the load list.
  g_pair_number = 0;
  sys.on_parse["pattern_custom.pat"] = [] { put_app(9, 2, "新", "Reloaded", "新"); };

  int result = -1;
  std::string out = capture([&] { result = load.custom_library_reload(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, std::string(kChannelOpenLines) + "PF_NETLINK sendto type 4 seq 1 success\r\n");
  EXPECT_EQ(events, (std::vector<std::string>{"send 7", "send 4", "sleep 1",
                                              "parse pattern_custom.pat 1", "sleep 1", "send 5"}));
  ASSERT_EQ(engine.sent.size(), 3u);
  EXPECT_EQ(engine.sent[2].bytes.size(), static_cast<std::size_t>(DIP_PATTERN_MSG_LEN));
  // Registration at index 0 and custom begin at 1 come first, so the custom end takes seq 2.
  EXPECT_EQ(engine.sent[2].header().nlmsg_seq, 2u);
  // Overwritten in place, nothing cleared, map and load list untouched.
  EXPECT_STREQ(g_app_table[9].name, "Reloaded");
  EXPECT_EQ(read_file(app_map_), "old map\n");
  EXPECT_EQ(g_pair_number, 0);
  EXPECT_FALSE(std::filesystem::exists(grp_map_));
}

// Without the main library the reload returns -1 before any send or output.
TEST_F(LoadSequenceTest, LibraryReloadNeedsTheLibrary) {
  int result = 0;
  EXPECT_EQ(capture([&] { result = load.feature_library_reload(); }), "");
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(events.empty());
}

// A full reload keeps earlier table entries and adds the parsed ones; the load list is present on
// disk but is not read.
TEST_F(LoadSequenceTest, LibraryReloadKeepsTableAndGroups) {
  write_file(library_, "container");
  write_file(load_list_, "1-2\n");
  put_app(40, 3, "旧", "Earlier", "舊");
  sys.on_parse["pattern.pat"] = [] { put_app(41, 3, "新", "Later", "新"); };

  int result = -1;
  std::string out = capture([&] { result = load.feature_library_reload(); });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(out, std::string(kChannelOpenLines) +
                     "PF_NETLINK sendto type 1 seq 1 success\r\nfeature load complete\n");
  EXPECT_EQ(events, (std::vector<std::string>{"send 7", "send 1", "sleep 1", "parse pattern.pat 0",
                                              "parse pattern_custom.pat 1", "sleep 1", "send 2"}));
  EXPECT_EQ(read_file(app_map_), "40 3 \"旧\" \"Earlier\" \"舊\"\n41 3 \"新\" \"Later\" \"新\"\n");
  EXPECT_EQ(g_pair_number, 0);
  EXPECT_FALSE(std::filesystem::exists(grp_map_));
}

// A second start-up on the same recorder reuses the open channel, so no open lines print and
// numbering continues at 3 and 4.
TEST_F(LoadSequenceTest, SecondStartUpRepeatsTheWholeOrder) {
  write_file(library_, "container");
  sys.on_parse["pattern.pat"] = [] { put_app(2, 1, "二", "Two", "二"); };
  capture(service_feature_init);
  sys.on_parse["pattern.pat"] = [] { put_app(3, 1, "三", "Three", "三"); };
  std::string out = capture(service_feature_init);

  // The channel stays open; numbering goes on from the first load.
  EXPECT_EQ(out, "service group init done\r\nfeature load complete\nservice feature done\r\n");
  ASSERT_EQ(engine.sent.size(), 5u);
  EXPECT_EQ(engine.sent[3].header().nlmsg_seq, 3u);
  EXPECT_EQ(engine.sent[4].header().nlmsg_seq, 4u);
  // The table is cleared between start-ups, so entry 2 from the first load is gone.
  EXPECT_EQ(read_file(app_map_), "3 1 \"三\" \"Three\" \"三\"\n");
  EXPECT_EQ(count_lines(grp_map_), 30);
}

}  // namespace
