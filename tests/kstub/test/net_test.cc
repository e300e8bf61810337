// Tests of the networking part of the kernel stand-in: packet geometry,
// copies across fragments, packet accounting, checksums, routes, the
// LOCAL_OUT hook and tracking references.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include <kstub/host.h>
#include <kstub/net.h>

#include "net_probe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Independent one's complement checksum over big-endian words.
uint16_t ref_csum(const Bytes& b, size_t off, size_t len, uint32_t seed = 0) {
  // Adds 16-bit big-endian words into a 64-bit total, pads an odd last byte as a high byte, folds
  // the carries back in and complements; seed carries a pseudo-header sum.
  uint64_t s = seed;
  for (size_t i = 0; i + 1 < len; i += 2) s += (b[off + i] << 8) | b[off + i + 1];
  if (len & 1) s += b[off + len - 1] << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

// 20-byte IP header, 20-byte TCP header, payload; checksums filled in.
Bytes tcp_packet(size_t payload_len) {
  // IPv4 header: byte 0 is version 4 with a 5-word header, bytes 2-3 the total length, 8 the TTL,
  // 9 protocol 6 for TCP, 12-19 the addresses.
  Bytes b(40 + payload_len, 0);
  b[0] = 0x45;
  b[2] = uint8_t(b.size() >> 8);
  b[3] = uint8_t(b.size());
  b[8] = 64;
  b[9] = 6;
  const uint8_t addrs[] = {192, 0, 2, 7, 198, 51, 100, 5};
  std::memcpy(&b[12], addrs, 8);
  // TCP header: source port at 20-21, destination port 80 at 22-23, a data offset of 5 words at
  // 32, flags at 33.
  b[20] = 0x9c;
  b[21] = 0x40;
  b[23] = 80;
  b[32] = 0x50;
  b[33] = 0x18;
  for (size_t i = 0; i < payload_len; i++) b[40 + i] = uint8_t('a' + i % 26);
  // The header checksum is summed while its own field is still zero, then stored big-endian.
  uint16_t ic = ref_csum(b, 0, 20);
  b[10] = uint8_t(ic >> 8);
  b[11] = uint8_t(ic);
  // Pseudo header: both addresses as 16-bit words, protocol 6 and the TCP length, here size minus
  // the 20-byte IP header; it seeds the sum over the TCP part.
  uint32_t pseudo = 0;
  for (size_t i = 12; i < 20; i += 2) pseudo += (b[i] << 8) | b[i + 1];
  pseudo += 6 + uint32_t(b.size() - 20);
  uint16_t tc = ref_csum(b, 20, b.size() - 20, pseudo);
  b[36] = uint8_t(tc >> 8);
  b[37] = uint8_t(tc);
  return b;
}

Bytes contents(const sk_buff* skb) {
  // 70000 bytes is more than any packet built here; the result is cut to the count
  // kstub_net_skb_bytes reports.
  Bytes out(70000);
  out.resize(kstub_net_skb_bytes(skb, out.data(), out.size()));
  return out;
}

class KstubNet : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both resets, so networking state from an earlier test does not carry over.
    kstub_reset();
    kstub_net_reset();
  }
  void TearDown() override {
    // Sent packets and the hook are dropped first; after that nothing may be left over, and buf is
    // printed if something is.
    kstub_net_sent_clear();
    kstub_net_hook_remove();
    char buf[2048];
    EXPECT_EQ(0, kstub_leftovers(buf, sizeof buf)) << buf;
    kstub_net_reset();
  }
};

TEST_F(KstubNet, ChecksumsMatchAnIndependentSum) {
  // one's complement sum example: 0001 f203 f4f5 f6f7 sums to ddf2
  Bytes ex = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  uint16_t stored = netprobe_csum(ex.data(), int(ex.size()));
  // Reads the stored value's bytes in memory order, so the check holds on any host: 220d is stored
  // as 22 then 0d.
  const auto* sb = reinterpret_cast<const uint8_t*>(&stored);
  EXPECT_EQ(0x22, sb[0]);
  EXPECT_EQ(0x0d, sb[1]);
  // Odd lengths exercise the padded last byte.
  for (size_t len : {1u, 2u, 3u, 39u, 40u, 1501u}) {
    Bytes b(len);
    std::iota(b.begin(), b.end(), uint8_t(7));
    stored = netprobe_csum(b.data(), int(len));
    uint16_t want = ref_csum(b, 0, len);
    EXPECT_EQ(want >> 8, sb[0]) << len;
    EXPECT_EQ(want & 0xff, sb[1]) << len;
  }
  // a segment with its checksum in place sums to zero with the pseudo header
  Bytes p = tcp_packet(33);
  uint32_t s, d;
  std::memcpy(&s, &p[12], 4);
  std::memcpy(&d, &p[16], 4);
  EXPECT_EQ(0, netprobe_tcp_check(&p[20], int(p.size() - 20), s, d));
}

TEST_F(KstubNet, Geometry) {
  // At least 59 bytes (100 - 16 - 25) remain at the tail.
  auto g = netprobe_geometry(100, 16, 40, 25);
  EXPECT_EQ(16, g.headroom);
  EXPECT_EQ(25u, g.len);
  EXPECT_GE(g.tailroom, 100 - 16 - 25);
  Bytes p = tcp_packet(100);
  // For the linear packet, headroom 32 and tailroom of at least 8 come from the last two
  // arguments; SIZE_MAX keeps all 140 bytes linear, while 40 leaves 100 outside the linear part.
  sk_buff* lin = kstub_net_skb_build(p.data(), p.size(), SIZE_MAX, 0, 32, 8);
  sk_buff* non = kstub_net_skb_build(p.data(), p.size(), 40, 30, 32, 8);
  kstub_skb_info a, b;
  kstub_net_skb_info(lin, &a);
  kstub_net_skb_info(non, &b);
  EXPECT_EQ(p.size(), a.len);
  EXPECT_EQ(0u, a.data_len);
  EXPECT_EQ(32u, a.headroom);
  EXPECT_GE(a.tailroom, 8u);
  EXPECT_EQ(p.size(), b.len);
  EXPECT_EQ(100u, b.data_len);
  EXPECT_TRUE(b.nonlinear);
  EXPECT_EQ(p, contents(lin));
  EXPECT_EQ(p, contents(non));
  kstub_net_skb_free(lin);
  kstub_net_skb_free(non);
}

TEST_F(KstubNet, CopyBitsAcrossFragments) {
  Bytes p = tcp_packet(200);
  // A 240-byte packet with a 30-byte linear part, so offsets stepped by 13 start both in it and in
  // the fragments; the extra 0xEE byte catches writes past len.
  sk_buff* skb = kstub_net_skb_build(p.data(), p.size(), 30, 17, 16, 0);
  for (int off = 0; off < int(p.size()); off += 13) {
    for (int len : {0, 1, 5, 20, 64}) {
      Bytes out(size_t(len) + 1, 0xEE);
      int r = netprobe_copy_bits(skb, off, out.data(), len);
      if (off + len > int(p.size())) {
        EXPECT_NE(0, r);
        continue;
      }
      ASSERT_EQ(0, r) << off << "+" << len;
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + len, p.begin() + off)) << off;
      EXPECT_EQ(0xEE, out[size_t(len)]) << "wrote past the length";
    }
  }
  kstub_net_skb_free(skb);
}

TEST_F(KstubNet, CopyExpandAndLinearize) {
  Bytes p = tcp_packet(150);
  nf_conn* ct = kstub_ct_new();
  sk_buff* skb = kstub_net_skb_build(p.data(), p.size(), 40, 25, 20, 0);
  // ct starts with the test's reference, and the packet takes a second one.
  kstub_net_skb_set_ct(skb, ct, 0);
  kstub_net_skb_set_route(skb);
  kstub_net_skb_set_mark(skb, 9);
  // The copy gets 96 bytes of headroom, at least 300 of tailroom, a linear body and the original's
  // ct, mark and route.
  sk_buff* n = netprobe_copy_expand(skb, 96, 300);
  ASSERT_NE(nullptr, n);
  kstub_skb_info i;
  kstub_net_skb_info(n, &i);
  EXPECT_FALSE(i.nonlinear);
  EXPECT_EQ(96u, i.headroom);
  EXPECT_GE(i.tailroom, 300u);
  EXPECT_EQ(ct, i.ct);
  EXPECT_EQ(3, kstub_ct_use(ct)) << "the copy holds its own reference";
  EXPECT_EQ(9u, i.mark);
  EXPECT_TRUE(i.has_dst);
  EXPECT_EQ(0, netprobe_network_offset(n));
  EXPECT_EQ(p, contents(n));
  netprobe_kfree_skb(n);
  EXPECT_EQ(2, kstub_ct_use(ct));

  ASSERT_EQ(0, netprobe_linearize(skb));
  kstub_net_skb_info(skb, &i);
  EXPECT_FALSE(i.nonlinear);
  EXPECT_EQ(0, netprobe_network_offset(skb));
  EXPECT_EQ(p, contents(skb));
  // The next skb allocation fails, so the copy returns null.
  kstub_fault_inject(KSTUB_FAULT_ALLOC_SKB, 1, 0);
  EXPECT_EQ(nullptr, netprobe_copy_expand(skb, 0, 0));
  netprobe_kfree_skb(skb);
  // Only the test's own reference is left; kstub_ct_free drops it.
  EXPECT_EQ(1, kstub_ct_use(ct));
  EXPECT_EQ(0, kstub_ct_destroyed(ct));
  kstub_ct_free(ct);
}

TEST_F(KstubNet, PacketAccountingCatchesLeaksAndDoubleFrees) {
  Bytes p = tcp_packet(10);
  sk_buff* a = kstub_net_skb_build(p.data(), p.size(), SIZE_MAX, 0, 0, 0);
  sk_buff* b = kstub_net_skb_build(p.data(), p.size(), SIZE_MAX, 0, 0, 0);
  // Both unfreed packets count as leftovers, listed as not freed.
  EXPECT_EQ(2, kstub_net_skb_live());
  char buf[512];
  EXPECT_EQ(2, kstub_leftovers(buf, sizeof buf));
  EXPECT_NE(nullptr, std::strstr(buf, "not freed"));
  netprobe_kfree_skb(a);
  // The second free of a is counted as bad and warns without changing the live count.
  netprobe_kfree_skb(a);
  EXPECT_EQ(1, kstub_net_skb_bad_frees());
  EXPECT_GE(kstub_warnings(), 1);
  netprobe_kfree_skb(b);
  EXPECT_EQ(0, kstub_net_skb_live());
  kstub_reset();  // forget the warning
}

// A long run (a fuzzer makes millions of packets) keeps the registry
// bounded, and the registry still tells live, dead and unknown packets
// apart while packets come and go in any order.
TEST_F(KstubNet, PacketRegistryStaysBoundedAndExact) {
  Bytes p = tcp_packet(4);
  auto make = [&] { return kstub_net_skb_build(p.data(), p.size(), SIZE_MAX, 0, 0, 0); };

  std::vector<sk_buff*> many;
  for (int i = 0; i < 5000; i++) many.push_back(make());
  for (size_t i = 0; i < many.size(); i += 2) netprobe_kfree_skb(many[i]);
  EXPECT_EQ(2500, kstub_net_skb_live());
  EXPECT_EQ(0, kstub_net_skb_bad_frees());
  // freed once already: recently (still known as dead) or long ago (unknown)
  for (size_t i = 0; i < many.size(); i += 2) netprobe_kfree_skb(many[i]);
  EXPECT_EQ(2500, kstub_net_skb_bad_frees());
  EXPECT_EQ(2500, kstub_net_skb_live());
  // Every odd packet is still recognised as live, so no further bad frees are counted.
  for (size_t i = 1; i < many.size(); i += 2) netprobe_kfree_skb(many[i]);
  EXPECT_EQ(2500, kstub_net_skb_bad_frees());  // every live one was found
  EXPECT_EQ(0, kstub_net_skb_live());
  kstub_reset();  // forget the warnings and the count
  kstub_net_reset();

  sk_buff* kept = make();
  const unsigned long made_before = kstub_net_skb_made();
  // 50000 make-and-free cycles; the made counter counts all of them while the known set stays at
  // most 2048 entries.
  for (int i = 0; i < 50000; i++) netprobe_kfree_skb(make());
  EXPECT_EQ(50000u, kstub_net_skb_made() - made_before);
  EXPECT_LE(kstub_net_skb_known(), 2048u);
  sk_buff* last = make();
  netprobe_kfree_skb(last);
  netprobe_kfree_skb(last);  // a double free right after is still caught
  EXPECT_EQ(1, kstub_net_skb_bad_frees());
  char buf[512];
  EXPECT_EQ(1, kstub_leftovers(buf, sizeof buf)) << buf;  // only the kept one
  netprobe_kfree_skb(kept);
  EXPECT_EQ(1, kstub_net_skb_bad_frees());
  EXPECT_EQ(0, kstub_net_skb_live());
  kstub_reset();
}

TEST_F(KstubNet, NfIpChecksumReallyVerifies) {
  Bytes p = tcp_packet(61);
  sk_buff* good = kstub_net_skb_build(p.data(), p.size(), 40, 16, 0, 0);
  // A valid packet with 40 linear bytes passes, and the checker records the hook it was given.
  EXPECT_EQ(0, netprobe_nf_checksum(good, 1));
  EXPECT_EQ(1u, kstub_net_checksum_last_hook());
  // Byte 45 is payload byte 5; flipping one bit breaks the TCP checksum.
  p[45] ^= 0x20;
  sk_buff* bad = kstub_net_skb_build(p.data(), p.size(), SIZE_MAX, 0, 0, 0);
  EXPECT_NE(0, netprobe_nf_checksum(bad, 2));
  // Marked as already verified, the bad packet is reported as valid.
  kstub_net_skb_set_checksum_unnecessary(bad, 1);
  EXPECT_EQ(0, netprobe_nf_checksum(bad, 2));
  netprobe_kfree_skb(good);
  netprobe_kfree_skb(bad);
}

TEST_F(KstubNet, RoutesHooksAndOutput) {
  Bytes p = tcp_packet(5);
  net_device* dev = kstub_netdev_add("eth0");
  // A route with MTU 1400 and hop limit 33 through eth0, used by route_me_harder.
  kstub_net_route_set(1400, 33, dev);
  sk_buff* skb = kstub_net_skb_build(p.data(), p.size(), SIZE_MAX, 0, 0, 0);
  kstub_net_skb_set_route(skb);
  kstub_skb_info i;
  kstub_net_skb_info(skb, &i);
  int first = i.route_id;
  // route_me_harder swaps in a new route and releases the old one, leaving one live dst; each
  // call's address type is kept, index 0 being this call.
  ASSERT_EQ(0, netprobe_route(skb, 2));
  kstub_net_skb_info(skb, &i);
  EXPECT_NE(first, i.route_id);
  EXPECT_EQ(1400u, i.dst_mtu);
  EXPECT_EQ(33u, i.dst_hoplimit);
  EXPECT_STREQ("eth0", i.dst_dev);
  EXPECT_EQ(1, kstub_net_dst_live()) << "the old route was released";
  EXPECT_EQ(2u, kstub_net_route_addr_type(0));
  kstub_fault_inject(KSTUB_FAULT_ROUTE_ME_HARDER, 1, 0);
  EXPECT_NE(0, netprobe_route(skb, 0));

  // no hook: straight to the route's output, which keeps the packet
  EXPECT_EQ(0, netprobe_local_out(skb));
  ASSERT_EQ(1u, kstub_net_sent_count());
  EXPECT_EQ(skb, kstub_net_sent(0));
  kstub_net_sent_clear();
  // Clearing the sent list frees the packet, and with it the last route.
  EXPECT_EQ(0, kstub_net_dst_live());

  // a dropping hook frees the packet
  kstub_net_hook_install(0);
  sk_buff* s2 = kstub_net_skb_build(p.data(), p.size(), SIZE_MAX, 0, 0, 0);
  kstub_net_skb_set_route(s2);
  // A dropped packet gives a negative result; the hook saw eth0 as the output device.
  EXPECT_LT(netprobe_local_out(s2), 0);
  EXPECT_EQ(1, kstub_net_hook_calls());
  EXPECT_EQ(dev, kstub_net_hook_last_out());
  EXPECT_EQ(0, kstub_net_skb_live());
}

TEST_F(KstubNet, CtAttachRelatesTheCopyAndHoldsAReference) {
  Bytes p = tcp_packet(5);
  nf_conn* ct = kstub_ct_new();
  sk_buff* req = kstub_net_skb_build(p.data(), p.size(), SIZE_MAX, 0, 0, 0);
  sk_buff* n1 = kstub_net_skb_build(p.data(), p.size(), SIZE_MAX, 0, 0, 0);
  sk_buff* n2 = kstub_net_skb_build(p.data(), p.size(), SIZE_MAX, 0, 0, 0);
  // req has no conntrack yet, so n1 is left without one.
  netprobe_ct_attach(n1, req);  // nothing to attach
  kstub_skb_info i;
  kstub_net_skb_info(n1, &i);
  EXPECT_EQ(nullptr, i.ct);
  kstub_net_skb_set_ct(req, ct, 0);  // original direction
  netprobe_ct_attach(n1, req);
  kstub_net_skb_set_ct(req, ct, 3);  // reply direction
  netprobe_ct_attach(n2, req);
  kstub_net_skb_info(n1, &i);
  EXPECT_EQ(ct, i.ct);
  // The attached copy travels the other way: from the original direction it becomes related-reply
  // (1 + 3), from the reply direction plain related (1).
  EXPECT_EQ(1 + 3, i.ctinfo);  // related, reply
  kstub_net_skb_info(n2, &i);
  EXPECT_EQ(1, i.ctinfo);
  // Four references: the test's, and one each held by req, n1 and n2.
  EXPECT_EQ(4, kstub_ct_use(ct));
  netprobe_kfree_skb(n1);
  netprobe_kfree_skb(n2);
  netprobe_kfree_skb(req);
  EXPECT_EQ(1, kstub_ct_use(ct));
  EXPECT_EQ(0, kstub_ct_destroyed(ct));
  kstub_ct_free(ct);
}

}  // namespace
