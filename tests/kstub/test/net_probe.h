/* Test-side entry points of net_probe.c: kernel code driving the
 * networking part of the stand-in. */
#ifndef KSTUB_TEST_NET_PROBE_H
#define KSTUB_TEST_NET_PROBE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sk_buff;

/* csum_fold(csum_partial(p, len, 0)) as it would be stored in a header. */
unsigned short netprobe_csum(const void *p, int len);
/* tcp_v4_check over len bytes at p with the given addresses (as stored). */
unsigned short netprobe_tcp_check(const void *p, int len, unsigned int saddr,
				  unsigned int daddr);

struct netprobe_geometry {
	int headroom, tailroom;
	unsigned int len;
};
/* alloc_skb(size), skb_reserve(reserve), skb_put(put), skb_trim(trim). */
struct netprobe_geometry netprobe_geometry(unsigned int size, int reserve,
					   unsigned int put, unsigned int trim);

int netprobe_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
struct sk_buff *netprobe_copy_expand(const struct sk_buff *skb, int headroom,
				     int tailroom);
int netprobe_linearize(struct sk_buff *skb);
/* Network header position relative to the data after the call. */
long netprobe_network_offset(const struct sk_buff *skb);
unsigned short netprobe_nf_checksum(struct sk_buff *skb, unsigned int hook);
int netprobe_route(struct sk_buff *skb, unsigned int addr_type);
void netprobe_kfree_skb(struct sk_buff *skb);
/* nf_ct_attach(new, skb) */
void netprobe_ct_attach(struct sk_buff *nskb, struct sk_buff *skb);
/* nf_hook at IPv4 LOCAL_OUT with dst_output as continuation. */
int netprobe_local_out(struct sk_buff *skb);

#ifdef __cplusplus
}
#endif

#endif /* KSTUB_TEST_NET_PROBE_H */
