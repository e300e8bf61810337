/*
 * Tests the reader and flow table from end to end. Each test builds capture files in memory with
 * the scan_test helpers and writes them to a scratch directory. It reads them into a FlowTable
 * over a library whose two entries share app 7 and group 2: one matches an HTTP host and one a DNS
 * query. The tests check flow direction, counters, verdicts, the error status and message for bad
 * files, and progress calls.
 */
#include "scan.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "library.h"
#include "scan_test_support.h"

namespace scan {
namespace {

using namespace scan_test;

constexpr const char *kLibrary =
    "begin\nname=Example Web\nchn_name=Example Web\ntw_name=Example Web\nmark=7\ngroup_id=2\n"
    "class=http_request\nhost=a.example\nend\n"
    "begin\nname=Example Web\nchn_name=Example Web\ntw_name=Example Web\nmark=7\ngroup_id=2\n"
    "class=dns\ndnsreq=a.example\nend\n";

const V4 kClient{192, 168, 1, 10}, kServer{203, 0, 113, 5};

// Builds a DNS query: a 12-byte header with one question, then the name as length-prefixed labels.
// It ends with the zero root label, type 1 and class 1. "b.example" is written as 1 'b' 7
// 'example' 0.
Bytes dns_query(const std::string &name) {
  Bytes b = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    b.push_back(static_cast<uint8_t>(dot - start));
    b.insert(b.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  return cat(b, {0, 0, 1, 0, 1});
}

Bytes c2s(uint8_t flags, const Bytes &payload = {}) {
  return eth(0x0800, ipv4(6, kClient, kServer, tcp(40000, 80, flags, payload)));
}
Bytes s2c(uint8_t flags, const Bytes &payload = {}) {
  return eth(0x0800, ipv4(6, kServer, kClient, tcp(80, 40000, flags, payload)));
}

class ScanTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE in SetUp stops the test when the library fails to load, and prints its error.
  void SetUp() override {
    LibraryFiles files;
    files.library = dir.write("library.txt", std::string(kLibrary));
    std::string error, diagnostics;
    ASSERT_TRUE(library.load(files, &error, &diagnostics)) << error;
  }
  ReadResult read(const Bytes &file, FlowTable *table) {
    return read_capture(dir.write("capture", file), table, nullptr);
  }
  ScratchDir dir;
  Library library;
};

// Of six frames, the ARP frame (0x0806) counts only as not IP, which leaves one TCP flow. Client
// packets are SYN, ACK and GET, giving 3; server packets are SYN-ACK and the reply, giving 2. The
// GET's byte total uses its wire length of 1500, not its captured size. Every file format must
// give these same results.
TEST_F(ScanTest, EveryFileFormatGivesTheSameFlows) {
  const Bytes get = text("GET /index.html HTTP/1.1\r\nHost: www.a.example\r\n\r\n");
  const std::vector<Record> records = {
      {c2s(kSyn)},
      {s2c(kSyn | kAck)},
      {c2s(kAck)},
      {c2s(kAck | kPsh, get), 1500},  // captured shorter than it was on the wire
      {eth(0x0806, Bytes(28, 0))},
      {s2c(kAck | kPsh, text("HTTP/1.1 200 OK\r\n\r\n"))},
  };
  uint64_t client_bytes = records[0].frame.size() + records[2].frame.size() + 1500;
  uint64_t server_bytes = records[1].frame.size() + records[5].frame.size();
  for (Format f : {Format::kPcapMicro, Format::kPcapNano, Format::kPcapSwapped, Format::kPcapng,
                   Format::kPcapngSwapped}) {
    SCOPED_TRACE(static_cast<int>(f));
    FlowTable table(library.main_table(), library.custom_table());
    ReadResult r = read(capture_file(f, kLinkEthernet, records), &table);
    ASSERT_EQ(r.status, ReadStatus::kOk) << r.error;
    EXPECT_EQ(r.link_type, kLinkEthernet);
    EXPECT_EQ(table.counters().packets, 6u);
    EXPECT_EQ(table.counters().not_ip, 1u);
    ASSERT_EQ(table.flows().size(), 1u);
    const Flow &flow = table.flows()[0];
    EXPECT_EQ(flow.client.port, 40000);
    EXPECT_EQ(flow.server.port, 80);
    EXPECT_EQ(flow.client.addr[0], 192);
    EXPECT_EQ(flow.packets[0], 3u);
    EXPECT_EQ(flow.packets[1], 2u);
    EXPECT_EQ(flow.bytes[0], client_bytes);
    EXPECT_EQ(flow.bytes[1], server_bytes);
    EXPECT_DOUBLE_EQ(flow.first_seen, 1700000000.0);
    ASSERT_EQ(flow.result, 1);
    EXPECT_EQ(flow.verdict.appid, 7u);
    EXPECT_EQ(flow.verdict.field, DPI_FIELD_HOST);
  }
}

// The first packet seen is the server's SYN-ACK, yet the client is still port 40000, and both
// later ACKs count in direction 0.
TEST_F(ScanTest, ConnectionSeenFirstByItsAnswerBelongsToTheOtherSide) {
  FlowTable table(library.main_table(), library.custom_table());
  ReadResult r = read(capture_file(Format::kPcapMicro, kLinkEthernet,
                                   {{s2c(kSyn | kAck)}, {c2s(kAck)}, {c2s(kAck)}}),
                      &table);
  ASSERT_EQ(r.status, ReadStatus::kOk) << r.error;
  ASSERT_EQ(table.flows().size(), 1u);
  EXPECT_EQ(table.flows()[0].client.port, 40000);
  EXPECT_EQ(table.flows()[0].packets[0], 2u);
  EXPECT_EQ(table.flows()[0].packets[1], 1u);
}

// Different source ports 5000 and 5001 make two flows. Only the query for cdn.a.example is
// identified, through the DNS field; b.example is not.
TEST_F(ScanTest, DnsOverIpv6InCookedFramesOfAPcapng) {
  const Bytes query = dns_query("cdn.a.example");
  const Bytes other = dns_query("b.example");
  FlowTable table(library.main_table(), library.custom_table());
  ReadResult r = read(capture_file(Format::kPcapng, kLinkLinuxSll2,
                                   {{sll2(0x86DD, ipv6(17, 1, 2, udp(5000, 53, query)))},
                                    {sll2(0x86DD, ipv6(17, 1, 2, udp(5001, 53, other)))}}),
                      &table);
  ASSERT_EQ(r.status, ReadStatus::kOk) << r.error;
  ASSERT_EQ(table.flows().size(), 2u);
  EXPECT_EQ(table.flows()[0].family, 6);
  EXPECT_EQ(table.flows()[0].result, 1);
  EXPECT_EQ(table.flows()[0].verdict.appid, 7u);
  EXPECT_EQ(table.flows()[0].verdict.field, DPI_FIELD_DNS);
  EXPECT_NE(table.flows()[1].result, 1);
}

// cut_record removes 10 bytes from the end, so only the first packet is whole and is counted.
// cut_header keeps the 24-byte file header and 8 of the first record header's 16 bytes, so no
// packet is counted. The empty file fails the 24-byte check, while the longer text file gets as
// far as libpcap.
TEST_F(ScanTest, UnreadableAndMalformedCaptures) {
  const Bytes good = capture_file(Format::kPcapMicro, kLinkEthernet, {{c2s(kSyn)}, {c2s(kAck)}});
  Bytes cut_record = good;
  cut_record.resize(cut_record.size() - 10);  // the second packet ends early
  Bytes cut_header = good;
  cut_header.resize(24 + 8);  // the first record header ends early
  struct Case {
    const char *name;
    std::string path;  // empty: write file
    Bytes file;
    ReadStatus status;
    const char *message;
    uint64_t packets;
  };
  const std::vector<Case> cases = {
      {"missing file", dir.path() + "/none.pcap", {}, ReadStatus::kOpenFailed, "cannot open capture",
       0},
      {"a directory", dir.path(), {}, ReadStatus::kOpenFailed, "it is a directory", 0},
      {"empty file", "", {}, ReadStatus::kNotCapture, "too short", 0},
      {"text file", "", text("GET / HTTP/1.1\r\nHost: a.example\r\n\r\nnot a capture at all"),
       ReadStatus::kNotCapture, "not a readable pcap or pcapng capture", 0},
      {"802.11 frames", "", capture_file(Format::kPcapMicro, 105, {{Bytes(40, 0)}}),
       ReadStatus::kUnsupportedLink, "link type 105 (IEEE802_11) is not supported", 0},
      {"last packet cut", "", cut_record, ReadStatus::kDamaged, "capture damaged after packet 1", 1},
      {"record header cut", "", cut_header, ReadStatus::kDamaged, "capture damaged after packet 0",
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FlowTable table(library.main_table(), library.custom_table());
    // An empty path means the case's bytes are written to a file first.
    std::string path = c.path.empty() ? dir.write("bad", c.file) : c.path;
    ReadResult r = read_capture(path, &table, nullptr);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    EXPECT_EQ(table.counters().packets, c.packets);
  }
}

// 70000 records go past 65536, so besides the final call there is at least one call during the
// read, and its position is less than the file size. The last call must report the whole file.
TEST_F(ScanTest, ProgressReachesTheWholeFile) {
  std::vector<Record> many(70000, Record{c2s(kAck)});
  const Bytes file = capture_file(Format::kPcapMicro, kLinkEthernet, many);
  FlowTable table(library.main_table(), library.custom_table());
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  ReadResult r = read_capture(dir.write("big", file), &table,
                              [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); });
  ASSERT_EQ(r.status, ReadStatus::kOk);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_LT(seen.front().first, file.size());
  EXPECT_EQ(seen.back(), std::make_pair(uint64_t{file.size()}, uint64_t{file.size()}));
}

}  // namespace
}  // namespace scan
