/*
 * libxt_appid.c - iptables extension for the match "appid" (kernel module
 * idsieve): fills struct appid_info.
 *
 *   -m appid --row N [--mode set] --app-set LIST
 *   -m appid --row N --mode policy
 *
 * A set-mode rule matches connections whose application is in LIST and
 * ties them to row N; a policy-mode rule matches the connections tied to
 * row N. Row 0 would never match, so it is refused.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <xtables.h>

#include "xt_appid.h"
#include "xt_idlist.h"

/* Option ids double as bit numbers in the xflags mask libxtables keeps of the options seen, which
   the final check reads for O_APP_SET. */
enum {
	O_APP_SET = 0,
	O_ROW,
	O_MODE,
};

/* --row is mandatory and libxtables stores it straight into row_id, so the parse callback has no
   case for it. Its bounds refuse 0 and anything above 2147483647. Only --app-set may be repeated;
   libxtables refuses a second --row or --mode. */
static const struct xt_option_entry appid_mt_opts[] = {
	{ .name = "app-set", .id = O_APP_SET, .type = XTTYPE_STRING,
	  .flags = XTOPT_MULTI },
	{ .name = "row", .id = O_ROW, .type = XTTYPE_UINT32,
	  .flags = XTOPT_MAND | XTOPT_PUT, .min = 1, .max = INT32_MAX,
	  XTOPT_POINTER(struct appid_info, row_id) },
	{ .name = "mode", .id = O_MODE, .type = XTTYPE_STRING },
	XTOPT_TABLEEND,
};

static void appid_mt_help(void)
{
	printf("appid match options:\n"
	       "  --row n                   the rule's row (policy) number, 1..%d\n"
	       "  --mode set|policy         set (default): match connections whose\n"
	       "                            application is in --app-set and tie\n"
	       "                            them to this row; policy: match the\n"
	       "                            connections tied to this row\n"
	       "  --app-set list            application ids 1..%d and ranges,\n"
	       "                            e.g. 7,100-120 (set mode)\n",
	       INT32_MAX, APPID_MAX);
}

static void appid_set_add_cb(void *set, unsigned int n)
{
	appid_set_add(set, n);
}

/* Id n lives in word (n - 1) / 32, bit (n - 1) % 32: id 1 is bit 0 of word 0, id 33 is bit 0 of
   word 1, and id 2048 is bit 31 of word 63. */
static bool appid_set_has(const void *set, unsigned int n)
{
	const struct appid_info *info = set;

	return info->app_set[(n - 1) / 32] & ((__u32)1 << ((n - 1) % 32));
}

static void appid_mt_parse(struct xt_option_call *cb)
{
	struct appid_info *info = cb->data;

	/* Runs the generic checks (repeats, "!", the --row range and its store) before the string
	   options are handled below. */
	xtables_option_parse(cb);
	switch (cb->entry->id) {
	case O_APP_SET:
		/* Each list ORs its ids into the bits already set, so repeated --app-set options give
		   their union. */
		xt_idlist_parse(cb->ext_name, cb->entry->name, cb->arg, 1,
				APPID_MAX, appid_set_add_cb, info);
		break;
	case O_MODE:
		/* The comparison is exact, so "Policy" is refused. "set" writes 0, so the last --mode
		   given wins. */
		if (strcmp(cb->arg, "policy") == 0)
			info->mode = APPID_MODE_POLICY;
		else if (strcmp(cb->arg, "set") == 0)
			info->mode = 0;
		else
			xtables_error(PARAMETER_PROBLEM,
				      "appid: --mode: \"%s\" is neither set nor policy",
				      cb->arg);
		break;
	}
}

static void appid_mt_check(struct xt_fcheck_call *cb)
{
	const struct appid_info *info = cb->data;
	/* Runs once after all options, so it sees the final mode whatever the order of --mode and
	   --app-set. */
	bool has_set = cb->xflags & (1U << O_APP_SET);

	if (info->mode == APPID_MODE_POLICY && has_set)
		xtables_error(PARAMETER_PROBLEM,
			      "appid: --app-set has no effect with --mode policy");
	if (info->mode != APPID_MODE_POLICY && !has_set)
		xtables_error(PARAMETER_PROBLEM,
			      "appid: set mode needs --app-set");
}

/* prefix "--" for save, "" for the listing */
static void appid_mt_show(const struct appid_info *info, const char *dash)
{
	/* Save gives "--row 5", the listing "row:5". */
	const char *assign = *dash ? " " : ":";

	printf(" %srow%s%d", dash, assign, info->row_id);
	if (info->mode == APPID_MODE_POLICY) {
		printf(" %smode%spolicy", dash, assign);
		return;
	}
	/* A set-mode record with no id set prints only the row. */
	if (xt_idlist_empty(info, 1, APPID_MAX, appid_set_has))
		return;
	printf(" %sapp-set%s", dash, assign);
	/* Consecutive ids are folded into ranges: ids 1, 32, 33 and 2048 print as 1,32-33,2048. */
	xt_idlist_print(info, 1, APPID_MAX, appid_set_has);
}

static void appid_mt_print(const void *ip __attribute__((unused)),
			   const struct xt_entry_match *match,
			   int numeric __attribute__((unused)))
{
	printf(" appid");
	appid_mt_show((const void *)match->data, "");
}

static void appid_mt_save(const void *ip __attribute__((unused)),
			  const struct xt_entry_match *match)
{
	appid_mt_show((const void *)match->data, "--");
}

static struct xtables_match appid_mt_reg = {
	.version	= XTABLES_VERSION,
	.name		= "appid",
	.revision	= 0,
	.family		= NFPROTO_UNSPEC,
	.size		= XT_ALIGN(sizeof(struct appid_info)),
	.userspacesize	= XT_ALIGN(sizeof(struct appid_info)),
	.help		= appid_mt_help,
	.print		= appid_mt_print,
	.save		= appid_mt_save,
	.x6_parse	= appid_mt_parse,
	.x6_fcheck	= appid_mt_check,
	.x6_options	= appid_mt_opts,
};

/* Runs when the shared object is loaded, so libxtables can find the match under the name "appid". */
static void __attribute__((constructor)) appid_mt_ldr(void)
{
	xtables_register_match(&appid_mt_reg);
}
