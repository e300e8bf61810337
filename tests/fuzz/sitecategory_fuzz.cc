// The "SITECATEGORY" target (module webfence on the kernel stand-in) on
// arbitrary packets: HTTP, TLS and DNS inspection, verdicts and the forged
// replies, with the packet linear or spread over page fragments.  Packets
// are shaped only as far as the IPv4 input path guarantees before the
// forward hook (a sound IPv4 header, its total length matching the packet,
// the header itself in the linear area); everything behind the IP header
// is left as fuzzed.  Nothing may leak, be freed twice, sleep, or leave a
// lock or a connection reference behind.
//
// Input: byte 0 rule and setting flags (bit 0 DNS mode, 1 TLS mode, 2 block
// uncategorised, 3 pass and flag, 4 every category blocked, 5 logs on,
// 6 hook LOCAL_IN instead of FORWARD, 7 no tracked connection); byte 1 the
// category every lookup answers (signed); byte 2 the linear part beyond
// the IP header (0: all linear); byte 3 the fragment size; then the packet
// from its IPv4 header on.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "catlookup.h"
#include "fuzz_support.h"
#include "kstub/host.h"
#include "kstub/net.h"
#include "xt_SITECATEGORY.h"

namespace {

constexpr unsigned kIPv4 = 2;
constexpr unsigned kLocalIn = 1, kForward = 2;
constexpr int kCtEstablished = 0;
constexpr size_t kHeader = 4;
constexpr size_t kMaxPacket = 4096;
constexpr size_t kMaxFrags = 18;
const unsigned char kLink[14] = {0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x00,
                                 0x11, 0x22, 0x33, 0x44, 0x55, 0x08, 0x00};

net_device *g_lan = nullptr;
net_device *g_wan = nullptr;

void set_up_once() {
  static bool done = false;
  if (done) return;
  kstub_reset();
  kstub_net_reset();
  FUZZ_CHECK(kstub_module_load("webfence") == 0);
  g_lan = kstub_netdev_add("br0");
  kstub_netdev_add_addr(g_lan, 0xC0000201, "br0");
  g_wan = kstub_netdev_add("eth1");
  kstub_netdev_add_addr(g_wan, 0xCB007109, "eth1");
  kstub_net_route_set(1500, 64, g_wan);
  done = true;
}

uint16_t ip_checksum(const unsigned char *p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// What ip_rcv has made sure of before any hook sees the packet.
void shape_ipv4(std::vector<unsigned char> &ip) {
  if (ip.size() < 20) ip.resize(20, 0);
  if (ip.size() > kMaxPacket) ip.resize(kMaxPacket);
  unsigned ihl = ip[0] & 15;
  if (ihl < 5 || ihl * 4 > ip.size()) ihl = 5;
  ip[0] = static_cast<unsigned char>(0x40 | ihl);
  ip[2] = static_cast<unsigned char>(ip.size() >> 8);
  ip[3] = static_cast<unsigned char>(ip.size());
  ip[10] = ip[11] = 0;
  const uint16_t sum = ip_checksum(ip.data(), ihl * 4);
  ip[10] = static_cast<unsigned char>(sum >> 8);
  ip[11] = static_cast<unsigned char>(sum);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHeader) return 0;
  set_up_once();
  const unsigned char flags = data[0];
  const int category = static_cast<signed char>(data[1]);
  std::vector<unsigned char> ip(data + kHeader, data + size);
  shape_ipv4(ip);
  const size_t ihl_bytes = (ip[0] & 15) * 4u;
  const size_t linear = data[2] == 0 ? SIZE_MAX : ihl_bytes + data[2] - 1;
  // A packet has at most 18 page fragments.
  const size_t rest = linear >= ip.size() ? 0 : ip.size() - linear;
  size_t frag = data[3] == 0 ? 1 : data[3];
  if (frag * kMaxFrags < rest) frag = (rest + kMaxFrags - 1) / kMaxFrags;

  sitecategory_info info;
  std::memset(&info, 0, sizeof info);
  info.dns_mode = flags & 1;
  info.https_mode = (flags >> 1) & 1;
  info.block_non_managed = (flags >> 2) & 1;
  info.pass_and_flag = (flags >> 3) & 1;
  if (flags & 16)
    for (int &b : info.blocked) b = 1;
  catlookup_reset();
  catlookup_set_default(category);
  qv_sc_logs = (flags >> 5) & 1;

  nf_conn *ct = kstub_ct_new();
  const long allocs_before = kstub_alloc_live();
  sk_buff *skb = kstub_net_skb_build(ip.data(), ip.size(), linear, frag, 64, 0);
  FUZZ_CHECK(skb != nullptr);
  kstub_net_skb_set_mac(skb, kLink);
  kstub_net_skb_set_dev(skb, g_lan);
  if ((flags & 128) == 0) kstub_net_skb_set_ct(skb, ct, kCtEstablished);
  kstub_net_skb_set_route(skb);

  const long verdict =
      kstub_xt_target_call("SITECATEGORY", kIPv4, skb, &info, (flags & 64) ? kLocalIn : kForward);
  // The caller frees the packet whatever the verdict; the target answers
  // with a drop, an accept or the continue of an unconcerned rule.
  // XT_CONTINUE as the stand-in hands it back in a long, 32 or 64 bits wide.
  constexpr long kContinue = static_cast<long>(0xFFFFFFFFu);
  FUZZ_CHECK(verdict == 0 || verdict == 1 || verdict == kContinue);
  kstub_net_skb_free(skb);
  kstub_net_sent_clear();
  kstub_printk_clear();

  FUZZ_CHECK(kstub_net_skb_live() == 0);
  FUZZ_CHECK(kstub_net_skb_bad_frees() == 0);
  FUZZ_CHECK(kstub_net_skb_sleeping_allocs() == 0);
  FUZZ_CHECK(kstub_net_lock_depth() == 0);
  FUZZ_CHECK(kstub_warnings() == 0);
  FUZZ_CHECK(kstub_ct_use(ct) == 1);
  FUZZ_CHECK(kstub_ct_destroyed(ct) == 0);
  FUZZ_CHECK(kstub_alloc_live() == allocs_before);
  kstub_ct_free(ct);
  return 0;
}
