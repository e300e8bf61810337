/* SPDX-License-Identifier: GPL-2.0 */
/*
 * dpi_internal.h - what the matcher's source units share: the compact
 * pattern form, the multi-pattern automaton, the name hash and the
 * packet view the readers fill.
 */
#ifndef APPCLASS_DPI_INTERNAL_H
#define APPCLASS_DPI_INTERNAL_H

#include "dpi_match.h"

#ifdef __KERNEL__
#include <linux/kernel.h>
#include <linux/string.h>
#else
/* user space: the compiler's own forms, which call the C library */
#define memcpy __builtin_memcpy
#define memset __builtin_memset
#define memcmp __builtin_memcmp
#define memchr __builtin_memchr
#ifndef NULL
#define NULL ((void *)0)
#endif
#endif

#define DPI_NONE 0xFFFFFFFFU

/* Payload packets per direction a pattern is tried on when max_pkts is 0. */
#define DPI_DEFAULT_MAX_PKTS 10
/* Largest inspection window, whatever max_pkts says. */
#define DPI_MAX_WINDOW 64
/* Longest name (host, server name, query name) the readers keep. */
#define DPI_NAME_MAX 255
/* "zeronum=" not given: every listed position must hold a zero byte. */
#define DPI_ZERONUM_UNSET 10000

/* How a string condition compares. */
enum dpi_how {
	DPI_HOW_SUB = 0, /* anywhere in the field or payload */
	DPI_HOW_START,	 /* "^": at the start of the field or payload */
	DPI_HOW_AT,	 /* pos_pattern: at a fixed offset */
	DPI_HOW_END,	 /* pos_pattern "$": ending at the payload's end */
	DPI_HOW_SUFFIX,	 /* name: whole labels from the right */
	DPI_HOW_EXACT,	 /* name "^a.b": the whole name */
	DPI_HOW_PREFIX,	 /* name "^www.": whole labels from the left */
	DPI_HOW_PORT_D,	 /* index only: destination port */
	DPI_HOW_PORT_S,	 /* index only: source port */
};

/* Readers a pattern's conditions need (bit set). */
#define DPI_NEED_HTTP_REQ 0x01
#define DPI_NEED_HTTP 0x02
#define DPI_NEED_DNS 0x04
#define DPI_NEED_SNI 0x08
#define DPI_NEED_NAME 0x10 /* HTTP Host or server name (custom host=) */

/* One string condition. Conditions of one group are alternatives. */
struct dpi_cond {
	__u32 off; /* bytes in the table's pool */
	__u16 len;
	__u16 pos;  /* DPI_HOW_AT */
	__u8 field; /* enum dpi_field */
	__u8 how;   /* enum dpi_how */
	__u8 group;
	__u8 pad;
};

/* Length sequences and zero positions, only for patterns that use them. */
struct dpi_extra {
	__u16 seq[2][DPI_LENSEQ_MAX][2];
	__u8 nseq[2];
	__u8 nzero;
	__u8 pad;
	__u16 zpos[DPI_LENSEQ_MAX];
	__u16 zlo, zhi;
};

#define DPI_PF_SIP 0x01	    /* source address range set */
#define DPI_PF_DIP 0x02	    /* destination address range set */
#define DPI_PF_CLEN 0x04    /* content length range set */
#define DPI_PF_CONTENT 0x08 /* any condition beyond addresses and ports */
#define DPI_PF_NAME 0x10    /* has a name group: ranks by key length */

struct dpi_pat {
	__u32 mark;
	__s32 priority;
	__u32 order; /* position in the load */
	__u32 dip_lo, dip_hi, sip_lo, sip_hi;
	__u32 cl_lo, cl_hi; /* cl_hi 0: no upper bound */
	__u32 cond;	    /* first of ncond entries in conds */
	__u32 extra;	    /* index in extras or DPI_NONE */
	__u16 len_lo, len_hi;
	__u16 sport_lo, sport_hi, dport_lo, dport_hi;
	__u16 max_pkts;
	__u8 ncond, ngroup;
	__u8 kind, proto, dir, method;
	__u8 need, flags, key_group, part; /* part: 0 first pass, 1 last */
};

/* Growable arrays of a set (and the flat arrays of a table). */
struct dpi_store {
	struct dpi_pat *pats;
	struct dpi_cond *conds;
	struct dpi_extra *extras;
	__u8 *pool;
	__u32 npats, nconds, nextras, npool;
	__u32 cap_pats, cap_conds, cap_extras, cap_pool;
};

/* Multi-pattern automaton: a DFA over byte classes. */
struct dpi_ac_out {
	__u32 pat;  /* pattern index in the table */
	__u32 cond; /* condition index */
};

struct dpi_ac {
	__u32 nstates, nclasses;
	__u8 cls[256];	  /* byte -> class (case folded when built so) */
	__u32 *delta;	  /* nstates * nclasses */
	__u32 *out_start; /* per state, into outs; with out_count */
	__u16 *out_count;
	__u32 *dict; /* next state with outputs along the fail chain */
	struct dpi_ac_out *outs;
	__u32 nouts;
};

/* Name and port index: open addressing, power-of-two size. */
struct dpi_hent {
	__u32 hash;
	__u32 off; /* key bytes in the pool */
	__u16 len;
	__u8 how, field;
	__u32 cand, ncand; /* into cands */
	__u16 spec;	   /* name keys: how specific (longer first) */
	__u16 used;
};

struct dpi_cand {
	__u32 pat;
	__u32 cond;
};

struct dpi_hash {
	struct dpi_hent *ent;
	__u32 mask; /* size - 1; size 0 when ent is NULL */
	struct dpi_cand *cands;
	__u32 ncands;
	__u8 have_how[16]; /* which kinds of name keys exist, per how */
};

/* One searchable part: kind 7 of a custom table is a second part. */
struct dpi_part {
	struct dpi_ac fields; /* header strings, case folded */
	struct dpi_ac bytes;  /* payload byte strings */
	struct dpi_hash names;
	struct dpi_hash ports;
	__u32 *scan; /* patterns with no key, in rank order */
	__u32 nscan;
	__u32 npats;
};

struct dpi_table {
	struct dpi_alloc a;
	struct dpi_store st; /* patterns in rank order within each part */
	struct dpi_part part[2];
	struct dpi_stats stats;
	__u32 serial;
	__u16 window; /* payload packets per direction worth inspecting */
	const struct dpi_quic_crypto *quic; /* NULL: QUIC not read */
};

struct dpi_set {
	struct dpi_alloc a;
	struct dpi_limits lim;
	struct dpi_store st;
	struct dpi_stats stats;
	const struct dpi_quic_crypto *quic;
};

/* What the readers found in one packet. */
struct dpi_span {
	const __u8 *p;
	__u32 len;
};

#define DPI_HTTP_NONE 0
#define DPI_HTTP_REQUEST 1
#define DPI_HTTP_REPLY 2

struct dpi_view {
	const __u8 *pl; /* payload the conditions read (reassembled record) */
	__u32 len;
	__u8 http;   /* DPI_HTTP_* */
	__u8 method; /* 1 GET 2 POST 3 HEAD 4 CONNECT, 0 other */
	__u8 has_clen;
	__u8 name_field; /* DPI_FIELD_HOST, _SNI or _DNS when name is set */
	__u32 clen;
	struct dpi_span f[DPI_FIELD_COUNT];
	__u32 name_len; /* lower case, no trailing dot, no port */
	__u8 name[DPI_NAME_MAX + 1];
};

/* allocation with a byte counter; sizes checked by the callers */
void *dpi_zalloc(const struct dpi_alloc *a, __u64 *bytes, unsigned long size);
void dpi_free(const struct dpi_alloc *a, void *p);
/* n * size without overflow, or 0 */
unsigned long dpi_array_size(unsigned long n, unsigned long size);

static inline __u8 dpi_lower(__u8 c)
{
	return (c >= 'A' && c <= 'Z') ? (__u8)(c + 32) : c;
}

/* automaton (dpi_ac.c) */
struct dpi_ac_input {
	const __u8 *s;
	__u32 len;
	struct dpi_ac_out out;
};
int dpi_ac_build(struct dpi_ac *ac, const struct dpi_alloc *a, __u64 *bytes,
		 const struct dpi_ac_input *in, __u32 n, int fold);
void dpi_ac_free(struct dpi_ac *ac, const struct dpi_alloc *a);
/* calls fn for every output ending at each position; fn returns non-zero
 * to stop */
typedef int (*dpi_ac_fn)(void *ctx, const struct dpi_ac_out *o, __u32 end);
void dpi_ac_scan(const struct dpi_ac *ac, const __u8 *s, __u32 len,
		 dpi_ac_fn fn, void *ctx);

/* name hash (dpi_compile.c) */
__u32 dpi_hash_key(__u8 how, __u8 field, const __u8 *s, __u32 len);
const struct dpi_hent *dpi_hash_find(const struct dpi_hash *h, const __u8 *pool,
				     __u8 how, __u8 field, const __u8 *s,
				     __u32 len);

/* readers (dpi_readers.c) */
void dpi_read_http(struct dpi_view *v, const __u8 *p, __u32 len);
int dpi_read_dns(struct dpi_view *v, const __u8 *p, __u32 len, int tcp);
int dpi_read_tls_record(struct dpi_view *v, const __u8 *p, __u32 len);
void dpi_set_name(struct dpi_view *v, __u8 field, const __u8 *s, __u32 len);

/* condition checks shared by the matcher and the tests */
int dpi_name_matches(const __u8 *name, __u32 nlen, const __u8 *key, __u32 klen,
		     __u8 how);

#endif /* APPCLASS_DPI_INTERNAL_H */
