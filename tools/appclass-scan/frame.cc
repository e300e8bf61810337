/*
 * Decodes one captured frame into a Frame: the link type decides how many header bytes to skip and
 * where the next protocol number sits, VLAN tags are peeled off, the IPv4 or IPv6 header fills
 * family, addresses and l4proto, and a TCP or UDP header fills ports and payload. Each layer
 * narrows len to what it claims, so payload stays inside the captured bytes and excludes trailing
 * padding. decode_frame resets *out first, so after a kFragment or kTruncated result only the
 * fields reached before stopping are set.
 */
#include "frame.h"

#include <cstring>

namespace scan {
namespace {

constexpr uint16_t kEtherIpv4 = 0x0800;
constexpr uint16_t kEtherIpv6 = 0x86DD;
constexpr int kMaxVlanTags = 4;   // deeper stacks are not real traffic
constexpr int kMaxIpv6Headers = 8;

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool is_vlan(uint16_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100; }

// Only TCP (6) and UDP (17) fill ports and payload; any other protocol still returns kTransport
// with those fields left at their reset values.
FrameResult decode_transport(const uint8_t *p, size_t len, Frame *out) {
  if (out->l4proto == 6) {
    if (len < 20) return FrameResult::kTruncated;
    // The data offset in the high nibble counts 4-byte words, so 0x50 gives 20 bytes and 0xF0
    // gives 60.
    size_t hdr = static_cast<size_t>(p[12] >> 4) * 4;
    if (hdr < 20 || hdr > len) return FrameResult::kTruncated;
    out->sport = be16(p);
    out->dport = be16(p + 2);
    out->tcp_flags = p[13];
    out->payload = p + hdr;
    out->payload_len = static_cast<uint32_t>(len - hdr);
  } else if (out->l4proto == 17) {
    if (len < 8) return FrameResult::kTruncated;
    size_t udp_len = be16(p + 4);
    if (udp_len < 8) return FrameResult::kTruncated;
    out->sport = be16(p);
    out->dport = be16(p + 2);
    out->payload = p + 8;
    size_t have = len - 8;
    // The payload is the UDP length minus 8, cut to what was captured: with udp_len 100 and len
    // 68, have is 60, so payload_len is 60, not 92.
    out->payload_len = static_cast<uint32_t>(udp_len - 8 < have ? udp_len - 8 : have);
  }
  return FrameResult::kTransport;
}

FrameResult decode_ipv4(const uint8_t *p, size_t len, Frame *out) {
  if (len < 20 || (p[0] >> 4) != 4) return FrameResult::kTruncated;
  size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
  size_t total = be16(p + 2);
  // 0 is what a sender with segmentation offload captures: take the frame.
  if (total == 0) total = len;
  // total is checked against ihl before len is trimmed, so len - ihl below cannot wrap.
  if (ihl < 20 || total < ihl || ihl > len) return FrameResult::kTruncated;
  // What follows the datagram in the frame (Ethernet padding) is not part of it.
  if (total < len) len = total;
  out->family = 4;
  out->l4proto = p[9];
  memcpy(out->src.data(), p + 12, 4);
  memcpy(out->dst.data(), p + 16, 4);
  // A nonzero offset means the transport header is in an earlier fragment; the addresses and
  // l4proto are already set for the caller.
  if ((be16(p + 6) & 0x1FFF) != 0) return FrameResult::kFragment;
  return decode_transport(p + ihl, len - ihl, out);
}

bool ipv6_extension(uint8_t next) {
  return next == 0 || next == 43 || next == 44 || next == 51 || next == 60 || next == 135;
}

FrameResult decode_ipv6(const uint8_t *p, size_t len, Frame *out) {
  if (len < 40 || (p[0] >> 4) != 6) return FrameResult::kTruncated;
  size_t payload = be16(p + 4);
  // The payload length excludes the 40-byte fixed header; only a longer frame is cut, and a
  // shorter one is bounded by later checks.
  if (40 + payload < len) len = 40 + payload;
  out->family = 6;
  memcpy(out->src.data(), p + 8, 16);
  memcpy(out->dst.data(), p + 24, 16);
  uint8_t next = p[6];
  size_t off = 40;
  // At most eight extension headers are walked; a ninth returns kTruncated.
  for (int i = 0; ipv6_extension(next); i++) {
    if (i == kMaxIpv6Headers || off + 8 > len) return FrameResult::kTruncated;
    const uint8_t *h = p + off;
    size_t hlen;
    if (next == 44) {  // fragment header
      hlen = 8;
      // The offset occupies the upper 13 bits; a first fragment (offset 0) is skipped like any
      // other header and decoding continues.
      if ((be16(h + 2) & 0xFFF8) != 0) {
        out->l4proto = h[0];
        return FrameResult::kFragment;
      }
    } else if (next == 51) {  // authentication header counts 4-byte words
      // An AH length of 4 gives (4 + 2) * 4 = 24 bytes; for the other headers, 0 gives (0 + 1) * 8
      // = 8.
      hlen = (static_cast<size_t>(h[1]) + 2) * 4;
    } else {
      hlen = (static_cast<size_t>(h[1]) + 1) * 8;
    }
    if (off + hlen > len) return FrameResult::kTruncated;
    next = h[0];
    off += hlen;
  }
  out->l4proto = next;
  return decode_transport(p + off, len - off, out);
}

FrameResult decode_ip(const uint8_t *p, size_t len, Frame *out) {
  if (len < 1) return FrameResult::kTruncated;
  switch (p[0] >> 4) {
    case 4:
      return decode_ipv4(p, len, out);
    case 6:
      return decode_ipv6(p, len, out);
    default:
      return FrameResult::kNotIp;
  }
}

FrameResult decode_ethertype(uint16_t type, const uint8_t *p, size_t len, Frame *out) {
  while (is_vlan(type)) {
    // Each tag is 4 bytes, with the inner type in its last two; a fifth stacked tag returns
    // kTruncated.
    if (out->vlan_tags == kMaxVlanTags || len < 4) return FrameResult::kTruncated;
    out->vlan_tags++;
    type = be16(p + 2);
    p += 4;
    len -= 4;
  }
  if (type == kEtherIpv4) return decode_ipv4(p, len, out);
  if (type == kEtherIpv6) return decode_ipv6(p, len, out);
  return FrameResult::kNotIp;
}

// BSD loopback address families: AF_INET is 2 everywhere; AF_INET6 differs.
FrameResult decode_null(uint32_t family, const uint8_t *p, size_t len, Frame *out) {
  if (family == 2) return decode_ipv4(p, len, out);
  if (family == 10 || family == 24 || family == 28 || family == 30) return decode_ipv6(p, len, out);
  return FrameResult::kNotIp;
}

}  // namespace

bool link_type_supported(int link_type) {
  switch (link_type) {
    case kLinkNull:
    case kLinkEthernet:
    case kLinkRaw:
    case kLinkRawAlt:
    case kLinkLoop:
    case kLinkRawIp:
    case kLinkLinuxSll:
    case kLinkIpv4:
    case kLinkIpv6:
    case kLinkLinuxSll2:
      return true;
    default:
      return false;
  }
}

FrameResult decode_frame(int link_type, const uint8_t *p, size_t len, Frame *out) {
  *out = Frame{};
  switch (link_type) {
    case kLinkEthernet:
      if (len < 14) return FrameResult::kTruncated;
      return decode_ethertype(be16(p + 12), p + 14, len - 14, out);
    case kLinkLinuxSll:  // 16 bytes, protocol at 14
      if (len < 16) return FrameResult::kTruncated;
      return decode_ethertype(be16(p + 14), p + 16, len - 16, out);
    case kLinkLinuxSll2:  // 20 bytes, protocol first
      if (len < 20) return FrameResult::kTruncated;
      return decode_ethertype(be16(p), p + 20, len - 20, out);
    case kLinkRaw:
    case kLinkRawAlt:
    case kLinkRawIp:
      return decode_ip(p, len, out);
    case kLinkIpv4:
      return decode_ipv4(p, len, out);
    case kLinkIpv6:
      return decode_ipv6(p, len, out);
    case kLinkNull:
    case kLinkLoop: {
      if (len < 4) return FrameResult::kTruncated;
      uint32_t family;
      if (link_type == kLinkLoop) {
        // This link type always stores the family big-endian.
        family = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
                 static_cast<uint32_t>(p[2]) << 8 | p[3];
      } else {
        memcpy(&family, p, 4);
        // Written in the capturing host's order: accept either.
        if (family > 0xFFFF) family = __builtin_bswap32(family);
      }
      return decode_null(family, p + 4, len - 4, out);
    }
    default:
      return FrameResult::kNotIp;
  }
}

}  // namespace scan
