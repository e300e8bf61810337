/*
 * dipengine - the in-kernel inspection engine.
 *
 * Takes the pattern library from appclassd over netlink protocol 25,
 * classifies the first packets of every TCP and UDP connection with it and
 * stores the application id in the connection's conn_appid, where the
 * "appid" match reads it; answers replayed packets with reports.
 *
 * This file: module entry and parameters, the pattern tables and their
 * replacement, the allocators, the counters and /proc/net/dipengine.
 *
 * Tables. A load collects its patterns in two sets off to the side (main
 * and custom); its end compiles them and publishes both tables with one
 * pointer (RCU), then waits for a grace period before freeing the old
 * ones, so a packet is always matched against one whole library. A custom
 * reload replaces only the custom table and keeps the main one. A load
 * that stops half way (sender killed) is dropped by the next begin or when
 * no message of it came for load_timeout seconds; the active tables stay.
 * Loads are serialised by engine_load_lock (process context only).
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>
#include <linux/workqueue.h>
#include <linux/jiffies.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <net/net_namespace.h>

#include <dip_msg.h>

#include "engine.h"

MODULE_DESCRIPTION("Application inspection engine (netlink protocol 25)");
MODULE_LICENSE("GPL");
MODULE_ALIAS_NET_PF_PROTO(PF_NETLINK, NETLINK_OSTREL_DIP);

unsigned int inspect_pkts = 16;
module_param(inspect_pkts, uint, 0644);
MODULE_PARM_DESC(inspect_pkts,
		 "payload packets of a connection (both directions) inspected before giving up");

unsigned int max_conns = 8192;
module_param(max_conns, uint, 0644);
MODULE_PARM_DESC(max_conns,
		 "connections under inspection at once; later ones go uninspected");

unsigned int max_patterns = 16384;
module_param(max_patterns, uint, 0444);
MODULE_PARM_DESC(max_patterns, "patterns one load may enter (main and custom each)");

unsigned int max_table_kb = 16384;
module_param(max_table_kb, uint, 0444);
MODULE_PARM_DESC(max_table_kb, "memory one load's tables may take, in KiB (each)");

unsigned int load_timeout = 30;
module_param(load_timeout, uint, 0644);
MODULE_PARM_DESC(load_timeout,
		 "seconds without a message after which an unfinished load is dropped");

unsigned int replay_flows = 1024;
module_param(replay_flows, uint, 0444);
MODULE_PARM_DESC(replay_flows, "flows a capture replay keeps state for");

struct engine_counters engine_stats;

/* ---- allocators ----------------------------------------------------------
 * Every block carries its size in front so that the bytes in use can be
 * counted on free. Sets and tables may be large (vmalloc) and are built in
 * process context; the packet path never sleeps.
 */
struct engine_block {
	unsigned long size;
	unsigned long pad;	/* keeps the payload 16-byte aligned */
};

#define ENGINE_KMALLOC_MAX (4 * PAGE_SIZE)

static void *engine_alloc_counted(void *ctx, unsigned long size, int atomic)
{
	atomic_long_t *counter = ctx;
	unsigned long total = size + sizeof(struct engine_block);
	struct engine_block *b;

	if (total < size)
		return NULL;
	if (atomic)
		b = kmalloc(total, GFP_ATOMIC | __GFP_NOWARN);
	else if (total <= ENGINE_KMALLOC_MAX)
		b = kmalloc(total, GFP_KERNEL | __GFP_NOWARN);
	else
		b = vmalloc(total);
	if (b == NULL)
		return NULL;
	b->size = total;
	atomic_long_add(total, counter);
	return b + 1;
}

static void *engine_alloc_sleep_fn(void *ctx, unsigned long size)
{
	might_sleep();
	return engine_alloc_counted(ctx, size, 0);
}

static void *engine_alloc_atomic_fn(void *ctx, unsigned long size)
{
	return engine_alloc_counted(ctx, size, 1);
}

static void engine_free_fn(void *ctx, void *ptr)
{
	atomic_long_t *counter = ctx;
	struct engine_block *b;

	if (ptr == NULL)
		return;
	b = (struct engine_block *)ptr - 1;
	atomic_long_sub(b->size, counter);
	if (is_vmalloc_addr(b))
		vfree(b);
	else
		kfree(b);
}

const struct dpi_alloc engine_alloc_sleep = {
	.alloc	= engine_alloc_sleep_fn,
	.free	= engine_free_fn,
	.ctx	= &engine_stats.mem_tables,
};

const struct dpi_alloc engine_alloc_atomic = {
	.alloc	= engine_alloc_atomic_fn,
	.free	= engine_free_fn,
	.ctx	= &engine_stats.mem_flows,
};

void engine_count_identified(__u32 appid)
{
	atomic_long_inc(&engine_stats.conns_identified);
	if (appid < ENGINE_APP_SLOTS)
		atomic_long_inc(&engine_stats.identified_app[appid]);
	else
		atomic_long_inc(&engine_stats.identified_other);
}

/* ---- tables and loads ------------------------------------------------- */

static DEFINE_MUTEX(engine_load_lock);
static struct engine_tables *engine_active;	/* RCU */
static unsigned int engine_generation;

/* the load being collected (under engine_load_lock) */
static struct {
	int active;
	int custom_only;	/* CUSTOM_BEGIN .. CUSTOM_END */
	int limit_logged;
	unsigned long last;	/* jiffies of its last message */
	struct dpi_set *main;
	struct dpi_set *custom;
} engine_pending;

/* what the active tables hold, for the counters (under engine_load_lock) */
static struct dpi_stats engine_main_stats, engine_custom_stats;

struct engine_tables *engine_tables_get(void)
{
	return rcu_dereference(engine_active);
}

static void engine_pending_drop(void)
{
	dpi_set_free(engine_pending.main);
	dpi_set_free(engine_pending.custom);
	memset(&engine_pending, 0, sizeof(engine_pending));
}

void engine_load_begin(int custom, __u32 seq)
{
	struct dpi_limits lim = {
		.max_patterns = max_patterns,
		.max_table_bytes = (__u64)max_table_kb * 1024,
	};

	mutex_lock(&engine_load_lock);
	if (engine_pending.active) {
		atomic_long_inc(&engine_stats.loads_dropped);
		printk("<4>" ENGINE_NAME ": unfinished %s load dropped by a new begin\n",
		       engine_pending.custom_only ? "custom" : "full");
		engine_pending_drop();
	}
	engine_pending.custom_only = custom;
	engine_pending.custom = dpi_set_new(&engine_alloc_sleep, &lim);
	if (!custom)
		engine_pending.main = dpi_set_new(&engine_alloc_sleep, &lim);
	if (engine_pending.custom == NULL ||
	    (!custom && engine_pending.main == NULL)) {
		atomic_long_inc(&engine_stats.loads_dropped);
		printk("<3>" ENGINE_NAME ": no memory for a new load; the active library stays\n");
		engine_pending_drop();
		mutex_unlock(&engine_load_lock);
		return;
	}
	engine_pending.active = 1;
	engine_pending.last = jiffies;
	printk("<6>" ENGINE_NAME ": %s load begins (seq %u)\n",
	       custom ? "custom" : "full", seq);
	mutex_unlock(&engine_load_lock);
}

static __u32 stats_total(const struct dpi_stats *st)
{
	__u32 n = 0;
	unsigned int k;

	for (k = 0; k < ARRAY_SIZE(st->patterns); k++)
		n += st->patterns[k];
	return n;
}

static __u32 stats_skipped(const struct dpi_stats *st)
{
	__u32 n = 0;
	unsigned int r;

	for (r = 0; r < DPI_SKIP_COUNT; r++)
		n += st->skipped[r];
	return n;
}

/* 0 entered, -1 skipped or refused */
int engine_load_pattern(const void *msg, unsigned long len)
{
	const struct dip_pattern_msg *m = msg;
	struct dpi_stats st;
	struct dpi_set *set;
	int is_custom, ret;

	mutex_lock(&engine_load_lock);
	if (!engine_pending.active) {
		atomic_long_inc(&engine_stats.patterns_refused);
		mutex_unlock(&engine_load_lock);
		return -1;
	}
	engine_pending.last = jiffies;
	is_custom = m->kind == 6 || m->kind == 7;
	if (engine_pending.custom_only && !is_custom) {
		/* a custom reload may not touch the main library */
		atomic_long_inc(&engine_stats.patterns_refused);
		mutex_unlock(&engine_load_lock);
		return -1;
	}
	set = is_custom ? engine_pending.custom : engine_pending.main;
	ret = dpi_set_add(set, msg, len);
	if (ret != 0 && !engine_pending.limit_logged) {
		dpi_set_stats(set, &st);
		if (st.skipped[DPI_SKIP_LIMIT] != 0) {
			engine_pending.limit_logged = 1;
			printk("<4>" ENGINE_NAME ": %s library reached its limit (%u patterns, %u KiB): later patterns of this load are skipped\n",
			       is_custom ? "custom" : "main", max_patterns,
			       max_table_kb);
		}
	}
	mutex_unlock(&engine_load_lock);
	return ret;
}

/* NULL for an empty set: nothing to match */
static int engine_compile(const struct dpi_set *set, struct dpi_table **out,
			  struct dpi_stats *st)
{
	struct dpi_stats table_st;

	dpi_set_stats(set, st);
	*out = NULL;
	if (stats_total(st) == 0)
		return 0;
	*out = dpi_compile(set);
	if (*out == NULL)
		return -1;
	/* the set counted what was entered and skipped; the table its size */
	dpi_table_stats(*out, &table_st);
	st->table_bytes = table_st.table_bytes;
	return 0;
}

static void engine_publish(struct engine_tables *next)
{
	struct engine_tables *old = engine_active;

	next->generation = ++engine_generation;
	rcu_assign_pointer(engine_active, next);
	/* packets in flight finish with the old tables first */
	synchronize_rcu();
	if (old != NULL) {
		if (old->main != next->main)
			dpi_table_free(old->main);
		if (old->custom != next->custom)
			dpi_table_free(old->custom);
		kfree(old);
	}
}

void engine_load_end(int custom, __u32 seq)
{
	struct dpi_table *main_t = NULL, *custom_t = NULL;
	struct dpi_stats main_st, custom_st;
	struct engine_tables *next;
	const char *what = custom ? "custom" : "full";

	mutex_lock(&engine_load_lock);
	if (!engine_pending.active || engine_pending.custom_only != custom) {
		atomic_long_inc(&engine_stats.patterns_refused);
		printk("<4>" ENGINE_NAME ": %s load end without its begin ignored\n",
		       what);
		goto out;
	}
	next = kzalloc(sizeof(*next), GFP_KERNEL);
	if (next == NULL)
		goto fail;
	if (engine_compile(engine_pending.custom, &custom_t, &custom_st) != 0)
		goto fail_free;
	if (!custom &&
	    engine_compile(engine_pending.main, &main_t, &main_st) != 0)
		goto fail_free;
	next->custom = custom_t;
	if (custom) {
		next->main = engine_active != NULL ? engine_active->main : NULL;
		main_st = engine_main_stats;
	} else {
		next->main = main_t;
	}
	engine_pending_drop();
	engine_publish(next);
	engine_main_stats = main_st;
	engine_custom_stats = custom_st;
	atomic_long_inc(custom ? &engine_stats.custom_loads_done :
				 &engine_stats.loads_done);
	printk("<6>" ENGINE_NAME ": %s load (end seq %u) active: %u main and %u custom patterns, %u skipped, %llu bytes of tables\n",
	       what, seq, stats_total(&main_st), stats_total(&custom_st),
	       stats_skipped(&custom_st) + (custom ? 0 : stats_skipped(&main_st)),
	       (unsigned long long)(main_st.table_bytes +
				    custom_st.table_bytes));
	goto out;

fail_free:
	dpi_table_free(custom_t);
	dpi_table_free(main_t);
	kfree(next);
fail:
	atomic_long_inc(&engine_stats.compile_failures);
	printk("<3>" ENGINE_NAME ": %s load could not be compiled; the active library stays\n",
	       what);
	engine_pending_drop();
out:
	mutex_unlock(&engine_load_lock);
}

/* drops a load whose sender went quiet (from the periodic work) */
void engine_load_expire(void)
{
	mutex_lock(&engine_load_lock);
	if (engine_pending.active &&
	    time_after(jiffies, engine_pending.last +
				(unsigned long)load_timeout * HZ)) {
		atomic_long_inc(&engine_stats.loads_dropped);
		printk("<4>" ENGINE_NAME ": unfinished %s load dropped after %u s without a message; the active library stays\n",
		       engine_pending.custom_only ? "custom" : "full",
		       load_timeout);
		engine_pending_drop();
	}
	mutex_unlock(&engine_load_lock);
}

/* at unload, after every user of the tables is gone */
void engine_tables_release(void)
{
	struct engine_tables *old;

	mutex_lock(&engine_load_lock);
	engine_pending_drop();
	old = engine_active;
	rcu_assign_pointer(engine_active, NULL);
	synchronize_rcu();
	if (old != NULL) {
		dpi_table_free(old->main);
		dpi_table_free(old->custom);
		kfree(old);
	}
	mutex_unlock(&engine_load_lock);
}

/* ---- periodic work: idle loads, finished connections ------------------ */

static struct delayed_work engine_tick;

static void engine_tick_fn(struct work_struct *work)
{
	engine_load_expire();
	engine_flow_reap();
	schedule_delayed_work(&engine_tick, HZ);
}

/* ---- counters ----------------------------------------------------------- */

static void engine_show_kinds(struct seq_file *m, const char *name,
			      const struct dpi_stats *st)
{
	unsigned int k;

	seq_printf(m, "%s", name);
	for (k = 0; k < ARRAY_SIZE(st->patterns); k++)
		seq_printf(m, " %u", st->patterns[k]);
	seq_printf(m, "\n");
}

#define SHOW(name, field) \
	seq_printf(m, "%-24s %ld\n", name, atomic_long_read(&engine_stats.field))

static int engine_proc_show(struct seq_file *m, void *v)
{
	struct dpi_stats main_st, custom_st;
	unsigned int id;
	long n;

	mutex_lock(&engine_load_lock);
	main_st = engine_main_stats;
	custom_st = engine_custom_stats;
	mutex_unlock(&engine_load_lock);

	seq_printf(m, "# patterns per kind 0..10\n");
	engine_show_kinds(m, "patterns_main          ", &main_st);
	engine_show_kinds(m, "patterns_custom        ", &custom_st);
	seq_printf(m, "%-24s %llu\n", "table_bytes",
		   (unsigned long long)(main_st.table_bytes +
					custom_st.table_bytes));
	seq_printf(m, "%-24s %u\n", "patterns_skipped",
		   stats_skipped(&main_st) + stats_skipped(&custom_st));
	seq_printf(m, "%-24s %u\n", "patterns_over_limit",
		   main_st.skipped[DPI_SKIP_LIMIT] +
		   custom_st.skipped[DPI_SKIP_LIMIT]);
	seq_printf(m, "%-24s %u\n", "report_port", ACCESS_ONCE(engine_report_port));
	SHOW("loads", loads_done);
	SHOW("custom_loads", custom_loads_done);
	SHOW("loads_dropped", loads_dropped);
	SHOW("compile_failures", compile_failures);
	SHOW("patterns_refused", patterns_refused);
	SHOW("messages_refused", refused);
	SHOW("messages_malformed", malformed);
	SHOW("conns_inspected", conns_inspected);
	SHOW("conns_identified", conns_identified);
	SHOW("conns_given_up", conns_given_up);
	SHOW("conns_uninspected", conns_untracked);
	SHOW("conns_tracked", conns_tracked);
	SHOW("replay_packets", replay_packets);
	SHOW("reports_sent", reports_sent);
	SHOW("reports_lost", reports_lost);
	SHOW("mem_tables", mem_tables);
	SHOW("mem_flows", mem_flows);
	seq_printf(m, "%-24s %ld\n", "mem_total",
		   atomic_long_read(&engine_stats.mem_tables) +
		   atomic_long_read(&engine_stats.mem_flows));
	for (id = 0; id < ENGINE_APP_SLOTS; id++) {
		n = atomic_long_read(&engine_stats.identified_app[id]);
		if (n != 0)
			seq_printf(m, "app %u %ld\n", id, n);
	}
	n = atomic_long_read(&engine_stats.identified_other);
	if (n != 0)
		seq_printf(m, "app_other %ld\n", n);
	return 0;
}

static int engine_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, engine_proc_show, NULL);
}

static struct file_operations engine_proc_fops = {
	.owner		= THIS_MODULE,
	.open		= engine_proc_open,
	.read		= seq_read,
	.llseek		= seq_lseek,
	.release	= single_release,
};

/* ---- module ------------------------------------------------------------- */

static int __init engine_init(void)
{
	int err;

	if (proc_create(ENGINE_NAME, 0444, init_net.proc_net,
			&engine_proc_fops) == NULL)
		return -ENOMEM;
	err = engine_flow_init();
	if (err)
		goto remove_proc;
	err = engine_nl_init();
	if (err)
		goto flow_exit;
	INIT_DELAYED_WORK(&engine_tick, engine_tick_fn);
	schedule_delayed_work(&engine_tick, HZ);
	printk("<6>" ENGINE_NAME ": netlink protocol %d ready\n",
	       NETLINK_OSTREL_DIP);
	return 0;

flow_exit:
	engine_flow_exit();
remove_proc:
	remove_proc_entry(ENGINE_NAME, init_net.proc_net);
	return err;
}

static void __exit engine_exit(void)
{
	/* no new messages, no new packets, then nothing left running */
	engine_nl_exit();
	cancel_delayed_work_sync(&engine_tick);
	engine_flow_exit();
	engine_tables_release();
	remove_proc_entry(ENGINE_NAME, init_net.proc_net);
	printk("<6>" ENGINE_NAME ": unloaded, %ld bytes left in use\n",
	       atomic_long_read(&engine_stats.mem_tables) +
		       atomic_long_read(&engine_stats.mem_flows));
}

module_init(engine_init);
module_exit(engine_exit);
