/*
 * Host stand-in: <linux/skbuff.h>.
 *
 * Only the connection-tracking link is defined here; the packet geometry
 * (data, length, headers) belongs to the networking part of the stand-in.
 */
#ifndef _LINUX_SKBUFF_H
#define _LINUX_SKBUFF_H

#include <linux/types.h>
#include <linux/kernel.h>

struct nf_conntrack {
	atomic_t use;
};

struct sk_buff {
	struct sk_buff *next;
	struct sk_buff *prev;

	/* connection tracking: the entry and how this packet relates to it */
	struct nf_conntrack *nfct;
	__u8 nfctinfo;
};

#endif /* _LINUX_SKBUFF_H */
