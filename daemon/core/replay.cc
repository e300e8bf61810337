#include "core/replay.h"

#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channel/channel.h"
#include "dip_msg.h"

int verdict_print_enabled = 0;
int replay_enabled = 0;
char capture_path[kCapturePathSize];
int replay_pace_count = 0;

namespace {

constexpr unsigned kMaxFrameBytes = 1600;  // longer frames are refused, not cut
constexpr int kPacketsPerPause = 11;
constexpr unsigned kPauseMicros = 100;
constexpr std::size_t kReceiveBufferSize = 65536;
constexpr std::size_t kEthernetHeaderLen = 14;
constexpr std::size_t kVlanHeaderLen = 18;
constexpr std::size_t kIpv4FieldsRead = 10;  // through the protocol byte
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeVlan = 0x8100;

static_assert(kMaxFrameBytes - kEthernetHeaderLen <= DIP_PACKET_DATA_MAX,
              "every accepted frame fits the packet message");
static_assert(PCAP_ERRBUF_SIZE == 256);

[[noreturn]] void end_with(const ProcessEnd &end_process, int status) {
  end_process(status);
  exit(status);
}

uint16_t be16(const u_char *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t host32(const unsigned char *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

void capture_replay_run(MessageSink &engine, Clock &clock, const ProcessEnd &end_process) {
  int total = 0;
  clock.sleep_seconds(5);  // the receiver thread is up by now
  if (replay_enabled) {
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t *capture = pcap_open_offline(capture_path, errbuf);
    if (capture == nullptr) end_with(end_process, 0);
    clock.sleep_seconds(1);
    for (;;) {
      replay_pace_count++;
      int got =
          pcap_dispatch(capture, 1, replay_packet_handler, reinterpret_cast<u_char *>(&engine));
      if (got <= 0) break;  // end of file, or a read error taken as the end
      total += got;
      // The engine is fed over a non-blocking socket without acknowledgements:
      // give it a breath every 11 packets.
      if (replay_pace_count >= kPacketsPerPause) {
        replay_pace_count = 0;
        clock.sleep_micros(kPauseMicros);
      }
    }
    pcap_close(capture);
  }
  clock.sleep_seconds(10);  // the engine's last reports still come in
  if (replay_enabled) printf("Total Packet = %d\r\n", total);
  std::array<unsigned char, DIP_REPLAY_END_MSG_LEN> end{};
  engine.send(DIP_MSG_REPLAY_END, end.data(), DIP_REPLAY_END_MSG_LEN);
  clock.sleep_seconds(1);
  end_with(end_process, 0);
}

void replay_packet_handler(u_char *user, const pcap_pkthdr *header, const u_char *bytes) {
  const unsigned caplen = header->caplen;
  if (caplen > kMaxFrameBytes) {
    printf("packet to long: %d", static_cast<int>(caplen));
    return;
  }
  // Every capture is read as Ethernet, with at most one 802.1Q tag passed
  // over.  Frames too short for the fields read here are skipped.
  if (caplen < kEthernetHeaderLen) return;
  std::size_t ip_offset = kEthernetHeaderLen;
  uint16_t type = be16(bytes + 12);
  if (type == kEtherTypeVlan) {
    if (caplen < kVlanHeaderLen) return;
    type = be16(bytes + 16);
    ip_offset = kVlanHeaderLen;
  }
  if (type != kEtherTypeIpv4) return;
  if (caplen < ip_offset + kIpv4FieldsRead) return;
  const u_char *ip = bytes + ip_offset;
  if ((ip[0] >> 4) != 4) return;
  if (ip[9] != IPPROTO_TCP && ip[9] != IPPROTO_UDP) return;

  // Ethernet fill after a short IPv4 packet is left out; a packet cut short
  // by the capture's snap length goes as far as it was captured.
  const std::size_t total_len = be16(ip + 2);
  const std::size_t count = std::min(caplen - ip_offset, total_len);

  dip_packet_msg msg;
  memset(&msg, 0, sizeof(msg));
  msg.pkt_len = static_cast<__u32>(count);
  memcpy(msg.pkt_data, ip, count);
  MessageSink &engine = *reinterpret_cast<MessageSink *>(user);
  engine.send(DIP_MSG_PACKET, reinterpret_cast<unsigned char *>(&msg), DIP_PACKET_MSG_LEN);
}

int verdict_print(const unsigned char *message, ssize_t length) {
  // A report shorter than the fields printed is dropped rather than read past
  // what arrived.
  if (length < DIP_REPORT_MIN_LEN) return 0;
  nlmsghdr hdr;
  memcpy(&hdr, message, sizeof(hdr));
  if (hdr.nlmsg_type != DIP_MSG_REGISTER) return 0;
  if (!verdict_print_enabled) return 0;

  const uint32_t addr_a = host32(message + offsetof(dip_report_msg, addr_a));
  const uint32_t addr_b = host32(message + offsetof(dip_report_msg, addr_b));
  printf("%d.%d.%d.%d:%d<->%d.%d.%d.%d:%d, pro=%d, len=%d, num=%d, mark=%d  ct->mark=%d\n",
         static_cast<int>(addr_a >> 24 & 0xff), static_cast<int>(addr_a >> 16 & 0xff),
         static_cast<int>(addr_a >> 8 & 0xff), static_cast<int>(addr_a & 0xff),
         static_cast<int>(host32(message + offsetof(dip_report_msg, port_a))),
         static_cast<int>(addr_b >> 24 & 0xff), static_cast<int>(addr_b >> 16 & 0xff),
         static_cast<int>(addr_b >> 8 & 0xff), static_cast<int>(addr_b & 0xff),
         static_cast<int>(host32(message + offsetof(dip_report_msg, port_b))),
         static_cast<int>(host32(message + offsetof(dip_report_msg, pro))),
         static_cast<int>(host32(message + offsetof(dip_report_msg, len))),
         static_cast<int>(host32(message + offsetof(dip_report_msg, num))),
         static_cast<int>(host32(message + offsetof(dip_report_msg, mark))),
         static_cast<int>(host32(message + offsetof(dip_report_msg, ct_mark))));
  return 1;
}

void *verdict_receiver(void *) {
  // One buffer for the thread's whole life, zeroed once.
  std::array<unsigned char, kReceiveBufferSize> buffer{};
  for (;;) {
    const int fd = g_appclassd_netlink_fd;
    if (fd < 0) return nullptr;
    if (fd >= FD_SETSIZE) return nullptr;  // select cannot wait on it
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    if (select(fd + 1, &readable, nullptr, nullptr, nullptr) <= 0) continue;
    sockaddr_nl from{};
    socklen_t from_len = sizeof(from);
    const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr *>(&from), &from_len);
    if (got <= 0) continue;
    verdict_print(buffer.data(), got);
  }
}
