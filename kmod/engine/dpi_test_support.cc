/*
 * Builds the inputs of the matcher tests. Pattern text goes through the daemon's parser, run
 * inside a library test fixture, to become pattern messages. compile() enters those messages into
 * a set and compiles them with an allocator that counts live blocks and can fail a chosen call.
 * read_capture() turns an Ethernet pcap into transport payloads, each with its direction in its
 * connection, and a Packet's pkt() view points into the Packet's own bytes, so the Packet must
 * outlive that view.
 */
#include "dpi_test_support.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cstdlib>
#include <map>
#include <tuple>

#include "library/library_test_support.h"
#include "library/pattern_parser.h"
#include "protect/test_support.h"

namespace dpi_test {

namespace {

// The daemon's channel recorder with a load list that allows every id.
class DaemonParser : public library_test::EngineTest {
 public:
  void TestBody() override {}
  std::vector<Bytes> run(const std::string &path, int mode) {
    // SetUp and TearDown are called by hand because no test runner drives this object. The
    // parser's printed output is captured and thrown away.
    SetUp();
    testing::internal::CaptureStdout();
    parse_file(path.c_str(), mode);
    testing::internal::GetCapturedStdout();
    std::vector<Bytes> out;
    for (const auto &m : engine.patterns()) out.emplace_back(m.begin(), m.end());
    TearDown();
    return out;
  }
};

}  // namespace

void set_i32(Bytes &msg, size_t off, int32_t v) {
  memcpy(msg.data() + off, &v, sizeof(v));
}
int32_t get_i32(const Bytes &msg, size_t off) {
  int32_t v;
  memcpy(&v, msg.data() + off, sizeof(v));
  return v;
}

// Parsed in mode 1, the block must give exactly one message. If it gives none, a zero-filled
// message of the full length is returned so that callers can still set fields in it.
Bytes Messages::block(int kind, const std::string &text) {
  protect_test::ScratchDir dir;
  std::string path = dir.write("block.pat", "begin\n" + text + "\nend\n");
  DaemonParser parser;
  std::vector<Bytes> msgs = parser.run(path, 1);
  EXPECT_EQ(msgs.size(), 1u) << text;
  if (msgs.empty()) return Bytes(DIP_PATTERN_MSG_LEN, 0);
  set_i32(msgs[0], offsetof(dip_pattern_msg, kind), kind);
  return msgs[0];
}

std::vector<Bytes> Messages::library(const std::string &path, int mode) {
  protect_test::ScratchDir dir;
  std::string file = path;
  // Mode 0 input is first wrapped by make_container, while other modes parse the file as it is.
  if (mode == 0)
    file = protect_test::make_container(dir, "pattern.pat", protect_test::read_file(path));
  DaemonParser parser;
  return parser.run(file, mode);
}

CountingAlloc::CountingAlloc() {
  a.ctx = this;
  // The lambdas capture nothing, so they convert to the plain function pointers of dpi_alloc. ctx
  // carries this, so the object must not be copied or moved once built. With fail_at = 3 the third
  // call returns null and later calls succeed, because calls has then passed 3.
  a.alloc = [](void *ctx, unsigned long size) -> void * {
    auto *self = static_cast<CountingAlloc *>(ctx);
    if (self->fail_at && ++self->calls == self->fail_at) return nullptr;
    void *p = malloc(size);
    if (p) self->live++;
    return p;
  };
  a.free = [](void *ctx, void *p) {
    static_cast<CountingAlloc *>(ctx)->live--;
    free(p);
  };
}

TablePtr compile(CountingAlloc &al, const std::vector<Bytes> &msgs, const dpi_quic_crypto *quic) {
  dpi_set *s = dpi_set_new(&al.a, nullptr);
  EXPECT_NE(s, nullptr);
  dpi_set_quic(s, quic);
  for (const auto &m : msgs) EXPECT_EQ(dpi_set_add(s, m.data(), m.size()), 0);
  // The set is freed right after compiling. The table is handed back in a TablePtr, which releases
  // it with dpi_table_free.
  TablePtr t(dpi_compile(s));
  EXPECT_NE(t, nullptr);
  dpi_set_free(s);
  return t;
}

dpi_pkt Packet::pkt() const {
  dpi_pkt p{};
  p.data = data.data();
  p.len = static_cast<uint32_t>(data.size());
  p.l4proto = l4proto;
  p.dir = dir;
  p.family = family;
  p.sport = sport;
  p.dport = dport;
  p.saddr4 = saddr4;
  p.daddr4 = daddr4;
  p.saddr6 = saddr6;
  p.daddr6 = daddr6;
  return p;
}

std::string fixture(const std::string &rel) {
  return std::string(FIXTURE_DIR) + "/" + rel;
}

std::vector<Packet> read_capture(const std::string &path) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t *pc = pcap_open_offline(path.c_str(), err);
  EXPECT_NE(pc, nullptr) << path << ": " << err;
  std::vector<Packet> out;
  if (!pc) return out;
  // originator of each connection: source of its first packet
  std::map<std::tuple<Bytes, uint16_t, Bytes, uint16_t>, bool> seen;
  pcap_pkthdr *h;
  const u_char *d;
  while (pcap_next_ex(pc, &h, &d) == 1) {
    size_t n = h->caplen;
    if (n < 14) continue;
    uint16_t et = static_cast<uint16_t>(d[12] << 8 | d[13]);
    size_t off = 14;
    Packet p;
    Bytes src, dst;
    size_t l4;
    if (et == 0x0800 && n >= off + 20) {
      const u_char *ip = d + off;
      size_t ihl = (ip[0] & 15u) * 4u;
      size_t tot = static_cast<size_t>(ip[2] << 8 | ip[3]);
      // Ethernet pads short frames, so the capture is cut to the IP total length. For example, a
      // 40-byte IPv4 packet in a 60-byte frame leaves n = 54.
      if (off + tot < n) n = off + tot;
      p.family = 4;
      p.l4proto = ip[9];
      uint32_t a;
      memcpy(&a, ip + 12, 4);
      p.saddr4 = ntohl(a);
      memcpy(&a, ip + 16, 4);
      p.daddr4 = ntohl(a);
      src.assign(ip + 12, ip + 16);
      dst.assign(ip + 16, ip + 20);
      l4 = off + ihl;
    } else if (et == 0x86dd && n >= off + 40) {
      const u_char *ip = d + off;
      p.family = 6;
      p.l4proto = ip[6];
      memcpy(p.saddr6, ip + 8, 16);
      memcpy(p.daddr6, ip + 24, 16);
      src.assign(ip + 8, ip + 24);
      dst.assign(ip + 24, ip + 40);
      l4 = off + 40;
    } else {
      continue;
    }
    size_t hl;
    if (p.l4proto == 6 && n >= l4 + 20) {
      hl = (d[l4 + 12] >> 4) * 4u;
    } else if (p.l4proto == 17 && n >= l4 + 8) {
      hl = 8;
    } else {
      continue;
    }
    p.sport = static_cast<uint16_t>(d[l4] << 8 | d[l4 + 1]);
    p.dport = static_cast<uint16_t>(d[l4 + 2] << 8 | d[l4 + 3]);
    auto fwd = std::make_tuple(src, p.sport, dst, p.dport);
    auto rev = std::make_tuple(dst, p.dport, src, p.sport);
    // A packet whose reversed address and port tuple was seen before is a reply (1). Otherwise its
    // own tuple is recorded and it counts as the originator (0).
    if (seen.count(rev)) {
      p.dir = 1;
    } else {
      seen[fwd] = true;
      p.dir = 0;
    }
    // Packets with no payload are dropped only after the direction is fixed, so a connection's
    // first packet, such as a TCP SYN, still names the originator.
    if (n <= l4 + hl) continue;
    p.data.assign(d + l4 + hl, d + n);
    out.push_back(std::move(p));
  }
  pcap_close(pc);
  return out;
}

Packet make_packet(const Bytes &payload, uint8_t proto, uint8_t dir, uint16_t sport,
                   uint16_t dport) {
  Packet p;
  p.data = payload;
  p.l4proto = proto;
  p.dir = dir;
  p.sport = sport;
  p.dport = dport;
  p.saddr4 = 0x0A000001;
  p.daddr4 = 0x0A000002;
  return p;
}

Bytes bytes_of(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

}  // namespace dpi_test
