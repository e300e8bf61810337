/*
 * sitecategory_reply.c - the forged answers to a blocked request.
 *
 * HTTP: a 307 redirect to the device's block page seemingly from the web
 * server, and a reset to the server seemingly from the client. TLS: a reset
 * to the client seemingly from the server. Every forged packet is related
 * to the request's connection and leaves through the IPv4 local-output
 * path, so OUTPUT rules see it like a locally generated packet. Every
 * packet built here is either handed to that path or freed.
 */
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/in.h>
#include <linux/netdevice.h>
#include <linux/inetdevice.h>
#include <linux/netfilter.h>
#include <linux/netfilter_ipv4.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/checksum.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>

#include "sitecategory.h"

#define SITECATEGORY_HEADROOM	96	/* room for any link-layer header */
#define SITECATEGORY_TEXT_MAX	1024	/* redirect text, with its zero */
#define SITECATEGORY_ADDR_MAX	32
#define SITECATEGORY_BODY_MAX	128

/* whole TCP flag byte of the forged segments */
#define SITECATEGORY_FLAGS_FIN_PSH_ACK	0x19
#define SITECATEGORY_FLAGS_RST_ACK	0x14
#define sitecategory_flag_byte(th)	(((u8 *)(th))[13])

/*
 * Appends one formatted piece of the redirect text at *len. The piece must
 * fit whole into what is left of the size bytes, terminator included, and
 * must not be empty; otherwise nothing is sent, and -1 says so.
 */
static __attribute__((format(printf, 4, 5))) int
sitecategory_append(char *buf, int size, int *len, const char *fmt, ...)
{
	va_list ap;
	int n;

	va_start(ap, fmt);
	n = vsnprintf(buf + *len, size - *len, fmt, ap);
	va_end(ap);
	if (n <= 0 || n >= size - *len)
		return -1;
	*len += n;
	return 0;
}

int httpRedirectGen(const char *addr, char *buf, int size, int kind)
{
	char body[SITECATEGORY_BODY_MAX];
	const char *location;
	const char *page;
	int len;

	memset(body, 0, sizeof(body));
	switch (kind) {
	case SITECATEGORY_PAGE_BLOCKED:
		location = "Location:https://%s/scgi-bin/platform.cgi?page=blocked.html\r\n";
		page = "<html><head>.<META HTTP-EQUIV=\"Refresh\" Content= \"0; URL=%s/blocked.html\">.</head>\r\n";
		break;
	case SITECATEGORY_PAGE_CAPTIVE:
		location = "Location:https://%s/scgi-bin/platform.cgi?page=captivePortal.html\r\n";
		page = "<html><head>.<META HTTP-EQUIV=\"Refresh\" Content= \"0; URL=%s/captivePortal.html\">.</head>\r\n";
		break;
	default:
		return 0;
	}
	if (buf == NULL || size <= 0)
		return -1;

	snprintf(body, sizeof(body), page, addr);

	len = 0;
	if (sitecategory_append(buf, size, &len,
				"HTTP/1.1 307 Temporary redirect\r\n") ||
	    sitecategory_append(buf, size, &len, location, addr) ||
	    sitecategory_append(buf, size, &len, "Content-Length:%d\r\n",
				(int)strlen(body)) ||
	    sitecategory_append(buf, size, &len,
				"Content-type: text/html\r\n") ||
	    sitecategory_append(buf, size, &len, "\r\n") ||
	    sitecategory_append(buf, size, &len, "%s", body))
		return -1;
	return len;
}

int __ip_local_https_out(struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);

	iph->tot_len = htons(skb->len);
	ip_send_check(iph);
	return nf_hook(PF_INET, NF_INET_LOCAL_OUT, skb, NULL,
		       skb_dst(skb)->dev, dst_output);
}

int ip_local_https_out(struct sk_buff *skb)
{
	int err;

	err = __ip_local_https_out(skb);
	if (likely(err == 1))
		err = dst_output(skb);
	return err;
}

/*
 * Checks shared by both senders; on success *oth points at the request's
 * TCP header (in place, or copied into buf when it is not contiguous).
 */
static int sitecategory_request_ok(struct sk_buff *oldskb, int hook,
				   struct tcphdr *buf,
				   const struct tcphdr **oth)
{
	const struct iphdr *oiph = ip_hdr(oldskb);

	if (oiph == NULL || skb_headlen(oldskb) < sizeof(struct iphdr) ||
	    oiph->ihl < 5)
		return 0;
	if (oiph->frag_off & htons(IP_OFFSET))
		return 0;
	*oth = skb_header_pointer(oldskb, ip_hdrlen(oldskb),
				  sizeof(struct tcphdr), buf);
	if (*oth == NULL)
		return 0;
	if ((*oth)->rst)
		return 0;
	if (nf_ip_checksum(oldskb, hook, ip_hdrlen(oldskb), IPPROTO_TCP))
		return 0;
	return 1;
}

/* Request payload length as its headers state it. */
static u32 sitecategory_payload_len(const struct sk_buff *oldskb,
				    const struct tcphdr *oth)
{
	return (u32)ntohs(ip_hdr(oldskb)->tot_len) - ip_hdrlen(oldskb) -
		oth->doff * 4;
}

/*
 * Address of the device the request came in on: the first IPv4 address
 * whose label is that device's name; 0.0.0.0 when there is none.
 */
static void sitecategory_device_address(const struct sk_buff *oldskb,
					char *buf, int size)
{
	struct net_device *dev;
	struct in_device *in_dev;
	struct in_ifaddr *ifa;
	u32 addr = 0;

	if (oldskb->dev != NULL) {
		read_lock(&dev_base_lock);
		rcu_read_lock();
		for_each_netdev(&init_net, dev) {
			in_dev = __in_dev_get_rcu(dev);
			if (in_dev == NULL)
				continue;
			for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
				if (strcmp(ifa->ifa_label,
					   oldskb->dev->name) == 0) {
					addr = ntohl(ifa->ifa_local);
					goto found;
				}
			}
		}
found:
		rcu_read_unlock();
		read_unlock(&dev_base_lock);
	}
	snprintf(buf, size, "%u.%u.%u.%u", (addr >> 24) & 0xff,
		 (addr >> 16) & 0xff, (addr >> 8) & 0xff, addr & 0xff);
}

/* A copy must not carry the request's tracking, mark or offload state. */
static void sitecategory_prepare_copy(struct sk_buff *nskb)
{
	nf_reset(nskb);
	nskb->mark = 0;
	skb_shinfo(nskb)->gso_size = 0;
	skb_shinfo(nskb)->gso_segs = 0;
	skb_shinfo(nskb)->gso_type = 0;
}

/*
 * Routes a forged packet, sets its TTL (ttl < 0: the route's hop limit)
 * and header checksum, and holds it against the route's MTU. On failure
 * the packet is freed and -1 returned.
 */
static int sitecategory_route(struct sk_buff *nskb, int hook, int ttl)
{
	struct iphdr *niph = ip_hdr(nskb);
	unsigned int addr_type;

	niph->id = 0;
	niph->frag_off = htons(IP_DF);
	addr_type = hook == NF_INET_FORWARD ? RTN_UNSPEC : RTN_LOCAL;
	if (ip_route_me_harder(nskb, addr_type))
		goto free_nskb;

	/* routing may have moved the data to make headroom */
	niph = ip_hdr(nskb);
	nskb->ip_summed = CHECKSUM_NONE;
	if (ttl >= 0)
		niph->ttl = ttl;
	else
		niph->ttl = dst_metric(skb_dst(nskb), RTAX_HOPLIMIT);
	ip_send_check(niph);

	if (nskb->len > dst_mtu(skb_dst(nskb)))
		goto free_nskb;
	return 0;

free_nskb:
	kfree_skb(nskb);
	return -1;
}

/* Cuts a prepared copy down to its IP header and a bare TCP header. */
static struct tcphdr *sitecategory_trim_copy(struct sk_buff *nskb)
{
	struct iphdr *niph = ip_hdr(nskb);
	struct tcphdr *tcph;

	tcph = (struct tcphdr *)((u32 *)niph + niph->ihl);
	tcph->doff = sizeof(struct tcphdr) / 4;
	skb_trim(nskb, ip_hdrlen(nskb) + sizeof(struct tcphdr));
	niph->tot_len = htons(nskb->len);
	return tcph;
}

static void sitecategory_send_server_reset(struct sk_buff *oldskb, int hook,
					   const struct tcphdr *oth)
{
	struct sk_buff *nskb;
	struct iphdr *niph;
	struct tcphdr *tcph;

	if (nf_ip_checksum(oldskb, hook, ip_hdrlen(oldskb), IPPROTO_TCP))
		return;
	nskb = skb_copy_expand(oldskb, SITECATEGORY_HEADROOM,
			       skb_tailroom(oldskb), GFP_ATOMIC);
	if (nskb == NULL)
		return;
	sitecategory_prepare_copy(nskb);
	tcph = sitecategory_trim_copy(nskb);
	niph = ip_hdr(nskb);

	tcph->window = 0;
	tcph->urg_ptr = 0;
	tcph->seq = oth->seq;
	tcph->ack_seq = oth->ack_seq;
	sitecategory_flag_byte(tcph) = SITECATEGORY_FLAGS_RST_ACK;
	tcph->check = 0;
	tcph->check = tcp_v4_check(sizeof(struct tcphdr), niph->saddr,
				   niph->daddr,
				   csum_partial(tcph, sizeof(struct tcphdr), 0));

	if (sitecategory_route(nskb, hook, 255))
		return;
	nf_ct_attach(nskb, oldskb);
	ip_local_https_out(nskb);
}

/*
 * The redirect text is written straight into the copy's tailroom, which
 * holds SITECATEGORY_TEXT_MAX bytes beyond the bare headers, rather than
 * through a 1 KiB buffer on the softirq stack.
 */
void sitecategory_send_redirect(struct sk_buff *oldskb, int hook, int kind)
{
	char addr[SITECATEGORY_ADDR_MAX];
	struct tcphdr _otcph;
	const struct tcphdr *oth;
	struct sk_buff *nskb;
	struct iphdr *niph;
	struct tcphdr *tcph;
	unsigned int tcplen;
	int textlen;
	__be32 tmp_addr;
	__be16 tmp_port;
	enum ip_conntrack_info ctinfo;
	struct nf_conn *ct;

	if (!sitecategory_request_ok(oldskb, hook, &_otcph, &oth))
		return;

	nskb = skb_copy_expand(oldskb, SITECATEGORY_HEADROOM,
			       skb_tailroom(oldskb) + SITECATEGORY_TEXT_MAX,
			       GFP_ATOMIC);
	if (nskb == NULL)
		return;

	sitecategory_prepare_copy(nskb);
	niph = ip_hdr(nskb);
	tmp_addr = niph->saddr;
	niph->saddr = niph->daddr;
	niph->daddr = tmp_addr;
	tcph = sitecategory_trim_copy(nskb);
	tmp_port = tcph->source;
	tcph->source = tcph->dest;
	tcph->dest = tmp_port;

	memset(addr, 0, sizeof(addr));
	sitecategory_device_address(oldskb, addr, sizeof(addr));
	if (skb_tailroom(nskb) < SITECATEGORY_TEXT_MAX)
		goto free_nskb;
	textlen = httpRedirectGen(addr, (char *)skb_tail_pointer(nskb),
				  SITECATEGORY_TEXT_MAX, kind);
	if (textlen <= 0)
		goto free_nskb;
	skb_put(nskb, textlen);
	niph->tot_len = htons(nskb->len);

	tcph->seq = oth->ack_seq;
	tcph->ack_seq = htonl(ntohl(oth->seq) + oth->syn + oth->fin +
			      sitecategory_payload_len(oldskb, oth));
	sitecategory_flag_byte(tcph) = SITECATEGORY_FLAGS_FIN_PSH_ACK;
	tcph->window = 0;
	tcph->urg_ptr = 0;
	tcplen = nskb->len - ip_hdrlen(nskb);
	tcph->check = 0;
	tcph->check = tcp_v4_check(tcplen, niph->saddr, niph->daddr,
				   csum_partial(tcph, tcplen, 0));

	if (sitecategory_route(nskb, hook, 255))
		return;

	nf_ct_attach(nskb, oldskb);
	ct = nf_ct_get(nskb, &ctinfo);
	if (ct == NULL) {
		printk(KERN_DEBUG "conntrack entry for nskb %p is null[%p] \n",
		       nskb, ct);
		goto free_nskb;
	}
	/*
	 * The copy shares the request's tracking entry; nothing of that entry
	 * is cleared, since the request's own connection still uses it.
	 */
	nskb->mark = 0;
	ip_local_https_out(nskb);

	/* whatever the hook did with the redirect, the server is reset */
	sitecategory_send_server_reset(oldskb, hook, oth);
	return;

free_nskb:
	kfree_skb(nskb);
}

void sitecategory_send_reset(struct sk_buff *oldskb, int hook)
{
	struct tcphdr _otcph;
	const struct tcphdr *oth;
	const struct iphdr *oiph;
	struct sk_buff *nskb;
	struct iphdr *niph;
	struct tcphdr *tcph;

	if (!sitecategory_request_ok(oldskb, hook, &_otcph, &oth))
		return;
	oiph = ip_hdr(oldskb);

	nskb = alloc_skb(SITECATEGORY_HEADROOM + sizeof(struct iphdr) +
			 sizeof(struct tcphdr), GFP_ATOMIC);
	if (nskb == NULL)
		return;
	skb_reserve(nskb, SITECATEGORY_HEADROOM);
	skb_reset_network_header(nskb);

	niph = (struct iphdr *)skb_put(nskb, sizeof(struct iphdr));
	memset(niph, 0, sizeof(*niph));
	niph->version = 4;
	niph->ihl = sizeof(struct iphdr) / 4;
	niph->tos = 0;
	niph->id = 0;
	niph->frag_off = htons(IP_DF);
	niph->protocol = IPPROTO_TCP;
	niph->check = 0;
	niph->saddr = oiph->daddr;
	niph->daddr = oiph->saddr;

	tcph = (struct tcphdr *)skb_put(nskb, sizeof(struct tcphdr));
	memset(tcph, 0, sizeof(*tcph));
	tcph->source = oth->dest;
	tcph->dest = oth->source;
	tcph->doff = sizeof(struct tcphdr) / 4;
	if (oth->ack) {
		tcph->seq = oth->ack_seq;
	} else {
		tcph->ack_seq = htonl(ntohl(oth->seq) + oth->syn + oth->fin +
				      sitecategory_payload_len(oldskb, oth));
		tcph->ack = 1;
	}
	tcph->rst = 1;
	tcph->check = tcp_v4_check(sizeof(struct tcphdr), niph->saddr,
				   niph->daddr,
				   csum_partial(tcph, sizeof(struct tcphdr), 0));
	niph->tot_len = htons(nskb->len);

	skb_dst_set(nskb, dst_clone(skb_dst(oldskb)));
	if (sitecategory_route(nskb, hook, -1))
		return;

	nf_ct_attach(nskb, oldskb);
	ip_local_https_out(nskb);
}
