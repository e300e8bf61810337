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

/*
 * A part of the stand-in that keeps state of its own: what kstub_reset()
 * clears (reset) and what kstub_leftovers() reports as still held
 * (leftovers, returning the count). Either may be NULL. Each part
 * registers itself with KSTUB_PART from a constructor, so no file lists
 * them all, and a part that a program does not link has nothing to report.
 */
struct kstub_part {
	const char *name;
	void (*reset)(void);
	int (*leftovers)(struct kstub_buf *b);
};

void kstub_part_register(const struct kstub_part *part);

#define KSTUB_PART(id, reset_fn, leftovers_fn)                                \
	static const struct kstub_part kstub_part_##id = { #id, reset_fn,     \
							   leftovers_fn };    \
	static void __attribute__((constructor)) kstub_part_add_##id(void)   \
	{                                                                     \
		kstub_part_register(&kstub_part_##id);                        \
	}

#endif /* KSTUB_INTERNAL_H */
