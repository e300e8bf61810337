/*
 * Host stand-in: network devices of <linux/netdevice.h>. Devices live on
 * the list of the initial namespace; a test adds them with
 * kstub_netdev_add (kstub/net.h).
 */
#ifndef _LINUX_NETDEVICE_H
#define _LINUX_NETDEVICE_H

#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/rcupdate.h>
#include <linux/skbuff.h>
#include <net/net_namespace.h>

#define IFNAMSIZ	16

struct net_device {
	char			name[IFNAMSIZ];
	struct list_head	dev_list;
	int			ifindex;
	unsigned int		mtu;
	unsigned short		type;
	unsigned short		hard_header_len;
	void			*ip_ptr;	/* struct in_device */
};

KSTUB_BEGIN_DECLS
extern rwlock_t dev_base_lock;
KSTUB_END_DECLS

#define for_each_netdev(net, d) \
	list_for_each_entry(d, &(net)->dev_base_head, dev_list)

#endif /* _LINUX_NETDEVICE_H */
