// Builders of frames and capture files for the scanner's tests: every
// header written byte by byte from the protocol layouts, so the tests do
// not check the decoder against itself.
#pragma once


#include <cstdint>
#include <string>
#include <vector>

#include "base/test_support.h"

namespace scan_test {

using Bytes = std::vector<uint8_t>;

// Network byte order, high byte first: put16(b, 0x0800) appends 08 00.
inline void put16(Bytes &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes &b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
inline Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

constexpr uint8_t kSyn = 0x02, kAck = 0x10, kPsh = 0x08;

// A 20-byte TCP header with sequence 1000, zero checksum and no options, then the payload; flags
// combine kSyn, kAck and kPsh.
inline Bytes tcp(uint16_t sport, uint16_t dport, uint8_t flags, const Bytes &payload = {}) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put32(b, 1000);  // sequence
  put32(b, 0);     // acknowledgement
  // Data offset of 5 words in the high nibble, which is the 20 bytes written here.
  b.push_back(5 << 4);
  b.push_back(flags);
  put16(b, 65535);
  put32(b, 0);  // checksum, urgent pointer
  return cat(b, payload);
}

// A non-negative length_field is written instead of 8 plus the payload size, so the field can
// disagree with the bytes appended.
inline Bytes udp(uint16_t sport, uint16_t dport, const Bytes &payload,
                 int length_field = -1) {
  Bytes b;
  put16(b, sport);
  put16(b, dport);
  put16(b, static_cast<uint16_t>(length_field >= 0 ? length_field : 8 + payload.size()));
  put16(b, 0);
  return cat(b, payload);
}

struct V4 {
  uint8_t a, b, c, d;
};

// A non-negative total_field replaces the computed total length, e.g. 20 + 28 = 48 for a UDP
// datagram carrying 20 bytes.
inline Bytes ipv4(uint8_t proto, V4 src, V4 dst, const Bytes &payload, uint16_t frag = 0,
                  int total_field = -1) {
  Bytes b = {0x45, 0};
  put16(b, static_cast<uint16_t>(total_field >= 0 ? total_field : 20 + payload.size()));
  put16(b, 1);     // identification
  put16(b, frag);  // flags and fragment offset
  b.push_back(64);
  b.push_back(proto);
  put16(b, 0);
  for (uint8_t x : {src.a, src.b, src.c, src.d}) b.push_back(x);
  for (uint8_t x : {dst.a, dst.b, dst.c, dst.d}) b.push_back(x);
  return cat(b, payload);
}

// src and dst: last byte of 2001:db8::/32 addresses.
inline Bytes ipv6(uint8_t next, uint8_t src, uint8_t dst, const Bytes &payload) {
  // The payload length written next excludes this 40-byte header.
  Bytes b = {0x60, 0, 0, 0};
  put16(b, static_cast<uint16_t>(payload.size()));
  b.push_back(next);
  b.push_back(64);
  for (uint8_t last : {src, dst}) {
    Bytes a = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
    b.insert(b.end(), a.begin(), a.end());
  }
  return cat(b, payload);
}

// An IPv6 extension header of 8 bytes (hop-by-hop, destination options).
inline Bytes ext8(uint8_t next, const Bytes &rest) { return cat({next, 0, 1, 4, 0, 0, 0, 0}, rest); }

inline Bytes eth(uint16_t type, const Bytes &payload) {
  Bytes b = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  put16(b, type);
  return cat(b, payload);
}
// A tag (TPID, VLAN id) followed by the inner type.
inline Bytes tag(uint16_t tpid, uint16_t vid, uint16_t inner) {
  Bytes b;
  put16(b, tpid);
  put16(b, vid);
  put16(b, inner);
  return b;
}
// Each pair adds four bytes between the addresses and the final type; with two tags the type sits
// at offset 20 and the payload at 22.
inline Bytes eth_tagged(const std::vector<std::pair<uint16_t, uint16_t>> &tags, uint16_t type,
                        const Bytes &payload) {
  Bytes b = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
  for (size_t i = 0; i < tags.size(); i++) {
    put16(b, tags[i].first);
    put16(b, tags[i].second);
  }
  put16(b, type);
  return cat(b, payload);
}
// 14 bytes of packet type, hardware type, address length and eight address bytes, then the
// protocol: 16 bytes before the payload.
inline Bytes sll(uint16_t protocol, const Bytes &payload) {
  Bytes b = {0, 0, 0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};  // type, hatype, addr len, addr
  put16(b, protocol);
  return cat(b, payload);
}
// Protocol first, then a reserved word, interface index, hardware type, packet type, address
// length and eight address bytes: 20 bytes before the payload.
inline Bytes sll2(uint16_t protocol, const Bytes &payload) {
  Bytes b;
  put16(b, protocol);
  put16(b, 0);  // reserved
  put32(b, 3);  // interface index
  Bytes rest = {0, 1, 0, 6, 2, 0, 0, 0, 0, 1, 0, 0};
  return cat(cat(b, rest), payload);
}

// frac is in microseconds: it is multiplied by 1000 for kPcapNano and added to sec * 1000000 for
// pcapng.
struct Record {
  Bytes frame;
  uint32_t wire_len = 0;  // 0: the frame's size
  uint32_t sec = 1700000000, frac = 0;
};

enum class Format { kPcapMicro, kPcapNano, kPcapSwapped, kPcapng, kPcapngSwapped };

// Writes integers in the file's byte order.
struct Writer {
  // true writes the most significant byte first: u16(0x0102) gives 01 02, and false gives 02 01.
  bool big;
  Bytes out;
  void u16(uint16_t v) {
    if (big) {
      put16(out, v);
    } else {
      out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  void u32(uint32_t v) {
    if (big) {
      put32(out, v);
    } else {
      u16(static_cast<uint16_t>(v));
      u16(static_cast<uint16_t>(v >> 16));
    }
  }
  void bytes(const Bytes &b) { out.insert(out.end(), b.begin(), b.end()); }
  void pad4() {
    while (out.size() % 4) out.push_back(0);
  }
};

inline Bytes capture_file(Format f, int link_type, const std::vector<Record> &records) {
  // Only the two swapped formats are big-endian; the magic numbers are written in that same order,
  // so their bytes show the file's order.
  const bool big = f == Format::kPcapSwapped || f == Format::kPcapngSwapped;
  Writer w{big, {}};
  if (f == Format::kPcapng || f == Format::kPcapngSwapped) {
    w.u32(0x0A0D0D0A);  // section header block
    w.u32(28);
    w.u32(0x1A2B3C4D);
    w.u16(1);
    w.u16(0);
    w.u32(0xFFFFFFFF);  // section length unknown
    w.u32(0xFFFFFFFF);
    w.u32(28);
    w.u32(1);  // interface description block
    w.u32(20);
    w.u16(static_cast<uint16_t>(link_type));
    w.u16(0);
    w.u32(0);  // snap length: none
    w.u32(20);
    for (const Record &r : records) {
      // Data is padded to four bytes, e.g. 42 to 44; the seven leading words and the trailing
      // length add 32, so len = 76.
      const uint32_t padded = static_cast<uint32_t>((r.frame.size() + 3) / 4 * 4);
      const uint32_t len = 32 + padded;
      const uint64_t ts = uint64_t{r.sec} * 1000000 + r.frac;
      w.u32(6);  // enhanced packet block
      w.u32(len);
      w.u32(0);  // interface 0
      w.u32(static_cast<uint32_t>(ts >> 32));
      w.u32(static_cast<uint32_t>(ts));
      w.u32(static_cast<uint32_t>(r.frame.size()));
      w.u32(r.wire_len ? r.wire_len : static_cast<uint32_t>(r.frame.size()));
      w.bytes(r.frame);
      w.pad4();
      w.u32(len);
    }
    return w.out;
  }
  // The classic pcap header is 24 bytes: a magic that marks nanosecond or microsecond fractions,
  // then version 2.4, snap length 65535 and the link type.
  w.u32(f == Format::kPcapNano ? 0xA1B23C4D : 0xA1B2C3D4);
  w.u16(2);
  w.u16(4);
  w.u32(0);
  w.u32(0);
  w.u32(65535);
  w.u32(static_cast<uint32_t>(link_type));
  // A 16-byte record header, then the frame with no padding.
  for (const Record &r : records) {
    w.u32(r.sec);
    w.u32(f == Format::kPcapNano ? r.frac * 1000 : r.frac);
    w.u32(static_cast<uint32_t>(r.frame.size()));
    w.u32(r.wire_len ? r.wire_len : static_cast<uint32_t>(r.frame.size()));
    w.bytes(r.frame);
  }
  return w.out;
}

using base_test::ScratchDir;

}  // namespace scan_test
