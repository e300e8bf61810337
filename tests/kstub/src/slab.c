/* Counting allocator behind kmalloc/kzalloc/kfree. */
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <kstub/host.h>

#include "kstub_internal.h"

/* Set in every block header by kmalloc and cleared by kfree. */
#define SLAB_MAGIC 0x6b737462UL

/* Header in front of every block; keeps the payload 16-byte aligned. */
struct slab_head {
	unsigned long magic;
	size_t size;
} __attribute__((aligned(16)));

static long live;
static unsigned long total;

void *kmalloc(size_t size, gfp_t flags)
{
	struct slab_head *h;

	(void)flags;
	if (kstub_fault_check(KSTUB_FAULT_KMALLOC))
		return (void *)0;
	h = kstub_host_zalloc(sizeof(*h) + size);
	h->magic = SLAB_MAGIC;
	h->size = size;
	/* kmalloc memory is not zeroed: make reliance on that visible */
	memset(h + 1, 0xa5, size);
	live++;
	total++;
	return h + 1;
}

void *kzalloc(size_t size, gfp_t flags)
{
	void *p = kmalloc(size, flags);

	if (p)
		memset(p, 0, size);
	return p;
}

void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	/* Rejects a product that would wrap, e.g. size 16 with n above SIZE_MAX / 16, by returning
	   NULL. A size of 0 skips the test. */
	if (size && n > (size_t)-1 / size)
		return (void *)0;
	return kzalloc(n * size, flags);
}

void kfree(const void *ptr)
{
	struct slab_head *h;

	if (!ptr)
		return;
	h = (struct slab_head *)ptr - 1;
	/* The pointer must have a readable header in front of it; a wrong magic is fatal. */
	if (h->magic != SLAB_MAGIC)
		kstub_host_die("kfree of a pointer kmalloc did not return");
	h->magic = 0;
	live--;
	kstub_host_free(h);
}

long kstub_alloc_live(void)
{
	return live;
}

unsigned long kstub_alloc_total(void)
{
	return total;
}

static int kstub_slab_leftovers(struct kstub_buf *b)
{
	if (live)
		kstub_buf_printf(b, "%ld kmalloc block(s) not freed\n", live);
	/* The number of unfreed blocks doubles as the leftover count. */
	return (int)live;
}

KSTUB_PART(slab, NULL, kstub_slab_leftovers)
