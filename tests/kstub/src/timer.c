/*
 * Simulated jiffies and kernel timers. A tick runs every timer that falls
 * due at it in order of expiry (then of arming); a timer armed while the
 * tick is being processed waits for a later tick, as on the kernel's wheel.
 */
#include <linux/kernel.h>
#include <linux/timer.h>
#include <kstub/host.h>

#include "kstub_internal.h"

/* jiffies starts at 2^32 minus 300*HZ, so a run crosses 2^32 after 300*HZ ticks. */
#define KSTUB_INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))

volatile unsigned long jiffies = KSTUB_INITIAL_JIFFIES;

/* The empty circular list points at itself. kstub_seq records the order in which timers were
   armed. */
static struct list_head pending = { &pending, &pending };
static unsigned long arm_seq;
/* The timer whose function is executing now, or NULL. */
static struct timer_list *running;

static int on_list(const struct timer_list *timer)
{
	struct list_head *p;

	/* The list is searched instead of trusting entry, whose pointers may be garbage before init. */
	for (p = pending.next; p != &pending; p = p->next)
		if (p == &timer->entry)
			return 1;
	return 0;
}

static void detach(struct timer_list *timer)
{
	timer->entry.prev->next = timer->entry.next;
	timer->entry.next->prev = timer->entry.prev;
	/* Cleared pointers match what init_timer_key sets, so a detached timer reads as not linked. */
	timer->entry.next = (struct list_head *)0;
	timer->entry.prev = (struct list_head *)0;
}

static void attach(struct timer_list *timer)
{
	/* Each arming gets a number later than all earlier ones; this breaks ties between equal
	   expiries. */
	timer->kstub_seq = ++arm_seq;
	timer->entry.next = &pending;
	timer->entry.prev = pending.prev;
	pending.prev->next = &timer->entry;
	pending.prev = &timer->entry;
}

void init_timer_key(struct timer_list *timer, const char *name,
		    struct lock_class_key *key)
{
	(void)name;
	(void)key;
	if (on_list(timer)) {
		kstub_warn("init_timer on a pending timer");
		detach(timer);
	}
	timer->entry.next = (struct list_head *)0;
	timer->entry.prev = (struct list_head *)0;
	timer->kstub_seq = 0;
}

void add_timer(struct timer_list *timer)
{
	if (timer_pending(timer))
		kstub_host_die("add_timer on a pending timer");
	if (!timer->function)
		kstub_host_die("add_timer without a timer function");
	attach(timer);
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	int was_pending = timer_pending(timer);

	if (was_pending)
		detach(timer);
	timer->expires = expires;
	if (!timer->function)
		kstub_host_die("mod_timer without a timer function");
	/* The timer is always re-armed at the list end with a fresh sequence number. The result says
	   whether it was pending before. */
	attach(timer);
	return was_pending;
}

int del_timer(struct timer_list *timer)
{
	if (!timer_pending(timer))
		return 0;
	detach(timer);
	return 1;
}

int del_timer_sync(struct timer_list *timer)
{
	if (running == timer)
		kstub_warn("del_timer_sync from the timer's own function");
	return del_timer(timer);
}

static struct timer_list *next_due(unsigned long limit)
{
	struct list_head *p;
	struct timer_list *best = (struct timer_list *)0, *t;

	for (p = pending.next; p != &pending; p = p->next) {
		t = container_of(p, struct timer_list, entry);
		/* Timers armed after the tick began (seq > limit) are skipped. time_after_eq keeps the due
		   test correct across wrap. Equal expiries go to the lower sequence number. */
		if (t->kstub_seq > limit || !time_after_eq(jiffies, t->expires))
			continue;
		if (!best || time_before(t->expires, best->expires) ||
		    (t->expires == best->expires && t->kstub_seq < best->kstub_seq))
			best = t;
	}
	return best;
}

void kstub_jiffies_advance(unsigned long ticks)
{
	struct timer_list *t;
	unsigned long limit;

	while (ticks--) {
		jiffies++;
		/* Taking the snapshot before running functions makes any timer re-armed by its own
		   function wait for a later tick. */
		limit = arm_seq;
		while ((t = next_due(limit)) != (struct timer_list *)0) {
			/* The timer is unlinked before its function runs, so the function may re-add or modify
			   it. */
			detach(t);
			running = t;
			t->function(t->data);
			running = (struct timer_list *)0;
		}
	}
}

void kstub_jiffies_set(unsigned long value)
{
	jiffies = value;
}

unsigned long kstub_jiffies(void)
{
	return jiffies;
}

int kstub_timers_pending(void)
{
	struct list_head *p;
	int n = 0;

	for (p = pending.next; p != &pending; p = p->next)
		n++;
	return n;
}

static void kstub_timer_reset(void)
{
	/* Only jiffies is reset; timers still pending stay listed and are reported as leftovers. */
	jiffies = KSTUB_INITIAL_JIFFIES;
}

static int kstub_timer_leftovers(struct kstub_buf *b)
{
	int n = kstub_timers_pending();

	if (n)
		kstub_buf_printf(b, "%d timer(s) still pending\n", n);
	return n;
}

KSTUB_PART(timer, kstub_timer_reset, kstub_timer_leftovers)
