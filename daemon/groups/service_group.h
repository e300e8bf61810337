// Built-in service groups (application categories) and their map file
// /tmp/.grp_map_table, which other programs of the firmware read.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <cstdint>

inline constexpr int kServiceGroupCapacity = 64;  // group numbers the engine accepts are < 64
inline constexpr std::size_t kGroupNameSize = 32;

struct service_group {
  int32_t id;
  int32_t parent_id;              // 0 for a top-level group
  char name[kGroupNameSize];      // English, ASCII
  char chn_name[kGroupNameSize];  // simplified Chinese, UTF-8
  char tw_name[kGroupNameSize];   // traditional Chinese, UTF-8
};
static_assert(sizeof(service_group) == 104, "service_group is two ints and three 32-byte names");

extern service_group g_service_group_table[kServiceGroupCapacity];
extern int g_service_group_count;

// Opens a converter the way iconv_open does.  Programs pass ::iconv_open;
// tests pass one that refuses.
using IconvOpenFn = iconv_t (*)(const char *to_code, const char *from_code);

// Converts in_len bytes of `in` from one code page to another into `out`,
// which is zero-filled over out_cap bytes first.  0 on success; -1 when the
// input is missing or empty, the converter does not open, or the conversion
// stops on an error (whole characters converted so far stay in `out`).
int code_convert(IconvOpenFn open_converter, const char *from_code, const char *to_code,
                 const char *in, std::size_t in_len, char *out, std::size_t out_cap);

// Rebuilds the table from the built-in list, converting the Chinese names
// with converters from open_converter, and rewrites the map file at map_path.
void service_group_init(const char *map_path, IconvOpenFn open_converter);
