/* Host stand-in: <linux/netfilter.h> - verdicts and protocol families. */
#ifndef __LINUX_NETFILTER_H
#define __LINUX_NETFILTER_H

#include <linux/types.h>

/* Verdict codes that a netfilter hook returns, and the protocol family numbers with their count. */
#define NF_DROP		0
#define NF_ACCEPT	1
#define NF_STOLEN	2
#define NF_QUEUE	3
#define NF_REPEAT	4
#define NF_STOP		5

enum {
	NFPROTO_UNSPEC	= 0,
	NFPROTO_IPV4	= 2,
	NFPROTO_ARP	= 3,
	NFPROTO_BRIDGE	= 7,
	NFPROTO_IPV6	= 10,
	NFPROTO_DECNET	= 12,
	/* Takes 13, one past DECnet's 12, so it can size an array indexed by family. */
	NFPROTO_NUMPROTO,
};

#endif /* __LINUX_NETFILTER_H */
