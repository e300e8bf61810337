/*
 * Host stand-in: <linux/netfilter/x_tables.h> - match and target
 * registration with the parameter blocks of this kernel generation.
 *
 * The stand-in keeps the registered matches and targets in a table a test
 * can query and call through (kstub/host.h).
 */
#ifndef _X_TABLES_H
#define _X_TABLES_H

#include <linux/types.h>
#include <linux/netfilter.h>

/* The name arrays below are XT_FUNCTION_MAXNAMELEN - 1 = 29 bytes, so a name holds 28 characters
   plus its terminator. */
#define XT_FUNCTION_MAXNAMELEN	30
#define XT_TABLE_MAXNAMELEN	32

/* XT_CONTINUE is all ones as unsigned. XT_RETURN is -5, a negative value outside the verdicts 0 to
   5. */
#define XT_CONTINUE	0xFFFFFFFF
#define XT_RETURN	(-NF_REPEAT - 1)

/* Rounds up to a multiple of the alignment of u_int64_t. With an alignment of 8, XT_ALIGN(13) =
   (13 + 7) & ~7 = 16, while XT_ALIGN(16) stays 16. */
#define XT_ALIGN(s)	(((s) + (__alignof__(u_int64_t) - 1)) & \
			 ~(__alignof__(u_int64_t) - 1))

struct sk_buff;
struct net_device;
struct module;
struct xt_match;
struct xt_target;

/* Passed to each match call. matchinfo points at the rule's private data, and hotdrop lets the
   match ask for the packet to be dropped. */
struct xt_match_param {
	const struct net_device *in, *out;
	const struct xt_match *match;
	const void *matchinfo;
	int fragoff;
	unsigned int thoff;
	bool *hotdrop;
	u_int8_t family;
};

/* Passed to checkentry when a rule is added. matchinfo is writable here, and hook_mask is a bit
   mask of the hooks the rule can run in. */
struct xt_mtchk_param {
	const char *table;
	const void *entryinfo;
	const struct xt_match *match;
	void *matchinfo;
	unsigned int hook_mask;
	u_int8_t family;
};

struct xt_mtdtor_param {
	const struct xt_match *match;
	void *matchinfo;
	u_int8_t family;
};

struct xt_target_param {
	const struct net_device *in, *out;
	unsigned int hooknum;
	const struct xt_target *target;
	const void *targinfo;
	u_int8_t family;
};

struct xt_tgchk_param {
	const char *table;
	const void *entryinfo;
	const struct xt_target *target;
	void *targinfo;
	unsigned int hook_mask;
	u_int8_t family;
};

struct xt_tgdtor_param {
	const struct xt_target *target;
	void *targinfo;
	u_int8_t family;
};

/* name is a const array, so it can only be set in an initializer. matchsize is the byte size of
   the matchinfo this match expects. */
struct xt_match {
	struct list_head list;
	const char name[XT_FUNCTION_MAXNAMELEN - 1];
	u_int8_t revision;
	bool (*match)(const struct sk_buff *skb, const struct xt_match_param *);
	bool (*checkentry)(const struct xt_mtchk_param *);
	void (*destroy)(const struct xt_mtdtor_param *);
	struct module *me;
	const char *table;
	unsigned int matchsize;
	unsigned int compatsize;
	unsigned int hooks;
	unsigned short proto;
	unsigned short family;
};

/* Fields are not in the same order as xt_match (revision comes last here), so initializers should
   name their fields rather than rely on position. */
struct xt_target {
	struct list_head list;
	const char name[XT_FUNCTION_MAXNAMELEN - 1];
	unsigned int (*target)(struct sk_buff *skb, const struct xt_target_param *);
	bool (*checkentry)(const struct xt_tgchk_param *);
	void (*destroy)(const struct xt_tgdtor_param *);
	struct module *me;
	const char *table;
	unsigned int targetsize;
	unsigned int compatsize;
	unsigned int hooks;
	unsigned short proto;
	unsigned short family;
	u_int8_t revision;
};

KSTUB_BEGIN_DECLS

int xt_register_match(struct xt_match *match);
void xt_unregister_match(struct xt_match *match);
/* The plural forms take an array of n entries. */
int xt_register_matches(struct xt_match *match, unsigned int n);
void xt_unregister_matches(struct xt_match *match, unsigned int n);
int xt_register_target(struct xt_target *target);
void xt_unregister_target(struct xt_target *target);
int xt_register_targets(struct xt_target *target, unsigned int n);
void xt_unregister_targets(struct xt_target *target, unsigned int n);

KSTUB_END_DECLS

#endif /* _X_TABLES_H */
