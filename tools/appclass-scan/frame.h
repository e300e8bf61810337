// Decoding of one captured frame down to its transport payload: the link
// layers a capture file may carry, VLAN tags, IPv4 and IPv6.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace scan {

// Link types (the numbers libpcap's pcap_datalink reports).
enum LinkType : int {
  kLinkNull = 0,       // BSD loopback: 4-byte address family, host order
  kLinkEthernet = 1,
  kLinkRaw = 12,       // raw IP, version from the first nibble
  kLinkRawAlt = 14,    // the same number on some systems
  kLinkLoop = 108,     // like kLinkNull, family in network order
  kLinkRawIp = 101,    // the file-format number of raw IP
  kLinkLinuxSll = 113,
  kLinkIpv4 = 228,
  kLinkIpv6 = 229,
  kLinkLinuxSll2 = 276,
};

bool link_type_supported(int link_type);

enum class FrameResult {
  kTransport,    // IPv4/IPv6 packet; protocol, addresses filled, ports and
                 // payload when it is TCP or UDP
  kNotIp,        // ARP, LLDP and the like: not an IP packet
  kFragment,     // a later fragment of an IP datagram: no transport header
  kTruncated,    // cut short or malformed before the transport header ends
};

struct Frame {
  uint8_t family = 0;   // 4 or 6
  uint8_t l4proto = 0;  // IP protocol number
  std::array<uint8_t, 16> src{}, dst{};  // IPv4 in the first 4 bytes, network order
  uint16_t sport = 0, dport = 0;         // host order; 0 for other protocols
  uint8_t tcp_flags = 0;
  const uint8_t *payload = nullptr;      // transport payload (TCP/UDP)
  uint32_t payload_len = 0;
  uint16_t vlan_tags = 0;                // tags passed over
};

// Decodes caplen captured bytes of a frame of the given link type.  Payload
// lengths follow the IP and UDP length fields (padding after the packet is
// not payload) and are cut to what was captured.
FrameResult decode_frame(int link_type, const uint8_t *data, size_t caplen, Frame *out);

}  // namespace scan
