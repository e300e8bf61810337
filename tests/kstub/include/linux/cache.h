/* Host stand-in: <linux/cache.h>. */
#ifndef __LINUX_CACHE_H
#define __LINUX_CACHE_H

#define __read_mostly
#define ____cacheline_aligned
#define SMP_CACHE_BYTES	32

#endif /* __LINUX_CACHE_H */
