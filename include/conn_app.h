/*
 * conn_app.h - the per-connection application fields shared by the
 * inspection engine and the "appid" match.
 *
 * The platform kernel keeps one struct conn_app_fields inside every
 * connection-tracking entry (struct nf_conn member "app"); all three values
 * are 0 when the entry is created.
 *
 *   conn_appid       written by the engine: application recognised, 0 = none
 *   resolved_appid   written by the match in set mode: the id that matched
 *   resolved_policy  written by the match in set mode: that rule's row_id
 *
 * Kernel code reaches the fields only through nf_ct_app_fields(ct), which
 * the kernel glue (the platform's conntrack header, the host stand-in or
 * the compat header of a stock kernel) provides.
 *
 * On a stock kernel (kmod/compat/appclass_compat.h) the tracking record has
 * no room of its own for them; they live in the connection's labels
 * extension (struct nf_conn_labels, 128 bits), whose first 12 bytes hold
 * one struct conn_app_fields; on little-endian machines those are label
 * bits 0..95. The kernel zeroes the labels when it
 * creates the entry, so all three fields start at 0 as on the platform.
 * Contract for the engine and the match there:
 *
 *   - The engine turns the extension on in each network namespace it
 *     classifies: nf_connlabels_get(net, CONN_APP_LABEL_BITS - 1) at load,
 *     nf_connlabels_put(net) at unload. Only entries created while it is on
 *     carry labels. It also keeps connection tracking on there
 *     (nf_ct_netns_get), which a stock kernel, unlike the platform, only
 *     does while something asks for it. The engine (kmod/engine) does both
 *     through the compat header's hook registration.
 *   - nf_ct_app_fields(ct) is NULL for an entry without labels: callers
 *     treat that as "no application yet" (the match does not match).
 *   - Byte 12 of the labels (bits 96..103 on little-endian machines,
 *     CONN_APP_DONE_BYTE) is the engine's own flag "inspection of this
 *     connection is finished" (nf_ct_app_inspected()): once set, the
 *     engine's hook costs one byte test per packet. The platform kernel
 *     keeps the flag with the engine's own connection record.
 *   - Label bits 0..103 belong to the engine and the match: no connlabel
 *     rule (iptables -m connlabel, nft ct label) may use them; bits
 *     104..127 stay free for others.
 */
#ifndef APPCLASS_CONN_APP_H
#define APPCLASS_CONN_APP_H

#include <linux/types.h>

struct conn_app_fields {
	__u32 conn_appid;
	__u32 resolved_appid;
	__u32 resolved_policy;
};

/* byte of the labels holding the engine's flag on a stock kernel */
#define CONN_APP_DONE_BYTE	sizeof(struct conn_app_fields)

/* label bits the fields and the flag take on a stock kernel (see above) */
#define CONN_APP_LABEL_BITS	(8 * (sizeof(struct conn_app_fields) + 1))

#endif /* APPCLASS_CONN_APP_H */
