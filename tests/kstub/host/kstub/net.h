/*
 * kstub/net.h - what a test uses to drive the networking part of the
 * kernel stand-in: packets, routes, the IPv4 LOCAL_OUT hook, what leaves
 * through dst_output, connection-tracking references and network devices.
 *
 * Plain C with no kernel header behind it, like kstub/host.h.
 */
#ifndef KSTUB_NET_H
#define KSTUB_NET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sk_buff;
struct nf_conn;
struct net_device;

/* ---- packets ------------------------------------------------------- */

/*
 * Builds a counted packet (through __alloc_skb) holding bytes[0..len) from
 * its network header on, with that much head- and tailroom. The first
 * `linear` bytes sit in the linear area (linear >= len: all of them); the
 * rest goes into page fragments of at most frag_size bytes each. The data
 * starts at the IP header, as in the IPv4 hooks. NULL without memory.
 */
struct sk_buff *kstub_net_skb_build(const void *bytes, size_t len,
				    size_t linear, size_t frag_size,
				    size_t headroom, size_t tailroom);
/* Writes a 14-byte link-layer header in front of the data, sets mac_header. */
void kstub_net_skb_set_mac(struct sk_buff *skb, const unsigned char hdr[14]);
/* Moves the mac header to data + offset (may lie outside the buffer). */
void kstub_net_skb_set_mac_offset(struct sk_buff *skb, long offset);
void kstub_net_skb_clear_network_header(struct sk_buff *skb);
void kstub_net_skb_set_dev(struct sk_buff *skb, struct net_device *dev);
/* Attaches ct with ctinfo, taking a reference as the kernel does. */
void kstub_net_skb_set_ct(struct sk_buff *skb, struct nf_conn *ct, int ctinfo);
/* Gives the packet a reassembly reference to another packet (held). */
void kstub_net_skb_set_reasm(struct sk_buff *skb, struct sk_buff *reasm);
/* Gives the packet a fresh route (current route settings). */
void kstub_net_skb_set_route(struct sk_buff *skb);
void kstub_net_skb_set_mark(struct sk_buff *skb, uint32_t mark);
void kstub_net_skb_set_gso(struct sk_buff *skb, unsigned gso_size,
			   unsigned gso_segs, unsigned gso_type);
void kstub_net_skb_set_checksum_unnecessary(struct sk_buff *skb, int on);

/* All bytes from the data pointer on (linear + fragments); the length. */
size_t kstub_net_skb_bytes(const struct sk_buff *skb, void *buf, size_t cap);

struct kstub_skb_info {
	size_t len, data_len, headroom, tailroom;
	int nonlinear;
	int has_network_header;
	long network_offset;		/* network header - data */
	struct nf_conn *ct;		/* attached entry or NULL */
	int ctinfo;
	int has_reasm;
	uint32_t mark;
	int ip_summed;			/* 0 none, 1 unnecessary, 2, 3 */
	unsigned gso_size, gso_segs, gso_type;
	int has_dst;
	unsigned dst_mtu, dst_hoplimit;
	const char *dst_dev;		/* name of the route's device or NULL */
	int route_id;			/* which route: 0 none, else its serial */
};
void kstub_net_skb_info(const struct sk_buff *skb, struct kstub_skb_info *out);

/* kfree_skb for test-owned packets. */
void kstub_net_skb_free(struct sk_buff *skb);

long kstub_net_skb_live(void);		/* packets made and not yet freed */
unsigned long kstub_net_skb_made(void);	/* packets made so far */
/* packets the registry knows: the live ones and the most recently freed */
size_t kstub_net_skb_known(void);
int kstub_net_skb_bad_frees(void);	/* kfree_skb of a dead/unknown one */
unsigned long kstub_net_skb_sleeping_allocs(void); /* without GFP_ATOMIC */

/* ---- routes and output --------------------------------------------- */

/* Settings of every route made from now on (default 1500, 64, no device). */
void kstub_net_route_set(unsigned mtu, unsigned hoplimit,
			 struct net_device *dev);
/* ip_route_me_harder calls: how many, and each call's address type. */
int kstub_net_route_calls(void);
unsigned kstub_net_route_addr_type(int i);
long kstub_net_dst_live(void);		/* route entries still referenced */
/* The result dst_output gives (default 0). */
void kstub_net_output_result(int result);

/* Packets handed to dst_output, in order; they stay until cleared. */
size_t kstub_net_sent_count(void);
struct sk_buff *kstub_net_sent(size_t i);
void kstub_net_sent_clear(void);	/* kfree_skb of each */

/* ---- IPv4 LOCAL_OUT hook ------------------------------------------- */

/*
 * Registers a hook at LOCAL_OUT that answers every packet with verdict
 * (0 drop, 1 accept, 2 stolen: the hook keeps the packet until
 * kstub_net_hook_remove frees it). Records each packet it sees.
 */
void kstub_net_hook_install(unsigned verdict);
void kstub_net_hook_remove(void);
int kstub_net_hook_calls(void);
int kstub_net_hook_last_in_null(void);	/* in device was NULL */
const struct net_device *kstub_net_hook_last_out(void);
/*
 * With reinject on, a stolen packet is handed at once to the continuation
 * the caller gave the hook (as a queue handler would re-inject it).
 */
void kstub_net_hook_reinject(int on);

/* ---- checksums ----------------------------------------------------- */

int kstub_net_checksum_calls(void);	/* nf_ip_checksum calls */
unsigned kstub_net_checksum_last_hook(void);

/* ---- connection tracking ------------------------------------------- */

int kstub_ct_use(struct nf_conn *ct);	/* reference count now */
int kstub_ct_destroyed(struct nf_conn *ct); /* nf_conntrack_destroy calls */

/* ---- devices ------------------------------------------------------- */

struct net_device *kstub_netdev_add(const char *name);
/* Appends an IPv4 address (host byte order) with its label. */
void kstub_netdev_add_addr(struct net_device *dev, uint32_t addr,
			   const char *label);
void kstub_netdev_remove_all(void);

/* read_lock(&dev_base_lock) and rcu_read_lock nesting now (0 = balanced) */
int kstub_net_lock_depth(void);

/*
 * Frees sent and stolen packets, removes the test hook and the devices,
 * puts route settings, counters and results back to their defaults and
 * forgets freed packets. Live packets stay live: they are leaks.
 */
void kstub_net_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* KSTUB_NET_H */
