/*
 * Host stand-in: <linux/skbuff.h>.
 *
 * The connection-tracking link (nfct, nfctinfo) and the packet geometry of
 * this kernel generation: head <= data <= tail <= end, the shared info at
 * end, paged fragments after the linear part (data_len bytes of len). Like
 * the 32-bit kernel, header positions are pointers, NULL while unset.
 *
 * Every packet made by __alloc_skb or a copy is counted until kfree_skb;
 * freeing one twice or one never made is caught (kstub/net.h).
 */
#ifndef _LINUX_SKBUFF_H
#define _LINUX_SKBUFF_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/cache.h>
#include <linux/gfp.h>
#include <linux/string.h>

/* use counts the references. nf_conntrack_put below calls nf_conntrack_destroy when the count
   reaches zero. */
struct nf_conntrack {
	atomic_t use;
};

struct net_device;
struct dst_entry;
struct sock;

#define CHECKSUM_NONE		0
#define CHECKSUM_UNNECESSARY	1
#define CHECKSUM_COMPLETE	2
#define CHECKSUM_PARTIAL	3

/* MAX_SKB_FRAGS sizes frags in skb_shared_info. SKB_DATA_ALIGN rounds up to a cache line; with
   64-byte lines, SKB_DATA_ALIGN(100) = 128. */
#define MAX_SKB_FRAGS		18
#define SKB_DATA_ALIGN(x)	(((x) + (SMP_CACHE_BYTES - 1)) & \
				 ~(SMP_CACHE_BYTES - 1))

/* Header positions are raw pointers, so offsets come from subtracting data. */
typedef unsigned char *sk_buff_data_t;

/* A page of fragment data; the stand-in's pages are plain blocks. */
struct page {
	unsigned char *kstub_mem;
	unsigned int kstub_size;
};

static inline void *page_address(const struct page *page)
{
	return page->kstub_mem;
}

typedef struct skb_frag_struct {
	struct page *page;
	__u32 page_offset;
	__u32 size;
} skb_frag_t;

/* Lives at end; skb_shinfo reaches it by casting end. */
struct skb_shared_info {
	atomic_t dataref;
	unsigned short nr_frags;
	unsigned short gso_size;
	unsigned short gso_segs;
	unsigned short gso_type;
	struct sk_buff *frag_list;
	skb_frag_t frags[MAX_SKB_FRAGS];
};

struct sk_buff {
	struct sk_buff *next;
	struct sk_buff *prev;

	/* connection tracking: the entry and how this packet relates to it */
	struct nf_conntrack *nfct;
	__u8 nfctinfo;

	struct sock *sk;
	struct net_device *dev;
	/* Holds the route pointer as an integer; 0 means no route, which skb_dst_drop in net/dst.h
	   checks. */
	unsigned long _skb_dst;
	char cb[48];

	unsigned int len;
	unsigned int data_len;
	__u16 mac_len;
	__u16 hdr_len;
	__wsum csum;
	__u32 priority;
	/* ip_summed has two bits, enough for CHECKSUM_NONE through CHECKSUM_PARTIAL (0 to 3). */
	__u8 local_df:1,
	     cloned:1,
	     ip_summed:2,
	     nohdr:1;
	__be16 protocol;
	struct sk_buff *nfct_reasm;
	int iif;
	__u32 mark;

	sk_buff_data_t transport_header;
	sk_buff_data_t network_header;
	sk_buff_data_t mac_header;
	sk_buff_data_t tail;
	sk_buff_data_t end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
	atomic_t users;
};

KSTUB_BEGIN_DECLS

struct sk_buff *__alloc_skb(unsigned int size, gfp_t priority, int fclone,
			    int node);
void kfree_skb(struct sk_buff *skb);
struct sk_buff *skb_copy_expand(const struct sk_buff *skb, int newheadroom,
				int newtailroom, gfp_t priority);
int skb_copy_bits(const struct sk_buff *skb, int offset, void *to, int len);
unsigned char *__pskb_pull_tail(struct sk_buff *skb, int delta);
__wsum skb_checksum(const struct sk_buff *skb, int offset, int len,
		    __wsum csum);
void skb_over_panic(struct sk_buff *skb, int len, void *here);
void skb_under_panic(struct sk_buff *skb, int len, void *here);
void nf_conntrack_destroy(struct nf_conntrack *nfct);

KSTUB_END_DECLS

static inline struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	return __alloc_skb(size, priority, 0, -1);
}

static inline unsigned char *skb_end_pointer(const struct sk_buff *skb)
{
	return skb->end;
}

static inline unsigned char *skb_tail_pointer(const struct sk_buff *skb)
{
	return skb->tail;
}

static inline void skb_reset_tail_pointer(struct sk_buff *skb)
{
	skb->tail = skb->data;
}

static inline void skb_set_tail_pointer(struct sk_buff *skb, const int offset)
{
	skb->tail = skb->data + offset;
}

/* Only meaningful once end points at the shared-info block of an allocated buffer. */
#define skb_shinfo(SKB)	((struct skb_shared_info *)(skb_end_pointer(SKB)))

static inline int skb_is_nonlinear(const struct sk_buff *skb)
{
	return skb->data_len != 0;
}

/* Bytes in the linear part. For example, len 1500 with data_len 1000 leaves 500. */
static inline unsigned int skb_headlen(const struct sk_buff *skb)
{
	return skb->len - skb->data_len;
}

static inline int skb_headroom(const struct sk_buff *skb)
{
	return skb->data - skb->head;
}

/* Reports 0 for a nonlinear packet, because bytes added at tail would land ahead of the paged
   fragments. */
static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : skb->end - skb->tail;
}

/* Moves data and tail together without changing len. Nothing checks against end, so this is meant
   for a fresh, empty buffer. */
static inline void skb_reserve(struct sk_buff *skb, int len)
{
	skb->data += len;
	skb->tail += len;
}

/* Returns the old tail, where the caller writes len bytes. tail and len are advanced before the
   check, so skb_over_panic sees the grown values. */
static inline unsigned char *skb_put(struct sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb_tail_pointer(skb);

	if (skb_is_nonlinear(skb))
		kstub_warn("skb_put on a nonlinear packet");
	skb->tail += len;
	skb->len += len;
	if (unlikely(skb->tail > skb->end))
		skb_over_panic(skb, len, (void *)0);
	return tmp;
}

/* Moves data back by len and checks against head afterwards; the returned pointer is the new
   start, where the caller writes the header. */
static inline unsigned char *skb_push(struct sk_buff *skb, unsigned int len)
{
	skb->data -= len;
	skb->len += len;
	if (unlikely(skb->data < skb->head))
		skb_under_panic(skb, len, (void *)0);
	return skb->data;
}

/* Refuses to pull past the linear part and leaves the packet unchanged. For example, with headlen
   20, pulling 40 returns NULL. */
static inline unsigned char *skb_pull(struct sk_buff *skb, unsigned int len)
{
	if (len > skb_headlen(skb))
		return (unsigned char *)0;
	skb->len -= len;
	return skb->data += len;
}

/* Sets len and places tail at data + len. A nonlinear packet is left untouched, with a warning. */
static inline void __skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (unlikely(skb->data_len)) {
		kstub_warn("__skb_trim on a nonlinear packet");
		return;
	}
	skb->len = len;
	skb_set_tail_pointer(skb, len);
}

/* Only shrinks: a len at or above the current length does nothing. */
static inline void skb_trim(struct sk_buff *skb, unsigned int len)
{
	if (skb->len > len)
		__skb_trim(skb, len);
}

/* Pulls every paged byte into the linear part. Returns 0, or -ENOMEM when __pskb_pull_tail returns
   NULL. */
static inline int skb_linearize(struct sk_buff *skb)
{
	return __pskb_pull_tail(skb, skb->data_len) ? 0 : -ENOMEM;
}

static inline void *skb_header_pointer(const struct sk_buff *skb, int offset,
				       int len, void *buffer)
{
	int hlen = skb_headlen(skb);

	/* The test hlen - offset >= len avoids computing offset + len. For example, with headlen 40,
	   offset 20 and len 20 the direct pointer data + 20 is returned; with len 24 the bytes are
	   copied into buffer, which must hold len bytes. */
	if (offset >= 0 && hlen - offset >= len)
		return skb->data + offset;
	if (skb_copy_bits(skb, offset, buffer, len) < 0)
		return (void *)0;
	return buffer;
}

static inline unsigned char *skb_network_header(const struct sk_buff *skb)
{
	return skb->network_header;
}

static inline void skb_reset_network_header(struct sk_buff *skb)
{
	skb->network_header = skb->data;
}

static inline void skb_set_network_header(struct sk_buff *skb,
					  const int offset)
{
	skb->network_header = skb->data + offset;
}

static inline int skb_network_offset(const struct sk_buff *skb)
{
	/* Negative when the network header lies before data, for example after a pull. */
	return skb_network_header(skb) - skb->data;
}

static inline unsigned char *skb_transport_header(const struct sk_buff *skb)
{
	return skb->transport_header;
}

static inline void skb_reset_transport_header(struct sk_buff *skb)
{
	skb->transport_header = skb->data;
}

static inline void skb_set_transport_header(struct sk_buff *skb,
					    const int offset)
{
	skb->transport_header = skb->data + offset;
}

static inline unsigned char *skb_mac_header(const struct sk_buff *skb)
{
	return skb->mac_header;
}

static inline void skb_reset_mac_header(struct sk_buff *skb)
{
	skb->mac_header = skb->data;
}

static inline void skb_set_mac_header(struct sk_buff *skb, const int offset)
{
	skb->mac_header = skb->data + offset;
}

static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
	return (struct dst_entry *)skb->_skb_dst;
}

static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst)
{
	skb->_skb_dst = (unsigned long)dst;
}

static inline struct sk_buff *skb_get(struct sk_buff *skb)
{
	skb->users.counter++;
	return skb;
}

/* NULL is ignored. The entry is destroyed when the last reference goes. */
static inline void nf_conntrack_put(struct nf_conntrack *nfct)
{
	if (nfct && --nfct->use.counter == 0)
		nf_conntrack_destroy(nfct);
}

static inline void nf_conntrack_get(struct nf_conntrack *nfct)
{
	if (nfct)
		nfct->use.counter++;
}

static inline void nf_conntrack_put_reasm(struct sk_buff *skb)
{
	if (skb)
		kfree_skb(skb);
}

/* Drops both references and clears both pointers, so a second nf_reset does nothing. */
static inline void nf_reset(struct sk_buff *skb)
{
	nf_conntrack_put(skb->nfct);
	skb->nfct = (struct nf_conntrack *)0;
	nf_conntrack_put_reasm(skb->nfct_reasm);
	skb->nfct_reasm = (struct sk_buff *)0;
}

#endif /* _LINUX_SKBUFF_H */
