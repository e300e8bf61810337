/*
 * Host stand-in: <net/netfilter/nf_conntrack.h>.
 *
 * The platform kernel keeps the per-connection application fields inside
 * its tracking entry; so does the stand-in (member "app", all zero when the
 * entry is created). Kernel code reaches them only through
 * nf_ct_app_fields().
 */
#ifndef _NF_CONNTRACK_H
#define _NF_CONNTRACK_H

#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <conn_app.h>

struct nf_conn {
	struct nf_conntrack ct_general;	/* first: skb->nfct points here */
	unsigned long status;
	u_int32_t mark;
	struct conn_app_fields app;
};

static inline struct nf_conn *nf_ct_get(const struct sk_buff *skb,
					enum ip_conntrack_info *ctinfo)
{
	*ctinfo = (enum ip_conntrack_info)skb->nfctinfo;
	return (struct nf_conn *)skb->nfct;
}

static inline struct conn_app_fields *nf_ct_app_fields(struct nf_conn *ct)
{
	return &ct->app;
}

#endif /* _NF_CONNTRACK_H */
