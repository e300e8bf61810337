/*
 * Host stand-in: <linux/slab.h>. Every block is counted so a test can
 * assert that load + unload leaves nothing allocated; kmalloc can be made
 * to fail (KSTUB_FAULT_KMALLOC).
 */
#ifndef _LINUX_SLAB_H
#define _LINUX_SLAB_H

#include <linux/types.h>
#include <linux/gfp.h>

KSTUB_BEGIN_DECLS

void *kmalloc(size_t size, gfp_t flags);
void *kzalloc(size_t size, gfp_t flags);
void *kcalloc(size_t n, size_t size, gfp_t flags);
void kfree(const void *ptr);

KSTUB_END_DECLS

#endif /* _LINUX_SLAB_H */
