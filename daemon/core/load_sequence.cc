#include "core/load_sequence.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>

#include "core/channel.h"
#include "dip_msg.h"
#include "groups/id_pair.h"
#include "groups/service_group.h"
#include "library/pattern_message.h"
#include "library/pattern_parser.h"

namespace {

class RealLoadSys final : public LoadSys {
 public:
  void sleep_seconds(unsigned seconds) override { sleep(seconds); }
  int parse_library(const char *path, int mode) override { return parse_pattern_file(path, mode); }
};

RealLoadSys real_sys;
LoadSys *current_sys = &real_sys;

constexpr LoadPaths kFixedPaths = {kFeatureLibraryPath, kCustomLibraryPath, kLoadListPath,
                                   kAppMapPath};
LoadPaths paths = kFixedPaths;

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Begin and end of one sequence share a zeroed buffer; the channel
// re-stamps the header each time and the body stays zero.
using ControlMessage = std::array<unsigned char, DIP_PATTERN_MSG_LEN>;

bool file_exists(const char *path) {
  return access(path, F_OK) == 0;
}

void write_app_map() {
  FileHandle file(fopen(paths.app_map, "w+"));
  if (!file) return;  // readers keep the old map; the load itself is done
  for (int id = 0; id < APP_TABLE_SIZE; id++) {
    const app_table_entry &app = g_app_table[id];
    if (app.chn_name[0] == '\0') continue;
    char line[128];
    snprintf(line, sizeof(line), "%d %d \"%s\" \"%s\" \"%s\"\n", app.app_id, app.group_id,
             app.chn_name, app.name, app.tw_name);
    fputs(line, file.get());
  }
}

}  // namespace

void set_load_paths(const LoadPaths *p) {
  paths = p ? *p : kFixedPaths;
}
void set_load_sys(LoadSys *sys) {
  current_sys = sys ? sys : &real_sys;
}

void service_feature_init() {
  service_group_init();
  puts("service group init done\r");
  app_table_clear();
  // Without a main library nothing is sent and the old application map stays.
  if (!file_exists(paths.library)) return;
  id_pair_load(paths.load_list);
  feature_library_load(paths.library);
  puts("service feature done\r");
}

int feature_library_load(const char *path) {
  LoadSys &sys = *current_sys;
  ControlMessage message{};
  vexo_appclassd_netlink_update(DIP_MSG_LOAD_BEGIN, message.data(), DIP_PATTERN_MSG_LEN);
  sys.sleep_seconds(1);
  sys.parse_library(path, PATTERN_MODE_MAIN);
  sys.parse_library(paths.custom, PATTERN_MODE_CUSTOM);
  sys.sleep_seconds(1);
  // The end follows the begin whatever the parser or the sends did.
  vexo_appclassd_netlink_update(DIP_MSG_LOAD_END, message.data(), DIP_PATTERN_MSG_LEN);
  write_app_map();
  return 0;
}

int feature_library_reload() {
  if (!file_exists(paths.library)) return -1;
  return feature_library_load(paths.library);
}

int custom_library_reload() {
  LoadSys &sys = *current_sys;
  ControlMessage message{};
  vexo_appclassd_netlink_update(DIP_MSG_CUSTOM_BEGIN, message.data(), DIP_PATTERN_MSG_LEN);
  sys.sleep_seconds(1);
  sys.parse_library(paths.custom, PATTERN_MODE_CUSTOM);
  sys.sleep_seconds(1);
  vexo_appclassd_netlink_update(DIP_MSG_CUSTOM_END, message.data(), DIP_PATTERN_MSG_LEN);
  return 0;
}
