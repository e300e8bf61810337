/*
 * Private to the stand-in library. Files that implement kernel interfaces
 * include kernel headers only; the few C-library services they need come
 * through here (implemented in host.c, which includes no kernel header).
 */
#ifndef KSTUB_INTERNAL_H
#define KSTUB_INTERNAL_H

#include <stdarg.h>
#include <stddef.h>

void *kstub_host_zalloc(size_t size);
void kstub_host_free(void *ptr);
void *kstub_host_realloc(void *ptr, size_t size);
void kstub_host_stderr(const char *text);
int kstub_host_env_flag(const char *name);
void kstub_host_die(const char *why) __attribute__((noreturn));

/* Text sink for kstub_leftovers(). */
struct kstub_buf {
	char *buf;
	size_t len;
	size_t used;
};
void kstub_buf_printf(struct kstub_buf *b, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));

/* Each part reports what it still holds; returns the count. */
int kstub_slab_leftovers(struct kstub_buf *b);
int kstub_chrdev_leftovers(struct kstub_buf *b);
int kstub_irq_leftovers(struct kstub_buf *b);
int kstub_timer_leftovers(struct kstub_buf *b);
int kstub_xt_leftovers(struct kstub_buf *b);
int kstub_module_leftovers(struct kstub_buf *b);

/* Per-part resets called by kstub_reset(). */
void kstub_printk_reset(void);
void kstub_irq_reset(void);
void kstub_timer_reset(void);
void kstub_fault_reset(void);

#endif /* KSTUB_INTERNAL_H */
