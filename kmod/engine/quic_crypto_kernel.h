/* SPDX-License-Identifier: GPL-2.0 */
/*
 * quic_crypto_kernel.h - the QUIC reader's ciphers from the kernel crypto
 * API, for the inspection engine.
 */
#ifndef APPCLASS_QUIC_CRYPTO_KERNEL_H
#define APPCLASS_QUIC_CRYPTO_KERNEL_H

#include "quic.h"

struct dpi_quic_kcrypto;

/* process context (allocates the transforms); NULL on failure */
struct dpi_quic_kcrypto *dpi_quic_kcrypto_new(void);
/* after the last table that carries the ops is gone */
void dpi_quic_kcrypto_free(struct dpi_quic_kcrypto *k);
const struct dpi_quic_crypto *
dpi_quic_kcrypto_ops(const struct dpi_quic_kcrypto *k);

#endif /* APPCLASS_QUIC_CRYPTO_KERNEL_H */
