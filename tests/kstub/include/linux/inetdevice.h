/* Host stand-in: IPv4 addresses of a device, <linux/inetdevice.h>. */
#ifndef _LINUX_INETDEVICE_H
#define _LINUX_INETDEVICE_H

#include <linux/types.h>
#include <linux/netdevice.h>
#include <linux/rcupdate.h>

struct in_device;

struct in_ifaddr {
	struct in_ifaddr	*ifa_next;
	struct in_device	*ifa_dev;
	__be32			ifa_local;
	__be32			ifa_address;
	__be32			ifa_mask;
	unsigned char		ifa_prefixlen;
	char			ifa_label[IFNAMSIZ];
};

struct in_device {
	struct net_device	*dev;
	atomic_t		refcnt;
	struct in_ifaddr	*ifa_list;
};

/* Reads ip_ptr through rcu_dereference, so the caller should hold rcu_read_lock; the result is
   cast to the in_device view. */
static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev)
{
	return (struct in_device *)rcu_dereference(dev->ip_ptr);
}

/* for_ifa opens a block that declares ifa, so it must be closed by endfor_ifa; the loop follows
   ifa_next until NULL. */
#define for_ifa(in_dev)	{ struct in_ifaddr *ifa; \
	for (ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)
#define endfor_ifa(in_dev) }

#endif /* _LINUX_INETDEVICE_H */
