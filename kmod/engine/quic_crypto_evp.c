// SPDX-License-Identifier: GPL-2.0
/*
 * quic_crypto_evp.c - HMAC-SHA256, AES-128 and AES-128-GCM for the QUIC
 * reader through OpenSSL's EVP interface.
 */
#include "quic_crypto_evp.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <stdlib.h>

// ops comes first and ops.ctx points back at this struct, which is how each callback finds its
// contexts; cctx is shared by the ECB and GCM calls and is re-initialised by each one.
struct dpi_quic_evp {
	struct dpi_quic_crypto ops;
	EVP_MAC *mac;
	EVP_MAC_CTX *hmac;
	const EVP_CIPHER *ecb;
	const EVP_CIPHER *gcm;
	EVP_CIPHER_CTX *cctx;
};

static int evp_hmac(void *ctx, const __u8 *key, __u32 key_len, const __u8 *msg,
		    __u32 msg_len, __u8 *out)
{
	struct dpi_quic_evp *e = ctx;
	OSSL_PARAM params[2];
	size_t n = 0;

	// The digest is set on every init because the key changes per call; final is capped at 32
	// bytes, and any other output size is treated as failure.
	params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
						     (char *)"SHA256", 0);
	params[1] = OSSL_PARAM_construct_end();
	if (!EVP_MAC_init(e->hmac, key, key_len, params) ||
	    !EVP_MAC_update(e->hmac, msg, msg_len) ||
	    !EVP_MAC_final(e->hmac, out, &n, 32) || n != 32)
		return -1;
	return 0;
}

static int evp_block(void *ctx, const __u8 *key, const __u8 *in, __u8 *out)
{
	struct dpi_quic_evp *e = ctx;
	int n = 0;

	// ECB with padding off over exactly 16 bytes is one raw AES block; getting fewer than 16 bytes
	// back fails.
	if (!EVP_EncryptInit_ex(e->cctx, e->ecb, NULL, key, NULL) ||
	    !EVP_CIPHER_CTX_set_padding(e->cctx, 0) ||
	    !EVP_EncryptUpdate(e->cctx, out, &n, in, 16) || n != 16)
		return -1;
	return 0;
}

static int evp_gcm_open(void *ctx, const __u8 *key, const __u8 *iv, __u8 *buf,
			__u32 aad_len, __u32 ct_len)
{
	struct dpi_quic_evp *e = ctx;
	__u8 *ct = buf + aad_len;
	int n = 0;

	// The associated data goes in with a NULL output; the ciphertext is decrypted in place; the
	// tag is the 16 bytes behind it; DecryptFinal returns <= 0 when the tag does not verify; empty
	// parts are skipped.
	if (!EVP_DecryptInit_ex(e->cctx, e->gcm, NULL, key, iv) ||
	    (aad_len &&
	     !EVP_DecryptUpdate(e->cctx, NULL, &n, buf, (int)aad_len)) ||
	    (ct_len && !EVP_DecryptUpdate(e->cctx, ct, &n, ct, (int)ct_len)) ||
	    !EVP_CIPHER_CTX_ctrl(e->cctx, EVP_CTRL_GCM_SET_TAG, 16,
				 ct + ct_len) ||
	    EVP_DecryptFinal_ex(e->cctx, ct + ct_len, &n) <= 0)
		return -1;
	return 0;
}

struct dpi_quic_evp *dpi_quic_evp_new(void)
{
	struct dpi_quic_evp *e = calloc(1, sizeof(*e));

	if (!e)
		return NULL;
	e->mac = EVP_MAC_fetch(NULL, "HMAC", NULL);
	e->hmac = e->mac ? EVP_MAC_CTX_new(e->mac) : NULL;
	e->ecb = EVP_aes_128_ecb();
	e->gcm = EVP_aes_128_gcm();
	e->cctx = EVP_CIPHER_CTX_new();
	// Any missing piece frees the partly built object, whose unset members are NULL from calloc.
	if (!e->hmac || !e->ecb || !e->gcm || !e->cctx) {
		dpi_quic_evp_free(e);
		return NULL;
	}
	e->ops.hmac_sha256 = evp_hmac;
	e->ops.aes128_block = evp_block;
	e->ops.aes128_gcm_open = evp_gcm_open;
	e->ops.ctx = e;
	return e;
}

void dpi_quic_evp_free(struct dpi_quic_evp *e)
{
	if (!e)
		return;
	EVP_CIPHER_CTX_free(e->cctx);
	EVP_MAC_CTX_free(e->hmac);
	EVP_MAC_free(e->mac);
	free(e);
}

const struct dpi_quic_crypto *dpi_quic_evp_ops(const struct dpi_quic_evp *e)
{
	return e ? &e->ops : NULL;
}
