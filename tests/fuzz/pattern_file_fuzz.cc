// Feature library text in both modes: plain custom files (mode 1), and the
// same text sealed into a container and read as the main library (mode 0).
// Every pattern message the parser sends is checked for what the engine
// relies on: its length, kind and the counts that index its arrays.
//
// Input: first byte selects the form (even: custom file, odd: main library
// container), the rest is the library text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dip_msg.h"
#include "fuzz_support.h"
#include "groups/load_list.h"
#include "library/pattern_message.h"
#include "library/pattern_parser.h"

namespace {

bool terminated(const char *field, size_t cap) {
  return std::memchr(field, '\0', cap) != nullptr;
}

void check_message(const unsigned char *msg, size_t len) {
  FUZZ_CHECK(len >= DIP_HDR_LEN);
  nlmsghdr hdr;
  std::memcpy(&hdr, msg, sizeof hdr);
  FUZZ_CHECK(hdr.nlmsg_len == len);
  FUZZ_CHECK(hdr.nlmsg_flags == 0);
  if (hdr.nlmsg_type != DIP_MSG_PATTERN) return;
  FUZZ_CHECK(len == DIP_PATTERN_MSG_LEN);
  dip_pattern_msg m;
  std::memcpy(&m, msg, sizeof m);
  FUZZ_CHECK(m.kind >= 0 && m.kind < DIP_KIND_COUNT);
  FUZZ_CHECK(m.new_pre_pattern_num >= 0 && m.new_pre_pattern_num <= DIP_SLOTS);
  FUZZ_CHECK(m.new_pos_pattern_num >= 0 && m.new_pos_pattern_num <= DIP_SLOTS);
  for (int i = 0; i < DIP_SLOTS; ++i) {
    FUZZ_CHECK(m.new_pre_pattern_str_len[i] >= 0 &&
               m.new_pre_pattern_str_len[i] <= DIP_BYTE_PATTERN_LEN);
    FUZZ_CHECK(m.new_pos_pattern_len[i] >= 0 && m.new_pos_pattern_len[i] <= DIP_BYTE_PATTERN_LEN);
  }
  FUZZ_CHECK(m.lennum1 >= 0 && m.lennum1 <= DIP_LIST_LEN);
  FUZZ_CHECK(m.lennum2 >= 0 && m.lennum2 <= DIP_LIST_LEN);
  FUZZ_CHECK(m.zeronum >= 0 && m.zeronum <= DIP_LIST_LEN);
  FUZZ_CHECK(terminated(m.name, sizeof m.name));
  for (int k = 0; k < DIP_GET_KIND_COUNT; ++k) {
    FUZZ_CHECK(m.new_get_pattern_string_num[k] >= 0 &&
               m.new_get_pattern_string_num[k] <= DIP_SLOTS);
    for (int s = 0; s < DIP_SLOTS; ++s) {
      FUZZ_CHECK(terminated(m.new_get_pattern_string[k][s], DIP_GET_STRING_LEN));
      // The length is that of the whole text as written (at most one line).
      FUZZ_CHECK(m.new_get_pattern_string_len[k][s] >= 0 &&
                 m.new_get_pattern_string_len[k][s] < 512);
    }
  }
}

void check_app_table() {
  for (const app_table_entry &e : g_app_table) {
    FUZZ_CHECK(terminated(e.chn_name, sizeof e.chn_name));
    FUZZ_CHECK(terminated(e.name, sizeof e.name));
    FUZZ_CHECK(terminated(e.tw_name, sizeof e.tw_name));
    FUZZ_CHECK(e.group_id <= APP_GROUP_MAX);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const bool main_library = (data[0] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);

  fuzz::reset_channel();
  fuzz::null_engine().check = check_message;
  app_table_clear();
  // Every id may load, so every block reaches the message builder.
  g_id_pairs[0] = {0, UINT32_MAX};
  g_pair_number = 1;

  const std::string path = fuzz::scratch_path(main_library ? "pattern.pat" : "pattern_custom.pat");
  if (main_library)
    fuzz::write_file(path, fuzz::seal_container(fuzz::deflate_text(text)));
  else
    fuzz::write_file(path, text);
  parse_pattern_file(path.c_str(), main_library ? 0 : 1, fuzz::null_channel(), fuzz::quiet_log());
  check_app_table();
  return 0;
}
