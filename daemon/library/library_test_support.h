// Shared pieces of the feature-library tests: an engine that keeps every
// message the library sends, and a reset of the process-wide tables the
// library writes (scratch files and containers: protect/test_support.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "dip_msg.h"
#include "groups/load_list.h"
#include "library/message_sink.h"
#include "library/pattern_message.h"
#include "library/pattern_parser.h"
#include "protect/test_support.h"

namespace library_test {

// Keeps every message as the library hands it over: type, and the whole
// buffer (its header left for the channel to stamp).
class RecordingEngine final : public MessageSink {
 public:
  struct Sent {
    int type;
    std::vector<unsigned char> bytes;
  };

  int send(int type, unsigned char *message, int length) override {
    sent.push_back({type, {message, message + length}});
    return 0;
  }

  // Messages of type DIP_MSG_PATTERN, raw.
  std::vector<std::vector<unsigned char>> patterns() const {
    std::vector<std::vector<unsigned char>> out;
    for (const Sent &m : sent) {
      if (m.type == DIP_MSG_PATTERN) out.push_back(m.bytes);
    }
    return out;
  }

  std::vector<Sent> sent;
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

// Empty application table and a load list allowing all ids.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_table_clear();
    g_id_pairs[0] = {0, UINT32_MAX};
    g_pair_number = 1;
  }
  void allow_only(std::initializer_list<id_pair> ranges) {
    g_pair_number = 0;
    for (const auto &r : ranges) g_id_pairs[g_pair_number++] = r;
  }
  // Parses the file at path into engine, container lines logged to log.
  int parse_file(const char *path, int mode) { return parse_pattern_file(path, mode, engine, log); }
  RecordingEngine engine;
  base_test::LogCapture log;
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
