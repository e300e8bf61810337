// Test support for webfence: capture files, packet building, checksums
// computed independently of the stand-in, and the tshark oracle.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wf {

using Bytes = std::vector<uint8_t>;

struct Captured {
  Bytes link;  // 14-byte Ethernet header as captured
  Bytes ip;    // from the IPv4 header on
};

// Reads an Ethernet pcap (as tcpdump writes on lo); aborts the test on error.
std::vector<Captured> read_pcap(const std::string& path);
std::string fixture(const std::string& name);

// First packet of a capture with TCP payload (the client speaks first), or
// the first UDP datagram.
Captured first_tcp_with_payload(const std::vector<Captured>& pkts);
Captured first_udp(const std::vector<Captured>& pkts);

unsigned ip_hl(const Bytes& ip);
unsigned tcp_hl(const Bytes& ip);
size_t tcp_payload_off(const Bytes& ip);
uint32_t get32(const Bytes& b, size_t off);
uint16_t get16(const Bytes& b, size_t off);
void put16(Bytes& b, size_t off, uint16_t v);
void put32(Bytes& b, size_t off, uint32_t v);

// One's complement sum written independently of the stand-in's.
uint16_t inet_checksum(const uint8_t* p, size_t len, uint32_t seed = 0);
// Recomputes IP header and TCP/UDP checksums (loopback captures carry only
// partial transport sums).
void fix_checksums(Bytes& ip);
bool tcp_checksum_ok(const Bytes& ip);

struct TcpSpec {
  uint32_t saddr = 0xC0000207;  // 192.0.2.7 (host order)
  uint32_t daddr = 0xC6336405;  // 198.51.100.5
  uint16_t sport = 40000, dport = 80;
  uint32_t seq = 1000, ack = 5000;
  uint8_t flags = 0x18;  // PSH ACK
  Bytes options;         // TCP options, multiple of 4
  Bytes ip_options;      // IP options, multiple of 4
  uint16_t frag_off = 0x4000;
  std::string payload;
};
Bytes make_tcp(const TcpSpec& s);
// UDP datagram with the given payload (a DNS message).
Bytes make_udp(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
               const Bytes& payload);

std::string str(const Bytes& b);
Bytes bytes(const std::string& s);
Bytes be16(unsigned v);
void append(Bytes& a, const Bytes& b);

// server_name extension data: the list of (name type, name) entries.
Bytes sni_ext(const std::vector<std::pair<uint8_t, std::string>>& names);
// A TLS 1.2-style ClientHello record with these (type, data) extensions.
Bytes client_hello(const std::vector<std::pair<unsigned, Bytes>>& exts);
// A DNS message with one question of the labels (an additional record
// when tail is not empty).
Bytes dns_message(const std::vector<std::string>& labels, unsigned flags = 0x0100,
                  unsigned qdcount = 1, unsigned type = 1, unsigned cls = 1,
                  const Bytes& tail = {});

// Writes IPv4 packets to a pcap with the raw-IP link type.
void write_pcap_raw(const std::string& path, const std::vector<Bytes>& pkts);

using Decoded = std::map<std::string, std::string>;
// Runs the tshark oracle script on a capture; one map per packet.
std::vector<Decoded> tshark_decode(const std::string& pcap, int http_port = 0);

// A fresh temporary directory, removed by the destructor.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

}  // namespace wf
