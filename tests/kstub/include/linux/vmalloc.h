/* Host stand-in: <linux/vmalloc.h>; blocks are counted like kmalloc's. */
#ifndef _LINUX_VMALLOC_H
#define _LINUX_VMALLOC_H

#include <linux/types.h>

KSTUB_BEGIN_DECLS
void *vmalloc(unsigned long size);
void vfree(const void *addr);
KSTUB_END_DECLS

#endif /* _LINUX_VMALLOC_H */
