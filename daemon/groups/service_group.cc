#include "groups/service_group.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/file.h"

service_group g_service_group_table[kServiceGroupCapacity];
int g_service_group_count = 0;

namespace {

struct GroupRow {
  int id;
  int parent_id;
  const char *name;
  const char *chn_gbk;  // simplified-Chinese name, GBK bytes
  const char *tw_gbk;   // traditional-Chinese name, GBK bytes
};

// The Chinese names are kept as GBK bytes, the code page the firmware's
// group list has always used; they are converted to UTF-8 at every build.
// The bytes were made once from the UTF-8 names shown in the comments:
//   printf '%s' '常用服务' | iconv -f UTF-8 -t GBK | od -An -tx1
// (one name at a time, every byte after the leading ASCII written as \xNN).
// Table order is the order of the published file, not the order of `id`.
constexpr std::array<GroupRow, 30> kBuiltinGroups = {{
    // 常用服务 / 內建服務
    {1, 0, "Common", "\xB3\xA3\xD3\xC3\xB7\xFE\xCE\xF1", "\x83\xC8\xBD\xA8\xB7\xFE\x84\xD5"},
    // HTTP应用 / HTTP應用
    {2, 0, "HTTP", "HTTP\xD3\xA6\xD3\xC3", "HTTP\x91\xAA\xD3\xC3"},
    // FTP应用 / FTP應用
    {22, 0, "FTP", "FTP\xD3\xA6\xD3\xC3", "FTP\x91\xAA\xD3\xC3"},
    // 视频网站浏览 / 視訊網址瀏覽
    {21, 0, "Video Site Browse", "\xCA\xD3\xC6\xB5\xCD\xF8\xD5\xBE\xE4\xAF\xC0\xC0",
     "\xD2\x95\xD3\x8D\xBE\x57\xD6\xB7\x9E\x67\xD3\x5B"},
    // WEB视频 / WEB視訊
    {3, 0, "Web Video", "WEB\xCA\xD3\xC6\xB5", "WEB\xD2\x95\xD3\x8D"},
    // P2P下载 / P2P下載
    {4, 0, "P2P", "P2P\xCF\xC2\xD4\xD8", "P2P\xCF\xC2\xDD\x64"},
    // 流媒体 / 串流媒體
    {5, 0, "Streaming", "\xC1\xF7\xC3\xBD\xCC\xE5", "\xB4\xAE\xC1\xF7\xC3\xBD\xF3\x77"},
    // 网络游戏 / 網路遊戲
    {6, 0, "Gaming", "\xCD\xF8\xC2\xE7\xD3\xCE\xCF\xB7", "\xBE\x57\xC2\xB7\xDF\x5B\x91\xF2"},
    // 即时通讯 / 即時通訊
    {7, 0, "Instant Messenger", "\xBC\xB4\xCA\xB1\xCD\xA8\xD1\xB6",
     "\xBC\xB4\x95\x72\xCD\xA8\xD3\x8D"},
    // 股票行情 / 股票行情
    {8, 0, "Stock Quotes", "\xB9\xC9\xC6\xB1\xD0\xD0\xC7\xE9", "\xB9\xC9\xC6\xB1\xD0\xD0\xC7\xE9"},
    // 股票交易 / 股票交易
    {23, 0, "Stock Trading", "\xB9\xC9\xC6\xB1\xBD\xBB\xD2\xD7",
     "\xB9\xC9\xC6\xB1\xBD\xBB\xD2\xD7"},
    // 网上银行 / 網路銀行
    {9, 0, "E-Banking", "\xCD\xF8\xC9\xCF\xD2\xF8\xD0\xD0", "\xBE\x57\xC2\xB7\xE3\x79\xD0\xD0"},
    // 网络电话 / 網路電話
    {10, 0, "VoIP", "\xCD\xF8\xC2\xE7\xB5\xE7\xBB\xB0", "\xBE\x57\xC2\xB7\xEB\x8A\xD4\x92"},
    // 其他服务 / 其他服務
    {11, 0, "Others", "\xC6\xE4\xCB\xFB\xB7\xFE\xCE\xF1", "\xC6\xE4\xCB\xFB\xB7\xFE\x84\xD5"},
    // 网络存储 / 網絡存儲
    {18, 0, "File Upload", "\xCD\xF8\xC2\xE7\xB4\xE6\xB4\xA2", "\xBE\x57\xBD\x6A\xB4\xE6\x83\xA6"},
    // 移动应用 / 行動應用
    {15, 0, "Popular APP", "\xD2\xC6\xB6\xAF\xD3\xA6\xD3\xC3", "\xD0\xD0\x84\xD3\x91\xAA\xD3\xC3"},
    // 网页邮箱 / 網頁信箱
    {16, 0, "WebMail", "\xCD\xF8\xD2\xB3\xD3\xCA\xCF\xE4", "\xBE\x57\xED\x93\xD0\xC5\xCF\xE4"},
    // 软件更新 / 軟體更新
    {17, 0, "Update", "\xC8\xED\xBC\xFE\xB8\xFC\xD0\xC2", "\xDC\x9B\xF3\x77\xB8\xFC\xD0\xC2"},
    // 远程控制 / 遠端控制
    {19, 0, "Remote Control", "\xD4\xB6\xB3\xCC\xBF\xD8\xD6\xC6",
     "\xDF\x68\xB6\xCB\xBF\xD8\xD6\xC6"},
    // 数据库 / 資料庫
    {20, 0, "Database", "\xCA\xFD\xBE\xDD\xBF\xE2", "\xD9\x59\xC1\xCF\x8E\xEC"},
    // 自定义普通服务 / 自訂普通服務
    {12, 0, "Port Base", "\xD7\xD4\xB6\xA8\xD2\xE5\xC6\xD5\xCD\xA8\xB7\xFE\xCE\xF1",
     "\xD7\xD4\xD3\x86\xC6\xD5\xCD\xA8\xB7\xFE\x84\xD5"},
    // 自定义特征识别 / 自訂特徵識別
    {13, 0, "Signature Base", "\xD7\xD4\xB6\xA8\xD2\xE5\xCC\xD8\xD5\xF7\xCA\xB6\xB1\xF0",
     "\xD7\xD4\xD3\x86\xCC\xD8\xE1\xE7\xD7\x52\x84\x65"},
    // 新闻资讯 / 新聞資訊
    {14, 15, "NewsMessage", "\xD0\xC2\xCE\xC5\xD7\xCA\xD1\xB6", "\xD0\xC2\xC2\x84\xD9\x59\xD3\x8D"},
    // 社交通讯 / 社交通訊
    {24, 15, "SocialChat", "\xC9\xE7\xBD\xBB\xCD\xA8\xD1\xB6", "\xC9\xE7\xBD\xBB\xCD\xA8\xD3\x8D"},
    // 购物支付 / 購物支付
    {25, 15, "ShopCheck", "\xB9\xBA\xCE\xEF\xD6\xA7\xB8\xB6", "\xD9\x8F\xCE\xEF\xD6\xA7\xB8\xB6"},
    // 地图导航 / 地圖導航
    {26, 15, "MapNavi", "\xB5\xD8\xCD\xBC\xB5\xBC\xBA\xBD", "\xB5\xD8\x88\x44\x8C\xA7\xBA\xBD"},
    // 音频视频 / 音頻視頻
    {27, 15, "AudioVideo", "\xD2\xF4\xC6\xB5\xCA\xD3\xC6\xB5", "\xD2\xF4\xEE\x6C\xD2\x95\xEE\x6C"},
    // 移动游戏 / 移動遊戲
    {28, 15, "MobileGame", "\xD2\xC6\xB6\xAF\xD3\xCE\xCF\xB7", "\xD2\xC6\x84\xD3\xDF\x5B\x91\xF2"},
    // 旅游 / 旅遊
    {29, 15, "MobileTravel", "\xC2\xC3\xD3\xCE", "\xC2\xC3\xDF\x5B"},
    // 综合服务 / 綜合服務
    {30, 15, "MobileAppOther", "\xD7\xDB\xBA\xCF\xB7\xFE\xCE\xF1",
     "\xBE\x43\xBA\xCF\xB7\xFE\x84\xD5"},
}};
static_assert(kBuiltinGroups.size() <= kServiceGroupCapacity);

struct IconvCloser {
  void operator()(void *cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// Copies at most cap - 1 characters and always zero-terminates.
void copy_text(char *dst, std::size_t cap, const char *src) {
  std::size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

// One Chinese name: GBK work buffer of 32 bytes -> UTF-8 field, capacity 31
// so the field's last byte stays the terminator.  A failed conversion leaves
// whatever whole characters it got; the caller does not look at the result.
void convert_name(IconvOpenFn open_converter, char (&field)[kGroupNameSize], const char *gbk) {
  char work[kGroupNameSize] = {};
  copy_text(work, sizeof(work), gbk);
  code_convert(open_converter, "GBK", "UTF-8", work, strlen(work), field, kGroupNameSize - 1);
  memset(work, 0, sizeof(work));
}

void write_group_map(const char *map_path) {
  FileHandle file(fopen(map_path, "w+"));
  if (!file) return;  // an unwritable map is not worth stopping the start-up for
  for (int i = 0; i < g_service_group_count; i++) {
    const service_group &g = g_service_group_table[i];
    if (g.chn_name[0] == '\0') continue;
    char line[128];
    snprintf(line, sizeof(line), "%d %d \"%s\" \"%s\" \"%s\"\n", g.id, g.parent_id, g.chn_name,
             g.name, g.tw_name);
    fputs(line, file.get());
  }
}

}  // namespace

int code_convert(IconvOpenFn open_converter, const char *from_code, const char *to_code,
                 const char *in, std::size_t in_len, char *out, std::size_t out_cap) {
  if (in == nullptr || in_len == 0) return -1;
  iconv_t raw = open_converter(to_code, from_code);
  memset(out, 0, out_cap);
  if (raw == reinterpret_cast<iconv_t>(-1)) return -1;
  IconvHandle cd(raw);

  // iconv takes a non-const input pointer but never writes through it.
  char *in_ptr = const_cast<char *>(in);
  std::size_t in_left = in_len;
  char *out_ptr = out;
  std::size_t out_left = out_cap;
  std::size_t rc = iconv(static_cast<iconv_t>(cd.get()), &in_ptr, &in_left, &out_ptr, &out_left);
  return rc == static_cast<std::size_t>(-1) ? -1 : 0;
}

void service_group_init(const char *map_path, IconvOpenFn open_converter) {
  memset(g_service_group_table, 0, sizeof(g_service_group_table));
  g_service_group_count = 0;
  for (const GroupRow &row : kBuiltinGroups) {
    service_group &g = g_service_group_table[g_service_group_count];
    g.id = row.id;
    g.parent_id = row.parent_id;
    copy_text(g.name, sizeof(g.name), row.name);
    convert_name(open_converter, g.chn_name, row.chn_gbk);
    convert_name(open_converter, g.tw_name, row.tw_gbk);
    g_service_group_count++;
  }
  write_group_map(map_path);
}
