// SPDX-License-Identifier: GPL-2.0
/*
 * dpi_compile.c - pattern sets and compiled tables.
 *
 * dpi_set_add checks a whole pattern message and turns it into the
 * compact form (struct dpi_pat with its conditions, strings in a pool)
 * before anything of it is kept: a pattern is entered whole or skipped
 * with a counted reason.  dpi_compile orders the patterns, then builds per
 * part the name/port hash, the header-string automaton and the payload
 * automaton that pick the candidates of a packet.
 */
#include "dpi_internal.h"
#include "dip_msg.h"

/* strings of one message at most: 4 + 4 byte patterns, 44 header texts */
#define MSG_MAX_CONDS (2 * DIP_SLOTS + DIP_GET_KIND_COUNT * DIP_SLOTS)
#define MSG_MAX_POOL                                                           \
	(2 * DIP_SLOTS * DIP_BYTE_PATTERN_LEN +                                \
	 DIP_GET_KIND_COUNT * DIP_SLOTS * DIP_GET_STRING_LEN)

static __u32 dpi_serial_next;

// Gives the byte size of an array of n elements, or 0 when n * size would overflow an unsigned
// long; dpi_zalloc turns that 0 into a failed allocation. A zero count still yields one element's
// size (n = 0, size = 24 gives 24), so an empty array gets a real block and the callers' NULL
// checks trip only on real failures.
unsigned long dpi_array_size(unsigned long n, unsigned long size)
{
	if (!n || !size)
		return size ? size : 1;
	if (n > (~0UL) / size)
		return 0;
	return n * size;
}

// Allocates through the caller's hooks, zeroes the block and adds its size to *bytes, which is how
// sets and tables keep their table_bytes count. A size of 0 returns NULL without calling the hook.
void *dpi_zalloc(const struct dpi_alloc *a, __u64 *bytes, unsigned long size)
{
	void *p;

	if (!size)
		return NULL;
	p = a->alloc(a->ctx, size);
	if (p) {
		memset(p, 0, size);
		*bytes += size;
	}
	return p;
}

void dpi_free(const struct dpi_alloc *a, void *p)
{
	if (p)
		a->free(a->ctx, p);
}

/* ---- message fields ---------------------------------------------- */

static __s32 rd32(const __u8 *m, unsigned long off)
{
	__s32 v;

	// Message fields may sit at any offset, so the value is copied out instead of read through a
	// cast pointer; it is taken in host byte order.
	memcpy(&v, m + off, sizeof(v));
	return v;
}

// Reads one 32-bit field of struct dip_pattern_msg by its offset; MSG32I reads element i of an
// array field, 4 bytes per element.
#define MSG32(m, field) rd32(m, offsetof(struct dip_pattern_msg, field))
#define MSG32I(m, field, i)                                                    \
	rd32(m, offsetof(struct dip_pattern_msg, field) + 4UL * (i))
#define MSGOFF(field) offsetof(struct dip_pattern_msg, field)

/* ---- growable store ------------------------------------------------ */

static int grow(const struct dpi_alloc *a, __u64 *bytes, void **arr, __u32 *cap,
		__u32 used, __u32 more, unsigned long elem)
{
	__u32 ncap;
	unsigned long sz;
	void *n;

	// Refuses when used + more would wrap 32 bits.
	if (used > 0xFFFFFFFFU - more)
		return -1;
	if (used + more <= *cap)
		return 0;
	// Capacity starts at 16 and doubles until used + more fits: cap 16, used 20, more 44 goes 32
	// then 64. The 0x7FFFFFFF check stops a doubling that would wrap.
	ncap = *cap ? *cap : 16;
	while (ncap < used + more) {
		if (ncap > 0x7FFFFFFFU)
			return -1;
		ncap *= 2;
	}
	sz = dpi_array_size(ncap, elem);
	if (!sz)
		return -1;
	n = dpi_zalloc(a, bytes, sz);
	if (!n)
		return -1;
	// Only the used elements are carried over, and the old block's whole capacity is taken off the
	// byte count so it tracks what is held.
	if (*arr) {
		memcpy(n, *arr, (unsigned long)used * elem);
		dpi_free(a, *arr);
		*bytes -= (__u64)*cap * elem;
	}
	*arr = n;
	*cap = ncap;
	return 0;
}

// Frees the four arrays and zeroes the store, so counts, capacities and pointers all read 0
// afterwards.
static void store_free(struct dpi_store *st, const struct dpi_alloc *a)
{
	dpi_free(a, st->pats);
	dpi_free(a, st->conds);
	dpi_free(a, st->extras);
	dpi_free(a, st->pool);
	memset(st, 0, sizeof(*st));
}

/* ---- sets ---------------------------------------------------------- */

struct dpi_set *dpi_set_new(const struct dpi_alloc *a,
			    const struct dpi_limits *lim)
{
	struct dpi_set *s;
	__u64 bytes = 0;

	// All three hooks are required; every later allocation and free of the set goes through the
	// copy kept in s->a.
	if (!a || !a->alloc || !a->free)
		return NULL;
	s = dpi_zalloc(a, &bytes, sizeof(*s));
	if (!s)
		return NULL;
	s->a = *a;
	if (lim)
		s->lim = *lim;
	// Zero limits mean defaults, and max_patterns is cut to DPI_MAX_PATTERNS_CAP even when the
	// caller asks for more.
	if (!s->lim.max_patterns)
		s->lim.max_patterns = DPI_DEFAULT_MAX_PATTERNS;
	if (s->lim.max_patterns > DPI_MAX_PATTERNS_CAP)
		s->lim.max_patterns = DPI_MAX_PATTERNS_CAP;
	if (!s->lim.max_table_bytes)
		s->lim.max_table_bytes = DPI_DEFAULT_MAX_TABLE_BYTES;
	// The set's own struct is counted, so the byte limit checked in dpi_set_add covers it too.
	s->stats.table_bytes = bytes;
	return s;
}

void dpi_set_free(struct dpi_set *s)
{
	struct dpi_alloc a;

	if (!s)
		return;
	// The allocator is copied out first because s holds the only copy and is itself released
	// through it.
	a = s->a;
	store_free(&s->st, &a);
	dpi_free(&a, s);
}

void dpi_set_stats(const struct dpi_set *s, struct dpi_stats *st)
{
	if (s && st)
		*st = s->stats;
}

void dpi_set_quic(struct dpi_set *s, const struct dpi_quic_crypto *c)
{
	// Only the pointer is kept, and dpi_compile hands the same pointer to each table, so the
	// object must outlive the set and every table compiled from it.
	if (s)
		s->quic = c;
}

/* Pattern being checked: writes go past the store's committed counts. */
struct build {
	struct dpi_store *st;
	struct dpi_pat *p;
	// Conditions and pool bytes written so far for the pattern being checked; st->nconds and
	// st->npool move only once dpi_set_add accepts the whole pattern.
	__u32 nconds, npool;
	// Number given to the next condition group; it rises after each byte pattern and after each
	// header kind that has texts.
	__u8 group;
};

static struct dpi_cond *add_cond(struct build *b, __u8 field, __u8 how,
				 const __u8 *s, __u32 len, int lower)
{
	// Writes past the committed counts without checking room: dpi_set_add has already reserved
	// MSG_MAX_CONDS conditions and MSG_MAX_POOL bytes, the most one message can add.
	struct dpi_cond *c = &b->st->conds[b->st->nconds + b->nconds++];
	__u8 *dst = &b->st->pool[b->st->npool + b->npool];
	__u32 i;

	// The text is located by pool offset, not pointer, so the condition stays valid when grow
	// moves the pool.
	c->off = b->st->npool + b->npool;
	c->len = (__u16)len;
	c->pos = 0;
	c->field = field;
	c->how = how;
	c->group = b->group;
	// Header texts are lowered when lower is set; byte patterns pass 0 and keep their bytes as
	// sent.
	for (i = 0; i < len; i++)
		dst[i] = lower ? dpi_lower(s[i]) : s[i];
	b->npool += len;
	return c;
}

/* header-string kind of the message -> field; 0xFF: never sent */
static const __u8 get_kind_field[DIP_GET_KIND_COUNT] = {
	DPI_FIELD_URL,	       DPI_FIELD_HOST,	      DPI_FIELD_REFERER,
	DPI_FIELD_USERAGENT,   DPI_FIELD_RANGE,	      0xFF,
	DPI_FIELD_CONTENTTYPE, DPI_FIELD_CONTENTTYPE, DPI_FIELD_SERVER,
	DPI_FIELD_COOKIE,      DPI_FIELD_DNS,
};

// Turns a name text into one condition: a leading '^' asks for the exact name, otherwise the name
// matches as a suffix, and leading dots are dropped. So "^a.example" gives EXACT "a.example",
// ".a.example" gives SUFFIX "a.example", and "^video." gives PREFIX "video." with its dot kept.
static int add_name(struct build *b, __u8 field, const __u8 *t, __u32 n)
{
	__u8 how = DPI_HOW_SUFFIX;

	if (n && t[0] == '^') {
		how = DPI_HOW_EXACT;
		t++;
		n--;
	}
	while (n && t[0] == '.') {
		t++;
		n--;
	}
	if (!n) {
		/* "host=^" or "host=.": nothing of a name is left */
		if (how == DPI_HOW_EXACT)
			return -1;
		// The empty SUB condition left here is never chosen as a key, because choose_key skips any
		// group holding an empty value.
		add_cond(b, field, DPI_HOW_SUB, t, 0, 1);
		return 0;
	}
	if (t[n - 1] == '.') {
		/* open right end: whole labels from the left only */
		if (how != DPI_HOW_EXACT)
			return -1;
		how = DPI_HOW_PREFIX;
	}
	add_cond(b, field, how, t, n, 1);
	return 0;
}

// Maps a field to the reader whose output it needs: URL needs a parsed request line, DNS a query
// name, SNI a TLS server name, and any other field an HTTP header block.
static int field_need(__u8 field)
{
	switch (field) {
	case DPI_FIELD_URL:
		return DPI_NEED_HTTP_REQ;
	case DPI_FIELD_DNS:
		return DPI_NEED_DNS;
	case DPI_FIELD_SNI:
		return DPI_NEED_SNI;
	default:
		return DPI_NEED_HTTP;
	}
}

static int add_header_strings(struct build *b, const __u8 *m, int kind)
{
	int k, i;

	// Each kind carries up to DIP_SLOTS texts; every kind with at least one text becomes one
	// condition group, so all texts of a kind share a group number.
	for (k = 0; k < DIP_GET_KIND_COUNT; k++) {
		__s32 num = MSG32I(m, new_get_pattern_string_num, k);
		__u8 field = get_kind_field[k];

		if (num < 0 || num > DIP_SLOTS)
			return -1;
		if (!num)
			continue;
		// The unmapped kind must have a count of 0; any text there makes the whole message
		// invalid.
		if (field == 0xFF)
			return -1;
		// What host= reads depends on the pattern kind: kind 8 reads the TLS server name, kinds 6
		// and 7 ask for the NAME reader, kinds 1 and 3 read the Host header, and any other kind is
		// refused.
		if (field == DPI_FIELD_HOST) {
			if (kind == 8)
				field = DPI_FIELD_SNI;
			else if (kind == 6 || kind == 7)
				b->p->need |= DPI_NEED_NAME;
			else if (kind != 1 && kind != 3)
				return -1; /* no reader gives a name here */
		}
		// Host texts of kinds 6 and 7 skip field_need, whose NEED_HTTP would otherwise make
		// check_pattern drop NEED_NAME.
		if (field != DPI_FIELD_HOST || kind == 1 || kind == 3)
			b->p->need |= field_need(field);
		for (i = 0; i < num; i++) {
			const __u8 *t = m + MSGOFF(new_get_pattern_string) +
					((unsigned long)k * DIP_SLOTS + i) *
						DIP_GET_STRING_LEN;
			const __u8 *z = memchr(t, 0, DIP_GET_STRING_LEN);
			__u32 n;

			/* the text must be terminated and whole: a value
			 * cut to the field would match more than written */
			if (!z)
				return -1;
			n = (__u32)(z - t);
			// The stated length must equal the measured one: a longer text cut to fit the field
			// ends at the cut while its stated length stays larger, so the pattern is refused.
			if ((__s32)n != MSG32I(m, new_get_pattern_string_len,
					       k * DIP_SLOTS + i))
				return -1;
			if (field == DPI_FIELD_HOST || field == DPI_FIELD_SNI ||
			    field == DPI_FIELD_DNS) {
				if (add_name(b, field, t, n))
					return -1;
			} else if (n && t[0] == '^') {
				// A leading '^' anchors the text at the start of the field value (START); without
				// it the text may sit anywhere (SUB).
				add_cond(b, field, DPI_HOW_START, t + 1, n - 1,
					 1);
			} else {
				add_cond(b, field, DPI_HOW_SUB, t, n, 1);
			}
		}
		b->group++;
	}
	return 0;
}

static int add_byte_patterns(struct build *b, const __u8 *m)
{
	// Each byte pattern becomes a group of its own, unlike header texts, which group per kind.
	__s32 num = MSG32(m, new_pre_pattern_num);
	__s32 i;

	if (num < 0 || num > DIP_SLOTS)
		return -1;
	for (i = 0; i < num; i++) {
		__s32 len = MSG32I(m, new_pre_pattern_str_len, i);
		__s32 flag = MSG32I(m, new_pre_pattern_flag, i);
		const __u8 *s = m + MSGOFF(new_pre_pattern_string) +
				(unsigned long)i * DIP_BYTE_PATTERN_LEN;

		if (len < 0 || len > DIP_BYTE_PATTERN_LEN)
			return -1;
		if (!len && !flag)
			continue; /* empty: present in every payload */
		// A set flag anchors the bytes at the payload start; a flagged pattern of length 0 is
		// still entered as an empty START condition.
		add_cond(b, DPI_FIELD_BYTES, flag ? DPI_HOW_START : DPI_HOW_SUB,
			 s, (__u32)len, 0);
		b->group++;
	}
	num = MSG32(m, new_pos_pattern_num);
	if (num < 0 || num > DIP_SLOTS)
		return -1;
	for (i = 0; i < num; i++) {
		__s32 len = MSG32I(m, new_pos_pattern_len, i);
		__s32 pos = MSG32I(m, new_pos_pattern_pos, i);
		const __u8 *s = m + MSGOFF(new_pos_pattern_string) +
				(unsigned long)i * DIP_BYTE_PATTERN_LEN;
		struct dpi_cond *c;

		// pos -1 anchors the bytes at the payload end, 0 to 65535 are offsets held in the 16-bit
		// pos: pos 4 gives AT with pos 4, pos -1 gives END with pos 0.
		if (len < 0 || len > DIP_BYTE_PATTERN_LEN || pos < -1 ||
		    pos > 0xFFFF)
			return -1;
		c = add_cond(b, DPI_FIELD_BYTES,
			     pos < 0 ? DPI_HOW_END : DPI_HOW_AT, s, (__u32)len,
			     0);
		c->pos = pos < 0 ? 0 : (__u16)pos;
		b->group++;
	}
	return 0;
}

// Checks a 16-bit range: lo in 0..65535 and hi not below lo, with hi above 65535 cut down, so
// 40..70000 becomes 40..65535.
static int range16(__s32 lo, __s32 hi, __u16 *plo, __u16 *phi)
{
	if (lo < 0 || hi < lo || lo > 0xFFFF)
		return -1;
	*plo = (__u16)lo;
	*phi = hi > 0xFFFF ? 0xFFFF : (__u16)hi;
	return 0;
}

// Fills x from the length sequences and zero positions, returning 1 when any is present, 0 when
// none (x is then not stored) and -1 for a bad count or range.
static int add_extra(const __u8 *m, struct dpi_extra *x)
{
	__s32 n[2], nz, zlo, zhi;
	int d, i;

	memset(x, 0, sizeof(*x));
	n[0] = MSG32(m, lennum1);
	n[1] = MSG32(m, lennum2);
	nz = MSG32(m, zeronum);
	for (d = 0; d < 2; d++) {
		// Each of the two sequences holds at most DPI_LENSEQ_MAX ranges, each checked by range16.
		if (n[d] < 0 || n[d] > DPI_LENSEQ_MAX)
			return -1;
		x->nseq[d] = (__u8)n[d];
		for (i = 0; i < n[d]; i++) {
			__s32 lo = d ? MSG32I(m, lenseq2_start, i)
				     : MSG32I(m, lenseq1_start, i);
			__s32 hi = d ? MSG32I(m, lenseq2_end, i)
				     : MSG32I(m, lenseq1_end, i);

			if (range16(lo, hi, &x->seq[d][i][0], &x->seq[d][i][1]))
				return -1;
		}
	}
	if (nz < 0 || nz > DPI_LENSEQ_MAX)
		return -1;
	x->nzero = (__u8)nz;
	for (i = 0; i < nz; i++) {
		__s32 pos = MSG32I(m, zeroposition, i);

		// Zero positions must lie in 1..65535; 0 is refused.
		if (pos <= 0 || pos > 0xFFFF)
			return -1;
		x->zpos[i] = (__u16)pos;
	}
	zlo = MSG32(m, config_zeronum1);
	zhi = MSG32(m, config_zeronum2);
	// With both bounds unset the wanted count is exactly nz.
	if (zlo == DPI_ZERONUM_UNSET && zhi == DPI_ZERONUM_UNSET) {
		zlo = nz;
		zhi = nz;
	}
	if (nz && (zlo < 0 || zhi < zlo))
		return -1;
	// Bounds are clamped to nz: zhi above nz becomes nz and zlo above nz becomes nz + 1. With nz =
	// 2, zlo = 1 and zhi = 5 the range becomes 1..2.
	x->zlo = (__u16)(zlo > nz ? nz + 1 : zlo);
	x->zhi = (__u16)(zhi > nz ? nz : zhi);
	return (n[0] || n[1] || nz) ? 1 : 0;
}

/* Picks the group the indexes key on; see struct dpi_pat.key_group. */
static void choose_key(struct dpi_pat *p, const struct dpi_cond *c)
{
	__u32 i, best_len = 0;
	int best = -1, best_name = 0;

	// A group's conditions are contiguous because group numbers rise in add order, so only the
	// first condition of each group starts a scan over that group.
	for (i = 0; i < p->ncond; i++) {
		__u8 g = c[i].group;
		int is_name = c[i].field == DPI_FIELD_HOST ||
			      c[i].field == DPI_FIELD_SNI ||
			      c[i].field == DPI_FIELD_DNS;
		__u32 j, minlen = 0xFFFF;
		int usable = 1;

		if (i && c[i - 1].group == g)
			continue; /* first condition of each group only */
		for (j = i; j < p->ncond && c[j].group == g; j++) {
			if (!c[j].len)
				usable = 0; /* empty value: no key */
			if (c[j].len < minlen)
				minlen = c[j].len;
		}
		if (!usable)
			continue;
		// The first usable name group wins outright; otherwise the group whose shortest value is
		// longest wins, ties keeping the earlier group. Groups whose shortest values are 3 and 5
		// bytes pick the 5-byte one; with no usable group key_group is 0xFF and part_keys keys the
		// pattern by port or lists it for scanning.
		if (is_name) {
			if (!best_name) {
				best = g;
				best_name = 1;
			}
		} else if (!best_name && minlen > best_len) {
			best = g;
			best_len = minlen;
		}
	}
	p->key_group = best < 0 ? 0xFF : (__u8)best;
	if (best_name)
		p->flags |= DPI_PF_NAME;
}

static int check_pattern(struct build *b, const __u8 *m, int kind)
{
	struct dpi_pat *p = b->p;
	struct dpi_extra x;
	__s32 v, lo, hi;
	int r, restricted;
	__u32 i;

	// The slot is cleared whole so nothing of a pattern skipped earlier in it remains; cond points
	// at the first uncommitted condition, where add_cond writes.
	memset(p, 0, sizeof(*p));
	p->kind = (__u8)kind;
	// Kind 7 patterns go to part 1, which sorts after all others and gets its own indexes.
	p->part = kind == 7;
	p->extra = DPI_NONE;
	p->cond = b->st->nconds;
	v = MSG32(m, mark);
	if (v <= 0)
		return -1; /* 0 is "not recognised" on a connection */
	p->mark = (__u32)v;
	p->priority = MSG32(m, priority);
	v = MSG32(m, protocol);
	if (v < 0 || v > 255)
		return -1;
	p->proto = (__u8)v;
	if (range16(MSG32(m, len_start), MSG32(m, len_end), &p->len_lo,
		    &p->len_hi))
		return -1;
	// Unlike len, a port end above 65535 is refused instead of clamped; the extra check catches
	// what range16 would cut down.
	if (range16(MSG32(m, sport_start), MSG32(m, sport_end), &p->sport_lo,
		    &p->sport_hi) ||
	    MSG32(m, sport_end) > 0xFFFF)
		return -1;
	if (range16(MSG32(m, dport_start), MSG32(m, dport_end), &p->dport_lo,
		    &p->dport_hi) ||
	    MSG32(m, dport_end) > 0xFFFF)
		return -1;
	p->dip_lo = (__u32)MSG32(m, ip_start);
	p->dip_hi = (__u32)MSG32(m, ip_end);
	p->sip_lo = (__u32)MSG32(m, sip_start);
	p->sip_hi = (__u32)MSG32(m, sip_end);
	if (p->dip_lo > p->dip_hi || p->sip_lo > p->sip_hi)
		return -1;
	// An address filter is flagged only when it is narrower than the full 0..0xFFFFFFFF.
	if (p->dip_lo || p->dip_hi != 0xFFFFFFFFU)
		p->flags |= DPI_PF_DIP;
	if (p->sip_lo || p->sip_hi != 0xFFFFFFFFU)
		p->flags |= DPI_PF_SIP;
	v = MSG32(m, dir);
	if (v < 0 || v > 2)
		return -1;
	p->dir = (__u8)v;
	v = MSG32(m, max_pkts);
	if (v < 0)
		return -1;
	// 0 takes DPI_DEFAULT_MAX_PKTS, and values above DPI_MAX_WINDOW are cut to it.
	p->max_pkts = v == 0		   ? DPI_DEFAULT_MAX_PKTS
		      : v > DPI_MAX_WINDOW ? DPI_MAX_WINDOW
					   : (__u16)v;
	v = MSG32(m, method);
	// Accepted codes are 0 to 4 and 11; code 11 needs an HTTP header block, codes 1 to 4 a request
	// line.
	if (v < 0 || (v > 4 && v != 11))
		return -1;
	p->method = (__u8)v;
	if (v == 11)
		p->need |= DPI_NEED_HTTP;
	else if (v)
		p->need |= DPI_NEED_HTTP_REQ;
	lo = MSG32(m, content_length1);
	hi = MSG32(m, content_length2);
	// Negative bounds are refused, but an upper bound of 0 skips the order check, so lo 100 with
	// hi 0 is accepted.
	if (lo < 0 || hi < 0 || (hi && lo > hi))
		return -1;
	if (lo || hi) {
		p->cl_lo = (__u32)lo;
		p->cl_hi = (__u32)hi;
		p->flags |= DPI_PF_CLEN;
		p->need |= DPI_NEED_HTTP;
	}

	if (add_byte_patterns(b, m) || add_header_strings(b, m, kind))
		return -1;
	p->ncond = (__u8)b->nconds;
	p->ngroup = b->group;

	/* conditions that need two different readers never hold at once */
	if ((p->need & DPI_NEED_NAME) &&
	    (p->need & (DPI_NEED_HTTP | DPI_NEED_HTTP_REQ))) {
		p->need &= ~DPI_NEED_NAME; /* host= is then the Host header */
	}
	// A request line implies the HTTP reader, so only the request flag is kept before readers are
	// counted.
	if (p->need & DPI_NEED_HTTP_REQ)
		p->need &= ~DPI_NEED_HTTP;
	// Counts the distinct readers the conditions need; more than one is refused, as with url=
	// together with a DNS query name.
	i = 0;
	if (p->need & (DPI_NEED_HTTP | DPI_NEED_HTTP_REQ))
		i++;
	if (p->need & DPI_NEED_DNS)
		i++;
	if (p->need & DPI_NEED_SNI)
		i++;
	if (p->need & DPI_NEED_NAME)
		i++;
	if (i > 1)
		return -1;
	// Code 11 with a condition on the request line is refused, as with reply_head and a url.
	if (p->method == 11 && (p->need & DPI_NEED_HTTP_REQ))
		return -1;

	r = add_extra(m, &x);
	if (r < 0)
		return -1;
	// The extras slot at nextras was reserved by grow; nextras moves only when dpi_set_add
	// commits, so a skipped pattern's extra is overwritten by the next one.
	if (r) {
		b->st->extras[b->st->nextras] = x;
		p->extra = b->st->nextras;
	}
	// CONTENT marks patterns that check anything beyond addresses, ports, protocol and direction.
	if (p->ncond || r || p->method || (p->flags & DPI_PF_CLEN) ||
	    p->len_lo || p->len_hi != 0xFFFF)
		p->flags |= DPI_PF_CONTENT;
	restricted = (p->flags & (DPI_PF_CONTENT | DPI_PF_SIP | DPI_PF_DIP)) ||
		     p->proto || p->dir || p->sport_lo ||
		     p->sport_hi != 0xFFFF || p->dport_lo ||
		     p->dport_hi != 0xFFFF;
	// -2: the pattern restricts nothing and would hold for every packet; dpi_set_add counts it as
	// EMPTY.
	if (!restricted)
		return -2;
	choose_key(p, &b->st->conds[b->st->nconds]);
	return 0;
}

static int skip(struct dpi_set *s, enum dpi_skip_reason r)
{
	s->stats.skipped[r]++;
	return -1;
}

int dpi_set_add(struct dpi_set *s, const void *msg, unsigned long len)
{
	const __u8 *m = msg;
	struct dpi_store *st;
	struct build b;
	__s32 kind;
	int r;

	if (!s)
		return -1;
	st = &s->st;
	// A short message is refused before any field is read; every read below assumes the full
	// DIP_PATTERN_MSG_LEN.
	if (!m || len < DIP_PATTERN_MSG_LEN)
		return skip(s, DPI_SKIP_SHORT);
	kind = MSG32(m, kind);
	/* 2, 4 and 10 are within the message's range but have no reader */
	if (kind < 0 || kind >= DPI_KIND_COUNT || kind == 2 || kind == 4 ||
	    kind == 10)
		return skip(s, DPI_SKIP_KIND);
	// Limits are checked before this pattern's reservations, so the set's bytes may end up above
	// the limit by one message's growth.
	if (st->npats >= s->lim.max_patterns ||
	    s->stats.table_bytes > s->lim.max_table_bytes)
		return skip(s, DPI_SKIP_LIMIT);
	// Worst-case room in all four arrays is reserved before checking, so check_pattern never needs
	// memory; any failure here leaves all counts as they were.
	if (grow(&s->a, &s->stats.table_bytes, (void **)&st->pats,
		 &st->cap_pats, st->npats, 1, sizeof(*st->pats)) ||
	    grow(&s->a, &s->stats.table_bytes, (void **)&st->conds,
		 &st->cap_conds, st->nconds, MSG_MAX_CONDS,
		 sizeof(*st->conds)) ||
	    grow(&s->a, &s->stats.table_bytes, (void **)&st->extras,
		 &st->cap_extras, st->nextras, 1, sizeof(*st->extras)) ||
	    grow(&s->a, &s->stats.table_bytes, (void **)&st->pool,
		 &st->cap_pool, st->npool, MSG_MAX_POOL, 1))
		return skip(s, DPI_SKIP_NOMEM);

	memset(&b, 0, sizeof(b));
	b.st = st;
	b.p = &st->pats[st->npats];
	r = check_pattern(&b, m, kind);
	if (r == -2)
		return skip(s, DPI_SKIP_EMPTY);
	if (r)
		return skip(s, DPI_SKIP_BAD_FIELD);
	// Commits the pattern: order records its load position for the tie-break in pat_before, and
	// the counts take in its pending conditions and bytes.
	b.p->order = st->npats;
	st->npats++;
	st->nconds += b.nconds;
	st->npool += b.npool;
	if (b.p->extra != DPI_NONE)
		st->nextras++;
	s->stats.patterns[kind]++;
	return 0;
}

/* ---- hash ---------------------------------------------------------- */

__u32 dpi_hash_key(__u8 how, __u8 field, const __u8 *s, __u32 len)
{
	// FNV-1a over how, field and then the key bytes, folded with h >> 15; hashing how and field
	// first keeps the same text under another field or match mode a different key.
	__u32 h = 2166136261U, i;

	h = (h ^ how) * 16777619U;
	h = (h ^ field) * 16777619U;
	for (i = 0; i < len; i++)
		h = (h ^ s[i]) * 16777619U;
	return h ^ (h >> 15);
}

const struct dpi_hent *dpi_hash_find(const struct dpi_hash *h, const __u8 *pool,
				     __u8 how, __u8 field, const __u8 *s,
				     __u32 len)
{
	__u32 hv, i;

	// A hash built from no keys has no entries.
	if (!h->ent)
		return NULL;
	hv = dpi_hash_key(how, field, s, len);
	// Linear probing from hv & mask. After hash_build every used slot has ncand of at least 1, so
	// ncand 0 marks a free slot and ends the search; a size of at least twice the key count always
	// leaves one, so the loop ends.
	for (i = hv & h->mask;; i = (i + 1) & h->mask) {
		const struct dpi_hent *e = &h->ent[i];

		if (!e->ncand)
			return NULL;
		if (e->hash == hv && e->how == how && e->field == field &&
		    e->len == len && !memcmp(pool + e->off, s, len))
			return e;
	}
}

/* port keys live in a 2-byte scratch, never in the pool */
struct hkey {
	// pat is an index into the table's sorted patterns and cond an absolute condition index,
	// DPI_NONE for port keys; off is a pool offset, DPI_NONE for port keys until hash_build copies
	// their bytes into the pool.
	__u32 pat, cond;
	const __u8 *s;
	__u32 len, off;
	__u8 how, field;
	// Taken from name_spec for name keys, 0 for port keys.
	__u16 spec;
};

static struct dpi_hent *hash_slot(struct dpi_hash *h, const __u8 *pool,
				  const struct hkey *k, __u32 hv)
{
	__u32 i;

	for (i = hv & h->mask;; i = (i + 1) & h->mask) {
		struct dpi_hent *e = &h->ent[i];

		// During a build used marks a taken slot; the result is the slot already holding this key
		// or the first free one.
		if (!e->used)
			return e;
		if (e->hash == hv && e->how == k->how && e->field == k->field &&
		    e->len == k->len && !memcmp(pool + e->off, k->s, k->len))
			return e;
	}
}

/* ---- compile ------------------------------------------------------- */

/* higher priority first, then load order */
static int pat_before(const struct dpi_pat *a, const struct dpi_pat *b)
{
	// Part 0 sorts before part 1 so each part stays contiguous; order values are unique, so the
	// order is total and the heap sort's result is fixed.
	if (a->part != b->part)
		return a->part < b->part;
	if (a->priority != b->priority)
		return a->priority > b->priority;
	return a->order < b->order;
}

// Max-heap in which "larger" means later in pat_before order: the root swaps with its later child
// until it no longer comes before it.
static void sift(__u32 *idx, const struct dpi_pat *p, __u32 root, __u32 n)
{
	for (;;) {
		__u32 child = 2 * root + 1, t;

		if (child >= n)
			return;
		if (child + 1 < n &&
		    pat_before(&p[idx[child]], &p[idx[child + 1]]))
			child++;
		if (!pat_before(&p[idx[root]], &p[idx[child]]))
			return;
		t = idx[root];
		idx[root] = idx[child];
		idx[child] = t;
		root = child;
	}
}

static void sort_patterns(__u32 *idx, const struct dpi_pat *p, __u32 n)
{
	__u32 i, t;

	for (i = 0; i < n; i++)
		idx[i] = i;
	// Builds the heap, then moves the latest remaining pattern to the end each round, so idx[0]
	// ends as the first pattern to try; in one part, priorities 5 and 9 put the 9 first.
	for (i = n / 2; i-- > 0;)
		sift(idx, p, i, n);
	for (i = n; i-- > 1;) {
		t = idx[0];
		idx[0] = idx[i];
		idx[i] = t;
		sift(idx, p, 0, i);
	}
}

struct part_keys {
	struct hkey *names, *ports;
	struct dpi_ac_input *fields, *bytes;
	__u32 nnames, nports, nfields, nbytes, nscan;
};

static __u16 name_spec(const struct dpi_cond *c)
{
	// A 9-byte exact name gives 19 and a 9-byte suffix 18; values are capped at 0x3FFF.
	__u32 spec = 2U * c->len + (c->how == DPI_HOW_EXACT);

	return spec > 0x3FFF ? 0x3FFF : (__u16)spec;
}

/*
 * Enumerates the index keys of patterns [from, to).  With k->names etc.
 * NULL only counts; the second call fills.  port_buf holds the big-endian
 * port bytes the port keys point at (two per pattern port).
 */
static void part_keys(const struct dpi_table *t, __u32 from, __u32 to,
		      struct part_keys *k, __u8 *port_buf, __u32 *scan)
{
	__u32 i, j, pb = 0;

	k->nnames = k->nports = k->nfields = k->nbytes = k->nscan = 0;
	for (i = from; i < to; i++) {
		const struct dpi_pat *p = &t->st.pats[i];
		const struct dpi_cond *c = &t->st.conds[p->cond];

		// A keyed pattern gives one key for each condition of its key group.
		if (p->key_group != 0xFF) {
			for (j = 0; j < p->ncond; j++) {
				const struct dpi_cond *cj = &c[j];
				__u8 f;

				if (cj->group != p->key_group)
					continue;
				if (p->flags & DPI_PF_NAME) {
					for (f = 0; f < 2; f++) {
						struct hkey *h;

						/* a custom host= is also a
						 * server name */
						if (f &&
						    !(p->need & DPI_NEED_NAME))
							break;
						if (k->names) {
							h = &k->names[k->nnames];
							h->pat = i;
							h->cond = p->cond + j;
							h->s = t->st.pool +
							       cj->off;
							h->len = cj->len;
							h->off = cj->off;
							h->how = cj->how;
							h->field =
								f ? DPI_FIELD_SNI
								  : cj->field;
							h->spec = name_spec(cj);
						}
						k->nnames++;
					}
				} else {
					struct dpi_ac_input *in;

					// Byte-pattern keys feed the payload automaton and header-field keys the field
					// automaton.
					if (cj->field == DPI_FIELD_BYTES) {
						in = k->bytes
							     ? &k->bytes[k->nbytes]
							     : NULL;
						k->nbytes++;
					} else {
						in = k->fields
							     ? &k->fields
									[k->nfields]
							     : NULL;
						k->nfields++;
					}
					if (in) {
						in->s = t->st.pool + cj->off;
						in->len = cj->len;
						in->out.pat = i;
						in->out.cond = p->cond + j;
					}
				}
			}
			continue;
		}
		// An unkeyed pattern with a narrow port range (hi - lo < 64, at most 64 ports) gets one
		// 2-byte key per port, the destination side first: dport 20-21 gives keys for 20 and 21
		// and uses 4 bytes of port_buf.
		if (p->dport_hi - p->dport_lo < 64 ||
		    p->sport_hi - p->sport_lo < 64) {
			int dside = p->dport_hi - p->dport_lo < 64;
			__u32 lo = dside ? p->dport_lo : p->sport_lo;
			__u32 hi = dside ? p->dport_hi : p->sport_hi;
			__u32 port;

			for (port = lo; port <= hi; port++) {
				if (k->ports) {
					struct hkey *h = &k->ports[k->nports];

					port_buf[pb] = (__u8)(port >> 8);
					port_buf[pb + 1] = (__u8)port;
					h->pat = i;
					h->cond = DPI_NONE;
					h->s = &port_buf[pb];
					h->len = 2;
					h->off = DPI_NONE;
					h->how = dside ? DPI_HOW_PORT_D
						       : DPI_HOW_PORT_S;
					h->field = DPI_FIELD_NONE;
					h->spec = 0;
				}
				pb += 2;
				k->nports++;
			}
			continue;
		}
		// Patterns with neither a key nor a narrow port range go to the scan list.
		if (scan)
			scan[k->nscan] = i;
		k->nscan++;
	}
}

/*
 * Builds one hash from keys.  Port keys are copied into extra pool space
 * behind the table's strings so that every entry compares against pool.
 */
static int hash_build(struct dpi_table *t, struct dpi_hash *h,
		      struct hkey *keys, __u32 n, __u8 **extra_pool,
		      __u32 *extra_used)
{
	// The slot count is the smallest power of two of at least 2n, never below 16: n = 20 gives 64.
	__u32 size = 16, i, total = 0;
	__u64 *bytes = &t->stats.table_bytes;

	memset(h, 0, sizeof(*h));
	if (!n)
		return 0;
	while (size < 2 * n) {
		if (size > 0x40000000U)
			return -1;
		size *= 2;
	}
	h->ent =
		dpi_zalloc(&t->a, bytes, dpi_array_size(size, sizeof(*h->ent)));
	h->cands =
		dpi_zalloc(&t->a, bytes, dpi_array_size(n, sizeof(*h->cands)));
	if (!h->ent || !h->cands)
		return -1;
	h->mask = size - 1;
	h->ncands = n;
	/* port key bytes move into the extra pool so entries can own them */
	for (i = 0; i < n; i++) {
		if (keys[i].off == DPI_NONE) {
			memcpy(*extra_pool + *extra_used, keys[i].s,
			       keys[i].len);
			// The offset counts from the pool's start, so port bytes sit behind the table's npool
			// string bytes and compare like any other key.
			keys[i].off = t->st.npool + *extra_used;
			keys[i].s = *extra_pool + *extra_used;
			*extra_used += keys[i].len;
		}
	}
	/* count candidates per key (used marks a slot), then place them */
	for (i = 0; i < n; i++) {
		__u32 hv = dpi_hash_key(keys[i].how, keys[i].field, keys[i].s,
					keys[i].len);
		struct dpi_hent *e = hash_slot(h, t->st.pool, &keys[i], hv);

		if (!e->used) {
			e->used = 1;
			e->hash = hv;
			e->off = keys[i].off;
			e->len = (__u16)keys[i].len;
			e->how = keys[i].how;
			e->field = keys[i].field;
			e->spec = keys[i].spec;
			// have_how records which match modes occur, by their low 4 bits.
			h->have_how[keys[i].how & 15] = 1;
		}
		e->ncand++;
	}
	// Prefix sums give each entry the start of its candidate run; ncand is reset so the next pass
	// can use it as a fill cursor.
	for (i = 0; i <= h->mask; i++) {
		struct dpi_hent *e = &h->ent[i];

		if (!e->ncand)
			continue;
		e->cand = total;
		total += e->ncand;
		e->ncand = 0;
	}
	// Keys are placed in input order, and part_keys lists them in sorted pattern order, so each
	// entry's candidates stay in priority order.
	for (i = 0; i < n; i++) {
		__u32 hv = dpi_hash_key(keys[i].how, keys[i].field, keys[i].s,
					keys[i].len);
		struct dpi_hent *e = hash_slot(h, t->st.pool, &keys[i], hv);

		h->cands[e->cand + e->ncand].pat = keys[i].pat;
		h->cands[e->cand + e->ncand].cond = keys[i].cond;
		e->ncand++;
	}
	return 0;
}

static void part_free(struct dpi_part *pt, const struct dpi_alloc *a)
{
	dpi_ac_free(&pt->fields, a);
	dpi_ac_free(&pt->bytes, a);
	dpi_free(a, pt->names.ent);
	dpi_free(a, pt->names.cands);
	dpi_free(a, pt->ports.ent);
	dpi_free(a, pt->ports.cands);
	dpi_free(a, pt->scan);
	memset(pt, 0, sizeof(*pt));
}

static int part_build(struct dpi_table *t, struct dpi_part *pt, __u32 from,
		      __u32 to, __u8 *port_pool, __u32 *port_used)
{
	struct part_keys k;
	// Temporary key arrays are counted here so they do not add to table_bytes; the scan list stays
	// with the part and is counted in the table.
	__u64 scratch = 0;
	__u8 *port_buf = NULL;
	int r = -1;

	memset(pt, 0, sizeof(*pt));
	pt->npats = to - from;
	memset(&k, 0, sizeof(k));
	// The first pass only counts, sizing the allocations; the second pass fills them.
	part_keys(t, from, to, &k, NULL, NULL);
	pt->nscan = k.nscan;
	if (k.nnames)
		k.names =
			dpi_zalloc(&t->a, &scratch,
				   dpi_array_size(k.nnames, sizeof(*k.names)));
	if (k.nports) {
		k.ports =
			dpi_zalloc(&t->a, &scratch,
				   dpi_array_size(k.nports, sizeof(*k.ports)));
		port_buf = dpi_zalloc(&t->a, &scratch,
				      dpi_array_size(k.nports, 2));
	}
	if (k.nfields)
		k.fields = dpi_zalloc(
			&t->a, &scratch,
			dpi_array_size(k.nfields, sizeof(*k.fields)));
	if (k.nbytes)
		k.bytes =
			dpi_zalloc(&t->a, &scratch,
				   dpi_array_size(k.nbytes, sizeof(*k.bytes)));
	if (k.nscan)
		pt->scan = dpi_zalloc(&t->a, &t->stats.table_bytes,
				      dpi_array_size(k.nscan, sizeof(__u32)));
	// Any allocation failure leaves through out; hashes or automata already built in pt are
	// released later by dpi_table_free through part_free.
	if ((k.nnames && !k.names) || (k.nports && (!k.ports || !port_buf)) ||
	    (k.nfields && !k.fields) || (k.nbytes && !k.bytes) ||
	    (k.nscan && !pt->scan))
		goto out;
	part_keys(t, from, to, &k, port_buf, pt->scan);
	if (hash_build(t, &pt->names, k.names, k.nnames, &port_pool,
		       port_used) ||
	    hash_build(t, &pt->ports, k.ports, k.nports, &port_pool,
		       port_used) ||
	    dpi_ac_build(&pt->fields, &t->a, &t->stats.table_bytes, k.fields,
			 k.nfields, 1) ||
	    dpi_ac_build(&pt->bytes, &t->a, &t->stats.table_bytes, k.bytes,
			 k.nbytes, 0))
		goto out;
	r = 0;
// The key arrays are freed on both paths; the hash entries refer to keys only by pool offset.
out:
	dpi_free(&t->a, k.names);
	dpi_free(&t->a, k.ports);
	dpi_free(&t->a, port_buf);
	dpi_free(&t->a, k.fields);
	dpi_free(&t->a, k.bytes);
	return r;
}

/* port keys of all patterns: two bytes per port of every keyed range */
static __u32 port_key_bytes(const struct dpi_store *st)
{
	// Must count the same ports part_keys enumerates (unkeyed patterns only, destination side
	// first); the result sizes the pool space behind the strings, e.g. dport 20-21 needs 4.
	__u32 i, n = 0;

	for (i = 0; i < st->npats; i++) {
		const struct dpi_pat *p = &st->pats[i];

		if (p->key_group != 0xFF)
			continue;
		if (p->dport_hi - p->dport_lo < 64)
			n += 2U * (p->dport_hi - p->dport_lo + 1U);
		else if (p->sport_hi - p->sport_lo < 64)
			n += 2U * (p->sport_hi - p->sport_lo + 1U);
	}
	return n;
}

void dpi_table_free(struct dpi_table *t)
{
	struct dpi_alloc a;

	if (!t)
		return;
	// The allocator is copied out because t is released through it; every pointer is checked or
	// NULL-tolerant, so a partly built table can be freed.
	a = t->a;
	part_free(&t->part[0], &a);
	part_free(&t->part[1], &a);
	store_free(&t->st, &a);
	dpi_free(&a, t);
}

void dpi_table_stats(const struct dpi_table *t, struct dpi_stats *st)
{
	if (t && st)
		*st = t->stats;
}

struct dpi_table *dpi_compile(const struct dpi_set *s)
{
	const struct dpi_store *src;
	struct dpi_table *t;
	__u64 bytes = 0, scratch = 0;
	__u32 *idx = NULL, i, nc = 0, split, port_bytes, port_used = 0;

	if (!s)
		return NULL;
	src = &s->st;
	// The table keeps its own byte count starting from its struct, while pattern and skip counts
	// are copied from the set.
	t = dpi_zalloc(&s->a, &bytes, sizeof(*t));
	if (!t)
		return NULL;
	t->a = s->a;
	t->quic = s->quic;
	t->stats = s->stats;
	t->stats.table_bytes = bytes;
	port_bytes = port_key_bytes(src);
	// Strings and port bytes together must fit the 32-bit pool offsets.
	if (port_bytes > 0xFFFFFFFFU - src->npool)
		goto fail;
	t->st.pats = dpi_zalloc(&t->a, &t->stats.table_bytes,
				dpi_array_size(src->npats, sizeof(*src->pats)));
	t->st.conds =
		dpi_zalloc(&t->a, &t->stats.table_bytes,
			   dpi_array_size(src->nconds, sizeof(*src->conds)));
	t->st.extras =
		dpi_zalloc(&t->a, &t->stats.table_bytes,
			   dpi_array_size(src->nextras, sizeof(*src->extras)));
	// One byte more, so the pool is never a 0-byte request, which dpi_zalloc would treat as
	// failure for an empty set.
	t->st.pool = dpi_zalloc(&t->a, &t->stats.table_bytes,
				(unsigned long)src->npool + port_bytes + 1);
	idx = dpi_zalloc(&t->a, &scratch,
			 dpi_array_size(src->npats, sizeof(__u32)));
	if (!t->st.pats || !t->st.conds || !t->st.extras || !t->st.pool || !idx)
		goto fail;

	// Patterns are copied in sorted order and each one's conditions are repacked contiguously at
	// its new cond; extras and pool are copied unchanged since patterns refer to them by index and
	// offset.
	sort_patterns(idx, src->pats, src->npats);
	split = src->npats;
	for (i = 0; i < src->npats; i++) {
		const struct dpi_pat *p = &src->pats[idx[i]];
		struct dpi_pat *q = &t->st.pats[i];

		*q = *p;
		q->cond = nc;
		memcpy(&t->st.conds[nc], &src->conds[p->cond],
		       (unsigned long)p->ncond * sizeof(*src->conds));
		nc += p->ncond;
		// split is the index of the first part-1 pattern; with none it stays npats and part 1 is
		// empty.
		if (p->part && split == src->npats)
			split = i;
		// window is the largest max_pkts of any pattern.
		if (q->max_pkts > t->window)
			t->window = q->max_pkts;
	}
	t->st.npats = src->npats;
	t->st.nconds = nc;
	if (src->nextras)
		memcpy(t->st.extras, src->extras,
		       (unsigned long)src->nextras * sizeof(*src->extras));
	t->st.nextras = src->nextras;
	if (src->npool)
		memcpy(t->st.pool, src->pool, src->npool);
	t->st.npool = src->npool;
	dpi_free(&t->a, idx);
	idx = NULL;

	// Both parts write port keys into the same space behind the strings; the shared port_used
	// makes part 1 append after part 0.
	if (part_build(t, &t->part[0], 0, split, t->st.pool + t->st.npool,
		       &port_used) ||
	    part_build(t, &t->part[1], split, src->npats,
		       t->st.pool + t->st.npool, &port_used))
		goto fail;
	// The byte limit applies to the whole built table: a table over it is freed and NULL returned,
	// leaving the set as it was.
	if (t->stats.table_bytes > s->lim.max_table_bytes)
		goto fail;
	// Serials skip 0 when the counter wraps.
	t->serial = ++dpi_serial_next;
	if (!t->serial)
		t->serial = ++dpi_serial_next;
	return t;
// t came zeroed, so every pointer not yet set is NULL and dpi_table_free copes with a failure at
// any stage.
fail:
	dpi_free(&t->a, idx);
	dpi_table_free(t);
	return NULL;
}
