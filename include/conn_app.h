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
 */
#ifndef APPCLASS_CONN_APP_H
#define APPCLASS_CONN_APP_H

#include <linux/types.h>

struct conn_app_fields {
	__u32 conn_appid;
	__u32 resolved_appid;
	__u32 resolved_policy;
};

#endif /* APPCLASS_CONN_APP_H */
