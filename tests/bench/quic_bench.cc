// Per-packet cost of reading a QUIC client Initial packet, against one
// AES-128-GCM decrypt of the same bytes, measured in one run.
//
// The packet is the example client Initial (1200 bytes, one ClientHello
// in one CRYPTO frame).  Rows:
//   new connection  the reader on a fresh state: key derivation (five
//                   HMAC-SHA256), header protection, decrypt, frames, name
//   through matcher dpi_match on a new flow with a kind-8 table: the above
//                   plus the state's allocation and the name lookup
//   keys held       the same connection's next packet (keys derived once)
// The baseline decrypts the same ciphertext with the known key and nonce
// through the same OpenSSL contexts.  Ratios are medians of rounds that
// alternate baseline and job, in the thread's CPU time.
#include <algorithm>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "bench_clock.h"
#include "dpi_msg_builder.h"
#include "quic.h"
#include "quic_crypto_evp.h"
#include "quic_test_support.h"

namespace {

struct Row {
  const char *name;
  std::function<void()> fn;
  std::vector<double> ratios, ns;
};

// Rounds alternate the baseline and each job, so that a ratio compares
// times taken moments apart; the median ratio of the rounds is printed.
void measure(const std::function<void()> &base, std::vector<Row> &rows, std::vector<double> &base_ns) {
  base();
  for (auto &r : rows) r.fn();
  for (int round = 0; round < 9; ++round) {
    const double b = bench::cpu_time_per_call(base, 0.05);
    base_ns.push_back(b * 1e9);
    for (auto &r : rows) {
      const double t = bench::cpu_time_per_call(r.fn, 0.05);
      r.ns.push_back(t * 1e9);
      r.ratios.push_back(t / b);
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void *m_alloc(void *, unsigned long n) { return std::malloc(n); }
void m_free(void *, void *p) { std::free(p); }

}  // namespace

int main() {
  dpi_quic_evp *evp = dpi_quic_evp_new();
  if (!evp) return 1;
  const dpi_quic_crypto *ops = dpi_quic_evp_ops(evp);

  quic_gen::Initial in;
  in.dcid = quic_gen::from_hex("8394c8f03e515708");
  in.pn = 2;
  in.frames = quic_gen::rfc_crypto_frame();
  in.pad_to = 1200;
  const quic_gen::Bytes pkt = quic_gen::protect(in);
  const quic_gen::Keys k = quic_gen::client_initial_keys(1, in.dcid);
  const uint32_t aad_len = 22, ct_len = static_cast<uint32_t>(pkt.size()) - aad_len - 16;

  // the header as it reads unprotected, for the baseline
  quic_gen::Bytes plain_hdr = quic_gen::from_hex("c300000001088394c8f03e5157080000449e00000002");
  uint8_t nonce[12];
  std::memcpy(nonce, k.iv.data(), 12);
  nonce[11] ^= 2;

  auto st = std::make_unique<dpi_quic_state>();
  std::vector<uint8_t> buf(pkt.size());
  int bad = 0;
  const __u8 *name = nullptr;
  __u32 nlen = 0;

  auto gcm = [&] {
    std::memcpy(buf.data(), plain_hdr.data(), aad_len);
    std::memcpy(buf.data() + aad_len, pkt.data() + aad_len, pkt.size() - aad_len);
    bad += ops->aes128_gcm_open(ops->ctx, k.key.data(), nonce, buf.data(), aad_len, ct_len) != 0;
  };
  auto fresh = [&] {
    std::memset(st.get(), 0, sizeof(*st) - sizeof(st->work));
    bad += dpi_quic_read(ops, st.get(), pkt.data(), static_cast<__u32>(pkt.size()), &name, &nlen) != 1;
  };
  std::memset(st.get(), 0, sizeof(*st));
  bad += dpi_quic_read(ops, st.get(), pkt.data(), static_cast<__u32>(pkt.size()), &name, &nlen) != 1;
  auto held = [&] {
    // the same packet again: the hello is rebuilt from its frame
    st->filled = 0;
    std::memset(st->have, 0, sizeof(st->have));
    st->have_pn = 0;
    bad += dpi_quic_read(ops, st.get(), pkt.data(), static_cast<__u32>(pkt.size()), &name, &nlen) != 1;
  };

  dpi_alloc a{m_alloc, m_free, nullptr};
  dpi_set *s = dpi_set_new(&a, nullptr);
  dpi_set_quic(s, ops);
  dpi_fuzz::Msg m(8, 7);
  m.header(1, "example.com");
  bad += dpi_set_add(s, m.data(), DIP_PATTERN_MSG_LEN) != 0;
  dpi_table *t = dpi_compile(s);
  dpi_set_free(s);
  dpi_pkt p{};
  p.data = pkt.data();
  p.len = static_cast<__u32>(pkt.size());
  p.l4proto = 17;
  p.family = 4;
  p.sport = 50000;
  p.dport = 443;
  auto matched = [&] {
    dpi_flow f{};
    dpi_verdict v{};
    bad += dpi_match(t, nullptr, &f, &p, &v, &a) != 1 || v.appid != 7;
    dpi_flow_release(&f, &a);
  };
  std::vector<Row> rows = {{"reader, new connection", fresh, {}, {}},
                           {"dpi_match, new connection", matched, {}, {}},
                           {"reader, keys held", held, {}, {}}};
  std::vector<double> base_ns;
  measure(gcm, rows, base_ns);
  dpi_table_free(t);
  dpi_quic_evp_free(evp);
  if (bad) {
    std::printf("quic_bench: %d reads failed\n", bad);
    return 1;
  }
  std::printf("QUIC client Initial, 1200 bytes (OpenSSL ciphers; thread CPU time, 9 rounds)\n");
  std::printf("%-34s %10s %8s %15s\n", "", "ns/packet", "ratio", "ratio range");
  std::printf("%-34s %10.0f %8s\n", "one AES-128-GCM decrypt (baseline)", median(base_ns), "1.00");
  for (const auto &r : rows) {
    auto mm = std::minmax_element(r.ratios.begin(), r.ratios.end());
    std::printf("%-34s %10.0f %8.2f %7.2f-%-7.2f\n", r.name, median(r.ns), median(r.ratios), *mm.first,
                *mm.second);
  }
  std::printf("state per connection while reading: %zu bytes\n", sizeof(dpi_quic_state));
  return 0;
}
