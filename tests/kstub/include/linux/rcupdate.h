/*
 * Host stand-in: read-side RCU of <linux/rcupdate.h>. The nesting depth is
 * counted so a test can assert that every reader section was closed.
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

#endif /* __LINUX_RCUPDATE_H */
