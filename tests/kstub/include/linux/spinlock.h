/*
 * Host stand-in: the reader-writer lock of <linux/spinlock.h>. Tests run
 * on one thread; the lock only counts its holders so a test can assert
 * that every read_lock was matched (kstub_net_lock_depth).
 */
#ifndef __LINUX_SPINLOCK_H
#define __LINUX_SPINLOCK_H

#include <linux/types.h>

typedef struct {
	int readers;
	int writer;
} rwlock_t;

#define __RW_LOCK_UNLOCKED(name)	{ 0, 0 }
#define DEFINE_RWLOCK(name)		rwlock_t name = __RW_LOCK_UNLOCKED(name)

#define read_lock(l)		((void)((l)->readers++))
#define read_unlock(l)		((void)((l)->readers--))
#define read_lock_bh(l)		read_lock(l)
#define read_unlock_bh(l)	read_unlock(l)
#define write_lock(l)		((void)((l)->writer++))
#define write_unlock(l)		((void)((l)->writer--))
#define write_lock_bh(l)	write_lock(l)
#define write_unlock_bh(l)	write_unlock(l)

#endif /* __LINUX_SPINLOCK_H */
