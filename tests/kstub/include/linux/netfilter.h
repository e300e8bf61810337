/* Host stand-in: <linux/netfilter.h> - verdicts and protocol families. */
#ifndef __LINUX_NETFILTER_H
#define __LINUX_NETFILTER_H

#include <linux/types.h>

/* Verdicts a hook function returns; XT_RETURN in x_tables.h is built from NF_REPEAT, giving -4 - 1
   = -5. */
#define NF_DROP		0
#define NF_ACCEPT	1
#define NF_STOLEN	2
#define NF_QUEUE	3
#define NF_REPEAT	4
#define NF_STOP		5

/* IPv4 is 2, the same number as PF_INET in socket.h. NFPROTO_NUMPROTO follows DECNET (12), so it
   is 13 and sizes the first dimension of nf_hooks. */
enum {
	NFPROTO_UNSPEC	= 0,
	NFPROTO_IPV4	= 2,
	NFPROTO_ARP	= 3,
	NFPROTO_BRIDGE	= 7,
	NFPROTO_IPV6	= 10,
	NFPROTO_DECNET	= 12,
	NFPROTO_NUMPROTO,
};


/* ---- hooks (networking part of the stand-in) ------------------------- */

#include <linux/list.h>

/* Values 0 to 4 match NF_IP_* in netfilter_ipv4.h and index the second dimension of nf_hooks. */
enum nf_inet_hooks {
	NF_INET_PRE_ROUTING,
	NF_INET_LOCAL_IN,
	NF_INET_FORWARD,
	NF_INET_LOCAL_OUT,
	NF_INET_POST_ROUTING,
	NF_INET_NUMHOOKS
};

/* The second dimension of nf_hooks is 8, more than the 5 hooks defined in nf_inet_hooks. */
#define NF_MAX_HOOKS	8

struct sk_buff;
struct net_device;
struct module;

typedef unsigned int nf_hookfn(unsigned int hooknum, struct sk_buff *skb,
			       const struct net_device *in,
			       const struct net_device *out,
			       int (*okfn)(struct sk_buff *));

/* pf and hooknum are the indexes nf_hook_thresh uses into nf_hooks. */
struct nf_hook_ops {
	struct list_head list;
	nf_hookfn *hook;
	struct module *owner;
	u_int8_t pf;
	unsigned int hooknum;
	int priority;
};

KSTUB_BEGIN_DECLS

extern struct list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];

int nf_register_hook(struct nf_hook_ops *reg);
void nf_unregister_hook(struct nf_hook_ops *reg);
int nf_hook_slow(u_int8_t pf, unsigned int hook, struct sk_buff *skb,
		 struct net_device *indev, struct net_device *outdev,
		 int (*okfn)(struct sk_buff *), int thresh);
void nf_ct_attach(struct sk_buff *new, struct sk_buff *skb);

KSTUB_END_DECLS

/*
 * 1: the hook let the packet pass (or nothing is registered) and the
 * caller goes on with okfn itself; otherwise the hook took the packet.
 */
static inline int nf_hook_thresh(u_int8_t pf, unsigned int hook,
				 struct sk_buff *skb,
				 struct net_device *indev,
				 struct net_device *outdev,
				 int (*okfn)(struct sk_buff *), int thresh,
				 int cond)
{
	/* A zero cond skips hooking entirely, and the caller runs okfn itself. */
	if (!cond)
		return 1;
	/* pf and hook are not range checked, so pf must stay below 13 and hook below 8. An empty list
	   avoids the call into nf_hook_slow. */
	if (list_empty(&nf_hooks[pf][hook]))
		return 1;
	return nf_hook_slow(pf, hook, skb, indev, outdev, okfn, thresh);
}

static inline int nf_hook(u_int8_t pf, unsigned int hook, struct sk_buff *skb,
			  struct net_device *indev, struct net_device *outdev,
			  int (*okfn)(struct sk_buff *))
{
	/* The threshold is the lowest int, written as -2147483647 - 1 because the literal 2147483648
	   does not fit in int. */
	return nf_hook_thresh(pf, hook, skb, indev, outdev, okfn, -2147483647 - 1,
			      1);
}

#endif /* __LINUX_NETFILTER_H */
