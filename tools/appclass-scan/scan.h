// The flow table of a capture and the reading of capture files: every
// TCP/UDP packet goes to the matcher with its connection's state until
// the matcher has decided the connection's application or given up.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dpi_match.h"
#include "frame.h"

namespace scan {

struct Endpoint {
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes, network order
  uint16_t port = 0;
  bool operator==(const Endpoint &) const = default;
};

struct Flow {
  uint8_t family = 0;
  uint8_t l4proto = 0;
  Endpoint client, server;          // client: the side that opened the connection
  std::array<uint64_t, 2> packets{};  // [0] client to server, [1] back
  std::array<uint64_t, 2> bytes{};    // frame bytes on the wire
  double first_seen = 0, last_seen = 0;
  int result = 0;                   // dpi_match: 1 known, -1 gave up, 0 not yet
  dpi_verdict verdict{};
  dpi_flow state{};
};

struct Counters {
  uint64_t packets = 0, bytes = 0;
  uint64_t not_ip = 0, fragments = 0, truncated = 0;
};

class FlowTable {
 public:
  FlowTable(const dpi_table *main, const dpi_table *custom) : main_(main), custom_(custom) {}
  ~FlowTable();
  FlowTable(const FlowTable &) = delete;
  FlowTable &operator=(const FlowTable &) = delete;

  // One captured frame: caplen bytes at data, wire_len bytes on the wire.
  void packet(int link_type, const uint8_t *data, size_t caplen, size_t wire_len, double ts);

  const std::vector<Flow> &flows() const { return flows_; }
  const Counters &counters() const { return counters_; }

 private:
  struct Key {
    uint8_t family, l4proto;
    Endpoint lo, hi;  // the two endpoints in a fixed order
    bool operator==(const Key &) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key &k) const;
  };

  const dpi_table *main_;
  const dpi_table *custom_;
  std::vector<Flow> flows_;
  std::unordered_map<Key, uint32_t, KeyHash> index_;
  Counters counters_;
};

enum class ReadStatus { kOk, kOpenFailed, kNotCapture, kUnsupportedLink, kDamaged };

struct ReadResult {
  ReadStatus status = ReadStatus::kOk;
  std::string error;  // one line, for the user
  int link_type = -1;
};

// Position and size of the file, for a progress display.
using ProgressFn = std::function<void(uint64_t done, uint64_t total)>;

// Reads the capture file at path (pcap or pcapng) into table.  On kDamaged
// the packets before the damage are in the table.
ReadResult read_capture(const std::string &path, FlowTable *table, const ProgressFn &progress);
// The same from an open stream (taken over and closed), named name in errors.
ReadResult read_capture(FILE *fp, const std::string &name, FlowTable *table,
                        const ProgressFn &progress);

}  // namespace scan
