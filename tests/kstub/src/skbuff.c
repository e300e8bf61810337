/*
 * Packets and Internet checksums.
 *
 * Every packet made here is in a registry, looked up by its address alone
 * (a stray pointer is recognised without touching memory). A freed packet
 * stays there, poisoned and marked dead, for the next SKB_QUARANTINE frees
 * (or until kstub_net_reset), so that a second kfree_skb of it is counted
 * instead of corrupting memory; then its memory goes back to the host and
 * its address is forgotten. Registry and memory thus stay bounded however
 * many packets a long run (fuzzing) makes.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/if_ether.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <net/checksum.h>
#include <net/dst.h>
#include <net/ip.h>
#include <kstub/host.h>
#include <kstub/net.h>

#include "kstub_internal.h"
#include "kstub_net.h"

/* This many freed packets stay poisoned in the registry; once it is full, each further free
   returns the oldest one's memory. */
#define SKB_QUARANTINE	1024

struct skb_slot {
	/* live is 1 until the last reference is dropped, then 0 while the packet waits in quarantine. */
	struct sk_buff *skb;	/* 0: empty */
	int live;
};

/* open addressing, linear probing; capacity a power of two, at most half full */
static struct skb_slot *slots;
/* capslots is 0 or a power of two from 64 up; nslots counts live and dead entries together. */
static size_t capslots, nslots;
/* the dead packets still known, oldest first */
static struct sk_buff *dead[SKB_QUARANTINE];
/* dead is a ring: the oldest entry is at dead_first, and the k-th after it is at (dead_first + k)
   % SKB_QUARANTINE. */
static size_t dead_first, ndead;
/* kstub_net_skb_reset clears neither skb_live nor skb_made, so both run across resets. */
static long skb_live;
static unsigned long skb_made;
static unsigned long bad_frees;
static unsigned long sleeping_allocs;
static unsigned long checksum_calls;
/* Holds the hook passed to the most recent nf_ip_checksum call. */
static unsigned int checksum_last_hook;

/* counts read through an int interface stop at its top instead of wrapping */
static int count_as_int(unsigned long n)
{
	/* Example: 0x80000000 reads as 0x7fffffff. */
	return n > 0x7fffffffUL ? 0x7fffffff : (int)n;
}

static size_t skb_hash(const struct sk_buff *skb)
{
	/* The low four address bits are dropped before mixing; the final mask relies on capslots being
	   a power of two. */
	unsigned long v = (unsigned long)skb >> 4;

	v ^= v >> 15;
	v *= 0x2c1b3c6dUL;
	v ^= v >> 12;
	return (size_t)v & (capslots - 1);
}

static struct skb_slot *skb_slot_of(const struct sk_buff *skb)
{
	size_t i;

	/* Before the first packet there is no table, so every lookup misses. */
	if (capslots == 0)
		return (struct skb_slot *)0;
	/* A probe stops at the first empty slot. The table is at most half full, so one always exists.
	   Removal moves entries back, so no hole ever splits a run. */
	for (i = skb_hash(skb); slots[i].skb; i = (i + 1) & (capslots - 1))
		if (slots[i].skb == skb)
			return &slots[i];
	return (struct skb_slot *)0;
}

static void skb_slot_put(struct sk_buff *skb, int live)
{
	size_t i;

	/* There is no duplicate check. Callers only insert fresh addresses, or the distinct entries of
	   the old table while growing. */
	for (i = skb_hash(skb); slots[i].skb; i = (i + 1) & (capslots - 1))
		;
	slots[i].skb = skb;
	slots[i].live = live;
	nslots++;
}

static void skb_slots_grow(void)
{
	struct skb_slot *old = slots;
	size_t i, oldcap = capslots;

	capslots = capslots ? capslots * 2 : 64;
	slots = kstub_host_zalloc(capslots * sizeof(*slots));
	/* nslots restarts at zero because skb_slot_put counts each reinserted entry again. */
	nslots = 0;
	for (i = 0; i < oldcap; i++)
		if (old[i].skb)
			skb_slot_put(old[i].skb, old[i].live);
	kstub_host_free(old);
}

/* Empties a slot, moving later entries of its probe run back into the gap. */
static void skb_slot_remove(struct skb_slot *slot)
{
	size_t mask = capslots - 1;
	size_t gap = (size_t)(slot - slots), j = gap, home;

	for (;;) {
		j = (j + 1) & mask;
		if (!slots[j].skb)
			break;
		home = skb_hash(slots[j].skb);
		/* an entry may fill the gap unless its home lies after the gap */
		if (((j - home) & mask) >= ((j - gap) & mask)) {
			slots[gap] = slots[j];
			gap = j;
		}
	}
	/* The slot cleared is the last gap, which is the original slot if nothing moved. */
	slots[gap].skb = (struct sk_buff *)0;
	slots[gap].live = 0;
	nslots--;
}

static void skb_forget_dead(struct sk_buff *skb)
{
	/* The packet must still be registered, which holds for every entry of the dead ring until this
	   call. */
	skb_slot_remove(skb_slot_of(skb));
	kstub_host_free(skb);
}

static void skb_register(struct sk_buff *skb)
{
	/* This keeps the table at most half full. Example: with 64 slots and 32 entries, a 33rd gives
	   66 > 64, so the table grows to 128 first. */
	if ((nslots + 1) * 2 > capslots)
		skb_slots_grow();
	skb_slot_put(skb, 1);
	skb_live++;
	skb_made++;
}

/* A packet just freed joins the quarantine; the oldest one leaves it. */
static void skb_bury(struct sk_buff *skb)
{
	if (ndead == SKB_QUARANTINE) {
		/* With the ring full, the oldest packet is released and its slot is reused for the newest.
		   Advancing dead_first keeps the order oldest first. */
		skb_forget_dead(dead[dead_first]);
		dead[dead_first] = skb;
		dead_first = (dead_first + 1) % SKB_QUARANTINE;
		return;
	}
	dead[(dead_first + ndead) % SKB_QUARANTINE] = skb;
	ndead++;
}

struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int fclone,
			    int node)
{
	struct sk_buff *skb;
	unsigned char *data;

	(void)fclone;
	(void)node;
	/* An injected failure returns NULL before any counter changes. */
	if (kstub_fault_check(KSTUB_FAULT_ALLOC_SKB))
		return (struct sk_buff *)0;
	if (priority & __GFP_WAIT)
		sleeping_allocs++;
	/* The shared info sits right after end, in the same block, so its fields start zeroed by the
	   allocator. */
	size = SKB_DATA_ALIGN(size);
	skb = kstub_host_zalloc(sizeof(*skb));
	data = kstub_host_zalloc(size + sizeof(struct skb_shared_info));
	/* fresh packet memory is not zeroed in the kernel either */
	memset(data, 0x5a, size);
	skb->head = data;
	skb->data = data;
	skb_reset_tail_pointer(skb);
	skb->end = data + size;
	skb->truesize = size + sizeof(struct sk_buff);
	/* One user reference and one data reference, both dropped by kfree_skb. */
	skb->users.counter = 1;
	skb_shinfo(skb)->dataref.counter = 1;
	skb_register(skb);
	return skb;
}

static void skb_release_data(struct sk_buff *skb)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	int i;

	for (i = 0; i < sh->nr_frags; i++) {
		/* Each fragment page owns its separate kstub_mem buffer, so both are freed. */
		kstub_host_free(sh->frags[i].page->kstub_mem);
		kstub_host_free(sh->frags[i].page);
	}
	kstub_host_free(skb->head);
}

void kfree_skb(struct sk_buff *skb)
{
	struct skb_slot *slot;

	if (skb == (struct sk_buff *)0)
		return;
	slot = skb_slot_of(skb);
	/* Only the registry is consulted, so an unknown address or a quarantined packet is counted and
	   warned about without touching its memory. */
	if (slot == (struct skb_slot *)0 || !slot->live) {
		bad_frees++;
		kstub_warn("kfree_skb of a packet that is not live");
		return;
	}
	/* While other users hold a reference, only the count drops. */
	if (--skb->users.counter > 0)
		return;
	skb_dst_drop(skb);
	nf_reset(skb);
	skb_release_data(skb);
	/* The struct is poisoned so later use shows up. Its memory stays allocated until the
	   quarantine releases it. */
	memset(skb, 0x6b, sizeof(*skb));
	slot->live = 0;
	skb_live--;
	skb_bury(skb);
}

void skb_over_panic(struct sk_buff *skb, int len, void *here)
{
	(void)skb;
	(void)len;
	(void)here;
	kstub_host_die("skb_put past the end of the packet buffer");
}

void skb_under_panic(struct sk_buff *skb, int len, void *here)
{
	(void)skb;
	(void)len;
	(void)here;
	kstub_host_die("skb_push before the start of the packet buffer");
}

int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len)
{
	const struct skb_shared_info *sh = skb_shinfo(skb);
	unsigned char *out = to;
	int start = skb_headlen(skb);
	int copy, i, end;

	/* offset + len must not pass skb->len. A negative offset is allowed and reads headroom, which
	   skb_copy_expand relies on. */
	if (len < 0 || offset > (int)skb->len - len)
		return -EFAULT;
	if (offset < 0 && skb->data + offset < skb->head)
		kstub_host_die("skb_copy_bits before the start of the buffer");

	/* Offsets are counted from data; the linear part covers [0, headlen). Example: headlen 20,
	   offset 14, len 30 copies 6 bytes here, then 24 bytes from fragments starting at offset 20. */
	copy = start - offset;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		memcpy(out, skb->data + offset, copy);
		len -= copy;
		if (len == 0)
			return 0;
		offset += copy;
		out += copy;
	}
	for (i = 0; i < sh->nr_frags; i++) {
		/* Fragment i covers packet offsets [start, end); offset - start is the position inside its
		   page data. */
		end = start + sh->frags[i].size;
		copy = end - offset;
		if (copy > 0) {
			if (copy > len)
				copy = len;
			memcpy(out, (unsigned char *)
			       page_address(sh->frags[i].page) +
			       sh->frags[i].page_offset + offset - start, copy);
			len -= copy;
			if (len == 0)
				return 0;
			offset += copy;
			out += copy;
		}
		start = end;
	}
	/* Bytes still left over mean the fragments hold fewer bytes than len claims. */
	return len ? -EFAULT : 0;
}

static unsigned char *skb_moved(const struct sk_buff *from,
				const unsigned char *hdr,
				const struct sk_buff *to)
{
	if (hdr == (unsigned char *)0)
		return (unsigned char *)0;
	/* A header keeps the same distance from data in the copy. */
	return to->data + (hdr - from->data);
}

struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom,
				int newtailroom, gfp_t priority)
{
	struct sk_buff *n;
	int oldheadroom = skb_headroom(skb);
	int head_copy_len = oldheadroom, head_copy_off = 0;

	/* An allocation failure, including an injected one, is passed back as NULL. */
	n = __alloc_skb(newheadroom + skb->len + newtailroom, priority, 0, -1);
	if (n == (struct sk_buff *)0)
		return n;
	skb_reserve(n, newheadroom);
	skb_put(n, skb->len);
	/* As many old headroom bytes are copied as the new headroom can hold, ending just before the
	   new data. Example: old headroom 16 and new 32 put them at n->head + 16. A new headroom of 8
	   copies only the last 8 old headroom bytes, to n->head. */
	if (newheadroom <= head_copy_len)
		head_copy_len = newheadroom;
	else
		head_copy_off = newheadroom - head_copy_len;
	/* Reading from -head_copy_len covers the kept headroom and every packet byte, fragments
	   included, so the copy is entirely linear. */
	if (skb_copy_bits(skb, -head_copy_len, n->head + head_copy_off,
			  skb->len + head_copy_len))
		kstub_host_die("skb_copy_expand could not copy the packet");

	n->dev = skb->dev;
	/* The copy takes its own references on dst, conntrack and the reassembly packet, so freeing
	   either packet drops only its own. */
	skb_dst_set(n, dst_clone(skb_dst(skb)));
	memcpy(n->cb, skb->cb, sizeof(n->cb));
	n->csum = skb->csum;
	n->priority = skb->priority;
	n->local_df = skb->local_df;
	n->ip_summed = skb->ip_summed;
	n->protocol = skb->protocol;
	n->iif = skb->iif;
	n->mark = skb->mark;
	n->nfct = skb->nfct;
	nf_conntrack_get(n->nfct);
	n->nfctinfo = skb->nfctinfo;
	n->nfct_reasm = skb->nfct_reasm;
	if (n->nfct_reasm)
		skb_get(n->nfct_reasm);
	n->network_header = skb_moved(skb, skb->network_header, n);
	n->transport_header = skb_moved(skb, skb->transport_header, n);
	n->mac_header = skb_moved(skb, skb->mac_header, n);
	skb_shinfo(n)->gso_size = skb_shinfo(skb)->gso_size;
	skb_shinfo(n)->gso_segs = skb_shinfo(skb)->gso_segs;
	skb_shinfo(n)->gso_type = skb_shinfo(skb)->gso_type;
	return n;
}

static unsigned char *skb_rebased(const unsigned char *hdr,
				  const unsigned char *oldhead,
				  unsigned char *newhead)
{
	if (hdr == (unsigned char *)0)
		return (unsigned char *)0;
	return newhead + (hdr - oldhead);
}

/*
 * Only the whole-packet pull of skb_linearize is needed: the linear area
 * is rebuilt large enough for every byte, the pages are released.
 */
unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta)
{
	/* The shared info is saved because it lives at the old end and must be rewritten at the new
	   one. */
	struct skb_shared_info old = *skb_shinfo(skb);
	unsigned int headroom = skb_headroom(skb);
	unsigned int size, tailroom;
	unsigned char *data, *oldhead = skb->head;
	int i;

	if (delta != (int)skb->data_len)
		kstub_host_die("__pskb_pull_tail: only whole pulls are supported");
	if (kstub_fault_check(KSTUB_FAULT_SKB_LINEARIZE))
		return (unsigned char *)0;
	/* Headroom and tailroom are kept. The new linear size is headroom + len + tailroom, rounded by
	   SKB_DATA_ALIGN. */
	tailroom = skb->end - skb->tail;
	size = SKB_DATA_ALIGN(headroom + skb->len + tailroom);
	data = kstub_host_zalloc(size + sizeof(struct skb_shared_info));
	memcpy(data, skb->head, headroom + skb_headlen(skb));
	/* The fragments are read from the old pages, which are still attached because the shared info
	   has not moved yet. */
	if (skb_copy_bits(skb, skb_headlen(skb), data + headroom +
			  skb_headlen(skb), skb->data_len))
		kstub_host_die("__pskb_pull_tail could not copy the fragments");

	skb->head = data;
	skb->data = data + headroom;
	skb->tail = skb->data + skb->len;
	skb->end = data + size;
	/* Headers keep their offset from head, since the headroom bytes sit at the same place in the
	   new block. */
	skb->network_header = skb_rebased(skb->network_header, oldhead, data);
	skb->transport_header = skb_rebased(skb->transport_header, oldhead,
					    data);
	skb->mac_header = skb_rebased(skb->mac_header, oldhead, data);
	skb->data_len = 0;

	*skb_shinfo(skb) = old;
	/* The saved shared info is placed at the new end with no fragments; its page list is still
	   read from the saved copy to free the pages. */
	skb_shinfo(skb)->nr_frags = 0;
	for (i = 0; i < old.nr_frags; i++) {
		kstub_host_free(old.frags[i].page->kstub_mem);
		kstub_host_free(old.frags[i].page);
	}
	kstub_host_free(oldhead);
	return skb_tail_pointer(skb);
}

/* ---- checksums ----------------------------------------------------- */

static u32 csum_fold64(u64 sum)
{
	/* Carries are folded back in until 32 bits remain. Example: 0x100000003 becomes 0x4. */
	while (sum >> 32)
		sum = (sum & 0xffffffffULL) + (sum >> 32);
	return (u32)sum;
}

/*
 * Sums 16-bit words as they lie in memory, so the folded result can be
 * stored into a header as it is, whatever the host's byte order.
 */
__wsum csum_partial(const void *buff, int len, __wsum sum)
{
	const unsigned char *p = buff;
	u64 acc = sum;
	u16 w;

	while (len > 1) {
		memcpy(&w, p, 2);
		acc += w;
		p += 2;
		len -= 2;
	}
	/* An odd last byte goes into the first byte of a zeroed word, as if a zero byte followed it in
	   memory. */
	if (len > 0) {
		w = 0;
		memcpy(&w, p, 1);
		acc += w;
	}
	return csum_fold64(acc);
}

__wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, unsigned short len,
			  unsigned short proto, __wsum sum)
{
	u64 acc = sum;

	/* The addresses are already in network order and are summed as two 16-bit halves. htons puts
	   len and proto in the same memory order as the summed words. */
	acc += (saddr & 0xffff) + (saddr >> 16);
	acc += (daddr & 0xffff) + (daddr >> 16);
	acc += htons(len);
	acc += htons(proto);
	return csum_fold64(acc);
}

__wsum skb_checksum(const struct sk_buff *skb, int offset, int len,
		    __wsum csum)
{
	unsigned char *tmp;
	__wsum res;

	/* A length of zero or less returns the seed unchanged. */
	if (len <= 0)
		return csum;
	/* Copying to one buffer sums fragments as a single run, so an odd-sized fragment does not
	   shift the pairing of later bytes. */
	tmp = kstub_host_zalloc(len);
	if (skb_copy_bits(skb, offset, tmp, len))
		kstub_host_die("skb_checksum beyond the packet");
	res = csum_partial(tmp, len, csum);
	kstub_host_free(tmp);
	return res;
}

void ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	/* The check field is zeroed first because it is part of the bytes being summed. */
	iph->check = ip_fast_csum((unsigned char *)iph, iph->ihl);
}

/* Verifies the transport checksum for real, whatever the hook. */
__sum16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook,
		       unsigned int dataoff, u_int8_t protocol)
{
	const struct iphdr *iph = ip_hdr(skb);
	unsigned int len;
	__wsum csum = 0;

	checksum_calls++;
	checksum_last_hook = hook;
	if (skb->ip_summed == CHECKSUM_UNNECESSARY)
		return 0;
	if (dataoff > skb->len)
		return 1;
	len = skb->len - dataoff;
	/* A protocol of 0 sums the payload alone, without the pseudo-header. */
	if (protocol)
		csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, len,
					  protocol, 0);
	/* csum_fold complements the folded sum, so a correct packet yields 0. */
	return csum_fold(skb_checksum(skb, dataoff, len, csum));
}

/* ---- test side ----------------------------------------------------- */

struct sk_buff *kstub_net_skb_build(const void *bytes, size_t len,
				    size_t linear, size_t frag_size,
				    size_t headroom, size_t tailroom)
{
	const unsigned char *src = bytes;
	struct sk_buff *skb;
	struct skb_shared_info *sh;
	size_t off;

	/* A frag_size of 0 puts everything past the linear part into one fragment. Example: len 100,
	   linear 40 and frag_size 25 give fragments of 25, 25 and 10 bytes. */
	if (linear > len)
		linear = len;
	if (frag_size == 0)
		frag_size = len;
	skb = alloc_skb(headroom + linear + tailroom, GFP_ATOMIC);
	if (skb == (struct sk_buff *)0)
		return skb;
	skb_reserve(skb, headroom);
	memcpy(skb_put(skb, linear), src, linear);
	skb_reset_network_header(skb);
	sh = skb_shinfo(skb);
	for (off = linear; off < len; off += frag_size) {
		size_t n = len - off < frag_size ? len - off : frag_size;
		struct page *pg;

		if (sh->nr_frags == MAX_SKB_FRAGS)
			kstub_host_die("kstub_net_skb_build: too many fragments");
		pg = kstub_host_zalloc(sizeof(*pg));
		/* fragment data sits at an offset inside its page */
		pg->kstub_size = n + 8;
		pg->kstub_mem = kstub_host_zalloc(pg->kstub_size);
		memcpy(pg->kstub_mem + 8, src + off, n);
		sh->frags[sh->nr_frags].page = pg;
		sh->frags[sh->nr_frags].page_offset = 8;
		sh->frags[sh->nr_frags].size = n;
		sh->nr_frags++;
		/* len counts all bytes, and data_len counts the fragment bytes alone. */
		skb->len += n;
		skb->data_len += n;
	}
	return skb;
}

void kstub_net_skb_set_mac(struct sk_buff *skb, const unsigned char hdr[14])
{
	/* ETH_HLEN bytes of headroom are required, since the header is written just before data. */
	if (skb_headroom(skb) < ETH_HLEN)
		kstub_host_die("kstub_net_skb_set_mac: no headroom");
	memcpy(skb->data - ETH_HLEN, hdr, ETH_HLEN);
	skb->mac_header = skb->data - ETH_HLEN;
}

void kstub_net_skb_set_mac_offset(struct sk_buff *skb, long offset)
{
	skb->mac_header = skb->data + offset;
}

void kstub_net_skb_clear_network_header(struct sk_buff *skb)
{
	skb->network_header = (unsigned char *)0;
}

void kstub_net_skb_set_dev(struct sk_buff *skb, struct net_device *dev)
{
	skb->dev = dev;
}

void kstub_net_skb_set_reasm(struct sk_buff *skb, struct sk_buff *reasm)
{
	skb->nfct_reasm = reasm;
}

void kstub_net_skb_set_mark(struct sk_buff *skb, uint32_t mark)
{
	skb->mark = mark;
}

void kstub_net_skb_set_gso(struct sk_buff *skb, unsigned gso_size,
			   unsigned gso_segs, unsigned gso_type)
{
	skb_shinfo(skb)->gso_size = gso_size;
	skb_shinfo(skb)->gso_segs = gso_segs;
	skb_shinfo(skb)->gso_type = gso_type;
}

void kstub_net_skb_set_checksum_unnecessary(struct sk_buff *skb, int on)
{
	skb->ip_summed = on ? CHECKSUM_UNNECESSARY : CHECKSUM_NONE;
}

size_t kstub_net_skb_bytes(const struct sk_buff *skb, void *buf, size_t cap)
{
	size_t n = skb->len < cap ? skb->len : cap;

	if (skb_copy_bits(skb, 0, buf, n))
		kstub_host_die("kstub_net_skb_bytes: copy failed");
	/* At most cap bytes are copied, but the full length is returned so a caller can tell the copy
	   was cut short. */
	return skb->len;
}

void kstub_net_skb_free(struct sk_buff *skb)
{
	kfree_skb(skb);
}

long kstub_net_skb_live(void)
{
	return skb_live;
}

unsigned long kstub_net_skb_made(void)
{
	return skb_made;
}

size_t kstub_net_skb_known(void)
{
	return nslots;
}

int kstub_net_skb_bad_frees(void)
{
	return count_as_int(bad_frees);
}

unsigned long kstub_net_skb_sleeping_allocs(void)
{
	return sleeping_allocs;
}

int kstub_net_checksum_calls(void)
{
	return count_as_int(checksum_calls);
}

unsigned kstub_net_checksum_last_hook(void)
{
	return checksum_last_hook;
}

void kstub_net_skb_reset(void)
{
	/* The quarantine is drained oldest first, releasing each packet and its address. Live packets
	   stay registered and counted. */
	while (ndead) {
		skb_forget_dead(dead[dead_first]);
		dead_first = (dead_first + 1) % SKB_QUARANTINE;
		ndead--;
	}
	dead_first = 0;
	bad_frees = 0;
	sleeping_allocs = 0;
	checksum_calls = 0;
	checksum_last_hook = 0;
}

int kstub_net_skb_leftovers(struct kstub_buf *b)
{
	size_t i;
	int n = 0;

	for (i = 0; i < capslots; i++) {
		/* Quarantined packets are already freed, so only live ones are reported. */
		if (!slots[i].skb || !slots[i].live)
			continue;
		kstub_buf_printf(b, "packet %p (len %u) not freed\n",
				 (void *)slots[i].skb, slots[i].skb->len);
		n++;
	}
	return n;
}

/* reset by kstub_net_reset() */
KSTUB_PART(skbuff, NULL, kstub_net_skb_leftovers)
