/* Host stand-in: the atomic bit operations of <linux/bitops.h>. */
#ifndef _LINUX_BITOPS_H
#define _LINUX_BITOPS_H

#include <linux/types.h>

#define BITS_PER_LONG	(8 * (int)sizeof(long))

/* Atomically ORs in the bit and returns its old value; bit nr lives in word nr / BITS_PER_LONG, so
   with 64-bit longs nr 70 is bit 6 of addr[1]. */
static inline int test_and_set_bit(int nr, volatile unsigned long *addr)
{
	unsigned long mask = 1UL << (nr % BITS_PER_LONG);
	unsigned long old;

	old = __atomic_fetch_or(addr + nr / BITS_PER_LONG, mask, __ATOMIC_SEQ_CST);
	return (old & mask) != 0;
}

static inline int test_and_clear_bit(int nr, volatile unsigned long *addr)
{
	unsigned long mask = 1UL << (nr % BITS_PER_LONG);
	unsigned long old;

	old = __atomic_fetch_and(addr + nr / BITS_PER_LONG, ~mask, __ATOMIC_SEQ_CST);
	return (old & mask) != 0;
}

/* Atomic like test_and_set_bit; the old value is dropped. */
static inline void set_bit(int nr, volatile unsigned long *addr)
{
	(void)test_and_set_bit(nr, addr);
}

static inline void clear_bit(int nr, volatile unsigned long *addr)
{
	(void)test_and_clear_bit(nr, addr);
}

/* A plain read with no atomic operation or barrier; the result is 0 or 1. */
static inline int test_bit(int nr, const volatile unsigned long *addr)
{
	return (addr[nr / BITS_PER_LONG] >> (nr % BITS_PER_LONG)) & 1UL;
}

#endif /* _LINUX_BITOPS_H */
