// Shared pieces of the matcher tests: pattern messages made by the
// daemon's own parser, a counting allocator, compiled tables, and the
// payloads of captured connections.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dip_msg.h"
#include "dpi_match.h"

namespace dpi_test {

using Bytes = std::vector<uint8_t>;

// Pattern messages as appclassd sends them: each block of text goes
// through the daemon's parser (custom file form) and then gets the kind
// the test names, as the main library's class lines would choose it.
class Messages {
 public:
  // text: the lines of one block without begin/end
  Bytes block(int kind, const std::string &text);
  // every block of a whole library file, as sent in mode 0 or 1
  std::vector<Bytes> library(const std::string &path, int mode);
};

void set_i32(Bytes &msg, size_t off, int32_t v);
int32_t get_i32(const Bytes &msg, size_t off);

// malloc/free with a count of live blocks, and an optional failure at the
// n-th allocation (1-based; 0 = never).
struct CountingAlloc {
  CountingAlloc();
  dpi_alloc a;
  long live = 0;
  long calls = 0;
  long fail_at = 0;
};

struct TableDeleter {
  void operator()(dpi_table *t) const { dpi_table_free(t); }
};
using TablePtr = std::unique_ptr<dpi_table, TableDeleter>;

// Compiles msgs; every message must be entered.
// quic: ciphers the table carries for reading QUIC Initial packets.
TablePtr compile(CountingAlloc &al, const std::vector<Bytes> &msgs,
                 const dpi_quic_crypto *quic = nullptr);

// One transport payload of a capture, with its connection's direction.
struct Packet {
  Bytes data;
  uint8_t l4proto = 0;
  uint8_t dir = 0;
  uint8_t family = 4;
  uint16_t sport = 0, dport = 0;
  uint32_t saddr4 = 0, daddr4 = 0;
  uint8_t saddr6[16] = {}, daddr6[16] = {};
  dpi_pkt pkt() const;
};

// Payload packets (empty ones left out) of an Ethernet pcap, directions
// taken from the first packet of the connection.
std::vector<Packet> read_capture(const std::string &path);
std::string fixture(const std::string &rel);

// A synthetic packet of the given payload.
Packet make_packet(const Bytes &payload, uint8_t proto, uint8_t dir, uint16_t sport,
                   uint16_t dport);
Bytes bytes_of(const std::string &s);

}  // namespace dpi_test
