/*
 * Host stand-in: Internet checksums of <net/checksum.h>. Real one's
 * complement sums, byte-order neutral: a folded sum is stored into a
 * header field as it is, like the kernel's.
 */
#ifndef _CHECKSUM_H
#define _CHECKSUM_H

#include <linux/types.h>
#include <asm/byteorder.h>

KSTUB_BEGIN_DECLS
__wsum csum_partial(const void *buff, int len, __wsum sum);
__wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, unsigned short len,
			  unsigned short proto, __wsum sum);
KSTUB_END_DECLS

static inline __sum16 csum_fold(__wsum csum)
{
	u32 sum = (u32)csum;

	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return (__sum16)~sum;
}

static inline __sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr,
					unsigned short len,
					unsigned short proto, __wsum sum)
{
	return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

static inline __wsum csum_add(__wsum csum, __wsum addend)
{
	u32 res = (u32)csum;

	res += (u32)addend;
	return (__wsum)(res + (res < (u32)addend));
}

static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	return csum_fold(csum_partial(iph, ihl * 4, 0));
}

#endif /* _CHECKSUM_H */
