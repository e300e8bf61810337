/*
 * engine_pkt.c - header reading for replayed packets (see engine_pkt.h).
 */
#include "engine_pkt.h"

/* the same code in the kernel and in user space, no library needed */
#define pkt_memcpy __builtin_memcpy
#define pkt_memset __builtin_memset
#define pkt_memcmp __builtin_memcmp

/* The fixed IPv6 header is 40 bytes; any extension headers and the transport header start at this
   offset. */
#define IPV6_HDR_LEN 40

/* Reads byte by byte, so the buffer need not be aligned and the result does not depend on host
   byte order. */
static __u16 be16_at(const __u8 *p)
{
	return (__u16)((p[0] << 8) | p[1]);
}

static __u32 be32_at(const __u8 *p)
{
	return ((__u32)p[0] << 24) | ((__u32)p[1] << 16) | ((__u32)p[2] << 8) |
	       p[3];
}

/* the transport header at buf[off..end): 0 when whole */
static int parse_l4(const __u8 *buf, __u32 off, __u32 end,
		    struct engine_pkt *out)
{
	__u32 hl;

	if (out->proto == 6) {
		if (end - off < 20)
			return -1;
		/* The TCP data offset is the high nibble of byte 12, counted in 32-bit words: 0x50 gives 5
		   * 4 = 20 bytes. */
		hl = (__u32)(buf[off + 12] >> 4) * 4;
		if (hl < 20 || hl > end - off)
			return -1;
	} else if (out->proto == 17) {
		if (end - off < 8)
			return -1;
		hl = 8;
	} else {
		return -1;
	}
	out->pkt.sport = be16_at(buf + off);
	out->pkt.dport = be16_at(buf + off + 2);
	out->pkt.l4proto = out->proto;
	out->pkt.data = buf + off + hl;
	out->pkt.len = end - off - hl;
	return 0;
}

static int parse_ipv4(const __u8 *buf, __u32 len, struct engine_pkt *out)
{
	__u32 ihl, total;

	if (len < 20)
		return -1;
	/* The IHL is the low nibble of byte 0 in 32-bit words: 0x45 gives 20, and 0x4f gives the
	   largest header, 60. */
	ihl = (__u32)(buf[0] & 0x0f) * 4;
	if (ihl < 20 || ihl > len)
		return -1;
	out->family = 4;
	out->proto = buf[9];
	pkt_memcpy(out->saddr, buf + 12, 4);
	pkt_memcpy(out->daddr, buf + 16, 4);
	out->pkt.family = 4;
	out->pkt.saddr4 = be32_at(buf + 12);
	out->pkt.daddr4 = be32_at(buf + 16);
	/* a capture may cut the packet (snap length) or pad it (Ethernet) */
	total = be16_at(buf + 2);
	if (total < ihl || total > len)
		total = len;
	/* a later fragment carries no transport header */
	if ((be16_at(buf + 6) & 0x1fff) != 0)
		return -1;
	return parse_l4(buf, ihl, total, out);
}

static int parse_ipv6(const __u8 *buf, __u32 len, struct engine_pkt *out)
{
	__u32 off = IPV6_HDR_LEN, total;
	__u8 next;
	int hops;

	if (len < IPV6_HDR_LEN)
		return -1;
	out->family = 6;
	pkt_memcpy(out->saddr, buf + 8, 16);
	pkt_memcpy(out->daddr, buf + 24, 16);
	out->pkt.family = 6;
	out->pkt.saddr6 = out->saddr;
	out->pkt.daddr6 = out->daddr;
	/* A payload length of zero, or one past the captured bytes, falls back to the captured length. */
	total = IPV6_HDR_LEN + be16_at(buf + 4);
	if (total > len || total == IPV6_HDR_LEN)
		total = len;
	next = buf[6];
	/* hop-by-hop, routing, fragment, destination options: a few at most */
	for (hops = 0; hops < 8; hops++) {
		/* Only hop-by-hop (0), routing (43), fragment (44) and destination options (60) are
		   skipped, at most eight. After that, proto stays an extension type and parse_l4 refuses
		   it. */
		if (next != 0 && next != 43 && next != 44 && next != 60)
			break;
		if (total - off < 8)
			return -1;
		if (next == 44) {
			/* The top 13 bits hold the fragment offset; nonzero means a later fragment, which has
			   no transport header. */
			if ((be16_at(buf + off + 2) & 0xfff8) != 0)
				return -1;	/* not the first fragment */
			next = buf[off];
			off += 8;
		} else {
			/* The length byte counts 8-byte units beyond the first 8: a value of 2 gives 24 bytes. */
			__u32 hl = ((__u32)buf[off + 1] + 1) * 8;

			if (hl > total - off)
				return -1;
			next = buf[off];
			off += hl;
		}
	}
	out->proto = next;
	return parse_l4(buf, off, total, out);
}

int engine_pkt_parse(const __u8 *buf, __u32 len, struct engine_pkt *out)
{
	/* Clearing first leaves family and proto zero on early failure, since callers read them even
	   when -1 is returned. */
	pkt_memset(out, 0, sizeof(*out));
	if (!buf || len == 0)
		return -1;
	switch (buf[0] >> 4) {
	case 4:
		return parse_ipv4(buf, len, out);
	case 6:
		return parse_ipv6(buf, len, out);
	default:
		return -1;
	}
}

void engine_flow_key_of(const struct engine_pkt *p, struct engine_flow_key *key,
			int *swapped)
{
	unsigned int alen = p->family == 6 ? 16 : 4;
	int cmp;

	/* Zeroing also clears padding and the unused address bytes of IPv4, so memcmp and the
	   byte-wise hash see equal keys for equal flows. */
	pkt_memset(key, 0, sizeof(*key));
	key->family = p->family;
	key->proto = p->proto;
	/* The lower address, or on a tie the lower port, goes to slot 0, so both directions give one
	   key. For example, with equal addresses, sport 5000 and dport 80 give swapped 1, port[1] =
	   5000 and port[0] = 80. */
	cmp = pkt_memcmp(p->saddr, p->daddr, alen);
	if (cmp == 0)
		cmp = (int)p->pkt.sport - (int)p->pkt.dport;
	*swapped = cmp > 0;
	pkt_memcpy(key->addr[*swapped], p->saddr, alen);
	pkt_memcpy(key->addr[!*swapped], p->daddr, alen);
	key->port[*swapped] = p->pkt.sport;
	key->port[!*swapped] = p->pkt.dport;
}

__u32 engine_flow_key_hash(const struct engine_flow_key *key)
{
	const __u8 *b = (const __u8 *)key;
	__u32 h = 2166136261u;	/* FNV-1a */
	unsigned int i;

	for (i = 0; i < sizeof(*key); i++) {
		h ^= b[i];
		h *= 16777619u;
	}
	return h;
}
