/* SPDX-License-Identifier: GPL-2.0 */
/*
 * dpi_match.h - the inspection engine's pattern matcher.
 *
 * Plain C that builds unchanged as kernel code and as a user-space
 * library: no libc in the kernel build, no floating point, no recursion,
 * bounded stack; every allocation goes through struct dpi_alloc.
 *
 * Life of a table:
 *   dpi_set_new -> dpi_set_add (one call per DIP_MSG_PATTERN as received)
 *   -> dpi_compile -> dpi_match from any number of readers -> dpi_table_free.
 * A compiled table is immutable; the engine swaps tables under RCU and
 * frees the old one after a grace period.
 *
 * Per connection the caller keeps one struct dpi_flow (zeroed when the
 * connection is new) and hands every packet of the connection to
 * dpi_match until it returns 1 or -1; dpi_flow_release frees what the
 * flow may hold when the connection goes away.
 *
 * Field meanings of the pattern message: docs/engine.md.
 */
#ifndef APPCLASS_DPI_MATCH_H
#define APPCLASS_DPI_MATCH_H

#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dip_pattern_msg;
struct dpi_quic_crypto; /* quic.h */

/* Every allocation of the matcher goes through this. */
struct dpi_alloc {
	/* NULL on failure; may sleep only at compile time (dpi_match asks
	 * for the TLS reassembly buffer from packet context) */
	void *(*alloc)(void *ctx, unsigned long size);
	void (*free)(void *ctx, void *ptr);
	void *ctx;
};

/* 0 in either field means the built-in default (DPI_DEFAULT_*). */
struct dpi_limits {
	__u32 max_patterns;
	__u64 max_table_bytes;
};

#define DPI_DEFAULT_MAX_PATTERNS 65536
#define DPI_DEFAULT_MAX_TABLE_BYTES (64ULL << 20)
#define DPI_MAX_PATTERNS_CAP (1U << 20)

/* Why a pattern was not entered; counted, never half-entered. */
enum dpi_skip_reason {
	DPI_SKIP_SHORT,	    /* message shorter than a pattern message */
	DPI_SKIP_KIND,	    /* kind outside 0..10, or a kind with no reader */
	DPI_SKIP_EMPTY,	    /* no condition at all: would claim every flow */
	DPI_SKIP_BAD_FIELD, /* a field the matcher cannot honour */
	DPI_SKIP_LIMIT,	    /* max_patterns or max_table_bytes reached */
	DPI_SKIP_NOMEM,
	DPI_SKIP_COUNT
};

#define DPI_KIND_COUNT 11

struct dpi_stats {
	__u32 patterns[DPI_KIND_COUNT]; /* entered per pattern kind 0..10 */
	__u32 skipped[DPI_SKIP_COUNT];
	__u64 table_bytes; /* memory held by the set or the compiled table */
};

struct dpi_set;	  /* patterns collected for one load (off to the side) */
struct dpi_table; /* compiled, immutable: shared by any number of readers */

/* a and lim are copied; lim may be NULL (defaults). */
struct dpi_set *dpi_set_new(const struct dpi_alloc *a,
			    const struct dpi_limits *lim);
/*
 * msg: a whole DIP_MSG_PATTERN message (header + 4712-byte layout) of len
 * bytes as received.  0 = entered, -1 = skipped (reason counted).
 */
int dpi_set_add(struct dpi_set *s, const void *msg, unsigned long len);
/* NULL on failure (the set is unchanged and may be compiled again) */
struct dpi_table *dpi_compile(const struct dpi_set *s);
void dpi_set_stats(const struct dpi_set *s, struct dpi_stats *st);
/*
 * Ciphers for reading the server name of QUIC Initial packets (quic.h);
 * the table compiled from the set carries them, so they must outlive it.
 * Without them (the default) UDP payloads are not read as QUIC.
 */
void dpi_set_quic(struct dpi_set *s, const struct dpi_quic_crypto *c);
void dpi_table_stats(const struct dpi_table *t, struct dpi_stats *st);
void dpi_set_free(struct dpi_set *s);
void dpi_table_free(struct dpi_table *t);

/* Payload lengths remembered per direction for length sequences. */
#define DPI_LENSEQ_MAX 10
/* Upper bound of the TLS ClientHello reassembly buffer. */
#define DPI_REASM_MAX 4096

enum dpi_flow_state {
	DPI_FLOW_INSPECTING = 0,
	DPI_FLOW_KNOWN = 1,
	DPI_FLOW_GAVE_UP = 2,
};

/*
 * Per-connection inspection state: all-zero = new connection.  80 bytes
 * on 64-bit machines, 72 on 32-bit ones.  reasm is owned by the flow
 * while a TLS ClientHello arrives in pieces (on UDP: the QUIC reader's
 * state); dpi_flow_release frees it.
 */
struct dpi_flow {
	__u32 appid; /* verdict once state is DPI_FLOW_KNOWN */
	__u32 pattern;
	__u32 pend_serial;  /* table serial of the pending pattern */
	__u32 pend_pattern; /* matched but waiting for its length sequence */
	__u8 state;	    /* enum dpi_flow_state */
	__u8 kind;
	__u8 field;
	__u8 pend;     /* 0 none, 1 in the main table, 2 in custom */
	__u16 pkts[2]; /* payload packets seen per direction */
	__u16 lens[2][DPI_LENSEQ_MAX]; /* their lengths, first ten */
	__u16 reasm_len;	       /* bytes held in reasm */
	__u16 reasm_want;	       /* bytes the split record needs in all */
	__u8 *reasm;
};

void dpi_flow_release(struct dpi_flow *f, const struct dpi_alloc *a);

struct dpi_pkt {
	const __u8 *data; /* transport payload (after TCP/UDP header) */
	__u32 len;
	__u8 l4proto; /* 6 TCP, 17 UDP */
	__u8 dir;     /* 0 = from the connection's originator, 1 = reply */
	__u8 family;  /* 4 or 6 */
	__u16 sport, dport;	     /* of this packet, host byte order */
	__u32 saddr4, daddr4;	     /* host byte order (family 4) */
	const __u8 *saddr6, *daddr6; /* 16 bytes each (family 6) */
};

/* What decided a verdict. */
enum dpi_field {
	DPI_FIELD_NONE = 0, /* addresses, ports, lengths only */
	DPI_FIELD_BYTES,    /* str_pattern / pos_pattern / zero positions */
	DPI_FIELD_URL,
	DPI_FIELD_HOST, /* HTTP Host header */
	DPI_FIELD_REFERER,
	DPI_FIELD_USERAGENT,
	DPI_FIELD_RANGE,
	DPI_FIELD_CONTENTTYPE,
	DPI_FIELD_SERVER,
	DPI_FIELD_COOKIE,
	DPI_FIELD_DNS,	  /* DNS query name */
	DPI_FIELD_SNI,	  /* TLS / QUIC ClientHello server name */
	DPI_FIELD_LENSEQ, /* payload length sequence */
	DPI_FIELD_METHOD, /* HTTP method / status line, nothing else */
	DPI_FIELD_COUNT
};

struct dpi_verdict {
	__u32 appid;   /* the deciding pattern's mark */
	__u8 kind;     /* pattern kind that decided (0..10) */
	__u8 field;    /* enum dpi_field */
	__u32 pattern; /* index of the pattern in its table (diagnostics) */
};

/*
 * main: table of a full load (kinds 0..5, 8..10); custom: table of the
 * custom patterns (kind 6 tried before main, kind 7 after).  Either may
 * be NULL.  Returns 1 = application known (verdict filled; also on later
 * packets of an identified flow), 0 = not yet, -1 = gave up (nothing more
 * to inspect on this flow).  a is used only for the ClientHello
 * reassembly buffer (TCP) or the QUIC reader's state (UDP, quic.h) and
 * must not sleep.
 */
int dpi_match(const struct dpi_table *main, const struct dpi_table *custom,
	      struct dpi_flow *f, const struct dpi_pkt *p,
	      struct dpi_verdict *v, const struct dpi_alloc *a);

/*
 * Server-name path shared with other ClientHello carriers (QUIC): hs is
 * one TLS handshake message from its 4-byte header on.  Finds the
 * host_name entry of the server_name extension: 1 = found (*name, *len
 * point into hs), 0 = complete hello without one, -1 = not a ClientHello
 * or cut short.
 */
int dpi_tls_hello_server_name(const __u8 *hs, __u32 len, const __u8 **name,
			      __u32 *name_len);
/*
 * Matches a server name read from packet p against the kind-8 patterns
 * (custom kind-6 server names first, kind 7 last) with every other
 * condition of those patterns checked on p and f.  Same results and
 * flow effects as dpi_match.
 */
int dpi_match_server_name(const struct dpi_table *main,
			  const struct dpi_table *custom, struct dpi_flow *f,
			  const struct dpi_pkt *p, const __u8 *name,
			  __u32 name_len, struct dpi_verdict *v);

#ifdef __cplusplus
}
#endif

#endif /* APPCLASS_DPI_MATCH_H */
