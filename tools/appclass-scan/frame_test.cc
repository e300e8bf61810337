/*
 * Checks decode_frame against hand-built frames. A table of cases covers each supported link type,
 * VLAN stacks, IPv6 extension and fragment headers, padding, snap-length cuts and malformed
 * headers. One loop decodes every row and compares only the fields that matter for the expected
 * result. Two more tests read back the address bytes of both families and feed every prefix of one
 * tagged IPv6 frame, checking that a reported payload never ends past the captured bytes.
 */
#include "frame.h"

#include <gtest/gtest.h>

#include "scan_test_support.h"

namespace scan {
namespace {

using namespace scan_test;

const V4 kA{10, 0, 0, 1}, kB{10, 0, 0, 2};
const Bytes kGet = text("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n");
const Bytes kQuery = text("\x12\x34 dns query bytes");

// One table row, always fed whole as caplen. Fields after result default to zero, so NotIp and
// Truncated rows give only name, link type, frame and result, and the ICMP row is checked for zero
// ports and an empty payload.
struct Case {
  const char *name;
  int link_type;
  Bytes frame;
  FrameResult result;
  uint8_t family = 0, l4proto = 0;
  uint16_t sport = 0, dport = 0;
  Bytes payload = {};
  uint16_t vlan_tags = 0;
};

std::vector<Case> cases() {
  const Bytes v4tcp = ipv4(6, kA, kB, tcp(40000, 80, kAck | kPsh, kGet));
  const Bytes v4udp = ipv4(17, kA, kB, udp(5353, 53, kQuery));
  const Bytes v6tcp = ipv6(6, 1, 2, tcp(40000, 443, kAck, kGet));
  // A 14-byte Ethernet header plus 20-byte IPv4 and 20-byte TCP headers make 54 bytes, so the
  // resize adds six bytes that the IP length field leaves out.
  Bytes padded = eth(0x0800, ipv4(6, kA, kB, tcp(40000, 80, kSyn)));
  padded.resize(60, 0xEE);  // Ethernet minimum frame: padding is not payload
  // The IP and UDP length fields still claim the whole query, so the expected payload is the query
  // minus its last five bytes.
  Bytes cut_udp = eth(0x0800, v4udp);
  cut_udp.resize(cut_udp.size() - 5);  // captured with a short snap length
  Bytes null_swapped = {0, 0, 0, 2};   // AF_INET written by a big-endian host
  // The same family value in the capturing host's own order; both forms must decode to IPv4.
  Bytes null_native = {2, 0, 0, 0};
  Bytes loop_v6 = {0, 0, 0, 30};       // AF_INET6 of the BSDs, network order
  // Some rows pin decoder limits: two VLAN tags decode but five give kTruncated. An IPv6 chain of
  // hop-by-hop (0) and destination-options (60) headers is walked to UDP. A later fragment yields
  // only family and protocol. A zero IPv4 total length still yields the whole request as payload.
  return {
      {"ethernet ipv4 tcp", kLinkEthernet, eth(0x0800, v4tcp), FrameResult::kTransport, 4, 6, 40000,
       80, kGet},
      {"ethernet ipv4 udp", kLinkEthernet, eth(0x0800, v4udp), FrameResult::kTransport, 4, 17, 5353,
       53, kQuery},
      {"ethernet ipv6 tcp", kLinkEthernet, eth(0x86DD, v6tcp), FrameResult::kTransport, 6, 6, 40000,
       443, kGet},
      {"padding after a short packet", kLinkEthernet, padded, FrameResult::kTransport, 4, 6, 40000,
       80, {}},
      {"udp cut by the snap length", kLinkEthernet, cut_udp, FrameResult::kTransport, 4, 17, 5353,
       53, Bytes(kQuery.begin(), kQuery.end() - 5)},
      {"one 802.1Q tag", kLinkEthernet, eth_tagged({{0x8100, 7}}, 0x0800, v4tcp),
       FrameResult::kTransport, 4, 6, 40000, 80, kGet, 1},
      {"802.1ad outer and 802.1Q inner tag", kLinkEthernet,
       eth_tagged({{0x88A8, 100}, {0x8100, 7}}, 0x86DD, v6tcp), FrameResult::kTransport, 6, 6,
       40000, 443, kGet, 2},
      {"five stacked tags", kLinkEthernet,
       eth_tagged({{0x8100, 1}, {0x8100, 2}, {0x8100, 3}, {0x8100, 4}, {0x8100, 5}}, 0x0800, v4tcp),
       FrameResult::kTruncated},
      {"linux cooked v1", kLinkLinuxSll, sll(0x0800, v4udp), FrameResult::kTransport, 4, 17, 5353,
       53, kQuery},
      {"linux cooked v2 ipv6", kLinkLinuxSll2, sll2(0x86DD, v6tcp), FrameResult::kTransport, 6, 6,
       40000, 443, kGet},
      {"raw ip (12) ipv4", kLinkRaw, v4tcp, FrameResult::kTransport, 4, 6, 40000, 80, kGet},
      {"raw ip (101) ipv6", kLinkRawIp, v6tcp, FrameResult::kTransport, 6, 6, 40000, 443, kGet},
      {"ipv4 link type", kLinkIpv4, v4udp, FrameResult::kTransport, 4, 17, 5353, 53, kQuery},
      {"ipv6 link type", kLinkIpv6, v6tcp, FrameResult::kTransport, 6, 6, 40000, 443, kGet},
      {"bsd loopback, host order", kLinkNull, cat(null_native, v4tcp), FrameResult::kTransport, 4,
       6, 40000, 80, kGet},
      {"bsd loopback, other host's order", kLinkNull, cat(null_swapped, v4tcp),
       FrameResult::kTransport, 4, 6, 40000, 80, kGet},
      {"openbsd loopback ipv6", kLinkLoop, cat(loop_v6, v6tcp), FrameResult::kTransport, 6, 6,
       40000, 443, kGet},
      {"ipv6 extension headers", kLinkEthernet,
       eth(0x86DD, ipv6(0, 1, 2, ext8(60, ext8(17, udp(5353, 53, kQuery))))),
       FrameResult::kTransport, 6, 17, 5353, 53, kQuery},
      {"ipv6 first fragment", kLinkRawIp,
       ipv6(44, 1, 2, cat({17, 0, 0, 1, 0, 0, 0, 9}, udp(5353, 53, kQuery))),
       FrameResult::kTransport, 6, 17, 5353, 53, kQuery},
      {"ipv6 later fragment", kLinkRawIp, ipv6(44, 1, 2, cat({17, 0, 0x05, 0x00, 0, 0, 0, 9}, kGet)),
       FrameResult::kFragment, 6, 17},
      {"ipv4 first fragment", kLinkRaw, ipv4(17, kA, kB, udp(5353, 53, kQuery), 0x2000),
       FrameResult::kTransport, 4, 17, 5353, 53, kQuery},
      {"ipv4 later fragment", kLinkRaw, ipv4(17, kA, kB, kGet, 0x2010), FrameResult::kFragment, 4,
       17},
      {"ipv4 total length 0 (offload)", kLinkRaw,
       ipv4(6, kA, kB, tcp(40000, 80, kAck, kGet), 0, 0), FrameResult::kTransport, 4, 6, 40000, 80,
       kGet},
      {"icmp", kLinkRaw, ipv4(1, kA, kB, {8, 0, 0, 0}), FrameResult::kTransport, 4, 1},
      {"arp", kLinkEthernet, eth(0x0806, Bytes(28, 0)), FrameResult::kNotIp},
      {"raw frame of version 5", kLinkRaw, Bytes{0x50, 0, 0, 0}, FrameResult::kNotIp},
      {"shorter than ethernet", kLinkEthernet, Bytes(13, 0), FrameResult::kTruncated},
      {"ipv4 header length below 20", kLinkRaw,
       [&] {
         Bytes b = v4tcp;
         // Version 4 with a header length of 4 words, 16 bytes, below the 20-byte IPv4 minimum.
         b[0] = 0x44;
         return b;
       }(),
       FrameResult::kTruncated},
      {"tcp data offset past the packet", kLinkRaw,
       [&] {
         Bytes b = ipv4(6, kA, kB, tcp(1, 2, kAck));
         b[20 + 12] = 0xF0;  // 60-byte header in a 20-byte segment
         return b;
       }(),
       FrameResult::kTruncated},
      {"tcp header cut", kLinkRaw, Bytes(v4tcp.begin(), v4tcp.begin() + 30), FrameResult::kTruncated},
      {"udp length below 8", kLinkRaw, ipv4(17, kA, kB, udp(1, 2, kQuery, 4)),
       FrameResult::kTruncated},
      {"ipv6 header cut", kLinkRawIp, Bytes(v6tcp.begin(), v6tcp.begin() + 39),
       FrameResult::kTruncated},
      {"ipv6 extension past the packet", kLinkRawIp, ipv6(0, 1, 2, {6, 4, 0, 0, 0, 0, 0, 0}),
       FrameResult::kTruncated},
  };
}

TEST(DecodeFrame, LinkLayersTagsAndIpVersions) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    Frame f;
    // ASSERT ends the whole test at the first wrong result, since the field checks after it would
    // be meaningless.
    ASSERT_EQ(decode_frame(c.link_type, c.frame.data(), c.frame.size(), &f), c.result);
    if (c.result == FrameResult::kNotIp || c.result == FrameResult::kTruncated) continue;
    EXPECT_EQ(f.family, c.family);
    EXPECT_EQ(f.l4proto, c.l4proto);
    // A later fragment has no transport header, so ports, payload and tag count are not compared.
    if (c.result == FrameResult::kFragment) continue;
    EXPECT_EQ(f.sport, c.sport);
    EXPECT_EQ(f.dport, c.dport);
    EXPECT_EQ(Bytes(f.payload, f.payload + f.payload_len), c.payload);
    EXPECT_EQ(f.vlan_tags, c.vlan_tags);
  }
}

TEST(DecodeFrame, AddressesOfBothFamilies) {
  Frame f;
  const Bytes v4 = ipv4(6, kA, kB, tcp(1, 2, kSyn));
  ASSERT_EQ(decode_frame(kLinkRaw, v4.data(), v4.size(), &f), FrameResult::kTransport);
  EXPECT_EQ(Bytes(f.src.begin(), f.src.begin() + 4), (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(Bytes(f.dst.begin(), f.dst.begin() + 4), (Bytes{10, 0, 0, 2}));
  // The IPv6 helper turns the numbers 1 and 2 into addresses whose first byte is 0x20 and whose
  // last byte is that number, as the checks below expect.
  const Bytes v6 = ipv6(17, 1, 2, udp(1, 2, {}));
  ASSERT_EQ(decode_frame(kLinkRawIp, v6.data(), v6.size(), &f), FrameResult::kTransport);
  EXPECT_EQ(f.src[0], 0x20);
  EXPECT_EQ(f.src[15], 1);
  EXPECT_EQ(f.dst[15], 2);
}

TEST(DecodeFrame, EveryPrefixOfAFrameIsSafe) {
  // Each cut of a tagged IPv6 frame decodes to a result without reading past it.
  const Bytes full = eth_tagged({{0x8100, 1}}, 0x86DD, ipv6(0, 1, 2, ext8(6, tcp(1, 2, kAck, kGet))));
  // n stops one short of the full size, so every frame tested is cut, and n = 0 passes an empty
  // frame.
  for (size_t n = 0; n < full.size(); n++) {
    Bytes cut(full.begin(), full.begin() + n);
    Frame f;
    FrameResult r = decode_frame(kLinkEthernet, cut.data(), cut.size(), &f);
    if (r == FrameResult::kTransport) {
      // Only a transport result carries a payload pointer; its end must lie within the n captured
      // bytes.
      EXPECT_LE(f.payload + f.payload_len, cut.data() + cut.size());
    }
  }
}

}  // namespace
}  // namespace scan
