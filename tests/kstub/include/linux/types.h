/* Host stand-in: the basic types of <linux/types.h>. */
#ifndef _LINUX_TYPES_H
#define _LINUX_TYPES_H

#include <stddef.h>
#include <linux/compiler.h>

typedef unsigned char		__u8;
typedef signed char		__s8;
typedef unsigned short		__u16;
typedef signed short		__s16;
typedef unsigned int		__u32;
typedef signed int		__s32;
typedef unsigned long long	__u64;
typedef signed long long	__s64;

typedef __u8	u8;
typedef __s8	s8;
typedef __u16	u16;
typedef __s16	s16;
typedef __u32	u32;
typedef __s32	s32;
typedef __u64	u64;
typedef __s64	s64;

typedef __u8	u_int8_t;
typedef __u16	u_int16_t;
typedef __u32	u_int32_t;
typedef __u64	u_int64_t;

/* The byte-order names are plain integers, so nothing stops mixing host and network order. */
typedef __u16	__le16;
typedef __u16	__be16;
typedef __u32	__le32;
typedef __u32	__be32;
typedef __u64	__le64;
typedef __u64	__be64;
typedef __u16	__sum16;
typedef __u32	__wsum;

typedef __u32			dev_t;
typedef long long		loff_t;
/* Taken from __PTRDIFF_TYPE__, so it is signed and as wide as a pointer difference. */
typedef __PTRDIFF_TYPE__	ssize_t;
typedef unsigned int		gfp_t;
typedef unsigned int		fmode_t;
typedef unsigned short		umode_t;

#ifndef __cplusplus
/* Only for C; C++ has its own bool, true and false. */
typedef _Bool bool;
enum {
	false	= 0,
	true	= 1
};
#endif

typedef struct {
	volatile int counter;
} atomic_t;

struct list_head {
	struct list_head *next, *prev;
};

#endif /* _LINUX_TYPES_H */
