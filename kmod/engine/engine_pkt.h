/*
 * engine_pkt.h - reading the IP and TCP/UDP headers of a packet held in a
 * flat buffer (a replayed packet), for the matcher. Plain C over a pointer
 * and a length: built into the module and, unchanged, into user-space
 * tests.
 */
#ifndef DIPENGINE_ENGINE_PKT_H
#define DIPENGINE_ENGINE_PKT_H

#include <linux/types.h>

#include "dpi_match.h"

#ifdef __cplusplus
extern "C" {
#endif

/* what a packet's headers say; ports and IPv4 addresses in host order */
struct engine_pkt {
	struct dpi_pkt pkt;	/* data/len: the transport payload */
	__u8 family;		/* 4 or 6; 0: not an IP packet */
	__u8 proto;		/* IP protocol (after IPv6 extension headers) */
	__u8 saddr[16], daddr[16];	/* IPv4: first 4 bytes, network order */
};

/*
 * Fills *out from the packet in buf[0..len). Returns 0 for a TCP or UDP
 * packet whose transport header is whole (out->pkt ready for dpi_match,
 * dir 0); -1 otherwise, with as much of family, addresses and proto filled
 * as the bytes hold. Never reads outside buf.
 */
int engine_pkt_parse(const __u8 *buf, __u32 len, struct engine_pkt *out);

/*
 * The same connection in either direction gives the same key; *swapped
 * says whether this packet runs from the key's second end to its first.
 */
struct engine_flow_key {
	__u8 family, proto;
	__u16 port[2];
	__u8 addr[2][16];
};

void engine_flow_key_of(const struct engine_pkt *p, struct engine_flow_key *key,
			int *swapped);
__u32 engine_flow_key_hash(const struct engine_flow_key *key);

#ifdef __cplusplus
}
#endif

#endif /* DIPENGINE_ENGINE_PKT_H */
