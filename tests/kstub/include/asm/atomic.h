/* Host stand-in: the counters of <asm/atomic.h> (atomic_t is in linux/types.h). */
#ifndef __ASM_ATOMIC_H
#define __ASM_ATOMIC_H

#include <linux/types.h>

#define ATOMIC_INIT(i)		{ (i) }
#define atomic_read(v)		((v)->counter)
#define atomic_set(v, i)	((void)((v)->counter = (i)))
#define atomic_inc(v)		((void)((v)->counter++))
#define atomic_dec(v)		((void)((v)->counter--))

#endif /* __ASM_ATOMIC_H */
