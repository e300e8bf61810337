/* Kernel code exercising the networking part of the stand-in. */
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/socket.h>
#include <net/checksum.h>
#include <net/dst.h>
#include <net/tcp.h>

#include "net_probe.h"

unsigned short netprobe_csum(const void *p, int len)
{
	/* The folded sum is returned in stored byte order, as a header field would hold it. */
	return csum_fold(csum_partial(p, len, 0));
}

unsigned short netprobe_tcp_check(const void *p, int len, unsigned int saddr,
				  unsigned int daddr)
{
	/* Gives 0 when the segment at p already carries a valid checksum for these addresses. */
	return tcp_v4_check(len, saddr, daddr, csum_partial(p, len, 0));
}

struct netprobe_geometry netprobe_geometry(unsigned int size, int reserve,
					   unsigned int put, unsigned int trim)
{
	struct netprobe_geometry g;
	struct sk_buff *skb = alloc_skb(size, GFP_ATOMIC);

	/* Applied in this order: size 100, reserve 16, put 40, trim 25 leaves headroom 16 and len 25;
	   the buffer is freed before returning. */
	skb_reserve(skb, reserve);
	skb_put(skb, put);
	skb_trim(skb, trim);
	g.headroom = skb_headroom(skb);
	g.tailroom = skb_tailroom(skb);
	g.len = skb->len;
	kfree_skb(skb);
	return g;
}

int netprobe_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	return skb_copy_bits(skb, offset, to, len);
}

struct sk_buff *netprobe_copy_expand(const struct sk_buff *skb, int headroom,
				     int tailroom)
{
	return skb_copy_expand(skb, headroom, tailroom, GFP_ATOMIC);
}

int netprobe_linearize(struct sk_buff *skb)
{
	return skb_linearize(skb);
}

long netprobe_network_offset(const struct sk_buff *skb)
{
	return skb_network_offset(skb);
}

unsigned short netprobe_nf_checksum(struct sk_buff *skb, unsigned int hook)
{
	/* The transport header follows the IP header, whose length is ihl 32-bit words: ihl 5 gives
	   offset 20. */
	return nf_ip_checksum(skb, hook, ip_hdr(skb)->ihl * 4, IPPROTO_TCP);
}

int netprobe_route(struct sk_buff *skb, unsigned int addr_type)
{
	return ip_route_me_harder(skb, addr_type);
}

void netprobe_kfree_skb(struct sk_buff *skb)
{
	kfree_skb(skb);
}

void netprobe_ct_attach(struct sk_buff *nskb, struct sk_buff *skb)
{
	nf_ct_attach(nskb, skb);
}

int netprobe_local_out(struct sk_buff *skb)
{
	/* nf_hook returns 1 when the hooks accept the packet and leave sending to the caller, so
	   dst_output runs here; any other result is returned as it is. */
	int ret = nf_hook(PF_INET, NF_INET_LOCAL_OUT, skb, NULL,
			  skb_dst(skb)->dev, dst_output);

	if (ret == 1)
		ret = dst_output(skb);
	return ret;
}
