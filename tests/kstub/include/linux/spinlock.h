/*
 * Host stand-in: the reader-writer lock and the spinlock of
 * <linux/spinlock.h>. Tests run on one thread; the locks only count their
 * holders so a test can assert that every read_lock was matched
 * (kstub_net_lock_depth).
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

/*
 * Spinlocks count their holder too; taking a held one is a warning (on one
 * processor it would spin for ever), a trylock of a held one fails. The
 * _bh forms also count in the bottom-half depth (kstub_bh_depth).
 */
typedef struct {
	int held;
} spinlock_t;

#define __SPIN_LOCK_UNLOCKED(name)	{ 0 }
#define DEFINE_SPINLOCK(name)		spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

KSTUB_BEGIN_DECLS
void spin_lock_bh(spinlock_t *l);
void spin_unlock_bh(spinlock_t *l);
int spin_trylock_bh(spinlock_t *l);
KSTUB_END_DECLS

#endif /* __LINUX_SPINLOCK_H */
