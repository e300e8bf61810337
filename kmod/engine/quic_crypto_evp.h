/* SPDX-License-Identifier: GPL-2.0 */
/*
 * quic_crypto_evp.h - the QUIC reader's ciphers from OpenSSL 3 (user
 * space: the scanner, tests, benchmarks).
 *
 * One instance per thread: it keeps its cipher and MAC contexts between
 * calls so that a packet costs no allocation.
 */
#ifndef APPCLASS_QUIC_CRYPTO_EVP_H
#define APPCLASS_QUIC_CRYPTO_EVP_H

#include "quic.h"

#ifdef __cplusplus
extern "C" {
#endif

struct dpi_quic_evp;

/* NULL when OpenSSL cannot provide one of the algorithms */
struct dpi_quic_evp *dpi_quic_evp_new(void);
void dpi_quic_evp_free(struct dpi_quic_evp *e);
/* valid as long as e */
const struct dpi_quic_crypto *dpi_quic_evp_ops(const struct dpi_quic_evp *e);

#ifdef __cplusplus
}
#endif

#endif /* APPCLASS_QUIC_CRYPTO_EVP_H */
