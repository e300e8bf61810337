/*
 * Exercises the capture replay mode in three layers: replay_packet_handler on single hand-built
 * frames, capture_replay_run over a capture file written with libpcap, and the printing of engine
 * reports by verdict_print and verdict_receiver. An EngineRecorder takes every message the replay
 * sends. In the run tests it shares one events list with a RecordingClock, so a test compares the
 * exact order of pauses, sends and the process end. The replay globals are process-wide, so each
 * fixture or test sets the ones it needs and clears them again when it is done.
 */
#include "core/replay.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "channel/engine_recorder_test.h"
#include "dip_msg.h"

namespace {

using Bytes = std::vector<u_char>;

// An IPv4 packet of total_len bytes whose header says total_len; the rest is
// a recognisable byte pattern so a shifted copy shows.
Bytes ipv4(uint8_t protocol, std::size_t total_len, uint8_t version_ihl = 0x45) {
  // Byte i starts as i * 7 + 3; since 7 is odd, the pattern repeats only every 256 bytes, so a
  // copy taken from the wrong offset differs. Bytes 0, 2-3 and 9 are then set to version and
  // header length, the big-endian total length and the protocol: for 1500, byte 2 is 0x05 and byte
  // 3 is 0xDC.
  Bytes p(total_len);
  for (std::size_t i = 0; i < total_len; i++) p[i] = static_cast<u_char>(i * 7 + 3);
  p[0] = version_ihl;
  p[2] = static_cast<u_char>(total_len >> 8);
  p[3] = static_cast<u_char>(total_len);
  p[9] = protocol;
  return p;
}

// Twelve bytes of destination and source address, the big-endian type, then the body, so an
// untagged IPv4 header starts at offset 14. pad_to appends zeros up to a minimum frame size: the
// 42-byte ARP frame below becomes 60.
Bytes ethernet(uint16_t type, const Bytes &body, std::size_t pad_to = 0) {
  Bytes f = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2};
  f.push_back(static_cast<u_char>(type >> 8));
  f.push_back(static_cast<u_char>(type));
  f.insert(f.end(), body.begin(), body.end());
  if (f.size() < pad_to) f.resize(pad_to, 0);
  return f;
}

// One 802.1Q tag (VLAN 5) in front of `inner_type`.
Bytes tagged(uint16_t inner_type, const Bytes &body) {
  // Two bytes of tag control carrying VLAN 5, then the inner type; each tag pushes the IP header
  // four bytes further, to offset 18 for one tag.
  Bytes b = {0x00, 0x05, static_cast<u_char>(inner_type >> 8), static_cast<u_char>(inner_type)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// Ethernet types and IP protocol numbers as they appear on the wire.
constexpr uint16_t kIpv4 = 0x0800, kVlan = 0x8100, kIpv6 = 0x86DD, kArp = 0x0806;
constexpr uint8_t kTcp = 6, kUdp = 17, kIcmp = 1;

// One call of the handler: which bytes it must send and what it must print.
struct FrameCase {
  const char *label;
  Bytes frame;
  std::size_t caplen;     // bytes the capture kept (the frame is cut to it)
  std::size_t ip_offset;  // where the sent bytes start; 0: nothing is sent
  std::size_t pkt_len;
  const char *output;
};

class ReplayHandlerTest : public testing::Test {
 protected:
  void SetUp() override { channel_open_after_load(); }
  EngineRecorder engine;
};

TEST_F(ReplayHandlerTest, FrameCases) {
  // Shared by several cases; tcp1500 is the source of the snap-length cut.
  const Bytes tcp60 = ipv4(kTcp, 60);
  const Bytes tcp1500 = ipv4(kTcp, 1500);
  // The sent length is the smaller of the IP total length and the captured bytes behind the IP
  // offset. A 40-byte packet in a 60-byte padded frame sends 40, a 1500-byte packet captured to 96
  // sends 96 - 14 = 82, and a 100-byte packet captured to 60 sends 46. Caplen 24 keeps the
  // protocol byte (14 + 9) and sends 10 bytes; 23 sends nothing. Only one VLAN tag is followed,
  // the header-length nibble is not checked, and a caplen above 1600 is printed and dropped.
  const FrameCase cases[] = {
      {"tcp", ethernet(kIpv4, tcp60), 74, 14, 60, ""},
      {"udp", ethernet(kIpv4, ipv4(kUdp, 33)), 47, 14, 33, ""},
      {"one vlan tag", ethernet(kVlan, tagged(kIpv4, tcp60)), 78, 18, 60, ""},
      {"two stacked tags", ethernet(kVlan, tagged(kVlan, tagged(kIpv4, tcp60))), 82, 0, 0, ""},
      {"ipv6", ethernet(kIpv6, Bytes(60, 0x60)), 74, 0, 0, ""},
      {"arp", ethernet(kArp, Bytes(28, 1), 60), 60, 0, 0, ""},
      {"icmp", ethernet(kIpv4, ipv4(kIcmp, 84)), 98, 0, 0, ""},
      {"ipv4 type but version 6", ethernet(kIpv4, ipv4(kTcp, 60, 0x65)), 74, 0, 0, ""},
      {"header length field not looked at", ethernet(kIpv4, ipv4(kTcp, 60, 0x40)), 74, 14, 60, ""},
      {"ethernet fill left out", ethernet(kIpv4, ipv4(kTcp, 40), 60), 60, 14, 40, ""},
      {"cut by snap length", ethernet(kIpv4, tcp1500), 96, 14, 82, ""},
      {"total length beyond frame", ethernet(kIpv4, ipv4(kUdp, 100)), 60, 14, 46, ""},
      {"1600 bytes is still taken", ethernet(kIpv4, ipv4(kTcp, 1586)), 1600, 14, 1586, ""},
      {"1601 bytes is too long", ethernet(kIpv4, ipv4(kTcp, 1587)), 1601, 0, 0,
       "packet to long: 1601"},
      {"shorter than ethernet", ethernet(kIpv4, tcp60), 13, 0, 0, ""},
      {"vlan tag cut", ethernet(kVlan, tagged(kIpv4, tcp60)), 17, 0, 0, ""},
      {"protocol byte not captured", ethernet(kIpv4, tcp60), 23, 0, 0, ""},
      {"just through the protocol byte", ethernet(kIpv4, tcp60), 24, 14, 10, ""},
      {"tagged, protocol byte not captured", ethernet(kVlan, tagged(kIpv4, tcp60)), 27, 0, 0, ""},
  };
  for (const FrameCase &c : cases) {
    SCOPED_TRACE(c.label);
    engine.sent.clear();
    // Exactly the captured bytes, so a read past them is caught.
    Bytes captured(c.frame.begin(), c.frame.begin() + static_cast<long>(c.caplen));
    // caplen is what the handler may read; len is the frame's full length, which is larger when a
    // case cuts the capture.
    pcap_pkthdr header{};
    header.caplen = static_cast<bpf_u_int32>(c.caplen);
    header.len = static_cast<bpf_u_int32>(c.frame.size());
    // Stdout is captured per case, so the too-long message is checked on its own, with no line
    // end.
    testing::internal::CaptureStdout();
    // The user argument must point to a MessageSink, the type the handler reads it as, so the
    // recorder's channel is first taken as that base type and only then cast.
    MessageSink *sink = &engine.channel;
    replay_packet_handler(reinterpret_cast<u_char *>(sink), &header, captured.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);

    // ip_offset 0 marks a frame that must be dropped without any send.
    if (c.ip_offset == 0) {
      EXPECT_TRUE(engine.sent.empty());
      continue;
    }
    // Each accepted frame gives exactly one DIP_MSG_PACKET of the fixed length DIP_PACKET_MSG_LEN,
    // whatever pkt_len is, and the netlink header's length agrees.
    ASSERT_EQ(engine.sent.size(), 1u);
    const std::vector<unsigned char> &m = engine.sent[0].bytes;
    ASSERT_EQ(m.size(), static_cast<std::size_t>(DIP_PACKET_MSG_LEN));
    EXPECT_EQ(engine.sent[0].type(), DIP_MSG_PACKET);
    EXPECT_EQ(engine.sent[0].header().nlmsg_len, static_cast<uint32_t>(DIP_PACKET_MSG_LEN));
    // Copied out rather than cast, since the vector's data need not be aligned for the struct.
    dip_packet_msg msg;
    memcpy(&msg, m.data(), sizeof(msg));
    EXPECT_EQ(msg.pkt_len, c.pkt_len);
    // The data area must hold the packet's bytes from the IP header on, then zeros up to
    // DIP_PACKET_DATA_MAX: for the tcp case, 60 pattern bytes and a zero tail.
    Bytes expected(DIP_PACKET_DATA_MAX, 0);
    std::copy_n(c.frame.begin() + static_cast<long>(c.ip_offset), c.pkt_len, expected.begin());
    EXPECT_EQ(Bytes(msg.pkt_data, msg.pkt_data + DIP_PACKET_DATA_MAX), expected);
  }
}

// ---- the whole replay run, with the pauses and the end recorded ----------

struct ProcessEnded {
  int status;
};

// bytes is written as the record's captured part and wire_len as its original length, so a frame
// cut by the snap length can be put in a file.
struct CapturedFrame {
  Bytes bytes;           // as captured
  std::size_t wire_len;  // as it was on the wire
};

class ReplayRunTest : public testing::Test {
 protected:
  // Each test gets its own directory from mkdtemp. The replay and print flags are switched on and
  // the pace setting set to 0 here; TearDown switches them off and clears capture_path, so no
  // later test inherits them.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "replay-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    channel_open_after_load();
    replay_enabled = 1;
    verdict_print_enabled = 1;
    replay_pace_count = 0;
  }
  void TearDown() override {
    replay_enabled = 0;
    verdict_print_enabled = 0;
    memset(capture_path, 0, sizeof(capture_path));
    std::filesystem::remove_all(dir_);
  }

  // pcap_open_dead gives an Ethernet handle with a 65535 snap length that only serves to write the
  // file. Each record's caplen comes from bytes and len from wire_len. The file is closed before
  // capture_path names it, so the replay reads it whole.
  void write_capture(const std::vector<CapturedFrame> &frames) {
    std::string path = dir_ + "/replay.pcap";
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
    ASSERT_NE(dumper, nullptr);
    for (const CapturedFrame &f : frames) {
      pcap_pkthdr h{};
      h.caplen = static_cast<bpf_u_int32>(f.bytes.size());
      h.len = static_cast<bpf_u_int32>(f.wire_len);
      pcap_dump(reinterpret_cast<u_char *>(dumper), &h, f.bytes.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    use_capture(path);
  }
  // snprintf cuts a path longer than capture_path can hold and always ends it with a zero byte.
  void use_capture(const std::string &path) {
    snprintf(capture_path, sizeof(capture_path), "%s", path.c_str());
  }

  // Runs the replay to its end; returns what it printed.
  std::string run() {
    // The clock records each pause into the same events list as the recorder's sends, so sleeps,
    // sends and the exit appear in the order they happened.
    base_test::RecordingClock clock(&events);
    // Records the status, then throws so the run cannot go on past its end; the catch below takes
    // it.
    auto end_process = [this](int status) {
      events.push_back("exit " + std::to_string(status));
      throw ProcessEnded{status};
    };
    testing::internal::CaptureStdout();
    try {
      capture_replay_run(engine.channel, clock, end_process);
    } catch (const ProcessEnded &) {
    }
    return testing::internal::GetCapturedStdout();
  }

  std::string dir_;
  std::vector<std::string> events;
  EngineRecorder engine{&events};
};

// An untagged 74-byte TCP frame, captured whole.
CapturedFrame tcp_frame(std::size_t total_len = 60) {
  Bytes f = ethernet(kIpv4, ipv4(kTcp, total_len));
  return {f, f.size()};
}

// Traced: sleep 5 and sleep 1 come before the first packet, and usleep 100 follows the 11th and
// the 22nd of the 25 sends. After the last send come sleep 10, the end message, sleep 1 and exit
// 0. Each packet shows as send 3 and the end message as send 8.
TEST_F(ReplayRunTest, PacesEveryElevenPacketsAndEndsAfterTheTotal) {
  std::vector<CapturedFrame> frames(25, tcp_frame());
  write_capture(frames);
  EXPECT_EQ(run(), "Total Packet = 25\r\n");

  std::vector<std::string> expected = {"sleep 5", "sleep 1"};
  for (int i = 1; i <= 25; i++) {
    expected.push_back("send 3");
    if (i == 11 || i == 22) expected.push_back("usleep 100");
  }
  for (const char *e : {"sleep 10", "send 8", "sleep 1", "exit 0"}) expected.push_back(e);
  EXPECT_EQ(events, expected);

  // Numbered on from the load; the end message is the bare header.
  ASSERT_EQ(engine.sent.size(), 26u);
  // The 25 packets and the end message carry sequence numbers 5 to 30, one more per message.
  for (std::size_t i = 0; i < engine.sent.size(); i++)
    EXPECT_EQ(engine.sent[i].header().nlmsg_seq, 5 + i);
  const EngineRecorder::Message &end = engine.sent.back();
  // The end message has the DIP_REPLAY_END_MSG_LEN length and no flags.
  EXPECT_EQ(end.bytes.size(), static_cast<std::size_t>(DIP_REPLAY_END_MSG_LEN));
  EXPECT_EQ(end.header().nlmsg_len, static_cast<uint32_t>(DIP_REPLAY_END_MSG_LEN));
  EXPECT_EQ(end.header().nlmsg_flags, 0);
}

// Of five records only the TCP one is sent. ARP, IPv6 and ICMP are dropped without output, and the
// 1601-byte frame prints its message with no line end, so the total line follows it directly. The
// total counts all five records, sent or not.
TEST_F(ReplayRunTest, SkippedPacketsAreCountedAndTooLongLineHasNoEnd) {
  Bytes arp = ethernet(kArp, Bytes(28, 1), 60);
  Bytes v6 = ethernet(kIpv6, Bytes(40, 0x60));
  Bytes icmp = ethernet(kIpv4, ipv4(kIcmp, 84));
  Bytes big = ethernet(kIpv4, ipv4(kTcp, 1587));
  write_capture(
      {{arp, arp.size()}, {v6, v6.size()}, tcp_frame(), {icmp, icmp.size()}, {big, big.size()}});
  EXPECT_EQ(run(), "packet to long: 1601Total Packet = 5\r\n");
  EXPECT_EQ(engine.types(), (std::vector<int>{DIP_MSG_PACKET, DIP_MSG_REPLAY_END}));
}

// A record with caplen 96 and a 1514-byte wire length: the message carries 96 - 14 = 82 bytes,
// taken from what was captured, not from the IP header's 1500.
TEST_F(ReplayRunTest, SnapLengthCutPacketIsSentAsCaptured) {
  Bytes full = ethernet(kIpv4, ipv4(kTcp, 1500));
  write_capture({{Bytes(full.begin(), full.begin() + 96), full.size()}});
  EXPECT_EQ(run(), "Total Packet = 1\r\n");
  ASSERT_EQ(engine.sent.size(), 2u);
  dip_packet_msg msg;
  memcpy(&msg, engine.sent[0].bytes.data(), sizeof(msg));
  EXPECT_EQ(msg.pkt_len, 82u);
}

// With no records there is no usleep and no packet, but the pauses around the end message and the
// total line still come.
TEST_F(ReplayRunTest, EmptyCaptureSendsOnlyTheEnd) {
  write_capture({});
  EXPECT_EQ(run(), "Total Packet = 0\r\n");
  EXPECT_EQ(engine.types(), std::vector<int>{DIP_MSG_REPLAY_END});
  EXPECT_EQ(events, (std::vector<std::string>{"sleep 5", "sleep 1", "sleep 10", "send 8", "sleep 1",
                                              "exit 0"}));
}

// The open fails after the first pause: the run ends with status 0, prints nothing, sends nothing,
// and never reaches sleep 1 or the end message.
TEST_F(ReplayRunTest, UnreadableCaptureEndsSilentlyAfterTheFirstPause) {
  std::string path = dir_ + "/not-a-capture.pcap";
  std::ofstream(path) << "this is not a capture file\n";
  use_capture(path);
  EXPECT_EQ(run(), "");
  EXPECT_TRUE(engine.sent.empty());
  EXPECT_EQ(events, (std::vector<std::string>{"sleep 5", "exit 0"}));
}

// With replay off, sleep 1, the packet sends and the total line are left out, while the end
// message and its pauses still come.
TEST_F(ReplayRunTest, WithoutReplayFlagOnlyTheEndIsSent) {
  write_capture({tcp_frame()});
  replay_enabled = 0;
  EXPECT_EQ(run(), "");
  EXPECT_EQ(events,
            (std::vector<std::string>{"sleep 5", "sleep 10", "send 8", "sleep 1", "exit 0"}));
}

// ---- engine reports ------------------------------------------------------

struct ReportFields {
  uint32_t addr_a, addr_b, port_a, port_b, pro, num, len, mark, ct_mark;
};

// The struct is written over a buffer filled with 0xEE, and the buffer is then cut to length. A
// short message therefore holds only the start of the struct and a longer one a 0xEE tail, while
// nlmsg_len always says length.
std::vector<unsigned char> report(uint16_t type, std::size_t length, const ReportFields &f) {
  std::vector<unsigned char> m(std::max<std::size_t>(length, sizeof(dip_report_msg)), 0xEE);
  dip_report_msg r;
  memset(&r, 0, sizeof(r));
  r.hdr.nlmsg_len = static_cast<uint32_t>(length);
  r.hdr.nlmsg_type = type;
  r.addr_a = f.addr_a;
  r.addr_b = f.addr_b;
  r.port_a = f.port_a;
  r.port_b = f.port_b;
  r.pro = f.pro;
  r.num = f.num;
  r.len = f.len;
  r.mark = f.mark;
  r.ct_mark = f.ct_mark;
  memcpy(m.data(), &r, sizeof(r));
  m.resize(length);
  return m;
}

// Addresses print most significant octet first: 0xC0A80001 gives 192.168.0.1.
constexpr ReportFields kReport = {0xC0A80001, 0x0A000002, 80, 51000, 6, 3, 1500, 16, 7};
constexpr const char *kReportLine =
    "192.168.0.1:80<->10.0.0.2:51000, pro=6, len=1500, num=3, mark=16  ct->mark=7\n";

// A message prints only when printing is on, its type is 7 and it has at least 68 bytes. 67 bytes,
// a bare 16-byte header or type 3 print nothing, while 200 bytes print the same line as 68.
TEST(VerdictPrint, Cases) {
  struct Case {
    const char *label;
    std::vector<unsigned char> message;
    int printing;
    const char *output;
  } cases[] = {
      {"whole report", report(7, 68, kReport), 1, kReportLine},
      {"longer report", report(7, 200, kReport), 1, kReportLine},
      {"high octets and large numbers",
       report(7, 68, {0xFFFEFDFC, 0x7F000001, 65535, 0, 17, 0, 0, 0x7FFFFFFF, 0}), 1,
       "255.254.253.252:65535<->127.0.0.1:0, pro=17, len=0, num=0, mark=2147483647  "
       "ct->mark=0\n"},
      {"other type", report(3, 68, kReport), 1, ""},
      {"one byte short", report(7, 67, kReport), 1, ""},
      {"header only", report(7, 16, kReport), 1, ""},
      {"printing off", report(7, 68, kReport), 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    verdict_print_enabled = c.printing;
    testing::internal::CaptureStdout();
    verdict_print(c.message.data(), static_cast<ssize_t>(c.message.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
  }
  // verdict_print_enabled is shared with other tests, so it is left off.
  verdict_print_enabled = 0;
}

TEST(VerdictReceiver, PrintsReportsFromTheSocketUntilTheChannelCloses) {
  int pair[2];
  // A datagram socket pair keeps each sent report a separate message; the receiver reads from
  // pair[0] through g_appclassd_netlink_fd.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  g_appclassd_netlink_fd = pair[0];
  verdict_print_enabled = 1;

  testing::internal::CaptureStdout();
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, verdict_receiver, nullptr), 0);
  // Of the four messages only the two whole type-7 reports print; the type-3 one and the 40-byte
  // one are passed over, and num tells the printed two apart.
  ReportFields second = kReport;
  second.num = 4;
  for (const auto &m : {report(7, 68, kReport), report(3, 68, kReport), report(7, 40, kReport),
                        report(7, 68, second)})
    ASSERT_EQ(send(pair[1], m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
  // Once everything is read, closing the channel ends the thread at its next
  // turn; one more message wakes it from its wait.
  for (int i = 0; i < 500; i++) {
    // FIONREAD gives the bytes still queued; the loop waits up to 500 x 10 ms for the receiver to
    // drain them before the channel is closed.
    int queued = 0;
    ASSERT_EQ(ioctl(pair[0], FIONREAD, &queued), 0);
    if (queued == 0) break;
    usleep(10000);
  }
  g_appclassd_netlink_fd = -1;
  ASSERT_EQ(send(pair[1], "x", 1, 0), 1);
  pthread_join(thread, nullptr);
  // Stdout is read only after the join, so every line the thread printed is in it.
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(out, std::string(kReportLine) +
                     "192.168.0.1:80<->10.0.0.2:51000, pro=6, len=1500, num=4, mark=16  "
                     "ct->mark=7\n");
  verdict_print_enabled = 0;
  close(pair[0]);
  close(pair[1]);
}

// With g_appclassd_netlink_fd at -1, the receiver returns nullptr at once, without reading.
TEST(VerdictReceiver, EndsAtOnceWhenTheChannelIsNotOpen) {
  g_appclassd_netlink_fd = -1;
  EXPECT_EQ(verdict_receiver(nullptr), nullptr);
}

}  // namespace
