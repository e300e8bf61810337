/*
 * Host stand-in: <linux/mutex.h>. One thread: a mutex only counts its
 * holder, and taking a held one is a warning (it would deadlock).
 */
#ifndef __LINUX_MUTEX_H
#define __LINUX_MUTEX_H

#include <linux/types.h>

struct mutex {
	int held;
};

#define DEFINE_MUTEX(name)	struct mutex name = { 0 }

KSTUB_BEGIN_DECLS
void mutex_lock(struct mutex *m);
void mutex_unlock(struct mutex *m);
KSTUB_END_DECLS

#endif /* __LINUX_MUTEX_H */
