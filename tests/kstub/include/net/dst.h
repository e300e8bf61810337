/*
 * Host stand-in: route cache entries of <net/dst.h>. Entries are reference
 * counted and freed with their last reference; the routes a test creates
 * send through an output function that captures the packet (kstub/net.h).
 */
#ifndef _NET_DST_H
#define _NET_DST_H

#include <linux/types.h>
#include <linux/rtnetlink.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>

struct dst_entry {
	atomic_t		__refcnt;
	struct net_device	*dev;
	int			(*input)(struct sk_buff *);
	int			(*output)(struct sk_buff *);
	u32			metrics[RTAX_MAX];
};

KSTUB_BEGIN_DECLS
void dst_release(struct dst_entry *dst);
KSTUB_END_DECLS

static inline u32 dst_metric(const struct dst_entry *dst, int metric)
{
	return dst->metrics[metric - 1];
}

static inline u32 dst_mtu(const struct dst_entry *dst)
{
	return dst_metric(dst, RTAX_MTU);
}

static inline struct dst_entry *dst_clone(struct dst_entry *dst)
{
	if (dst)
		dst->__refcnt.counter++;
	return dst;
}

static inline void skb_dst_drop(struct sk_buff *skb)
{
	if (skb->_skb_dst)
		dst_release(skb_dst(skb));
	skb->_skb_dst = 0UL;
}

static inline int dst_output(struct sk_buff *skb)
{
	return skb_dst(skb)->output(skb);
}

#endif /* _NET_DST_H */
