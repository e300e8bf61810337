/* Host stand-in: the IPv4 header of <linux/ip.h>. */
#ifndef _LINUX_IP_H
#define _LINUX_IP_H

#include <linux/types.h>
#include <asm/byteorder.h>
#include <linux/skbuff.h>

/* The bitfield order flips with the host's bit order so ihl stays the low nibble of the first
   byte; a first byte of 0x45 reads as version 4, ihl 5, a 20-byte header. */
struct iphdr {
#if defined(__LITTLE_ENDIAN_BITFIELD)
	__u8	ihl:4,
		version:4;
#else
	__u8	version:4,
		ihl:4;
#endif
	__u8	tos;
	__be16	tot_len;
	__be16	id;
	__be16	frag_off;
	__u8	ttl;
	__u8	protocol;
	__sum16	check;
	__be32	saddr;
	__be32	daddr;
};

/* Casts the network header to an IPv4 header with no check that the packet holds one. */
static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
	return (struct iphdr *)skb_network_header(skb);
}

#endif /* _LINUX_IP_H */
