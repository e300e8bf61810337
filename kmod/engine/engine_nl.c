/*
 * engine_nl.c - netlink protocol 25: who may talk, message checks, loads,
 * and the capture replay.
 *
 * Only a sender holding CAP_NET_ADMIN is heard; anyone else is counted and
 * logged (rate-limited). Every message must have exactly the length of its
 * type before anything past the header is read. Messages are handled one
 * at a time (engine_nl_lock), in the sender's own context.
 *
 * Replay: each DIP_MSG_PACKET is inspected as a packet of its own flow,
 * kept in a table of its own (keyed by the 5-tuple, either direction),
 * apart from live connections; the answer is one type-7 report to the
 * registered port. DIP_MSG_REPLAY_END forgets the replay flows.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mutex.h>
#include <linux/list.h>
#include <linux/skbuff.h>
#include <linux/netlink.h>
#include <linux/capability.h>
#include <linux/security.h>
#include <linux/rcupdate.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <net/net_namespace.h>

#include <dip_msg.h>

#include "engine.h"

static struct sock *engine_sock;
static DEFINE_MUTEX(engine_nl_lock);
u32 engine_report_port;	/* 0: nobody registered */

/* ---- replay flows (under engine_nl_lock) ------------------------------ */

#define REPLAY_BUCKETS 256

struct replay_flow {
	struct list_head node;
	struct engine_flow_key key;
	int orig_swapped;	/* direction of the flow's first packet */
	u32 packets;
	u32 appid;
	struct dpi_verdict verdict;
	int done;		/* matcher decided or gave up */
	unsigned int generation;	/* of the tables it was matched against */
	struct dpi_flow flow;
};

static struct list_head replay_table[REPLAY_BUCKETS];
static unsigned int replay_count;

static void replay_flow_free(struct replay_flow *rf)
{
	dpi_flow_release(&rf->flow, &engine_alloc_atomic);
	list_del(&rf->node);
	engine_alloc_atomic.free(engine_alloc_atomic.ctx, rf);
	replay_count--;
}

static void replay_clear(void)
{
	struct replay_flow *rf, *next;
	unsigned int i;

	for (i = 0; i < REPLAY_BUCKETS; i++)
		list_for_each_entry_safe(rf, next, &replay_table[i], node)
			replay_flow_free(rf);
}

static struct replay_flow *replay_find(const struct engine_flow_key *key,
				       int swapped)
{
	struct list_head *bucket =
		&replay_table[engine_flow_key_hash(key) % REPLAY_BUCKETS];
	struct replay_flow *rf;

	list_for_each_entry(rf, bucket, node)
		if (memcmp(&rf->key, key, sizeof(*key)) == 0)
			return rf;
	if (replay_count >= replay_flows)
		return NULL;
	rf = engine_alloc_atomic.alloc(engine_alloc_atomic.ctx, sizeof(*rf));
	if (rf == NULL)
		return NULL;
	memset(rf, 0, sizeof(*rf));
	rf->key = *key;
	rf->orig_swapped = swapped;
	list_add(&rf->node, bucket);
	replay_count++;
	return rf;
}

/* inspects one replayed packet; fills the report body fields */
static void replay_packet(const struct dip_packet_msg *msg,
			  struct dip_report_msg *r)
{
	u32 len = msg->pkt_len;
	struct engine_tables *tables;
	struct engine_flow_key key;
	struct replay_flow *rf;
	struct engine_pkt p;
	int swapped, ret;

	atomic_long_inc(&engine_stats.replay_packets);
	r->len = len;
	if (len > DIP_PACKET_DATA_MAX)
		len = DIP_PACKET_DATA_MAX;
	ret = engine_pkt_parse(msg->pkt_data, len, &p);
	if (p.family == 4) {
		r->addr_a = p.pkt.saddr4;
		r->addr_b = p.pkt.daddr4;
	}
	r->pro = p.proto;
	if (ret != 0)
		return;	/* not TCP/UDP, or cut: nothing to inspect */
	r->port_a = p.pkt.sport;
	r->port_b = p.pkt.dport;

	engine_flow_key_of(&p, &key, &swapped);
	rf = replay_find(&key, swapped);
	if (rf == NULL) {
		r->num = 1;	/* no room: inspected without history */
		return;
	}
	r->num = ++rf->packets;
	p.pkt.dir = swapped != rf->orig_swapped;

	rcu_read_lock();
	tables = engine_tables_get();
	if (!rf->done && tables != NULL) {
		struct dpi_verdict v = { 0 };

		if (rf->generation != tables->generation && rf->packets > 1) {
			/* the library changed under the flow: start afresh */
			dpi_flow_release(&rf->flow, &engine_alloc_atomic);
			memset(&rf->flow, 0, sizeof(rf->flow));
		}
		rf->generation = tables->generation;
		ret = dpi_match(tables->main, tables->custom, &rf->flow,
				&p.pkt, &v, &engine_alloc_atomic);
		if (ret == 1) {
			rf->appid = v.appid;
			rf->verdict = v;
			rf->done = 1;
		} else if (ret < 0) {
			rf->done = 1;
		}
	}
	rcu_read_unlock();

	r->mark = rf->appid;
	r->ct_mark = rf->appid;
	/* diagnostics the daemon does not print: what decided */
	r->reserved[0] = rf->verdict.kind;
	r->reserved[1] = rf->verdict.field;
	r->reserved[2] = rf->verdict.pattern;
	r->reserved[3] = rf->done;
}

static void engine_report(const struct dip_packet_msg *msg)
{
	struct dip_report_msg *r;
	struct nlmsghdr *nlh;
	struct sk_buff *skb;
	int body = sizeof(*r) - NLMSG_HDRLEN;
	int err;

	skb = nlmsg_new(body, GFP_KERNEL);
	if (skb == NULL) {
		atomic_long_inc(&engine_stats.reports_lost);
		return;
	}
	nlh = nlmsg_put(skb, 0, 0, DIP_MSG_REGISTER, body, 0);
	if (nlh == NULL) {
		kfree_skb(skb);
		atomic_long_inc(&engine_stats.reports_lost);
		return;
	}
	r = (struct dip_report_msg *)nlh;
	memset((u8 *)r + NLMSG_HDRLEN, 0, body);
	replay_packet(msg, r);
	nlh->nlmsg_seq = r->num;
	if (engine_report_port == 0) {
		kfree_skb(skb);
		atomic_long_inc(&engine_stats.reports_lost);
		return;
	}
	/* the daemon's socket does not block; a full one loses the report */
	err = netlink_unicast(engine_sock, skb, engine_report_port,
			      MSG_DONTWAIT);
	if (err < 0)
		atomic_long_inc(&engine_stats.reports_lost);
	else
		atomic_long_inc(&engine_stats.reports_sent);
}

/* ---- messages ----------------------------------------------------------- */

/* the one length each type may have; -1: no such type */
static int engine_msg_len(u16 type)
{
	switch (type) {
	case DIP_MSG_PATTERN:
	case DIP_MSG_LOAD_BEGIN:
	case DIP_MSG_LOAD_END:
	case DIP_MSG_CUSTOM_BEGIN:
	case DIP_MSG_CUSTOM_END:
		return DIP_PATTERN_MSG_LEN;
	case DIP_MSG_PACKET:
		return DIP_PACKET_MSG_LEN;
	case DIP_MSG_REGISTER:
		return DIP_REGISTER_MSG_LEN;
	case DIP_MSG_REPLAY_END:
		return DIP_REPLAY_END_MSG_LEN;
	default:
		return -1;
	}
}

static void engine_msg(const struct nlmsghdr *nlh)
{
	switch (nlh->nlmsg_type) {
	case DIP_MSG_REGISTER:
		engine_report_port = nlh->nlmsg_pid;
		break;
	case DIP_MSG_LOAD_BEGIN:
		engine_load_begin(0, nlh->nlmsg_seq);
		break;
	case DIP_MSG_CUSTOM_BEGIN:
		engine_load_begin(1, nlh->nlmsg_seq);
		break;
	case DIP_MSG_PATTERN:
		engine_load_pattern(nlh, nlh->nlmsg_len);
		break;
	case DIP_MSG_LOAD_END:
		engine_load_end(0, nlh->nlmsg_seq);
		break;
	case DIP_MSG_CUSTOM_END:
		engine_load_end(1, nlh->nlmsg_seq);
		break;
	case DIP_MSG_PACKET:
		engine_report((const struct dip_packet_msg *)nlh);
		break;
	case DIP_MSG_REPLAY_END:
		replay_clear();
		break;
	}
}

static void engine_nl_rcv(struct sk_buff *skb)
{
	const struct nlmsghdr *nlh;
	unsigned int left = skb->len;
	int want;

	if (security_netlink_recv(skb, CAP_NET_ADMIN) != 0) {
		atomic_long_inc(&engine_stats.refused);
		if (net_ratelimit())
			printk("<4>" ENGINE_NAME ": message from a sender without CAP_NET_ADMIN refused (%ld so far)\n",
			       atomic_long_read(&engine_stats.refused));
		return;
	}

	mutex_lock(&engine_nl_lock);
	nlh = (const struct nlmsghdr *)skb->data;
	while (left >= NLMSG_HDRLEN) {
		want = engine_msg_len(nlh->nlmsg_type);
		if (nlh->nlmsg_len < NLMSG_HDRLEN || nlh->nlmsg_len > left ||
		    want < 0 || nlh->nlmsg_len != (u32)want) {
			atomic_long_inc(&engine_stats.malformed);
			if (net_ratelimit())
				printk("<4>" ENGINE_NAME ": message type %u of %u bytes refused (%ld so far)\n",
				       nlh->nlmsg_type, nlh->nlmsg_len,
				       atomic_long_read(&engine_stats.malformed));
			break;
		}
		engine_msg(nlh);
		if (NLMSG_ALIGN(nlh->nlmsg_len) >= left)
			break;
		left -= NLMSG_ALIGN(nlh->nlmsg_len);
		nlh = (const struct nlmsghdr *)((const u8 *)nlh +
						NLMSG_ALIGN(nlh->nlmsg_len));
	}
	mutex_unlock(&engine_nl_lock);
}

int engine_nl_init(void)
{
	unsigned int i;

	for (i = 0; i < REPLAY_BUCKETS; i++)
		INIT_LIST_HEAD(&replay_table[i]);
	engine_sock = netlink_kernel_create(&init_net, NETLINK_OSTREL_DIP, 0,
					    engine_nl_rcv, NULL, THIS_MODULE);
	if (engine_sock == NULL) {
		printk("<3>" ENGINE_NAME ": netlink protocol %d is taken\n",
		       NETLINK_OSTREL_DIP);
		return -EBUSY;
	}
	return 0;
}

void engine_nl_exit(void)
{
	netlink_kernel_release(engine_sock);
	mutex_lock(&engine_nl_lock);
	replay_clear();
	mutex_unlock(&engine_nl_lock);
}
