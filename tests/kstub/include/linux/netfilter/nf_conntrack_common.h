/* Host stand-in: <linux/netfilter/nf_conntrack_common.h>. */
#ifndef _NF_CONNTRACK_COMMON_H
#define _NF_CONNTRACK_COMMON_H

enum ip_conntrack_info {
	IP_CT_ESTABLISHED,
	IP_CT_RELATED,
	IP_CT_NEW,
	IP_CT_IS_REPLY,
	/* IP_CT_IS_REPLY is 3, so IP_CT_NUMBER is 3 * 2 - 1 = 5. */
	IP_CT_NUMBER = IP_CT_IS_REPLY * 2 - 1
};

#endif /* _NF_CONNTRACK_COMMON_H */
