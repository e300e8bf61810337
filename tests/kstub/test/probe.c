/*
 * A small kernel module for testing the stand-in itself: kernel C against
 * the stand-in's headers, driven from kstub_test.cc through probe.h.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/interrupt.h>
#include <linux/slab.h>
#include <linux/smp.h>
#include <linux/timer.h>
#include <linux/jiffies.h>

#include "probe.h"

MODULE_LICENSE("GPL");
MODULE_ALIAS("probe-a");
MODULE_ALIAS("probe-b");

/* Caps the event log: once 64 firings are recorded, further firings are not logged, but they still
   re-arm. A test that expects more firings must call probe_events_clear between runs. */
#define MAX_EVENTS 64

static struct timer_list timers[PROBE_TIMERS];
/* Per-timer re-arm delay read by probe_timer_fn; a negative value means the timer fires once, and
   probe_timer_setup starts every timer at -1. */
static long rearm[PROBE_TIMERS];
static int ev_timer[MAX_EVENTS];
static unsigned long ev_jiffies[MAX_EVENTS];
static int nevents;

/* The index passed to setup_timer comes back as data, so one callback serves all PROBE_TIMERS
   timers. Example: rearm[2] = 5 and a firing at jiffies 100 logs (2, 100) and re-arms timer 2 for
   105. */
static void probe_timer_fn(unsigned long data)
{
	int i = (int)data;

	if (nevents < MAX_EVENTS) {
		ev_timer[nevents] = i;
		ev_jiffies[nevents] = jiffies;
		nevents++;
	}
	/* A delay of 0 still re-arms, with expiry at the current jiffies; only negative values stop
	   the timer. */
	if (rearm[i] >= 0)
		mod_timer(&timers[i], jiffies + rearm[i]);
}

/* Must run for index i before any other probe_timer_* call on it. i is not range-checked and must
   be below PROBE_TIMERS. */
void probe_timer_setup(int i)
{
	setup_timer(&timers[i], probe_timer_fn, (unsigned long)i);
	rearm[i] = -1;
}

int probe_timer_mod(int i, unsigned long delay)
{
	return mod_timer(&timers[i], jiffies + delay);
}

void probe_timer_add(int i, unsigned long delay)
{
	/* The expiry is set by hand before add_timer, so the expires field and add_timer are tested
	   apart from mod_timer. */
	timers[i].expires = jiffies + delay;
	add_timer(&timers[i]);
}

int probe_timer_del(int i)
{
	return del_timer_sync(&timers[i]);
}

int probe_timer_pending(int i)
{
	return timer_pending(&timers[i]);
}

void probe_timer_rearm(int i, long delay)
{
	rearm[i] = delay;
}

int probe_events(void)
{
	return nevents;
}

int probe_event_timer(int n)
{
	/* n is not checked; it is valid only below probe_events(). */
	return ev_timer[n];
}

unsigned long probe_event_jiffies(int n)
{
	return ev_jiffies[n];
}

void probe_events_clear(void)
{
	/* Only the count is reset; older entries stay in the arrays until later firings overwrite
	   them. */
	nevents = 0;
}

static struct tasklet_struct task;
static int task_runs, task_self, task_seen_run, task_seen_sched;

/* Snapshots the RUN and SCHED bits while the body runs, so a test can see the bit state inside the
   callback. With task_self set, the tasklet schedules itself again from its own body. */
static void probe_task_fn(unsigned long data)
{
	task_runs++;
	task_seen_run = test_bit(TASKLET_STATE_RUN, &task.state);
	task_seen_sched = test_bit(TASKLET_STATE_SCHED, &task.state);
	if (task_self)
		tasklet_schedule(&task);
}

void probe_tasklet_init(void)
{
	tasklet_init(&task, probe_task_fn, 0);
	/* Also clears the counters and turns self-scheduling off, so every init starts a fresh
	   observation. */
	task_runs = task_self = task_seen_run = task_seen_sched = 0;
}

void probe_tasklet_schedule(void)
{
	tasklet_schedule(&task);
}

void probe_tasklet_kill(void)
{
	tasklet_kill(&task);
}

void probe_tasklet_self_schedule(int on)
{
	task_self = on;
}

int probe_tasklet_runs(void)
{
	return task_runs;
}

int probe_tasklet_seen_run_bit(void)
{
	return task_seen_run;
}

int probe_tasklet_seen_sched_bit(void)
{
	return task_seen_sched;
}

/* open_result is what every open returns. The call counters are never reset in this file and
   accumulate across registrations. */
static int open_result, open_calls, release_calls;

static int probe_open(struct inode *inode, struct file *file)
{
	open_calls++;
	return open_result;
}

static int probe_release(struct inode *inode, struct file *file)
{
	release_calls++;
	return 0;
}

static struct file_operations probe_fops = {
	.owner		= THIS_MODULE,
	.open		= probe_open,
	.release	= probe_release,
};

int probe_register_chrdev(unsigned int major, int result)
{
	/* Stored before registering, so the chosen result is already in place for any open that
	   follows registration. */
	open_result = result;
	return register_chrdev(major, "probe", &probe_fops);
}

void probe_unregister_chrdev(unsigned int major)
{
	unregister_chrdev(major, "probe");
}

int probe_alloc_region(unsigned int count, unsigned int *major)
{
	dev_t dev;
	int ret = alloc_chrdev_region(&dev, 0, count, "probe-region");

	/* *major is written only on success; on failure the caller's value is left as it was. */
	if (ret == 0)
		*major = MAJOR(dev);
	return ret;
}

void probe_release_region(unsigned int major, unsigned int count)
{
	unregister_chrdev_region(MKDEV(major, 0), count);
}

int probe_open_calls(void)
{
	return open_calls;
}

int probe_release_calls(void)
{
	return release_calls;
}

/* The cookies serve only as distinct addresses for dev_id. The handler recovers the index by
   pointer difference, so cookie must be 0 or 1. */
static int cookies[2];
static int hits[2];

static irqreturn_t probe_irq(int irq, void *dev_id)
{
	/* Example: dev_id == &cookies[1] gives index 1, so hits[1] grows. */
	hits[(int *)dev_id - cookies]++;
	return IRQ_HANDLED;
}

int probe_request_irq(unsigned int irq, int cookie)
{
	return request_irq(irq, probe_irq, 0, "probe", &cookies[cookie]);
}

void probe_free_irq(unsigned int irq, int cookie)
{
	free_irq(irq, &cookies[cookie]);
}

int probe_irq_hits(int cookie)
{
	return hits[cookie];
}

void *probe_kmalloc(unsigned long size)
{
	return kmalloc(size, GFP_KERNEL);
}

void *probe_kzalloc(unsigned long size)
{
	/* GFP_ATOMIC here and GFP_KERNEL in probe_kmalloc, so both flag values reach the allocator. */
	return kzalloc(size, GFP_ATOMIC);
}

void probe_kfree(void *p)
{
	kfree(p);
}

void probe_printk_two(void)
{
	/* One log line split across two printk calls, the second with no level, to exercise line
	   continuation. */
	printk(KERN_INFO "probe %d %s", 42, "x");
	printk("\n");
}

int probe_cpu(void)
{
	return smp_processor_id();
}

unsigned int probe_cpus(void)
{
	return nr_cpu_ids;
}

void probe_bh_disable(void)
{
	local_bh_disable();
}

void probe_bh_enable(void)
{
	local_bh_enable();
}

int probe_module_get(void)
{
	return try_module_get(THIS_MODULE);
}

void probe_module_put(void)
{
	module_put(THIS_MODULE);
}

static int __init probe_init(void)
{
	/* Init and exit do nothing; every piece of state is set up through the probe_* entry points. */
	return 0;
}

static void __exit probe_exit(void)
{
}

module_init(probe_init);
module_exit(probe_exit);
