/* Host stand-in: byte order conversions of <asm/byteorder.h>. */
#ifndef _ASM_BYTEORDER_H
#define _ASM_BYTEORDER_H

#include <linux/types.h>

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define __LITTLE_ENDIAN_BITFIELD
/* On a little-endian host every conversion to or from big-endian is the same byte swap, so each
   to/from pair below is one operation; 0x1234 becomes 0x3412 either way. */
#define __kstub_be16(x)	((__u16)__builtin_bswap16((__u16)(x)))
#define __kstub_be32(x)	((__u32)__builtin_bswap32((__u32)(x)))
#else
#define __BIG_ENDIAN_BITFIELD
/* On a big-endian host network order already is host order, so the value only gets the width cast. */
#define __kstub_be16(x)	((__u16)(x))
#define __kstub_be32(x)	((__u32)(x))
#endif

#define __cpu_to_be16(x)	__kstub_be16(x)
#define __be16_to_cpu(x)	__kstub_be16(x)
#define __cpu_to_be32(x)	__kstub_be32(x)
#define __be32_to_cpu(x)	__kstub_be32(x)
#define cpu_to_be16(x)		__kstub_be16(x)
#define be16_to_cpu(x)		__kstub_be16(x)
#define cpu_to_be32(x)		__kstub_be32(x)
#define be32_to_cpu(x)		__kstub_be32(x)

#define htons(x)	__kstub_be16(x)
#define ntohs(x)	__kstub_be16(x)
#define htonl(x)	__kstub_be32(x)
#define ntohl(x)	__kstub_be32(x)

#endif /* _ASM_BYTEORDER_H */
