// Header reading of replayed packets: what the matcher is handed, and the
// flow key that puts both directions of a connection together.
#include "engine_pkt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<uint8_t>;

// Stores the low 16 bits of v big-endian, as header fields are sent: v = 0x1234 gives b[at] = 0x12
// and b[at + 1] = 0x34.
void put16(Bytes &b, size_t at, unsigned v)
{
	b[at] = static_cast<uint8_t>(v >> 8);
	b[at + 1] = static_cast<uint8_t>(v);
}

// IPv4 header (options: extra 32-bit words), then l4, then payload.
Bytes ipv4(uint8_t proto, const Bytes &l4, const std::string &payload,
	   unsigned options = 0, unsigned frag = 0)
{
	// IHL counts 32-bit words, so options = 2 gives a 28-byte header and b[0] = 0x47 (version 4,
	// IHL 7).
	const size_t ihl = 20 + 4 * options;
	Bytes b(ihl, 0);
	b[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
	b[8] = 64;
	b[9] = proto;
	// The flags and fragment offset field: 0x2000 sets only the more-fragments bit (offset 0, a
	// first fragment), while 185 is a nonzero offset with that bit clear.
	put16(b, 6, frag);
	const uint8_t src[] = {10, 1, 0, 2}, dst[] = {10, 3, 0, 2};
	std::copy(src, src + 4, b.begin() + 12);
	std::copy(dst, dst + 4, b.begin() + 16);
	b.insert(b.end(), l4.begin(), l4.end());
	b.insert(b.end(), payload.begin(), payload.end());
	// The total length is written last so that it covers the header, l4 and payload just appended;
	// with_total overwrites it afterwards.
	put16(b, 2, static_cast<unsigned>(b.size()));
	return b;
}

Bytes tcp(unsigned sport, unsigned dport, unsigned words = 5)
{
	// words is the TCP data offset in 32-bit words, stored in the high nibble of byte 12: 5 gives
	// the bare 20-byte header, 8 gives 32 bytes, 15 claims 60.
	Bytes t(4 * words, 0);
	put16(t, 0, sport);
	put16(t, 2, dport);
	t[12] = static_cast<uint8_t>(words << 4);
	return t;
}

Bytes udp(unsigned sport, unsigned dport)
{
	// The UDP length and checksum stay zero.
	Bytes u(8, 0);
	put16(u, 0, sport);
	put16(u, 2, dport);
	return u;
}

// IPv6 header, optional extension headers (already encoded), l4, payload.
Bytes ipv6(uint8_t next, const Bytes &ext, const Bytes &l4,
	   const std::string &payload)
{
	// 40-byte fixed header: 0x60 is version 6, b[6] the next header, b[7] the hop limit; the
	// payload length at bytes 4-5 is set last to everything after these 40 bytes.
	Bytes b(40, 0);
	b[0] = 0x60;
	b[6] = next;
	b[7] = 64;
	b[23] = 1; // 2001::1 style ends are enough to tell the two apart
	b[39] = 2;
	b.insert(b.end(), ext.begin(), ext.end());
	b.insert(b.end(), l4.begin(), l4.end());
	b.insert(b.end(), payload.begin(), payload.end());
	put16(b, 4, static_cast<unsigned>(b.size() - 40));
	return b;
}

std::string payload_of(const engine_pkt &p)
{
	return std::string(reinterpret_cast<const char *>(p.pkt.data),
			   p.pkt.len);
}

// result is the expected return; family and proto are expected even on -1, while ports and payload
// are checked only when result is 0.
struct ParseCase {
	const char *name;
	Bytes packet;
	int result;
	uint8_t family, proto;
	unsigned sport, dport;
	std::string payload;
};

class EnginePktParse : public testing::TestWithParam<ParseCase>
{
};

TEST_P(EnginePktParse, FillsWhatTheHeadersSay)
{
	const ParseCase &c = GetParam();
	// an exact-size heap copy, so reading past the end shows under ASan
	std::vector<uint8_t> buf(c.packet);
	engine_pkt p;
	ASSERT_EQ(engine_pkt_parse(buf.data(), static_cast<__u32>(buf.size()),
				   &p),
		  c.result);
	// Checked before the early return because a failed parse still fills what the bytes hold.
	EXPECT_EQ(p.family, c.family);
	EXPECT_EQ(p.proto, c.proto);
	if (c.result != 0)
		return;
	EXPECT_EQ(p.pkt.sport, c.sport);
	EXPECT_EQ(p.pkt.dport, c.dport);
	EXPECT_EQ(p.pkt.l4proto, c.proto);
	EXPECT_EQ(p.pkt.family, c.family);
	EXPECT_EQ(p.pkt.dir, 0);
	EXPECT_EQ(payload_of(p), c.payload);
	// IPv4 addresses are compared as host-order integers; IPv6 ends only by their last byte, the
	// one ipv6() sets.
	if (c.family == 4) {
		EXPECT_EQ(p.pkt.saddr4, 0x0a010002u);
		EXPECT_EQ(p.pkt.daddr4, 0x0a030002u);
	} else {
		ASSERT_NE(p.pkt.saddr6, nullptr);
		EXPECT_EQ(p.pkt.saddr6[15], 1);
		EXPECT_EQ(p.pkt.daddr6[15], 2);
	}
}

Bytes padded(Bytes b, size_t extra)
{ // Ethernet padding behind the packet
	b.resize(b.size() + extra, 0xee);
	return b;
}

Bytes cut(Bytes b, size_t keep)
{ // capture snap length
	b.resize(keep);
	return b;
}

// Overwrites the IPv4 total length, e.g. 4, below the 20-byte header; that case expects the buffer
// length to be used instead.
Bytes with_total(Bytes b, unsigned total)
{
	put16(b, 2, total);
	return b;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: www.wikipedia.org\r\n\r\n";

// Cut sizes count from the packet start: 50 keeps 20 IP, 20 TCP and 10 payload bytes, hence
// kGet.substr(0, 10); 30 leaves 10 of the 20 TCP bytes, 27 leaves 7 of the 8 UDP bytes; a data
// offset of 15 words needs 60 bytes but only 20 remain after a cut at 40; 10 option words make a
// 60-byte IP header cut at 30. In the IPv6 fragment headers, bytes 2-3 = 0x0001 is offset 0 with
// more-fragments set, while 0x0009 is offset 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnginePktParse,
    testing::Values(
        ParseCase{"tcp_request", ipv4(6, tcp(40001, 80), kGet), 0, 4, 6, 40001, 80, kGet},
        ParseCase{"tcp_without_payload", ipv4(6, tcp(40001, 80), ""), 0, 4, 6, 40001, 80, ""},
        ParseCase{"ip_options_and_tcp_options", ipv4(6, tcp(1, 443, 8), "hello", 2), 0, 4, 6, 1, 443,
                  "hello"},
        ParseCase{"udp_query", ipv4(17, udp(53001, 53), "query"), 0, 4, 17, 53001, 53, "query"},
        ParseCase{"ethernet_padding_is_not_payload", padded(ipv4(17, udp(5, 6), "ab"), 12), 0, 4,
                  17, 5, 6, "ab"},
        ParseCase{"snap_cut_keeps_what_is_there", cut(ipv4(6, tcp(80, 40001), kGet), 50), 0, 4, 6,
                  80, 40001, kGet.substr(0, 10)},
        ParseCase{"total_below_header_taken_as_buffer",
                  with_total(ipv4(17, udp(5, 6), "xyz"), 4), 0, 4, 17, 5, 6, "xyz"},
        ParseCase{"tcp_header_cut", cut(ipv4(6, tcp(1, 2), ""), 30), -1, 4, 6, 0, 0, ""},
        ParseCase{"tcp_data_offset_too_small", ipv4(6, tcp(1, 2, 4), "abcd"), -1, 4, 6, 0, 0, ""},
        ParseCase{"tcp_data_offset_past_end", cut(ipv4(6, tcp(1, 2, 15), ""), 40), -1, 4, 6, 0, 0,
                  ""},
        ParseCase{"udp_header_cut", cut(ipv4(17, udp(1, 2), ""), 27), -1, 4, 17, 0, 0, ""},
        ParseCase{"later_fragment", ipv4(6, tcp(1, 2), "x", 0, 185), -1, 4, 6, 0, 0, ""},
        ParseCase{"first_fragment_is_read", ipv4(17, udp(7, 8), "x", 0, 0x2000), 0, 4, 17, 7, 8,
                  "x"},
        ParseCase{"icmp", ipv4(1, Bytes(8, 0), ""), -1, 4, 1, 0, 0, ""},
        ParseCase{"ihl_below_five", [] {
                    Bytes b = ipv4(6, tcp(1, 2), "");
                    // IHL 4 words is 16 bytes, below the 20-byte minimum, so even the family is
                    // left 0.
                    b[0] = 0x44;
                    return b;
                  }(),
                  -1, 0, 0, 0, 0, ""},
        ParseCase{"ihl_past_end", cut(ipv4(6, tcp(1, 2), "", 10), 30), -1, 0, 0, 0, 0, ""},
        ParseCase{"shorter_than_ipv4_header", Bytes{0x45, 0, 0, 20}, -1, 0, 0, 0, 0, ""},
        ParseCase{"not_ip", Bytes(40, 0x50), -1, 0, 0, 0, 0, ""},
        ParseCase{"ipv6_tcp", ipv6(6, {}, tcp(40002, 443), "hi"), 0, 6, 6, 40002, 443, "hi"},
        ParseCase{"ipv6_hop_by_hop_then_udp",
                  ipv6(0, Bytes{17, 0, 1, 4, 0, 0, 0, 0}, udp(9, 10), "q"), 0, 6, 17, 9, 10, "q"},
        ParseCase{"ipv6_first_fragment", ipv6(44, Bytes{17, 0, 0, 1, 0, 0, 0, 7}, udp(9, 10), "q"),
                  0, 6, 17, 9, 10, "q"},
        ParseCase{"ipv6_later_fragment", ipv6(44, Bytes{17, 0, 0, 9, 0, 0, 0, 7}, udp(9, 10), "q"),
                  -1, 6, 0, 0, 0, ""},
        ParseCase{"ipv6_extension_past_end", cut(ipv6(60, Bytes{6, 3, 0, 0, 0, 0, 0, 0}, {}, ""), 48),
                  -1, 6, 0, 0, 0, ""},
        ParseCase{"ipv6_header_cut", Bytes(39, 0x60), -1, 0, 0, 0, 0, ""}),
    [](const testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

// A null buffer with a nonzero length and a real buffer of zero length must both fail, and the
// last one leaves family 0.
TEST(EnginePktParse, EmptyAndNullBuffersAreRefused)
{
	engine_pkt p;
	const uint8_t b = 0x45;
	EXPECT_EQ(engine_pkt_parse(nullptr, 20, &p), -1);
	EXPECT_EQ(engine_pkt_parse(&b, 0, &p), -1);
	EXPECT_EQ(p.family, 0);
}

// A failed parse is recorded through EXPECT_EQ, but p is returned anyway.
engine_pkt parsed(const Bytes &b)
{
	engine_pkt p;
	EXPECT_EQ(engine_pkt_parse(b.data(), static_cast<__u32>(b.size()), &p),
		  0);
	return p;
}

// the same packet seen from the other end: addresses and ports swapped
Bytes reversed(Bytes b)
{
	// IPv4 only: swaps the addresses at bytes 12-15 and 16-19, then the two ports at the start of
	// the transport header, found at IHL * 4.
	for (int i = 0; i < 4; i++)
		std::swap(b[12 + i], b[16 + i]);
	const size_t l4 = 4 * (b[0] & 0x0f);
	std::swap(b[l4], b[l4 + 2]);
	std::swap(b[l4 + 1], b[l4 + 3]);
	return b;
}

// Byte-for-byte comparison, so the keys match only if engine_flow_key_of fills every byte the same
// way each time, the unused tail of IPv4 addresses included.
bool same_key(const engine_flow_key &a, const engine_flow_key &b)
{
	return memcmp(&a, &b, sizeof(a)) == 0;
}

TEST(EngineFlowKey, BothDirectionsOfAConnectionShareOneKey)
{
	const Bytes out = ipv4(6, tcp(40001, 80), kGet);
	engine_pkt a = parsed(out), b = parsed(reversed(out));
	engine_flow_key ka, kb;
	int sa, sb;
	engine_flow_key_of(&a, &ka, &sa);
	engine_flow_key_of(&b, &kb, &sb);
	EXPECT_TRUE(same_key(ka, kb));
	EXPECT_NE(sa, sb); // tells the replay which end sent the packet
	EXPECT_EQ(engine_flow_key_hash(&ka), engine_flow_key_hash(&kb));
}

TEST(EngineFlowKey, OtherPortsProtocolsOrFamiliesAreOtherFlows)
{
	engine_flow_key base, k;
	int s;
	engine_pkt p = parsed(ipv4(6, tcp(40001, 80), ""));
	engine_flow_key_of(&p, &base, &s);
	// Each differs from the base in one thing only: the source port, the protocol, or the family.
	const Bytes others[] = {ipv4(6, tcp(40002, 80), ""),
				ipv4(17, udp(40001, 80), ""),
				ipv6(6, {}, tcp(40001, 80), "")};
	for (const Bytes &o : others) {
		engine_pkt q = parsed(o);
		engine_flow_key_of(&q, &k, &s);
		EXPECT_FALSE(same_key(base, k));
	}
}

TEST(EngineFlowKey, SameAddressBothEndsIsOrderedByPort)
{
	// a connection to itself (loopback): only the ports tell the ends apart
	Bytes b = ipv4(6, tcp(5000, 80), "");
	// Copies the source address over the destination, so both ends are 10.1.0.2.
	std::copy(b.begin() + 12, b.begin() + 16, b.begin() + 16);
	engine_pkt a = parsed(b), r = parsed(reversed(b));
	engine_flow_key ka, kr;
	int sa, sr;
	engine_flow_key_of(&a, &ka, &sa);
	engine_flow_key_of(&r, &kr, &sr);
	EXPECT_TRUE(same_key(ka, kr));
	EXPECT_NE(sa, sr);
}

} // namespace
