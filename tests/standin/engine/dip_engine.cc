// Stand-in for the in-kernel inspection engine: the least that the daemon
// relies on.  It receives every message the daemon sends (through the
// netlink redirect library), logs it byte for byte with its destination and
// bound pid, keeps the loaded patterns, and during a replay answers each
// packet message with a type-7 report.
//
// Report rule (documented in README.md): mark = the application id (`mark`)
// of the first loaded pattern whose destination port range holds the
// packet's destination port and whose protocol is 0 or the packet's; 0 when
// none does.  ct_mark = mark, num = running packet number from 1, len =
// pkt_len, addr_a/port_a = source, addr_b/port_b = destination.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dip_msg.h"
#include "redirect_envelope.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) {
  g_stop = 1;
}

struct LoadedPattern {
  int32_t protocol;
  int32_t dport_start;
  int32_t dport_end;
  int32_t mark;
};

struct Options {
  std::string socket_path;
  std::string log_path;
  bool report = false;
  int report_len = DIP_REPORT_MIN_LEN;
  bool noise = false;
};

void usage(const char *prog) {
  fprintf(stderr,
          "usage: %s --socket PATH --log FILE [--report] [--report-len N] [--noise]\n"
          "  --report       answer every packet message with a type-7 report\n"
          "  --report-len N send reports of N bytes (default 68)\n"
          "  --noise        send a type-5 message before every report\n",
          prog);
}

bool parse(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--socket" && i + 1 < argc) {
      o->socket_path = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      o->log_path = argv[++i];
    } else if (a == "--report") {
      o->report = true;
    } else if (a == "--report-len" && i + 1 < argc) {
      o->report_len = atoi(argv[++i]);
    } else if (a == "--noise") {
      o->noise = true;
    } else {
      return false;
    }
  }
  return !o->socket_path.empty() && !o->log_path.empty() && o->report_len >= DIP_HDR_LEN &&
         o->report_len <= 4096;
}

uint32_t be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// A local datagram queue holds only a few messages where a netlink socket
// holds thousands, so a full queue gets a short grace period; after that the
// report is dropped, as the kernel drops what a socket has no room for, and
// the engine never stalls on a daemon that stopped reading.
void send_or_drop(int fd, const sockaddr_un &client, const void *buf, size_t len) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    if (sendto(fd, buf, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&client),
               sizeof(client)) >= 0 ||
        (errno != EAGAIN && errno != EWOULDBLOCK))
      return;
    usleep(1000);
  }
}

void send_report(int fd, const sockaddr_un &client, const Options &o, const dip_packet_msg &pkt,
                 uint32_t num, const std::vector<LoadedPattern> &patterns) {
  dip_report_msg r{};
  const unsigned char *ip = pkt.pkt_data;
  uint32_t len = pkt.pkt_len > DIP_PACKET_DATA_MAX ? DIP_PACKET_DATA_MAX : pkt.pkt_len;
  if (len >= 20) {
    r.addr_a = be32(ip + 12);
    r.addr_b = be32(ip + 16);
    r.pro = ip[9];
    uint32_t ihl = (ip[0] & 0x0f) * 4u;
    if (ihl >= 20 && len >= ihl + 4) {
      r.port_a = (uint32_t{ip[ihl]} << 8) | ip[ihl + 1];
      r.port_b = (uint32_t{ip[ihl + 2]} << 8) | ip[ihl + 3];
    }
  }
  r.num = num;
  r.len = pkt.pkt_len;
  for (const LoadedPattern &p : patterns) {
    if ((p.protocol == 0 || static_cast<uint32_t>(p.protocol) == r.pro) &&
        static_cast<int64_t>(r.port_b) >= p.dport_start &&
        static_cast<int64_t>(r.port_b) <= p.dport_end) {
      r.mark = static_cast<uint32_t>(p.mark);
      break;
    }
  }
  r.ct_mark = r.mark;

  unsigned char buf[4096] = {};
  memcpy(buf, &r, sizeof(r) < static_cast<size_t>(o.report_len) ? sizeof(r) : o.report_len);
  nlmsghdr h{};
  if (o.noise) {
    h.nlmsg_len = DIP_HDR_LEN + 52;
    h.nlmsg_type = DIP_MSG_CUSTOM_END;
    unsigned char other[DIP_HDR_LEN + 52] = {};
    memcpy(other, &h, sizeof(h));
    memcpy(other + sizeof(h), buf + sizeof(h), sizeof(other) - sizeof(h));
    send_or_drop(fd, client, other, sizeof(other));
  }
  h.nlmsg_len = static_cast<uint32_t>(o.report_len);
  h.nlmsg_type = DIP_MSG_REGISTER;
  h.nlmsg_seq = num;
  memcpy(buf, &h, sizeof(h));
  send_or_drop(fd, client, buf, static_cast<size_t>(o.report_len));
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    usage(argv[0]);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop;  // no SA_RESTART: a stop request ends recvfrom
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  FILE *log = fopen(o.log_path.c_str(), "wb");
  if (!log) {
    perror(o.log_path.c_str());
    return 1;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  if (fd < 0 || o.socket_path.size() >= sizeof(self.sun_path)) {
    fprintf(stderr, "cannot open engine socket %s\n", o.socket_path.c_str());
    return 1;
  }
  int rcvbuf = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  memcpy(self.sun_path, o.socket_path.c_str(), o.socket_path.size() + 1);
  unlink(self.sun_path);
  if (bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(self)) < 0) {
    perror("bind");
    return 1;
  }

  std::vector<LoadedPattern> patterns;
  sockaddr_un client{};
  bool registered = false;
  uint32_t packets = 0;
  static unsigned char buf[sizeof(dipstandin::Envelope) + 65536];
  while (!g_stop) {
    sockaddr_un src{};
    socklen_t src_len = sizeof(src);
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&src), &src_len);
    if (n < static_cast<ssize_t>(sizeof(dipstandin::Envelope))) continue;
    if (memcmp(buf, dipstandin::kEnvelopeMagic, 4) != 0) continue;
    uint32_t rec_len = static_cast<uint32_t>(n);
    fwrite(&rec_len, sizeof(rec_len), 1, log);
    fwrite(buf, 1, static_cast<size_t>(n), log);
    fflush(log);

    const unsigned char *msg = buf + sizeof(dipstandin::Envelope);
    size_t msg_len = static_cast<size_t>(n) - sizeof(dipstandin::Envelope);
    if (msg_len < sizeof(nlmsghdr)) continue;
    nlmsghdr h;
    memcpy(&h, msg, sizeof(h));
    switch (h.nlmsg_type) {
      case DIP_MSG_REGISTER:
        client = src;
        registered = true;
        break;
      case DIP_MSG_LOAD_BEGIN:
        patterns.clear();
        packets = 0;
        break;
      case DIP_MSG_PATTERN:
        if (msg_len >= sizeof(dip_pattern_msg)) {
          dip_pattern_msg p;
          memcpy(&p, msg, sizeof(p));
          patterns.push_back({p.protocol, p.dport_start, p.dport_end, p.mark});
        }
        break;
      case DIP_MSG_PACKET:
        if (o.report && registered && msg_len >= sizeof(dip_packet_msg)) {
          dip_packet_msg pkt;
          memcpy(&pkt, msg, sizeof(pkt));
          send_report(fd, client, o, pkt, ++packets, patterns);
        }
        break;
      default:
        break;
    }
  }
  fclose(log);
  close(fd);
  unlink(o.socket_path.c_str());
  return 0;
}
