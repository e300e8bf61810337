/* SPDX-License-Identifier: GPL-2.0 */
/*
 * quic.h - server name of a QUIC connection, read from the client's
 * Initial packets.
 *
 * Initial packets are protected with keys anyone can derive from the
 * Destination Connection ID the client chose: nothing secret is handled
 * here.  The reader removes header protection, decrypts the payload,
 * collects the CRYPTO frames by offset (in any order, over several
 * packets) and hands the whole ClientHello to the TLS server-name reader.
 *
 * Versions read: QUIC version 1 (0x00000001) and version 2 (0x6b3343cf).
 * Plain C as the rest of the matcher: no libc in the kernel build, no
 * recursion, bounded stack.  The ciphers come through struct
 * dpi_quic_crypto: the kernel crypto API in the engine
 * (quic_crypto_kernel.c), OpenSSL in user space (quic_crypto_evp.c).
 */
#ifndef APPCLASS_QUIC_H
#define APPCLASS_QUIC_H

#include <linux/types.h>

#include "dpi_match.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DPI_QUIC_V1 0x00000001U
#define DPI_QUIC_V2 0x6b3343cfU

/* ClientHello bytes collected per connection; a longer hello gives up */
#define DPI_QUIC_HELLO_MAX DPI_REASM_MAX
/* one Initial packet (header and payload) decrypted at a time */
#define DPI_QUIC_PKT_MAX 2048
/* clients pad datagrams that carry an Initial packet to this size */
#define DPI_QUIC_MIN_DATAGRAM 1200
#define DPI_QUIC_CID_MAX 20

/*
 * The three primitives the reader needs.  All return 0 on success and
 * -1 on failure; none may sleep (they run in packet context).
 */
struct dpi_quic_crypto {
	/* out (32 bytes) = HMAC-SHA256(key, msg) */
	int (*hmac_sha256)(void *ctx, const __u8 *key, __u32 key_len,
			   const __u8 *msg, __u32 msg_len, __u8 *out);
	/* out = AES-128 encryption of the 16-byte block in */
	int (*aes128_block)(void *ctx, const __u8 *key, const __u8 *in,
			    __u8 *out);
	/*
	 * AES-128-GCM open in place: buf holds aad_len bytes of associated
	 * data, then ct_len bytes of ciphertext, then the 16-byte tag.
	 * -1 also when the tag does not verify.
	 */
	int (*aes128_gcm_open)(void *ctx, const __u8 *key, const __u8 *iv,
			       __u8 *buf, __u32 aad_len, __u32 ct_len);
	void *ctx;
};

struct dpi_quic_keys {
	__u8 secret[32]; /* client_initial_secret */
	__u8 key[16];
	__u8 iv[12];
	__u8 hp[16];
};

/* Client Initial keys of a version for a Destination Connection ID. */
int dpi_quic_initial_keys(const struct dpi_quic_crypto *c, __u32 version,
			  const __u8 *dcid, __u32 dcid_len,
			  struct dpi_quic_keys *k);

/*
 * What one connection keeps while its ClientHello arrives: 6,776 bytes
 * on 64-bit machines, allocated on the first Initial datagram and freed
 * once the server name is read (or the connection goes).  All-zero =
 * nothing read yet.
 */
struct dpi_quic_state {
	__u32 version; /* of the keys held, 0 = none */
	__u8 dcid_len;
	__u8 dcid[DPI_QUIC_CID_MAX];
	__u8 have_pn;
	struct dpi_quic_keys keys;
	__u64 largest_pn;
	__u16 hello_len; /* bytes the ClientHello needs, 0 = header not in */
	__u16 filled;	 /* bytes held without a gap from offset 0 */
	__u8 have[DPI_QUIC_HELLO_MAX / 8]; /* bit per hello byte held */
	__u8 hello[DPI_QUIC_HELLO_MAX];
	__u8 work[DPI_QUIC_PKT_MAX]; /* the packet being decrypted */
};

/*
 * Reads one UDP datagram from the client (coalesced packets included).
 * 1 = the ClientHello is whole and names a server (*name, *name_len point
 * into st); 0 = not yet (also for anything that is not a readable Initial
 * packet); -1 = the hello is whole or over the bound and names no server:
 * nothing more to read on this connection.
 */
int dpi_quic_read(const struct dpi_quic_crypto *c, struct dpi_quic_state *st,
		  const __u8 *d, __u32 len, const __u8 **name, __u32 *name_len);

/* 1 if d starts with a long-header Initial packet of a version read */
int dpi_quic_is_initial(const __u8 *d, __u32 len);

/*
 * The matcher's part: the state lives in f->reasm of a UDP flow.  Same
 * results as dpi_quic_read; on 1 the caller matches the name and then
 * calls dpi_quic_flow_done.  Allocates only for a client datagram of at
 * least DPI_QUIC_MIN_DATAGRAM bytes that starts with an Initial packet.
 */
int dpi_quic_flow(const struct dpi_quic_crypto *c, struct dpi_flow *f,
		  const struct dpi_pkt *p, const struct dpi_alloc *a,
		  const __u8 **name, __u32 *name_len);
/* frees the state and marks the flow so that no more is read */
void dpi_quic_flow_done(struct dpi_flow *f, const struct dpi_alloc *a);

#ifdef __cplusplus
}
#endif

#endif /* APPCLASS_QUIC_H */
