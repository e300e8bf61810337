// The QUIC Initial reader: key derivation and packet protection against
// the published example values, ClientHellos split over frames and
// packets, damaged packets, and the matcher's use of it on UDP flows.
#include "quic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dpi_test_support.h"
#include "quic_crypto_evp.h"
#include "quic_test_support.h"

namespace {

using dpi_test::Bytes;
using quic_gen::from_hex;

const char kRfcDcid[] = "8394c8f03e515708";

struct EvpFree {
  void operator()(dpi_quic_evp *e) const { dpi_quic_evp_free(e); }
};

class Quic : public ::testing::Test {
 protected:
  void SetUp() override {
    evp.reset(dpi_quic_evp_new());
    ASSERT_NE(evp, nullptr);
    ops = dpi_quic_evp_ops(evp.get());
    st = std::make_unique<dpi_quic_state>();
    std::memset(st.get(), 0, sizeof(*st));
  }
  // 1/0/-1 as dpi_quic_read; name kept in found
  int read(const Bytes &d) {
    const __u8 *n = nullptr;
    __u32 nl = 0;
    int r = dpi_quic_read(ops, st.get(), d.data(), static_cast<__u32>(d.size()), &n, &nl);
    found = r == 1 ? std::string(reinterpret_cast<const char *>(n), nl) : std::string();
    return r;
  }
  std::unique_ptr<dpi_quic_evp, EvpFree> evp;
  const dpi_quic_crypto *ops = nullptr;
  std::unique_ptr<dpi_quic_state> st;
  std::string found;
};

// The ClientHello of a real TLS 1.3 client (OpenSSL through python, one TCP
// record split over two segments), without its record header.
Bytes real_hello() {
  auto pkts = dpi_test::read_capture(dpi_test::fixture("engine/tls13_split.pcap"));
  Bytes rec;
  for (const auto &p : pkts)
    if (p.dir == 0 && p.l4proto == 6) {
      rec.insert(rec.end(), p.data.begin(), p.data.end());
      if (rec.size() >= 5 && rec.size() >= 5u + ((rec[3] << 8) | rec[4])) break;
    }
  EXPECT_GE(rec.size(), 9u);
  EXPECT_EQ(rec[0], 0x16);
  size_t n = 5 + ((rec[3] << 8) | rec[4]);
  EXPECT_LE(n, rec.size());
  return Bytes(rec.begin() + 5, rec.begin() + static_cast<long>(n));
}

quic_gen::Initial initial(uint32_t version, const Bytes &frames, uint64_t pn = 0) {
  quic_gen::Initial in;
  in.version = version;
  in.dcid = from_hex("0001020304050607");
  in.scid = from_hex("a1a2a3a4");
  in.pn = pn;
  in.frames = frames;
  in.pad_to = 1200;
  return in;
}

Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- published values ---------------------------------------------------

struct KeyCase {
  const char *name;
  uint32_t version;
  const char *secret, *key, *iv, *hp;
};

TEST_F(Quic, InitialKeysOfThePublishedExamples) {
  const KeyCase cases[] = {
      {"RFC 9001 A.1", DPI_QUIC_V1,
       "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
       "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
       "9f50449e04a0e810283a1e9933adedd2"},
      {"RFC 9369 A.1", DPI_QUIC_V2,
       "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b",
       "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f",
       "45b95e15235d6f45a6b19cbcb0294ba9"},
  };
  const Bytes dcid = from_hex(kRfcDcid);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dpi_quic_keys k{};
    ASSERT_EQ(dpi_quic_initial_keys(ops, c.version, dcid.data(), 8, &k), 0);
    EXPECT_EQ(Bytes(k.secret, k.secret + 32), from_hex(c.secret));
    EXPECT_EQ(Bytes(k.key, k.key + 16), from_hex(c.key));
    EXPECT_EQ(Bytes(k.iv, k.iv + 12), from_hex(c.iv));
    EXPECT_EQ(Bytes(k.hp, k.hp + 16), from_hex(c.hp));
    // the generator derives the same through OpenSSL's own HKDF
    quic_gen::Keys g = quic_gen::client_initial_keys(c.version, dcid);
    EXPECT_EQ(g.key, from_hex(c.key));
    EXPECT_EQ(g.hp, from_hex(c.hp));
  }
  dpi_quic_keys k{};
  EXPECT_EQ(dpi_quic_initial_keys(ops, 0xff00001d, dcid.data(), 8, &k), -1);
}

struct PacketCase {
  const char *name;
  uint32_t version;
  const char *protected_header; // first byte .. packet number, protected
  const char *sample;           // first 16 bytes of ciphertext after the number
};

// The example packet rebuilt from its published plaintext (the CRYPTO frame,
// PADDING to 1162 bytes, packet number 2): its protected header and sample
// must come out as published, and the reader must get the hello back.
TEST_F(Quic, PublishedClientInitialDecryptsToItsHello) {
  const PacketCase cases[] = {
      {"RFC 9001 A.2", DPI_QUIC_V1, "c000000001088394c8f03e5157080000449e7b9aec34",
       "d1b1c98dd7689fb8ec11d242b123dc9b"},
      {"RFC 9369 A.2", DPI_QUIC_V2, "d76b3343cf088394c8f03e5157080000449ea0c95e82",
       "ffe67b6abcdb4298b485dd04de806071"},
  };
  const Bytes frame = quic_gen::rfc_crypto_frame();
  const Bytes hello(frame.begin() + 4, frame.end());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(st.get(), 0, sizeof(*st));
    quic_gen::Initial in;
    in.version = c.version;
    in.dcid = from_hex(kRfcDcid);
    in.pn = 2;
    in.frames = frame;
    in.pad_to = 1200;
    Bytes pkt = quic_gen::protect(in);
    ASSERT_EQ(pkt.size(), 1200u);
    const Bytes hdr = from_hex(c.protected_header);
    EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 22), hdr);
    EXPECT_EQ(Bytes(pkt.begin() + 22, pkt.begin() + 38), from_hex(c.sample));
    ASSERT_EQ(read(pkt), 1);
    EXPECT_EQ(found, "example.com");
    EXPECT_EQ(Bytes(st->hello, st->hello + hello.size()), hello);
    EXPECT_EQ(st->largest_pn, 2u);
  }
}

// ---- ClientHello in pieces -----------------------------------------------

TEST_F(Quic, HelloSplitOverFramesAndPackets) {
  const Bytes h = real_hello();
  ASSERT_GT(h.size(), 200u);
  const uint64_t a = 60, b = 150, n = h.size();
  using quic_gen::crypto_frames;
  struct Case {
    const char *name;
    std::vector<Bytes> frames_per_packet;
  };
  const Case cases[] = {
      {"one frame", {crypto_frames(h, 0, n)}},
      {"frames backwards in one packet",
       {cat(cat(crypto_frames(h, b, n), crypto_frames(h, a, b)), crypto_frames(h, 0, a))}},
      {"PING and ACK between", {cat(cat(cat(from_hex("01"), crypto_frames(h, a, n)),
                                        from_hex("0205000000")),
                                    crypto_frames(h, 0, a))}},
      {"ACK with ECN counts and ranges",
       {cat(from_hex("031000020101010301020300"), crypto_frames(h, 0, n))}},
      {"two packets, the later part first", {crypto_frames(h, a, n), crypto_frames(h, 0, a)}},
      {"three packets, one resent", {crypto_frames(h, 0, a), crypto_frames(h, 0, a),
                                     cat(crypto_frames(h, b, n), crypto_frames(h, a, b))}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(st.get(), 0, sizeof(*st));
    for (size_t i = 0; i < c.frames_per_packet.size(); i++) {
      Bytes pkt = quic_gen::protect(initial(DPI_QUIC_V1, c.frames_per_packet[i], i));
      int r = read(pkt);
      if (i + 1 < c.frames_per_packet.size()) {
        EXPECT_EQ(r, 0) << "packet " << i;
      } else {
        EXPECT_EQ(r, 1);
        EXPECT_EQ(found, "cdn.video.example.com");
      }
    }
  }
}

TEST_F(Quic, CoalescedPacketsInOneDatagram) {
  const Bytes h = real_hello();
  quic_gen::Initial first = initial(DPI_QUIC_V2, quic_gen::crypto_frames(h, 100, h.size()), 0);
  first.pad_to = 0;
  Bytes second = quic_gen::protect(initial(DPI_QUIC_V2, quic_gen::crypto_frames(h, 0, 100), 1));
  // a 0-RTT packet behind them is stepped over by its length
  Bytes zero_rtt = from_hex("e06b3343cf0800010203040506070400000000" "4005" "0000000000");
  EXPECT_EQ(read(cat(cat(quic_gen::protect(first), second), zero_rtt)), 1);
  EXPECT_EQ(found, "cdn.video.example.com");
}

TEST_F(Quic, KeysFollowTheConnectionIds) {
  const Bytes h = real_hello();
  // after the server's Initial the client sends to the server's ID, still
  // with the keys of its first one
  quic_gen::Initial moved = initial(DPI_QUIC_V1, quic_gen::crypto_frames(h, 80, h.size()), 1);
  moved.key_dcid = moved.dcid;
  moved.dcid = from_hex("5e5e5e5e5e5e5e5e5e5e5e");
  EXPECT_EQ(read(quic_gen::protect(initial(DPI_QUIC_V1, quic_gen::crypto_frames(h, 0, 80), 0))),
            0);
  EXPECT_EQ(read(quic_gen::protect(moved)), 1);

  // after a Retry the client sends again to the new ID, with its keys
  std::memset(st.get(), 0, sizeof(*st));
  quic_gen::Initial retried = initial(DPI_QUIC_V1, quic_gen::crypto_frames(h, 80, h.size()), 1);
  retried.dcid = from_hex("7777777777777777");
  retried.token = Bytes(120, 0x55);
  EXPECT_EQ(read(quic_gen::protect(initial(DPI_QUIC_V1, quic_gen::crypto_frames(h, 0, 80), 0))),
            0);
  EXPECT_EQ(read(quic_gen::protect(retried)), 1);
  EXPECT_EQ(found, "cdn.video.example.com");
  EXPECT_EQ(Bytes(st->dcid, st->dcid + st->dcid_len), retried.dcid);
}

// ---- real clients ----------------------------------------------------------

// ngtcp2's client (GnuTLS) to its server, captured by capture_quic.sh; the
// Retry capture has the ClientHello twice, the second to a new ID.
TEST_F(Quic, RealClientsAreNamed) {
  struct Case {
    const char *name, *capture;
    size_t hello_packet; // index of the client datagram that completes the hello
  };
  const Case cases[] = {
      {"version 1", "engine/quic_v1.pcap", 0},
      {"version 1 after a Retry", "engine/quic_retry.pcap", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto pkts = dpi_test::read_capture(dpi_test::fixture(c.capture));
    ASSERT_GE(pkts.size(), 2u);
    // the reader alone, on every client datagram
    std::memset(st.get(), 0, sizeof(*st));
    int named = 0;
    for (const auto &p : pkts)
      if (p.dir == 0 && read(p.data) == 1) {
        EXPECT_EQ(found, "quic.video.example.com");
        named++;
      }
    EXPECT_GE(named, 1);
    // through the matcher, server packets between
    dpi_test::Messages m;
    dpi_test::CountingAlloc al;
    auto t = dpi_test::compile(al, {m.block(8, "host=video.example.com\nproto=17\nmark=11")}, ops);
    const long before = al.live;
    dpi_flow f{};
    dpi_verdict v{};
    int r = 0;
    size_t at = 0;
    for (; at < pkts.size() && r == 0; at++) {
      dpi_pkt p = pkts[at].pkt();
      r = dpi_match(t.get(), nullptr, &f, &p, &v, &al.a);
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(at - 1, c.hello_packet);
    EXPECT_EQ(v.appid, 11u);
    EXPECT_EQ(v.field, DPI_FIELD_SNI);
    dpi_flow_release(&f, &al.a);
    EXPECT_EQ(al.live, before);
  }
  // after the Retry: the first hello is forgotten, the second read alone
  auto pkts = dpi_test::read_capture(dpi_test::fixture("engine/quic_retry.pcap"));
  std::vector<Bytes> client;
  for (const auto &p : pkts)
    if (p.dir == 0 && dpi_quic_is_initial(p.data.data(), static_cast<__u32>(p.data.size())))
      client.push_back(p.data);
  ASSERT_GE(client.size(), 2u);
  std::memset(st.get(), 0, sizeof(*st));
  EXPECT_EQ(read(client[1]), 1);
  EXPECT_EQ(found, "quic.video.example.com");
  EXPECT_NE(client[0][6], client[1][6]);
}

// ---- what is not read ---------------------------------------------------

TEST_F(Quic, DamagedOrForeignDatagramsAreNotYet) {
  const Bytes h = real_hello();
  const Bytes good = quic_gen::protect(initial(DPI_QUIC_V1, quic_gen::crypto_frames(h, 0, h.size())));
  struct Case {
    const char *name;
    size_t at;
    uint8_t xor_with;
  };
  const Case flips[] = {
      {"ciphertext bit", 300, 0x01},   {"tag bit", 1199, 0x80},
      {"connection ID", 7, 0x01},      {"version", 4, 0x02},
      {"short header", 0, 0x80},       {"length field", 20, 0x01},
      {"sample byte", 30, 0x10},       {"long type (Handshake)", 0, 0x20},
  };
  for (const auto &c : flips) {
    SCOPED_TRACE(c.name);
    std::memset(st.get(), 0, sizeof(*st));
    Bytes d = good;
    d[c.at] ^= c.xor_with;
    EXPECT_EQ(read(d), 0);
    EXPECT_EQ(st->filled, 0u);
  }
  // every cut of the datagram
  for (size_t n = 0; n < good.size(); n++) {
    std::memset(st.get(), 0, sizeof(*st));
    Bytes d(good.begin(), good.begin() + static_cast<long>(n));
    ASSERT_EQ(read(d), 0) << n;
  }
  // a version negotiation packet and a Retry stop the walk
  EXPECT_EQ(read(from_hex("c00000000008000102030405060708000000010000000a")), 0);
  EXPECT_EQ(read(from_hex("f0000000010800010203040506070800")), 0);
}

TEST_F(Quic, HelloEndings) {
  const Bytes h = real_hello();
  const Bytes rfc = quic_gen::rfc_crypto_frame();
  Bytes no_sni(rfc.begin() + 4, rfc.end());
  // the server_name extension of the example (type 0, 20 bytes) renamed
  no_sni[4 + 2 + 32 + 1 + 2 + 4 + 2 + 2 + 1] = 0x7a;
  Bytes not_hello = h;
  not_hello[0] = 2;
  // a hello claiming more than the buffer holds: the name is still read
  // when it sits within the bound
  Bytes big = h;
  big[1] = 0x01;
  big[2] = 0x00;
  big[3] = 0x00;
  big.resize(DPI_QUIC_HELLO_MAX, 0);
  struct Case {
    const char *name;
    Bytes hello;
    int want;
  };
  const Case cases[] = {
      {"whole hello without a server name", no_sni, -1},
      {"not a ClientHello", not_hello, -1},
      {"longer than the buffer", big, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(st.get(), 0, sizeof(*st));
    int r = 0;
    for (size_t off = 0, pn = 0; off < c.hello.size() && r == 0; off += 1000, pn++) {
      size_t end = std::min(c.hello.size(), off + 1000);
      r = read(quic_gen::protect(initial(DPI_QUIC_V1, quic_gen::crypto_frames(c.hello, off, end), pn)));
    }
    EXPECT_EQ(r, c.want);
  }
  // data reaching past the buffer is cut at its end
  std::memset(st.get(), 0, sizeof(*st));
  EXPECT_EQ(read(quic_gen::protect(initial(
                DPI_QUIC_V1, quic_gen::crypto_frame(DPI_QUIC_HELLO_MAX - 8, Bytes(40, 0xee))))),
            0);
  EXPECT_EQ(st->filled, 0u);
  // an unknown frame type ends the walk: the CRYPTO frame behind it is not read
  EXPECT_EQ(read(quic_gen::protect(
                initial(DPI_QUIC_V1, cat(from_hex("08"), quic_gen::crypto_frames(h, 0, h.size()))))),
            0);
}

// ---- in the matcher ------------------------------------------------------

dpi_pkt udp(const Bytes &d, uint8_t dir = 0) {
  dpi_pkt p{};
  p.data = d.data();
  p.len = static_cast<__u32>(d.size());
  p.l4proto = 17;
  p.dir = dir;
  p.family = 4;
  p.sport = dir ? 443 : 50000;
  p.dport = dir ? 50000 : 443;
  p.saddr4 = 0x7f000001;
  p.daddr4 = 0x7f000001;
  return p;
}

TEST_F(Quic, MatcherNamesTheConnection) {
  dpi_test::Messages m;
  dpi_test::CountingAlloc al;
  auto t = dpi_test::compile(al, {m.block(8, "host=video.example.com\nproto=17\nmark=9")}, ops);
  const Bytes h = real_hello();
  const long before = al.live;
  Bytes p1 = quic_gen::protect(initial(DPI_QUIC_V1, quic_gen::crypto_frames(h, 90, h.size()), 0));
  Bytes p2 = quic_gen::protect(initial(DPI_QUIC_V1, quic_gen::crypto_frames(h, 0, 90), 1));
  dpi_flow f{};
  dpi_verdict v{};
  dpi_pkt a = udp(p1), b = udp(p2), reply = udp(p1, 1);
  EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &a, &v, &al.a), 0);
  EXPECT_EQ(al.live, before + 1);
  // the server's packets are not read with the client's keys
  EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &reply, &v, &al.a), 0);
  ASSERT_EQ(dpi_match(t.get(), nullptr, &f, &b, &v, &al.a), 1);
  EXPECT_EQ(v.appid, 9u);
  EXPECT_EQ(v.field, DPI_FIELD_SNI);
  EXPECT_EQ(v.kind, 8);
  EXPECT_EQ(f.reasm, nullptr);
  EXPECT_EQ(al.live, before);
}

TEST_F(Quic, MatcherWithoutCiphersOrMemoryReadsNoQuic) {
  dpi_test::Messages m;
  dpi_test::CountingAlloc al;
  const Bytes h = real_hello();
  Bytes pkt = quic_gen::protect(initial(DPI_QUIC_V1, quic_gen::crypto_frames(h, 0, h.size())));
  Bytes small = pkt;
  small.resize(DPI_QUIC_MIN_DATAGRAM - 1);
  auto plain = dpi_test::compile(al, {m.block(8, "host=video.example.com\nmark=9")});
  auto quic = dpi_test::compile(al, {m.block(8, "host=video.example.com\nmark=9")}, ops);
  const long before = al.live;
  dpi_verdict v{};
  {
    dpi_flow f{};
    dpi_pkt p = udp(pkt);
    EXPECT_EQ(dpi_match(plain.get(), nullptr, &f, &p, &v, &al.a), 0);
    EXPECT_EQ(al.live, before);
  }
  {
    dpi_flow f{};
    dpi_pkt p = udp(small);
    EXPECT_EQ(dpi_match(quic.get(), nullptr, &f, &p, &v, &al.a), 0);
    EXPECT_EQ(al.live, before);
  }
  {
    dpi_test::CountingAlloc none;
    none.fail_at = 1;
    dpi_flow f{};
    dpi_pkt p = udp(pkt);
    EXPECT_EQ(dpi_match(quic.get(), nullptr, &f, &p, &v, &none.a), 0);
    EXPECT_EQ(none.live, 0);
  }
  {
    // the ciphers reach the matcher through the custom table as well
    dpi_pkt p = udp(pkt);
    auto custom = dpi_test::compile(al, {m.block(6, "host=video.example.com\nmark=5")}, ops);
    dpi_flow g{};
    EXPECT_EQ(dpi_match(nullptr, custom.get(), &g, &p, &v, &al.a), 1);
    EXPECT_EQ(v.appid, 5u);
  }
}

TEST_F(Quic, MatcherStopsReadingAHelloWithoutName) {
  dpi_test::Messages m;
  dpi_test::CountingAlloc al;
  auto t = dpi_test::compile(al, {m.block(8, "host=example.com\nmark=9")}, ops);
  Bytes rfc = quic_gen::rfc_crypto_frame();
  rfc[4 + 4 + 2 + 32 + 1 + 2 + 4 + 2 + 2 + 1] = 0x7a;
  Bytes pkt = quic_gen::protect(initial(DPI_QUIC_V1, rfc));
  const long before = al.live;
  dpi_flow f{};
  dpi_verdict v{};
  dpi_pkt p = udp(pkt);
  EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &p, &v, &al.a), 0);
  EXPECT_EQ(al.live, before);
  // the same datagram again allocates nothing
  EXPECT_EQ(dpi_match(t.get(), nullptr, &f, &p, &v, &al.a), 0);
  EXPECT_EQ(al.live, before);
}

}  // namespace
