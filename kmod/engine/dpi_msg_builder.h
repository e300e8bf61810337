// Pattern messages for the matcher's fuzz targets and benchmark, laid out
// as the daemon lays them out (include/dip_msg.h), with the defaults its
// parser writes for a block that does not set a field.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dip_msg.h"
#include "dpi_match.h"

namespace dpi_fuzz {

struct Msg {
  dip_pattern_msg m;
  Msg(int kind, int mark) {
    std::memset(&m, 0, sizeof m);
    m.hdr.nlmsg_len = DIP_PATTERN_MSG_LEN;
    m.kind = kind;
    m.mark = mark;
    m.len_end = 65535;
    m.ip_end = m.sip_end = 0xFFFFFFFFu;
    m.sport_end = m.dport_end = 65535;
    m.config_zeronum1 = m.config_zeronum2 = 10000;
  }
  // header string of get_pattern_kind k ("^" kept in the text, as sent)
  Msg &header(int k, const std::string &text) {
    int i = m.new_get_pattern_string_num[k]++;
    std::strncpy(m.new_get_pattern_string[k][i], text.c_str(), DIP_GET_STRING_LEN - 1);
    m.new_get_pattern_string_len[k][i] = static_cast<int32_t>(text.size());
    m.new_get_pattern_string_flag[k][i] = !text.empty() && text[0] == '^';
    return *this;
  }
  Msg &bytes(const std::string &b, bool anchored) {
    int i = m.new_pre_pattern_num++;
    std::memcpy(m.new_pre_pattern_string[i], b.data(), b.size());
    m.new_pre_pattern_str_len[i] = static_cast<int32_t>(b.size());
    m.new_pre_pattern_flag[i] = anchored;
    return *this;
  }
  Msg &at(int pos, const std::string &b) {
    int i = m.new_pos_pattern_num++;
    std::memcpy(m.new_pos_pattern_string[i], b.data(), b.size());
    m.new_pos_pattern_len[i] = static_cast<int32_t>(b.size());
    m.new_pos_pattern_pos[i] = pos;
    return *this;
  }
  const void *data() const { return &m; }
};

inline dpi_alloc malloc_alloc() {
  dpi_alloc a{};
  a.alloc = [](void *, unsigned long size) -> void * { return std::malloc(size); };
  a.free = [](void *, void *p) { std::free(p); };
  return a;
}

}  // namespace dpi_fuzz
