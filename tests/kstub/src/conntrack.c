/* Tracking entries and bare packets for tests. */
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <net/netfilter/nf_conntrack.h>
#include <kstub/host.h>

#include "kstub_internal.h"
#include "kstub_net.h"

/* Creates and frees tracking entries and bare packets from zeroed host memory; a new entry starts
   with one use, freeing first forgets its destroy count, and kstub_skb_set_ct attaches an entry
   without taking a reference. */
struct nf_conn *kstub_ct_new(void)
{
	struct nf_conn *ct = kstub_host_zalloc(sizeof(*ct));

	ct->ct_general.use.counter = 1;
	return ct;
}

void kstub_ct_free(struct nf_conn *ct)
{
	kstub_ct_forget(&ct->ct_general);
	kstub_host_free(ct);
}

struct conn_app_fields *kstub_ct_app(struct nf_conn *ct)
{
	return nf_ct_app_fields(ct);
}

struct sk_buff *kstub_skb_new(void)
{
	return kstub_host_zalloc(sizeof(struct sk_buff));
}

void kstub_skb_free(struct sk_buff *skb)
{
	kstub_host_free(skb);
}

void kstub_skb_set_ct(struct sk_buff *skb, struct nf_conn *ct, int ctinfo)
{
	skb->nfct = ct ? &ct->ct_general : (struct nf_conntrack *)0;
	skb->nfctinfo = (__u8)ctinfo;
}
