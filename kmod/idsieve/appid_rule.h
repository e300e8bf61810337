/*
 * appid_rule.h - one evaluation of an "appid" rule against the application
 * fields of a connection.
 *
 * Plain C over the rule and the fields, inlined into the match (and into
 * user-space benchmarks): one word and one bit test, no call, no lock. The
 * outcome says which log line the match writes, so the decision and the
 * logging stay apart.
 */
#ifndef IDSIEVE_APPID_RULE_H
#define IDSIEVE_APPID_RULE_H

#include <conn_app.h>
#include <xt_appid.h>

enum appid_outcome {
	APPID_NO_MATCH,		/* false, nothing logged */
	APPID_POLICY_MATCH,	/* true, policy line */
	APPID_POLICY_MISS,	/* false, policy line */
	APPID_SET_MATCH,	/* true, "Matched" line; connection tied to the row */
	APPID_SET_MISS,		/* false, "Not Matched" line */
};

/* *appid: the connection's application id as tested (set mode) */
static inline enum appid_outcome
appid_rule_eval(const struct appid_info *info, struct conn_app_fields *app,
		__u32 *appid_out)
{
	__u32 appid, bit;

	if (info->row_id == 0)
		return APPID_NO_MATCH;

	if (info->mode == APPID_MODE_POLICY) {
		if (app->conn_appid == 0 || app->resolved_appid == 0 ||
		    app->resolved_policy == 0)
			return APPID_NO_MATCH;
		if (app->conn_appid == app->resolved_appid &&
		    (__u32)info->row_id == app->resolved_policy)
			return APPID_POLICY_MATCH;
		return APPID_POLICY_MISS;
	}

	appid = app->conn_appid;
	*appid_out = appid;
	/* 0 (nothing recognised yet) wraps and fails the range test too */
	if (appid - 1 >= APPID_MAX)
		return APPID_NO_MATCH;
	bit = appid - 1;
	if (!(info->app_set[bit / 32] & (1U << (bit % 32))))
		return APPID_SET_MISS;
	/* policy first: a policy-mode reader keys on the row */
	app->resolved_policy = info->row_id;
	app->resolved_appid = appid;
	return APPID_SET_MATCH;
}

#endif /* IDSIEVE_APPID_RULE_H */
