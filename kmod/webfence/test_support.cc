/*
 * Helpers for the webfence tests that read captured Ethernet pcap files into link and IPv4 parts,
 * build IPv4 TCP and UDP packets and TLS ClientHello and DNS payloads byte by byte, recompute
 * checksums, write raw-IP pcaps and run an external decoder script over them. Packets travel as
 * Bytes starting at the IP header, and the big-endian get/put and header-length helpers index into
 * them with bounds-checked at(). A typical path is read_pcap, first_tcp_with_payload and
 * fix_checksums, or make_tcp/make_udp, then write_pcap_raw followed by tshark_decode on the
 * written file. TempDir supplies a scratch directory that is removed when it goes out of scope.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace wf {

namespace {

// Assembles a little-endian 32-bit value, the byte order of pcap file and record headers; the top
// byte is widened to uint32_t first so that shifting it by 24 cannot overflow a signed int.
uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

// Appends v least significant byte first, the inverse of le32; for example 0x0000ffff becomes ff
// ff 00 00.
void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(char((v >> (8 * i)) & 0xff));
}

void put_le16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xff));
  out.push_back(char(v >> 8));
}

}  // namespace

// Joins the compile-time fixtures directory with name without checking that the file exists;
// read_pcap reports a missing file when it tries to open it.
std::string fixture(const std::string& name) {
  return std::string(WEBFENCE_FIXTURES) + "/" + name;
}

// Loads the whole file, checks the 24-byte global header, then walks the records: each has a
// 16-byte header whose field at offset 8 is the captured length, followed by that many bytes. Each
// frame is split at byte 14 into the Ethernet header and the IP part. Trailing bytes too short to
// hold a record header are ignored.
std::vector<Captured> read_pcap(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::string d((std::istreambuf_iterator<char>(in)), {});
  const auto* p = reinterpret_cast<const uint8_t*>(d.data());
  // Only a file with the magic in little-endian order and link type 1 (Ethernet), read at offset
  // 20, passes.
  if (d.size() < 24 || le32(p) != 0xa1b2c3d4u || le32(p + 20) != 1)
    throw std::runtime_error(path + ": not a little-endian Ethernet pcap");
  std::vector<Captured> out;
  size_t off = 24;
  while (off + 16 <= d.size()) {
    uint32_t incl = le32(p + off + 8);
    off += 16;
    // incl < 14 rejects frames too short to hold the Ethernet header that is split off below.
    if (off + incl > d.size() || incl < 14) throw std::runtime_error(path + ": truncated");
    Captured c;
    c.link.assign(p + off, p + off + 14);
    c.ip.assign(p + off + 14, p + off + incl);
    out.push_back(std::move(c));
    off += incl;
  }
  return out;
}

// The IHL nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
unsigned ip_hl(const Bytes& ip) { return (ip.at(0) & 0x0f) * 4; }
// The TCP data offset is the high nibble of byte 12 of the TCP header: 0x50 gives 20 and 0x80
// gives 32. The packet must already be known to be TCP.
unsigned tcp_hl(const Bytes& ip) { return (ip.at(ip_hl(ip) + 12) >> 4) * 4; }
// Offset of the first payload byte from the start of the IP header, for example 20 + 32 = 52.
size_t tcp_payload_off(const Bytes& ip) { return ip_hl(ip) + tcp_hl(ip); }

// Reads in network byte order; at() throws std::out_of_range on a short packet instead of reading
// past it.
uint32_t get32(const Bytes& b, size_t off) {
  return (uint32_t(b.at(off)) << 24) | (b.at(off + 1) << 16) | (b.at(off + 2) << 8) | b.at(off + 3);
}
uint16_t get16(const Bytes& b, size_t off) { return uint16_t((b.at(off) << 8) | b.at(off + 1)); }
void put16(Bytes& b, size_t off, uint16_t v) {
  b.at(off) = uint8_t(v >> 8);
  b.at(off + 1) = uint8_t(v);
}
// Big-endian write done as two 16-bit halves, high half first.
void put32(Bytes& b, size_t off, uint32_t v) {
  put16(b, off, uint16_t(v >> 16));
  put16(b, off + 2, uint16_t(v));
}

// Skips packets shorter than two bare headers (40 bytes) or not protocol 6, then takes the first
// whose IP total length exceeds its header lengths. Using the total length field rather than the
// captured size keeps Ethernet padding from counting as payload.
Captured first_tcp_with_payload(const std::vector<Captured>& pkts) {
  for (const auto& c : pkts) {
    if (c.ip.size() < 40 || c.ip[9] != 6) continue;
    size_t total = get16(c.ip, 2);
    if (total > tcp_payload_off(c.ip)) return c;
  }
  throw std::runtime_error("no TCP packet with payload");
}

// 28 bytes is the smallest IP plus UDP header, and protocol 17 is UDP.
Captured first_udp(const std::vector<Captured>& pkts) {
  for (const auto& c : pkts)
    if (c.ip.size() >= 28 && c.ip[9] == 17) return c;
  throw std::runtime_error("no UDP packet");
}

// Adds big-endian 16-bit words on top of seed in a 64-bit accumulator, pads an odd last byte as
// the high half of a word, folds the carries back in until the sum fits 16 bits, and returns the
// complement. Bytes that already hold a correct checksum therefore sum to 0. Example: 0x4500 +
// 0xFFFF = 0x144FF, which folds to 0x4500 and complements to 0xBAFF.
uint16_t inet_checksum(const uint8_t* p, size_t len, uint32_t seed) {
  uint64_t sum = seed;
  for (size_t i = 0; i + 1 < len; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (len & 1) sum += p[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// Pseudo-header part of the TCP/UDP sum: the four 16-bit halves of the source and destination
// addresses (bytes 12 to 19), the protocol and the transport length. It is left unfolded because
// inet_checksum folds it with the rest.
static uint32_t pseudo_sum(const Bytes& ip, uint8_t proto, size_t len) {
  uint32_t s = 0;
  for (size_t i = 12; i < 20; i += 2) s += get16(ip, i);
  return s + proto + uint32_t(len);
}

// Each checksum field is zeroed before summing because the field lies inside the bytes it covers.
// The header sum covers hl bytes. The transport sum covers the header's total length minus hl, so
// bytes beyond the total length are left out. Protocols other than 6 and 17 get only the header
// checksum.
void fix_checksums(Bytes& ip) {
  unsigned hl = ip_hl(ip);
  put16(ip, 10, 0);
  put16(ip, 10, inet_checksum(ip.data(), hl));
  size_t total = get16(ip, 2);
  size_t len = total - hl;
  if (ip[9] == 6) {
    put16(ip, hl + 16, 0);
    put16(ip, hl + 16, inet_checksum(ip.data() + hl, len, pseudo_sum(ip, 6, len)));
  } else if (ip[9] == 17) {
    put16(ip, hl + 6, 0);
    put16(ip, hl + 6, inet_checksum(ip.data() + hl, len, pseudo_sum(ip, 17, len)));
  }
}

// A segment summed together with its stored checksum and the pseudo-header gives 0 exactly when
// the stored value is right.
bool tcp_checksum_ok(const Bytes& ip) {
  unsigned hl = ip_hl(ip);
  size_t len = get16(ip, 2) - hl;
  return inet_checksum(ip.data() + hl, len, pseudo_sum(ip, 6, len)) == 0;
}

// Header lengths grow by the option sizes, which must be multiples of 4 because ihl / 4 and thl /
// 4 truncate. For example, 4 bytes of IP options give ihl 24, so byte 0 is 0x46. The ID (0x1234),
// TTL (64) and window (64240) are fixed. Both checksum fields stay zero until fix_checksums fills
// them at the end.
Bytes make_tcp(const TcpSpec& s) {
  size_t ihl = 20 + s.ip_options.size();
  size_t thl = 20 + s.options.size();
  Bytes b(ihl + thl + s.payload.size(), 0);
  b[0] = uint8_t(0x40 | (ihl / 4));
  put16(b, 2, uint16_t(b.size()));
  put16(b, 4, 0x1234);
  // Written as given; the spec default sets only the don't-fragment bit.
  put16(b, 6, s.frag_off);
  b[8] = 64;
  b[9] = 6;
  put32(b, 12, s.saddr);
  put32(b, 16, s.daddr);
  std::copy(s.ip_options.begin(), s.ip_options.end(), b.begin() + 20);
  put16(b, ihl, s.sport);
  put16(b, ihl + 2, s.dport);
  put32(b, ihl + 4, s.seq);
  put32(b, ihl + 8, s.ack);
  b[ihl + 12] = uint8_t((thl / 4) << 4);
  b[ihl + 13] = s.flags;
  put16(b, ihl + 14, 64240);
  std::copy(s.options.begin(), s.options.end(), b.begin() + ihl + 20);
  std::copy(s.payload.begin(), s.payload.end(), b.begin() + ihl + thl);
  fix_checksums(b);
  return b;
}

// Fixed 20-byte IP header (0x45) and 8-byte UDP header whose length field covers header plus
// payload. ID and flags stay zero.
Bytes make_udp(uint32_t saddr, uint32_t daddr, uint16_t sport, uint16_t dport,
               const Bytes& payload) {
  Bytes b(28 + payload.size(), 0);
  b[0] = 0x45;
  put16(b, 2, uint16_t(b.size()));
  b[8] = 64;
  b[9] = 17;
  put32(b, 12, saddr);
  put32(b, 16, daddr);
  put16(b, 20, sport);
  put16(b, 22, dport);
  put16(b, 24, uint16_t(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), b.begin() + 28);
  fix_checksums(b);
  return b;
}

// Converts byte for byte, embedded zero bytes included.
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Two-byte big-endian value as TLS and DNS lengths and types use it; v above 0xffff is truncated.
Bytes be16(unsigned v) { return {uint8_t(v >> 8), uint8_t(v)}; }

void append(Bytes& a, const Bytes& b) { a.insert(a.end(), b.begin(), b.end()); }

// A 2-byte list length, then for each entry the name type byte, a 2-byte name length and the name.
// Example: the single entry (0, "a.example") makes a list of 1 + 2 + 9 = 12 bytes, so the data is
// 00 0c followed by it, 14 bytes.
Bytes sni_ext(const std::vector<std::pair<uint8_t, std::string>>& names) {
  Bytes list;
  for (const auto& [type, name] : names) {
    list.push_back(type);
    append(list, be16(unsigned(name.size())));
    append(list, bytes(name));
  }
  Bytes data = be16(unsigned(list.size()));
  append(data, list);
  return data;
}

// Nests three length-prefixed layers. The body holds version 3.3, 32 bytes of 0x42 as random, a
// 32-byte session id of 0x17, two cipher suites, the compression methods and the extensions block.
// The handshake header has type 1 and a 3-byte length whose top byte stays 0. The record header
// has content type 22 and version 3.1. Tests mutate bytes at fixed offsets in this layout (session
// id length at 43, cipher suites length at 76), so changing a field size moves them.
Bytes client_hello(const std::vector<std::pair<unsigned, Bytes>>& exts) {
  Bytes body = {0x03, 0x03};
  body.resize(body.size() + 32, 0x42);  // random
  body.push_back(32);                   // session id
  body.resize(body.size() + 32, 0x17);
  append(body, be16(4));
  append(body, {0x13, 0x01, 0x13, 0x02});
  // Compression methods: length 1, method 0.
  body.push_back(1);
  body.push_back(0);
  Bytes ext;
  for (const auto& [type, data] : exts) {
    append(ext, be16(type));
    append(ext, be16(unsigned(data.size())));
    append(ext, data);
  }
  append(body, be16(unsigned(ext.size())));
  append(body, ext);
  Bytes hs = {0x01, 0x00};
  append(hs, be16(unsigned(body.size())));
  append(hs, body);
  Bytes rec = {22, 0x03, 0x01};
  append(rec, be16(unsigned(hs.size())));
  append(rec, hs);
  return rec;
}

// The header has the fixed ID 0x1234, the given flags and qdcount, zero answer and authority
// counts, and an additional count of 1 only when tail is non-empty. The question follows as
// length-prefixed labels ended by a zero byte, then type and class, then tail as is. With the
// defaults, flags 0x0100 asks for recursion and the question has type 1 and class 1.
Bytes dns_message(const std::vector<std::string>& labels, unsigned flags, unsigned qdcount,
                  unsigned type, unsigned cls, const Bytes& tail) {
  Bytes m = {0x12, 0x34};
  append(m, be16(flags));
  append(m, be16(qdcount));
  append(m, be16(0));
  append(m, be16(0));
  append(m, be16(tail.empty() ? 0 : 1));
  for (const auto& l : labels) {
    m.push_back(uint8_t(l.size()));
    append(m, bytes(l));
  }
  m.push_back(0);
  append(m, be16(type));
  append(m, be16(cls));
  append(m, tail);
  return m;
}

// Writes a microsecond pcap in little-endian layout with the magic read_pcap expects: version 2.4,
// zero time zone and accuracy, snap length 65535. Records get timestamps of 1, 2, 3... seconds and
// equal captured and original lengths. The file is built in memory and written at once; a failed
// open or write throws.
void write_pcap_raw(const std::string& path, const std::vector<Bytes>& pkts) {
  std::string out;
  put_le32(out, 0xa1b2c3d4u);
  put_le16(out, 2);
  put_le16(out, 4);
  put_le32(out, 0);
  put_le32(out, 0);
  put_le32(out, 65535);
  put_le32(out, 101);  // raw IP
  uint32_t t = 1;
  for (const auto& p : pkts) {
    put_le32(out, t++);
    put_le32(out, 0);
    put_le32(out, uint32_t(p.size()));
    put_le32(out, uint32_t(p.size()));
    out.append(reinterpret_cast<const char*>(p.data()), p.size());
  }
  std::ofstream f(path, std::ios::binary);
  f.write(out.data(), std::streamsize(out.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

// Runs the script with python3 through popen, path in single quotes and stderr discarded; a
// non-zero http_port is passed as a second argument. Output is read as key=value lines, with blank
// lines separating packets. Each non-empty group becomes one map, a last group without a trailing
// blank line is kept, and lines without '=' are ignored. pclose runs when the unique_ptr leaves
// scope.
std::vector<Decoded> tshark_decode(const std::string& pcap, int http_port) {
  std::string cmd = std::string("python3 ") + WEBFENCE_ORACLE + " '" + pcap + "'";
  if (http_port) cmd += " " + std::to_string(http_port);
  cmd += " 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> f(popen(cmd.c_str(), "r"), pclose);
  if (!f) throw std::runtime_error("cannot run the oracle");
  std::vector<Decoded> out;
  Decoded cur;
  char line[4096];
  while (fgets(line, sizeof line, f.get())) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    if (s.empty()) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
      continue;
    }
    auto eq = s.find('=');
    if (eq != std::string::npos) cur[s.substr(0, eq)] = s.substr(eq + 1);
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// mkdtemp replaces the trailing XXXXXX in place, which is why the template is a mutable
// std::string and path is assigned from it afterwards.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "webfence-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

// The error_code overload keeps remove_all from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace wf
