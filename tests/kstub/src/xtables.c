/* xtables match/target registry a test can query and call through. */
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/netfilter/x_tables.h>
#include <linux/bottom_half.h>
#include <kstub/host.h>

#include "kstub_internal.h"

/* Both registries are fixed arrays of MAX_XT slots; a null slot is free, and a full array makes
   registration fail with -ENOMEM. */
#define MAX_XT	32

static struct xt_match *matches[MAX_XT];
static struct xt_target *targets[MAX_XT];

int xt_register_match(struct xt_match *match)
{
	/* An injected fault returns its code before any slot is taken, so the registry stays as it
	   was. */
	int ret = kstub_fault_check(KSTUB_FAULT_XT_REGISTER_MATCH);
	int i;

	if (ret)
		return ret;
	/* Takes the first free slot, so freed slots are reused; the same pointer is not looked for
	   first and can fill two slots. */
	for (i = 0; i < MAX_XT; i++) {
		if (!matches[i]) {
			matches[i] = match;
			return 0;
		}
	}
	return -ENOMEM;
}

void xt_unregister_match(struct xt_match *match)
{
	int i;

	for (i = 0; i < MAX_XT; i++) {
		/* Clears only the first slot holding this pointer; an unknown pointer only warns. */
		if (matches[i] == match) {
			matches[i] = (struct xt_match *)0;
			return;
		}
	}
	kstub_warn("xt_unregister_match of a match that is not registered");
}

int xt_register_matches(struct xt_match *match, unsigned int n)
{
	unsigned int i;
	int err;

	for (i = 0; i < n; i++) {
		err = xt_register_match(&match[i]);
		if (err) {
			/* Undoes only the i entries already added, last first: with n = 3 failing at i = 2,
			   entries 1 then 0 are unregistered. */
			while (i-- > 0)
				xt_unregister_match(&match[i]);
			return err;
		}
	}
	return 0;
}

void xt_unregister_matches(struct xt_match *match, unsigned int n)
{
	/* Unregisters from the last element back to the first. */
	while (n-- > 0)
		xt_unregister_match(&match[n]);
}

int xt_register_target(struct xt_target *target)
{
	int ret = kstub_fault_check(KSTUB_FAULT_XT_REGISTER_TARGET);
	int i;

	if (ret)
		return ret;
	/* Same slot rules as the match registry. */
	for (i = 0; i < MAX_XT; i++) {
		if (!targets[i]) {
			targets[i] = target;
			return 0;
		}
	}
	return -ENOMEM;
}

void xt_unregister_target(struct xt_target *target)
{
	int i;

	for (i = 0; i < MAX_XT; i++) {
		if (targets[i] == target) {
			targets[i] = (struct xt_target *)0;
			return;
		}
	}
	kstub_warn("xt_unregister_target of a target that is not registered");
}

int xt_register_targets(struct xt_target *target, unsigned int n)
{
	unsigned int i;
	int err;

	for (i = 0; i < n; i++) {
		err = xt_register_target(&target[i]);
		if (err) {
			/* Rolls back the targets already registered, newest first, before passing the error
			   on. */
			while (i-- > 0)
				xt_unregister_target(&target[i]);
			return err;
		}
	}
	return 0;
}

void xt_unregister_targets(struct xt_target *target, unsigned int n)
{
	while (n-- > 0)
		xt_unregister_target(&target[n]);
}

/* Family NFPROTO_UNSPEC entries serve every family, as in the kernel. */
static int family_fits(unsigned short registered, unsigned int wanted)
{
	return registered == NFPROTO_UNSPEC || registered == wanted;
}

static struct xt_match *find_match(const char *name, unsigned int family)
{
	int i;

	/* Returns the first slot in array order whose name and family fit, so when an
	   unspecified-family entry and a family-specific one share a name, the earlier slot wins. */
	for (i = 0; i < MAX_XT; i++)
		if (matches[i] && strcmp(matches[i]->name, name) == 0 &&
		    family_fits(matches[i]->family, family))
			return matches[i];
	return (struct xt_match *)0;
}

static struct xt_target *find_target(const char *name, unsigned int family)
{
	int i;

	for (i = 0; i < MAX_XT; i++)
		if (targets[i] && strcmp(targets[i]->name, name) == 0 &&
		    family_fits(targets[i]->family, family))
			return targets[i];
	return (struct xt_target *)0;
}

int kstub_xt_match_count(const char *name)
{
	int i, n = 0;

	/* Counts by name alone across all families, so duplicates and per-family variants each add
	   one. */
	for (i = 0; i < MAX_XT; i++)
		if (matches[i] && strcmp(matches[i]->name, name) == 0)
			n++;
	return n;
}

int kstub_xt_target_count(const char *name)
{
	int i, n = 0;

	for (i = 0; i < MAX_XT; i++)
		if (targets[i] && strcmp(targets[i]->name, name) == 0)
			n++;
	return n;
}

int kstub_xt_match_info(const char *name, struct kstub_xt_info *out)
{
	int i;
	const struct xt_match *m;

	/* Describes the first entry of that name whatever its family; out is left untouched when none
	   is found, and out->name points into the registered struct. */
	for (i = 0; i < MAX_XT; i++) {
		m = matches[i];
		if (!m || strcmp(m->name, name) != 0)
			continue;
		out->name = m->name;
		out->revision = m->revision;
		out->family = m->family;
		out->size = m->matchsize;
		out->table = m->table;
		out->hooks = m->hooks;
		out->proto = m->proto;
		/* The has_ and owned_by_module fields record only whether each pointer is set. */
		out->has_fn = m->match != 0;
		out->has_checkentry = m->checkentry != 0;
		out->has_destroy = m->destroy != 0;
		out->owned_by_module = m->me != 0;
		return 0;
	}
	return -1;
}

int kstub_xt_target_info(const char *name, struct kstub_xt_info *out)
{
	int i;
	const struct xt_target *t;

	for (i = 0; i < MAX_XT; i++) {
		t = targets[i];
		if (!t || strcmp(t->name, name) != 0)
			continue;
		out->name = t->name;
		out->revision = t->revision;
		out->family = t->family;
		out->size = t->targetsize;
		out->table = t->table;
		out->hooks = t->hooks;
		out->proto = t->proto;
		out->has_fn = t->target != 0;
		out->has_checkentry = t->checkentry != 0;
		out->has_destroy = t->destroy != 0;
		out->owned_by_module = t->me != 0;
		return 0;
	}
	return -1;
}

int kstub_xt_match_call(const char *name, unsigned int family,
			const struct sk_buff *skb, const void *matchinfo,
			int *hotdrop)
{
	struct xt_match *m = find_match(name, family);
	struct xt_match_param par;
	bool drop = false;
	bool ret;

	/* A missing entry and an entry without a match function both give -1, apart from the 0 and 1
	   results. */
	if (!m || !m->match)
		return -1;
	/* Zeroed so every parameter not set below reads as zero in the match function. */
	memset(&par, 0, sizeof(par));
	par.match = m;
	par.matchinfo = matchinfo;
	par.hotdrop = &drop;
	par.family = (u_int8_t)family;
	/* ip_tables runs every rule with bottom halves disabled */
	local_bh_disable();
	ret = m->match(skb, &par);
	local_bh_enable();
	/* hotdrop is optional; the local flag gives the match somewhere to write through par.hotdrop
	   even when the caller passes null. */
	if (hotdrop)
		*hotdrop = drop;
	return ret ? 1 : 0;
}

long kstub_xt_target_call(const char *name, unsigned int family,
			  struct sk_buff *skb, const void *targinfo,
			  unsigned int hooknum)
{
	struct xt_target *t = find_target(name, family);
	struct xt_target_param par;
	unsigned int verdict;

	/* Gives KSTUB_XT_NO_TARGET when no target or target function is found; otherwise the unsigned
	   verdict is widened to long. */
	if (!t || !t->target)
		return KSTUB_XT_NO_TARGET;
	memset(&par, 0, sizeof(par));
	par.hooknum = hooknum;
	par.target = t;
	par.targinfo = targinfo;
	par.family = (u_int8_t)family;
	local_bh_disable();
	verdict = t->target(skb, &par);
	local_bh_enable();
	return (long)verdict;
}

static int kstub_xt_leftovers(struct kstub_buf *b)
{
	int i, n = 0;

	/* Writes one line per occupied match or target slot and returns how many it wrote, zero when
	   everything was unregistered. */
	for (i = 0; i < MAX_XT; i++) {
		if (matches[i]) {
			kstub_buf_printf(b, "match \"%s\" still registered\n",
					 matches[i]->name);
			n++;
		}
		if (targets[i]) {
			kstub_buf_printf(b, "target \"%s\" still registered\n",
					 targets[i]->name);
			n++;
		}
	}
	return n;
}

KSTUB_PART(xtables, NULL, kstub_xt_leftovers)
