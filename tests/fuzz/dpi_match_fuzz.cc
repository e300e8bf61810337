// The matcher on arbitrary packets of one connection against a library
// that uses every kind of condition.  Input: a flags byte (bit 0: custom
// table too, bit 1: IPv6), then packets, each a meta byte (bit 0 UDP,
// bit 1 reply, bits 2-3 server port 80/443/53/18080) and a 2-byte length
// followed by that many payload bytes.  Results stay within -1..1, a
// verdict names a mark of the library and never changes, a given-up flow
// stays given up, the reassembly buffer stays within its bound and is
// given back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "dpi_msg_builder.h"
#include "fuzz_support.h"

namespace {

using dpi_fuzz::Msg;

// Built once per process and shared by every input. marks gathers the mark of each message added
// to either table, so a verdict from the custom table also counts as known.
struct Tables {
  // This allocator is not counted; only the per-input allocator in the target is counted, so the
  // live checks there concern only the flow's own allocations.
  dpi_alloc a = dpi_fuzz::malloc_alloc();
  dpi_table *main = nullptr, *custom = nullptr;
  std::set<uint32_t> marks;

  // Aborts if any message is rejected or the set fails to compile. The set is freed right after
  // compiling, while the table is kept and used for every later input.
  dpi_table *build(const std::vector<Msg> &msgs) {
    dpi_set *s = dpi_set_new(&a, nullptr);
    for (const Msg &m : msgs) {
      FUZZ_CHECK(dpi_set_add(s, m.data(), DIP_PATTERN_MSG_LEN) == 0);
      marks.insert(static_cast<uint32_t>(m.m.mark));
    }
    dpi_table *t = dpi_compile(s);
    FUZZ_CHECK(t != nullptr);
    dpi_set_free(s);
    return t;
  }

  Tables() {
    std::vector<Msg> m;
    m.push_back(Msg(1, 1).header(1, "example.com"));
    m.push_back(Msg(1, 2).header(1, "^www.").header(0, "^/x"));
    Msg req(1, 3);
    req.header(0, "/index").header(3, "curl");
    req.m.method = 1;
    m.push_back(req);
    Msg rep(3, 4);
    rep.header(8, "nginx");
    rep.m.content_length1 = 1024;
    m.push_back(rep);
    m.push_back(Msg(5, 5).header(10, "example.org"));
    m.push_back(Msg(8, 6).header(1, "example.net"));
    m.push_back(Msg(0, 7).bytes("\x16\x03", true).at(5, "\x01"));
    Msg end(0, 8);
    end.at(-1, "\r\n\r\n");
    end.m.dir = 2;
    m.push_back(end);
    Msg seq(0, 9);
    seq.m.protocol = 17;
    seq.m.lennum1 = 2;
    seq.m.lenseq1_start[0] = seq.m.lenseq1_start[1] = 10;
    seq.m.lenseq1_end[0] = seq.m.lenseq1_end[1] = 100;
    seq.m.lennum2 = 1;
    seq.m.lenseq2_start[0] = 10;
    seq.m.lenseq2_end[0] = 100;
    m.push_back(seq);
    Msg zero(0, 10);
    zero.m.protocol = 17;
    zero.m.zeronum = 2;
    zero.m.zeroposition[0] = 2;
    zero.m.zeroposition[1] = 3;
    zero.m.config_zeronum1 = 1;
    zero.m.config_zeronum2 = 2;
    m.push_back(zero);
    Msg port(0, 11);
    port.m.protocol = 6;
    port.m.dport_start = port.m.dport_end = 80;
    m.push_back(port);
    m.push_back(Msg(9, 12).bytes("Let's", false));
    Msg range(0, 13);
    range.m.ip_start = 0x0A000000;
    range.m.ip_end = 0x0AFFFFFF;
    range.m.len_start = 4;
    range.m.len_end = 40;
    range.m.max_pkts = 2;
    m.push_back(range.bytes("ping", false));
    Msg video(3, 14);
    video.header(6, "^video/");
    video.m.method = 11;
    m.push_back(video);
    main = build(m);
    custom = build({Msg(6, 20).header(1, "example.com"), Msg(7, 21).bytes("ABC", false)});
  }
};

// Indexed by bits 2-3 of the meta byte, e.g. meta 0x0C gives (0x0C >> 2) & 3 = 3, port 18080.
const uint16_t kPorts[4] = {80, 443, 53, 18080};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Static, so both tables are compiled on the first input only.
  static Tables tables;
  if (size < 1) return 0;
  const bool use_custom = data[0] & 1, v6 = data[0] & 2;
  static const uint8_t addr6[2][16] = {{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                                       {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
  long live = 0;
  dpi_alloc a{};
  a.ctx = &live;
  a.alloc = [](void *ctx, unsigned long sz) -> void * {
    // Every allocation the matcher makes for the flow must fit the reassembly bound.
    FUZZ_CHECK(sz <= DPI_REASM_MAX);
    void *p = std::malloc(sz);
    if (p) ++*static_cast<long *>(ctx);
    return p;
  };
  a.free = [](void *ctx, void *p) {
    --*static_cast<long *>(ctx);
    std::free(p);
  };
  dpi_flow f{};
  dpi_verdict first{};
  int last = 0;
  size_t off = 1;
  // Each packet needs its meta byte and two length bytes; a trailing header shorter than that ends
  // the loop.
  while (off + 3 <= size) {
    uint8_t meta = data[off];
    // The length is little-endian, reduced mod 2049 to at most 2048, e.g. bytes 0x01 0x09 give
    // 0x0901 = 2305, which becomes 256; it is then cut to the bytes left.
    size_t len = static_cast<size_t>(data[off + 1] | data[off + 2] << 8) % 2049;
    off += 3;
    if (len > size - off) len = size - off;
    std::vector<uint8_t> payload(data + off, data + off + len);  // exact length for ASan
    off += len;
    dpi_pkt p{};
    p.data = payload.data();
    p.len = static_cast<uint32_t>(len);
    p.l4proto = meta & 1 ? 17 : 6;
    p.dir = (meta >> 1) & 1;
    p.family = v6 ? 6 : 4;
    uint16_t server = kPorts[(meta >> 2) & 3];
    // Direction 0 goes from the client to the server; a reply swaps ports and addresses, so both
    // directions describe one connection.
    p.sport = p.dir ? server : 40000;
    p.dport = p.dir ? 40000 : server;
    p.saddr4 = p.dir ? 0x0A000001 : 0xC0A80002;
    p.daddr4 = p.dir ? 0xC0A80002 : 0x0A000001;
    p.saddr6 = addr6[p.dir];
    p.daddr6 = addr6[!p.dir];
    dpi_verdict v{};
    int r = dpi_match(tables.main, use_custom ? tables.custom : nullptr, &f, &p, &v, &a);
    FUZZ_CHECK(r >= -1 && r <= 1);
    FUZZ_CHECK(f.reasm_len <= f.reasm_want && f.reasm_want <= DPI_REASM_MAX);
    // The reassembly buffer is the only allocation the flow may hold: it exists exactly when one
    // block is live.
    FUZZ_CHECK((f.reasm != nullptr) == (live == 1));
    // Once a verdict is given, every later packet must return 1 with the same appid and pattern.
    if (last == 1) FUZZ_CHECK(r == 1 && v.appid == first.appid && v.pattern == first.pattern);
    if (last == -1) FUZZ_CHECK(r == -1);
    // Only the first verdict is checked against the library's marks and kept; later ones are
    // compared with it.
    if (r == 1 && last != 1) {
      FUZZ_CHECK(tables.marks.count(v.appid) == 1);
      first = v;
    }
    last = r;
  }
  // Releasing the flow must give back the reassembly buffer, leaving no live allocation.
  dpi_flow_release(&f, &a);
  FUZZ_CHECK(live == 0);
  return 0;
}
