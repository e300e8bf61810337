/*
 * engine_flow.c - live classification.
 *
 * Hooks right after connection tracking (IPv4 and IPv6, PRE_ROUTING and
 * LOCAL_OUT, so every packet of the machine, forwarded or its own, passes
 * once) hand each TCP and UDP connection's packets that carry payload,
 * both directions, to the matcher until it is decided, at most
 * inspect_pkts of them (the matcher reads nothing in an empty packet, so
 * handshakes cost no state). A recognised application is stored in the
 * connection's conn_appid; then, or when the matcher gives up or the
 * packets run out, the connection is flagged finished
 * (nf_ct_app_inspected) and from then on costs one flag test per packet.
 *
 * Inspection state of undecided connections lives in a hash table keyed
 * by the conntrack entry, at most max_conns entries; an entry holds a
 * reference on its conntrack entry, so the pointer stays valid for as long
 * as the state exists. State is freed when the connection is decided, and
 * by a reaper (the engine's one-second work) once conntrack has killed
 * the connection, once an entry whose first packet was dropped before
 * conntrack confirmed it is older than a few seconds, or after the
 * connection sat idle for FLOW_IDLE seconds; everything is freed at unload
 * after the hooks are gone. Connections beyond max_conns are flagged
 * finished uninspected (counted), so the bound never costs more than a
 * flag test either.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/jiffies.h>
#include <linux/percpu.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <linux/in.h>
#include <linux/rcupdate.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <linux/netfilter_ipv6.h>
#include <net/ipv6.h>
#include <net/netfilter/nf_conntrack.h>

#include <conn_app.h>

#include "engine.h"

#define FLOW_BUCKETS 1024
#define FLOW_IDLE (120 * HZ)		/* undecided and silent this long */
#define FLOW_UNCONFIRMED (5 * HZ)	/* first packet never got through */
#define FLOW_COPY_MAX 2048		/* payload bytes handed to the matcher */

struct flow_entry {
	struct list_head node;
	struct nf_conn *ct;	/* holds a reference */
	unsigned long created, last;
	unsigned int packets;	/* payload packets inspected */
	unsigned int generation;
	struct dpi_flow flow;
};

struct flow_bucket {
	spinlock_t lock;
	struct list_head list;
};

static struct flow_bucket *flow_table;
static atomic_t flow_count = ATOMIC_INIT(0);

/* payload of a non-linear packet, copied flat (bottom halves off) */
struct flow_copy {
	u8 buf[FLOW_COPY_MAX];
};
static struct flow_copy *flow_copy;

static struct flow_bucket *flow_bucket_of(const struct nf_conn *ct)
{
	unsigned long h = (unsigned long)ct;

	h ^= h >> 17;
	h *= 0x9e3779b1UL;
	return &flow_table[(h >> 7) % FLOW_BUCKETS];
}

/* caller holds the bucket lock and unlinks under it */
static void flow_entry_free(struct flow_entry *e)
{
	list_del(&e->node);
	dpi_flow_release(&e->flow, &engine_alloc_atomic);
	nf_ct_put(e->ct);
	engine_alloc_atomic.free(engine_alloc_atomic.ctx, e);
	atomic_dec(&flow_count);
	atomic_long_dec(&engine_stats.conns_tracked);
}

static void flow_finish(struct nf_conn *ct)
{
	nf_ct_app_set_inspected(ct);
}

/* reads the headers of skb into p; -1: nothing to inspect */
static int flow_headers(struct sk_buff *skb, u_int8_t pf, struct dpi_pkt *p,
			unsigned int *payload_off)
{
	unsigned int off;
	u8 proto;

	if (pf == NFPROTO_IPV4) {
		const struct iphdr *iph = ip_hdr(skb);

		if (iph->frag_off & htons(IP_OFFSET))
			return -1;
		proto = iph->protocol;
		off = skb_network_offset(skb) + iph->ihl * 4;
		p->family = 4;
		p->saddr4 = ntohl(iph->saddr);
		p->daddr4 = ntohl(iph->daddr);
	} else {
		const struct ipv6hdr *ip6h = ipv6_hdr(skb);
		int o;

		proto = ip6h->nexthdr;
		o = ipv6_skip_exthdr(skb, skb_network_offset(skb) +
					  sizeof(*ip6h), &proto);
		if (o < 0)
			return -1;
		off = o;
		p->family = 6;
		p->saddr6 = ip6h->saddr.s6_addr;
		p->daddr6 = ip6h->daddr.s6_addr;
	}
	if (proto == IPPROTO_TCP) {
		struct tcphdr th_buf;
		const struct tcphdr *th;

		th = skb_header_pointer(skb, off, sizeof(th_buf), &th_buf);
		if (th == NULL || th->doff < 5)
			return -1;
		p->sport = ntohs(th->source);
		p->dport = ntohs(th->dest);
		off += th->doff * 4;
	} else if (proto == IPPROTO_UDP) {
		struct udphdr uh_buf;
		const struct udphdr *uh;

		uh = skb_header_pointer(skb, off, sizeof(uh_buf), &uh_buf);
		if (uh == NULL)
			return -1;
		p->sport = ntohs(uh->source);
		p->dport = ntohs(uh->dest);
		off += sizeof(*uh);
	} else {
		return -1;
	}
	if (off >= skb->len)
		return -1;	/* no payload: nothing the matcher reads */
	p->l4proto = proto;
	*payload_off = off;
	return 0;
}

static struct flow_entry *flow_lookup(struct flow_bucket *b,
				      struct nf_conn *ct)
{
	struct flow_entry *e;

	list_for_each_entry(e, &b->list, node)
		if (e->ct == ct)
			return e;
	return NULL;
}

static void flow_inspect(struct sk_buff *skb, u_int8_t pf, struct nf_conn *ct,
			 enum ip_conntrack_info ctinfo)
{
	struct conn_app_fields *app;
	struct engine_tables *tables;
	struct dpi_verdict v = { 0 };
	struct flow_bucket *b;
	struct flow_entry *e;
	unsigned int off;
	struct dpi_pkt p;
	int ret;

	tables = engine_tables_get();
	if (tables == NULL)
		return;	/* no library yet: look again when there is one */
	memset(&p, 0, sizeof(p));
	if (flow_headers(skb, pf, &p, &off) != 0)
		return;
	p.dir = CTINFO2DIR(ctinfo) == IP_CT_DIR_ORIGINAL ? 0 : 1;

	b = flow_bucket_of(ct);
	spin_lock_bh(&b->lock);
	e = flow_lookup(b, ct);
	if (e == NULL) {
		if (nf_ct_app_inspected(ct))
			goto unlock;	/* decided on another processor */
		if (atomic_read(&flow_count) >= (int)ACCESS_ONCE(max_conns)) {
			atomic_long_inc(&engine_stats.conns_untracked);
			flow_finish(ct);
			goto unlock;
		}
		e = engine_alloc_atomic.alloc(engine_alloc_atomic.ctx,
					      sizeof(*e));
		if (e == NULL) {
			atomic_long_inc(&engine_stats.conns_untracked);
			goto unlock;
		}
		memset(e, 0, sizeof(*e));
		nf_conntrack_get(&ct->ct_general);
		e->ct = ct;
		e->created = jiffies;
		e->generation = tables->generation;
		list_add(&e->node, &b->list);
		atomic_inc(&flow_count);
		atomic_long_inc(&engine_stats.conns_tracked);
		atomic_long_inc(&engine_stats.conns_inspected);
	}
	e->last = jiffies;
	e->packets++;

	if (skb_headlen(skb) >= skb->len) {
		p.data = skb->data + off;
		p.len = skb->len - off;
	} else {
		u8 *buf = per_cpu_ptr(flow_copy, smp_processor_id())->buf;

		p.len = min_t(unsigned int, skb->len - off, FLOW_COPY_MAX);
		if (skb_copy_bits(skb, off, buf, p.len) != 0)
			goto unlock;
		p.data = buf;
	}
	if (e->generation != tables->generation) {
		/* the library changed under the connection: start afresh */
		dpi_flow_release(&e->flow, &engine_alloc_atomic);
		memset(&e->flow, 0, sizeof(e->flow));
		e->generation = tables->generation;
	}
	ret = dpi_match(tables->main, tables->custom, &e->flow, &p, &v,
			&engine_alloc_atomic);
	if (ret == 1 && v.appid != 0) {
		app = nf_ct_app_fields(ct);
		if (app != NULL)
			ACCESS_ONCE(app->conn_appid) = v.appid;
		engine_count_identified(v.appid);
	} else if (ret == 0 && e->packets < ACCESS_ONCE(inspect_pkts)) {
		goto unlock;
	} else {
		atomic_long_inc(&engine_stats.conns_given_up);
	}
	flow_finish(ct);
	flow_entry_free(e);
unlock:
	spin_unlock_bh(&b->lock);
}

static unsigned int engine_hook(unsigned int hooknum, struct sk_buff *skb,
				const struct net_device *in,
				const struct net_device *out,
				int (*okfn)(struct sk_buff *))
{
	enum ip_conntrack_info ctinfo;
	struct nf_conn *ct;
	u_int8_t pf;

	ct = nf_ct_get(skb, &ctinfo);
	if (ct == NULL || nf_ct_app_inspected(ct))
		return NF_ACCEPT;	/* the steady state: one test */
	pf = nf_ct_l3num(ct) == AF_INET6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
	if (nf_ct_protonum(ct) != IPPROTO_TCP &&
	    nf_ct_protonum(ct) != IPPROTO_UDP) {
		flow_finish(ct);
		return NF_ACCEPT;
	}
	rcu_read_lock();
	flow_inspect(skb, pf, ct, ctinfo);
	rcu_read_unlock();
	return NF_ACCEPT;
}

static struct nf_hook_ops engine_ops[] = {
	{
		.hook		= engine_hook,
		.owner		= THIS_MODULE,
		.pf		= NFPROTO_IPV4,
		.hooknum	= NF_INET_PRE_ROUTING,
		.priority	= NF_IP_PRI_CONNTRACK + 1,
	},
	{
		.hook		= engine_hook,
		.owner		= THIS_MODULE,
		.pf		= NFPROTO_IPV4,
		.hooknum	= NF_INET_LOCAL_OUT,
		.priority	= NF_IP_PRI_CONNTRACK + 1,
	},
	{
		.hook		= engine_hook,
		.owner		= THIS_MODULE,
		.pf		= NFPROTO_IPV6,
		.hooknum	= NF_INET_PRE_ROUTING,
		.priority	= NF_IP6_PRI_CONNTRACK + 1,
	},
	{
		.hook		= engine_hook,
		.owner		= THIS_MODULE,
		.pf		= NFPROTO_IPV6,
		.hooknum	= NF_INET_LOCAL_OUT,
		.priority	= NF_IP6_PRI_CONNTRACK + 1,
	},
};

/* drops the state of connections that ended or went quiet */
void engine_flow_reap(void)
{
	struct flow_entry *e, *next;
	unsigned long now = jiffies;
	unsigned int i;

	for (i = 0; i < FLOW_BUCKETS; i++) {
		struct flow_bucket *b = &flow_table[i];

		spin_lock_bh(&b->lock);
		list_for_each_entry_safe(e, next, &b->list, node) {
			if (nf_ct_is_dying(e->ct) ||
			    (!nf_ct_is_confirmed(e->ct) &&
			     time_after(now, e->created + FLOW_UNCONFIRMED))) {
				flow_entry_free(e);
			} else if (time_after(now, e->last + FLOW_IDLE)) {
				atomic_long_inc(&engine_stats.conns_given_up);
				flow_finish(e->ct);
				flow_entry_free(e);
			}
		}
		spin_unlock_bh(&b->lock);
	}
}

int engine_flow_init(void)
{
	unsigned int i;
	int err;

	flow_table = kcalloc(FLOW_BUCKETS, sizeof(*flow_table), GFP_KERNEL);
	if (flow_table == NULL)
		return -ENOMEM;
	for (i = 0; i < FLOW_BUCKETS; i++) {
		spin_lock_init(&flow_table[i].lock);
		INIT_LIST_HEAD(&flow_table[i].list);
	}
	flow_copy = alloc_percpu(struct flow_copy);
	if (flow_copy == NULL) {
		err = -ENOMEM;
		goto free_table;
	}
	err = nf_register_hooks(engine_ops, ARRAY_SIZE(engine_ops));
	if (err)
		goto free_copy;
	return 0;

free_copy:
	free_percpu(flow_copy);
free_table:
	kfree(flow_table);
	return err;
}

void engine_flow_exit(void)
{
	struct flow_entry *e, *next;
	unsigned int i;

	/* returns once no packet is inside the hooks any more */
	nf_unregister_hooks(engine_ops, ARRAY_SIZE(engine_ops));
	for (i = 0; i < FLOW_BUCKETS; i++) {
		spin_lock_bh(&flow_table[i].lock);
		list_for_each_entry_safe(e, next, &flow_table[i].list, node)
			flow_entry_free(e);
		spin_unlock_bh(&flow_table[i].lock);
	}
	free_percpu(flow_copy);
	kfree(flow_table);
}
