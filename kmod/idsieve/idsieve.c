/*
 * idsieve - xtables match "appid".
 *
 * Selects packets by the application id the inspection engine stored on
 * their connection. A set-mode rule matches when that id is in its set and
 * then ties the connection to its row; a policy-mode rule matches the
 * connections tied to its row while their application stays the same.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/skbuff.h>
#include <linux/netfilter.h>
#include <linux/netfilter/x_tables.h>
#include <net/netfilter/nf_conntrack.h>

#include <conn_app.h>
#include <xt_appid.h>

#include "appid_rule.h"

MODULE_DESCRIPTION("Xtables appid match module");
MODULE_LICENSE("GPL");
MODULE_ALIAS("ipt_appid");

static bool appid_mt(const struct sk_buff *skb, const struct xt_match_param *par)
{
	const struct appid_info *info = par->matchinfo;
	enum ip_conntrack_info ctinfo;
	enum appid_outcome outcome;
	struct conn_app_fields *app;
	struct nf_conn *ct;
	u32 appid = 0;

	ct = nf_ct_get(skb, &ctinfo);
	if (ct == NULL || info == NULL)
		return false;
	app = nf_ct_app_fields(ct);
	if (app == NULL)	/* entry without application fields */
		return false;

	outcome = appid_rule_eval(info, app, &appid);
	switch (outcome) {
	case APPID_POLICY_MATCH:
	case APPID_POLICY_MISS:
		printk("<6>matching packet connection appid (%d) with policy (%d) resolved appid (%d) at current policy (%d) \n",
		       app->conn_appid, app->resolved_policy,
		       app->resolved_appid, info->row_id);
		break;
	case APPID_SET_MATCH:
		printk("<6>Packet Appid= %d Matched with row Id = %d \n",
		       appid, info->row_id);
		break;
	case APPID_SET_MISS:
		printk("<6>Packet Appid= %d Not Matched with row Id = %d \n",
		       appid, info->row_id);
		break;
	default:
		break;
	}
	return outcome == APPID_POLICY_MATCH || outcome == APPID_SET_MATCH;
}

static struct xt_match appid_mt_reg = {
	.name		= "appid",
	.revision	= 0,
	.family		= NFPROTO_UNSPEC,
	.match		= appid_mt,
	.matchsize	= sizeof(struct appid_info),
	.me		= THIS_MODULE,
};

static int __init appid_mt_init(void)
{
	return xt_register_match(&appid_mt_reg);
}

static void __exit appid_mt_exit(void)
{
	xt_unregister_match(&appid_mt_reg);
}

module_init(appid_mt_init);
module_exit(appid_mt_exit);
