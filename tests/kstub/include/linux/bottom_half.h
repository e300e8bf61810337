/*
 * Host stand-in: <linux/bottom_half.h>. The stand-in keeps the nesting
 * depth (kstub_bh_depth()) so a test can check that every disable is paired.
 */
#ifndef _LINUX_BH_H
#define _LINUX_BH_H

#include <linux/compiler.h>

KSTUB_BEGIN_DECLS
void local_bh_disable(void);
void local_bh_enable(void);
KSTUB_END_DECLS

#endif /* _LINUX_BH_H */
