/*
 * engine.h - the parts of the inspection engine module (dipengine) and
 * what they share.
 *
 *   engine_main.c   module entry, parameters, the pattern tables and their
 *                   replacement, allocators, counters (/proc/net/dipengine)
 *   engine_nl.c     netlink protocol 25: checks, loads, replay
 *   engine_flow.c   netfilter hooks and the per-connection inspection state
 *   engine_pkt.c    IP/TCP/UDP header reading for replayed packets (plain C,
 *                   also built and tested in user space)
 */
#ifndef DIPENGINE_ENGINE_H
#define DIPENGINE_ENGINE_H

#include <linux/types.h>
#include <linux/atomic.h>

#include "dpi_match.h"

#define ENGINE_NAME "dipengine"

/* the tables packets are matched against; replaced whole under RCU */
struct engine_tables {
	struct dpi_table *main;		/* kinds 0..5, 8..10; NULL: none */
	struct dpi_table *custom;	/* kinds 6, 7; NULL: none */
	unsigned int generation;
};

/* module parameters (engine_main.c) */
extern unsigned int inspect_pkts;
extern unsigned int max_conns;
extern unsigned int max_patterns;
extern unsigned int max_table_kb;
extern unsigned int load_timeout;
extern unsigned int replay_flows;

#define ENGINE_APP_SLOTS 4096	/* per-application counters: ids 0..4095 */

struct engine_counters {
	atomic_long_t compile_failures;
	atomic_long_t loads_done;
	atomic_long_t loads_dropped;
	atomic_long_t custom_loads_done;
	atomic_long_t patterns_refused;	/* pattern outside a load, wrong kind */
	atomic_long_t refused;		/* sender without CAP_NET_ADMIN */
	atomic_long_t malformed;	/* length or type wrong */
	atomic_long_t conns_inspected;
	atomic_long_t conns_identified;
	atomic_long_t conns_given_up;
	atomic_long_t conns_untracked;	/* tracked-connection cap reached */
	atomic_long_t conns_tracked;	/* state held right now */
	atomic_long_t replay_packets;
	atomic_long_t reports_sent;
	atomic_long_t reports_lost;
	atomic_long_t mem_tables;	/* bytes held by sets and tables */
	atomic_long_t mem_flows;	/* bytes held by connection state */
	atomic_long_t identified_app[ENGINE_APP_SLOTS];
	atomic_long_t identified_other;	/* ids above 4095 */
};

extern struct engine_counters engine_stats;
extern const struct dpi_alloc engine_alloc_sleep;	/* sets, tables */
extern const struct dpi_alloc engine_alloc_atomic;	/* packet path */

/* engine_main.c */
struct engine_tables *engine_tables_get(void);	/* under rcu_read_lock */
void engine_count_identified(__u32 appid);
void engine_load_begin(int custom, __u32 seq);
int engine_load_pattern(const void *msg, unsigned long len);
void engine_load_end(int custom, __u32 seq);
void engine_load_expire(void);
void engine_tables_release(void);

/* engine_nl.c */
extern __u32 engine_report_port;
int engine_nl_init(void);
void engine_nl_exit(void);

/* engine_flow.c */
int engine_flow_init(void);
void engine_flow_exit(void);
void engine_flow_reap(void);

/* engine_pkt.c */
#include "engine_pkt.h"

#endif /* DIPENGINE_ENGINE_H */
