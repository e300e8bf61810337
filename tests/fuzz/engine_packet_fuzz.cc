// The engine's reading of replayed packets (DIP_MSG_PACKET bodies): the
// IP/TCP/UDP headers of arbitrary bytes and the flow key of both
// directions.
//
// Input: the packet bytes, as pkt_data of a packet message (at most 2048).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dip_msg.h"
#include "engine_pkt.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > DIP_PACKET_DATA_MAX)
    size = DIP_PACKET_DATA_MAX;
  // exactly the input's size on the heap: any read past it is a finding
  std::vector<uint8_t> buf(data, data + size);
  engine_pkt p;
  const int r = engine_pkt_parse(buf.data(), static_cast<__u32>(size), &p);
  FUZZ_CHECK(r == 0 || r == -1);
  FUZZ_CHECK(p.family == 0 || p.family == 4 || p.family == 6);
  if (r != 0)
    return 0;
  FUZZ_CHECK(p.proto == 6 || p.proto == 17);
  FUZZ_CHECK(p.pkt.l4proto == p.proto && p.pkt.family == p.family && p.pkt.dir == 0);
  // the payload lies inside the packet, behind its headers
  FUZZ_CHECK(p.pkt.data >= buf.data() + 20);
  FUZZ_CHECK(p.pkt.data + p.pkt.len <= buf.data() + size);

  // the same connection seen from the other end has the same key
  engine_pkt q = p;
  std::memcpy(q.saddr, p.daddr, sizeof q.saddr);
  std::memcpy(q.daddr, p.saddr, sizeof q.daddr);
  q.pkt.sport = p.pkt.dport;
  q.pkt.dport = p.pkt.sport;
  engine_flow_key kp, kq;
  int sp, sq;
  engine_flow_key_of(&p, &kp, &sp);
  engine_flow_key_of(&q, &kq, &sq);
  FUZZ_CHECK(std::memcmp(&kp, &kq, sizeof kp) == 0);
  FUZZ_CHECK(engine_flow_key_hash(&kp) == engine_flow_key_hash(&kq));
  const bool same_end = std::memcmp(p.saddr, p.daddr, sizeof p.saddr) == 0 &&
                        p.pkt.sport == p.pkt.dport;
  FUZZ_CHECK(same_end || sp != sq);
  return 0;
}
