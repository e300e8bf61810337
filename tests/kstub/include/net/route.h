/* Host stand-in: <net/route.h>. */
#ifndef _ROUTE_H
#define _ROUTE_H

#include <linux/types.h>
#include <linux/rtnetlink.h>
#include <net/dst.h>

/* dst is the first member, so an rtable and its dst start at the same address. */
struct rtable {
	union {
		struct dst_entry dst;
	} u;
	__be32 rt_dst;
	__be32 rt_src;
};

#endif /* _ROUTE_H */
