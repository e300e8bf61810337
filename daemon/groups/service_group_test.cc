/*
 * Tests service_group_init and code_convert. Each fixture test works in a fresh directory made by
 * mkdtemp and removed in TearDown, with the map file placed inside it. The init tests compare the
 * written map byte for byte with the expected UTF-8 text and check the global table and count.
 * They also cover a rebuild over stale state, a converter that refuses to open, and a map path
 * that cannot be created. The table-driven code_convert test pre-fills its output with 'x' so it
 * can see exactly how far the function wrote.
 */
#include "groups/service_group.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The published file as other programs of the firmware expect it, written
// here in UTF-8 straight from the group list.
constexpr const char *kExpectedMap =
    "1 0 \"常用服务\" \"Common\" \"內建服務\"\n"
    "2 0 \"HTTP应用\" \"HTTP\" \"HTTP應用\"\n"
    "22 0 \"FTP应用\" \"FTP\" \"FTP應用\"\n"
    "21 0 \"视频网站浏览\" \"Video Site Browse\" \"視訊網址瀏覽\"\n"
    "3 0 \"WEB视频\" \"Web Video\" \"WEB視訊\"\n"
    "4 0 \"P2P下载\" \"P2P\" \"P2P下載\"\n"
    "5 0 \"流媒体\" \"Streaming\" \"串流媒體\"\n"
    "6 0 \"网络游戏\" \"Gaming\" \"網路遊戲\"\n"
    "7 0 \"即时通讯\" \"Instant Messenger\" \"即時通訊\"\n"
    "8 0 \"股票行情\" \"Stock Quotes\" \"股票行情\"\n"
    "23 0 \"股票交易\" \"Stock Trading\" \"股票交易\"\n"
    "9 0 \"网上银行\" \"E-Banking\" \"網路銀行\"\n"
    "10 0 \"网络电话\" \"VoIP\" \"網路電話\"\n"
    "11 0 \"其他服务\" \"Others\" \"其他服務\"\n"
    "18 0 \"网络存储\" \"File Upload\" \"網絡存儲\"\n"
    "15 0 \"移动应用\" \"Popular APP\" \"行動應用\"\n"
    "16 0 \"网页邮箱\" \"WebMail\" \"網頁信箱\"\n"
    "17 0 \"软件更新\" \"Update\" \"軟體更新\"\n"
    "19 0 \"远程控制\" \"Remote Control\" \"遠端控制\"\n"
    "20 0 \"数据库\" \"Database\" \"資料庫\"\n"
    "12 0 \"自定义普通服务\" \"Port Base\" \"自訂普通服務\"\n"
    "13 0 \"自定义特征识别\" \"Signature Base\" \"自訂特徵識別\"\n"
    "14 15 \"新闻资讯\" \"NewsMessage\" \"新聞資訊\"\n"
    "24 15 \"社交通讯\" \"SocialChat\" \"社交通訊\"\n"
    "25 15 \"购物支付\" \"ShopCheck\" \"購物支付\"\n"
    "26 15 \"地图导航\" \"MapNavi\" \"地圖導航\"\n"
    "27 15 \"音频视频\" \"AudioVideo\" \"音頻視頻\"\n"
    "28 15 \"移动游戏\" \"MobileGame\" \"移動遊戲\"\n"
    "29 15 \"旅游\" \"MobileTravel\" \"旅遊\"\n"
    "30 15 \"综合服务\" \"MobileAppOther\" \"綜合服務\"\n";

// Binary mode keeps the bytes as written, so the comparison with the expected map is exact.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fails the way iconv_open does, returning (iconv_t)-1 with errno set, so code_convert returns -1
// before any conversion.
iconv_t refuse_every_converter(const char *, const char *) {
  errno = EINVAL;
  return reinterpret_cast<iconv_t>(-1);
}

class ServiceGroupTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer; a failed
    // ASSERT in SetUp stops the test before it uses dir_.
    std::string tmpl = (std::filesystem::temp_directory_path() / "grp-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    map_ = dir_ + "/.grp_map_table";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  std::string map_;
};

// Index 22 holds id 14 because the table follows the published order, where the first child of
// group 15 is the 23rd row. Index 30 reads zero because init zeroes all 64 entries before filling
// 30.
TEST_F(ServiceGroupTest, PublishesAllThirtyGroupsInTableOrder) {
  service_group_init(map_.c_str(), ::iconv_open);
  EXPECT_EQ(read_file(map_), kExpectedMap);

  ASSERT_EQ(g_service_group_count, 30);
  EXPECT_EQ(g_service_group_table[0].id, 1);
  EXPECT_EQ(g_service_group_table[0].parent_id, 0);
  EXPECT_STREQ(g_service_group_table[0].name, "Common");
  EXPECT_EQ(g_service_group_table[22].id, 14);
  EXPECT_EQ(g_service_group_table[22].parent_id, 15);
  // Nothing past the built-in list is left set.
  EXPECT_EQ(g_service_group_table[30].id, 0);
}

// The stale file is 41 lines, longer than the new map, so only the truncation by fopen "w+" keeps
// old lines out. Entry 40 must be cleared by init's memset. A second build must give the same
// bytes.
TEST_F(ServiceGroupTest, RebuildReplacesTableAndFile) {
  {
    std::ofstream stale(map_);
    stale << "99 0 \"old\" \"old\" \"old\"\n";
    for (int i = 0; i < 40; i++) stale << "stale line that must not survive\n";
  }
  g_service_group_table[40].id = 77;  // left over from an earlier build
  service_group_init(map_.c_str(), ::iconv_open);
  std::string first = read_file(map_);
  service_group_init(map_.c_str(), ::iconv_open);
  EXPECT_EQ(g_service_group_count, 30);
  EXPECT_EQ(g_service_group_table[40].id, 0);
  EXPECT_EQ(read_file(map_), first);
  EXPECT_EQ(first, kExpectedMap);
}

// Every Chinese name stays empty, and write_group_map skips rows whose chn_name is empty. The file
// is opened, so it exists, but no line is written.
TEST_F(ServiceGroupTest, ConverterWithoutGbkLeavesEmptyFile) {
  service_group_init(map_.c_str(), refuse_every_converter);
  ASSERT_TRUE(std::filesystem::exists(map_));
  EXPECT_EQ(read_file(map_), "");
  // The table is still built; only the names that needed converting are empty.
  EXPECT_EQ(g_service_group_count, 30);
  EXPECT_STREQ(g_service_group_table[0].name, "Common");
  EXPECT_STREQ(g_service_group_table[0].chn_name, "");
  EXPECT_STREQ(g_service_group_table[0].tw_name, "");
}

// fopen fails because the directory is missing. write_group_map runs after the table is filled, so
// the count is still 30.
TEST_F(ServiceGroupTest, UnwritableMapIsSkipped) {
  std::string missing_dir = dir_ + "/no-such-dir/.grp_map_table";
  service_group_init(missing_dir.c_str(), ::iconv_open);
  EXPECT_FALSE(std::filesystem::exists(missing_dir));
  EXPECT_EQ(g_service_group_count, 30);
}

// A nullptr output means code_convert returned before its memset, which happens when input is
// missing or in_len is 0.
struct ConvertCase {
  const char *label;
  const char *from;
  const char *input;  // nullptr: missing input
  std::size_t in_len;
  std::size_t out_cap;
  int result;
  const char *output;  // expected bytes up to the first zero; nullptr: untouched
};

// For "unknown code page" the output is "" because code_convert zero-fills out before it checks
// the converter. For "output too small" with a cap of 5, one 3-byte character fits, a second would
// need 6, so the conversion stops with the tail zeroed.
TEST(CodeConvert, Cases) {
  const ConvertCase cases[] = {
      {"whole name", "GBK", "\xB3\xA3\xD3\xC3", 4, 31, 0, "常用"},
      {"ascii prefix kept", "GBK", "P2P\xCF\xC2", 5, 31, 0, "P2P下"},
      {"missing input", "GBK", nullptr, 4, 31, -1, nullptr},
      {"empty input", "GBK", "\xB3\xA3", 0, 31, -1, nullptr},
      // Room for one three-byte character only: the first is kept whole.
      {"output too small", "GBK", "\xB3\xA3\xD3\xC3", 4, 5, -1, "常"},
      {"lone lead byte", "GBK", "\xB3\xA3\xB3", 3, 31, -1, "常"},
      {"unknown code page", "NO-SUCH-CODEPAGE", "abc", 3, 31, -1, ""},
  };
  // out holds 32 bytes and every out_cap is at most 31, so out[out_cap] is in bounds and shows any
  // write past the capacity.
  for (const ConvertCase &c : cases) {
    SCOPED_TRACE(c.label);
    char out[32];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(code_convert(::iconv_open, c.from, "UTF-8", c.input, c.in_len, out, c.out_cap),
              c.result);
    if (c.output == nullptr) {
      EXPECT_EQ(out[0], 'x');
      continue;
    }
    // EXPECT_STREQ relies on code_convert's zero-fill to end the text at or before out_cap.
    EXPECT_STREQ(out, c.output);
    // The output is zero-filled over its capacity, never past it.
    EXPECT_EQ(out[c.out_cap], 'x');
  }
}

}  // namespace
