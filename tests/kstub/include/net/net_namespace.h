/* Host stand-in: <net/net_namespace.h>; only the initial namespace. */
#ifndef __NET_NET_NAMESPACE_H
#define __NET_NET_NAMESPACE_H

#include <linux/types.h>
#include <linux/list.h>

struct net {
	struct list_head dev_base_head;
};

KSTUB_BEGIN_DECLS
extern struct net init_net;
KSTUB_END_DECLS

#endif /* __NET_NET_NAMESPACE_H */
