// Per-packet cost of the matcher with 10, 100, 1,000 and 10,000 host
// patterns, and the table memory per pattern, all measured in one run.
//
// Half of the patterns are HTTP Host patterns (kind 1), half TLS server
// names (kind 8).  Each round feeds 512 packets, each on a new connection:
// HTTP requests and ClientHellos, half naming a host of the table (spread
// over all of it), half a host it does not have.  Every name has the same
// length whatever the table size, so the readers do the same work and
// only the lookups see the bigger table.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_clock.h"
#include "dpi_msg_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string host(char tag, unsigned i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c%05u.svc.example.net", tag, i);
  return buf;
}

Bytes http_request(const std::string &h) {
  std::string s = "GET /static/app.js HTTP/1.1\r\nHost: " + h +
                  "\r\nUser-Agent: bench/1.0\r\nAccept: */*\r\n\r\n";
  return Bytes(s.begin(), s.end());
}

// A TLS record holding a ClientHello with the server name h.
Bytes client_hello(const std::string &h) {
  Bytes ext = {0, 0};  // server_name
  uint16_t list = static_cast<uint16_t>(h.size() + 3);
  uint16_t elen = static_cast<uint16_t>(list + 2);
  ext.insert(ext.end(), {static_cast<uint8_t>(elen >> 8), static_cast<uint8_t>(elen),
                         static_cast<uint8_t>(list >> 8), static_cast<uint8_t>(list), 0,
                         static_cast<uint8_t>(h.size() >> 8), static_cast<uint8_t>(h.size())});
  ext.insert(ext.end(), h.begin(), h.end());
  ext.insert(ext.end(), {0x00, 0x2b, 0, 3, 2, 3, 4});  // supported_versions
  Bytes body = {3, 3};
  body.insert(body.end(), 32, 0x5a);
  body.insert(body.end(), {0, 0, 4, 0x13, 0x01, 0x13, 0x02, 1, 0});
  body.push_back(static_cast<uint8_t>(ext.size() >> 8));
  body.push_back(static_cast<uint8_t>(ext.size()));
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes hs = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  Bytes rec = {0x16, 3, 1, static_cast<uint8_t>(hs.size() >> 8), static_cast<uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

struct Result {
  double per_packet;
  uint64_t table_bytes;
  unsigned hits;
};

// A table of n patterns, pattern i made by make(i); its stats in *st.
template <class Make>
dpi_table *compile_patterns(unsigned n, dpi_alloc &a, Make make, dpi_stats *st) {
  dpi_set *s = dpi_set_new(&a, nullptr);
  for (unsigned i = 0; i < n; i++) {
    dpi_fuzz::Msg m = make(i);
    if (dpi_set_add(s, m.data(), DIP_PATTERN_MSG_LEN)) std::abort();
  }
  dpi_table *t = dpi_compile(s);
  dpi_set_free(s);
  if (!t) std::abort();
  *st = dpi_stats{};
  dpi_table_stats(t, st);
  return t;
}

Result run(unsigned n, dpi_alloc &a) {
  dpi_stats st;
  dpi_table *t = compile_patterns(
      n, a,
      [](unsigned i) {
        dpi_fuzz::Msg m(i % 2 ? 8 : 1, static_cast<int>(100 + i));
        m.header(1, host('h', i));
        return m;
      },
      &st);

  std::vector<Bytes> payloads;
  std::vector<uint16_t> ports;
  for (unsigned k = 0; k < 512; k++) {
    unsigned i = (k * 7919u) % n;  // spread over the whole table
    bool hit = k % 2 == 0;
    std::string h = host(hit ? 'h' : 'm', i);
    bool tls = hit ? i % 2 : k % 4 == 1;
    payloads.push_back(tls ? client_hello(h) : http_request(h));
    ports.push_back(tls ? 443 : 80);
  }
  unsigned hits = 0;
  auto feed = [&](unsigned *count) {
    for (size_t k = 0; k < payloads.size(); k++) {
      dpi_flow f{};
      dpi_verdict v{};
      dpi_pkt p{};
      p.data = payloads[k].data();
      p.len = static_cast<uint32_t>(payloads[k].size());
      p.l4proto = 6;
      p.family = 4;
      p.sport = 40000;
      p.dport = ports[k];
      if (dpi_match(t, nullptr, &f, &p, &v, &a) == 1 && count) ++*count;
    }
  };
  feed(&hits);
  double per_round = bench::best_time_per_call([&] { feed(nullptr); }, 0.2);
  dpi_table_free(t);
  return {per_round / static_cast<double>(payloads.size()), st.table_bytes, hits};
}

// Table memory of header-string patterns, which live in the automaton:
// n URL patterns of 24 characters each.
uint64_t url_table_bytes(unsigned n, dpi_alloc &a) {
  dpi_stats st;
  dpi_table *t = compile_patterns(
      n, a,
      [](unsigned i) {
        char url[64];
        std::snprintf(url, sizeof url, "/api/v%u/items/%05u/list", i % 7, i);
        dpi_fuzz::Msg m(1, static_cast<int>(100 + i));
        m.header(0, url);
        return m;
      },
      &st);
  dpi_table_free(t);
  return st.table_bytes;
}

}  // namespace

int main() {
  dpi_alloc a = dpi_fuzz::malloc_alloc();
  const unsigned sizes[] = {10, 100, 1000, 10000};
  Result r[4];
  std::printf("%-10s %14s %14s %16s %10s\n", "patterns", "ns/packet", "table bytes",
              "bytes/pattern", "hits/512");
  for (int i = 0; i < 4; i++) {
    r[i] = run(sizes[i], a);
    std::printf("%-10u %14.1f %14llu %16.1f %10u\n", sizes[i], r[i].per_packet * 1e9,
                static_cast<unsigned long long>(r[i].table_bytes),
                static_cast<double>(r[i].table_bytes) / sizes[i], r[i].hits);
  }
  std::printf("\nper-packet cost, 10000 patterns over 10: %.2f x (goal: at most 1.5)\n",
              r[3].per_packet / r[0].per_packet);
  std::printf("memory per added pattern, 10 -> 10000: %.1f bytes\n",
              static_cast<double>(r[3].table_bytes - r[0].table_bytes) / (10000 - 10));
  for (unsigned n : {100u, 1000u}) {
    uint64_t b = url_table_bytes(n, a);
    std::printf("url patterns: %u take %llu table bytes, %.0f per pattern\n", n,
                static_cast<unsigned long long>(b), static_cast<double>(b) / n);
  }
  return 0;
}
