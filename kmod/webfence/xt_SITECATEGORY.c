/*
 * xt_SITECATEGORY.c - xtables target "SITECATEGORY".
 *
 * Reads the site a request asks for (HTTP Host header, TLS server name or
 * DNS question: site_name.c, over the packet's contiguous bytes), has
 * catlookup put it in a category, decides from the rule's per-category
 * settings and answers a blocked web request with a forged redirect or
 * reset (sitecategory_reply.c) before dropping it.
 *
 * Each packet is judged on its own; nothing is kept between packets.
 *
 * The per-packet name and log line buffers (1 KiB each) are per-CPU
 * scratch, not stack: the router's ARM kernel runs targets in softirq
 * context on 8 KiB stacks and warns at 1 KiB frames. The scratch is one
 * kmalloc'd slot per possible CPU, indexed by smp_processor_id(), since
 * the kernel's per-CPU allocator is exported to GPL modules only. A CPU's
 * slot is never entered twice at once:
 *  - ip_tables runs every rule of every hook with bottom halves disabled
 *    (2.6.31: xt_info_rdlock_bh; 6.1: local_bh_disable in ipt_do_table),
 *    also for OUTPUT in process context, so no softirq and no other
 *    packet can run this target on the same CPU meanwhile, and the task
 *    cannot move to another CPU. Hard interrupts never run netfilter.
 *  - The scratch is used only inside sitecategory_http/_tls/_dns and
 *    sitecategory_log. Nothing they call sends a packet (catlookup's
 *    lookups, printk; netconsole transmits past netfilter), and the reply
 *    senders, whose packets pass LOCAL_OUT and may meet this target
 *    again, run after the mode function has returned.
 * The slots are allocated before the target is registered and freed
 * after it is unregistered; the rules that use the target hold the module,
 * and ip_tables waits for packets in the old table when it replaces it.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/if_ether.h>
#include <linux/netfilter.h>
#include <linux/netfilter/x_tables.h>
#include <linux/slab.h>
#include <linux/smp.h>

#include "xt_SITECATEGORY.h"
#include "sitecategory.h"
#include "site_name.h"

MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("SITECATEGORY nf target extension module");
MODULE_DESCRIPTION("iptables SITECATEGORY module");

#define SITECATEGORY_LINE_MAX	1024	/* log line buffer, with its zero */
#define SITECATEGORY_USER_MAX	33
#define SITECATEGORY_NAME_MAX	1025	/* the largest name buffer below */

struct sitecategory_scratch {
	char name[SITECATEGORY_NAME_MAX];
	char line[SITECATEGORY_LINE_MAX];
};

static struct sitecategory_scratch *sitecategory_scratch;	/* one a CPU */

/* Caller has bottom halves disabled (see the top of this file). */
static struct sitecategory_scratch *sitecategory_scratch_here(void)
{
	return &sitecategory_scratch[smp_processor_id()];
}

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
	char *line = sitecategory_scratch_here()->line;
	char user[SITECATEGORY_USER_MAX];
	unsigned char mac[ETH_ALEN];
	const struct iphdr *iph = ip_hdr(skb);
	const unsigned char *src = (const unsigned char *)&iph->saddr;
	const unsigned char *mh = skb_mac_header(skb);
	const char *verdict = action == SITECATEGORY_ACTION_ALLOW ?
		"allowed" : "blocked";

	memset(user, 0, sizeof(user));
	memset(line, 0, SITECATEGORY_LINE_MAX);
	memset(mac, 0, sizeof(mac));
	wcfGetUser(user, iph->saddr);
	user[sizeof(user) - 1] = '\0';

	/* Only a link-layer header that lies inside the buffer, in front of
	 * the network header, has a source address worth reading. */
	if (mh != NULL && mh >= skb->head &&
	    mh + ETH_HLEN <= skb_network_header(skb))
		memcpy(mac, mh + ETH_ALEN, ETH_ALEN);

	if (user[0] != '\0')
		snprintf(line, SITECATEGORY_LINE_MAX,
			 "Request from %s[IP:%u.%u.%u.%u & mac:%02x:%02x:%02x:%02x:%02x:%02x] to access %s is %s under '%s' category",
			 user, src[0], src[1], src[2], src[3],
			 mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
			 site, verdict, sitecategory_category_name(index));
	else
		snprintf(line, SITECATEGORY_LINE_MAX,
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
	char *host = sitecategory_scratch_here()->name;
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
	char *name = sitecategory_scratch_here()->name;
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
	char *name = sitecategory_scratch_here()->name;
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
	int err;

	/* the parsers fill the name buffer up to their own sizes */
	BUILD_BUG_ON(SITECATEGORY_NAME_MAX < SITE_HOST_MAX + 1 ||
		     SITECATEGORY_NAME_MAX < SITE_SNI_SIZE ||
		     SITECATEGORY_NAME_MAX < SITE_DNS_SIZE);
	sitecategory_scratch = kcalloc(nr_cpu_ids, sizeof(*sitecategory_scratch),
				       GFP_KERNEL);
	if (sitecategory_scratch == NULL)
		return -ENOMEM;
	err = xt_register_target(&sitecategory_tg_reg);
	if (err)
		goto free_scratch;
	return 0;

free_scratch:
	kfree(sitecategory_scratch);
	sitecategory_scratch = NULL;
	return err;
}

static void __exit sitecategory_tg_exit(void)
{
	xt_unregister_target(&sitecategory_tg_reg);
	kfree(sitecategory_scratch);
	sitecategory_scratch = NULL;
}

module_init(sitecategory_tg_init);
module_exit(sitecategory_tg_exit);
