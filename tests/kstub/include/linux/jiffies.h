/*
 * Host stand-in: <linux/jiffies.h>. Time only moves when a test calls
 * kstub_jiffies_advance(); HZ is the ARM board's 100.
 */
#ifndef _LINUX_JIFFIES_H
#define _LINUX_JIFFIES_H

#include <linux/types.h>

#define HZ 100

KSTUB_BEGIN_DECLS
extern volatile unsigned long jiffies;
KSTUB_END_DECLS

#define time_after(a, b)	((long)((b) - (a)) < 0)
#define time_before(a, b)	time_after(b, a)
#define time_after_eq(a, b)	((long)((a) - (b)) >= 0)
#define time_before_eq(a, b)	time_after_eq(b, a)

#endif /* _LINUX_JIFFIES_H */
