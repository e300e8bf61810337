/*
 * Host stand-in: <linux/timer.h>. Timers fire from kstub_jiffies_advance():
 * each tick runs, in expiry order, every timer that falls due at it.
 */
#ifndef _LINUX_TIMER_H
#define _LINUX_TIMER_H

#include <linux/types.h>
#include <linux/jiffies.h>

struct lock_class_key;

struct timer_list {
	struct list_head entry;		/* entry.next != NULL while pending */
	unsigned long expires;
	void (*function)(unsigned long);
	unsigned long data;
	unsigned long kstub_seq;	/* arming order, breaks expiry ties */
};

KSTUB_BEGIN_DECLS

void init_timer_key(struct timer_list *timer, const char *name,
		    struct lock_class_key *key);
void add_timer(struct timer_list *timer);
int mod_timer(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
int del_timer_sync(struct timer_list *timer);

KSTUB_END_DECLS

#define init_timer(timer)	init_timer_key((timer), (const char *)0, \
					       (struct lock_class_key *)0)

static inline void setup_timer(struct timer_list *timer,
			       void (*function)(unsigned long),
			       unsigned long data)
{
	init_timer(timer);
	timer->function = function;
	timer->data = data;
}

static inline int timer_pending(const struct timer_list *timer)
{
	return timer->entry.next != (struct list_head *)0;
}

#endif /* _LINUX_TIMER_H */
