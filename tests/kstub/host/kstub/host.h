/*
 * kstub/host.h - what a test uses to drive the kernel stand-in.
 *
 * Plain C declarations with no kernel header behind them, so C++ test
 * programs include this next to the C library and GoogleTest. Module
 * sources never include it.
 */
#ifndef KSTUB_HOST_H
#define KSTUB_HOST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sk_buff;
struct nf_conn;
struct conn_app_fields;
struct kstub_file;
struct file_operations;

/* ---- whole stand-in ------------------------------------------------ */

/*
 * Clears the log, the fault plan, the warning count and the bottom-half
 * depth and puts jiffies back to its start value. Registrations and
 * allocations are left alone: finding them is the point of kstub_leftovers.
 */
void kstub_reset(void);

/*
 * Counts what is still registered or allocated (kmalloc blocks, character
 * devices and regions, added cdevs, interrupts, xtables entries, pending
 * timers, scheduled tasklets, held module references). When buf is not
 * NULL, a readable list is written there.
 */
int kstub_leftovers(char *buf, size_t len);

/* Kernel warnings seen (WARN_ON, unbalanced calls, freeing unknown irqs). */
int kstub_warnings(void);
const char *kstub_last_warning(void);

/* ---- failure injection --------------------------------------------- */

enum kstub_fault {
	KSTUB_FAULT_KMALLOC,
	KSTUB_FAULT_REGISTER_CHRDEV,
	KSTUB_FAULT_ALLOC_CHRDEV_REGION,
	KSTUB_FAULT_CDEV_ALLOC,
	KSTUB_FAULT_CDEV_ADD,
	KSTUB_FAULT_REQUEST_IRQ,
	KSTUB_FAULT_XT_REGISTER_MATCH,
	KSTUB_FAULT_XT_REGISTER_TARGET,
	KSTUB_FAULT_COPY_TO_USER,
	KSTUB_FAULT_COPY_FROM_USER,
	KSTUB_FAULT_ALLOC_SKB,		/* __alloc_skb (and so skb_copy_expand) */
	KSTUB_FAULT_SKB_LINEARIZE,	/* __pskb_pull_tail */
	KSTUB_FAULT_ROUTE_ME_HARDER,	/* ip_route_me_harder */
	KSTUB_FAULT_VMALLOC,		/* vmalloc */
	KSTUB_FAULT_MISC_REGISTER,	/* misc_register */
	/* new kinds go above this line */
	KSTUB_FAULT_COUNT
};

/*
 * Makes the nth call (1 = the next one) of that kind fail with err (a
 * negative errno, 0 meaning -ENOMEM; ignored where the call reports
 * failure by NULL). Only that one call fails.
 */
void kstub_fault_inject(enum kstub_fault kind, unsigned int nth, int err);
/* Used by the stand-in itself: 0 to go on, or the error to return. */
int kstub_fault_check(enum kstub_fault kind);

/* ---- kernel log ---------------------------------------------------- */

/* One entry per printk call, text exactly as formatted ("<3>..." kept). */
size_t kstub_printk_count(void);
const char *kstub_printk_line(size_t i);
void kstub_printk_clear(void);
/* Also copy every entry to stderr (or set KSTUB_PRINTK_ECHO=1). */
void kstub_printk_echo(int on);

/* ---- allocations --------------------------------------------------- */

long kstub_alloc_live(void);		/* kmalloc blocks not yet freed */
unsigned long kstub_alloc_total(void);	/* kmalloc calls that succeeded */

/* ---- modules ------------------------------------------------------- */

/* Runs the module's init; 0 or its (negative) result. */
int kstub_module_load(const char *name);
/*
 * Runs the module's exit. Refused with -EAGAIN while a reference is held
 * (as rmmod without waiting), -ENOENT when the module is not loaded.
 */
int kstub_module_unload(const char *name);
int kstub_module_loaded(const char *name);
int kstub_module_refs(const char *name);
/* The nth (0-based) value of a module information tag, or NULL. */
const char *kstub_modinfo(const char *modname, const char *tag, int nth);

/* ---- character devices --------------------------------------------- */

/*
 * Opens device major:minor the way the kernel's open path does: pins the
 * owner of the file operations, then calls their open. NULL on failure
 * with *err (if given) set to the negative errno.
 */
struct kstub_file *kstub_chrdev_open(unsigned int major, unsigned int minor,
				     int *err);
/* Calls release, drops the owner pin and frees the handle. */
int kstub_chrdev_release(struct kstub_file *f);
/* The ioctl operation (or unlocked_ioctl); -ENOTTY when there is none. */
long kstub_chrdev_ioctl(struct kstub_file *f, unsigned int cmd,
			unsigned long arg);
/* The read operation; -EINVAL when there is none. buf is the user buffer. */
long kstub_chrdev_read(struct kstub_file *f, void *buf, size_t count);

/* The write operation; -EINVAL when there is none. buf is the user buffer. */
long kstub_chrdev_write(struct kstub_file *f, const void *buf, size_t count);
/* Opens a file on these operations, as the chrdev open path does. */
struct kstub_file *kstub_fops_open(const struct file_operations *fops,
				   int *err);

/* ---- misc devices, vmalloc, RCU, capabilities, parameters ---------- */

/* Opens the misc device registered under name (-ENODEV: none). */
struct kstub_file *kstub_misc_open(const char *name, int *err);
long kstub_vmalloc_live(void);
/* synchronize_rcu calls so far; cond_resched calls so far */
int kstub_rcu_syncs(void);
int kstub_resched_count(void);
/* Takes one capability away from the caller (held 0) or gives it back. */
void kstub_capability_set(int cap, int held);
/* A module parameter of type int (or bool/uint of int size), or NULL. */
int *kstub_param_int(const char *modname, const char *name);

/* Name a device number is registered under (register_chrdev or a region). */
const char *kstub_chrdev_name(unsigned int major, unsigned int minor);
/* Major of the region registered under name, or -1. */
int kstub_chrdev_region_major(const char *name);
/* Whether a cdev is added for major:minor. */
int kstub_cdev_present(unsigned int major, unsigned int minor);

/* ---- interrupts, tasklets, bottom halves --------------------------- */

/* Calls the handler of irq as the interrupt would; -1 when none is there. */
int kstub_irq_raise(unsigned int irq);
/* Whether irq is requested; name, flags and cookie when it is. */
int kstub_irq_info(unsigned int irq, const char **name, unsigned long *flags,
		   void **dev_id, int *threaded);

/*
 * Runs the tasklets scheduled so far as the softirq would (in order, each
 * with its scheduled bit cleared before its body runs). A tasklet scheduled
 * while they run waits for the next call. Returns how many bodies ran.
 */
int kstub_tasklets_run(void);
int kstub_tasklets_scheduled(void);

int kstub_bh_depth(void);		/* local_bh_disable nesting now */
/* local_bh_disable/enable for a test that calls packet-path code itself */
void kstub_bh_disable(void);
void kstub_bh_enable(void);

/* ---- time ---------------------------------------------------------- */

/* Ticks one at a time; each tick runs the timers due at it, in order. */
void kstub_jiffies_advance(unsigned long ticks);
void kstub_jiffies_set(unsigned long value);
unsigned long kstub_jiffies(void);
int kstub_timers_pending(void);

/* ---- xtables ------------------------------------------------------- */

struct kstub_xt_info {
	const char *name;
	unsigned int revision;
	unsigned int family;
	unsigned int size;		/* matchsize / targetsize */
	const char *table;
	unsigned int hooks;
	unsigned int proto;
	int has_fn;			/* match / target function */
	int has_checkentry;
	int has_destroy;
	int owned_by_module;		/* .me set */
};

/* Number of registered matches/targets with that name (any revision). */
int kstub_xt_match_count(const char *name);
int kstub_xt_target_count(const char *name);
/* Description of the first one with name; 0 when found, -1 otherwise. */
int kstub_xt_match_info(const char *name, struct kstub_xt_info *out);
int kstub_xt_target_info(const char *name, struct kstub_xt_info *out);
/*
 * Calls the registered match with the rule's option record as the packet
 * path would (bottom halves disabled around the call); returns the verdict (0/1), -1 when no such match exists.
 * *hotdrop receives the hot-drop flag when hotdrop is not NULL.
 */
int kstub_xt_match_call(const char *name, unsigned int family,
			const struct sk_buff *skb, const void *matchinfo,
			int *hotdrop);
/*
 * Calls the registered target, bottom halves disabled as ip_tables does;
 * its verdict, or KSTUB_XT_NO_TARGET when there
 * is none (not -1: on a 32-bit host that is XT_CONTINUE held in a long).
 */
#define KSTUB_XT_NO_TARGET (-2L)
long kstub_xt_target_call(const char *name, unsigned int family,
			  struct sk_buff *skb, const void *targinfo,
			  unsigned int hooknum);

/* ---- packets and connection tracking ------------------------------- */

/* A zeroed tracking entry (application fields all 0), not a kmalloc. */
struct nf_conn *kstub_ct_new(void);
void kstub_ct_free(struct nf_conn *ct);
struct conn_app_fields *kstub_ct_app(struct nf_conn *ct);

/* A zeroed packet with no data, not a kmalloc. */
struct sk_buff *kstub_skb_new(void);
void kstub_skb_free(struct sk_buff *skb);
/* Attaches ct (or detaches with NULL) with the given conntrack info. */
void kstub_skb_set_ct(struct sk_buff *skb, struct nf_conn *ct, int ctinfo);

#ifdef __cplusplus
}
#endif

#endif /* KSTUB_HOST_H */
