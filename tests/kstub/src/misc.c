/*
 * Misc devices, vmalloc, mutexes, spinlocks, RCU grace periods,
 * capabilities and module parameters.
 */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/vmalloc.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/capability.h>
#include <linux/miscdevice.h>
#include <linux/bottom_half.h>
#include <kstub/host.h>

#include "kstub_internal.h"

/* Provides misc device registration, vmalloc, mutexes, bottom-half spinlocks, RCU synchronization,
   capabilities and module parameters, each keeping counters or tables a test can inspect. Locks
   only count holders and warn on relocking or freeing a free lock; vmalloc places a checked header
   before each block. kstub_misc_open finds a device by name and opens its operations through
   kstub_fops_open, and the leftovers hook reports registered devices and unfreed vmalloc blocks. */
#define VMALLOC_MAGIC 0x766d616cUL
#define MAX_MISC 8
#define MAX_PARAMS 64

/* The alignment rounds the header to 16 bytes, and the caller's block starts right after it. */
struct vm_head {
	unsigned long magic;
	size_t size;
} __attribute__((aligned(16)));

static long vm_live;
static struct miscdevice *miscs[MAX_MISC];
static int resched_count;
static int rcu_syncs;
/* The one capability currently refused; -1 means every capability is granted. */
static int no_capability = -1;

struct param {
	const char *modname;
	const char *name;
	void *var;
	size_t size;
	const char *type;
};
static struct param params[MAX_PARAMS];
static int nparams;

void *vmalloc(unsigned long size)
{
	struct vm_head *h;

	if (kstub_fault_check(KSTUB_FAULT_VMALLOC))
		return (void *)0;
	h = kstub_host_zalloc(sizeof(*h) + size);
	h->magic = VMALLOC_MAGIC;
	h->size = size;
	/* Filled with 0xa5 rather than left zeroed, so reads before writes see non-zero bytes. */
	memset(h + 1, 0xa5, size);
	vm_live++;
	return h + 1;
}

void vfree(const void *addr)
{
	struct vm_head *h;

	if (!addr)
		return;
	h = (struct vm_head *)addr - 1;
	/* A pointer whose header lacks the magic value aborts the test; clearing the magic marks the
	   block as released. */
	if (h->magic != VMALLOC_MAGIC)
		kstub_host_die("vfree of a pointer vmalloc did not return");
	h->magic = 0;
	vm_live--;
	kstub_host_free(h);
}

long kstub_vmalloc_live(void)
{
	return vm_live;
}

/* Relocking warns but still counts, so held reaches 2 and needs two unlocks. */
void mutex_lock(struct mutex *m)
{
	if (m->held)
		kstub_warn("mutex_lock of a held mutex (deadlock)");
	m->held++;
}

void mutex_unlock(struct mutex *m)
{
	if (!m->held)
		kstub_warn("mutex_unlock of a free mutex");
	else
		m->held--;
}

/* Bottom halves are disabled before the lock is taken and re-enabled after it is dropped, so the
   bh depth follows held locks. */
void spin_lock_bh(spinlock_t *l)
{
	local_bh_disable();
	if (l->held)
		kstub_warn("spin_lock_bh of a held lock (deadlock)");
	l->held++;
}

void spin_unlock_bh(spinlock_t *l)
{
	if (!l->held)
		kstub_warn("spin_unlock_bh of a free lock");
	else
		l->held--;
	local_bh_enable();
}

/* A held lock returns 0 without touching the bh depth; success disables bottom halves until
   spin_unlock_bh. */
int spin_trylock_bh(spinlock_t *l)
{
	if (l->held)
		return 0;
	local_bh_disable();
	l->held++;
	return 1;
}

int cond_resched(void)
{
	resched_count++;
	return 0;
}

int kstub_resched_count(void)
{
	return resched_count;
}

void synchronize_rcu(void)
{
	if (kstub_rcu_read_depth)
		kstub_warn("synchronize_rcu inside an RCU read section");
	rcu_syncs++;
}

int kstub_rcu_syncs(void)
{
	return rcu_syncs;
}

int capable(int cap)
{
	return cap != no_capability;
}

/* Only one capability can be refused at a time: refusing another replaces it, and granting one
   that is not refused does nothing. */
void kstub_capability_set(int cap, int held)
{
	if (!held)
		no_capability = cap;
	else if (no_capability == cap)
		no_capability = -1;
}

void kstub_param_add(const char *modname, const char *name, void *var,
		     size_t size, const char *type)
{
	if (nparams == MAX_PARAMS)
		kstub_host_die("too many module parameters");
	params[nparams].modname = modname;
	params[nparams].name = name;
	params[nparams].var = var;
	params[nparams].size = size;
	params[nparams].type = type;
	nparams++;
}

/* Returns the module's own variable, so a test can read or change the value the module sees; first
   match wins, NULL if none. */
void *kstub_param(const char *modname, const char *name, size_t *size)
{
	int i;

	for (i = 0; i < nparams; i++) {
		if (strcmp(params[i].modname, modname) == 0 &&
		    strcmp(params[i].name, name) == 0) {
			if (size)
				*size = params[i].size;
			return params[i].var;
		}
	}
	return (void *)0;
}

/* Aborts when the parameter exists with a size other than int; a missing one gives NULL. */
int *kstub_param_int(const char *modname, const char *name)
{
	size_t size = 0;
	void *var = kstub_param(modname, name, &size);

	if (var && size != sizeof(int))
		kstub_host_die("module parameter is not an int");
	return var;
}

/* Names are compared before the planned fault, so a duplicate gives -EBUSY without using up a
   countdown; a full table also gives -EBUSY. */
int misc_register(struct miscdevice *misc)
{
	int i, free_slot = -1;

	for (i = 0; i < MAX_MISC; i++) {
		if (miscs[i] && strcmp(miscs[i]->name, misc->name) == 0)
			return -EBUSY;
		if (!miscs[i] && free_slot < 0)
			free_slot = i;
	}
	i = kstub_fault_check(KSTUB_FAULT_MISC_REGISTER);
	if (i)
		return i;
	if (free_slot < 0)
		return -EBUSY;
	miscs[free_slot] = misc;
	return 0;
}

int misc_deregister(struct miscdevice *misc)
{
	int i;

	for (i = 0; i < MAX_MISC; i++) {
		if (miscs[i] == misc) {
			miscs[i] = (struct miscdevice *)0;
			return 0;
		}
	}
	kstub_warn("misc_deregister of a device that is not registered");
	return -EINVAL;
}

/* Opens the first registered device with this name; none gives -ENODEV. */
struct kstub_file *kstub_misc_open(const char *name, int *err)
{
	int i;

	for (i = 0; i < MAX_MISC; i++)
		if (miscs[i] && strcmp(miscs[i]->name, name) == 0)
			return kstub_fops_open(miscs[i]->fops, err);
	if (err)
		*err = -ENODEV;
	return (struct kstub_file *)0;
}

static int kstub_misc_leftovers(struct kstub_buf *b)
{
	int i, n = 0;

	for (i = 0; i < MAX_MISC; i++) {
		if (miscs[i]) {
			kstub_buf_printf(b, "misc device %s still registered\n",
					 miscs[i]->name);
			n++;
		}
	}
	if (vm_live) {
		kstub_buf_printf(b, "%ld vmalloc block(s) not freed\n", vm_live);
		n++;
	}
	return n;
}

/* No reset hook, so kstub_reset leaves this part's tables and counters alone. */
KSTUB_PART(misc, NULL, kstub_misc_leftovers)
