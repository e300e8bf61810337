// SPDX-License-Identifier: GPL-2.0
/*
 * dipengine - stand-in of the in-kernel inspection engine. Never part of
 * the product: the real engine is an outside module; this one does the
 * least the daemon and the "appid" match rely on, by a rule simple enough
 * to predict in a test. One source, built two ways:
 *
 *   dipengine.ko   (this folder, with the other outside stand-ins) stamps
 *                  every new IPv4 connection with the module parameter
 *                  "appid" (0: none recognised); no patterns, no netlink.
 *   dip_standin.ko (tests/vm/kmod, DIPENGINE_NETLINK defined) the engine of
 *                  the virtual machine run, described below.
 *
 * Netlink protocol 25 (unicast, messages addressed to the kernel):
 *   type 7 (registration)  the header's nlmsg_pid becomes the report port
 *   type 1 (load begin)    forgets every pattern and the packet counter
 *   type 0 (pattern)       keeps protocol, destination port range and mark
 *   type 2 (load end)      logs how many patterns it keeps
 *   type 4/5 (custom)      logged only; the custom patterns between them are
 *                          added to the kept ones like any other
 *   type 3 (packet)        answered with one type-7 report (68 bytes)
 *   type 8 (replay end)    logs how many packets it answered
 *
 * The rule (the same as the host stand-in engine, tests/standin/engine):
 * the application of a packet or connection is the mark of the first kept
 * pattern whose protocol is 0 or the packet's and whose destination port
 * range holds the destination port; none gives 0.
 *
 * Report: addr_a/port_a = source, addr_b/port_b = destination of the
 * replayed packet, pro = IP protocol, num = packet number from 1 since the
 * last load begin (also the report's nlmsg_seq), len = pkt_len,
 * mark = ct_mark = the application by the rule.
 *
 * Classification, both builds: a netfilter hook right after connection
 * tracking (IPv4 PRE_ROUTING and LOCAL_OUT of the initial namespace) stores
 * a nonzero application once in the connection's conn_appid; the netlink
 * build applies the rule to the original direction of each TCP or UDP
 * connection. The module also holds connection tracking and its labels
 * extension active there, because on a stock kernel the per-connection
 * application fields live in that extension (kmod/compat).
 *
 * Read-only module parameters of the netlink build show the state to
 * tests: patterns, port, reports, classified.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/moduleparam.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_labels.h>
#ifdef DIPENGINE_NETLINK
#include <linux/spinlock.h>
#include <linux/skbuff.h>
#include <linux/netlink.h>
#include <linux/ip.h>
#include <linux/in.h>
#include <asm/unaligned.h>
#include <net/sock.h>
#include <net/netlink.h>

#include <dip_msg.h>
#endif
#include <conn_app.h>

/*
 * nf_ct_app_fields(): where the platform keeps the per-connection fields.
 * Taken from the product's compat header so that the engine and the match
 * always agree; included after every kernel header, so its 2.6.31 names
 * reach nothing but this file's own code.
 */
#include <appclass_compat.h>

#ifdef DIPENGINE_NETLINK

#define DIP_STANDIN_MAX_PATTERNS 4096

struct dip_rule {
	s32 protocol;
	s32 dport_start;
	s32 dport_end;
	s32 mark;
};

static DEFINE_SPINLOCK(dip_lock);
static struct dip_rule dip_rules[DIP_STANDIN_MAX_PATTERNS];
static unsigned int dip_count;
static unsigned int dip_dropped;
static u32 dip_packets;
static struct sock *dip_sock;

static unsigned int patterns;
module_param(patterns, uint, 0444);
MODULE_PARM_DESC(patterns, "patterns kept from the last load");

static unsigned int port;
module_param(port, uint, 0444);
MODULE_PARM_DESC(port, "netlink port of the last registration (0: none)");

static unsigned int reports;
module_param(reports, uint, 0444);
MODULE_PARM_DESC(reports, "type-7 reports delivered");

static unsigned int classified;
module_param(classified, uint, 0444);
MODULE_PARM_DESC(classified, "connections given an application id");

/* Caller holds dip_lock. */
static s32 dip_rule_lookup(u8 proto, u16 dport)
{
	unsigned int i;

	for (i = 0; i < dip_count; i++) {
		const struct dip_rule *r = &dip_rules[i];

		if ((r->protocol == 0 || r->protocol == proto) &&
		    dport >= r->dport_start && dport <= r->dport_end)
			return r->mark;
	}
	return 0;
}

static void dip_keep_pattern(const struct dip_pattern_msg *msg)
{
	spin_lock_bh(&dip_lock);
	if (dip_count < DIP_STANDIN_MAX_PATTERNS) {
		dip_rules[dip_count].protocol = msg->protocol;
		dip_rules[dip_count].dport_start = msg->dport_start;
		dip_rules[dip_count].dport_end = msg->dport_end;
		dip_rules[dip_count].mark = msg->mark;
		dip_count++;
	} else {
		dip_dropped++;
	}
	WRITE_ONCE(patterns, dip_count);
	spin_unlock_bh(&dip_lock);
}

static void dip_send_report(const struct dip_packet_msg *pkt)
{
	struct dip_report_msg *r;
	struct nlmsghdr *nlh;
	struct sk_buff *skb;
	const u8 *ip = pkt->pkt_data;
	u32 len = min_t(u32, pkt->pkt_len, DIP_PACKET_DATA_MAX);
	u32 dst, num, ihl;
	int err;

	skb = nlmsg_new(sizeof(*r) - NLMSG_HDRLEN, GFP_KERNEL);
	if (skb == NULL)
		return;
	nlh = nlmsg_put(skb, 0, 0, DIP_MSG_REGISTER, sizeof(*r) - NLMSG_HDRLEN,
			0);
	if (nlh == NULL) {
		kfree_skb(skb);
		return;
	}
	r = (struct dip_report_msg *)nlh;
	memset((u8 *)r + NLMSG_HDRLEN, 0, sizeof(*r) - NLMSG_HDRLEN);
	if (len >= sizeof(struct iphdr)) {
		r->addr_a = get_unaligned_be32(ip + 12);
		r->addr_b = get_unaligned_be32(ip + 16);
		r->pro = ip[9];
		ihl = (ip[0] & 0x0f) * 4;
		if (ihl >= sizeof(struct iphdr) && len >= ihl + 4) {
			r->port_a = get_unaligned_be16(ip + ihl);
			r->port_b = get_unaligned_be16(ip + ihl + 2);
		}
	}
	r->len = pkt->pkt_len;

	spin_lock_bh(&dip_lock);
	num = ++dip_packets;
	r->mark = (u32)dip_rule_lookup(r->pro, r->port_b);
	dst = port;
	spin_unlock_bh(&dip_lock);
	r->num = num;
	r->ct_mark = r->mark;
	nlh->nlmsg_seq = num;

	if (dst == 0) {
		kfree_skb(skb);
		return;
	}
	/* the daemon's socket is non-blocking; a full one loses the report */
	err = netlink_unicast(dip_sock, skb, dst, MSG_DONTWAIT);
	if (err >= 0) {
		spin_lock_bh(&dip_lock);
		WRITE_ONCE(reports, reports + 1);
		spin_unlock_bh(&dip_lock);
	}
}

static void dip_standin_rcv(struct sk_buff *skb)
{
	const struct nlmsghdr *nlh;
	unsigned int count, dropped;

	if (skb->len < NLMSG_HDRLEN)
		return;
	nlh = nlmsg_hdr(skb);
	if (nlh->nlmsg_len < NLMSG_HDRLEN || nlh->nlmsg_len > skb->len)
		return;

	switch (nlh->nlmsg_type) {
	case DIP_MSG_REGISTER:
		spin_lock_bh(&dip_lock);
		WRITE_ONCE(port, nlh->nlmsg_pid);
		spin_unlock_bh(&dip_lock);
		pr_info("dip_standin: registration, reports go to port %u\n",
			nlh->nlmsg_pid);
		break;
	case DIP_MSG_LOAD_BEGIN:
		spin_lock_bh(&dip_lock);
		dip_count = 0;
		dip_dropped = 0;
		dip_packets = 0;
		WRITE_ONCE(patterns, 0);
		spin_unlock_bh(&dip_lock);
		pr_info("dip_standin: load begin (seq %u)\n", nlh->nlmsg_seq);
		break;
	case DIP_MSG_PATTERN:
		if (nlh->nlmsg_len >= sizeof(struct dip_pattern_msg))
			dip_keep_pattern((const struct dip_pattern_msg *)nlh);
		break;
	case DIP_MSG_LOAD_END:
	case DIP_MSG_CUSTOM_END:
		spin_lock_bh(&dip_lock);
		count = dip_count;
		dropped = dip_dropped;
		spin_unlock_bh(&dip_lock);
		pr_info("dip_standin: %s end (seq %u), %u patterns kept, %u not kept\n",
			nlh->nlmsg_type == DIP_MSG_LOAD_END ? "load" : "custom",
			nlh->nlmsg_seq, count, dropped);
		break;
	case DIP_MSG_CUSTOM_BEGIN:
		pr_info("dip_standin: custom begin (seq %u)\n", nlh->nlmsg_seq);
		break;
	case DIP_MSG_PACKET:
		if (nlh->nlmsg_len >= sizeof(struct dip_packet_msg))
			dip_send_report((const struct dip_packet_msg *)nlh);
		break;
	case DIP_MSG_REPLAY_END:
		spin_lock_bh(&dip_lock);
		count = dip_packets;
		spin_unlock_bh(&dip_lock);
		pr_info("dip_standin: replay end (seq %u) after %u packets, %u reports delivered\n",
			nlh->nlmsg_seq, count, READ_ONCE(reports));
		break;
	default:
		pr_info("dip_standin: message type %u ignored\n",
			nlh->nlmsg_type);
		break;
	}
}

/* The application of a connection by the rule; 0: none. */
static s32 dip_classify(struct nf_conn *ct, enum ip_conntrack_info ctinfo)
{
	const struct nf_conntrack_tuple *t;
	u16 dport;
	u8 proto;
	s32 mark;

	t = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
	proto = t->dst.protonum;
	if (proto != IPPROTO_TCP && proto != IPPROTO_UDP)
		return 0;
	dport = ntohs(t->dst.u.all);

	spin_lock_bh(&dip_lock);
	mark = dip_rule_lookup(proto, dport);
	if (mark > 0)
		WRITE_ONCE(classified, classified + 1);
	spin_unlock_bh(&dip_lock);
	if (mark <= 0)
		return 0;

	pr_info("dip_standin: connection %pI4:%u -> %pI4:%u protocol %u is application %d\n",
		&t->src.u3.ip, ntohs(t->src.u.all), &t->dst.u3.ip, dport, proto,
		mark);
	return mark;
}

#else /* !DIPENGINE_NETLINK */

static unsigned int appid;
module_param(appid, uint, 0644);
MODULE_PARM_DESC(appid, "application id given to each new connection");

static s32 dip_classify(struct nf_conn *ct, enum ip_conntrack_info ctinfo)
{
	if (ctinfo != IP_CT_NEW)
		return 0;
	return (s32)READ_ONCE(appid);
}

#endif /* DIPENGINE_NETLINK */

static unsigned int dip_hook(void *priv, struct sk_buff *skb,
			     const struct nf_hook_state *state)
{
	struct conn_app_fields *app;
	enum ip_conntrack_info ctinfo;
	struct nf_conn *ct;
	s32 mark;

	ct = nf_ct_get(skb, &ctinfo);
	if (ct == NULL)
		return NF_ACCEPT;
	app = nf_ct_app_fields(ct);
	if (app == NULL || READ_ONCE(app->conn_appid) != 0)
		return NF_ACCEPT;
	mark = dip_classify(ct, ctinfo);
	if (mark != 0)
		WRITE_ONCE(app->conn_appid, (u32)mark);
	return NF_ACCEPT;
}

static const struct nf_hook_ops dip_ops[] = {
	{
		.hook		= dip_hook,
		.pf		= NFPROTO_IPV4,
		.hooknum	= NF_INET_PRE_ROUTING,
		.priority	= NF_IP_PRI_CONNTRACK + 1,
	},
	{
		.hook		= dip_hook,
		.pf		= NFPROTO_IPV4,
		.hooknum	= NF_INET_LOCAL_OUT,
		.priority	= NF_IP_PRI_CONNTRACK + 1,
	},
};

static int __init dip_init(void)
{
#ifdef DIPENGINE_NETLINK
	struct netlink_kernel_cfg cfg = {
		.input = dip_standin_rcv,
	};
#endif
	int err;

	err = nf_ct_netns_get(&init_net, NFPROTO_IPV4);
	if (err)
		return err;
	/* room for the fields in every new connection */
	err = nf_connlabels_get(&init_net, CONN_APP_LABEL_BITS - 1);
	if (err)
		goto put_ct;
#ifdef DIPENGINE_NETLINK
	dip_sock = netlink_kernel_create(&init_net, NETLINK_OSTREL_DIP, &cfg);
	if (dip_sock == NULL) {
		err = -EBUSY;
		goto put_labels;
	}
#endif
	err = nf_register_net_hooks(&init_net, dip_ops, ARRAY_SIZE(dip_ops));
	if (err)
		goto fail_hooks;
#ifdef DIPENGINE_NETLINK
	pr_info("dip_standin: netlink protocol %d ready\n", NETLINK_OSTREL_DIP);
#endif
	return 0;

fail_hooks:
#ifdef DIPENGINE_NETLINK
	netlink_kernel_release(dip_sock);
put_labels:
#endif
	nf_connlabels_put(&init_net);
put_ct:
	nf_ct_netns_put(&init_net, NFPROTO_IPV4);
	return err;
}

static void __exit dip_exit(void)
{
	nf_unregister_net_hooks(&init_net, dip_ops, ARRAY_SIZE(dip_ops));
#ifdef DIPENGINE_NETLINK
	netlink_kernel_release(dip_sock);
#endif
	nf_connlabels_put(&init_net);
	nf_ct_netns_put(&init_net, NFPROTO_IPV4);
#ifdef DIPENGINE_NETLINK
	pr_info("dip_standin: unloaded\n");
#endif
}

module_init(dip_init);
module_exit(dip_exit);

MODULE_LICENSE("GPL");
#ifdef DIPENGINE_NETLINK
MODULE_DESCRIPTION("test stand-in of the inspection engine (netlink protocol 25)");
#else
MODULE_DESCRIPTION("test stand-in of the inspection engine's connection stamp");
#endif
