/*
 * dipengine - test stand-in of the inspection engine's kernel side, as far
 * as the "appid" match relies on it on a stock kernel: it keeps connection
 * tracking and the labels extension on in the initial namespace, and
 * stamps every new IPv4 connection with the application id given by the
 * module parameter "appid" (0: none recognised), so that rules using the
 * match can be tried on a real kernel. No patterns, no netlink.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_labels.h>

#include <conn_app.h>

static unsigned int appid;
module_param(appid, uint, 0644);
MODULE_PARM_DESC(appid, "application id given to each new connection");

static unsigned int dipengine_stamp(void *priv, struct sk_buff *skb,
				    const struct nf_hook_state *state)
{
	enum ip_conntrack_info ctinfo;
	struct nf_conn_labels *labels;
	struct conn_app_fields *app;
	struct nf_conn *ct = nf_ct_get(skb, &ctinfo);

	if (ct == NULL || ctinfo != IP_CT_NEW)
		return NF_ACCEPT;
	labels = nf_ct_labels_find(ct);
	if (labels == NULL)
		return NF_ACCEPT;
	/* the fields' home on a stock kernel: include/conn_app.h */
	app = (struct conn_app_fields *)labels->bits;
	if (app->conn_appid == 0)
		WRITE_ONCE(app->conn_appid, READ_ONCE(appid));
	return NF_ACCEPT;
}

static const struct nf_hook_ops dipengine_ops[] = {
	{
		.hook		= dipengine_stamp,
		.pf		= NFPROTO_IPV4,
		.hooknum	= NF_INET_PRE_ROUTING,
		.priority	= NF_IP_PRI_CONNTRACK + 1,
	},
	{
		.hook		= dipengine_stamp,
		.pf		= NFPROTO_IPV4,
		.hooknum	= NF_INET_LOCAL_OUT,
		.priority	= NF_IP_PRI_CONNTRACK + 1,
	},
};

static int __init dipengine_init(void)
{
	int err;

	BUILD_BUG_ON(sizeof(struct conn_app_fields) >
		     sizeof(((struct nf_conn_labels *)0)->bits));
	err = nf_ct_netns_get(&init_net, NFPROTO_IPV4);
	if (err)
		return err;
	err = nf_connlabels_get(&init_net, CONN_APP_LABEL_BITS - 1);
	if (err)
		goto put_netns;
	err = nf_register_net_hooks(&init_net, dipengine_ops,
				    ARRAY_SIZE(dipengine_ops));
	if (err)
		goto put_labels;
	return 0;

put_labels:
	nf_connlabels_put(&init_net);
put_netns:
	nf_ct_netns_put(&init_net, NFPROTO_IPV4);
	return err;
}

static void __exit dipengine_exit(void)
{
	nf_unregister_net_hooks(&init_net, dipengine_ops,
				ARRAY_SIZE(dipengine_ops));
	nf_connlabels_put(&init_net);
	nf_ct_netns_put(&init_net, NFPROTO_IPV4);
}

module_init(dipengine_init);
module_exit(dipengine_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test stand-in of the inspection engine's connection stamp");
