// SPDX-License-Identifier: GPL-2.0
/*
 * dpi_ac.c - Aho-Corasick automaton turned into a DFA over byte classes.
 *
 * Only the bytes that occur in some string get a class of their own; all
 * others share class 0, so a row holds (distinct bytes + 1) entries
 * instead of 256 and the table of a few thousand strings stays within the
 * caches.  A folded automaton maps upper-case letters onto the class of
 * their lower-case form, which makes it case-insensitive at no cost.
 */
#include "dpi_internal.h"

void dpi_ac_free(struct dpi_ac *ac, const struct dpi_alloc *a)
{
	dpi_free(a, ac->delta);
	dpi_free(a, ac->out_start);
	dpi_free(a, ac->out_count);
	dpi_free(a, ac->dict);
	dpi_free(a, ac->outs);
	memset(ac, 0, sizeof(*ac));
}

static __u8 ac_byte(__u8 b, int fold)
{
	return fold ? dpi_lower(b) : b;
}

/* Builds the trie into a row table of max_states rows; returns states. */
static __u32 ac_trie(__u32 *rows, __u32 nc, const __u8 *cls,
		     const struct dpi_ac_input *in, __u32 n, __u32 *term,
		     int fold)
{
	__u32 nstates = 1, i, j;

	for (i = 0; i < n; i++) {
		__u32 s = 0;

		for (j = 0; j < in[i].len; j++) {
			__u32 *slot = &rows[(unsigned long)s * nc +
					    cls[ac_byte(in[i].s[j], fold)]];

			if (!*slot)
				*slot = nstates++;
			s = *slot;
		}
		term[i] = s;
	}
	return nstates;
}

int dpi_ac_build(struct dpi_ac *ac, const struct dpi_alloc *a, __u64 *bytes,
		 const struct dpi_ac_input *in, __u32 n, int fold)
{
	__u8 used[256];
	__u32 *rows = NULL, *term = NULL, *fail = NULL, *queue = NULL;
	__u32 nc = 1, max_states = 1, nstates, i, c, head, tail;
	unsigned long sz;
	__u64 scratch = 0;

	memset(ac, 0, sizeof(*ac));
	if (!n)
		return 0;
	memset(used, 0, sizeof(used));
	for (i = 0; i < n; i++) {
		if (!in[i].len || in[i].len > 0xFFFF ||
		    max_states > 0xFFFFFFFFU - in[i].len - 1)
			return -1;
		max_states += in[i].len;
		for (c = 0; c < in[i].len; c++)
			used[ac_byte(in[i].s[c], fold)] = 1;
	}
	for (c = 0; c < 256; c++)
		ac->cls[c] = used[c] ? (__u8)nc++ : 0;
	if (fold)
		for (c = 'A'; c <= 'Z'; c++)
			ac->cls[c] = ac->cls[c + 32];
	ac->nclasses = nc;

	sz = dpi_array_size(max_states, nc * sizeof(__u32));
	if (!sz)
		return -1;
	rows = dpi_zalloc(a, &scratch, sz);
	term = dpi_zalloc(a, &scratch, dpi_array_size(n, sizeof(__u32)));
	if (!rows || !term)
		goto fail;
	nstates = ac_trie(rows, nc, ac->cls, in, n, term, fold);
	ac->nstates = nstates;

	/* the final table holds exactly the states used */
	ac->delta = dpi_zalloc(a, bytes,
			       dpi_array_size(nstates, nc * sizeof(__u32)));
	ac->out_start =
		dpi_zalloc(a, bytes, dpi_array_size(nstates, sizeof(__u32)));
	ac->out_count =
		dpi_zalloc(a, bytes, dpi_array_size(nstates, sizeof(__u16)));
	ac->dict = dpi_zalloc(a, bytes, dpi_array_size(nstates, sizeof(__u32)));
	ac->outs = dpi_zalloc(a, bytes,
			      dpi_array_size(n, sizeof(struct dpi_ac_out)));
	fail = dpi_zalloc(a, &scratch, dpi_array_size(nstates, sizeof(__u32)));
	queue = dpi_zalloc(a, &scratch, dpi_array_size(nstates, sizeof(__u32)));
	if (!ac->delta || !ac->out_start || !ac->out_count || !ac->dict ||
	    !ac->outs || !fail || !queue)
		goto fail;
	memcpy(ac->delta, rows, (unsigned long)nstates * nc * sizeof(__u32));
	dpi_free(a, rows);
	rows = NULL;

	/* outputs grouped per state, in input order within a state */
	for (i = 0; i < n; i++) {
		if (ac->out_count[term[i]] == 0xFFFF)
			goto fail;
		ac->out_count[term[i]]++;
	}
	for (head = 0, i = 0; i < nstates; i++) {
		ac->out_start[i] = head;
		head += ac->out_count[i];
		ac->out_count[i] = 0;
	}
	for (i = 0; i < n; i++) {
		__u32 s = term[i];

		ac->outs[ac->out_start[s] + ac->out_count[s]++] = in[i].out;
	}
	ac->nouts = n;

	/* fail links breadth first; rows of shallower states are complete
	 * when a state is reached, so a missing edge copies its fail row */
	head = tail = 0;
	for (c = 0; c < nc; c++) {
		__u32 t = ac->delta[c];

		if (t) {
			fail[t] = 0;
			ac->dict[t] = 0;
			queue[tail++] = t;
		}
	}
	while (head < tail) {
		__u32 s = queue[head++];
		__u32 *row = &ac->delta[(unsigned long)s * nc];
		const __u32 *frow = &ac->delta[(unsigned long)fail[s] * nc];

		for (c = 0; c < nc; c++) {
			__u32 t = row[c];

			if (t) {
				__u32 f = frow[c];

				fail[t] = f;
				ac->dict[t] =
					ac->out_count[f] ? f : ac->dict[f];
				queue[tail++] = t;
			} else {
				row[c] = frow[c];
			}
		}
	}
	dpi_free(a, term);
	dpi_free(a, fail);
	dpi_free(a, queue);
	return 0;
fail:
	dpi_free(a, rows);
	dpi_free(a, term);
	dpi_free(a, fail);
	dpi_free(a, queue);
	dpi_ac_free(ac, a);
	return -1;
}

void dpi_ac_scan(const struct dpi_ac *ac, const __u8 *s, __u32 len,
		 dpi_ac_fn fn, void *ctx)
{
	__u32 st = 0, i, nc = ac->nclasses;

	if (!ac->nstates)
		return;
	for (i = 0; i < len; i++) {
		__u32 t;

		st = ac->delta[(unsigned long)st * nc + ac->cls[s[i]]];
		for (t = ac->out_count[st] ? st : ac->dict[st]; t;
		     t = ac->dict[t]) {
			__u32 k;

			for (k = 0; k < ac->out_count[t]; k++)
				if (fn(ctx, &ac->outs[ac->out_start[t] + k],
				       i + 1))
					return;
		}
	}
}
