/*
 * xt_SITECATEGORY.c - xtables target "SITECATEGORY".
 *
 * Reads the site a request asks for (HTTP Host header, TLS server name or
 * DNS question: site_name.c, over the packet's contiguous bytes), has
 * catlookup put it in a category, decides from the rule's per-category
 * settings and answers a blocked web request with a forged redirect or
 * reset (sitecategory_reply.c) before dropping it.
 *
 * Each packet is judged on its own; nothing is kept between packets. The
 * per-packet buffers live on the stack of one mode function at a time, and
 * the reply senders run after those frames are gone.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/if_ether.h>
#include <linux/netfilter.h>
#include <linux/netfilter/x_tables.h>

#include "xt_SITECATEGORY.h"
#include "sitecategory.h"
#include "site_name.h"

MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("SITECATEGORY nf target extension module");
MODULE_DESCRIPTION("iptables SITECATEGORY module");

#define SITECATEGORY_LINE_MAX	1024	/* log line buffer, with its zero */
#define SITECATEGORY_USER_MAX	33

/* Outcome of a mode function, acted on by sitecategory_tg. */
enum sitecategory_outcome {
	SC_ACCEPT,
	SC_DROP,
	SC_BLOCK,
};

enum sitecategory_decision {
	SC_FAILED,
	SC_ALLOWED,
	SC_BLOCKED,
};

const struct sitecategory_name sitecategory_names[SITECATEGORY_NAME_ROWS] = {
	{ 0, "Non-Managed" },
	{ 1, "Adult Content" },
	{ 2, "News" },
	{ 3, "Job Search" },
	{ 4, "Gambling" },
	{ 5, "Travel/Tourism" },
	{ 6, "Shopping" },
	{ 7, "Entertainment" },
	{ 8, "Chatrooms" },
	{ 9, "Dating Sites" },
	{ 10, "Game Sites" },
	{ 11, "Investment Sites" },
	{ 12, "E-Banking" },
	{ 13, "Crime/Terrorism" },
	{ 14, "Personal Beliefs/Cults" },
	{ 15, "Politics" },
	{ 16, "Sports" },
	{ 17, "www-Email Sites" },
	{ 18, "Violence/Undesirable" },
	{ 19, "Malicious" },
	{ 20, "Search Sites" },
	{ 21, "Health Sites" },
	{ 22, "Clubs and Societies" },
	{ 23, "Music Downloads" },
	{ 24, "Business Oriented" },
	{ 25, "Government Blocking List" },
	{ 26, "Educational" },
	{ 27, "Advertising" },
	{ 28, "Drugs/Alcohol" },
	{ 29, "Computing/IT" },
	{ 30, "Swimsuit/Lingerie/Models" },
	{ 31, "Spam" },
	{ 32, "Reserved" },
};

/* catlookup may answer indexes the table has no row for: they get no name. */
static const char *sitecategory_category_name(int index)
{
	if (index < 0 || index >= SITECATEGORY_NAME_ROWS)
		return "";
	return sitecategory_names[index].name;
}

char *sitecategory_find_header(const char *haystack, const char *needle,
			       int len, int *offset)
{
	int pos;

	if (haystack == NULL || needle == NULL)
		return NULL;
	pos = site_find((const unsigned char *)haystack, len, needle,
			strlen(needle));
	if (pos < 0)
		return NULL;
	if (offset)
		*offset = pos;
	return (char *)haystack + pos;
}

int sitecategory_log(struct sk_buff *skb, const char *site, int index,
		     int action)
{
	char line[SITECATEGORY_LINE_MAX];
	char user[SITECATEGORY_USER_MAX];
	unsigned char mac[ETH_ALEN];
	const struct iphdr *iph = ip_hdr(skb);
	const unsigned char *src = (const unsigned char *)&iph->saddr;
	const unsigned char *mh = skb_mac_header(skb);
	const char *verdict = action == SITECATEGORY_ACTION_ALLOW ?
		"allowed" : "blocked";

	memset(user, 0, sizeof(user));
	memset(line, 0, sizeof(line));
	memset(mac, 0, sizeof(mac));
	wcfGetUser(user, iph->saddr);
	user[sizeof(user) - 1] = '\0';

	/* Only a link-layer header that lies inside the buffer, in front of
	 * the network header, has a source address worth reading. */
	if (mh != NULL && mh >= skb->head &&
	    mh + ETH_HLEN <= skb_network_header(skb))
		memcpy(mac, mh + ETH_ALEN, ETH_ALEN);

	if (user[0] != '\0')
		snprintf(line, sizeof(line),
			 "Request from %s[IP:%u.%u.%u.%u & mac:%02x:%02x:%02x:%02x:%02x:%02x] to access %s is %s under '%s' category",
			 user, src[0], src[1], src[2], src[3],
			 mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
			 site, verdict, sitecategory_category_name(index));
	else
		snprintf(line, sizeof(line),
			 "Request from [IP:%u.%u.%u.%u & mac:%02x:%02x:%02x:%02x:%02x:%02x] to access %s is %s under '%s' category",
			 src[0], src[1], src[2], src[3],
			 mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
			 site, verdict, sitecategory_category_name(index));
	printk("%s\n", line);
	return 0;
}

static int sitecategory_decide(const struct sitecategory_info *info,
			       int index)
{
	int d;

	if (index < 0)
		return SC_FAILED;
	/* an index without a slot is never blocked by the rule */
	if (index < SITECATEGORY_SLOTS && info->blocked[index] != 0)
		d = SC_BLOCKED;
	else
		d = SC_ALLOWED;
	if (info->pass_and_flag != 0 && d == SC_BLOCKED) {
		qv_wcf_update = 1;
		d = SC_ALLOWED;
	}
	if (index == SITECATEGORY_NON_MANAGED && d == SC_ALLOWED &&
	    info->block_non_managed == 1)
		d = SC_BLOCKED;
	return d;
}

/*
 * Locates the TCP payload of a request. Packets whose data is not all in
 * the linear area are made contiguous first; every length is held against
 * what the packet really carries. Returns the payload length (negative
 * when the headers do not fit or contradict each other).
 */
static int sitecategory_tcp_payload(struct sk_buff *skb,
				    const unsigned char **payload)
{
	const struct iphdr *iph;
	const struct tcphdr *th;
	unsigned int iphl, thl, held;
	int len;

	if (skb_is_nonlinear(skb) && skb_linearize(skb) != 0)
		return -1;
	iph = ip_hdr(skb);
	held = skb_tail_pointer(skb) - skb_network_header(skb);
	if (held < sizeof(struct iphdr))
		return -1;
	iphl = iph->ihl * 4;
	if (iphl < sizeof(struct iphdr) || held < iphl + sizeof(struct tcphdr))
		return -1;
	th = (const struct tcphdr *)((const unsigned char *)iph + iphl);
	thl = th->doff * 4;
	if (thl < sizeof(struct tcphdr) || held < iphl + thl)
		return -1;
	len = (int)ntohs(iph->tot_len) - (int)iphl - (int)thl;
	if (len > (int)(held - iphl - thl))
		len = held - iphl - thl;
	*payload = (const unsigned char *)th + thl;
	return len;
}

static noinline int sitecategory_http(struct sk_buff *skb,
				      const struct sitecategory_info *info)
{
	char host[SITE_HOST_MAX + 1];
	const unsigned char *p = NULL;
	int logs = qv_sc_logs;
	int plen, index, d;

	plen = sitecategory_tcp_payload(skb, &p);
	if (!site_http_host(p, plen, host))
		return SC_ACCEPT;

	index = mapUrlToCategory(host, SITECATEGORY_KIND_WEB);
	d = sitecategory_decide(info, index);
	if (d == SC_FAILED)
		return SC_DROP;
	if (d == SC_ALLOWED) {
		if (!(logs & SITECATEGORY_LOG_ALLOWED))
			return SC_ACCEPT;
		/* the Referer is read only while allowed requests are logged */
		if (site_http_referrer_is_host(p, plen, host))
			return SC_ACCEPT;
		sitecategory_log(skb, host, index, SITECATEGORY_ACTION_ALLOW);
		return SC_ACCEPT;
	}
	if (logs & SITECATEGORY_LOG_BLOCKED)
		sitecategory_log(skb, host, index, SITECATEGORY_ACTION_BLOCK);
	return SC_BLOCK;
}

static noinline int sitecategory_tls(struct sk_buff *skb,
				     const struct sitecategory_info *info)
{
	char name[SITE_SNI_SIZE];
	const unsigned char *p = NULL;
	int logs = qv_sc_logs;
	int plen, index, d;

	plen = sitecategory_tcp_payload(skb, &p);
	if (!site_tls_server_name(p, plen, name))
		return SC_ACCEPT;

	index = mapUrlToCategory(name, SITECATEGORY_KIND_WEB);
	d = sitecategory_decide(info, index);
	if (d == SC_FAILED)
		return SC_DROP;
	if (d == SC_ALLOWED) {
		if (logs & SITECATEGORY_LOG_ALLOWED)
			sitecategory_log(skb, name, index,
					 SITECATEGORY_ACTION_ALLOW);
		return SC_ACCEPT;
	}
	if (logs & SITECATEGORY_LOG_BLOCKED)
		sitecategory_log(skb, name, index, SITECATEGORY_ACTION_BLOCK);
	return SC_BLOCK;
}

/* DNS mode only tells catlookup which names are asked for. */
static noinline void sitecategory_dns(struct sk_buff *skb)
{
	char name[SITE_DNS_SIZE];
	const struct iphdr *iph;
	unsigned int iphl, held;
	int n;

	if (skb_is_nonlinear(skb) && skb_linearize(skb) != 0)
		return;
	iph = ip_hdr(skb);
	held = skb_tail_pointer(skb) - skb_network_header(skb);
	if (held < sizeof(struct iphdr))
		return;
	iphl = iph->ihl * 4;
	if (iphl < sizeof(struct iphdr) || held < iphl + 8)
		return;
	/* a UDP header is assumed; the message is what follows it */
	n = (int)skb->len - (int)iphl - 8;
	if (n > (int)(held - iphl - 8))
		n = held - iphl - 8;
	if (site_dns_query_name((const unsigned char *)iph + iphl + 8, n, name))
		mapUrlToCategory(name, SITECATEGORY_KIND_DNS);
}

static unsigned int sitecategory_tg(struct sk_buff *skb,
				    const struct xt_target_param *par)
{
	const struct sitecategory_info *info = par->targinfo;

	if (ip_hdr(skb) == NULL || info == NULL)
		return NF_DROP;

	if (info->dns_mode != 0) {
		sitecategory_dns(skb);
		return XT_CONTINUE;
	}
	if (info->https_mode != 0) {
		switch (sitecategory_tls(skb, info)) {
		case SC_ACCEPT:
			return NF_ACCEPT;
		case SC_BLOCK:
			sitecategory_send_reset(skb, par->hooknum);
			return NF_DROP;
		default:
			return NF_DROP;
		}
	}
	switch (sitecategory_http(skb, info)) {
	case SC_ACCEPT:
		return NF_ACCEPT;
	case SC_BLOCK:
		sitecategory_send_redirect(skb, par->hooknum,
					   SITECATEGORY_PAGE_BLOCKED);
		return NF_DROP;
	default:
		return NF_DROP;
	}
}

static bool sitecategory_checkentry(const struct xt_tgchk_param *par)
{
	return true;
}

static struct xt_target sitecategory_tg_reg __read_mostly = {
	.name		= "SITECATEGORY",
	.revision	= 0,
	.family		= NFPROTO_IPV4,
	.target		= sitecategory_tg,
	.targetsize	= sizeof(struct sitecategory_info),
	.checkentry	= sitecategory_checkentry,
	.me		= THIS_MODULE,
};

static int __init sitecategory_tg_init(void)
{
	return xt_register_target(&sitecategory_tg_reg);
}

static void __exit sitecategory_tg_exit(void)
{
	xt_unregister_target(&sitecategory_tg_reg);
}

module_init(sitecategory_tg_init);
module_exit(sitecategory_tg_exit);
