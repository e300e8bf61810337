/* Private to the networking part of the stand-in. */
#ifndef KSTUB_NET_INTERNAL_H
#define KSTUB_NET_INTERNAL_H

#include "kstub_internal.h"

void kstub_net_skb_reset(void);
int kstub_net_skb_leftovers(struct kstub_buf *b);
struct nf_conntrack;
void kstub_ct_forget(const struct nf_conntrack *nfct);

#endif /* KSTUB_NET_INTERNAL_H */
