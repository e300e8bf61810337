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

MODULE_DESCRIPTION("Xtables appid match module");
MODULE_LICENSE("GPL");
MODULE_ALIAS("ipt_appid");

static bool appid_mt(const struct sk_buff *skb, const struct xt_match_param *par)
{
	const struct appid_info *info = par->matchinfo;
	enum ip_conntrack_info ctinfo;
	struct conn_app_fields *app;
	struct nf_conn *ct;
	u32 appid;

	ct = nf_ct_get(skb, &ctinfo);
	if (ct == NULL || info == NULL || info->row_id == 0)
		return false;
	app = nf_ct_app_fields(ct);
	if (app == NULL)	/* entry without application fields */
		return false;

	if (info->mode == APPID_MODE_POLICY) {
		if (app->conn_appid == 0 || app->resolved_appid == 0 ||
		    app->resolved_policy == 0)
			return false;
		printk("<6>matching packet connection appid (%d) with policy (%d) resolved appid (%d) at current policy (%d) \n",
		       app->conn_appid, app->resolved_policy,
		       app->resolved_appid, info->row_id);
		return app->conn_appid == app->resolved_appid &&
		       (u32)info->row_id == app->resolved_policy;
	}

	appid = app->conn_appid;
	if (appid == 0 || (appid - 1) / 32 > APPID_SET_WORDS - 1)
		return false;

	if (info->app_set[(appid - 1) / 32] & (1U << ((appid - 1) % 32))) {
		/* policy first: a policy-mode reader keys on the row */
		app->resolved_policy = info->row_id;
		app->resolved_appid = appid;
		printk("<6>Packet Appid= %d Matched with row Id = %d \n",
		       appid, info->row_id);
		return true;
	}
	printk("<6>Packet Appid= %d Not Matched with row Id = %d \n",
	       appid, info->row_id);
	return false;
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
