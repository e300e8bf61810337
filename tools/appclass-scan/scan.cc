/*
 * Turns capture files into per-connection flows and runs the matcher on them. read_capture
 * validates and opens the file with libpcap and hands each record to FlowTable::packet. packet
 * decodes the frame and finds the flow by a key with both endpoints in a fixed order, so both
 * directions share one entry. It counts packets and bytes per direction and passes TCP and UDP
 * payloads to dpi_match until the flow's result is non-zero. flows_ keeps flows in order of first
 * appearance, and index_ maps each key to its position there.
 */
#include "scan.h"

#include <pcap/pcap.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "library.h"

namespace scan {

namespace {

// Reads 4 bytes as a big-endian value: 192, 168, 1, 10 gives 0xC0A8010A.
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Compares all 16 address bytes, then the port. IPv4 addresses have equal zero tails, so only
// their first 4 bytes decide.
bool endpoint_less(const Endpoint &a, const Endpoint &b) {
  int c = memcmp(a.addr.data(), b.addr.data(), a.addr.size());
  return c < 0 || (c == 0 && a.port < b.port);
}

constexpr uint8_t kTcpSyn = 0x02, kTcpAck = 0x10;

}  // namespace

// Packs both ports, the family and the protocol into one word and multiplies it. Each 8-byte half
// of both addresses is then mixed in, and the result is folded with a final shift.
size_t FlowTable::KeyHash::operator()(const Key &k) const {
  uint64_t words[4];
  memcpy(words, k.lo.addr.data(), 16);
  memcpy(words + 2, k.hi.addr.data(), 16);
  uint64_t h = (static_cast<uint64_t>(k.lo.port) << 32 | static_cast<uint64_t>(k.hi.port) << 16 |
                static_cast<uint64_t>(k.family) << 8 | k.l4proto) *
               0x9E3779B97F4A7C15ULL;
  for (uint64_t w : words) h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
  return static_cast<size_t>(h ^ (h >> 29));
}

// Releases each flow's matcher state with the same allocator used while matching.
FlowTable::~FlowTable() {
  for (Flow &f : flows_) dpi_flow_release(&f.state, &heap_alloc());
}

void FlowTable::packet(int link_type, const uint8_t *data, size_t caplen, size_t wire_len,
                       double ts) {
  // Counted before decoding, so frames that are not IP, fragments and cut-short frames are all
  // included in the totals.
  counters_.packets++;
  counters_.bytes += wire_len;
  Frame fr;
  switch (decode_frame(link_type, data, caplen, &fr)) {
    case FrameResult::kTransport:
      break;
    case FrameResult::kNotIp:
      counters_.not_ip++;
      return;
    case FrameResult::kFragment:
      counters_.fragments++;
      return;
    case FrameResult::kTruncated:
      counters_.truncated++;
      return;
  }
  Endpoint src{fr.src, fr.sport}, dst{fr.dst, fr.dport};
  const bool src_low = endpoint_less(src, dst);
  Key key{fr.family, fr.l4proto, src_low ? src : dst, src_low ? dst : src};
  // The new flow's index is flows_.size(), which is exactly where the push_back below places it,
  // so those two steps must stay together and in this order.
  auto [it, fresh] = index_.try_emplace(key, static_cast<uint32_t>(flows_.size()));
  if (fresh) {
    Flow f;
    f.family = fr.family;
    f.l4proto = fr.l4proto;
    // A connection first seen by the server's SYN-ACK was opened by the other side.
    const bool answer = fr.l4proto == 6 && (fr.tcp_flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck);
    // Without a SYN-ACK, the sender of the flow's first packet is taken as the client; this is
    // always the case for UDP.
    f.client = answer ? dst : src;
    f.server = answer ? src : dst;
    f.first_seen = ts;
    flows_.push_back(f);
  }
  Flow &f = flows_[it->second];
  // Direction 0 is client to server.
  const uint8_t dir = src == f.client ? 0 : 1;
  f.packets[dir]++;
  f.bytes[dir] += wire_len;
  f.last_seen = ts;
  // Decided flows and flows that are neither TCP nor UDP still have their counters updated, but
  // they never reach the matcher.
  if (f.result != 0 || (fr.l4proto != 6 && fr.l4proto != 17)) return;

  // IPv4 addresses go in as host-order integers. IPv6 addresses are pointers into fr, which lives
  // until dpi_match returns.
  dpi_pkt p{};
  p.data = fr.payload;
  p.len = fr.payload_len;
  p.l4proto = fr.l4proto;
  p.dir = dir;
  p.family = fr.family;
  p.sport = fr.sport;
  p.dport = fr.dport;
  if (fr.family == 4) {
    p.saddr4 = be32(fr.src.data());
    p.daddr4 = be32(fr.dst.data());
  } else {
    p.saddr6 = fr.src.data();
    p.daddr6 = fr.dst.data();
  }
  f.result = dpi_match(main_, custom_, &f.state, &p, &f.verdict, &heap_alloc());
  // Nothing more will be asked of this flow: give back what it may hold.
  if (f.result != 0) dpi_flow_release(&f.state, &heap_alloc());
}

namespace {

struct PcapCloser {
  void operator()(pcap_t *p) const { pcap_close(p); }
};

const char *link_name(int link_type) {
  const char *n = pcap_datalink_val_to_name(link_type);
  return n != nullptr ? n : "unknown";
}

}  // namespace

// Takes ownership of fp: it is closed here on the early errors, and otherwise through pcap_close
// when pc goes out of scope. Only regular files give a size, so for a pipe total stays 0.
ReadResult read_capture(FILE *fp, const std::string &name, FlowTable *table,
                        const ProgressFn &progress) {
  ReadResult r;
  uint64_t total = 0;
  struct stat st{};
  if (fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode)) total = static_cast<uint64_t>(st.st_size);
  // Smaller than the smallest file header (pcap: 24 bytes): say so plainly.
  if (S_ISREG(st.st_mode) && total < 24) {
    fclose(fp);
    r.status = ReadStatus::kNotCapture;
    r.error = name + ": too short to be a pcap or pcapng capture (" + std::to_string(total) +
              " bytes)";
    return r;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  std::unique_ptr<pcap_t, PcapCloser> pc(
      pcap_fopen_offline_with_tstamp_precision(fp, PCAP_TSTAMP_PRECISION_MICRO, errbuf));
  if (!pc) {
    // pcap_fopen_offline does not close the stream when it fails.
    fclose(fp);
    r.status = ReadStatus::kNotCapture;
    r.error = name + ": not a readable pcap or pcapng capture (" + errbuf + ")";
    return r;
  }
  // An unsupported link type returns with the table still empty.
  r.link_type = pcap_datalink(pc.get());
  if (!link_type_supported(r.link_type)) {
    r.status = ReadStatus::kUnsupportedLink;
    r.error = name + ": link type " + std::to_string(r.link_type) + " (" + link_name(r.link_type) +
              ") is not supported; supported: Ethernet, Linux cooked (v1, v2), raw IP, loopback";
    return r;
  }
  // The underlying stream gives the read position for progress.
  FILE *stream = pcap_file(pc.get());
  pcap_pkthdr *hdr;
  const u_char *data;
  uint64_t n = 0;
  int rc;
  // pcap_next_ex returns 1 for each record and -2 at end of file. It returns -1 on a read or
  // format error, which stops the loop with the earlier packets already in the table.
  while ((rc = pcap_next_ex(pc.get(), &hdr, &data)) == 1) {
    // Because micro precision was requested when opening, tv_usec is in microseconds even for
    // nanosecond captures.
    const double ts = static_cast<double>(hdr->ts.tv_sec) + hdr->ts.tv_usec / 1e6;
    table->packet(r.link_type, data, hdr->caplen, hdr->len, ts);
    // Called every 65536 packets, at n = 65536, 131072 and so on.
    if (progress && (++n & 0xFFFF) == 0 && stream != nullptr)
      progress(static_cast<uint64_t>(ftello(stream)), total);
  }
  // A final call always reports (total, total); for a stream of unknown size this is (0, 0).
  if (progress) progress(total, total);
  if (rc == -1) {
    r.status = ReadStatus::kDamaged;
    // The message gives the number of packets read before the failure.
    r.error = name + ": capture damaged after packet " + std::to_string(table->counters().packets) +
              " (" + pcap_geterr(pc.get()) + "); the packets before it are reported";
  }
  return r;
}

ReadResult read_capture(const std::string &path, FlowTable *table, const ProgressFn &progress) {
  FILE *fp = fopen(path.c_str(), "rb");
  if (fp == nullptr) {
    ReadResult r;
    r.status = ReadStatus::kOpenFailed;
    r.error = "cannot open capture " + path + ": " + strerror(errno);
    return r;
  }
  struct stat st{};
  // fopen can succeed on a directory, so fstat catches it here, before libpcap sees it.
  if (fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(fp);
    ReadResult r;
    r.status = ReadStatus::kOpenFailed;
    r.error = "cannot read capture " + path + ": it is a directory";
    return r;
  }
  return read_capture(fp, path, table, progress);
}

}  // namespace scan
