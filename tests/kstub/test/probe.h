/* Test-side entry points of probe.c, kernel code exercising the stand-in. */
#ifndef KSTUB_TEST_PROBE_H
#define KSTUB_TEST_PROBE_H

#ifdef __cplusplus
extern "C" {
#endif

#define PROBE_TIMERS 4

/* Timer i fires: its index and the jiffies at firing go to the event list. */
void probe_timer_setup(int i);
int probe_timer_mod(int i, unsigned long delay);	/* mod_timer result */
void probe_timer_add(int i, unsigned long delay);
int probe_timer_del(int i);				/* del_timer result */
int probe_timer_pending(int i);
/* Timer i re-arms itself with this delay when it fires (-1: not at all). */
void probe_timer_rearm(int i, long delay);
int probe_events(void);
int probe_event_timer(int n);
unsigned long probe_event_jiffies(int n);
void probe_events_clear(void);

/* A tasklet whose body records its state bits and may schedule itself. */
void probe_tasklet_init(void);
void probe_tasklet_schedule(void);
void probe_tasklet_kill(void);
void probe_tasklet_self_schedule(int on);
int probe_tasklet_runs(void);
int probe_tasklet_seen_run_bit(void);
int probe_tasklet_seen_sched_bit(void);

/* Character devices. */
int probe_register_chrdev(unsigned int major, int open_result);
void probe_unregister_chrdev(unsigned int major);
int probe_alloc_region(unsigned int count, unsigned int *major);
void probe_release_region(unsigned int major, unsigned int count);
int probe_open_calls(void);
int probe_release_calls(void);

/* Interrupts. */
int probe_request_irq(unsigned int irq, int cookie);
void probe_free_irq(unsigned int irq, int cookie);
int probe_irq_hits(int cookie);

/* Allocation, log, bottom halves, module references. */
void *probe_kmalloc(unsigned long size);
void *probe_kzalloc(unsigned long size);
void probe_kfree(void *p);
void probe_printk_two(void);
/* smp_processor_id(), nr_cpu_ids */
int probe_cpu(void);
unsigned int probe_cpus(void);
void probe_bh_disable(void);
void probe_bh_enable(void);
int probe_module_get(void);
void probe_module_put(void);

#ifdef __cplusplus
}
#endif

#endif /* KSTUB_TEST_PROBE_H */
