// The capture replay: the packet handler on arbitrary frames, the whole
// replay loop on arbitrary capture files, and the printer of the engine's
// reports on arbitrary messages.
//
// Input: first byte selects the form (mod 3).  0: the rest is one frame as
// the capture library hands it over (caplen = its size).  1: the rest is a
// capture file.  2: the rest is one message received from the engine.
#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/replay.h"
#include "dip_msg.h"
#include "fuzz_support.h"

namespace {

struct ReplayEnded {};

void end_replay(int status) {
  FUZZ_CHECK(status == 0);
  throw ReplayEnded{};
}

u_char *engine_handle() {
  MessageSink *engine = &fuzz::null_channel();
  return reinterpret_cast<u_char *>(engine);
}

// What a packet message may carry: bytes of an IPv4 TCP or UDP packet
// within the message's room, zero fill behind them.
void check_message(const unsigned char *msg, size_t len) {
  FUZZ_CHECK(len >= DIP_HDR_LEN);
  nlmsghdr hdr;
  std::memcpy(&hdr, msg, sizeof hdr);
  FUZZ_CHECK(hdr.nlmsg_len == len);
  if (hdr.nlmsg_type == DIP_MSG_REPLAY_END) {
    FUZZ_CHECK(len == DIP_REPLAY_END_MSG_LEN);
    return;
  }
  FUZZ_CHECK(hdr.nlmsg_type == DIP_MSG_PACKET || hdr.nlmsg_type == DIP_MSG_REGISTER);
  if (hdr.nlmsg_type != DIP_MSG_PACKET) return;
  FUZZ_CHECK(len == DIP_PACKET_MSG_LEN);
  uint32_t pkt_len;
  std::memcpy(&pkt_len, msg + DIP_HDR_LEN, sizeof pkt_len);
  FUZZ_CHECK(pkt_len <= DIP_PACKET_DATA_MAX);
  // A total length field below the header's size cuts the packet short
  // (sent as it says); otherwise the fields the handler looked at are there.
  const unsigned char *ip = msg + DIP_HDR_LEN + 4;
  if (pkt_len >= 1) FUZZ_CHECK((ip[0] >> 4) == 4);
  if (pkt_len >= 10) FUZZ_CHECK(ip[9] == 6 || ip[9] == 17);
  // Zero fill behind the packet.
  for (size_t i = pkt_len; i < DIP_PACKET_DATA_MAX; ++i) FUZZ_CHECK(ip[i] == 0);
}

void one_frame(const uint8_t *frame, size_t size) {
  pcap_pkthdr header{};
  header.caplen = static_cast<bpf_u_int32>(size);
  header.len = static_cast<bpf_u_int32>(size);
  // The handler may read only the caplen bytes it was given.
  std::vector<u_char> copy(frame, frame + size);
  const unsigned long before = fuzz::null_engine().sends;
  replay_packet_handler(engine_handle(), &header, copy.empty() ? nullptr : copy.data());
  if (fuzz::null_engine().sends != before) {
    // The packet sent is the frame's bytes from its IP header on.
    uint32_t pkt_len;
    std::memcpy(&pkt_len, fuzz::null_engine().last + DIP_HDR_LEN, sizeof pkt_len);
    const unsigned char *sent = fuzz::null_engine().last + DIP_HDR_LEN + 4;
    const bool tagged = size >= 18 && frame[12] == 0x81 && frame[13] == 0x00;
    const size_t ip_off = tagged ? 18 : 14;
    FUZZ_CHECK(ip_off + pkt_len <= size);
    FUZZ_CHECK(std::memcmp(sent, frame + ip_off, pkt_len) == 0);
  }
}

void one_capture(const uint8_t *bytes, size_t size) {
  const std::string path = fuzz::scratch_path("capture.pcap");
  fuzz::write_file(path, bytes, size);
  FUZZ_CHECK(path.size() < kCapturePathSize);
  std::memset(capture_path, 0, sizeof capture_path);
  std::memcpy(capture_path, path.data(), path.size());
  replay_enabled = 1;
  replay_pace_count = 0;
  fuzz::NoWaitClock clock;
  bool ended = false;
  try {
    capture_replay_run(fuzz::null_channel(), clock, end_replay);
  } catch (const ReplayEnded &) {
    ended = true;
  }
  replay_enabled = 0;
  FUZZ_CHECK(ended);
}

void one_report(const uint8_t *bytes, size_t size) {
  verdict_print_enabled = 1;
  std::vector<unsigned char> copy(bytes, bytes + size);
  const int printed =
      verdict_print(copy.empty() ? nullptr : copy.data(), static_cast<ssize_t>(size));
  verdict_print_enabled = 0;
  if (printed) {
    nlmsghdr hdr;
    FUZZ_CHECK(size >= DIP_REPORT_MIN_LEN);
    std::memcpy(&hdr, bytes, sizeof hdr);
    FUZZ_CHECK(hdr.nlmsg_type == DIP_MSG_REGISTER);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  fuzz::reset_channel();
  fuzz::null_engine().check = check_message;
  switch (data[0] % 3) {
    case 0:
      one_frame(data + 1, size - 1);
      break;
    case 1:
      one_capture(data + 1, size - 1);
      break;
    default:
      one_report(data + 1, size - 1);
      break;
  }
  return 0;
}
