#include "core/load_sequence.h"

#include <array>
#include <cstdio>

#include "base/file.h"
#include "dip_msg.h"
#include "groups/load_list.h"
#include "library/pattern_message.h"
#include "library/pattern_parser.h"

namespace {

// Begin and end of one sequence share a zeroed buffer; the channel
// re-stamps the header each time and the body stays zero.
using ControlMessage = std::array<unsigned char, DIP_PATTERN_MSG_LEN>;

}  // namespace

void LoadSequence::write_app_map() {
  FileHandle file(fopen(settings_.app_map_path.c_str(), "w+"));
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

void LoadSequence::service_feature_init() {
  service_group_init(settings_.group_map_path.c_str(), open_converter_);
  puts("service group init done\r");
  app_table_clear();
  // Without a main library nothing is sent and the old application map stays.
  if (!file_exists(settings_.library_path.c_str())) return;
  id_pair_load(settings_.load_list_path.c_str());
  feature_library_load(settings_.library_path.c_str());
  puts("service feature done\r");
}

int LoadSequence::feature_library_load(const char *path) {
  ControlMessage message{};
  engine_.send(DIP_MSG_LOAD_BEGIN, message.data(), DIP_PATTERN_MSG_LEN);
  clock_.sleep_seconds(1);
  parse_library_(path, PATTERN_MODE_MAIN);
  parse_library_(settings_.custom_path.c_str(), PATTERN_MODE_CUSTOM);
  clock_.sleep_seconds(1);
  // The end follows the begin whatever the parser or the sends did.
  engine_.send(DIP_MSG_LOAD_END, message.data(), DIP_PATTERN_MSG_LEN);
  write_app_map();
  return 0;
}

int LoadSequence::feature_library_reload() {
  if (!file_exists(settings_.library_path.c_str())) return -1;
  return feature_library_load(settings_.library_path.c_str());
}

int LoadSequence::custom_library_reload() {
  ControlMessage message{};
  engine_.send(DIP_MSG_CUSTOM_BEGIN, message.data(), DIP_PATTERN_MSG_LEN);
  clock_.sleep_seconds(1);
  parse_library_(settings_.custom_path.c_str(), PATTERN_MODE_CUSTOM);
  clock_.sleep_seconds(1);
  engine_.send(DIP_MSG_CUSTOM_END, message.data(), DIP_PATTERN_MSG_LEN);
  return 0;
}
