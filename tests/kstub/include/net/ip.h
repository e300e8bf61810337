/* Host stand-in: <net/ip.h>. */
#ifndef _IP_H
#define _IP_H

#include <linux/types.h>
#include <linux/ip.h>
#include <linux/in.h>
#include <linux/skbuff.h>
#include <net/checksum.h>

/* Masks for frag_off after conversion to host order. IP_OFFSET keeps the 13-bit offset, counted in
   8-byte units. */
#define IP_CE		0x8000
#define IP_DF		0x4000
#define IP_MF		0x2000
#define IP_OFFSET	0x1FFF

/* ihl counts 32-bit words: an ihl of 5 gives 20 bytes. */
static inline unsigned int ip_hdrlen(const struct sk_buff *skb)
{
	return ip_hdr(skb)->ihl * 4;
}

KSTUB_BEGIN_DECLS
void ip_send_check(struct iphdr *ip);
KSTUB_END_DECLS

#endif /* _IP_H */
