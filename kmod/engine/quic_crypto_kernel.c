// SPDX-License-Identifier: GPL-2.0
/*
 * quic_crypto_kernel.c - HMAC-SHA256, AES-128 and AES-128-GCM for the
 * QUIC reader through the kernel crypto API.
 *
 * The transforms are allocated once (allocation may sleep) and used from
 * packet context; a key is set per call, so one lock serialises the
 * users.  Only the public Initial keys of QUIC pass through here.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/err.h>
#include <linux/spinlock.h>
#include <linux/scatterlist.h>
#include <linux/crypto.h>
#include <crypto/hash.h>
#include <crypto/aead.h>

#include "quic_crypto_kernel.h"

// Asks modprobe to load the hmac, sha256, aes and gcm modules before this one, so that the
// allocations below find them.
MODULE_SOFTDEP("pre: hmac sha256 aes gcm");
COMPAT_CRYPTO_CIPHER_IMPORT();

// One transform per primitive and a single preallocated AEAD request, all keyed anew on each call;
// lock keeps one caller's setkey and use together.
struct dpi_quic_kcrypto {
	struct dpi_quic_crypto ops;
	spinlock_t lock;
	struct crypto_shash *hmac;
	struct shash_desc *desc;
	struct crypto_cipher *aes;
	struct crypto_aead *gcm;
	struct aead_request *req;
};

static int k_hmac(void *ctx, const __u8 *key, __u32 key_len, const __u8 *msg,
		  __u32 msg_len, __u8 *out)
{
	struct dpi_quic_kcrypto *k = ctx;
	unsigned long flags;
	int err;

	// The irqsave form keeps the critical section safe against a caller on the same CPU from
	// interrupt context.
	spin_lock_irqsave(&k->lock, flags);
	err = crypto_shash_setkey(k->hmac, key, key_len);
	if (!err)
		err = crypto_shash_digest(k->desc, msg, msg_len, out);
	spin_unlock_irqrestore(&k->lock, flags);
	return err ? -1 : 0;
}

static int k_block(void *ctx, const __u8 *key, const __u8 *in, __u8 *out)
{
	struct dpi_quic_kcrypto *k = ctx;
	unsigned long flags;
	int err;

	spin_lock_irqsave(&k->lock, flags);
	err = crypto_cipher_setkey(k->aes, key, 16);
	// encrypt_one reports nothing, so only a setkey failure can give -1.
	if (!err)
		crypto_cipher_encrypt_one(k->aes, out, in);
	spin_unlock_irqrestore(&k->lock, flags);
	return err ? -1 : 0;
}

static int k_gcm_open(void *ctx, const __u8 *key, const __u8 *iv, __u8 *buf,
		      __u32 aad_len, __u32 ct_len)
{
	struct dpi_quic_kcrypto *k = ctx;
	struct scatterlist sg[2];
	__u8 nonce[12];
	unsigned long flags;
	int err;

	memcpy(nonce, iv, sizeof(nonce));
	/* one table: the associated data runs on into the text */
	sg_init_table(sg, 2);
	// sg[0] holds the associated data; sg[1] holds the ciphertext and its 16-byte tag, which is
	// why the decrypt length is ct_len + 16.
	sg_set_buf(&sg[0], buf, aad_len);
	sg_set_buf(&sg[1], buf + aad_len, ct_len + 16);
	spin_lock_irqsave(&k->lock, flags);
	err = crypto_aead_setkey(k->gcm, key, 16);
	if (!err) {
		// No completion callback is set: only synchronous transforms were allocated, so decrypt
		// finishes before it returns.
		aead_request_set_callback(k->req, 0, NULL, NULL);
		aead_request_set_assoc(k->req, &sg[0], aad_len);
		aead_request_set_crypt(k->req, &sg[1], &sg[1], ct_len + 16,
				       nonce);
		// An error here, including a tag that does not verify, becomes -1.
		err = crypto_aead_decrypt(k->req);
	}
	spin_unlock_irqrestore(&k->lock, flags);
	return err ? -1 : 0;
}

void dpi_quic_kcrypto_free(struct dpi_quic_kcrypto *k)
{
	if (!k)
		return;
	// Also serves the failure path of dpi_quic_kcrypto_new, where a failed allocation leaves an
	// ERR_PTR or NULL in the field; the request is freed before its transform.
	if (k->req)
		aead_request_free(k->req);
	if (k->gcm && !IS_ERR(k->gcm))
		crypto_free_aead(k->gcm);
	if (k->aes && !IS_ERR(k->aes))
		crypto_free_cipher(k->aes);
	kfree(k->desc);
	if (k->hmac && !IS_ERR(k->hmac))
		crypto_free_shash(k->hmac);
	kfree(k);
}

struct dpi_quic_kcrypto *dpi_quic_kcrypto_new(void)
{
	struct dpi_quic_kcrypto *k = kzalloc(sizeof(*k), GFP_KERNEL);

	if (!k)
		return NULL;
	spin_lock_init(&k->lock);
	/* synchronous implementations only: packet context cannot wait */
	k->hmac = crypto_alloc_shash("hmac(sha256)", 0, CRYPTO_ALG_ASYNC);
	if (IS_ERR(k->hmac))
		goto fail;
	// The descriptor carries the transform's private context after it; it is bound to hmac once
	// and reused by every digest.
	k->desc = kzalloc(sizeof(*k->desc) + crypto_shash_descsize(k->hmac),
			  GFP_KERNEL);
	if (!k->desc)
		goto fail;
	k->desc->tfm = k->hmac;
	k->aes = crypto_alloc_cipher("aes", 0, CRYPTO_ALG_ASYNC);
	if (IS_ERR(k->aes))
		goto fail;
	k->gcm = crypto_alloc_aead("gcm(aes)", 0, CRYPTO_ALG_ASYNC);
	// A 16-byte tag, the length aes128_gcm_open expects behind the ciphertext.
	if (IS_ERR(k->gcm) || crypto_aead_setauthsize(k->gcm, 16))
		goto fail;
	k->req = aead_request_alloc(k->gcm, GFP_KERNEL);
	if (!k->req)
		goto fail;
	k->ops.hmac_sha256 = k_hmac;
	k->ops.aes128_block = k_block;
	k->ops.aes128_gcm_open = k_gcm_open;
	k->ops.ctx = k;
	return k;
fail:
	dpi_quic_kcrypto_free(k);
	return NULL;
}

const struct dpi_quic_crypto *
dpi_quic_kcrypto_ops(const struct dpi_quic_kcrypto *k)
{
	// The table stays valid only as long as k.
	return k ? &k->ops : NULL;
}
