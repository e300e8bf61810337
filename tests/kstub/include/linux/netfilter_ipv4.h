/* Host stand-in: <linux/netfilter_ipv4.h>. */
#ifndef __LINUX_IP_NETFILTER_H
#define __LINUX_IP_NETFILTER_H

#include <linux/types.h>
#include <linux/netfilter.h>

#define NF_IP_PRE_ROUTING	0
#define NF_IP_LOCAL_IN		1
#define NF_IP_FORWARD		2
#define NF_IP_LOCAL_OUT		3
#define NF_IP_POST_ROUTING	4
#define NF_IP_NUMHOOKS		5

struct sk_buff;

/* ip_route_me_harder and nf_ip_checksum are only declared; the numbers above match enum
   nf_inet_hooks, so either set indexes nf_hooks. */
KSTUB_BEGIN_DECLS
int ip_route_me_harder(struct sk_buff *skb, unsigned addr_type);
__sum16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook,
		       unsigned int dataoff, u_int8_t protocol);
KSTUB_END_DECLS

#endif /* __LINUX_IP_NETFILTER_H */
