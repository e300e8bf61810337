// SPDX-License-Identifier: GPL-2.0
/*
 * dpi_match.c - deciding the application of a connection, packet by
 * packet.
 *
 * The readers turn the payload into a view (HTTP fields, server name,
 * query name); the indexes of each table part name the candidate
 * patterns (name hash, header automaton, payload automaton, port hash,
 * the few patterns without a key); each candidate is checked whole and
 * the best ranked one that holds decides.  Rank: patterns keyed on a
 * name first, longest matching name first; then patterns with content
 * conditions; then those of addresses and ports only; within each, the
 * table order (priority, then load order).
 */
#include "dpi_internal.h"
#include "quic.h"

/* the connection tracking entry carries this: keep it small */
typedef char dpi_flow_size_check[sizeof(struct dpi_flow) <= 80 ? 1 : -1];

/* suffixes and prefixes of a name looked up, at most */
#define DPI_NAME_LOOKUPS 32

// Frees the reassembly buffer through the allocator when both exist, and clears the pointer and
// both lengths so that dpi_match sees no collection in progress on the next segment.
void dpi_flow_release(struct dpi_flow *f, const struct dpi_alloc *a)
{
	if (!f)
		return;
	if (f->reasm && a)
		a->free(a->ctx, f->reasm);
	f->reasm = NULL;
	f->reasm_len = 0;
	f->reasm_want = 0;
}

int dpi_name_matches(const __u8 *name, __u32 nlen, const __u8 *key, __u32 klen,
		     __u8 how)
{
	switch (how) {
	case DPI_HOW_EXACT:
		return nlen == klen && !memcmp(name, key, klen);
	case DPI_HOW_SUFFIX:
		if (nlen == klen)
			return !memcmp(name, key, klen);
		return nlen > klen && name[nlen - klen - 1] == '.' &&
		       !memcmp(name + nlen - klen, key, klen);
	case DPI_HOW_PREFIX:
		return nlen > klen && !memcmp(name, key, klen);
	default:
		return 1; /* empty value: any name */
	}
}

// Naive substring search. An empty key always matches. With fold set, only the haystack is
// lowered, so the key must already be stored in lower case.
static int find_bytes(const __u8 *hay, __u32 n, const __u8 *key, __u32 k,
		      int fold)
{
	__u32 i, j;

	if (!k)
		return 1;
	if (k > n)
		return 0;
	for (i = 0; i + k <= n; i++) {
		for (j = 0; j < k; j++) {
			__u8 c = fold ? dpi_lower(hay[i + j]) : hay[i + j];

			if (c != key[j])
				break;
		}
		if (j == k)
			return 1;
	}
	return 0;
}

// Case-insensitive prefix test. Like find_bytes, it lowers only the subject, so the pooled key
// must be lower case.
static int prefix_ci(const __u8 *s, __u32 n, const __u8 *key, __u32 k)
{
	__u32 i;

	if (k > n)
		return 0;
	for (i = 0; i < k; i++)
		if (dpi_lower(s[i]) != key[i])
			return 0;
	return 1;
}

// Tests one condition against the view. Payload bytes compare case-sensitively. Name fields need a
// name read from the same field, except that a HOST condition of a pattern with DPI_NEED_NAME also
// accepts a TLS server name. Any other field is an HTTP header span, compared ignoring case.
static int cond_holds(const struct dpi_table *t, const struct dpi_pat *pt,
		      const struct dpi_cond *c, const struct dpi_view *v)
{
	const __u8 *key = t->st.pool + c->off;
	const struct dpi_span *sp;

	switch (c->field) {
	case DPI_FIELD_BYTES:
		switch (c->how) {
		case DPI_HOW_START:
			return c->len <= v->len && !memcmp(v->pl, key, c->len);
		case DPI_HOW_AT:
			// The condition must lie wholly inside the payload. For example, pos 4 with len 3
			// needs at least 7 bytes.
			return (__u32)c->pos + c->len <= v->len &&
			       !memcmp(v->pl + c->pos, key, c->len);
		case DPI_HOW_END:
			return c->len <= v->len &&
			       !memcmp(v->pl + v->len - c->len, key, c->len);
		default:
			return find_bytes(v->pl, v->len, key, c->len, 0);
		}
	case DPI_FIELD_HOST:
	case DPI_FIELD_SNI:
	case DPI_FIELD_DNS:
		if (!v->name_len)
			return 0;
		if (v->name_field != c->field &&
		    !(c->field == DPI_FIELD_HOST &&
		      (pt->need & DPI_NEED_NAME) &&
		      v->name_field == DPI_FIELD_SNI))
			return 0;
		return dpi_name_matches(v->name, v->name_len, key, c->len,
					c->how);
	default:
		if (c->field >= DPI_FIELD_COUNT)
			return 0;
		sp = &v->f[c->field];
		if (!sp->p)
			return 0;
		if (c->how == DPI_HOW_START)
			return prefix_ci(sp->p, sp->len, key, c->len);
		return find_bytes(sp->p, sp->len, key, c->len, 1);
	}
}

/* 1 the lengths so far fit and are complete, 2 fit so far, 0 do not */
static int lenseq_state(const struct dpi_extra *x, const struct dpi_flow *f)
{
	int d, i, more = 0;

	// For each direction, checks the first min(pkts, DPI_LENSEQ_MAX) recorded lengths against the
	// inclusive ranges. If fewer packets than sequence entries have been seen, the answer is 2.
	// Example: nseq[0] 3 with two packets that both fit gives 2, not 1.
	for (d = 0; d < 2; d++) {
		int seen = f->pkts[d] < DPI_LENSEQ_MAX ? f->pkts[d]
						       : DPI_LENSEQ_MAX;

		for (i = 0; i < x->nseq[d] && i < seen; i++)
			if (f->lens[d][i] < x->seq[d][i][0] ||
			    f->lens[d][i] > x->seq[d][i][1])
				return 0;
		if (seen < x->nseq[d])
			more = 1;
	}
	return more ? 2 : 1;
}

static int zeros_hold(const struct dpi_extra *x, const struct dpi_view *v)
{
	__u32 i, zeros = 0;

	// A listed position past the end of the payload counts as non-zero.
	for (i = 0; i < x->nzero; i++)
		if (x->zpos[i] < v->len && v->pl[x->zpos[i]] == 0)
			zeros++;
	return zeros >= x->zlo && zeros <= x->zhi;
}

static int need_holds(const struct dpi_pat *pt, const struct dpi_view *v)
{
	if ((pt->need & DPI_NEED_HTTP_REQ) && v->http != DPI_HTTP_REQUEST)
		return 0;
	if ((pt->need & DPI_NEED_HTTP) && v->http == DPI_HTTP_NONE)
		return 0;
	if ((pt->need & DPI_NEED_DNS) && v->name_field != DPI_FIELD_DNS)
		return 0;
	if ((pt->need & DPI_NEED_SNI) && v->name_field != DPI_FIELD_SNI)
		return 0;
	if ((pt->need & DPI_NEED_NAME) && v->name_field != DPI_FIELD_HOST &&
	    v->name_field != DPI_FIELD_SNI)
		return 0;
	// Method 11 holds exactly when the view is an HTTP reply. It returns here, before the
	// content-length range below is checked.
	if (pt->method == 11)
		return v->http == DPI_HTTP_REPLY;
	if (pt->method && v->method != pt->method)
		return 0;
	if (pt->flags & DPI_PF_CLEN) {
		if (!v->has_clen || v->clen < pt->cl_lo ||
		    (pt->cl_hi && v->clen > pt->cl_hi))
			return 0;
	}
	return 1;
}

static int tuple_holds(const struct dpi_pat *pt, const struct dpi_pkt *p)
{
	if (pt->proto && pt->proto != p->l4proto)
		return 0;
	// dir 1 needs packet dir 1 and dir 2 needs packet dir 0. A pattern dir of 0 accepts both
	// directions.
	if ((pt->dir == 1 && p->dir != 1) || (pt->dir == 2 && p->dir != 0))
		return 0;
	if (p->sport < pt->sport_lo || p->sport > pt->sport_hi ||
	    p->dport < pt->dport_lo || p->dport > pt->dport_hi)
		return 0;
	// Address ranges compare only IPv4 addresses, so a pattern with one never matches another
	// family.
	if (pt->flags & (DPI_PF_SIP | DPI_PF_DIP)) {
		/* address ranges are IPv4 ranges */
		if (p->family != 4)
			return 0;
		if ((pt->flags & DPI_PF_SIP) &&
		    (p->saddr4 < pt->sip_lo || p->saddr4 > pt->sip_hi))
			return 0;
		if ((pt->flags & DPI_PF_DIP) &&
		    (p->daddr4 < pt->dip_lo || p->daddr4 > pt->dip_hi))
			return 0;
	}
	return 1;
}

/* 1 the pattern holds, 2 holds but its length sequence is not complete */
static int verify(const struct dpi_table *t, __u32 pi, const struct dpi_view *v,
		  const struct dpi_flow *f, const struct dpi_pkt *p)
{
	// The cheap tuple, packet-count, length and reader checks run before any string comparison.
	const struct dpi_pat *pt = &t->st.pats[pi];
	const struct dpi_cond *c = &t->st.conds[pt->cond];
	const struct dpi_extra *x = NULL;
	__u32 i = 0;

	if (!tuple_holds(pt, p))
		return 0;
	// step has already counted this packet, so max_pkts 3 admits the first three payload packets
	// of that direction.
	if (f->pkts[p->dir & 1] > pt->max_pkts)
		return 0;
	if (v->len < pt->len_lo || v->len > pt->len_hi)
		return 0;
	if (!need_holds(pt, v))
		return 0;
	// A pattern's conditions lie contiguously by group. Each group needs one condition that holds.
	// The inner loop still walks the rest of the group after a hit, so that i reaches the next
	// group.
	while (i < pt->ncond) {
		__u8 g = c[i].group;
		int ok = 0;

		for (; i < pt->ncond && c[i].group == g; i++)
			if (!ok && cond_holds(t, pt, &c[i], v))
				ok = 1;
		if (!ok)
			return 0;
	}
	if (pt->extra == DPI_NONE)
		return 1;
	x = &t->st.extras[pt->extra];
	if (x->nzero && !zeros_hold(x, v))
		return 0;
	// Zero positions are checked first. A length sequence may then report 2, meaning it fits but
	// is still incomplete.
	return lenseq_state(x, f);
}

struct mctx {
	const struct dpi_table *t;
	const struct dpi_part *pt;
	const struct dpi_view *v;
	const struct dpi_flow *f;
	const struct dpi_pkt *p;
	// Lower rank wins. best is a pattern that holds, while pend fits but waits for more packet
	// lengths. last skips repeated outputs of one pattern within a scan.
	__u64 best_rank, pend_rank;
	__u32 best, pend, last;
	__u8 best_field, cur_field;
};

static void candidate(struct mctx *m, __u32 pi, __u16 spec, __u8 field)
{
	const struct dpi_pat *pt = &m->t->st.pats[pi];
	// The rank is built as class in the top two bits, then 14 bits of inverted specificity, then
	// the pattern index. A name key of spec 13 therefore beats one of spec 11 in the same class,
	// and every name pattern beats content patterns (class 1) and tuple-only ones (class 2). Ties
	// fall to the lower index, which is the table order.
	__u64 cls = (pt->flags & DPI_PF_NAME)	   ? 0
		    : (pt->flags & DPI_PF_CONTENT) ? 1
						   : 2;
	__u64 rank =
		(cls << 62) | ((__u64)(0x3FFF - (spec & 0x3FFF)) << 48) | pi;
	int r;

	// A candidate that cannot beat the current best is not verified. Name candidates (spec
	// non-zero) are not deduplicated by last.
	if (rank >= m->best_rank || (pi == m->last && !spec))
		return;
	m->last = pi;
	r = verify(m->t, pi, m->v, m->f, m->p);
	if (r == 1) {
		m->best_rank = rank;
		m->best = pi;
		m->best_field = field;
	} else if (r == 2 && rank < m->pend_rank) {
		m->pend_rank = rank;
		m->pend = pi;
	}
}

static void name_lookup(struct mctx *m, __u8 how, const __u8 *s, __u32 n)
{
	const struct dpi_hash *h = &m->pt->names;
	const struct dpi_hent *e;
	__u32 i;

	// have_how skips the hash probe when no key of that kind exists. The probe is keyed by the
	// field the name came from.
	if (!h->have_how[how])
		return;
	e = dpi_hash_find(h, m->t->st.pool, how, m->v->name_field, s, n);
	if (!e)
		return;
	for (i = 0; i < e->ncand; i++)
		candidate(m, h->cands[e->cand + i].pat, e->spec,
			  m->v->name_field);
}

static void name_candidates(struct mctx *m)
{
	const __u8 *name = m->v->name;
	__u32 n = m->v->name_len, i, k;

	if (!m->pt->names.ent || !n)
		return;
	name_lookup(m, DPI_HOW_EXACT, name, n);
	name_lookup(m, DPI_HOW_SUFFIX, name, n);
	// For the name "a.b.example.com", suffix probes go from the right: "com", "example.com",
	// "b.example.com". The whole name was already probed above. At most DPI_NAME_LOOKUPS probes
	// are made.
	for (i = n, k = 0; i-- > 0 && k < DPI_NAME_LOOKUPS;) {
		if (name[i] != '.')
			continue;
		name_lookup(m, DPI_HOW_SUFFIX, name + i + 1, n - i - 1);
		k++;
	}
	if (!m->pt->names.have_how[DPI_HOW_PREFIX])
		return;
	for (i = 0, k = 0; i < n && k < DPI_NAME_LOOKUPS; i++) {
		if (name[i] != '.')
			continue;
		name_lookup(m, DPI_HOW_PREFIX, name, i + 1);
		k++;
	}
}

static int field_out(void *ctx, const struct dpi_ac_out *o, __u32 end)
{
	struct mctx *m = ctx;
	const struct dpi_cond *c = &m->t->st.conds[o->cond];

	// One header automaton serves all header fields, so outputs of conditions for other fields are
	// dropped. A START condition must end at its own length, which means it begins at offset 0.
	// The return value is always 0, so the scan never stops early.
	if (c->field != m->cur_field)
		return 0;
	if (c->how == DPI_HOW_START && end != c->len)
		return 0;
	candidate(m, o->pat, 0, c->field);
	return 0;
}

static int bytes_out(void *ctx, const struct dpi_ac_out *o, __u32 end)
{
	struct mctx *m = ctx;
	const struct dpi_cond *c = &m->t->st.conds[o->cond];
	// start is derived from the end offset. For example, an AT condition with pos 4 and len 3
	// passes only when it ends at 7.
	__u32 start = end - c->len;

	if ((c->how == DPI_HOW_START && start) ||
	    (c->how == DPI_HOW_AT && start != c->pos) ||
	    (c->how == DPI_HOW_END && end != m->v->len))
		return 0;
	candidate(m, o->pat, 0, DPI_FIELD_BYTES);
	return 0;
}

// The header spans run through the header automaton, each with cur_field set to its field.
static const __u8 scanned_fields[] = {
	DPI_FIELD_URL,	  DPI_FIELD_REFERER,	 DPI_FIELD_USERAGENT,
	DPI_FIELD_RANGE,  DPI_FIELD_CONTENTTYPE, DPI_FIELD_SERVER,
	DPI_FIELD_COOKIE,
};

// Gives the field reported in the verdict for a pattern found without a string key.
static __u8 plain_field(const struct dpi_table *t, __u32 pi)
{
	const struct dpi_pat *pt = &t->st.pats[pi];

	if (pt->extra != DPI_NONE)
		return DPI_FIELD_LENSEQ;
	if (pt->method)
		return DPI_FIELD_METHOD;
	return pt->ncond ? DPI_FIELD_BYTES : DPI_FIELD_NONE;
}

static void port_lookup(struct mctx *m, __u8 how, __u16 port)
{
	const struct dpi_hash *h = &m->pt->ports;
	const struct dpi_hent *e;
	__u8 key[2];
	__u32 i;

	// The port is turned into a two-byte big-endian key, so 443 becomes {0x01, 0xBB}.
	key[0] = (__u8)(port >> 8);
	key[1] = (__u8)port;
	e = dpi_hash_find(h, m->t->st.pool, how, DPI_FIELD_NONE, key, 2);
	if (!e)
		return;
	for (i = 0; i < e->ncand; i++) {
		__u32 pi = h->cands[e->cand + i].pat;

		candidate(m, pi, 0, plain_field(m->t, pi));
	}
}

static void match_part(struct mctx *m)
{
	const struct dpi_part *pt = m->pt;
	const struct dpi_view *v = m->v;
	__u32 i;

	// Name keys run first because they rank best. Their hits then let candidate drop the later,
	// worse-ranked candidates without verifying them.
	name_candidates(m);
	// The header automaton runs only when the view holds HTTP.
	if (pt->fields.nstates && v->http) {
		for (i = 0; i < sizeof(scanned_fields); i++) {
			const struct dpi_span *sp = &v->f[scanned_fields[i]];

			if (!sp->p)
				continue;
			m->cur_field = scanned_fields[i];
			// last is reset before every scan, so a pattern seen at the end of the previous scan
			// is verified again.
			m->last = DPI_NONE;
			dpi_ac_scan(&pt->fields, sp->p, sp->len, field_out, m);
		}
	}
	m->last = DPI_NONE;
	dpi_ac_scan(&pt->bytes, v->pl, v->len, bytes_out, m);
	if (pt->ports.ent) {
		port_lookup(m, DPI_HOW_PORT_D, m->p->dport);
		port_lookup(m, DPI_HOW_PORT_S, m->p->sport);
	}
	for (i = 0; i < pt->nscan; i++)
		candidate(m, pt->scan[i], 0, plain_field(m->t, pt->scan[i]));
}

static void fill_verdict(const struct dpi_flow *f, struct dpi_verdict *v)
{
	v->appid = f->appid;
	v->kind = f->kind;
	v->field = f->field;
	v->pattern = f->pattern;
}

static int decide(struct dpi_flow *f, const struct dpi_table *t, __u32 pi,
		  __u8 field, struct dpi_verdict *v)
{
	const struct dpi_pat *pt = &t->st.pats[pi];

	// The verdict is kept in the flow, so that later packets are answered by flow_done without
	// matching. Any pending pattern is dropped.
	f->state = DPI_FLOW_KNOWN;
	f->appid = pt->mark;
	f->pattern = pi;
	f->kind = pt->kind;
	f->field = field;
	f->pend = 0;
	fill_verdict(f, v);
	return 1;
}

static int run_tables(const struct dpi_table *main,
		      const struct dpi_table *custom, struct dpi_flow *f,
		      const struct dpi_pkt *p, const struct dpi_view *view,
		      struct dpi_verdict *v)
{
	const struct dpi_table *order[4];
	int k;

	// The order is custom part 0, main part 0, custom part 1, main part 1, and k / 2 picks the
	// part. A hit in an earlier entry wins, even over a better rank later.
	order[0] = custom;
	order[1] = main;
	order[2] = custom;
	order[3] = main;

	// pend 1 means the main table and 2 the custom table. The serial check drops a pending pattern
	// from a table that has since been replaced. With the new packet's length, the pattern decides
	// (1), stays pending (2), or is dropped (0, also when its table is absent).
	if (f->pend) {
		const struct dpi_table *t = f->pend == 1 ? main : custom;
		int r = 0;

		if (t && t->serial == f->pend_serial &&
		    f->pend_pattern < t->st.npats &&
		    t->st.pats[f->pend_pattern].extra != DPI_NONE)
			r = lenseq_state(
				&t->st.extras[t->st.pats[f->pend_pattern]
						      .extra],
				f);
		if (r == 1)
			return decide(f, t, f->pend_pattern, DPI_FIELD_LENSEQ,
				      v);
		if (r == 0)
			f->pend = 0;
	}
	for (k = 0; k < 4; k++) {
		struct mctx m;

		if (!order[k] || !order[k]->part[k / 2].npats)
			continue;
		memset(&m, 0, sizeof(m));
		m.t = order[k];
		m.pt = &order[k]->part[k / 2];
		m.v = view;
		m.f = f;
		m.p = p;
		m.best_rank = ~0ULL;
		m.pend_rank = ~0ULL;
		m.best = m.pend = m.last = DPI_NONE;
		match_part(&m);
		if (m.best != DPI_NONE)
			return decide(f, m.t, m.best, m.best_field, v);
		// Only the first pending pattern found is kept.
		if (m.pend != DPI_NONE && !f->pend) {
			f->pend = m.t == main ? 1 : 2;
			f->pend_serial = m.t->serial;
			f->pend_pattern = m.pend;
		}
	}
	return 0;
}

/* counts the packet, matches, gives up when the window has passed */
static int step(const struct dpi_table *main, const struct dpi_table *custom,
		struct dpi_flow *f, const struct dpi_pkt *p,
		const struct dpi_view *view, struct dpi_verdict *v)
{
	// The length of this packet is recorded before it is counted, into lens[d][pkts[d]]. The count
	// saturates at 0xFFFF and a length at 0xFFFF.
	int d = p->dir & 1;
	__u32 w = 0;

	if (f->pkts[d] < 0xFFFF) {
		if (f->pkts[d] < DPI_LENSEQ_MAX)
			f->lens[d][f->pkts[d]] =
				view->len > 0xFFFF ? 0xFFFF : (__u16)view->len;
		f->pkts[d]++;
	}
	if (run_tables(main, custom, f, p, view, v))
		return 1;
	// The window is the larger of the two tables'. With w 10, the flow gives up at 10 and 10
	// packets, or at 20 and 0. With w 0, it gives up after the first undecided packet.
	if (main)
		w = main->window;
	if (custom && custom->window > w)
		w = custom->window;
	if ((f->pkts[0] >= w && f->pkts[1] >= w) ||
	    (__u32)f->pkts[0] + f->pkts[1] >= 2 * w) {
		f->state = DPI_FLOW_GAVE_UP;
		f->pend = 0;
		return -1;
	}
	return 0;
}

static int flow_done(struct dpi_flow *f, struct dpi_verdict *v)
{
	// Returns 1 with the stored verdict, -1 after giving up, and 0 otherwise.
	if (f->state == DPI_FLOW_KNOWN) {
		fill_verdict(f, v);
		return 1;
	}
	return f->state == DPI_FLOW_GAVE_UP ? -1 : 0;
}

/* a ClientHello record longer than this segment: bytes to collect */
static __u32 hello_split(const __u8 *d, __u32 len)
{
	__u32 total;

	// Expects a handshake record header with major version 3 and a ClientHello type byte. Total is
	// the 5 header bytes plus the 16-bit record length, capped at DPI_REASM_MAX. For example, a
	// length of 512 gives 517, which is returned if the segment is shorter.
	if (len < 6 || d[0] != 0x16 || d[1] != 3 || d[5] != 1)
		return 0;
	total = 5 + (((__u32)d[3] << 8) | d[4]);
	if (total > DPI_REASM_MAX)
		total = DPI_REASM_MAX;
	return total > len ? total : 0;
}

/* the ciphers for QUIC: the main table's, else the custom table's */
static const struct dpi_quic_crypto *quic_ops(const struct dpi_table *main,
					      const struct dpi_table *custom)
{
	if (main && main->quic)
		return main->quic;
	return custom ? custom->quic : NULL;
}

// Returns 1 when the application is known, -1 after giving up, and 0 while still undecided.
int dpi_match(const struct dpi_table *main, const struct dpi_table *custom,
	      struct dpi_flow *f, const struct dpi_pkt *p,
	      struct dpi_verdict *v, const struct dpi_alloc *a)
{
	struct dpi_view view;
	const __u8 *data;
	__u32 len, want;
	int r, held = 0;

	if (!f || !p || !v)
		return 0;
	if (f->state != DPI_FLOW_INSPECTING)
		return flow_done(f, v);
	if ((!main && !custom) || !p->data || !p->len)
		return 0;
	data = p->data;
	len = p->len;

	// Only TCP segments with dir 0 are collected. Segments that go into the buffer return 0 and
	// are not counted in pkts.
	if (p->l4proto == 6 && !(p->dir & 1)) {
		if (f->reasm) {
			__u32 have = f->reasm_len, skip = 0, n;

			/* a resent first segment repeats bytes we hold (and
			 * is at least the headers that started the buffer) */
			if (len >= 6 &&
			    !memcmp(f->reasm, data, len < have ? len : have))
				skip = len < have ? len : have;
			// A segment that only repeats held bytes adds nothing.
			if (skip == len)
				return 0;
			n = len - skip;
			// Copying stops at reasm_want. Bytes beyond it in this segment are not read.
			if (n > (__u32)f->reasm_want - have)
				n = f->reasm_want - have;
			memcpy(f->reasm + have, data + skip, n);
			f->reasm_len = (__u16)(have + n);
			if (f->reasm_len < f->reasm_want)
				return 0;
			data = f->reasm;
			len = f->reasm_len;
			held = 1;
		} else if (!f->pkts[0] && a &&
			   (want = hello_split(data, len))) {
			f->reasm = a->alloc(a->ctx, want);
			if (f->reasm) {
				memcpy(f->reasm, data, len);
				f->reasm_len = (__u16)len;
				f->reasm_want = (__u16)want;
				return 0;
			}
			/* no buffer: read what this segment holds */
		}
	}

	memset(&view, 0, sizeof(view));
	view.pl = data;
	view.len = len;
	// For TCP, a first byte of 0x16 is read as a TLS record, port 53 as DNS over TCP, and anything
	// else as HTTP. For UDP, QUIC is tried first. When it yields a server name, the name path
	// decides and the QUIC state is freed. Otherwise the payload is read as DNS.
	if (p->l4proto == 6) {
		if (data[0] == 0x16)
			dpi_read_tls_record(&view, data, len);
		else if (p->sport == 53 || p->dport == 53)
			dpi_read_dns(&view, data, len, 1);
		else
			dpi_read_http(&view, data, len);
	} else if (p->l4proto == 17) {
		const __u8 *name;
		__u32 nlen;

		if (dpi_quic_flow(quic_ops(main, custom), f, p, a, &name,
				  &nlen) == 1) {
			r = dpi_match_server_name(main, custom, f, p, name,
						  nlen, v);
			dpi_quic_flow_done(f, a);
			return r;
		}
		dpi_read_dns(&view, data, len, 0);
	}
	r = step(main, custom, f, p, &view, v);
	// The buffer is released after it was used, or when a decision came while a collection was
	// still open.
	if (held || (r && f->reasm))
		dpi_flow_release(f, a);
	return r;
}

// Matches a flow from a server name obtained elsewhere, while byte conditions read the packet's
// own payload. With a NULL name, only patterns without name conditions can hold.
int dpi_match_server_name(const struct dpi_table *main,
			  const struct dpi_table *custom, struct dpi_flow *f,
			  const struct dpi_pkt *p, const __u8 *name,
			  __u32 name_len, struct dpi_verdict *v)
{
	struct dpi_view view;

	if (!f || !p || !v)
		return 0;
	if (f->state != DPI_FLOW_INSPECTING)
		return flow_done(f, v);
	if ((!main && !custom) || !p->data || !p->len)
		return 0;
	memset(&view, 0, sizeof(view));
	view.pl = p->data;
	view.len = p->len;
	if (name)
		dpi_set_name(&view, DPI_FIELD_SNI, name, name_len);
	return step(main, custom, f, p, &view, v);
}
