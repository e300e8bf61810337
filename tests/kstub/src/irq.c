/* Interrupt lines, tasklets and bottom-half control. */
#include <linux/kernel.h>
#include <linux/interrupt.h>
#include <linux/string.h>
#include <kstub/host.h>

#include "kstub_internal.h"

/* Keeps a table of interrupt lines with at most one handler pair each, a FIFO list of scheduled
   tasklets, and a bottom-half disable depth. kstub_irq_raise calls a line's primary handler and,
   when that asks to wake the thread, the threaded one; kstub_tasklets_run drains what is scheduled
   so far. tasklet_kill runs a pending tasklet before returning, and the leftovers hook reports
   requested lines, queued tasklets and an unbalanced bottom-half depth. */
#define KSTUB_NR_IRQS	256

struct irq_line {
	irq_handler_t handler;
	irq_handler_t thread_fn;
	unsigned long flags;
	const char *name;
	void *dev_id;
};

static struct irq_line lines[KSTUB_NR_IRQS];
static struct tasklet_struct *tl_head;
/* Points at the next link of the last queued tasklet, or at tl_head when the list is empty, so
   scheduling appends without a walk. */
static struct tasklet_struct **tl_tail = &tl_head;
static int bh_depth;

int request_threaded_irq(unsigned int irq, irq_handler_t handler,
			 irq_handler_t thread_fn, unsigned long flags,
			 const char *name, void *dev)
{
	int ret = kstub_fault_check(KSTUB_FAULT_REQUEST_IRQ);

	if (ret)
		return ret;
	if (irq >= KSTUB_NR_IRQS)
		return -EINVAL;
	if (!handler && !thread_fn)
		return -EINVAL;
	if (lines[irq].handler || lines[irq].thread_fn)
		return -EBUSY;	/* one action per line: nothing here is shared */
	lines[irq].handler = handler;
	lines[irq].thread_fn = thread_fn;
	lines[irq].flags = flags;
	lines[irq].name = name;
	lines[irq].dev_id = dev;
	return 0;
}

/* Only the dev_id given at request time frees the line; a wrong cookie, an unrequested line or an
   out-of-range number warns and changes nothing. */
void free_irq(unsigned int irq, void *dev_id)
{
	if (irq >= KSTUB_NR_IRQS ||
	    !(lines[irq].handler || lines[irq].thread_fn) ||
	    lines[irq].dev_id != dev_id) {
		kstub_warn("Trying to free already-free IRQ");
		return;
	}
	memset(&lines[irq], 0, sizeof(lines[irq]));
}

/* Returns -1 when the line lacks a primary handler, even if a threaded one is set; otherwise the
   primary's result, or the thread function's when the primary returns IRQ_WAKE_THREAD. */
int kstub_irq_raise(unsigned int irq)
{
	struct irq_line *l;
	irqreturn_t ret;

	if (irq >= KSTUB_NR_IRQS || !lines[irq].handler)
		return -1;
	l = &lines[irq];
	ret = l->handler((int)irq, l->dev_id);
	if (ret == IRQ_WAKE_THREAD && l->thread_fn)
		ret = l->thread_fn((int)irq, l->dev_id);
	return (int)ret;
}

int kstub_irq_info(unsigned int irq, const char **name, unsigned long *flags,
		   void **dev_id, int *threaded)
{
	if (irq >= KSTUB_NR_IRQS || !(lines[irq].handler || lines[irq].thread_fn))
		return 0;
	if (name)
		*name = lines[irq].name;
	if (flags)
		*flags = lines[irq].flags;
	if (dev_id)
		*dev_id = lines[irq].dev_id;
	if (threaded)
		*threaded = lines[irq].thread_fn != (irq_handler_t)0;
	return 1;
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long),
		  unsigned long data)
{
	t->next = (struct tasklet_struct *)0;
	t->state = 0;
	t->count.counter = 0;
	t->func = func;
	t->data = data;
}

/* Called once the caller has set the scheduled bit. */
void __tasklet_schedule(struct tasklet_struct *t)
{
	/* Appending at the tail keeps run order equal to schedule order. */
	t->next = (struct tasklet_struct *)0;
	*tl_tail = t;
	tl_tail = &t->next;
}

/* Walks by link pointer so the head needs no special case; when the removed tasklet was last,
   tl_tail moves back to the link that pointed at it. */
static void unlink_tasklet(struct tasklet_struct *t)
{
	struct tasklet_struct **pp;

	for (pp = &tl_head; *pp; pp = &(*pp)->next) {
		if (*pp == t) {
			*pp = t->next;
			if (tl_tail == &t->next)
				tl_tail = pp;
			t->next = (struct tasklet_struct *)0;
			return;
		}
	}
}

/* RUN must be clear and SCHED set on entry, or the test aborts; SCHED is cleared before the body
   runs, so the body may schedule the tasklet again. */
static void run_one(struct tasklet_struct *t)
{
	if (test_and_set_bit(TASKLET_STATE_RUN, &t->state))
		kstub_host_die("tasklet body entered twice");
	if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
		kstub_host_die("tasklet on the list without its scheduled bit");
	t->func(t->data);
	clear_bit(TASKLET_STATE_RUN, &t->state);
}

int kstub_tasklets_run(void)
{
	struct tasklet_struct *list = tl_head, *t;
	int n = 0;

	/* what gets scheduled from here on waits for the next softirq */
	tl_head = (struct tasklet_struct *)0;
	tl_tail = &tl_head;
	while (list) {
		t = list;
		list = list->next;
		/* Clearing next before the call lets the body requeue the tasklet without disturbing this
		   detached walk. */
		t->next = (struct tasklet_struct *)0;
		run_one(t);
		n++;
	}
	return n;
}

int kstub_tasklets_scheduled(void)
{
	struct tasklet_struct *t;
	int n = 0;

	for (t = tl_head; t; t = t->next)
		n++;
	return n;
}

/*
 * A scheduled tasklet still runs once before kill returns, as the kernel
 * waits for the softirq to take it; afterwards it is neither scheduled nor
 * running.
 */
void tasklet_kill(struct tasklet_struct *t)
{
	/* Called from the tasklet's own body, kill aborts the test. */
	if (test_bit(TASKLET_STATE_RUN, &t->state))
		kstub_host_die("tasklet_kill from inside the tasklet");
	if (test_bit(TASKLET_STATE_SCHED, &t->state)) {
		unlink_tasklet(t);
		run_one(t);
	}
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void local_bh_disable(void)
{
	bh_depth++;
}

/* With the depth already at 0 it warns and the depth stays at 0. */
void local_bh_enable(void)
{
	if (bh_depth == 0) {
		kstub_warn("local_bh_enable without local_bh_disable");
		return;
	}
	bh_depth--;
}

int kstub_bh_depth(void)
{
	return bh_depth;
}

void kstub_bh_disable(void)
{
	local_bh_disable();
}

void kstub_bh_enable(void)
{
	local_bh_enable();
}

/* Only the depth is reset; requested lines and queued tasklets survive kstub_reset and show up as
   leftovers. */
static void kstub_irq_reset(void)
{
	bh_depth = 0;
}

static int kstub_irq_leftovers(struct kstub_buf *b)
{
	unsigned int i;
	int n = 0;

	for (i = 0; i < KSTUB_NR_IRQS; i++) {
		if (lines[i].handler || lines[i].thread_fn) {
			kstub_buf_printf(b, "irq %u \"%s\" still requested\n", i,
					 lines[i].name ? lines[i].name : "");
			n++;
		}
	}
	/* Each queued tasklet adds to the total, while a disabled bottom-half depth adds one whatever
	   its value. */
	if (tl_head) {
		kstub_buf_printf(b, "%d tasklet(s) still scheduled\n",
				 kstub_tasklets_scheduled());
		n += kstub_tasklets_scheduled();
	}
	if (bh_depth) {
		kstub_buf_printf(b, "bottom halves still disabled (depth %d)\n",
				 bh_depth);
		n++;
	}
	return n;
}

KSTUB_PART(irq, kstub_irq_reset, kstub_irq_leftovers)
