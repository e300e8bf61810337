// Shared pieces of the feature-library tests: a kernel engine that keeps
// every message the channel sends and a reset of the process-wide tables
// the library writes (scratch files and containers: protect/test_support.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/channel.h"
#include "dip_msg.h"
#include "groups/id_pair.h"
#include "library/pattern_message.h"
#include "protect/test_support.h"

namespace library_test {

class RecordingEngine final : public NetlinkSys {
 public:
  int open_socket(int, int, int) override { return 7; }
  int set_fd_flags(int, int) override { return 0; }
  int set_status_flags(int, int) override { return 0; }
  int bind_to(int, const sockaddr *, socklen_t) override { return 0; }
  ssize_t send_to(int, const void *buf, size_t len, int, const sockaddr *, socklen_t) override {
    const auto *p = static_cast<const unsigned char *>(buf);
    sent.emplace_back(p, p + len);
    return static_cast<ssize_t>(len);
  }
  int close_fd(int) override { return 0; }
  pid_t own_pid() override { return 4321; }

  // Messages of type DIP_MSG_PATTERN, raw.
  std::vector<std::vector<unsigned char>> patterns() const {
    std::vector<std::vector<unsigned char>> out;
    for (const auto &m : sent) {
      if (m.size() < DIP_HDR_LEN) continue;
      uint16_t type;
      memcpy(&type, m.data() + 4, sizeof(type));
      if (type == DIP_MSG_PATTERN) out.push_back(m);
    }
    return out;
  }

  std::vector<std::vector<unsigned char>> sent;
};

// Reads a 32-bit field of a raw message at a byte offset.
inline int32_t i32_at(const std::vector<unsigned char> &m, size_t off) {
  int32_t v;
  memcpy(&v, m.data() + off, sizeof(v));
  return v;
}
inline uint32_t u32_at(const std::vector<unsigned char> &m, size_t off) {
  return static_cast<uint32_t>(i32_at(m, off));
}
// Text of a fixed field at a byte offset, up to its first zero byte.
inline std::string text_at(const std::vector<unsigned char> &m, size_t off, size_t cap) {
  size_t n = 0;
  while (n < cap && m[off + n] != 0) n++;
  return std::string(reinterpret_cast<const char *>(m.data() + off), n);
}

// Fresh channel, empty application table and a load list allowing all ids.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_netlink_sys(&engine);
    g_appclassd_netlink_fd = -1;
    g_netlink_seq = 1;
    app_table_clear();
    g_id_pairs[0] = {0, UINT32_MAX};
    g_pair_number = 1;
  }
  void TearDown() override {
    set_netlink_sys(nullptr);
    g_appclassd_netlink_fd = -1;
    g_netlink_seq = 1;
  }
  void allow_only(std::initializer_list<id_pair> ranges) {
    g_pair_number = 0;
    for (const auto &r : ranges) g_id_pairs[g_pair_number++] = r;
  }
  RecordingEngine engine;
};

using protect_test::ScratchDir;

// Lines of captured output that the channel did not print.
inline std::vector<std::string> own_lines(const std::string &out) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl + 1 - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    if (line.rfind("PF_NETLINK", 0) == 0) continue;
    lines.push_back(line);
  }
  return lines;
}

}  // namespace library_test
