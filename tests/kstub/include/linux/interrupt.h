/*
 * Host stand-in: interrupts and tasklets of <linux/interrupt.h>.
 *
 * A test raises a requested interrupt with kstub_irq_raise() and runs the
 * scheduled tasklets as the softirq would with kstub_tasklets_run().
 */
#ifndef _LINUX_INTERRUPT_H
#define _LINUX_INTERRUPT_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/bitops.h>
#include <linux/irqreturn.h>
#include <linux/bottom_half.h>

/* Each trigger flag is a separate bit and may be ORed with IRQF_DISABLED or IRQF_SHARED. */
#define IRQF_TRIGGER_NONE	0x00000000
#define IRQF_TRIGGER_RISING	0x00000001
#define IRQF_TRIGGER_FALLING	0x00000002
#define IRQF_TRIGGER_HIGH	0x00000004
#define IRQF_TRIGGER_LOW	0x00000008
#define IRQF_DISABLED		0x00000020
#define IRQF_SHARED		0x00000080

typedef irqreturn_t (*irq_handler_t)(int, void *);

KSTUB_BEGIN_DECLS

int request_threaded_irq(unsigned int irq, irq_handler_t handler,
			 irq_handler_t thread_fn, unsigned long flags,
			 const char *name, void *dev);
void free_irq(unsigned int irq, void *dev_id);

KSTUB_END_DECLS

static inline int request_irq(unsigned int irq, irq_handler_t handler,
			      unsigned long flags, const char *name, void *dev)
{
	/* request_irq is the threaded form with no thread function. */
	return request_threaded_irq(irq, handler, (irq_handler_t)0, flags,
				    name, dev);
}

/* state holds the TASKLET_STATE_ values as bit numbers, set and tested with the bitops functions. */
struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	atomic_t count;
	void (*func)(unsigned long);
	unsigned long data;
};

/* The initializer is positional, so it must follow the field order: next NULL, state 0, count 0,
   then func and data. */
#define DECLARE_TASKLET(name, func, data) \
	struct tasklet_struct name = { (struct tasklet_struct *)0, 0, { 0 }, func, data }

/* These are bit numbers into state, not masks: SCHED is bit 0 and RUN is bit 1. */
enum {
	TASKLET_STATE_SCHED,	/* waiting for the softirq */
	TASKLET_STATE_RUN	/* body running */
};

KSTUB_BEGIN_DECLS

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long),
		  unsigned long data);
void __tasklet_schedule(struct tasklet_struct *t);
void tasklet_kill(struct tasklet_struct *t);

KSTUB_END_DECLS

static inline void tasklet_schedule(struct tasklet_struct *t)
{
	/* Only the caller that turns SCHED from 0 to 1 queues the tasklet, so two schedules before it
	   runs queue it once; the bit stays set until something clears it. */
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}

#endif /* _LINUX_INTERRUPT_H */
