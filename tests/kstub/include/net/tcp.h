/* Host stand-in: <net/tcp.h>. */
#ifndef _TCP_H
#define _TCP_H

#include <linux/types.h>
#include <linux/in.h>
#include <linux/tcp.h>
#include <net/checksum.h>

/* base is the sum over the TCP header and payload. The pseudo-header of saddr, daddr, len and
   protocol is added before folding. */
static inline __sum16 tcp_v4_check(int len, __be32 saddr, __be32 daddr,
				   __wsum base)
{
	return csum_tcpudp_magic(saddr, daddr, len, IPPROTO_TCP, base);
}

#endif /* _TCP_H */
