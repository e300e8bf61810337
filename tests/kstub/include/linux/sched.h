/* Host stand-in: the part of <linux/sched.h> the modules use. */
#ifndef _LINUX_SCHED_H
#define _LINUX_SCHED_H

#include <linux/types.h>

KSTUB_BEGIN_DECLS
/* counts its calls (kstub_resched_count) */
int cond_resched(void);
KSTUB_END_DECLS

#endif /* _LINUX_SCHED_H */
