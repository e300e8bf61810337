/*
 * Host stand-in: RCU of <linux/rcupdate.h>. The nesting depth of readers
 * is counted so a test can assert that every reader section was closed.
 */
#ifndef __LINUX_RCUPDATE_H
#define __LINUX_RCUPDATE_H

#include <linux/compiler.h>

KSTUB_BEGIN_DECLS
extern int kstub_rcu_read_depth;
KSTUB_END_DECLS

#define rcu_read_lock()		((void)(kstub_rcu_read_depth++))
#define rcu_read_unlock()	((void)(kstub_rcu_read_depth--))
#define rcu_read_lock_bh()	rcu_read_lock()
#define rcu_read_unlock_bh()	rcu_read_unlock()
#define rcu_dereference(p)	(p)
#define rcu_assign_pointer(p, v)	((void)((p) = (v)))

KSTUB_BEGIN_DECLS
/*
 * No reader runs on another processor: returns at once. Called inside a
 * read section it would never return on a real kernel: a warning.
 * Counted (kstub_rcu_syncs).
 */
void synchronize_rcu(void);
KSTUB_END_DECLS

#endif /* __LINUX_RCUPDATE_H */
