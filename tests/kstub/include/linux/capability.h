/*
 * Host stand-in: <linux/capability.h>. The caller holds every capability
 * unless a test takes one away (kstub_capability_set).
 */
#ifndef _LINUX_CAPABILITY_H
#define _LINUX_CAPABILITY_H

#include <linux/types.h>

#define CAP_NET_ADMIN	12
#define CAP_SYS_ADMIN	21

KSTUB_BEGIN_DECLS
int capable(int cap);
KSTUB_END_DECLS

#endif /* _LINUX_CAPABILITY_H */
