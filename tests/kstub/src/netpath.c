/*
 * The IPv4 local-output path: route entries, ip_route_me_harder,
 * dst_output capture, netfilter hook lists, nf_ct_attach and tracking
 * references, network devices with their IPv4 addresses.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netdevice.h>
#include <linux/inetdevice.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>
#include <kstub/host.h>
#include <kstub/net.h>

#include "kstub_internal.h"
#include "kstub_net.h"

/* Implements the IPv4 local-output path for tests. Routes are heap dst entries built from the
   current route settings, and their output method captures each packet into a sent list;
   ip_route_me_harder swaps a packet's route for a fresh one and logs the address type. Netfilter
   hooks sit in per-family, per-hook lists in priority order and run through nf_hook_slow,
   including one built-in LOCAL_OUT hook whose verdict a test chooses. Destroy calls are counted
   per tracking entry, devices with their addresses hang off init_net, and kstub_net_reset frees or
   clears all of it. */
struct net init_net = { LIST_HEAD_INIT(init_net.dev_base_head) };
DEFINE_RWLOCK(dev_base_lock);
int kstub_rcu_read_depth;
struct list_head nf_hooks[NFPROTO_NUMPROTO][NF_MAX_HOOKS];

/* Runs before main, so every hook list is an empty list before any registration. */
static void __attribute__((constructor)) kstub_nf_hooks_init(void)
{
	int pf, h;

	for (pf = 0; pf < NFPROTO_NUMPROTO; pf++)
		for (h = 0; h < NF_MAX_HOOKS; h++)
			INIT_LIST_HEAD(&nf_hooks[pf][h]);
}

/* ---- routes -------------------------------------------------------- */

struct kstub_dst {
	struct rtable rt;	/* first: the dst_entry is its start */
	/* Unique per route entry and reported as route_id, so a test can tell whether a packet's route
	   was replaced. */
	unsigned long serial;
};

#define MAX_ROUTE_CALLS	64

static unsigned int route_mtu = 1500;
static unsigned int route_hoplimit = 64;
static struct net_device *route_dev;
static unsigned long route_serial;
static long dst_live;
static unsigned long route_calls;
/* Address types of the first MAX_ROUTE_CALLS calls; later calls are counted but not stored. */
static unsigned int route_addr_types[MAX_ROUTE_CALLS];
/* What every captured output returns to its caller. */
static int output_result;

static struct sk_buff **sent;
static size_t nsent, capsent;

/* Keeps the packet instead of freeing it, doubling the array from 16 entries; packets stay here
   until kstub_net_sent_clear. */
static int kstub_dst_capture(struct sk_buff *skb)
{
	if (nsent == capsent) {
		capsent = capsent ? capsent * 2 : 16;
		sent = kstub_host_realloc(sent, capsent * sizeof(*sent));
	}
	sent[nsent++] = skb;
	return output_result;
}

/* MTU, hop limit and device are copied in at creation, so a later kstub_net_route_set leaves
   existing entries alone; the metrics index is the RTAX value minus one, and the entry starts with
   one reference. */
static struct dst_entry *kstub_dst_new(void)
{
	struct kstub_dst *d = kstub_host_zalloc(sizeof(*d));

	d->rt.u.dst.__refcnt.counter = 1;
	d->rt.u.dst.dev = route_dev;
	d->rt.u.dst.output = kstub_dst_capture;
	d->rt.u.dst.metrics[RTAX_MTU - 1] = route_mtu;
	d->rt.u.dst.metrics[RTAX_HOPLIMIT - 1] = route_hoplimit;
	d->serial = ++route_serial;
	dst_live++;
	return &d->rt.u.dst;
}

/* The dst is the start of its kstub_dst, so freeing it on the last reference frees the whole
   entry; releasing one already at zero warns instead. */
void dst_release(struct dst_entry *dst)
{
	if (dst == (struct dst_entry *)0)
		return;
	if (dst->__refcnt.counter <= 0) {
		kstub_warn("dst_release of a route without references");
		return;
	}
	if (--dst->__refcnt.counter == 0) {
		dst_live--;
		kstub_host_free(dst);
	}
}

/* The call is logged before the planned fault, so a failing call still counts and keeps its old
   route. */
int ip_route_me_harder(struct sk_buff *skb, unsigned addr_type)
{
	if (skb_dst(skb) == (struct dst_entry *)0)
		kstub_host_die("ip_route_me_harder on a packet without a route");
	if (route_calls < MAX_ROUTE_CALLS)
		route_addr_types[route_calls] = addr_type;
	route_calls++;
	if (kstub_fault_check(KSTUB_FAULT_ROUTE_ME_HARDER))
		return -1;
	skb_dst_drop(skb);
	skb_dst_set(skb, kstub_dst_new());
	return 0;
}

void kstub_net_route_set(unsigned mtu, unsigned hoplimit,
			 struct net_device *dev)
{
	route_mtu = mtu;
	route_hoplimit = hoplimit;
	route_dev = dev;
}

int kstub_net_route_calls(void)
{
	/* Capped at INT_MAX so the count never turns negative as an int. */
	return route_calls > 0x7fffffffUL ? 0x7fffffff : (int)route_calls;
}

unsigned kstub_net_route_addr_type(int i)
{
	/* ~0u for an index past the calls made or past the stored ones. */
	if (i < 0 || i >= MAX_ROUTE_CALLS || (unsigned long)i >= route_calls)
		return ~0u;
	return route_addr_types[i];
}

long kstub_net_dst_live(void)
{
	return dst_live;
}

void kstub_net_output_result(int result)
{
	output_result = result;
}

void kstub_net_skb_set_route(struct sk_buff *skb)
{
	skb_dst_drop(skb);
	skb_dst_set(skb, kstub_dst_new());
}

size_t kstub_net_sent_count(void)
{
	return nsent;
}

struct sk_buff *kstub_net_sent(size_t i)
{
	return i < nsent ? sent[i] : (struct sk_buff *)0;
}

/* Frees every captured packet; the array keeps its capacity. */
void kstub_net_sent_clear(void)
{
	size_t i;

	for (i = 0; i < nsent; i++)
		kfree_skb(sent[i]);
	nsent = 0;
}

/* ---- netfilter hooks ----------------------------------------------- */

int nf_register_hook(struct nf_hook_ops *reg)
{
	struct nf_hook_ops *elem;
	struct list_head *head = &nf_hooks[reg->pf][reg->hooknum];
	struct list_head *pos = head;

	/* Inserts before the first hook with a strictly higher priority, so equal priorities run in
	   registration order; with none higher, pos stays at head and list_add_tail appends. */
	list_for_each_entry(elem, head, list) {
		if (reg->priority < elem->priority) {
			pos = &elem->list;
			break;
		}
	}
	list_add_tail(&reg->list, pos);
	return 0;
}

void nf_unregister_hook(struct nf_hook_ops *reg)
{
	list_del(&reg->list);
}

/* Hooks below thresh are skipped, and ACCEPT and REPEAT both move to the next hook; STOP or
   reaching the end returns 1, leaving the caller to pass the packet on, while DROP frees it and
   returns -EPERM. */
int nf_hook_slow(u_int8_t pf, unsigned int hook, struct sk_buff *skb,
		 struct net_device *indev, struct net_device *outdev,
		 int (*okfn)(struct sk_buff *), int thresh)
{
	struct nf_hook_ops *elem;
	unsigned int verdict;

	list_for_each_entry(elem, &nf_hooks[pf][hook], list) {
		if (elem->priority < thresh)
			continue;
		verdict = elem->hook(hook, skb, indev, outdev, okfn);
		switch (verdict) {
		case NF_ACCEPT:
		case NF_REPEAT:
			continue;
		case NF_STOP:
			return 1;
		case NF_DROP:
			kfree_skb(skb);
			return -EPERM;
		default:
			/* stolen or queued: the hook owns the packet now */
			return 0;
		}
	}
	return 1;
}

/* The test's own LOCAL_OUT hook. */
static unsigned int test_verdict;
static int hook_installed;
static unsigned long hook_calls;
static int hook_last_in_null;
static const struct net_device *hook_last_out;
/* With a STOLEN verdict, passes the packet straight to okfn instead of keeping it. */
static int hook_reinject;
static struct sk_buff **stolen;
static size_t nstolen, capstolen;

/* Records the call, then reinjects, keeps a stolen packet for kstub_net_hook_remove to free, or
   returns the chosen verdict for nf_hook_slow to act on. */
static unsigned int kstub_test_hook(unsigned int hooknum, struct sk_buff *skb,
				    const struct net_device *in,
				    const struct net_device *out,
				    int (*okfn)(struct sk_buff *))
{
	(void)hooknum;
	hook_calls++;
	hook_last_in_null = in == (const struct net_device *)0;
	hook_last_out = out;
	if (test_verdict == NF_STOLEN && hook_reinject) {
		okfn(skb);
		return NF_STOLEN;
	}
	if (test_verdict == NF_STOLEN) {
		if (nstolen == capstolen) {
			capstolen = capstolen ? capstolen * 2 : 16;
			stolen = kstub_host_realloc(stolen,
					capstolen * sizeof(*stolen));
		}
		stolen[nstolen++] = skb;
	}
	return test_verdict;
}

static struct nf_hook_ops test_ops = {
	.hook = kstub_test_hook,
	.pf = NFPROTO_IPV4,
	.hooknum = NF_INET_LOCAL_OUT,
	.priority = 0,
};

/* The ops are registered once; a later call only replaces the verdict. */
void kstub_net_hook_install(unsigned verdict)
{
	test_verdict = verdict;
	if (!hook_installed)
		nf_register_hook(&test_ops);
	hook_installed = 1;
}

/* Also frees every packet the hook kept. */
void kstub_net_hook_remove(void)
{
	size_t i;

	if (hook_installed)
		nf_unregister_hook(&test_ops);
	hook_installed = 0;
	for (i = 0; i < nstolen; i++)
		kfree_skb(stolen[i]);
	nstolen = 0;
}

int kstub_net_hook_calls(void)
{
	return hook_calls > 0x7fffffffUL ? 0x7fffffff : (int)hook_calls;
}

int kstub_net_hook_last_in_null(void)
{
	return hook_last_in_null;
}

const struct net_device *kstub_net_hook_last_out(void)
{
	return hook_last_out;
}

void kstub_net_hook_reinject(int on)
{
	hook_reinject = on;
}

/* ---- connection tracking ------------------------------------------- */

#define MAX_DESTROYED	64

static struct nf_conntrack *destroyed[MAX_DESTROYED];
static int destroyed_count[MAX_DESTROYED];

/* Uses the slot already holding the entry or the first empty one; filled slots stay contiguous
   from the front, which the lookups rely on, and more than MAX_DESTROYED distinct entries abort. */
void nf_conntrack_destroy(struct nf_conntrack *nfct)
{
	int i;

	for (i = 0; i < MAX_DESTROYED; i++) {
		if (destroyed[i] == nfct || destroyed[i] == 0) {
			destroyed[i] = nfct;
			destroyed_count[i]++;
			return;
		}
	}
	kstub_host_die("nf_conntrack_destroy: too many entries");
}

/* A freed entry's address may come back for a new one: forget its count. */
void kstub_ct_forget(const struct nf_conntrack *nfct)
{
	int i;

	/* Stops at the first empty slot, then shifts the later slots down one so no gap is left. */
	for (i = 0; i < MAX_DESTROYED && destroyed[i]; i++)
		if (destroyed[i] == nfct)
			break;
	if (i == MAX_DESTROYED || !destroyed[i])
		return;
	for (; i + 1 < MAX_DESTROYED; i++) {
		destroyed[i] = destroyed[i + 1];
		destroyed_count[i] = destroyed_count[i + 1];
	}
	destroyed[i] = (struct nf_conntrack *)0;
	destroyed_count[i] = 0;
}

/* The copy is related to the request's connection, in its direction. */
void nf_ct_attach(struct sk_buff *new, struct sk_buff *skb)
{
	int ctinfo;

	if (skb->nfct == (struct nf_conntrack *)0)
		return;
	if (new->nfct != (struct nf_conntrack *)0)
		kstub_warn("nf_ct_attach over an attached entry");
	/* The direction is flipped; for example, IP_CT_ESTABLISHED on the original side gives
	   IP_CT_RELATED + IP_CT_IS_REPLY, and any reply-side value gives plain IP_CT_RELATED. */
	ctinfo = skb->nfctinfo >= IP_CT_IS_REPLY ?
		IP_CT_RELATED : IP_CT_RELATED + IP_CT_IS_REPLY;
	new->nfct = skb->nfct;
	new->nfctinfo = ctinfo;
	/* The copy holds its own reference to the entry. */
	nf_conntrack_get(new->nfct);
}

/* Drops the old entry's reference and takes one on the new entry, so the use count follows which
   packets point at it. */
void kstub_net_skb_set_ct(struct sk_buff *skb, struct nf_conn *ct, int ctinfo)
{
	nf_conntrack_put(skb->nfct);
	skb->nfct = ct ? &ct->ct_general : (struct nf_conntrack *)0;
	skb->nfctinfo = ctinfo;
	nf_conntrack_get(skb->nfct);
}

int kstub_ct_use(struct nf_conn *ct)
{
	return ct->ct_general.use.counter;
}

/* How many times destroy ran for this entry, 0 if never. */
int kstub_ct_destroyed(struct nf_conn *ct)
{
	int i;

	for (i = 0; i < MAX_DESTROYED && destroyed[i]; i++)
		if (destroyed[i] == &ct->ct_general)
			return destroyed_count[i];
	return 0;
}

/* ---- devices ------------------------------------------------------- */

static int next_ifindex = 1;

/* Each device gets the next ifindex, starting at 1, and is appended to init_net's list; a long
   name is cut to fit. */
struct net_device *kstub_netdev_add(const char *name)
{
	struct net_device *dev = kstub_host_zalloc(sizeof(*dev));

	snprintf(dev->name, sizeof(dev->name), "%s", name);
	dev->ifindex = next_ifindex++;
	dev->mtu = 1500;
	list_add_tail(&dev->dev_list, &init_net.dev_base_head);
	return dev;
}

void kstub_netdev_add_addr(struct net_device *dev, uint32_t addr,
			   const char *label)
{
	struct in_device *in_dev = dev->ip_ptr;
	struct in_ifaddr *ifa, **tail;

	if (in_dev == (struct in_device *)0) {
		in_dev = kstub_host_zalloc(sizeof(*in_dev));
		in_dev->dev = dev;
		dev->ip_ptr = in_dev;
	}
	ifa = kstub_host_zalloc(sizeof(*ifa));
	ifa->ifa_dev = in_dev;
	/* addr is given in host order and stored in network order. */
	ifa->ifa_local = htonl(addr);
	ifa->ifa_address = htonl(addr);
	snprintf(ifa->ifa_label, sizeof(ifa->ifa_label), "%s", label);
	/* Walks to the end so addresses stay in the order added. */
	for (tail = &in_dev->ifa_list; *tail; tail = &(*tail)->ifa_next)
		;
	*tail = ifa;
}

/* Frees each device's addresses and in_device before the device itself; the safe iterator allows
   deleting the current entry. */
void kstub_netdev_remove_all(void)
{
	struct net_device *dev, *n;
	struct in_device *in_dev;
	struct in_ifaddr *ifa, *next;

	list_for_each_entry_safe(dev, n, &init_net.dev_base_head, dev_list) {
		in_dev = dev->ip_ptr;
		if (in_dev) {
			for (ifa = in_dev->ifa_list; ifa; ifa = next) {
				next = ifa->ifa_next;
				kstub_host_free(ifa);
			}
			kstub_host_free(in_dev);
		}
		list_del(&dev->dev_list);
		kstub_host_free(dev);
	}
}

/* Sum of every lock form a test can leave held; 0 means none is held. */
int kstub_net_lock_depth(void)
{
	return dev_base_lock.readers + dev_base_lock.writer +
		kstub_rcu_read_depth;
}

/* ---- whole part ---------------------------------------------------- */

void kstub_net_skb_info(const struct sk_buff *skb, struct kstub_skb_info *out)
{
	const struct dst_entry *dst = skb_dst(skb);

	/* Zeroed first so the route fields stay 0 when the packet has no route. */
	memset(out, 0, sizeof(*out));
	out->len = skb->len;
	out->data_len = skb->data_len;
	out->headroom = skb_headroom(skb);
	out->tailroom = skb->end - skb->tail;
	out->nonlinear = skb_is_nonlinear(skb);
	out->has_network_header = skb->network_header != (unsigned char *)0;
	out->network_offset = out->has_network_header ?
		skb->network_header - skb->data : 0;
	out->ct = (struct nf_conn *)skb->nfct;
	out->ctinfo = skb->nfctinfo;
	out->has_reasm = skb->nfct_reasm != (struct sk_buff *)0;
	out->mark = skb->mark;
	out->ip_summed = skb->ip_summed;
	out->gso_size = skb_shinfo(skb)->gso_size;
	out->gso_segs = skb_shinfo(skb)->gso_segs;
	out->gso_type = skb_shinfo(skb)->gso_type;
	out->has_dst = dst != (struct dst_entry *)0;
	if (dst) {
		out->dst_mtu = dst_mtu(dst);
		out->dst_hoplimit = dst_metric(dst, RTAX_HOPLIMIT);
		out->dst_dev = dst->dev ? dst->dev->name : (const char *)0;
		/* Routes made in this file are kstub_dst allocations with the dst at their start, so the
		   cast reaches serial; masking keeps route_id non-negative. */
		out->route_id = (int)(((const struct kstub_dst *)dst)->serial &
				      0x7fffffffUL);
	}
}

/* Frees captured and stolen packets before the devices, then restores route settings, hook state,
   destroy counts and lock depths; dst_live and route_serial are kept, so unreleased routes still
   show as leftovers. */
void kstub_net_reset(void)
{
	int i;

	kstub_net_sent_clear();
	kstub_net_hook_remove();
	kstub_netdev_remove_all();
	kstub_net_skb_reset();
	route_mtu = 1500;
	route_hoplimit = 64;
	route_dev = (struct net_device *)0;
	route_calls = 0;
	output_result = 0;
	hook_calls = 0;
	hook_last_in_null = 0;
	hook_last_out = (const struct net_device *)0;
	hook_reinject = 0;
	for (i = 0; i < MAX_DESTROYED; i++) {
		destroyed[i] = (struct nf_conntrack *)0;
		destroyed_count[i] = 0;
	}
	dev_base_lock.readers = 0;
	dev_base_lock.writer = 0;
	kstub_rcu_read_depth = 0;
}

/* Counts each live route entry and every registered hook except the test's own, which
   kstub_net_reset removes. */
static int kstub_net_path_leftovers(struct kstub_buf *b)
{
	struct nf_hook_ops *elem;
	int pf, h, n = 0;

	if (dst_live) {
		kstub_buf_printf(b, "%ld route entries still referenced\n",
				 dst_live);
		n += dst_live;
	}
	for (pf = 0; pf < NFPROTO_NUMPROTO; pf++)
		for (h = 0; h < NF_MAX_HOOKS; h++)
			list_for_each_entry(elem, &nf_hooks[pf][h], list) {
				if (elem == &test_ops)
					continue;
				kstub_buf_printf(b, "netfilter hook %d/%d still registered\n",
						 pf, h);
				n++;
			}
	return n;
}

/* reset with the rest of the packet side by kstub_net_reset() */
KSTUB_PART(netpath, NULL, kstub_net_path_leftovers)
