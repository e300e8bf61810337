// SPDX-License-Identifier: GPL-2.0
/*
 * quic.c - the ClientHello of a QUIC connection, from the client's
 * Initial packets (QUIC versions 1 and 2).
 *
 * Per packet: parse the long header, derive the client Initial keys from
 * the Destination Connection ID (HKDF-SHA256 with the version's salt),
 * remove header protection (AES-128 on the 16-byte sample), decrypt the
 * payload (AES-128-GCM), then walk the frames and keep the CRYPTO data by
 * offset.  Anything that does not parse or does not authenticate is
 * skipped: the result is "not yet", never a partial read.
 */
#include "quic.h"
#include "dpi_internal.h"

/* Initial salts: RFC 9001 section 5.2, RFC 9369 section 3.3.1 */
static const __u8 salt_v1[20] = {
	0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
	0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a,
};
static const __u8 salt_v2[20] = {
	0x0d, 0xed, 0xe3, 0xde, 0xf7, 0x00, 0xa6, 0xdb, 0x81, 0x93,
	0x81, 0xbe, 0x6e, 0x26, 0x9d, 0xcb, 0xf9, 0xbd, 0x2e, 0xd9,
};

#define QUIC_TAG_LEN 16
#define QUIC_SAMPLE_LEN 16
/* the flow no longer reads QUIC (f->reasm_want of a UDP flow) */
#define QUIC_FLOW_OVER 0xFFFF

static __u32 be32(const __u8 *p)
{
	return ((__u32)p[0] << 24) | ((__u32)p[1] << 16) | ((__u32)p[2] << 8) |
	       p[3];
}

/* variable-length integer at *pos; 0 when it does not fit */
static int varint(const __u8 *d, __u32 len, __u32 *pos, __u64 *v)
{
	__u32 n, i;
	__u64 x;

	if (*pos >= len)
		return 0;
	n = 1U << (d[*pos] >> 6);
	if (n > len - *pos)
		return 0;
	x = d[*pos] & 0x3f;
	for (i = 1; i < n; i++)
		x = (x << 8) | d[*pos + i];
	*pos += n;
	*v = x;
	return 1;
}

/* HKDF-Expand-Label with an empty context, out_len <= 32 (one block) */
static int expand_label(const struct dpi_quic_crypto *c, const __u8 *secret,
			const char *label, __u32 out_len, __u8 *out)
{
	static const char prefix[] = "tls13 ";
	__u8 info[2 + 1 + 6 + 16 + 1 + 1], t[32];
	__u32 n = 0, i;

	info[n++] = 0;
	info[n++] = (__u8)out_len;
	info[n++] = 0; /* label length, filled below */
	for (i = 0; prefix[i]; i++)
		info[n++] = prefix[i];
	for (i = 0; label[i] && i < 16; i++)
		info[n++] = label[i];
	info[2] = (__u8)(n - 3);
	info[n++] = 0; /* context */
	info[n++] = 1; /* block counter */
	if (c->hmac_sha256(c->ctx, secret, 32, info, n, t))
		return -1;
	memcpy(out, t, out_len);
	return 0;
}

int dpi_quic_initial_keys(const struct dpi_quic_crypto *c, __u32 version,
			  const __u8 *dcid, __u32 dcid_len,
			  struct dpi_quic_keys *k)
{
	__u8 initial[32];
	int v2 = version == DPI_QUIC_V2;

	if (version != DPI_QUIC_V1 && !v2)
		return -1;
	if (c->hmac_sha256(c->ctx, v2 ? salt_v2 : salt_v1, 20, dcid, dcid_len,
			   initial))
		return -1;
	if (expand_label(c, initial, "client in", 32, k->secret) ||
	    expand_label(c, k->secret, v2 ? "quicv2 key" : "quic key", 16,
			 k->key) ||
	    expand_label(c, k->secret, v2 ? "quicv2 iv" : "quic iv", 12,
			 k->iv) ||
	    expand_label(c, k->secret, v2 ? "quicv2 hp" : "quic hp", 16, k->hp))
		return -1;
	return 0;
}

/* long packet type 0 Initial, 1 0-RTT, 2 Handshake, 3 Retry (v1 numbers) */
static int long_type(__u32 version, __u8 first)
{
	int t = (first >> 4) & 3;

	/* version 2 numbers them Retry, Initial, 0-RTT, Handshake */
	return version == DPI_QUIC_V2 ? (t + 3) & 3 : t;
}

int dpi_quic_is_initial(const __u8 *d, __u32 len)
{
	__u32 version;

	if (len < 7 || !(d[0] & 0x80))
		return 0;
	version = be32(d + 1);
	if (version != DPI_QUIC_V1 && version != DPI_QUIC_V2)
		return 0;
	return long_type(version, d[0]) == 0;
}

/* RFC 9000 appendix A.3 */
static __u64 decode_pn(const struct dpi_quic_state *st, __u64 trunc,
		       __u32 pn_len)
{
	__u64 expected = st->have_pn ? st->largest_pn + 1 : 0;
	__u64 win = 1ULL << (pn_len * 8), hwin = win / 2;
	__u64 cand = (expected & ~(win - 1)) | trunc;

	if (cand + hwin <= expected && cand < (1ULL << 62) - win)
		return cand + win;
	if (cand > expected + hwin && cand >= win)
		return cand - win;
	return cand;
}

/*
 * Removes protection from the packet copied into st->work with keys k.
 * pn_off: offset of the packet number, end: of the packet.  On success
 * *aad_len is where the plaintext starts and *pt_len its length.
 */
static int unprotect(const struct dpi_quic_crypto *c, struct dpi_quic_state *st,
		     const struct dpi_quic_keys *k, __u32 pn_off, __u32 end,
		     __u32 *aad_len, __u32 *pt_len)
{
	__u8 mask[16], nonce[12];
	__u8 *w = st->work;
	__u32 pn_len, i;
	__u64 trunc = 0, pn;

	if (c->aes128_block(c->ctx, k->hp, w + pn_off + 4, mask))
		return -1;
	w[0] ^= mask[0] & 0x0f;
	pn_len = (w[0] & 3) + 1;
	for (i = 0; i < pn_len; i++) {
		w[pn_off + i] ^= mask[1 + i];
		trunc = (trunc << 8) | w[pn_off + i];
	}
	if (end - pn_off < pn_len + QUIC_TAG_LEN)
		return -1;
	pn = decode_pn(st, trunc, pn_len);
	memcpy(nonce, k->iv, 12);
	for (i = 0; i < 8; i++)
		nonce[11 - i] ^= (__u8)(pn >> (8 * i));
	*aad_len = pn_off + pn_len;
	*pt_len = end - *aad_len - QUIC_TAG_LEN;
	if (c->aes128_gcm_open(c->ctx, k->key, nonce, w, *aad_len, *pt_len))
		return -1;
	if (!st->have_pn || pn > st->largest_pn)
		st->largest_pn = pn;
	st->have_pn = 1;
	return 0;
}

static void keep_crypto(struct dpi_quic_state *st, __u64 off, const __u8 *d,
			__u32 n)
{
	__u32 o, i;

	if (off >= DPI_QUIC_HELLO_MAX)
		return;
	o = (__u32)off;
	if (n > DPI_QUIC_HELLO_MAX - o)
		n = DPI_QUIC_HELLO_MAX - o;
	memcpy(st->hello + o, d, n);
	for (i = o; i < o + n; i++)
		st->have[i / 8] |= (__u8)(1U << (i % 8));
}

/*
 * Frames an Initial packet may carry; the walk stops at any other type
 * (an error the endpoint would close the connection for) or at a frame
 * cut short, keeping what came before.
 */
static void walk_frames(struct dpi_quic_state *st, const __u8 *d, __u32 len)
{
	__u32 pos = 0;
	__u64 type, a, b, n, i;

	while (pos < len) {
		if (!varint(d, len, &pos, &type))
			return;
		switch (type) {
		case 0x00: /* PADDING */
		case 0x01: /* PING */
			break;
		case 0x02: /* ACK */
		case 0x03: /* ACK with ECN counts */
			if (!varint(d, len, &pos, &a) || /* largest */
			    !varint(d, len, &pos, &a) || /* delay */
			    !varint(d, len, &pos, &n) || /* range count */
			    !varint(d, len, &pos, &a))	 /* first range */
				return;
			/* each range is two varints: n beyond len is cut */
			for (i = 0; i < n; i++)
				if (!varint(d, len, &pos, &a) ||
				    !varint(d, len, &pos, &b))
					return;
			if (type == 0x03 && (!varint(d, len, &pos, &a) ||
					     !varint(d, len, &pos, &a) ||
					     !varint(d, len, &pos, &a)))
				return;
			break;
		case 0x06: /* CRYPTO */
			if (!varint(d, len, &pos, &a) ||
			    !varint(d, len, &pos, &n) || n > len - pos)
				return;
			keep_crypto(st, a, d + pos, (__u32)n);
			pos += (__u32)n;
			break;
		case 0x1c: /* CONNECTION_CLOSE */
			if (!varint(d, len, &pos, &a) ||
			    !varint(d, len, &pos, &a) ||
			    !varint(d, len, &pos, &n) || n > len - pos)
				return;
			pos += (__u32)n;
			break;
		default:
			return;
		}
	}
}

/* one Initial packet: d[0..end), packet number at pn_off */
static void read_initial(const struct dpi_quic_crypto *c,
			 struct dpi_quic_state *st, __u32 version,
			 const __u8 *d, __u32 pn_off, __u32 end,
			 const __u8 *dcid, __u32 dcid_len)
{
	struct dpi_quic_keys fresh;
	__u32 aad_len, pt_len;
	int same;

	if (end > DPI_QUIC_PKT_MAX || end - pn_off < 4 + QUIC_SAMPLE_LEN)
		return;
	same = st->version == version && st->dcid_len == dcid_len &&
	       !memcmp(st->dcid, dcid, dcid_len);
	/*
	 * The keys stay those of the client's first Destination Connection
	 * ID when it moves to the server's chosen one; a Retry starts over
	 * with new keys from the new ID.
	 */
	if (st->version) {
		memcpy(st->work, d, end);
		if (!unprotect(c, st, &st->keys, pn_off, end, &aad_len,
			       &pt_len)) {
			walk_frames(st, st->work + aad_len, pt_len);
			return;
		}
		if (same)
			return;
	}
	if (dpi_quic_initial_keys(c, version, dcid, dcid_len, &fresh))
		return;
	memcpy(st->work, d, end);
	if (unprotect(c, st, &fresh, pn_off, end, &aad_len, &pt_len))
		return;
	st->keys = fresh;
	st->version = version;
	st->dcid_len = (__u8)dcid_len;
	memcpy(st->dcid, dcid, dcid_len);
	walk_frames(st, st->work + aad_len, pt_len);
}

/* 1 name, 0 not whole yet, -1 whole (or at the bound) without one */
static int hello_state(struct dpi_quic_state *st, const __u8 **name,
		       __u32 *name_len)
{
	__u32 f = st->filled, need;
	int r;

	while (f < DPI_QUIC_HELLO_MAX && (st->have[f / 8] & (1U << (f % 8))))
		f++;
	st->filled = (__u16)f;
	if (f < 4)
		return 0;
	if (st->hello[0] != 1) /* not a ClientHello */
		return -1;
	need = 4 + (((__u32)st->hello[1] << 16) | ((__u32)st->hello[2] << 8) |
		    st->hello[3]);
	if (need > DPI_QUIC_HELLO_MAX)
		need = DPI_QUIC_HELLO_MAX; /* the name may still be within */
	st->hello_len = (__u16)need;
	if (f < need)
		return 0;
	r = dpi_tls_hello_server_name(st->hello, need, name, name_len);
	return r == 1 ? 1 : -1;
}

int dpi_quic_read(const struct dpi_quic_crypto *c, struct dpi_quic_state *st,
		  const __u8 *d, __u32 len, const __u8 **name, __u32 *name_len)
{
	__u32 off = 0;

	if (!c || !st || !d)
		return 0;
	/* coalesced packets: each long header carries its length */
	while (len - off >= 7 && (d[off] & 0x80)) {
		const __u8 *p = d + off, *dcid;
		__u32 n = len - off, pos = 5, version = be32(p + 1), dcid_len;
		__u64 v, plen;
		int type;

		if (version != DPI_QUIC_V1 && version != DPI_QUIC_V2)
			break; /* lengths of other versions unknown */
		type = long_type(version, p[0]);
		if (type == 3) /* Retry: no length, nothing behind */
			break;
		dcid_len = p[pos++];
		if (dcid_len > DPI_QUIC_CID_MAX || dcid_len + 1 > n - pos)
			break;
		dcid = p + pos;
		pos += dcid_len;
		if (p[pos] > DPI_QUIC_CID_MAX || p[pos] + 1U > n - pos)
			break;
		pos += 1 + p[pos];
		if (type == 0) {
			if (!varint(p, n, &pos, &v) || v > n - pos)
				break;
			pos += (__u32)v; /* token */
		}
		if (!varint(p, n, &pos, &plen) || plen > n - pos)
			break;
		if (type == 0)
			read_initial(c, st, version, p, pos, pos + (__u32)plen,
				     dcid, dcid_len);
		off += pos + (__u32)plen;
	}
	return hello_state(st, name, name_len);
}

int dpi_quic_flow(const struct dpi_quic_crypto *c, struct dpi_flow *f,
		  const struct dpi_pkt *p, const struct dpi_alloc *a,
		  const __u8 **name, __u32 *name_len)
{
	struct dpi_quic_state *st = (struct dpi_quic_state *)f->reasm;
	int r;

	if (!c || !a || p->l4proto != 17 || (p->dir & 1) ||
	    f->reasm_want == QUIC_FLOW_OVER)
		return 0;
	if (!st) {
		if (p->len < DPI_QUIC_MIN_DATAGRAM ||
		    !dpi_quic_is_initial(p->data, p->len))
			return 0;
		st = a->alloc(a->ctx, sizeof(*st));
		if (!st)
			return 0;
		memset(st, 0, sizeof(*st) - sizeof(st->work));
		f->reasm = (__u8 *)st;
	}
	r = dpi_quic_read(c, st, p->data, p->len, name, name_len);
	if (r < 0)
		dpi_quic_flow_done(f, a);
	return r;
}

void dpi_quic_flow_done(struct dpi_flow *f, const struct dpi_alloc *a)
{
	dpi_flow_release(f, a);
	f->reasm_want = QUIC_FLOW_OVER;
}
